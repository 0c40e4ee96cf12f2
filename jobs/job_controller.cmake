# The job controller's job list, its store with the built-in default jobs,
# and the job history.
tolvern_library(tolvern_job_controller
  SOURCES job_controller.cc job_history.cc default_jobs.cc
  DEPS tolvern_job_list_merge tolvern_scheduled_job tolvern_preferences tolvern_calendar tolvern_core)
tolvern_test(job_controller_test SOURCES job_controller_test.cc DEPS tolvern_job_controller)
tolvern_test(job_history_test SOURCES job_history_test.cc DEPS tolvern_job_controller)
