# A desktop notification server on a private bus (python3-dbusmock's
# template) for the desktop agent's tests.
add_library(tolvern_notification_mock STATIC notification_mock.cc)
target_include_directories(tolvern_notification_mock PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tolvern_notification_mock PUBLIC tolvern_logind_mock PkgConfig::SYSTEMD)
