# UninstallTool: the uninstaller's auxiliary executable, which removes the
# installation as root, and the two resources it is started with. All three
# are laid into the uninstaller's bundle in the build tree.
set(TOLVERN_UNINSTALLER_BUNDLE ${CMAKE_BINARY_DIR}/bin/TolvernUninstaller.app)

tolvern_library(tolvern_uninstall
  SOURCES dpkg_package.cc install_prefixes.cc path_removal.cc uninstall_list.cc uninstall_run.cc
  DEPS tolvern_launchd_switching tolvern_plist tolvern_core)

add_executable(UninstallTool uninstall_tool_main.cc)
target_link_libraries(UninstallTool PRIVATE tolvern_uninstall tolvern_authorizer
  tolvern_distributed_notifications)
set_target_properties(UninstallTool PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${TOLVERN_UNINSTALLER_BUNDLE})

foreach(_resource uninstall.plist Tolvern.post_uninstall)
  configure_file(resources/${_resource} ${TOLVERN_UNINSTALLER_BUNDLE}/Resources/${_resource}
                 COPYONLY)
endforeach()

# Test program: posts one progress notification as whoever runs it.
add_executable(uninstall_progress_poster progress_poster_main.cc)
target_link_libraries(uninstall_progress_poster PRIVATE tolvern_distributed_notifications)

tolvern_test(dpkg_package_test SOURCES dpkg_package_test.cc DEPS tolvern_uninstall)

tolvern_test(uninstall_paths_test SOURCES uninstall_paths_test.cc DEPS tolvern_uninstall)
target_compile_definitions(uninstall_paths_test PRIVATE
  TOLVERN_UNINSTALL_LIST="${CMAKE_CURRENT_SOURCE_DIR}/resources/uninstall.plist")
# It lays out the whole installation with the install rules, so everything
# they install must be built (the compressed manual pages are packaging's,
# resolved at generate time).
set(_uninstall_tool_test_needs UninstallTool launchctl TolvernTool tolvernctl tolvern-notify authorize
    tolvern_compressed_docs)
if(TOLVERN_UNINSTALLER)  # made in uninstaller.cmake, after this file
  list(APPEND _uninstall_tool_test_needs TolvernUninstaller)
endif()
if(TARGET tolvern-settings)
  list(APPEND _uninstall_tool_test_needs tolvern-settings)
endif()
tolvern_test(uninstall_tool_test SOURCES uninstall_tool_test.cc
  DEPS tolvern_uninstall tolvern_authorizer tolvern_distributed_notifications
  NEEDS ${_uninstall_tool_test_needs} LABELS integration)
target_compile_definitions(uninstall_tool_test PRIVATE
  TOLVERN_CMAKE_COMMAND="${CMAKE_COMMAND}" TOLVERN_BUILD_DIR="${CMAKE_BINARY_DIR}"
  TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

# Installed into the uninstaller's bundle, at the fixed place its uninstall
# list names (/usr/lib/tolvern is one of the product's own folders).
set(TOLVERN_UNINSTALLER_INSTALL_DIR /usr/lib/tolvern/TolvernUninstaller.app)
install(TARGETS UninstallTool RUNTIME DESTINATION ${TOLVERN_UNINSTALLER_INSTALL_DIR}
        COMPONENT uninstaller)
install(FILES resources/uninstall.plist
        DESTINATION ${TOLVERN_UNINSTALLER_INSTALL_DIR}/Resources COMPONENT uninstaller)
install(PROGRAMS resources/Tolvern.post_uninstall
        DESTINATION ${TOLVERN_UNINSTALLER_INSTALL_DIR}/Resources COMPONENT uninstaller)

# The way the uninstaller starts it: as a user granted by polkit, run again
# as root through the authorize helper.
tolvern_test(uninstall_tool_polkit_test SOURCES uninstall_tool_polkit_test.cc
  DEPS tolvern_distributed_notifications tolvern_polkit_fixture
  NEEDS UninstallTool authorize authorizer_probe LABELS integration TIMEOUT 300)
target_compile_definitions(uninstall_tool_polkit_test PRIVATE
  TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
