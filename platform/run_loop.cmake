# Run loop, child tasks, the file-system lock and the process table.
tolvern_library(tolvern_runloop
  SOURCES run_loop.cc task.cc distributed_lock.cc process_table.cc
  DEPS tolvern_calendar tolvern_core Threads::Threads)
tolvern_test(run_loop_test SOURCES run_loop_test.cc DEPS tolvern_runloop)
tolvern_test(task_test SOURCES task_test.cc DEPS tolvern_runloop)
tolvern_test(distributed_lock_test SOURCES distributed_lock_test.cc DEPS tolvern_runloop)
tolvern_test(process_table_test SOURCES process_table_test.cc DEPS tolvern_runloop)

# Distributed notifications over D-Bus.
tolvern_library(tolvern_distributed_notifications
  SOURCES distributed_notification_center.cc
  DEPS tolvern_runloop tolvern_plist tolvern_sd_bus)
tolvern_test(distributed_notification_center_test
  SOURCES distributed_notification_center_test.cc
  DEPS tolvern_distributed_notifications)

# A named service answering method calls on the system bus.
tolvern_library(tolvern_bus_service
  SOURCES bus_service.cc
  DEPS tolvern_runloop tolvern_sd_bus)
tolvern_test(bus_service_test SOURCES bus_service_test.cc DEPS tolvern_bus_service)
target_compile_definitions(bus_service_test PRIVATE TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
