# tolvern-settings: the Qt 6 desktop front-end on the front-end library.
# The parts that need no Qt.
tolvern_library(tolvern_settings_core
  SOURCES running_jobs.cc argument_text.cc job_form.cc
  DEPS tolvern_frontend tolvern_runloop)
tolvern_test(settings_core_test
  SOURCES running_jobs_test.cc argument_text_test.cc job_form_test.cc
  DEPS tolvern_settings_core)

