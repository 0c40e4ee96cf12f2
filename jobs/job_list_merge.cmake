# A writer's edits of the job list and the history merged into what is
# stored now.
tolvern_library(tolvern_job_list_merge SOURCES job_list_merge.cc DEPS tolvern_core)
tolvern_test(job_list_merge_test SOURCES job_list_merge_test.cc DEPS tolvern_job_list_merge)
