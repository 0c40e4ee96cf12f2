# XML property-list reader and writer against Python's plistlib (run on demand).
add_executable(plist_bench plist_bench.cc)
target_link_libraries(plist_bench PRIVATE tolvern_plist)
target_link_libraries(plist_bench PRIVATE tolvern_plist_binary)
