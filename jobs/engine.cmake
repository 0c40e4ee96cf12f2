# Running jobs: the log file and environment of a job's process, the job's
# gate, start and end (scheduled_job_run.cc).
tolvern_library(tolvern_job_log_file SOURCES job_log_file.cc DEPS tolvern_core)
# The checks of a job's start, which front-ends make too.
tolvern_library(tolvern_job_start_check SOURCES job_start_check.cc
  DEPS tolvern_scheduled_job tolvern_job_log_file tolvern_root_controlled_path tolvern_core)
tolvern_library(tolvern_job_execution
  SOURCES scheduled_job_run.cc job_environment.cc handed_job.cc
  DEPS tolvern_scheduled_job tolvern_job_log_file tolvern_job_start_check tolvern_runloop
       tolvern_getpath tolvern_process_context tolvern_perl_form tolvern_plist tolvern_probes
       tolvern_core)

tolvern_test(job_log_file_test SOURCES job_log_file_test.cc DEPS tolvern_job_log_file)
tolvern_test(job_start_check_test SOURCES job_start_check_test.cc DEPS tolvern_job_start_check)
tolvern_test(job_environment_test SOURCES job_environment_test.cc DEPS tolvern_job_execution)
tolvern_test(job_limits_test SOURCES job_limits_test.cc DEPS tolvern_job_execution)
tolvern_test(scheduled_job_run_test SOURCES scheduled_job_run_test.cc
  DEPS tolvern_job_execution tolvern_preferences NEEDS TolvernTool LABELS integration)

# The due-job pass and the supervision of running jobs
# (job_controller_pass.cc).
tolvern_library(tolvern_job_notice SOURCES job_notice.cc DEPS tolvern_run_journal tolvern_core)
tolvern_test(job_notice_test SOURCES job_notice_test.cc DEPS tolvern_job_notice)
tolvern_library(tolvern_job_pass
  SOURCES job_controller_pass.cc
  DEPS tolvern_job_controller tolvern_job_execution tolvern_run_recorder tolvern_run_metrics
       tolvern_job_notice tolvern_process_queries
       tolvern_distributed_notifications tolvern_runloop)
tolvern_test(job_controller_pass_test SOURCES job_controller_pass_test.cc
  DEPS tolvern_job_pass tolvern_preferences NEEDS TolvernTool LABELS integration)
tolvern_test(job_limits_pass_test SOURCES job_limits_pass_test.cc
  DEPS tolvern_job_pass tolvern_preferences NEEDS TolvernTool LABELS integration)
tolvern_test(handed_job_test SOURCES handed_job_test.cc DEPS tolvern_job_execution)
