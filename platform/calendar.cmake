# Clock, calendar date and the local notification center.
tolvern_library(tolvern_calendar
  SOURCES clock.cc calendar_date.cc notification_center.cc
  DEPS tolvern_core)
tolvern_test(calendar_date_test SOURCES calendar_date_test.cc DEPS tolvern_calendar)
tolvern_test(notification_center_test SOURCES notification_center_test.cc DEPS tolvern_calendar)
