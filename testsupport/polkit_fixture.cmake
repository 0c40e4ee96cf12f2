# polkit on a private bus for the authorization tests.
add_library(tolvern_polkit_fixture STATIC polkit_fixture.cc)
target_include_directories(tolvern_polkit_fixture PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tolvern_polkit_fixture PUBLIC tolvern_testsupport PkgConfig::SYSTEMD)
