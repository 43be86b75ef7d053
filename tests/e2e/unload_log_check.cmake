# Runs unload_log_calls (a user's program that makes one fixed series of
# failing calls and ends) in a directory and card place of its own, and
# compares the TQX5903Err.log that the library wrote as it was unloaded with
# unload_log.expected, byte for byte, after masking the times.
#
#   cmake -DPROGRAM=unload_log_calls -DTOOL=tqx5903 -DEXPECTED=unload_log.expected
#         -DWORK=dir [-DWINE=wine] -P unload_log_check.cmake
#
# TOOL is passed on to the program, which serves virtual cards with it.
#
# WINE: the program is a Windows program, run under Wine, with its own
# LOCALAPPDATA (set by a batch file, since Wine sets that variable itself).
# Otherwise its own XDG_RUNTIME_DIR, XDG_CONFIG_HOME and HOME.
#
# The mask: the 23-byte time at the start of each line becomes
# "####/##/## ##:##:##:###", and nothing else of the file is touched. Each
# masked time must first be well formed ("%4.4d/%2.2d/%2d %2.2d:%2.2d:%2.2d:%3.3d",
# a real date and time of day, the day padded with a blank), a UTC+8
# wall-clock time taken while the program ran, and no earlier than the line
# before it. The expected file holds CR LF line ends and code page 936 bytes
# as they are (see .gitattributes).
cmake_minimum_required(VERSION 3.25)
foreach(v PROGRAM TOOL EXPECTED WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "${v} is not set")
  endif()
endforeach()

