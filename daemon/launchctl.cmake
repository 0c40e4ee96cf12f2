# The launchctl stand-in, installed as /usr/libexec/tolvern/launchctl.
tolvern_library(tolvern_launchctl
  SOURCES launchctl.cc
  DEPS tolvern_runloop tolvern_plist tolvern_atomic_file tolvern_core)
add_executable(launchctl launchctl_main.cc)
target_link_libraries(launchctl PRIVATE tolvern_launchctl)
target_link_options(launchctl PRIVATE -static-libstdc++ -static-libgcc)
tolvern_test(launchctl_test SOURCES launchctl_test.cc DEPS tolvern_launchctl
  NEEDS TolvernTool)
target_compile_definitions(launchctl_test PRIVATE
  TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
