# Installation and repair of the tool (-S, -R, and before every root command).
tolvern_library(tolvern_install_tool
  SOURCES install_tool.cc
  DEPS tolvern_job_controller tolvern_daemon_service tolvern_getpath tolvern_atomic_file
       tolvern_authorization tolvern_process_context tolvern_plist tolvern_core)
tolvern_test(install_tool_test SOURCES install_tool_test.cc
  DEPS tolvern_install_tool tolvern_preferences)
