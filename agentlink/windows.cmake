# Windows side of the agent link, what the key storage provider, the service provider and the
# administration tool share.

# The program path, and the wide -> UTF-8 conversion of every text sent or logged.
add_library(agentlink_program_path_win STATIC program_path_win.cpp)
target_include_directories(agentlink_program_path_win PUBLIC ${PROJECT_SOURCE_DIR})

# The providers' day's log file sink under the log front end, kept open append-only.
add_library(agentlink_log_file_win STATIC log_file_win.cpp)
target_link_libraries(agentlink_log_file_win PUBLIC agentlink_log)

# The providers' rolling log; the module names its kind ("ksp", "csp").
add_library(agentlink_rolling_log_win STATIC rolling_log_win.cpp)
target_link_libraries(agentlink_rolling_log_win PUBLIC agentlink_program_path_win agentlink_log_file_win)

# Finding the agent's port in %USERPROFILE%\.korvalin\korvalin.port.
add_library(agentlink_port_file_win STATIC port_file_win.cpp)
target_include_directories(agentlink_port_file_win PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(agentlink_port_file_win PUBLIC agentlink_port_report)

# The providers' requests, one builder per operation, each with its bounds.
add_library(agentlink_request_builder_win STATIC request_builder_win.cpp)
target_link_libraries(agentlink_request_builder_win PUBLIC
  agentlink_protocol agentlink_request_line agentlink_base64 agentlink_program_path_win)

# The Winsock exchange: one connection, one request, one reply.
add_library(agentlink_exchange_win STATIC exchange_win.cpp)
target_include_directories(agentlink_exchange_win PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(agentlink_exchange_win PUBLIC ws2_32 agentlink_request_builder_win)

# A provider's whole exchange with its log lines (provider_exchange_win.h), and what it reads from a
# reply (reply_win.h, sign_size.h).
add_library(agentlink_provider_exchange_win STATIC provider_exchange_win.cpp)
target_link_libraries(agentlink_provider_exchange_win PUBLIC
  agentlink_exchange_win agentlink_port_file_win agentlink_request_builder_win agentlink_rolling_log_win agentlink_base64
  agentlink_sign_size)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  # The providers' stand-in agent (scripted for the tests, instant for the benchmarks) and the
  # temporary profile they share.
  add_library(agentlink_scripted_agent_win STATIC EXCLUDE_FROM_ALL testing/scripted_agent_win.cpp)
  target_link_libraries(agentlink_scripted_agent_win PUBLIC agentlink_exchange_win)
endif()

if(KORVALIN_TESTS AND CMAKE_SIZEOF_VOID_P EQUAL 8)

  # Writes lines to the rolling log from a process of its own (several at once in the tests).
  add_executable(rolling_log_writer testing/log_writer_win_main.cpp)
  target_link_libraries(rolling_log_writer PRIVATE agentlink_rolling_log_win)
  target_compile_options(rolling_log_writer PRIVATE -municode)
  target_link_options(rolling_log_writer PRIVATE -municode)

  add_executable(agentlink_win_test
    exchange_win_test.cpp provider_exchange_win_test.cpp port_file_win_test.cpp program_path_win_test.cpp
    request_builder_win_test.cpp rolling_log_win_test.cpp)
  target_link_libraries(agentlink_win_test PRIVATE agentlink_provider_exchange_win agentlink_scripted_agent_win GTest::gtest_main)
  add_dependencies(agentlink_win_test rolling_log_writer)
  gtest_discover_tests(agentlink_win_test DISCOVERY_TIMEOUT 60)
endif()
