# The four schedule kinds and the Perl text form of property lists.
tolvern_library(tolvern_schedules
  SOURCES scheduler.cc
  DEPS tolvern_calendar)
tolvern_test(scheduler_test SOURCES scheduler_test.cc DEPS tolvern_schedules)

tolvern_library(tolvern_perl_form
  SOURCES perl_form.cc
  DEPS tolvern_calendar)
tolvern_test(perl_form_test SOURCES perl_form_test.cc DEPS tolvern_perl_form)
