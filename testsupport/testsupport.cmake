# Fixtures shared by the tests: temporary roots, running programs, test users.
add_library(tolvern_testsupport STATIC temp_root.cc run_process.cc private_bus.cc sandbox.cc
  fake_journal.cc dpkg_stand_in.cc token_records.cc metrics_parsers.cc)
target_include_directories(tolvern_testsupport PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tolvern_testsupport PUBLIC tolvern_core GTest::gtest)
# Every program is written to one directory so tests can find them.
target_compile_definitions(tolvern_testsupport PRIVATE
  TOLVERN_BINARY_DIR="${CMAKE_BINARY_DIR}/bin")

# Process 1 of a test's pid namespace (see pid1_launcher_main.cc).
add_executable(pid1_launcher pid1_launcher_main.cc)
