# Runs exit_while_logging RUNS times, each in a directory of its own: every
# run must end within its bound and leave a TQX5903Err.log of the
# program's entries.
#
#   cmake -DPROGRAM=exit_while_logging.exe -DWINE=wine -DWORK=dir -DRUNS=n -P exit_while_logging_check.cmake
cmake_minimum_required(VERSION 3.25)
foreach(v PROGRAM WINE WORK RUNS)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
foreach(run RANGE 1 ${RUNS})
  set(cwd ${WORK}/${run})
  file(MAKE_DIRECTORY ${cwd})
  execute_process(COMMAND ${WINE} ${PROGRAM} WORKING_DIRECTORY ${cwd} RESULT_VARIABLE status
                  OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 15)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "run ${run}: the program did not end normally (${status}):\n${output}")
  endif()
  if(NOT EXISTS ${cwd}/TQX5903Err.log)
    message(FATAL_ERROR "run ${run}: no TQX5903Err.log")
  endif()
  file(READ ${cwd}/TQX5903Err.log text)
  string(FIND "${text}" "   [TQX5903_WriteFile] " at)
  if(NOT at EQUAL 23)
    message(FATAL_ERROR "run ${run}: the log does not start with one of the program's entries:\n${text}")
  endif()
endforeach()
