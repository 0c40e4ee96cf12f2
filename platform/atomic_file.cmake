# Whole-file replacement and no-follow reads of small system files.
tolvern_library(tolvern_atomic_file SOURCES atomic_file.cc checked_directory.cc DEPS tolvern_core)
tolvern_test(checked_directory_test SOURCES checked_directory_test.cc DEPS tolvern_atomic_file)
