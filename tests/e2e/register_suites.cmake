# Registers each suite of the end-to-end binary as a test of its own, from the suites that the
# binary itself lists, so a suite in any file runs without being named anywhere. CTest runs
# this each time it loads the tests; the caller sets E2E_BINARY, E2E_ISOLATED, E2E_TIMEOUT,
# E2E_CMAKE and E2E_CONCURRENCY_SUITES, the suites that carry the label `concurrency`.
#
# A binary that is missing or that lists no suite becomes a failing test rather than no test.

function(e2e_failing name message)
  add_test(${name} "${E2E_CMAKE}" -E echo "${message}")
  set_tests_properties(${name} PROPERTIES WILL_FAIL TRUE)
endfunction()

if(NOT EXISTS "${E2E_BINARY}")
  e2e_failing(e2e_not_built "${E2E_BINARY} is not built")
  return()
endif()

execute_process(COMMAND "${E2E_BINARY}" --gtest_list_tests
                OUTPUT_VARIABLE listing RESULT_VARIABLE status TIMEOUT 60)
if(NOT status EQUAL 0)
  e2e_failing(e2e_listing "${E2E_BINARY} --gtest_list_tests failed: ${status}")
  return()
endif()

# Suite lines stand at the start of a line and end in "." (a typed or parameterised suite
# adds a comment after it); test names are indented beneath them.
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(suites STREQUAL "")
  e2e_failing(e2e_listing "${E2E_BINARY} lists no suite")
  return()
endif()

# Each suite serves on the service's fixed port. In a network namespace of its own a suite has
# the port to itself and runs beside the others; without one they take turns.
execute_process(COMMAND "${E2E_ISOLATED}" --can RESULT_VARIABLE shared_network)
foreach(suite IN LISTS suites)
  add_test(e2e_${suite} "${E2E_ISOLATED}" "${E2E_BINARY}" "--gtest_filter=${suite}.*")
  set_tests_properties(e2e_${suite} PROPERTIES TIMEOUT ${E2E_TIMEOUT})
  list(FIND E2E_CONCURRENCY_SUITES "${suite}" concurrency)
  if(NOT concurrency EQUAL -1)
    set_tests_properties(e2e_${suite} PROPERTIES LABELS concurrency)
  endif()
  if(shared_network)
    set_tests_properties(e2e_${suite} PROPERTIES RUN_SERIAL TRUE)
  endif()
endforeach()
