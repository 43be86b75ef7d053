# Fails when a file of the layer LAYER includes a header of a folder that is
# neither LAYER itself nor one of USES. Run by the build before the layer
# compiles (cmake/layers.cmake):
#   cmake -DLAYER=device -DUSES="core;transport" -DROOT=<source tree>
#         -DFILES=<files> -DSTAMP=<file written on success> -P layer_includes.cmake
# A quoted include without a folder ("TQX5903.h") is the public header, of
# the folder include/. System headers (<...>) are not the layers' business.
cmake_minimum_required(VERSION 3.25)
set(allowed ${LAYER} ${USES})
set(faults "")
foreach(file IN LISTS FILES)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
    if(header MATCHES "^([A-Za-z0-9_]+)/")
      set(folder ${CMAKE_MATCH_1})
    elseif(header STREQUAL "TQX5903.h")
      set(folder include)
    else()
      continue()  # beside the file itself
    endif()
    if(NOT folder IN_LIST allowed)
      file(RELATIVE_PATH shown ${ROOT} ${file})
      string(APPEND faults "  ${shown}: #include \"${header}\" (${folder}/ is not a layer ${LAYER}/ uses)\n")
    endif()
  endforeach()
endforeach()
if(faults)
  string(REPLACE ";" ", " uses_text "${USES}")
  message(FATAL_ERROR "${LAYER}/ may include only itself and ${uses_text}:\n${faults}")
endif()
file(TOUCH ${STAMP})
