# The plist reader's fuzz target (clang, -DTOLVERN_FUZZ=ON) and the replay of
# its corpus in the normal test suite.
tolvern_test(plist_reader_replay_test SOURCES plist_reader_replay_test.cc DEPS tolvern_plist)
target_compile_definitions(plist_reader_replay_test PRIVATE
  TOLVERN_PLIST_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/corpus/plist_reader")

if(TOLVERN_FUZZ)
  # The reader's own sources are built into the target so that they carry the
  # fuzzer's coverage instrumentation and the address sanitizer.
  add_executable(plist_reader_fuzz plist_reader_fuzz.cc
    ${PROJECT_SOURCE_DIR}/platform/plist_xml.cc ${PROJECT_SOURCE_DIR}/platform/value.cc)
  target_include_directories(plist_reader_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(plist_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -g -O1)
  target_link_options(plist_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  if(TARGET pugixml::pugixml)
    target_link_libraries(plist_reader_fuzz PRIVATE pugixml::pugixml)
  else()
    target_link_libraries(plist_reader_fuzz PRIVATE pugixml)
  endif()
endif()
