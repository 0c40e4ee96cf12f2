# Whole-file replacement and no-follow reads of small system files.
tolvern_library(tolvern_atomic_file SOURCES atomic_file.cc DEPS tolvern_core)
