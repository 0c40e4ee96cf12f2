# tolvern-settings: the Qt 6 desktop front-end on the front-end library.
option(TOLVERN_SETTINGS "Build the Qt settings application" ON)

# The parts that need no Qt.
tolvern_library(tolvern_settings_core
  SOURCES argument_text.cc job_form.cc report_words.cc
  DEPS tolvern_frontend tolvern_runloop)
tolvern_test(settings_core_test
  SOURCES argument_text_test.cc job_form_test.cc report_words_test.cc
  DEPS tolvern_settings_core)

if(TOLVERN_SETTINGS)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Svg Test)

  tolvern_library(tolvern_settings_ui
    SOURCES platform_worker.cc settings_backend.cc job_table_model.cc job_dialog.cc
            history_panel.cc settings_window.cc app_icon.cc text_colors.cc screen_fit.cc column_sizer.cc settings.qrc
    DEPS tolvern_settings_core tolvern_frontend tolvern_daemon_service tolvern_probes
         Qt6::Widgets Qt6::Svg)
  set_target_properties(tolvern_settings_ui PROPERTIES AUTORCC ON)

  add_executable(tolvern-settings settings_main.cc)
  target_link_libraries(tolvern-settings PRIVATE tolvern_settings_ui)

  install(TARGETS tolvern-settings RUNTIME DESTINATION /usr/bin COMPONENT settings)
  install(FILES com.orvane.TolvernSettings.desktop
          DESTINATION /usr/share/applications COMPONENT settings)
  install(FILES com.orvane.TolvernSettings.svg
          DESTINATION /usr/share/icons/hicolor/scalable/apps COMPONENT settings)

  # The README's pictures (scripts/screenshots.sh runs it under Xvfb).
  add_executable(settings_screenshots settings_screenshots_main.cc)
  target_link_libraries(settings_screenshots PRIVATE tolvern_settings_ui tolvern_testsupport
    Qt6::Test)
  add_dependencies(settings_screenshots TolvernTool)

  # The window against the real tool, driven with QTest on the offscreen
  # platform.
  add_executable(settings_window_test settings_window_test.cc)
  set_target_properties(settings_window_test PROPERTIES AUTOMOC ON)
  target_link_libraries(settings_window_test PRIVATE tolvern_settings_ui tolvern_token_store
    tolvern_testsupport Qt6::Test)
  target_compile_definitions(settings_window_test PRIVATE
    TOLVERN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(settings_window_test TolvernTool launchctl tolvernctl)
  add_test(NAME settings_window_test COMMAND settings_window_test)
  set_tests_properties(settings_window_test PROPERTIES
    ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT 240 LABELS integration)
  # The window's size and columns on a small screen, and scaled by 1.5 on a
  # laptop's.
  set(screen_tests theWindowOpensWithinItsScreen theColumnsFitTheirTitlesAndTextsInALargeFont)
  add_test(NAME settings_window_small_screen_test COMMAND settings_window_test ${screen_tests})
  set_tests_properties(settings_window_small_screen_test PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_SOURCE_DIR}/testdata/screen-1024x600.json"
    TIMEOUT 120 LABELS integration)
  add_test(NAME settings_window_scaled_test COMMAND settings_window_test ${screen_tests})
  set_tests_properties(settings_window_scaled_test PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen:configfile=${CMAKE_CURRENT_SOURCE_DIR}/testdata/screen-1280x800.json;QT_SCALE_FACTOR=1.5"
    TIMEOUT 120 LABELS integration)
endif()

