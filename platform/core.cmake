# Core of the platform layer: values, fixed paths, logging.
tolvern_library(tolvern_core
  SOURCES value.cc paths.cc log.cc fd_io.cc)
tolvern_test(value_test SOURCES value_test.cc DEPS tolvern_core)
