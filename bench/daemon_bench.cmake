# What the idle daemon costs beside cron, and a pass with nothing due (run on demand).
add_executable(daemon_bench daemon_bench.cc)
target_link_libraries(daemon_bench PRIVATE tolvern_job_pass tolvern_job_controller
  tolvern_preferences tolvern_logind_mock tolvern_testsupport)
add_dependencies(daemon_bench TolvernTool pid1_launcher)
