# The library's layers. Each folder is a target of its own, and the folders
# a layer may use are named once, in its tqx_layer() call: they are what it
# links, and the only folders whose headers its files may include. Every
# file is reached from the top of the source tree ("device/device.h"), so
# the compiler alone would find any header; a check over the layer's files
# runs before they compile and fails the build on an include of a folder
# the layer does not use.

set(TQX_LAYER_CHECK ${CMAKE_CURRENT_LIST_DIR}/layer_includes.cmake)

# Adds the include check of a target: every file of its folder, for both
# platforms (linux/ and windows/ alike, whichever this build compiles),
# may include the folder itself and the folders in `uses`.
function(tqx_check_layer_includes target folder uses)
  set(dir ${PROJECT_SOURCE_DIR}/${folder})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*.h ${dir}/*.c ${dir}/*.cpp)
  list(REMOVE_DUPLICATES files)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${target}.includes-checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} "-DLAYER=${folder}" "-DUSES=${uses}" "-DROOT=${PROJECT_SOURCE_DIR}"
            "-DFILES=${files}" -DSTAMP=${stamp} -P ${TQX_LAYER_CHECK}
    DEPENDS ${files} ${TQX_LAYER_CHECK}
    COMMENT "Includes of ${folder}/ against the folders it uses"
    VERBATIM)
  add_custom_target(${target}_includes DEPENDS ${stamp})
  add_dependencies(${target} ${target}_includes)
endfunction()

# tqx_layer(<folder> [SOURCES file...] [USES folder...] [LIBS library...])
# The layer tqx_<folder>: an object library of the folder's sources, or an
# interface library when it has none (headers only). USES names the lower
# layers it rests on; "include" is the public header, a leaf any layer may
# name. LIBS are the outside libraries it calls.
function(tqx_layer folder)
  cmake_parse_arguments(L "" "" "SOURCES;USES;LIBS" ${ARGN})
  set(target tqx_${folder})
  set(uses ${L_USES})
  list(TRANSFORM uses PREPEND tqx_ OUTPUT_VARIABLE used_targets)
  if(L_SOURCES)
    add_library(${target} OBJECT ${L_SOURCES})
    set_target_properties(${target} PROPERTIES
      POSITION_INDEPENDENT_CODE ON
      C_VISIBILITY_PRESET hidden
      CXX_VISIBILITY_PRESET hidden
      VISIBILITY_INLINES_HIDDEN ON)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${used_targets} ${L_LIBS} Threads::Threads)
    target_compile_options(${target} PRIVATE ${TQX_WARNINGS}
      # Unique symbols would keep a dlclose'd library loaded (and its error log alive).
      $<$<CXX_COMPILER_ID:GNU>:$<$<NOT:$<BOOL:${WIN32}>>:-fno-gnu-unique>>)
    set_property(GLOBAL APPEND PROPERTY TQX_LAYER_OBJECTS ${target})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${used_targets} ${L_LIBS})
  endif()
  tqx_check_layer_includes(${target} ${folder} "${uses}")
endfunction()
