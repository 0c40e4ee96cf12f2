# Process-table queries: the snapshot fetch, the descendant walk of a task,
# stopping and continuing a job's whole process tree.
tolvern_library(tolvern_process_queries
  SOURCES process_queries.cc
  DEPS tolvern_runloop)
tolvern_test(process_queries_test SOURCES process_queries_test.cc DEPS tolvern_process_queries)
