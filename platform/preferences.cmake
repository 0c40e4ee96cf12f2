# The preferences store (one XML property-list file per domain).
tolvern_library(tolvern_preferences
  SOURCES preferences.cc
  DEPS tolvern_plist tolvern_core)
tolvern_test(preferences_test SOURCES preferences_test.cc DEPS tolvern_preferences
  TIMEOUT 120)
