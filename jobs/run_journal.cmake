# The run journal: a record of each start and end of a job's process, kept
# beside the tool's other state; the runner's side that writes it; and the
# recovery of the runs whose runner ended before them.
tolvern_library(tolvern_run_journal SOURCES run_journal.cc DEPS tolvern_atomic_file tolvern_core)
tolvern_library(tolvern_run_state SOURCES run_state.cc stop_requests.cc
  DEPS tolvern_plist tolvern_runloop tolvern_atomic_file tolvern_core)
tolvern_library(tolvern_run_recorder SOURCES run_recorder.cc run_end_fields.cc
  DEPS tolvern_run_journal tolvern_run_state tolvern_scheduled_job tolvern_background_closer tolvern_runloop
       tolvern_calendar tolvern_core)
tolvern_library(tolvern_run_recovery SOURCES run_recovery.cc
  DEPS tolvern_run_recorder tolvern_job_controller tolvern_distributed_notifications tolvern_core)
tolvern_test(run_state_test SOURCES run_state_test.cc stop_requests_test.cc DEPS tolvern_run_state)
tolvern_test(run_journal_test SOURCES run_journal_test.cc DEPS tolvern_run_journal)
tolvern_test(run_recovery_test SOURCES run_recovery_test.cc
  DEPS tolvern_run_recovery tolvern_job_execution tolvern_preferences)
tolvern_test(run_recorder_test SOURCES run_recorder_test.cc
  DEPS tolvern_job_pass tolvern_run_recorder tolvern_preferences NEEDS TolvernTool LABELS integration)
tolvern_test(run_end_fields_test SOURCES run_end_fields_test.cc DEPS tolvern_run_recorder)
# The run metrics textfile for Prometheus' node exporter.
tolvern_library(tolvern_run_metrics SOURCES run_metrics.cc
  DEPS tolvern_run_journal tolvern_atomic_file tolvern_calendar tolvern_core)
tolvern_test(run_metrics_test SOURCES run_metrics_test.cc DEPS tolvern_run_metrics)
