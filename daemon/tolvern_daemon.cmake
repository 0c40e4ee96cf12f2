# At most one line a minute about each sender's refused requests.
tolvern_library(tolvern_refusal_log SOURCES refusal_log.cc DEPS tolvern_runloop tolvern_core)
tolvern_test(refusal_log_test SOURCES refusal_log_test.cc DEPS tolvern_refusal_log)

# The daemon: its life, its events.
tolvern_library(tolvern_daemon
  SOURCES tolvern_daemon.cc daemon_events.cc
  DEPS tolvern_refusal_log tolvern_launchd_switching tolvern_daemon_control tolvern_bus_service tolvern_sig_waiter tolvern_sleep_watcher tolvern_wake_alarm tolvern_job_pass
       tolvern_job_controller tolvern_run_recovery tolvern_probes tolvern_distributed_notifications
       tolvern_preferences tolvern_runloop tolvern_core)
tolvern_test(daemon_events_test SOURCES daemon_events_test.cc DEPS tolvern_daemon)
tolvern_test(daemon_e2e_test SOURCES daemon_e2e_test.cc
  DEPS tolvern_daemon tolvern_logind_mock tolvern_preferences tolvern_plist tolvern_token_store
  NEEDS TolvernTool pid1_launcher periodic LABELS integration TIMEOUT 300)
