# Cost of task launches, descendant walks, loop wake-ups and distributed
# notifications (run on demand).
add_executable(run_loop_bench run_loop_bench.cc)
target_link_libraries(run_loop_bench PRIVATE tolvern_process_queries
                      tolvern_distributed_notifications tolvern_testsupport)
