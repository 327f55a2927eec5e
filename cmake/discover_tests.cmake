include(GoogleTest)

# telemetry_discover_tests(TARGET [CONCURRENCY FILTER...] [PROPERTIES NAME VALUE...] [OPTION...]):
# the GoogleTest cases of TARGET as ctest tests, as gtest_discover_tests makes them with the
# OPTIONs. The cases that a gtest filter of CONCURRENCY names (Suite.* or Suite.Case) carry the
# label `concurrency`: they run threads against one another, and CI runs them under
# ThreadSanitizer (ctest -L concurrency).
function(telemetry_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "CONCURRENCY;PROPERTIES")
  if(NOT arg_CONCURRENCY)
    gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} PROPERTIES ${arg_PROPERTIES})
    return()
  endif()
  list(JOIN arg_CONCURRENCY ":" filter)
  gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} TEST_FILTER "${filter}"
                       PROPERTIES ${arg_PROPERTIES} LABELS concurrency)
  gtest_discover_tests(${target} ${arg_UNPARSED_ARGUMENTS} TEST_FILTER "-${filter}"
                       PROPERTIES ${arg_PROPERTIES})
endfunction()
