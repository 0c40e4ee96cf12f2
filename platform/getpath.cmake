# The executable path lookup.
tolvern_library(tolvern_getpath SOURCES getpath.cc)
add_executable(getpath_probe getpath_probe_main.cc)
target_link_libraries(getpath_probe PRIVATE tolvern_getpath)
tolvern_test(getpath_test SOURCES getpath_test.cc DEPS tolvern_getpath NEEDS getpath_probe)
