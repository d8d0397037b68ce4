include_guard(GLOBAL)

# add_rolling_log(target kind): compiles the rolling log into target, writing
# rolling-log-<kind>-DATE.log. Both Windows providers use it; agentlink's tests too, which are
# configured before ksp/, hence this file rather than ksp/CMakeLists.txt alone.
function(add_rolling_log target kind)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/ksp/rolling_log.cpp)
  target_compile_definitions(${target} PRIVATE KORVALIN_LOG_KIND=${kind})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE agentlink_win)
endfunction()
