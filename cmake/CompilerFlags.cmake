# Warning and sanitizer flags for every target. Warnings never stop a build
# here: the test command turns them into errors for its own builds with
# CMAKE_COMPILE_WARNING_AS_ERROR, so a packager's build on a newer compiler
# cannot fail for a warning that compiler adds.
set(TQX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
add_compile_options(-Wall -Wextra)
# gcc 12 at -O3 reports overlaps inside libstdc++'s string concatenation that
# cannot happen (-Wrestrict on operator+ of a literal and a string; gcc bug
# 105651, fixed in gcc 13). Release builds would otherwise fail in the test
# command for code that is correct.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TQX_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

if(TQX_SANITIZE)
  add_compile_options(-fsanitize=${TQX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TQX_SANITIZE})
  # GCC's flow analysis gives false maybe-uninitialized reports on
  # instrumented standard-library code (std::regex, std::function).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# Checks the lock annotations (platform/thread_annotations.h) as the code
# compiles: clang's -Wthread-safety. Needs clang (CXX=clang++).
option(TQX_THREAD_SAFETY_ANALYSIS "Check the lock annotations with clang's -Wthread-safety" OFF)
if(TQX_THREAD_SAFETY_ANALYSIS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TQX_THREAD_SAFETY_ANALYSIS needs clang: configure with CXX=clang++")
  endif()
  list(APPEND TQX_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wthread-safety>)
endif()
