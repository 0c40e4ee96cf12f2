# The pane link: the front-end's bus name, the tool's end of the link with
# -r and -w, and what those commands ask of the background service.
tolvern_library(tolvern_pane_name SOURCES pane_name.cc DEPS tolvern_sha256)
tolvern_library(tolvern_daemon_service
  SOURCES daemon_service.cc
  DEPS tolvern_launchd_switching tolvern_daemon_control tolvern_core)
tolvern_library(tolvern_stored_configuration
  SOURCES stored_configuration.cc
  DEPS tolvern_job_controller tolvern_run_metrics tolvern_plist tolvern_root_controlled_path tolvern_core)
tolvern_library(tolvern_pane_link
  SOURCES pane_link.cc
  DEPS tolvern_stored_configuration tolvern_pane_name tolvern_daemon_service tolvern_job_controller tolvern_job_list_merge
       tolvern_preferences tolvern_process_context tolvern_plist tolvern_sd_bus tolvern_core)
tolvern_test(pane_name_test SOURCES pane_name_test.cc DEPS tolvern_pane_name)
tolvern_test(stored_configuration_test SOURCES stored_configuration_test.cc
  DEPS tolvern_stored_configuration)
tolvern_test(pane_link_test SOURCES pane_link_test.cc
  DEPS tolvern_pane_link tolvern_frontend tolvern_token_store
  NEEDS TolvernTool pane_serve_probe LABELS integration TIMEOUT 300)
target_compile_definitions(pane_link_test PRIVATE TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
