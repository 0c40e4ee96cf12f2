# The wake alarm: the machine woken from sleep for the jobs that ask for it.
tolvern_library(tolvern_wake_alarm SOURCES wake_alarm.cc
  DEPS tolvern_wake_timer tolvern_scheduled_job tolvern_probes tolvern_sd_bus tolvern_calendar tolvern_core)
tolvern_test(wake_alarm_test SOURCES wake_alarm_test.cc
  DEPS tolvern_wake_alarm tolvern_logind_mock tolvern_probes LABELS integration)
