# How many edits and run dates survive concurrent writers (run on demand).
add_executable(edits_bench edits_bench.cc)
target_link_libraries(edits_bench PRIVATE tolvern_edit_load)
add_dependencies(edits_bench TolvernTool tolvernctl pid1_launcher)
