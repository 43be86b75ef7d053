# Writes the export table of the library from api/exports.txt, in the form the
# linker of the target platform takes. Run in script mode:
#   cmake -DLIST=api/exports.txt -DOUT=<file> -DFORMAT=map|def -DLIBRARY=TQX5903.dll -P export_table.cmake
#   map: a GNU ld version script (every listed name global, everything else local)
#   def: a module-definition file (undecorated names; the DLL is linked with
#        --kill-at, so 32-bit __stdcall functions export their plain names)
#   calls: a header for test programs that load the library at run time: each
#        name, included after TQX5903.h, calls through TQX_EXPORTED(name),
#        which the including program defines (a macro's own name is not
#        expanded again inside it, so TQX_EXPORTED sees the declared function)
file(STRINGS "${LIST}" lines)
set(names "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(NOT line MATCHES "^[A-Za-z_][A-Za-z_0-9]*$")
    message(FATAL_ERROR "${LIST}: not a function name: '${line}'")
  endif()
  list(APPEND names "${line}")
endforeach()

if(FORMAT STREQUAL "map")
  set(text "/* Generated from api/exports.txt: the export table, exactly the documented functions. */\n{\n  global:\n")
  foreach(name IN LISTS names)
    string(APPEND text "    ${name};\n")
  endforeach()
  string(APPEND text "  local:\n    *;\n};\n")
elseif(FORMAT STREQUAL "def")
  set(text "; Generated from api/exports.txt: the export table, exactly the documented functions.\nLIBRARY ${LIBRARY}\nEXPORTS\n")
  foreach(name IN LISTS names)
    string(APPEND text "    ${name}\n")
  endforeach()
elseif(FORMAT STREQUAL "calls")
  set(text "/* Generated from api/exports.txt: every exported function reached through TQX_EXPORTED(name). */\n")
  foreach(name IN LISTS names)
    string(APPEND text "#define ${name} TQX_EXPORTED(${name})\n")
  endforeach()
else()
  message(FATAL_ERROR "FORMAT must be map, def or calls")
endif()

# Rewritten only when it changes, so that an unchanged list relinks nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${text}")
