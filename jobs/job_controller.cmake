# The job controller's job list, its store with the built-in default jobs,
# and the job history.
# The jobs that configuration management drops into /etc/tolvern/jobs.d.
tolvern_library(tolvern_managed_jobs SOURCES managed_jobs.cc
  DEPS tolvern_atomic_file tolvern_plist tolvern_plist_binary tolvern_core)
tolvern_test(managed_jobs_test SOURCES managed_jobs_test.cc DEPS tolvern_managed_jobs)
tolvern_library(tolvern_job_controller
  SOURCES job_controller.cc job_history.cc default_jobs.cc
  DEPS tolvern_managed_jobs tolvern_job_list_merge tolvern_scheduled_job tolvern_preferences tolvern_calendar tolvern_core)
tolvern_test(job_controller_test SOURCES job_controller_test.cc DEPS tolvern_job_controller)
tolvern_test(job_history_test SOURCES job_history_test.cc DEPS tolvern_job_controller)
