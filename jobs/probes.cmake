# The idle-time and power-source probes, with a fake for the tests of their
# callers.
tolvern_library(tolvern_probes
  SOURCES probes.cc
  DEPS tolvern_probes_platform tolvern_core)
tolvern_test(probes_test SOURCES probes_test.cc DEPS tolvern_probes tolvern_logind_mock)
