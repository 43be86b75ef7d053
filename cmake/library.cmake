# The shared library and the static library the tests link, both made from
# the layers' objects, and the export table generated from api/exports.txt.
get_property(TQX_LAYER_OBJECTS GLOBAL PROPERTY TQX_LAYER_OBJECTS)
# Every layer compiled, nothing linked (the lock-annotation build's target).
add_custom_target(tqx_layers)
add_dependencies(tqx_layers ${TQX_LAYER_OBJECTS})
set(TQX_EXPORT_LIST ${PROJECT_SOURCE_DIR}/api/exports.txt)
set(TQX_EXPORT_SCRIPT ${PROJECT_SOURCE_DIR}/cmake/export_table.cmake)

# The start and exit steps: run by a static object where the library is a
# static link or an ELF shared library, by DllMain in the Windows DLL.
add_library(tqx_load_guard OBJECT ${PROJECT_SOURCE_DIR}/core/load_guard.cpp)
target_include_directories(tqx_load_guard PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(tqx_load_guard PRIVATE tqx_core)
target_compile_options(tqx_load_guard PRIVATE ${TQX_WARNINGS})
set_target_properties(tqx_load_guard PROPERTIES POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

add_library(TQX5903 SHARED)
add_library(TQX5903::TQX5903 ALIAS TQX5903)
target_link_libraries(TQX5903 PRIVATE ${TQX_LAYER_OBJECTS})
# What a program that uses the library needs: the public header's directory,
# in the source tree and in an installed tree alike.
target_include_directories(TQX5903 INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(TQX5903 PROPERTIES PUBLIC_HEADER include/TQX5903.h)

if(WIN32)
  # TQX5903.dll: the export table from a module-definition file, names
  # undecorated (--kill-at) although 32-bit functions are __stdcall.
  set(TQX_EXPORT_TABLE ${PROJECT_BINARY_DIR}/TQX5903.def)
  add_custom_command(OUTPUT ${TQX_EXPORT_TABLE}
    COMMAND ${CMAKE_COMMAND} -DLIST=${TQX_EXPORT_LIST} -DOUT=${TQX_EXPORT_TABLE} -DFORMAT=def
            -DLIBRARY=TQX5903.dll -P ${TQX_EXPORT_SCRIPT}
    DEPENDS ${TQX_EXPORT_LIST} ${TQX_EXPORT_SCRIPT}
    COMMENT "Export table TQX5903.def")
  target_sources(TQX5903 PRIVATE ${TQX_EXPORT_TABLE} ${PROJECT_SOURCE_DIR}/core/windows/dll_main.cpp)
  target_include_directories(TQX5903 PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(TQX5903 PRIVATE ${TQX_WARNINGS})
  target_link_options(TQX5903 PRIVATE -Wl,--kill-at -Wl,--enable-stdcall-fixup -Wl,--no-undefined)
  # ld's own import library names the 32-bit functions without their
  # decoration, which a __stdcall caller cannot link against; it is put
  # aside, and libTQX5903.dll.a is made by dlltool from the decorated names.
  set_target_properties(TQX5903 PROPERTIES PREFIX "" ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/ld-implib)
  set(TQX_IMPORT_LIBRARY ${PROJECT_BINARY_DIR}/libTQX5903.dll.a)
  add_custom_command(TARGET TQX5903 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DLIST=${TQX_EXPORT_LIST} -DDLL=$<TARGET_FILE:TQX5903>
            -DOUT=${TQX_IMPORT_LIBRARY} -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL}
            -P ${PROJECT_SOURCE_DIR}/cmake/import_library.cmake
    BYPRODUCTS ${TQX_IMPORT_LIBRARY}
    COMMENT "Import library libTQX5903.dll.a")
  # What programs of this build link to use the DLL, as a user's program does.
  add_library(tqx_import INTERFACE)
  target_link_libraries(tqx_import INTERFACE ${TQX_IMPORT_LIBRARY})
  add_dependencies(tqx_import TQX5903)
  install(FILES ${TQX_IMPORT_LIBRARY} DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(TQX_INSTALLED_IMPORT_LIBRARY ${CMAKE_INSTALL_LIBDIR}/libTQX5903.dll.a)  # for the CMake package

else()
  set(TQX_EXPORT_TABLE ${PROJECT_BINARY_DIR}/TQX5903.map)
  add_custom_command(OUTPUT ${TQX_EXPORT_TABLE}
    COMMAND ${CMAKE_COMMAND} -DLIST=${TQX_EXPORT_LIST} -DOUT=${TQX_EXPORT_TABLE} -DFORMAT=map
            -P ${TQX_EXPORT_SCRIPT}
    DEPENDS ${TQX_EXPORT_LIST} ${TQX_EXPORT_SCRIPT}
    COMMENT "Export table TQX5903.map")
  add_custom_target(tqx_export_table DEPENDS ${TQX_EXPORT_TABLE})
  add_dependencies(TQX5903 tqx_export_table)
  target_sources(TQX5903 PRIVATE $<TARGET_OBJECTS:tqx_load_guard>)
  set_target_properties(TQX5903 PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    LINK_DEPENDS ${TQX_EXPORT_TABLE})
  target_link_options(TQX5903 PRIVATE -Wl,--version-script=${TQX_EXPORT_TABLE})
  if(NOT TQX_SANITIZE)
    target_link_options(TQX5903 PRIVATE -Wl,--no-undefined)
  endif()
endif()

# The static library that the tests and benchmarks link. Its programs run the
# two steps at start and end: the guard's object goes into each program
# itself, since nothing would pull it out of the archive.
add_library(tqx_static STATIC)
target_link_libraries(tqx_static PUBLIC ${TQX_LAYER_OBJECTS} tqx_include tqx_wire)
# The tests reach every layer's headers from the top of the tree.
target_include_directories(tqx_static PUBLIC ${PROJECT_SOURCE_DIR})
target_sources(tqx_static INTERFACE $<TARGET_OBJECTS:tqx_load_guard>)
