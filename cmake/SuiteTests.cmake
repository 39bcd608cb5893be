# One CTest test per GoogleTest suite of a test program, rather than one per test: a test of the
# sanitizer build is a process that costs about a third of a CPU-second to start and end (loading
# the instrumented program, its libraries' relocations, the leak check at exit), as much as most
# tests themselves. A suite's tests share a fixture type and run in one process, one after the
# other, in their file's order. The list is read from the program before CTest runs, whenever
# the program or the suites' limits (SuiteSeconds.cmake) are newer than the list.
#
#   calloverdine_suite_tests(<target> LABEL <label>)
#
# Run one test by hand: `build/asan/tests/<module>_tests --gtest_filter=Suite.Test`.
function(calloverdine_suite_tests target)
  cmake_parse_arguments(S "" "LABEL" "" ${ARGN})
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT
"set(program [==[$<TARGET_FILE:${target}>]==])
set(suites [==[${base}.cmake]==])
if(NOT EXISTS \"\${program}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
else()
  if(NOT EXISTS \"\${suites}\" OR NOT \"\${suites}\" IS_NEWER_THAN \"\${program}\" OR
     NOT \"\${suites}\" IS_NEWER_THAN [==[${CMAKE_SOURCE_DIR}/cmake/SuiteSeconds.cmake]==])
    include([==[${CMAKE_SOURCE_DIR}/cmake/SuiteTestsList.cmake]==])
    calloverdine_write_suites(\"\${program}\" \"\${suites}\" [==[${S_LABEL}]==]
                              [==[${CMAKE_CURRENT_BINARY_DIR}]==])
  endif()
  include(\"\${suites}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()
