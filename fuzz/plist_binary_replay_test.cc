// Runs every file of the binary plist reader's fuzz corpus (seeds and the
// reproducers of faults the fuzzer found) through the same check as the fuzz
// target, in the normal test suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/plist_binary_check.h"

namespace tolvern {
namespace {

TEST(PlistBinaryCorpusTest, EveryCorpusFilePassesTheFuzzCheck) {
  const std::filesystem::path corpus = TOLVERN_PLIST_BINARY_CORPUS_DIR;
  ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string why;
    EXPECT_TRUE(fuzzing::checkPlistBinaryInput(input, &why)) << entry.path() << ": " << why;
    ++files;
  }
  EXPECT_GT(files, 0) << "empty corpus " << corpus;
}

}  // namespace
}  // namespace tolvern
