#include "platform/getpath.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

TEST(GetExecutablePathTest, ReportsNeededSizeWhenBufferTooSmall) {
  std::optional<std::string> full = executablePath();
  ASSERT_TRUE(full);
  char small[4];
  uint32_t size = sizeof small;
  EXPECT_EQ(getExecutablePath(small, &size), -1);
  EXPECT_EQ(size, full->size() + 1);

  std::string exact(full->size() + 1, 'x');
  size = static_cast<uint32_t>(exact.size());
  EXPECT_EQ(getExecutablePath(exact.data(), &size), 0);
  EXPECT_STREQ(exact.c_str(), full->c_str());
  EXPECT_EQ(getExecutablePath(nullptr, &size), -1);
}

// Runs the probe program from a copy placed at `dir`, started through a
// symbolic link, and returns its three reported fields.
struct ProbeReport {
  int firstStatus;
  unsigned reportedSize;
  std::string path;
};

ProbeReport runProbeFrom(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::string target = dir + "/probe";
  std::filesystem::copy_file(testing::builtProgram("getpath_probe"), target,
                             std::filesystem::copy_options::overwrite_existing);
  chmod(target.c_str(), 0755);
  std::string link = dir.substr(0, dir.find("/deep")) + "/link-to-probe";
  unlink(link.c_str());
  EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0);
  testing::RunResult r = testing::runProcess({.argv = {link}});
  ProbeReport report{};
  char path[8192] = {};
  sscanf(r.out.c_str(), "%d %u\n%8191[^\n]", &report.firstStatus, &report.reportedSize, path);
  report.path = path;
  return report;
}

TEST(GetExecutablePathTest, ResolvesLinksAndGrowsForLongPaths) {
  testing::TempRoot root;
  struct Case {
    size_t components;
  } cases[] = {{1}, {12}};  // a short path, and one longer than 1023 bytes
  for (const Case& c : cases) {
    std::string dir = root.path() + "/deep";
    for (size_t i = 0; i < c.components; ++i) dir += "/" + std::string(100, 'd');
    ProbeReport report = runProbeFrom(dir);
    std::string expected = dir + "/probe";
    EXPECT_EQ(report.path, expected);
    if (expected.size() >= 1024) {
      EXPECT_EQ(report.firstStatus, -1);
      EXPECT_EQ(report.reportedSize, expected.size() + 1);
    } else {
      EXPECT_EQ(report.firstStatus, 0);
    }
  }
}

}  // namespace
}  // namespace tolvern
