# TolvernUninstaller: the Qt application that removes the product through
# the UninstallTool of its own bundle. The bundle is laid out in the build
# tree as it is installed: bin/TolvernUninstaller.app/.
if(TOLVERN_UNINSTALLER)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)


  tolvern_library(tolvern_uninstaller_bundle SOURCES bundle.cc)
  tolvern_test(bundle_test SOURCES bundle_test.cc DEPS tolvern_uninstaller_bundle)

  tolvern_library(tolvern_uninstaller_ui
    SOURCES uninstall_controller.cc uninstaller_window.cc tool_runner.cc
    DEPS tolvern_authorizer tolvern_distributed_notifications tolvern_uninstaller_bundle
         Qt6::Widgets)

  add_executable(TolvernUninstaller uninstaller_main.cc)
  target_link_libraries(TolvernUninstaller PRIVATE tolvern_uninstaller_ui)
  set_target_properties(TolvernUninstaller PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${TOLVERN_UNINSTALLER_BUNDLE})

  install(TARGETS TolvernUninstaller RUNTIME DESTINATION ${TOLVERN_UNINSTALLER_INSTALL_DIR}
          COMPONENT uninstaller)
  install(FILES com.orvane.TolvernUninstaller.desktop
          DESTINATION /usr/share/applications COMPONENT uninstaller)

  # The README's pictures (scripts/screenshots.sh runs it under Xvfb).
  add_executable(uninstaller_screenshots uninstaller_screenshots_main.cc)
  target_link_libraries(uninstaller_screenshots PRIVATE tolvern_uninstaller_ui Qt6::Test)

  # The window, driven with QTest on the offscreen platform.
  add_executable(uninstaller_window_test uninstaller_window_test.cc)
  set_target_properties(uninstaller_window_test PROPERTIES AUTOMOC ON)
  target_link_libraries(uninstaller_window_test PRIVATE tolvern_uninstaller_ui
    tolvern_testsupport Qt6::Test)
  add_dependencies(uninstaller_window_test uninstall_progress_poster UninstallTool)
  add_test(NAME uninstaller_window_test COMMAND uninstaller_window_test)
  set_tests_properties(uninstaller_window_test PROPERTIES
    ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT 180 LABELS integration)
endif()
