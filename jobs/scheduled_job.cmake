# The scheduled job record and its dictionary form.
tolvern_library(tolvern_scheduled_job
  SOURCES scheduled_job.cc job_identifier.cc job_limits.cc
  DEPS tolvern_schedules tolvern_job_log_file tolvern_calendar tolvern_probes tolvern_plist tolvern_core)
tolvern_test(scheduled_job_test SOURCES scheduled_job_test.cc job_identifier_test.cc
  DEPS tolvern_scheduled_job)
