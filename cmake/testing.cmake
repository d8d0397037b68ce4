# How a test is registered with its labels, so that scripts pick tests by label (ctest -L) and never
# by name. The labels: unit (fast, in the test's own process), e2e (real consumers or the
# development agent), browsers (Chromium and Firefox), tsan (also built and run under
# ThreadSanitizer), windows (every test of a Windows build), packages (installs a built package),
# fuzz (a libFuzzer target's seeds).

# What the ThreadSanitizer stage builds: every target whose tests carry the tsan label.
add_custom_target(tsan_tests)

# korvalin_built_for_labels(TARGET LABEL...): a target whose tests carry these labels; a tsan one
# joins tsan_tests.
function(korvalin_built_for_labels target)
  if("tsan" IN_LIST ARGN)
    add_dependencies(tsan_tests ${target})
  endif()
endfunction()

# korvalin_gtest(TARGET LABELS label... [any other gtest_discover_tests argument]): the GoogleTest
# executable's tests, discovered after the build, each with these labels. gtest_discover_tests
# splits a list given in its PROPERTIES, so the labels are set by a script of our own that ctest
# runs after the discovered tests are added; before the build, the placeholder test it adds carries
# them too, so selecting a label in an unbuilt tree fails instead of running nothing.
function(korvalin_gtest target)
  cmake_parse_arguments(arg "" "" "LABELS" ${ARGN})
  if(NOT arg_LABELS)
    message(FATAL_ERROR "korvalin_gtest(${target}): give its LABELS")
  endif()
  gtest_discover_tests(${target} TEST_LIST ${target}_tests ${arg_UNPARSED_ARGUMENTS})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
  file(WRITE ${script}
    "if(${target}_tests)\n"
    "  set_tests_properties(\${${target}_tests} PROPERTIES LABELS \"${arg_LABELS}\")\n"
    "else()\n"
    "  set_tests_properties(${target}_NOT_BUILT PROPERTIES LABELS \"${arg_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  korvalin_built_for_labels(${target} ${arg_LABELS})
endfunction()

# korvalin_gtest_program(TARGET SOURCES source... LINK library... LABELS label...): a GoogleTest
# executable with its own main from GoogleTest, registered as korvalin_gtest does.
function(korvalin_gtest_program target)
  cmake_parse_arguments(arg "" "" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${target} ${arg_SOURCES})
  target_link_libraries(${target} PRIVATE ${arg_LINK} GTest::gtest_main)
  korvalin_gtest(${target} LABELS ${arg_LABELS})
endfunction()

# korvalin_test_labels(TEST TARGET LABEL...): labels for a test added with add_test that runs
# TARGET.
function(korvalin_test_labels test target)
  set_tests_properties(${test} PROPERTIES LABELS "${ARGN}")
  korvalin_built_for_labels(${target} ${ARGN})
endfunction()

# korvalin_pe_inspection(TEST TARGET CHECK...): the built Windows file checked without running it by
# scripts/inspect-pe.sh, with this toolchain's objdump and the build's machine (see the script for
# the CHECKs).
function(korvalin_pe_inspection test target)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(machine i386)
  else()
    set(machine x86-64)
  endif()
  add_test(NAME ${test}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/inspect-pe.sh ${CMAKE_OBJDUMP} $<TARGET_FILE:${target}> ${machine} ${ARGN})
endfunction()