set(cwd ${WORK}/cwd)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${cwd} ${WORK}/home ${WORK}/config ${WORK}/runtime ${WORK}/local)
file(CHMOD ${WORK}/runtime PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
# A longer, read-only log of an earlier run, which the unload must replace
# whole (as root the attribute alone would not stop a rewrite).
string(REPEAT "an earlier run's line that the unload must not leave behind\r\n" 200 stale)
file(WRITE ${cwd}/TQX5903Err.log "${stale}")
file(CHMOD ${cwd}/TQX5903Err.log PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)

function(windows_path out path)
  string(REPLACE "/" "\\" p "${path}")
  set(${out} "Z:${p}" PARENT_SCOPE)
endfunction()

# A local time of UTC+5:30 (Wine follows TZ too), which no UTC+8 time can be
# taken for.
set(zone TZ=TQX-5:30)
if(WINE)
  windows_path(program "${PROGRAM}")
  windows_path(tool "${TOOL}")
  windows_path(local "${WORK}/local")
  windows_path(script "${WORK}/run.cmd")
  file(WRITE ${WORK}/run.cmd "@set LOCALAPPDATA=${local}\r\n@\"${program}\" \"${tool}\"\r\n@exit /b %ERRORLEVEL%\r\n")
  set(command ${CMAKE_COMMAND} -E env ${zone} ${WINE} cmd /c ${script})
else()
  set(command ${CMAKE_COMMAND} -E env ${zone} XDG_RUNTIME_DIR=${WORK}/runtime XDG_CONFIG_HOME=${WORK}/config
              HOME=${WORK}/home ${PROGRAM} ${TOOL})
endif()

string(TIMESTAMP before "%s" UTC)
execute_process(COMMAND ${command} WORKING_DIRECTORY ${cwd} RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 100)
string(TIMESTAMP after "%s" UTC)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ended with ${status}:\n${output}")
endif()
if(NOT EXISTS ${cwd}/TQX5903Err.log)
  message(FATAL_ERROR "no TQX5903Err.log in ${cwd}")
endif()

# Both files as byte lists in hex, "xx " per byte and one list item per line
# (each ending in its "0d 0a "): text reads would drop the CRs, and hex
# holds no character that means something to CMake.
function(read_lines out file)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${hex}")
  string(REPLACE "0a " "0a ;" lines "${bytes}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Days since 1970-01-01 of a proleptic Gregorian date.
function(days_since_epoch out y m d)
  if(m LESS_EQUAL 2)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR era "${y} / 400")
  math(EXPR yoe "${y} - ${era} * 400")
  if(m GREATER 2)
    math(EXPR mp "${m} - 3")
  else()
    math(EXPR mp "${m} + 9")
  endif()
  math(EXPR doy "(153 * ${mp} + 2) / 5 + ${d} - 1")
  math(EXPR doe "${yoe} * 365 + ${yoe} / 4 - ${yoe} / 100 + ${doy}")
  math(EXPR days "${era} * 146097 + ${doe} - 719468")
  set(${out} ${days} PARENT_SCOPE)
endfunction()

# The digits of hex bytes "3d ", with "20 " as a blank.
function(digits out bytes)
  string(REGEX REPLACE "3([0-9]) " "\\1" text "${bytes}")
  string(REPLACE "20 " " " text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A line of hex bytes as text, other bytes than printable ASCII as \\xHH.
function(readable out bytes)
  string(REGEX MATCHALL "[0-9a-f][0-9a-f]" list "${bytes}")
  set(text "")
  foreach(b IN LISTS list)
    math(EXPR code "0x${b}")
    if(code GREATER_EQUAL 32 AND code LESS 127)
      string(ASCII ${code} c)
      string(APPEND text "${c}")
    else()
      string(APPEND text "\\x${b}")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(D "3[0-9] ")
set(time "(${D}${D}${D}${D})2f (${D}${D})2f ((20 |${D})${D})20 (${D}${D})3a (${D}${D})3a (${D}${D})3a (${D}${D}${D})20 20 20 ")
string(HEX "####/##/## ##:##:##:###   " mask)
string(REGEX REPLACE "(..)" "\\1 " mask "${mask}")

read_lines(log ${cwd}/TQX5903Err.log)
read_lines(expected ${EXPECTED})
set(masked "")
set(previous 0)
set(n 0)
foreach(line IN LISTS log)
  if(line STREQUAL "")
    continue()
  endif()
  math(EXPR n "${n} + 1")
  if(NOT line MATCHES "^${time}")
    readable(line "${line}")
  message(FATAL_ERROR "line ${n} does not begin with a time and three blanks: ${line}")
  endif()
  digits(y "${CMAKE_MATCH_1}")
  digits(mo "${CMAKE_MATCH_2}")
  digits(d "${CMAKE_MATCH_3}")
  digits(h "${CMAKE_MATCH_5}")
  digits(mi "${CMAKE_MATCH_6}")
  digits(s "${CMAKE_MATCH_7}")
  digits(ms "${CMAKE_MATCH_8}")
  set(where "line ${n}: '${y}/${mo}/${d} ${h}:${mi}:${s}:${ms}'")
  if(NOT d MATCHES "^( [1-9]|[12][0-9]|3[01])$")
    message(FATAL_ERROR "${where}: the day is 1 to 31, padded with a blank")
  endif()
  string(STRIP "${d}" d)
  # Leading zeros would read as octal in math().
  foreach(v mo h mi s ms)
    string(REGEX REPLACE "^0+([0-9])" "\\1" ${v} "${${v}}")
  endforeach()
  if(mo LESS 1 OR mo GREATER 12 OR h GREATER 23 OR mi GREATER 59 OR s GREATER 59)
    message(FATAL_ERROR "${where}: not a date and time of day")
  endif()
  days_since_epoch(days ${y} ${mo} ${d})
  # The wall-clock time of UTC+8, as seconds of UTC.
  math(EXPR utc "${days} * 86400 + ${h} * 3600 + ${mi} * 60 + ${s} - 8 * 3600")
  math(EXPR earliest "${before} - 1")
  math(EXPR latest "${after} + 1")
  if(utc LESS earliest OR utc GREATER latest)
    message(FATAL_ERROR "${where}: not a UTC+8 time between the program's start and end "
                        "(${before} to ${after} s UTC, the line says ${utc})")
  endif()
  math(EXPR stampMs "${utc} * 1000 + ${ms}")
  if(stampMs LESS previous)
    message(FATAL_ERROR "${where}: earlier than the line before it")
  endif()
  set(previous ${stampMs})
  string(REGEX REPLACE "^${time}" "${mask}" line "${line}")
  list(APPEND masked "${line}")
endforeach()

list(FILTER expected EXCLUDE REGEX "^$")
list(LENGTH expected m)
if(n LESS m)
  set(count ${n})
else()
  set(count ${m})
endif()
set(i 0)
while(i LESS count)
  list(GET masked ${i} a)
  list(GET expected ${i} b)
  if(NOT a STREQUAL b)
    math(EXPR i "${i} + 1")
    readable(a "${a}")
    readable(b "${b}")
    message(FATAL_ERROR "line ${i} differs from ${EXPECTED} (the time masked):\n"
                        "  log:      ${a}\n  expected: ${b}")
  endif()
  math(EXPR i "${i} + 1")
endwhile()
if(NOT n EQUAL m)
  message(FATAL_ERROR "the log has ${n} lines, ${EXPECTED} has ${m}")
endif()
# Nothing after the last line end.
list(GET log -1 rest)
if(NOT rest STREQUAL "")
  message(FATAL_ERROR "the log does not end with its last line's CR LF: ${rest}")
endif()
message(STATUS "${n} lines as expected")
