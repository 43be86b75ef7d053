# tqx_exported_calls: the generated header through which a program that loads
# the library at run time calls every exported function by its plain name
# (api/exports.txt, cmake/export_table.cmake's "calls" form). A program
# defines TQX_EXPORTED(name) for its own way of finding an export, with the
# type decltype(&::name) takes from TQX5903.h, then includes
# tqx_exported_calls.h; the tool (tools/library_calls.h) and the Windows
# tests that load the DLL (tests/e2e/windows/dll_calls.h) do.
set(TQX_EXPORTED_CALLS_DIR ${PROJECT_BINARY_DIR}/generated)
set(TQX_EXPORTED_CALLS ${TQX_EXPORTED_CALLS_DIR}/tqx_exported_calls.h)
add_custom_command(OUTPUT ${TQX_EXPORTED_CALLS}
  COMMAND ${CMAKE_COMMAND} -DLIST=${PROJECT_SOURCE_DIR}/api/exports.txt -DOUT=${TQX_EXPORTED_CALLS} -DFORMAT=calls
          -P ${PROJECT_SOURCE_DIR}/cmake/export_table.cmake
  DEPENDS ${PROJECT_SOURCE_DIR}/api/exports.txt ${PROJECT_SOURCE_DIR}/cmake/export_table.cmake
  COMMENT "Calls of the exports by their names, tqx_exported_calls.h")
add_custom_target(tqx_exported_calls_header DEPENDS ${TQX_EXPORTED_CALLS})
add_library(tqx_exported_calls INTERFACE)
target_include_directories(tqx_exported_calls INTERFACE ${TQX_EXPORTED_CALLS_DIR})
add_dependencies(tqx_exported_calls tqx_exported_calls_header)
