# The built-in periodic maintenance jobs' program, installed as
# /usr/libexec/tolvern/periodic.
tolvern_library(tolvern_periodic_run
  SOURCES periodic_run.cc
  DEPS tolvern_runloop tolvern_calendar tolvern_core)
add_executable(periodic periodic_main.cc)
target_link_libraries(periodic PRIVATE tolvern_periodic_run)
target_link_options(periodic PRIVATE -static-libstdc++ -static-libgcc)
tolvern_test(periodic_run_test SOURCES periodic_run_test.cc DEPS tolvern_periodic_run
  NEEDS periodic)
