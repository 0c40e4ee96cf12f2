# Closes that may block, done on a worker thread.
tolvern_library(tolvern_background_closer SOURCES background_closer.cc)
tolvern_test(background_closer_test SOURCES background_closer_test.cc
  DEPS tolvern_background_closer)
