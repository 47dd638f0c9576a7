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

# morlend_package(NAME [DEPS ...] [TEST_DEPS ...] [EXTRA_SOURCES ...]
#                 [NOT_LIBRARY FILE ...] [TEST_TIMEOUT SECONDS])
#   Every target of the package in the current directory, its files sorted
#   by name: foo.cpp is library code, in the library morlend_NAME (with
#   EXTRA_SOURCES, such as generated files), linked with DEPS; the
#   foo_test.cpp files make one GoogleTest binary, NAME_test; each
#   foo_fuzz.cpp is a libFuzzer target and each foo_bench.cpp a Google
#   Benchmark binary, named after its file. The tests, fuzzers and
#   benchmarks link the library and TEST_DEPS. NOT_LIBRARY names files of
#   the directory that are none of these (a program the tests start), for
#   the package to build itself.
function(morlend_package name)
  cmake_parse_arguments(arg "" "TEST_TIMEOUT" "DEPS;TEST_DEPS;EXTRA_SOURCES;NOT_LIBRARY" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(library_sources ${arg_EXTRA_SOURCES})
  set(tests "")
  set(fuzzers "")
  set(benchmarks "")
  foreach(file IN LISTS files)
    get_filename_component(file_name ${file} NAME)
    if(file_name IN_LIST arg_NOT_LIBRARY)
      continue()
    elseif(file_name MATCHES "_test\\.cpp$")
      list(APPEND tests ${file})
    elseif(file_name MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzzers ${file})
    elseif(file_name MATCHES "_bench\\.cpp$")
      list(APPEND benchmarks ${file})
    else()
      list(APPEND library_sources ${file})
    endif()
  endforeach()

  add_library(morlend_${name} STATIC ${library_sources})
  target_link_libraries(morlend_${name} PUBLIC morlend_flags ${arg_DEPS})
  set(checks_link morlend_${name} ${arg_TEST_DEPS})
  if(tests)
    set(timeout "")
    if(arg_TEST_TIMEOUT)
      set(timeout TIMEOUT ${arg_TEST_TIMEOUT})
    endif()
    morlend_test(${name}_test SOURCES ${tests} DEPS ${checks_link} ${timeout})
  endif()
  foreach(file IN LISTS fuzzers)
    get_filename_component(target ${file} NAME_WE)
    morlend_fuzzer(${target} SOURCES ${file} DEPS ${checks_link})
  endforeach()
  foreach(file IN LISTS benchmarks)
    get_filename_component(target ${file} NAME_WE)
    morlend_benchmark(${target} SOURCES ${file} DEPS ${checks_link})
  endforeach()
endfunction()

# An executable of the project: its sources, linked with the shared flags
# and DEPS.
function(_morlend_executable name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE morlend_flags ${arg_DEPS})
endfunction()

# morlend_test(NAME SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT SECONDS])
#   A GoogleTest binary; every TEST in it becomes one CTest test. TIMEOUT
#   raises each test's limit above CTest's default, for a binary that holds a
#   long soak or crash test.
function(morlend_test name)
  if(NOT MORLEND_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  _morlend_executable(${name} SOURCES ${arg_SOURCES}
    DEPS ${arg_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # gtest_discover_tests splits property values at ";" and drops empty ones,
  # so each variable goes in a property of its own and LABELS only when set.
  set(test_properties
    ENVIRONMENT "MORLEND_AGENT_BIN=$<TARGET_FILE:morlend-agent>"
    ENVIRONMENT_MODIFICATION "MORLEND_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
  if(arg_TIMEOUT)
    list(APPEND test_properties TIMEOUT ${arg_TIMEOUT})
  endif()
  if(arg_LABELS)
    list(JOIN arg_LABELS "," label_text)
    list(APPEND test_properties LABELS "${label_text}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES ${test_properties})
endfunction()

# morlend_misuse_test(NAME SOURCE FILE [DEPS ...] CASES LABEL PATTERN ...)
#   Code that must not compile. FILE holds one case per value of the macro
#   MISUSE_CASE: case 0 is correct and must compile, so that a file broken
#   for some other reason cannot pass; case N (from 1) is the Nth LABEL and
#   must fail with a diagnostic matching its PATTERN. Each case is an object
#   library outside the default build, compiled by its test (NAME.LABEL)
#   with the build's own compiler and flags.
function(morlend_misuse_test name)
  if(NOT MORLEND_TESTS)
    return()
  endif()
  cmake_parse_arguments(arg "" "SOURCE" "DEPS;CASES" ${ARGN})
  set(cases compiles "" ${arg_CASES})
  list(LENGTH cases length)
  math(EXPR last "${length} / 2 - 1")
  foreach(index RANGE 0 ${last})
    math(EXPR at "${index} * 2")
    list(GET cases ${at} label)
    math(EXPR at "${at} + 1")
    list(GET cases ${at} pattern)
    set(target ${name}_case${index})
    add_library(${target} OBJECT EXCLUDE_FROM_ALL ${arg_SOURCE})
    target_link_libraries(${target} PRIVATE morlend_flags ${arg_DEPS})
    target_compile_definitions(${target} PRIVATE MISUSE_CASE=${index})
    add_test(NAME ${name}.${label}
      COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${target})
    # The tests share the build tree with each other, so they run one at a
    # time; the pattern, not the exit status, decides a failing case.
    set_tests_properties(${name}.${label} PROPERTIES RESOURCE_LOCK morlend_build_tree)
    if(index GREATER 0)
      set_tests_properties(${name}.${label} PROPERTIES PASS_REGULAR_EXPRESSION "${pattern}")
    endif()
  endforeach()
endfunction()

# morlend_fuzzer(NAME SOURCES ... [DEPS ...])
#   A libFuzzer target, built only in the clang fuzz build.
function(morlend_fuzzer name)
  if(NOT MORLEND_FUZZ)
    return()
  endif()
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  _morlend_executable(${name} SOURCES ${arg_SOURCES} DEPS ${arg_DEPS})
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
  _morlend_executable(${name} SOURCES ${arg_SOURCES} DEPS ${arg_DEPS} benchmark::benchmark)
endfunction()

# morlend_link_static(TARGET ...)
#   Links the given imported libraries, and the imported libraries they
#   bring in, from the static archive that lies beside each shared one
#   (libfoo.so.1.2 -> libfoo.a), where the archive exists. This is for
#   libraries whose ABI Debian does not keep stable (Abseil, RE2, Boost),
#   so that the program depends on none of their sonames and loads fewer
#   objects at start. It changes the imported targets themselves, so it
#   applies to everything the build links with them.
function(morlend_link_static)
  set(pending ${ARGN})
  set(seen "")
  while(pending)
    list(POP_FRONT pending lib)
    if(NOT TARGET ${lib} OR lib IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${lib})
    get_target_property(imported ${lib} IMPORTED)
    if(NOT imported)
      continue()
    endif()
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      # pkg-config targets name the libraries by path.
      get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
      if(links)
        set(rewritten "")
        foreach(item IN LISTS links)
          _morlend_static_archive("${item}" archive)
          list(APPEND rewritten "${archive}")
        endforeach()
        set_target_properties(${lib} PROPERTIES INTERFACE_LINK_LIBRARIES "${rewritten}")
      endif()
    else()
      get_target_property(configs ${lib} IMPORTED_CONFIGURATIONS)
      if(NOT configs)
        set(configs "")
      endif()
      foreach(suffix IN ITEMS "" ${configs})
        if(suffix)
          string(TOUPPER "_${suffix}" suffix)
        endif()
        get_target_property(location ${lib} IMPORTED_LOCATION${suffix})
        if(location)
          _morlend_static_archive("${location}" archive)
          if(NOT archive STREQUAL location)
            set_target_properties(${lib} PROPERTIES IMPORTED_LOCATION${suffix} "${archive}")
            set_property(TARGET ${lib} PROPERTY IMPORTED_SONAME${suffix})
          endif()
        endif()
      endforeach()
      get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
    endif()
    if(links)
      list(APPEND pending ${links})
    endif()
  endwhile()
endfunction()

# The static archive beside a shared library's path, or the path unchanged.
function(_morlend_static_archive path out)
  set(result "${path}")
  if(path MATCHES "^(.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    if(EXISTS "${CMAKE_MATCH_1}.a")
      set(result "${CMAKE_MATCH_1}.a")
    endif()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
