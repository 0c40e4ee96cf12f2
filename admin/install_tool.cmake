# Installation and repair of the tool.
tolvern_library(tolvern_install_tool SOURCES install_tool.cc DEPS tolvern_job_controller)
