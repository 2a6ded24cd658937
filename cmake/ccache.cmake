# A compiler cache for every preset, the cross build and the clang fuzz
# build included: a warm CI run rebuilds only what changed. ccache keys each
# object by the compiler, its flags and the preprocessed source. The cache
# lives beside the project's other caches, under ${DEVUDIZE_CACHE} or
# ~/.cache/devudize, unless CCACHE_DIR names another; paths are hashed
# relative to the source tree, so a fresh clone elsewhere hits the same
# entries. Without ccache on the machine the build runs the compiler
# directly.
option(DEVUDIZE_CCACHE "compile through ccache when it is installed" ON)
if(NOT DEVUDIZE_CCACHE)
  return()
endif()
find_program(DEVUDIZE_CCACHE_PROGRAM ccache)
if(NOT DEVUDIZE_CCACHE_PROGRAM)
  return()
endif()
if(DEFINED ENV{CCACHE_DIR} AND NOT "$ENV{CCACHE_DIR}" STREQUAL "")
  set(_ccache_dir "$ENV{CCACHE_DIR}")
elseif(DEFINED ENV{DEVUDIZE_CACHE} AND NOT "$ENV{DEVUDIZE_CACHE}" STREQUAL "")
  set(_ccache_dir "$ENV{DEVUDIZE_CACHE}/ccache")
else()
  set(_ccache_dir "$ENV{HOME}/.cache/devudize/ccache")
endif()
# The test targets' precompiled header (CMakeLists.txt) is made in the same
# build, seconds before the files that include it: without these
# sloppiness settings ccache would take it for a header changed during the
# build and cache none of them (its manual, "Precompiled headers").
set(CMAKE_CXX_COMPILER_LAUNCHER
    ${CMAKE_COMMAND} -E env CCACHE_DIR=${_ccache_dir} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    ${DEVUDIZE_CCACHE_PROGRAM})
message(STATUS "compiler cache: ${DEVUDIZE_CCACHE_PROGRAM} in ${_ccache_dir}")
