# logind on a private bus (python3-dbusmock's template) for the sleep tests.
add_library(tolvern_logind_mock STATIC logind_mock.cc)
target_include_directories(tolvern_logind_mock PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tolvern_logind_mock PUBLIC PkgConfig::SYSTEMD)
tolvern_test(logind_mock_test SOURCES logind_mock_test.cc DEPS tolvern_logind_mock
             LABELS integration)
