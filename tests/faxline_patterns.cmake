# Fails when a fax-line (or threaded) filter pattern of a suite names no test of it.
#   cmake -D SUITE=<test program> -D PATTERNS=<pattern>:<pattern>... [-D KIND=threaded] -P faxline_patterns.cmake
if(NOT KIND)
  set(KIND fax-line)
endif()
string(REPLACE ":" ";" patterns "${PATTERNS}")
foreach(pattern IN LISTS patterns)
  execute_process(COMMAND "${SUITE}" --gtest_list_tests "--gtest_filter=${pattern}"
    OUTPUT_VARIABLE listed RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${SUITE} could not list its tests (${result})")
  endif()
  # Test names are listed indented below their suite's name.
  if(NOT listed MATCHES "\n  [^ ]")
    message(FATAL_ERROR "no test of ${SUITE} matches the ${KIND} pattern '${pattern}'")
  endif()
endforeach()
