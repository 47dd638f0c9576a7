# Shared compile settings and the helpers every package uses.

add_library(morlend_flags INTERFACE)
target_compile_options(morlend_flags INTERFACE -Wall -Wextra -Wpedantic)
target_include_directories(morlend_flags INTERFACE ${CMAKE_SOURCE_DIR})
if(MORLEND_WERROR)
  target_compile_options(morlend_flags INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # libstdc++ 12 offers <expected> only when __cpp_concepts reports C++20
  # concepts in full; clang 16 implements what it needs but reports an older
  # value.
  target_compile_options(morlend_flags INTERFACE
    -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
if(MORLEND_SANITIZE)
  set(morlend_san -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer -O1)
  target_compile_options(morlend_flags INTERFACE ${morlend_san})
  target_link_options(morlend_flags INTERFACE ${morlend_san})
endif()
if(MORLEND_FUZZ)
  target_compile_options(morlend_flags INTERFACE -fsanitize=fuzzer-no-link,address,undefined)
  target_link_options(morlend_flags INTERFACE -fsanitize=address,undefined)
endif()

# morlend_library(NAME SOURCES ... [DEPS ...])
#   One library target per package, named morlend_<NAME>.
function(morlend_library name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_library(morlend_${name} STATIC ${arg_SOURCES})
  target_link_libraries(morlend_${name} PUBLIC morlend_flags ${arg_DEPS})
endfunction()

# morlend_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
#   A GoogleTest binary; every TEST in it becomes one CTest test.
function(morlend_test name)
  if(NOT MORLEND_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE morlend_flags ${arg_DEPS} GTest::gtest GTest::gmock
    GTest::gtest_main)
  # gtest_discover_tests splits property values at ";" and drops empty ones,
  # so each variable goes in a property of its own and LABELS only when set.
  set(test_properties
    ENVIRONMENT "MORLEND_AGENT_BIN=$<TARGET_FILE:morlend-agent>"
    ENVIRONMENT_MODIFICATION "MORLEND_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
  if(arg_LABELS)
    list(JOIN arg_LABELS "," label_text)
    list(APPEND test_properties LABELS "${label_text}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${test_properties})
endfunction()

# morlend_fuzzer(NAME SOURCES ... [DEPS ...])
#   A libFuzzer target, built only in the clang fuzz build.
function(morlend_fuzzer name)
  if(NOT MORLEND_FUZZ)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE morlend_flags ${arg_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY MORLEND_FUZZERS ${name})
endfunction()

# morlend_benchmark(NAME SOURCES ... [DEPS ...])
#   A Google Benchmark binary, built only when MORLEND_BENCHMARKS is on.
function(morlend_benchmark name)
  if(NOT MORLEND_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE morlend_flags ${arg_DEPS} benchmark::benchmark)
endfunction()
