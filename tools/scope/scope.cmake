# tqx5903 scope: the web server and its page, part of the tool's commands.
# The server is civetweb from Debian's libcivetweb-dev, which exists for
# Linux only: a Windows build gets tools/scope/scope_unavailable.cpp instead.
set(TQX_SCOPE_DIR ${CMAKE_CURRENT_LIST_DIR})
if(WIN32)
  target_sources(tqx_tool_commands PRIVATE ${TQX_SCOPE_DIR}/scope_unavailable.cpp)
  return()
endif()
find_path(TQX_CIVETWEB_INCLUDE civetweb.h REQUIRED)
find_library(TQX_CIVETWEB_LIBRARY civetweb REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
file(GLOB TQX_SCOPE_PAGE_FILES ${TQX_SCOPE_DIR}/page/*)
set(TQX_SCOPE_PAGE_CPP ${CMAKE_CURRENT_BINARY_DIR}/scope_page.cpp)
add_custom_command(OUTPUT ${TQX_SCOPE_PAGE_CPP}
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${TQX_SCOPE_DIR}/page -DOUTPUT=${TQX_SCOPE_PAGE_CPP}
          -P ${TQX_SCOPE_DIR}/embed_page.cmake
  DEPENDS ${TQX_SCOPE_PAGE_FILES} ${TQX_SCOPE_DIR}/embed_page.cmake
  COMMENT "Embedding the scope's page")
# The server's logic without the command, for the tests.
add_library(tqx_scope STATIC ${TQX_SCOPE_DIR}/access.cpp ${TQX_SCOPE_DIR}/trace_engine.cpp
  ${TQX_SCOPE_DIR}/page_server.cpp)
target_include_directories(tqx_scope PUBLIC ${TQX_TOOLS_DIR}/.. PRIVATE ${TQX_CIVETWEB_INCLUDE})
target_link_libraries(tqx_scope PUBLIC ${TQX_CIVETWEB_LIBRARY} Threads::Threads)
target_compile_options(tqx_scope PRIVATE ${TQX_WARNINGS})
target_compile_features(tqx_scope PUBLIC cxx_std_20)
target_sources(tqx_tool_commands PRIVATE ${TQX_SCOPE_DIR}/scope_command.cpp ${TQX_SCOPE_DIR}/recorder.cpp
  ${TQX_SCOPE_PAGE_CPP})
target_link_libraries(tqx_tool_commands PUBLIC tqx_scope nlohmann_json::nlohmann_json)
