# libsystemd's sd-bus, opened with dlopen at the first use of a bus, so the
# tool does not load it on every exec. Only sd-bus.h is needed to build.
tolvern_library(tolvern_sd_bus SOURCES sd_bus_loader.cc DEPS ${CMAKE_DL_LIBS})
target_include_directories(tolvern_sd_bus PUBLIC ${SYSTEMD_INCLUDE_DIRS})
tolvern_test(sd_bus_loader_test SOURCES sd_bus_loader_test.cc DEPS tolvern_sd_bus
  NEEDS TolvernTool)
