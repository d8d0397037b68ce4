# Tests of the token module. Units are tested directly against the core library; everything else
# drives the built module as a consumer does (dlopen, C_GetFunctionList) against a scripted agent
# on the fixed port (agentlink's korvalin_agent_test: isolated, holding the port's lock).
add_library(korvalin_pkcs11_testkit STATIC testing/loaded_module.cpp)
target_include_directories(korvalin_pkcs11_testkit PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(korvalin_pkcs11_testkit PUBLIC agentlink_fake_agent_posix PkgConfig::P11KIT ${CMAKE_DL_LIBS})
target_compile_definitions(korvalin_pkcs11_testkit PRIVATE KORVALIN_PKCS11_MODULE="$<TARGET_FILE:korvalin_pkcs11>")
add_dependencies(korvalin_pkcs11_testkit korvalin_pkcs11)

# The class memory's thread tests also run under ThreadSanitizer.
foreach(unit b64 split diagnostic_log attribute_text exe_path wrapper logged_exchange request_size
        object_classes certificate_key length_replies)
  add_executable(pkcs11_${unit}_test ${unit}_test.cpp)
  target_link_libraries(pkcs11_${unit}_test PRIVATE korvalin_pkcs11_core GTest::gtest_main)
  if(unit STREQUAL "object_classes")
    korvalin_gtest(pkcs11_${unit}_test LABELS unit tsan)
  else()
    korvalin_gtest(pkcs11_${unit}_test LABELS unit)
  endif()
endforeach()
target_link_libraries(pkcs11_object_classes_test PRIVATE Threads::Threads)
# Real certificates, read by OpenSSL too.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(pkcs11_certificate_key_test PRIVATE OpenSSL::Crypto)

foreach(part pkcs11 info session_calls session_find session_attributes session_sign)
  korvalin_agent_test(pkcs11_${part}_test ${CMAKE_CURRENT_SOURCE_DIR}/${part}_test.cpp)
  target_link_libraries(pkcs11_${part}_test PRIVATE korvalin_pkcs11_testkit)
endforeach()
# Its thread tests also run under ThreadSanitizer.
korvalin_agent_test(pkcs11_session_table_test ${CMAKE_CURRENT_SOURCE_DIR}/session_table_test.cpp LABELS unit tsan)
target_link_libraries(pkcs11_session_table_test PRIVATE korvalin_pkcs11_testkit)
target_compile_definitions(pkcs11_pkcs11_test PRIVATE KORVALIN_PKCS11_MODULE="$<TARGET_FILE:korvalin_pkcs11>")
target_link_libraries(pkcs11_session_attributes_test PRIVATE agentlink_base64)

# No static object with a destructor anywhere in the module, by what the linker recorded.
add_test(NAME pkcs11_no_exit_handlers
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/testing/no_exit_handlers.sh $<TARGET_FILE:korvalin_pkcs11>)
set_tests_properties(pkcs11_no_exit_handlers PROPERTIES LABELS unit)

# exit() from one thread while another is inside C_Sign.
korvalin_agent_test(pkcs11_exit_test ${CMAKE_CURRENT_SOURCE_DIR}/exit_test.cpp)
target_link_libraries(pkcs11_exit_test PRIVATE korvalin_pkcs11_testkit)
target_compile_definitions(pkcs11_exit_test PRIVATE KORVALIN_PKCS11_MODULE="$<TARGET_FILE:korvalin_pkcs11>")

# One deadline per call, against a silent and a slow agent.
korvalin_agent_test(pkcs11_call_deadline_test ${CMAKE_CURRENT_SOURCE_DIR}/call_deadline_test.cpp)
target_link_libraries(pkcs11_call_deadline_test PRIVATE korvalin_pkcs11_testkit korvalin_pkcs11_core)
set_tests_properties(pkcs11_call_deadline_test PROPERTIES TIMEOUT 120)

# A multi-threaded host forks; each child initialises a fresh state (also run under ThreadSanitizer).
korvalin_agent_test(pkcs11_fork_test ${CMAKE_CURRENT_SOURCE_DIR}/fork_test.cpp LABELS unit tsan)
target_link_libraries(pkcs11_fork_test PRIVATE korvalin_pkcs11_testkit)
set_tests_properties(pkcs11_fork_test PROPERTIES TIMEOUT 300)

# The agent's faults as every reply-reading call meets them.
korvalin_agent_test(pkcs11_faults_test ${CMAKE_CURRENT_SOURCE_DIR}/faults_test.cpp)
target_link_libraries(pkcs11_faults_test PRIVATE korvalin_pkcs11_testkit)

# Eight threads against the development agent, every signature verified (also run under
# ThreadSanitizer).
korvalin_agent_test(pkcs11_stress_test ${CMAKE_CURRENT_SOURCE_DIR}/stress_test.cpp LABELS e2e tsan)
target_link_libraries(pkcs11_stress_test PRIVATE korvalin_pkcs11_testkit devagent_core)
target_compile_definitions(pkcs11_stress_test PRIVATE KORVALIN_DEVAGENT="$<TARGET_FILE:devagent>")
add_dependencies(pkcs11_stress_test devagent)
set_tests_properties(pkcs11_stress_test PROPERTIES TIMEOUT 600)

# A real consumer lists the slot, the token and the mechanisms.
add_test(NAME pkcs11_tool_lists_token
  COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/testing/pkcs11_tool_check.sh $<TARGET_FILE:korvalin_pkcs11>)
korvalin_test_labels(pkcs11_tool_lists_token korvalin_pkcs11 e2e)
if(CMAKE_CXX_FLAGS MATCHES "sanitize=address")
  # pkcs11-tool itself is not instrumented: the sanitizer runtimes must come first in the process.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so OUTPUT_VARIABLE ubsan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  set_tests_properties(pkcs11_tool_lists_token PROPERTIES
    ENVIRONMENT "LD_PRELOAD=${asan_runtime}:${ubsan_runtime};ASAN_OPTIONS=detect_leaks=0")
endif()
