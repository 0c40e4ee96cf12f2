# The status report of -c. Its build ID is the configure time (or
# SOURCE_DATE_EPOCH, which CMake's TIMESTAMP honours for reproducible builds).
string(TIMESTAMP _tolvern_build_unix_time "%s" UTC)
tolvern_library(tolvern_status_report
  SOURCES status_report.cc
  DEPS tolvern_daemon_service tolvern_job_controller tolvern_job_execution tolvern_getpath
       tolvern_probes tolvern_plist tolvern_atomic_file tolvern_calendar tolvern_core)
set_source_files_properties(status_report.cc PROPERTIES
  COMPILE_DEFINITIONS TOLVERN_BUILD_UNIX_TIME=${_tolvern_build_unix_time})
tolvern_test(status_report_test SOURCES status_report_test.cc
  DEPS tolvern_status_report tolvern_preferences NEEDS TolvernTool LABELS integration)
target_compile_definitions(status_report_test PRIVATE TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
