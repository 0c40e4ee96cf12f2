# Cost of running due jobs with -X against starting as many shells (run on demand).
add_executable(run_jobs_bench run_jobs_bench.cc)
target_link_libraries(run_jobs_bench PRIVATE tolvern_preferences tolvern_job_execution tolvern_run_journal
  tolvern_testsupport)
add_dependencies(run_jobs_bench TolvernTool)
