# korvalin_signing_demo(PROVIDER FLOW_LIBRARY FLOW_SOURCE DEMO_SOURCE PLATFORM_LIBRARY)
# A provider's signing round trip through its platform interface, as a library the demo program and
# the end-to-end test share, and the demo program itself (64-bit builds only: Wine runs those).
function(korvalin_signing_demo provider flow_library flow_source demo_source platform_library)
  add_library(${flow_library} STATIC ${flow_source})
  target_include_directories(${flow_library} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${flow_library} PUBLIC ${platform_library})
  string(REGEX REPLACE "\\.cpp$" "" demo ${demo_source})
  add_executable(${demo} ${demo_source})
  target_link_libraries(${demo} PRIVATE ${flow_library})
  add_dependencies(${demo} ${provider})
endfunction()
