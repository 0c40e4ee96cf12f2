# The store's writes reach the disk before they replace the old file, and each run's journal record before the next.
tolvern_test(preferences_durability_test SOURCES preferences_durability_test.cc
  DEPS tolvern_preferences)
