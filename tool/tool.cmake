# The tool's entry point, option dispatch and job script launch.

tolvern_library(tolvern_tool
  SOURCES options.cc dispatcher.cc authorization_step.cc commands.cc
          exec_job_script.cc hardening.cc
  DEPS tolvern_process_context tolvern_core tolvern_preferences tolvern_authorization
       tolvern_root_controlled_path
       tolvern_job_commands tolvern_install_tool tolvern_launchd_switching
       tolvern_pane_link tolvern_status_report)
# The daemon, which TolvernTool becomes when the service manager starts it.
target_link_libraries(tolvern_tool PUBLIC tolvern_daemon)
# The tool remembers its own path at start (hardening.cc).
target_link_libraries(tolvern_tool PUBLIC tolvern_getpath)

add_executable(TolvernTool main.cc fmod.cc)
target_link_libraries(TolvernTool PRIVATE tolvern_tool)
# Exec'd twice for every job start: the shared libstdc++ costs about 1 ms
# per exec, so the C++ runtime is linked in.
target_link_options(TolvernTool PRIVATE -static-libstdc++ -static-libgcc)
# Nor the maths library, which every exec would map and relocate (0.06 ms):
# the tool's own code uses none of it, fmod (pugixml's, for XPath) has a
# definition of its own (fmod.cc), and what the C++ runtime would take from
# it lies in what the link drops. The compiler driver adds "-lm" to every
# C++ link; here it finds an empty archive first.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/no-libm/libm.a "!<arch>\n")
target_link_directories(TolvernTool PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/no-libm)
# A link folder also goes into a built program's library search path, and
# with it an empty entry (the current folder): the loader would then look
# in both for libc at every start (14 failed opens), and a set-user-ID tool
# would load a libc the caller put in the folder it starts it from. The tool
# links no library of the build's own, so it is built with no search path,
# as it is installed.
set_target_properties(TolvernTool PROPERTIES SKIP_BUILD_RPATH TRUE)
add_test(NAME tool_search_path_test COMMAND bash -c
  "dynamic=$(readelf -d \"$1\") || exit 1; ! grep -E 'R(UN)?PATH' <<<\"$dynamic\" || { echo \"$1 has a library search path\"; false; }"
  check $<TARGET_FILE:TolvernTool>)

tolvern_test(tool_options_test SOURCES options_test.cc DEPS tolvern_tool)
tolvern_test(tool_dispatch_test SOURCES dispatch_test.cc DEPS tolvern_tool
             NEEDS TolvernTool authorize LABELS integration TIMEOUT 300)
tolvern_test(setuid_run_test SOURCES setuid_run_test.cc
  DEPS tolvern_job_execution tolvern_preferences NEEDS TolvernTool pid1_launcher
  LABELS integration TIMEOUT 300)
