# Run by CTest (see SuiteTests.cmake): writes to `out` one test per suite of `program`, each
# with the limit SuiteSeconds.cmake gives it.
include("${CMAKE_CURRENT_LIST_DIR}/SuiteSeconds.cmake")

function(calloverdine_write_suites program out label directory)
  execute_process(COMMAND "${program}" --gtest_list_tests OUTPUT_VARIABLE listing
                  RESULT_VARIABLE result TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests: ${result}\n${listing}")
  endif()
  # Only suite lines ("Suite." or "Prefix/Suite.  # GetParam() = ...") and the count of test
  # lines under each matter; brackets and semicolons of parameters would split the lines wrongly.
  string(REGEX REPLACE "[][;]" "" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  set(suite "")
  set(count 0)
  foreach(line IN LISTS lines ITEMS "End.")
    if(line MATCHES "^  ")
      math(EXPR count "${count} + 1")
    elseif(line MATCHES "^([^ ]+)\\.( +#.*)?$")
      if(NOT suite STREQUAL "" AND count GREATER 0)
        calloverdine_suite_limit("${suite}" timeout)
        string(APPEND script
          "add_test([==[${suite}]==] [==[${program}]==] [==[--gtest_filter=${suite}.*]==])\n"
          "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${label}]==] "
          "TIMEOUT ${timeout} WORKING_DIRECTORY [==[${directory}]==])\n")
      endif()
      set(suite "${CMAKE_MATCH_1}")
      set(count 0)
    endif()
  endforeach()
  file(WRITE "${out}" "${script}")
endfunction()
