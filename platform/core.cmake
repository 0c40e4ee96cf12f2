# Core of the platform layer: values, fixed paths, logging.
tolvern_library(tolvern_core
  SOURCES value.cc paths.cc log.cc journal.cc fd_io.cc signal_dispositions.cc
    checksummed_line.cc)
tolvern_test(value_test SOURCES value_test.cc DEPS tolvern_core)
tolvern_test(checksummed_line_test SOURCES checksummed_line_test.cc DEPS tolvern_core)
tolvern_test(log_test SOURCES log_test.cc DEPS tolvern_core)
target_compile_definitions(log_test PRIVATE TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
tolvern_test(signal_dispositions_test SOURCES signal_dispositions_test.cc DEPS tolvern_core)

# Facts about the running process that its entry point settles once.
tolvern_library(tolvern_process_context SOURCES process_context.cc)
tolvern_test(process_context_test SOURCES process_context_test.cc DEPS tolvern_process_context)

# Whether only root can change what a path names (before root runs it).
tolvern_library(tolvern_root_controlled_path SOURCES root_controlled_path.cc DEPS tolvern_core)
tolvern_test(root_controlled_path_test SOURCES root_controlled_path_test.cc
  DEPS tolvern_root_controlled_path)
