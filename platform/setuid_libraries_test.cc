// The set-user-ID programs load only the shared libraries they must: every
// library is code that runs as root in every run (and TolvernTool is exec'd
// twice for each job start). Crypto and the C++ runtime are linked in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "testsupport/run_process.h"

namespace tolvern {
namespace {

std::set<std::string> neededLibraries(const std::string& program) {
  testing::RunResult result =
      testing::runProcess({.argv = {"/usr/bin/readelf", "--dynamic", program}});
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  std::set<std::string> needed;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    const size_t open = line.find('['), close = line.find(']');
    if (open != std::string::npos && close != std::string::npos)
      needed.insert(line.substr(open + 1, close - open - 1));
  }
  return needed;
}

bool isLibcOrLoader(const std::string& name) {
  return name == "libc.so.6" || (name.rfind("ld-linux", 0) == 0 && name.find(".so.") != std::string::npos);
}

TEST(SetuidLibrariesTest, OnlyLibcAndForTheHelperLibsystemd) {
  const struct {
    const char* program;
    std::set<std::string> besidesLibc;
  } programs[] = {{"TolvernTool", {}}, {"authorize", {"libsystemd.so.0"}}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.program);
    std::set<std::string> needed = neededLibraries(testing::builtProgram(p.program));
    ASSERT_FALSE(needed.empty());
    std::set<std::string> others;
    for (const std::string& name : needed)
      if (!isLibcOrLoader(name)) others.insert(name);
    EXPECT_EQ(others, p.besidesLibc);
  }
}

}  // namespace
}  // namespace tolvern
