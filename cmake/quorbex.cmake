# quorbex_library(NAME SOURCES a.cpp ... DEPS x y ...)
#   one static library per folder; the repository root is the include root, so a header is
#   included by its path from the root ("common/base/log.h").
function(quorbex_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# quorbex_test(NAME SOURCES a_test.cpp ... DEPS x y ... [LABELS l])
#   one GoogleTest binary per folder, registered with CTest.
function(quorbex_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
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
