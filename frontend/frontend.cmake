# The front-end library that tolvernctl and tolvern-settings share: the pane
# link server, the configuration in memory, editing and describing jobs, the
# administrator authorization and starting TolvernTool.
tolvern_library(tolvern_frontend
  SOURCES pane_server.cc pane_configuration.cc tool_runner.cc admin_authorization.cc
          job_edit.cc job_summary.cc change_observer.cc frontend.cc running_jobs.cc
          run_history.cc
  DEPS tolvern_pane_name tolvern_scheduled_job tolvern_job_start_check tolvern_job_controller
       tolvern_run_metrics
       tolvern_run_state
       tolvern_run_journal
       tolvern_preferences
       tolvern_authorization tolvern_distributed_notifications tolvern_runloop tolvern_plist
       tolvern_core PkgConfig::SYSTEMD)
tolvern_test(frontend_job_edit_test SOURCES job_edit_test.cc job_summary_test.cc
  running_jobs_test.cc run_history_test.cc DEPS tolvern_frontend)
tolvern_test(pane_server_test SOURCES pane_server_test.cc DEPS tolvern_frontend)
tolvern_test(admin_authorization_test SOURCES admin_authorization_test.cc DEPS tolvern_frontend)

add_executable(pane_serve_probe pane_serve_probe_main.cc)
target_link_libraries(pane_serve_probe PRIVATE tolvern_frontend)
add_executable(frontend_session_probe frontend_session_probe_main.cc)
target_link_libraries(frontend_session_probe PRIVATE tolvern_frontend)
tolvern_test(frontend_test SOURCES frontend_test.cc DEPS tolvern_frontend
  NEEDS TolvernTool LABELS integration)

# tolvernctl, the command-line front-end.
tolvern_library(tolvern_tolvernctl
  SOURCES tolvernctl.cc tolvernctl_args.cc json.cc text_table.cc terminal_output.cc
  DEPS tolvern_frontend tolvern_launchd_switching tolvern_probes tolvern_atomic_file)
add_executable(tolvernctl tolvernctl_main.cc)
target_link_libraries(tolvernctl PRIVATE tolvern_tolvernctl)
tolvern_test(tolvernctl_args_test SOURCES tolvernctl_args_test.cc json_test.cc text_table_test.cc
  terminal_output_test.cc
  DEPS tolvern_tolvernctl)
tolvern_test(tolvernctl_test SOURCES tolvernctl_test.cc
  DEPS tolvern_tolvernctl tolvern_preferences
  NEEDS TolvernTool tolvernctl LABELS integration TIMEOUT 300)
target_compile_definitions(tolvernctl_test PRIVATE TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
tolvern_test(tolvernctl_polkit_test SOURCES tolvernctl_polkit_test.cc
  DEPS tolvern_polkit_fixture tolvern_job_controller tolvern_preferences
  NEEDS TolvernTool tolvernctl authorize frontend_session_probe LABELS integration TIMEOUT 300)
target_compile_definitions(tolvernctl_polkit_test PRIVATE TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# Concurrent writers of one store, for the test below and bench/edits_bench.
tolvern_library(tolvern_edit_load SOURCES edit_load.cc
  DEPS tolvern_frontend tolvern_testsupport)
target_compile_definitions(tolvern_edit_load PRIVATE TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
tolvern_test(concurrent_edits_test SOURCES concurrent_edits_test.cc DEPS tolvern_edit_load
  NEEDS TolvernTool tolvernctl pid1_launcher LABELS integration TIMEOUT 300)
