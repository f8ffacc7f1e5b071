# Fails when a test program holds a suite that none of its files' ctest tests runs, or when a file claims a
# suite the program does not hold: the filters that split a folder's program into its files' tests would
# then leave cases out without a word.
#   cmake -DPROGRAM=<test program> -DSUITES="<suite> ..." -P check_test_suites.cmake

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${PROGRAM}" --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status})")
endif()
separate_arguments(claimed UNIX_COMMAND "${SUITES}")
string(REPLACE "\n" ";" lines "${listing}")
set(held "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end in a dot; parameterised ones carry a prefix and a
  # suffix ("Prefix/Suite.", "Suite/0.").
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.")
    string(REGEX REPLACE "^([A-Za-z0-9_]+/)?([A-Za-z0-9_]+)(/[0-9]+)?$" "\\2" suite "${CMAKE_MATCH_1}")
    list(APPEND held ${suite})
  endif()
endforeach()
list(REMOVE_DUPLICATES held)
set(faults "")
foreach(suite IN LISTS held)
  if(NOT suite IN_LIST claimed)
    list(APPEND faults "suite ${suite} runs in no file's test")
  endif()
endforeach()
foreach(suite IN LISTS claimed)
  if(NOT suite IN_LIST held)
    list(APPEND faults "suite ${suite} is claimed by a file but the program holds no such suite")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "${PROGRAM}:\n  ${text}")
endif()
