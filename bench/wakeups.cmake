# Wake-ups of the tool's own process while one job runs (run on demand).
add_executable(wakeups_bench wakeups_bench.cc)
target_link_libraries(wakeups_bench PRIVATE tolvern_preferences tolvern_testsupport)
add_dependencies(wakeups_bench TolvernTool pid1_launcher)
