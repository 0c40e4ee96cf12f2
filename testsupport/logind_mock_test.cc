// The logind stand-in starts Debian's Python whatever the tests' PATH holds.
#include "testsupport/logind_mock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testsupport/private_bus.h"
#include "testsupport/temp_root.h"

namespace tolvern::testing {
namespace {

// Python takes its libraries from beside the program its name is found as:
// with another installation first in PATH, a bare "python3" loads that one's.
TEST(LogindMockTest, StartsWithAnotherPythonFirstInPath) {
  if (access("/usr/lib/python3/dist-packages/dbusmock", F_OK) != 0)
    GTEST_SKIP() << "no python3-dbusmock";
  TempRoot root;
  root.writeFile("/other/bin/python3", "#!/bin/sh\nexit 1\n", 0755);
  for (const char* version : {"3.9", "3.10", "3.11", "3.12", "3.13"})
    root.writeFile(std::string("/other/lib/python") + version + "/os.py",
                   "raise SystemExit('the wrong Python')\n");
  const char* path = getenv("PATH");
  std::optional<std::string> saved;
  if (path) saved = path;
  setenv("PATH", (root.at("/other/bin") + ":" + saved.value_or("/usr/bin:/bin")).c_str(), 1);

  PrivateBus bus(root.path());
  if (!bus.running()) {
    if (saved) setenv("PATH", saved->c_str(), 1);
    GTEST_SKIP() << "no dbus-daemon";
  }
  LogindMock logind(bus.address());
  if (saved) setenv("PATH", saved->c_str(), 1);
  EXPECT_TRUE(logind.running());
}

}  // namespace
}  // namespace tolvern::testing
