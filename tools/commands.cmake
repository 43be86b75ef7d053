# The subcommands of the tqx5903 program that work on cards (all but sim),
# built once and linked into the program. They use the library only through
# its public header, as any customer does, and load the shared library the
# first time a command calls it (tools/library.h says why, and
# tools/library_calls.h how), so the program is not linked with it; the settings store is named after that library
# file, which is the one the program finds beside it or in <prefix>/lib.
set(TQX_TOOLS_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(tqx_tool_commands STATIC
  ${TQX_TOOLS_DIR}/acquire.cpp
  ${TQX_TOOLS_DIR}/acquire_options.cpp
  ${TQX_TOOLS_DIR}/acquire_report.cpp
  ${TQX_TOOLS_DIR}/acquisition.cpp
  ${TQX_TOOLS_DIR}/card_commands.cpp
  ${TQX_TOOLS_DIR}/arguments.cpp
  ${TQX_TOOLS_DIR}/card_choice.cpp
  ${TQX_TOOLS_DIR}/card_session.cpp
  ${TQX_TOOLS_DIR}/errors.cpp
  ${TQX_TOOLS_DIR}/gbk.cpp
  ${TQX_TOOLS_DIR}/simulation.cpp
  ${TQX_TOOLS_DIR}/library.cpp
  ${TQX_TOOLS_DIR}/output_file.cpp
  ${TQX_TOOLS_DIR}/plot.cpp
  ${TQX_TOOLS_DIR}/progress_line.cpp
  ${TQX_TOOLS_DIR}/recording.cpp
  ${TQX_TOOLS_DIR}/scans.cpp
  ${TQX_TOOLS_DIR}/settings_command.cpp
  ${TQX_TOOLS_DIR}/virtual_card.cpp)
# HDF5 recordings, where Debian's libhdf5-dev is (there is none for MinGW:
# the Windows tool refuses .h5 files with a message).
if(NOT WIN32)
  find_package(HDF5 COMPONENTS C)
endif()
if(HDF5_FOUND)
  target_sources(tqx_tool_commands PRIVATE ${TQX_TOOLS_DIR}/recording_h5.cpp)
  target_link_libraries(tqx_tool_commands PRIVATE HDF5::HDF5)
else()
  if(NOT WIN32)
    message(NOTICE "HDF5 was not found: tqx5903 acquire cannot write .h5 recordings (scripts/deps.sh build installs libhdf5-dev).")
  endif()
  target_sources(tqx_tool_commands PRIVATE ${TQX_TOOLS_DIR}/recording_h5_unavailable.cpp)
endif()
# What the tool needs of its operating system (tools/host.h); its child
# processes come from launch/.
target_sources(tqx_tool_commands PRIVATE ${TQX_TOOLS_DIR}/${TQX_PLATFORM}/host.cpp)
if(NOT WIN32)
  target_sources(tqx_tool_commands PRIVATE
    # Names the device node of a USB card that the user may not open.
    ${TQX_TOOLS_DIR}/../transport/linux/usb_ids.cpp)
endif()
target_include_directories(tqx_tool_commands PUBLIC ${TQX_TOOLS_DIR}/.. ${TQX_TOOLS_DIR}/../include)
# The hint about an unusable card directory comes from the card server.
target_link_libraries(tqx_tool_commands PUBLIC tqx_sim tqx_launch tqx_wire Threads::Threads ${CMAKE_DL_LIBS}
  PRIVATE tqx_exported_calls)
# Every call of a library function goes to the loaded library.
target_compile_options(tqx_tool_commands PRIVATE "SHELL:-include ${TQX_TOOLS_DIR}/library_calls.h")
target_compile_definitions(tqx_tool_commands PUBLIC
  TQX_VERSION="${PROJECT_VERSION}" TQX_VERSION_MAJOR="${PROJECT_VERSION_MAJOR}"
  TQX_INSTALL_LIBDIR="${CMAKE_INSTALL_LIBDIR}")
target_compile_options(tqx_tool_commands PRIVATE ${TQX_WARNINGS})
target_compile_features(tqx_tool_commands PUBLIC cxx_std_20)
target_compile_definitions(tqx_tool_commands PRIVATE ${TQX_SYSCONFDIR_DEFINITION})
include(${TQX_TOOLS_DIR}/scope/scope.cmake)
