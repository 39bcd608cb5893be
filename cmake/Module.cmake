# Two ways to compile the system:
# - CALLOVERDINE_UNITY OFF (the release and ThreadSanitizer builds): one translation unit per
#   file, and every target but the VT core reuses core's precompiled header (the VT core includes
#   no Boost and keeps its own, lighter, compile).
# - CALLOVERDINE_UNITY ON (the test and fuzz builds of the Makefile): no precompiled header
#   (loading its 175 MB costs more than the parsing it saves: 4x the CPU time of a small file,
#   +15% on one that uses Asio); the files of a module's library, of its test helpers and of its
#   tests compiled in batches of CALLOVERDINE_UNITY_BATCH, one translation unit per batch, so the
#   headers and templates they share are compiled once per batch (half the CPU time of a batch
#   of eight event files); one test program per module. The files of a batch see each other's
#   file-local names: two files that define the same helper in an anonymous namespace (or the
#   same `kLog` in one namespace, or the same `Case` table) fail to compile with a redefinition
#   error naming both. Share the helper, rename one, give a test file's anonymous namespace the
#   file's name, or take a file out of the batches with one line in its module's CMakeLists.txt:
#     set_source_files_properties(foo.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
option(CALLOVERDINE_UNITY "Unity batches, no precompiled header, a test program per module" OFF)
set(CALLOVERDINE_UNITY_BATCH 8 CACHE STRING "Files per unity translation unit")

# `target` reuses core's precompiled header, or with CALLOVERDINE_UNITY on and BATCHED given, is
# compiled in unity batches.
function(calloverdine_compile_setup target)
  cmake_parse_arguments(C "BATCHED" "" "" ${ARGN})
  if(CALLOVERDINE_UNITY)
    if(C_BATCHED)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                            UNITY_BUILD_BATCH_SIZE ${CALLOVERDINE_UNITY_BATCH})
    endif()
  elseif(TARGET core AND NOT target STREQUAL "core" AND NOT target MATCHES "^vt")
    target_precompile_headers(${target} REUSE_FROM core)
  endif()
endfunction()

# calloverdine_module(NAME <target> [EXCLUDE <dir>...] [DEPS <targets>...] [FUZZ_SOURCES <glob>...]
#                     [FUZZ_DEPS <targets>...])
#
# One module is one static library made of every .cpp below the current folder, except its
# tests/, fuzz/ and the excluded folders. Every tests/*_test.cpp becomes its own GoogleTest
# program, <target>_<file stem>, and a new test file needs no CMake change. With
# CALLOVERDINE_UNITY on, CTest runs one program per module instead, <target>_tests, made of all
# of them, one process per suite (cmake/SuiteTests.cmake); the per-file programs are then built
# only on demand, for working on one file. Every fuzz/*.cpp is a libFuzzer target when
# CALLOVERDINE_FUZZ is on; given FUZZ_SOURCES (globs below the module's folder), the targets link
# a library of those files only, so that the fuzz build does not compile the rest of the module;
# that library links FUZZ_DEPS when given (what those files need: another module's
# `<name>_fuzzed`, say), else DEPS, whose modules the fuzz build then compiles whole.
function(calloverdine_module)
  cmake_parse_arguments(M "" "NAME" "EXCLUDE;DEPS;TEST_DEPS;FUZZ_SOURCES;FUZZ_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER sources EXCLUDE REGEX "/(tests|fuzz)/")
  foreach(dir IN LISTS M_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/${dir}/")
  endforeach()
  if(sources)
    add_library(${M_NAME} ${CALLOVERDINE_LIBRARY_KIND} ${sources})
    # No `<name>_EXPORTS` define: it would differ per library and make core's precompiled
    # header unusable for the others.
    set_target_properties(${M_NAME} PROPERTIES DEFINE_SYMBOL "")
    target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
    calloverdine_compile_setup(${M_NAME} BATCHED)
  else()
    add_library(${M_NAME} INTERFACE)
    target_link_libraries(${M_NAME} INTERFACE ${M_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  file(GLOB test_support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  set(support_lib)
  if(tests AND test_support)
    # Shared test helpers are compiled once per module, not once per test program.
    set(support_lib ${M_NAME}_test_support)
    add_library(${support_lib} STATIC ${test_support})
    target_link_libraries(${support_lib} PUBLIC ${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gmock)
    target_compile_definitions(${support_lib} PUBLIC CALLOVERDINE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    calloverdine_compile_setup(${support_lib} BATCHED)
  endif()
  set(programs)
  if(tests AND CALLOVERDINE_UNITY)
    add_executable(${M_NAME}_tests ${tests})
    calloverdine_suite_tests(${M_NAME}_tests LABEL ${M_NAME})
    list(APPEND programs ${M_NAME}_tests)
  endif()
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    if(CALLOVERDINE_UNITY)
      add_executable(${M_NAME}_${stem} EXCLUDE_FROM_ALL ${test})
    else()
      add_executable(${M_NAME}_${stem} ${test})
      gtest_discover_tests(${M_NAME}_${stem} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${M_NAME} TIMEOUT 300)
    endif()
    list(APPEND programs ${M_NAME}_${stem})
  endforeach()
  foreach(exe IN LISTS programs)
    target_link_libraries(${exe} PRIVATE ${M_NAME} ${support_lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Only tests learn where the checkout is (to find fixtures such as ../shared): an absolute
    # path in every compile line would defeat ccache across checkouts.
    target_compile_definitions(${exe} PRIVATE CALLOVERDINE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    if(exe STREQUAL "${M_NAME}_tests")
      calloverdine_compile_setup(${exe} BATCHED)
    else()
      calloverdine_compile_setup(${exe})
    endif()
  endforeach()

  if(CALLOVERDINE_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    set(fuzzed ${M_NAME})
    if(fuzzers AND M_FUZZ_SOURCES)
      set(fuzzed ${M_NAME}_fuzzed)
      set(fuzzed_sources)
      foreach(pattern IN LISTS M_FUZZ_SOURCES)
        file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${pattern})
        list(APPEND fuzzed_sources ${found})
      endforeach()
      add_library(${fuzzed} STATIC ${fuzzed_sources})
      if(M_FUZZ_DEPS)
        target_link_libraries(${fuzzed} PUBLIC ${M_FUZZ_DEPS})
      else()
        target_link_libraries(${fuzzed} PUBLIC ${M_DEPS})
      endif()
      calloverdine_compile_setup(${fuzzed} BATCHED)
    endif()
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(stem ${fuzzer} NAME_WE)
      add_executable(${stem} ${fuzzer})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${stem} PRIVATE ${fuzzed})
      set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      if(NOT TARGET fuzzers)
        add_custom_target(fuzzers)
      endif()
      add_dependencies(fuzzers ${stem})
    endforeach()
  endif()
endfunction()
