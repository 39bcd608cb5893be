# Targets other than core reuse core's precompiled header (the VT core includes no Boost and
# keeps its own, lighter, compile).
function(calloverdine_reuse_pch target)
  if(TARGET core AND NOT target STREQUAL "core" AND NOT target MATCHES "^vt")
    target_precompile_headers(${target} REUSE_FROM core)
  endif()
endfunction()

# calloverdine_module(NAME <target> [EXCLUDE <dir>...] [DEPS <targets>...])
#
# One module is one static library made of every .cpp below the current folder, except its
# tests/, fuzz/ and the excluded folders. Every tests/*.cpp becomes its own GoogleTest program,
# so CTest runs files in parallel and a new test file needs no CMake change. Every fuzz/*.cpp is
# a libFuzzer target when CALLOVERDINE_FUZZ is on.
function(calloverdine_module)
  cmake_parse_arguments(M "" "NAME" "EXCLUDE;DEPS;TEST_DEPS" ${ARGN})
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
    calloverdine_reuse_pch(${M_NAME})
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
    calloverdine_reuse_pch(${support_lib})
  endif()
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    set(exe ${M_NAME}_${stem})
    add_executable(${exe} ${test})
    target_link_libraries(${exe} PRIVATE ${M_NAME} ${support_lib} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    # Only tests learn where the checkout is (to find fixtures such as ../shared): an absolute
    # path in every compile line would defeat ccache across checkouts.
    target_compile_definitions(${exe} PRIVATE CALLOVERDINE_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    calloverdine_reuse_pch(${exe})
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${M_NAME} TIMEOUT 300)
  endforeach()

  if(CALLOVERDINE_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
    foreach(fuzzer IN LISTS fuzzers)
      get_filename_component(stem ${fuzzer} NAME_WE)
      add_executable(${stem} ${fuzzer})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${stem} PRIVATE ${M_NAME})
      set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
      if(NOT TARGET fuzzers)
        add_custom_target(fuzzers)
      endif()
      add_dependencies(fuzzers ${stem})
    endforeach()
  endif()
endfunction()
