# The preferences store (one property-list file per domain, read in either
# form, written as XML).
tolvern_library(tolvern_preferences
  SOURCES preferences.cc store_journal.cc
  DEPS tolvern_plist tolvern_plist_binary tolvern_background_closer tolvern_atomic_file
    tolvern_core)
tolvern_test(preferences_test SOURCES preferences_test.cc DEPS tolvern_preferences
  TIMEOUT 120)
tolvern_test(store_journal_test SOURCES store_journal_test.cc DEPS tolvern_preferences)
