# The scripts of the built-in Perl jobs (installed under
# "/Library/Application Support/Tolvern/macosx/").
tolvern_test(default_scripts_test SOURCES scripts/default_scripts_test.cc
  DEPS tolvern_perl_form tolvern_core LABELS integration)
target_compile_definitions(default_scripts_test PRIVATE
  TOLVERN_SCRIPTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/scripts")
