# tolvern-notify, the desktop agent that tells the person at the machine
# when a job went wrong.
tolvern_library(tolvern_notify
  SOURCES desktop_notifier.cc notify_agent.cc
  DEPS tolvern_job_notice tolvern_distributed_notifications tolvern_preferences
       tolvern_runloop tolvern_core PkgConfig::SYSTEMD)
add_executable(tolvern-notify notify_main.cc)
target_link_libraries(tolvern-notify PRIVATE tolvern_notify)
tolvern_test(notify_agent_test SOURCES notify_agent_test.cc
  DEPS tolvern_notify tolvern_job_commands tolvern_notification_mock tolvern_token_store
  NEEDS TolvernTool tolvern-notify LABELS integration TIMEOUT 300)
target_compile_definitions(notify_agent_test PRIVATE TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# Started with every desktop session, for each person logged in to one.
install(TARGETS tolvern-notify RUNTIME DESTINATION /usr/bin COMPONENT tolvern)
install(FILES com.orvane.TolvernNotify.desktop DESTINATION /etc/xdg/autostart COMPONENT tolvern)
