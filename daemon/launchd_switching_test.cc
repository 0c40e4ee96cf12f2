#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "daemon/tolvern_daemon.h"
#include "platform/plist_xml.h"
#include "testsupport/captured_log.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempRoot;

// The newline that ends the text adds no empty last element, so the result has one entry for each
// recorded call and can be matched exactly.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(LaunchdSwitching, PathsLieUnderTheRoot) {
  TempRoot root;
  EXPECT_EQ(ComOrvaneTolvernDaemon::launchdPlistPath(),
            root.at("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist"));
  // The order counts as well as the names, since setTolvernState runs its periodic calls in the
  // order of this list.
  EXPECT_THAT(ComOrvaneTolvernDaemon::periodicJobDescriptionPaths(),
              ElementsAre(root.at("/System/Library/LaunchDaemons/com.apple.periodic-daily.plist"),
                          root.at("/System/Library/LaunchDaemons/com.apple.periodic-weekly.plist"),
                          root.at("/System/Library/LaunchDaemons/com.apple.periodic-monthly.plist")));
}

TEST(LaunchdSwitching, EachDirectionCallsTheDaemonThenThePeriodicJobsTheOtherWay) {
  TempRoot root;
  // A launchctl that records its calls and fails those listed in "fails".
  root.writeFile("/usr/libexec/tolvern/launchctl",
                 "#!/bin/sh\necho \"$*\" >> \"$TOLVERN_ROOT/calls\"\n"
                 "grep -qxF \"$*\" \"$TOLVERN_ROOT/fails\" 2>/dev/null && exit 1\nexit 0\n",
                 0755);
  std::string daemon = ComOrvaneTolvernDaemon::launchdPlistPath();
  std::vector<std::string> periodic = ComOrvaneTolvernDaemon::periodicJobDescriptionPaths();
  // A failure is named by its full argument line, because the script compares whole lines
  // literally. The last case fails the weekly job, periodic[1], and still expects true: only the
  // daemon's call decides the result.
  struct Case {
    const char* what;
    bool on;
    std::string fails;
    bool result;
    const char* daemonVerb;
    const char* periodicVerb;
  } cases[] = {
      {"on", true, "", true, "load", "unload"},
      {"off", false, "", true, "unload", "load"},
      {"on, the daemon's call fails", true, "load -w " + daemon, false, "load", "unload"},
      {"off, a periodic call fails", false, "load -w " + periodic[1], true, "unload", "load"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    root.writeFile("/fails", c.fails + "\n");
    // The script appends, so calls left from the case before would otherwise be counted in this
    // one.
    unlink(root.at("/calls").c_str());
    EXPECT_EQ(ComOrvaneTolvernDaemon::setTolvernState(c.on), c.result);
    std::string d = std::string(c.daemonVerb) + " -w ";
    std::string p = std::string(c.periodicVerb) + " -w ";
    // All four calls are expected in every case, including those where one fails: a failure does
    // not cut the sequence short.
    EXPECT_THAT(linesOf(root.readFile("/calls")),
                ElementsAre(d + daemon, p + periodic[0], p + periodic[1], p + periodic[2]));
  }
}

TEST(LaunchdSwitching, AMissingStandInIsAFailureWithOneLogLine) {
  TempRoot root;
  testing::CapturedLog log;
  EXPECT_FALSE(ComOrvaneTolvernDaemon::setTolvernState(true));
  // The root holds no launchctl, so no launch succeeds. The failed daemon call does not stop the
  // three periodic ones, and each of the four logs its own line.
  ASSERT_EQ(log.lines.size(), 4u) << "one line for each call";
  EXPECT_THAT(log.lines[0], HasSubstr("/usr/libexec/tolvern/launchctl"));
}

// The real stand-in with a recording systemctl: switching on enables and
// starts the daemon's unit and parks anacron; off puts everything back.
TEST(LaunchdSwitching, BothDirectionsThroughTheStandIn) {
  TempRoot root;
  // The comma expression creates the folder before it yields the link's path, so the folder exists
  // by the time symlink() runs.
  ASSERT_EQ(symlink(testing::builtProgram("launchctl").c_str(),
                    (root.makeDirs("/usr/libexec/tolvern"), root.at("/usr/libexec/tolvern/launchctl")).c_str()),
            0);
  // For is-enabled the script exits with the result of the test, so anacron.timer alone counts as
  // enabled; is-active reports failure for every unit, and other verbs succeed.
  root.writeFile("/bin/systemctl",
                 "#!/bin/sh\necho \"$*\" >> \"$TOLVERN_ROOT/systemctl.log\"\n"
                 "case \"$1\" in is-enabled) test \"$2\" = anacron.timer; exit;; "
                 "is-active) exit 1;; esac\nexit 0\n",
                 0755);
  root.writeFile("/etc/cron.d/anacron", "line\n");
  // launchdPlistPath() already includes the root, while writeFile takes a path below it, so the
  // root's length is cut off the front.
  root.writeFile(ComOrvaneTolvernDaemon::launchdPlistPath().substr(root.path().size()),
                 writeXmlPropertyList(Value(Dictionary{
                     {"Label", "com.orvane.tolvernd"},
                     {"ProgramArguments", Array{"/usr/sbin/TolvernTool"}},
                     {"Disabled", true}})));
  for (const std::string& path : ComOrvaneTolvernDaemon::periodicJobDescriptionPaths()) {
    // Takes the period out of the file name: "periodic-daily.plist" gives "daily.plist" after the
    // last hyphen, then "daily" before the dot. Searching from the end keeps hyphens earlier in
    // the path from mattering.
    std::string period = path.substr(path.rfind('-') + 1);
    period = period.substr(0, period.find('.'));
    root.writeFile(path.substr(root.path().size()),
                   writeXmlPropertyList(Value(Dictionary{
                       {"Label", "com.apple.periodic-" + period},
                       {"StandsFor", Dictionary{{"Units", Array{"anacron.timer"}},
                                                {"CronFile", "/etc/cron.d/anacron"}}}})));
  }

  ASSERT_TRUE(ComOrvaneTolvernDaemon::setTolvernState(true));
  // The three periodic jobs all name the same timer and cron file, yet it is queried and disabled
  // just once.
  EXPECT_THAT(linesOf(root.readFile("/systemctl.log")),
              ElementsAre("enable tolvernd.service", "is-enabled anacron.timer",
                          "disable anacron.timer"));
  EXPECT_TRUE(root.exists("/etc/systemd/system/tolvernd.service"));
  EXPECT_FALSE(root.exists("/etc/cron.d/anacron"));

  // Starts a fresh log, so that the next list holds only the commands of switching off.
  unlink(root.at("/systemctl.log").c_str());
  ASSERT_TRUE(ComOrvaneTolvernDaemon::setTolvernState(false));
  EXPECT_THAT(linesOf(root.readFile("/systemctl.log")),
              ElementsAre("disable tolvernd.service", "enable anacron.timer"));
  // The contents are compared, not just the file's presence: parking must not lose what the cron
  // file held.
  EXPECT_EQ(root.readFile("/etc/cron.d/anacron"), "line\n");
}

TEST(PidFilePID, TheNumberAtTheStartOfTheFile) {
  TempRoot root;
  root.makeDirs("/var/run");
  // A result of 0 from the parser becomes -1, which is why "pid" and "0" look the same as a
  // missing file. A negative number passes through unchanged, so callers must be ready for values
  // such as -5. 99999999999 is held at the largest 32-bit value instead of wrapping.
  struct Case {
    const char* what;
    std::optional<std::string> content;
    int32_t pid;
  } cases[] = {
      {"no file", std::nullopt, -1},
      {"the daemon's form", "1234\n", 1234},
      {"white space and a sign", "  \t+77 tail", 77},
      {"negative", "-5\n", -5},
      {"no digits", "pid\n", -1},
      {"zero", "0\n", -1},
      {"empty", "", -1},
      {"beyond 32 bits", "99999999999\n", 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases share one root, so the file of the previous case has to go first.
    unlink(root.at("/var/run/tolvernd.pid").c_str());
    if (c.content) root.writeFile("/var/run/tolvernd.pid", *c.content);
    EXPECT_EQ(ComOrvaneTolvernDaemon::pidFilePID(), c.pid);
  }
}

}  // namespace
}  // namespace tolvern
