# The timer that wakes the machine from sleep for a job (daemon/wake_alarm.h).
tolvern_library(tolvern_wake_timer SOURCES wake_timer.cc DEPS tolvern_runloop tolvern_calendar)
tolvern_test(wake_timer_test SOURCES wake_timer_test.cc DEPS tolvern_wake_timer)
