# The daemon's class operations other commands use: switching the service on
# and off through the launchctl stand-in, detecting the daemon, its PID file
# and its life lock.
tolvern_library(tolvern_launchd_switching
  SOURCES launchd_switching.cc pid_file.cc daemon_lock.cc daemon_detection.cc
  DEPS tolvern_process_queries tolvern_runloop tolvern_atomic_file tolvern_core)
tolvern_test(launchd_switching_test SOURCES launchd_switching_test.cc
  DEPS tolvern_launchd_switching tolvern_plist NEEDS launchctl)
tolvern_test(daemon_lock_test SOURCES daemon_lock_test.cc DEPS tolvern_launchd_switching)
tolvern_test(daemon_detection_test SOURCES daemon_detection_test.cc
  DEPS tolvern_launchd_switching)
