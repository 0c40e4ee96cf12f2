# Running jobs: the log file of a job's process.
tolvern_library(tolvern_job_log_file SOURCES job_log_file.cc DEPS tolvern_core)
tolvern_test(job_log_file_test SOURCES job_log_file_test.cc DEPS tolvern_job_log_file)
