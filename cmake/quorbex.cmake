# Unity builds. A target's sources build as one translation unit: the Asio, Beast and GoogleTest
# headers and the templates they instantiate are then compiled once per target instead of once per
# file, which was most of the build's CPU time. Names at file scope (anonymous namespaces and
# `using` declarations included) must therefore not clash between the files of one target; a file
# that cannot share goes in the target's SEPARATE list and builds on its own. Sources with their own
# compile options (such as -fno-rtti) are left out by CMake itself. The benchmark build keeps one
# object per library source, so that the code it measures is compiled as before.
# QUORBEX_UNITY=OFF builds every file on its own (to find which file a clash comes from).
option(QUORBEX_UNITY "Build each target's sources as one translation unit" ON)

# quorbex_unity(TARGET KIND SEPARATE...): the unity settings above; KIND is library or test.
function(quorbex_unity target kind)
  if(NOT QUORBEX_UNITY OR (kind STREQUAL "library" AND QUORBEX_BENCH))
    return()
  endif()
  # A target of one file gains nothing (and would miss the compiler cache of the plain build).
  get_target_property(sources ${target} SOURCES)
  list(REMOVE_ITEM sources ${ARGN})
  list(LENGTH sources count)
  if(count LESS 2)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
    UNITY_BUILD_BATCH_SIZE 0)
  # GCC takes every file of a unity source for a header, and a coroutine frame or class there that
  # holds a type of an anonymous namespace for a linkage hazard; within one source it is none.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  if(ARGN)
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES
      SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# quorbex_library(NAME SOURCES a.cpp ... DEPS x y ... [SEPARATE a.cpp ...])
#   one static library per folder; the repository root is the include root, so a header is
#   included by its path from the root ("common/base/log.h").
function(quorbex_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;SEPARATE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  quorbex_unity(${name} library ${A_SEPARATE})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# quorbex_test(NAME SOURCES a_test.cpp ... DEPS x y ... [LABELS l] [SEPARATE a_test.cpp ...])
#   one GoogleTest binary per folder, registered with CTest.
function(quorbex_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS;SEPARATE" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  quorbex_unity(${name} test ${A_SEPARATE})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Test files are built for a short build rather than a fast run (no test measures speed): -Og
  # instead of -O2 takes about 40 % less time on the template-heavy test files, and under the
  # sanitizers (Debug) -O0 less again. The code under test keeps its level.
  target_compile_options(${name} PRIVATE $<$<CONFIG:RelWithDebInfo>:-Og> $<$<CONFIG:Debug>:-O0>)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "QUORBEX_SOURCE_DIR=${PROJECT_SOURCE_DIR};QUORBEX_BINARY_DIR=${PROJECT_BINARY_DIR}")
  if(name IN_LIST QUORBEX_SANITIZE_TESTS)
    list(APPEND A_LABELS sanitize)
  endif()
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

# quorbex_program(NAME SOURCES main.cpp DEPS ...): one of the programs, built into bin/.
function(quorbex_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
endfunction()

# A server program's allocator. Its I/O threads make many small, short-lived objects (frames,
# requests, pushes) and free many of them on other threads than the ones that made them; the C
# library's allocator serialises those frees on its arena locks, jemalloc far less. Sanitizer
# builds keep the sanitizer's own allocator.
function(quorbex_use_jemalloc name)
  if(NOT QUORBEX_ASAN AND NOT QUORBEX_TSAN)
    find_library(QUORBEX_JEMALLOC jemalloc REQUIRED)
    target_link_libraries(${name} PRIVATE ${QUORBEX_JEMALLOC})
  endif()
endfunction()
