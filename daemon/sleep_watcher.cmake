# The sleep watcher: logind's sleep and wake as local notifications.
tolvern_library(tolvern_sleep_watcher
  SOURCES sleep_watcher.cc
  DEPS tolvern_schedules tolvern_runloop tolvern_calendar tolvern_sd_bus)
tolvern_test(sleep_watcher_test SOURCES sleep_watcher_test.cc
  DEPS tolvern_sleep_watcher tolvern_logind_mock LABELS integration)
