# What the idle-time and power-source probes read: the power-supply class,
# logind's session idle hints and the input devices.
tolvern_library(tolvern_probes_platform
  SOURCES power_supply.cc idle_source_logind.cc idle_source_input.cc
  DEPS tolvern_runloop tolvern_core tolvern_sd_bus)
tolvern_test(power_supply_test SOURCES power_supply_test.cc DEPS tolvern_probes_platform)
tolvern_test(idle_source_input_test SOURCES idle_source_input_test.cc
  DEPS tolvern_probes_platform)
tolvern_test(idle_source_logind_test SOURCES idle_source_logind_test.cc
  DEPS tolvern_probes_platform PkgConfig::SYSTEMD LABELS integration)
