# Binary property lists (bplist00): the reader the store takes them with.
tolvern_library(tolvern_plist_binary
  SOURCES plist_binary.cc
  DEPS tolvern_plist tolvern_core)
tolvern_test(plist_binary_test SOURCES plist_binary_test.cc DEPS tolvern_plist_binary)
