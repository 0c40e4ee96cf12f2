# The job-running commands -X and -x.
tolvern_library(tolvern_job_commands
  SOURCES job_commands.cc
  DEPS tolvern_job_pass tolvern_job_controller tolvern_run_recovery tolvern_distributed_notifications
       tolvern_runloop tolvern_calendar tolvern_process_context tolvern_core)
tolvern_test(job_commands_test SOURCES job_commands_test.cc
  DEPS tolvern_job_commands tolvern_preferences NEEDS TolvernTool LABELS integration)
tolvern_test(job_commands_e2e_test SOURCES job_commands_e2e_test.cc
  DEPS tolvern_job_commands tolvern_preferences tolvern_token_store
       tolvern_distributed_notifications
  NEEDS TolvernTool LABELS integration TIMEOUT 300)
tolvern_test(run_records_e2e_test SOURCES run_records_e2e_test.cc
  DEPS tolvern_job_commands tolvern_preferences tolvern_token_store
  NEEDS TolvernTool LABELS integration TIMEOUT 300)
tolvern_test(journal_e2e_test SOURCES journal_e2e_test.cc
  DEPS tolvern_job_commands tolvern_preferences tolvern_token_store
  NEEDS TolvernTool LABELS integration TIMEOUT 300)
tolvern_test(run_metrics_e2e_test SOURCES run_metrics_e2e_test.cc
  DEPS tolvern_job_commands tolvern_run_metrics tolvern_preferences
  NEEDS TolvernTool LABELS integration TIMEOUT 300)
tolvern_test(job_limits_e2e_test SOURCES job_limits_e2e_test.cc
  DEPS tolvern_job_commands tolvern_preferences tolvern_token_store
  NEEDS TolvernTool LABELS integration TIMEOUT 300)
