# The real tool killed in the middle of its jobs: every run it started is
# recorded, as ended or as interrupted, and interrupted jobs run again.
tolvern_test(interrupted_runs_e2e_test SOURCES interrupted_runs_e2e_test.cc
  DEPS tolvern_job_commands tolvern_run_journal tolvern_preferences tolvern_token_store
  NEEDS TolvernTool LABELS integration TIMEOUT 300)
