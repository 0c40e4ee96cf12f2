# The binary plist reader's fuzz target (clang, -DTOLVERN_FUZZ=ON) and the
# replay of its corpus in the normal test suite.
tolvern_test(plist_binary_replay_test SOURCES plist_binary_replay_test.cc DEPS tolvern_plist_binary)
target_compile_definitions(plist_binary_replay_test PRIVATE
  TOLVERN_PLIST_BINARY_CORPUS_DIR="${CMAKE_CURRENT_SOURCE_DIR}/corpus/plist_binary")

if(TOLVERN_FUZZ)
  # The readers' own sources are built into the target so that they carry
  # the fuzzer's coverage instrumentation and the address sanitizer.
  add_executable(plist_binary_fuzz plist_binary_fuzz.cc
    ${PROJECT_SOURCE_DIR}/platform/plist_binary.cc ${PROJECT_SOURCE_DIR}/platform/plist_xml.cc
    ${PROJECT_SOURCE_DIR}/platform/value.cc)
  target_include_directories(plist_binary_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(plist_binary_fuzz PRIVATE -fsanitize=fuzzer,address,undefined -g -O1)
  target_link_options(plist_binary_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
  if(TARGET pugixml::pugixml)
    target_link_libraries(plist_binary_fuzz PRIVATE pugixml::pugixml)
  else()
    target_link_libraries(plist_binary_fuzz PRIVATE pugixml)
  endif()
endif()
