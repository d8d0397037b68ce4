# The token module's exchange with the agent (POSIX): a library of its own that logs nothing; the
# module logs the outcome it reports.
add_library(agentlink_exchange_posix STATIC exchange_posix.cpp peer_owner_posix.cpp)
target_include_directories(agentlink_exchange_posix PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(agentlink_exchange_posix PUBLIC agentlink_protocol)

# The token module's log file sink, kept open behind one lock (log_file_posix.h).
add_library(agentlink_log_file_posix STATIC log_file_posix.cpp)
target_link_libraries(agentlink_log_file_posix PUBLIC agentlink_log)

# The stand-in agent on the token module's fixed port, in threads of the test process: scripted for
# the unit tests, instant for the benchmark.
find_package(Threads REQUIRED)
add_library(agentlink_fake_agent_posix STATIC EXCLUDE_FROM_ALL testing/fake_agent_posix.cpp)
target_include_directories(agentlink_fake_agent_posix PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(agentlink_fake_agent_posix PUBLIC Threads::Threads)

if(KORVALIN_TESTS)

  # Tests that take the agent's port run in their own network namespace and hold the port's lock:
  # korvalin_agent_test(NAME SOURCE... [LABELS label...]), labelled unit unless told.
  function(korvalin_agent_test name)
    cmake_parse_arguments(arg "" "" "LABELS" ${ARGN})
    if(NOT arg_LABELS)
      set(arg_LABELS unit)
    endif()
    add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE agentlink_fake_agent_posix GTest::gtest_main)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/isolated $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK agent_port_42419)
    korvalin_test_labels(${name} ${name} ${arg_LABELS})
  endfunction()

  korvalin_agent_test(agentlink_exchange_posix_test exchange_posix_test.cpp)
  target_link_libraries(agentlink_exchange_posix_test PRIVATE agentlink_exchange_posix)
  korvalin_agent_test(agentlink_peer_owner_posix_test peer_owner_posix_test.cpp)
  target_link_libraries(agentlink_peer_owner_posix_test PRIVATE agentlink_exchange_posix)

  # Its thread tests also run under ThreadSanitizer.
  add_executable(agentlink_log_file_posix_test log_file_posix_test.cpp)
  target_link_libraries(agentlink_log_file_posix_test PRIVATE agentlink_log_file_posix GTest::gtest_main)
  korvalin_gtest(agentlink_log_file_posix_test LABELS unit tsan)
endif()
