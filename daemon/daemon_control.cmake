# The requests other commands send to the running daemon over the bus.
tolvern_library(tolvern_daemon_control SOURCES daemon_control.cc DEPS tolvern_sd_bus)
