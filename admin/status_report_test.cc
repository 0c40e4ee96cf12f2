// -c of the real TolvernTool in a fixture installation, compared line by
// line with an expected file ('*' and '?' match the parts that change from
// run to run: the build, the clock, the build tree's path, whether some
// daemon runs on the machine).
#include "admin/status_report.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "jobs/job_controller.h"
#include "platform/calendar_date.h"
#include "platform/preferences.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

// 2024-01-02 03:04:05 UTC.
constexpr double kLastRun = 725857445;
constexpr double kUnixLastRun = kLastRun + kReferenceInstantUnixSeconds;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The report's log lines, without their date and process prefix.
std::vector<std::string> reportLines(const std::string& errorOutput) {
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(errorOutput)) {
    size_t bracket = line.find("] ");
    if (line.size() > 24 && line[4] == '-' && line[19] == '.' && bracket != std::string::npos)
      lines.push_back(line.substr(bracket + 2));
  }
  return lines;
}

// The lines with a date that follows the clock ("Last scheduled" is the
// last time the schedule came round before the report ran) with that date,
// and only that, put as "<clock>", so that two reports a second apart
// compare equal and a line that changed otherwise (no date at all) still
// differs.
std::vector<std::string> withClockTimesNormalised(std::vector<std::string> lines) {
  const std::string heading = "\tLast scheduled: ";
  for (std::string& line : lines) {
    if (line.rfind(heading, 0) != 0) continue;
    if (fnmatch("\?\?\?\?-\?\?-\?\? \?\?:\?\?:\?\? +0000", line.c_str() + heading.size(), 0) == 0)
      line = heading + "<clock>";
  }
  return lines;
}

void expectMatches(const std::vector<std::string>& lines, const std::string& expectedFile) {
  std::ifstream in(std::string(TOLVERN_SOURCE_DIR) + "/admin/testdata/" + expectedFile);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> patterns = linesOf(text.str());
  ASSERT_FALSE(patterns.empty()) << expectedFile;
  for (size_t i = 0; i < std::max(lines.size(), patterns.size()); ++i) {
    std::string line = i < lines.size() ? lines[i] : "(missing)";
    std::string pattern = i < patterns.size() ? patterns[i] : "(nothing more)";
    EXPECT_EQ(fnmatch(pattern.c_str(), line.c_str(), 0), 0)
        << "line " << i + 1 << ": \"" << line << "\" against \"" << pattern << "\"";
  }
}

class StatusReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    root_.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
    root_.makeDirs("/var/run");
  }

  void storeJobs(Array jobs) {
    Preferences prefs(Preferences::domainFilePath());
    prefs.setValue(kScheduledJobsKey, Value(std::move(jobs)));
    prefs.setValue(kDefaultJobListVersionKey, Value(211));
    ASSERT_TRUE(prefs.synchronize());
  }

  testing::RunResult report() {
    testing::RunOptions o;
    o.argv = {testing::builtProgram("TolvernTool"), "-c"};
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "TZ=UTC", "TOLVERN_ROOT=" + root_.path(),
                                     "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root_.at("/no-bus")};
    return testing::runProcess(o);
  }

  testing::TempRoot root_;
};

TEST_F(StatusReportTest, ReportsAFixtureInstallationLineByLine) {
  storeJobs({Dictionary{{"name", "Clean caches"}, {"id", "JOB-A"}, {"pathToScript", "/bin/echo"},
                        {"arguments", Array{Value("a b"), Value("c")}},
                        {"Schedule Type", "Interval"}, {"Schedule Info", Array{Value(1)}},
                        {"enabled", true}, {"waitForIdle", true}, {"idleTime", 300},
                        {"runOnBattery", false}, {"lastRunStartDate", Date{kLastRun}},
                        {"lastRunEndDate", Date{kLastRun}}},
             Dictionary{{"name", "Weekly report"}, {"id", "JOB-B"},
                        {"pathToScript", "/usr/bin/perl"}, {"arguments", Array{Value("/opt/report.pl")}},
                        {"Schedule Type", "Weekly"}, {"Schedule Info", Array{Value(1)}},
                        {"enabled", false}, {"waitForIdle", false}, {"runOnBattery", true}}});
  root_.writeFile("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>Label</key><string>com.orvane.tolvern</string>"
                  "<key>Disabled</key><false/></dict></plist>\n");
  root_.writeFile("/var/run/tolvernd.pid", "4242\n");
  root_.writeFile("/etc/os-release",
                  "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                  "VERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n");
  root_.writeFile("/sys/class/power_supply/AC/type", "Mains\n");
  root_.writeFile("/sys/class/power_supply/AC/online", "1\n");
  root_.writeFile("/run/tolvern-test/idle-ms", "600000");
  std::string tool = root_.at("/usr/libexec/tolvern/TolvernTool");
  root_.writeFile("/usr/libexec/tolvern/TolvernTool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(chmod(tool.c_str(), 04711), 0);
  struct timespec times[2] = {{static_cast<time_t>(kUnixLastRun), 0},
                              {static_cast<time_t>(kUnixLastRun), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, tool.c_str(), times, 0), 0);
  root_.makeDirs("/Library/Application Support");
  ASSERT_EQ(symlink(tool.c_str(), root_.at("/Library/Application Support/TolvernTool").c_str()), 0);

  testing::RunResult first = report();
  ASSERT_EQ(first.exitStatus(), 0) << first.err;
  expectMatches(reportLines(first.err), "status_report_installed.expected");

  // Twice in a row: the same lines, and the store untouched by the report.
  const std::string store = root_.readFile(Preferences::domainFilePath().substr(root_.path().size()));
  testing::RunResult second = report();
  EXPECT_EQ(withClockTimesNormalised(reportLines(second.err)),
            withClockTimesNormalised(reportLines(first.err)));
  EXPECT_EQ(root_.readFile(Preferences::domainFilePath().substr(root_.path().size())), store);
}

// No jobs, no system version file, a job description without "Disabled",
// no PID file, no power supplies, no installed tool.
TEST_F(StatusReportTest, MissingPiecesPrintAsNullAndZero) {
  storeJobs({});
  root_.writeFile("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>Label</key><string>com.orvane.tolvern</string></dict></plist>\n");
  root_.writeFile("/run/tolvern-test/idle-ms", "0");
  testing::RunResult r = report();
  ASSERT_EQ(r.exitStatus(), 0) << r.err;
  expectMatches(reportLines(r.err), "status_report_bare.expected");
}

// The probes' failures keep the report's own texts, on standard error
// without the log's prefix, at each reading: here the job's gate and the
// idle line read the idle time, the job's battery line, its gate and the
// power line the power source. Nothing of them goes to the log.
TEST_F(StatusReportTest, ProbeFailuresShowTheReportsTextsAtEachReading) {
  storeJobs({Dictionary{{"name", "Waits"}, {"id", "JOB-A"}, {"pathToScript", "/bin/true"},
                        {"Schedule Type", "Interval"}, {"Schedule Info", Array{Value(1)}},
                        {"enabled", true}, {"waitForIdle", true}, {"idleTime", 300},
                        {"runOnBattery", false}}});
  root_.writeFile("/run/tolvern-test/idle-ms", "soon");
  root_.writeFile("/sys/class/power_supply", "");
  testing::RunResult r = report();
  ASSERT_EQ(r.exitStatus(), 0) << r.err;
  std::vector<std::string> all = linesOf(r.err);
  std::vector<std::string> unprefixed;
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].find("unknown:"), std::string::npos) << all[i];
    if (all[i].find("] ") == std::string::npos) unprefixed.push_back(all[i]);
  }
  std::vector<std::string> expected = {"IOMasterPort failure", "IOMasterPort failure",
                                       "Property lookup failure", "IOMasterPort failure",
                                       "Property lookup failure"};
  EXPECT_EQ(unprefixed, expected);
  ASSERT_GE(all.size(), 3u);
  auto idleLine = std::find_if(all.begin(), all.end(), [](const std::string& line) {
    return line.ends_with("] Idle time in ms: -1");
  });
  ASSERT_NE(idleLine, all.end()) << r.err;
  EXPECT_EQ(*(idleLine - 1), "Property lookup failure");
  EXPECT_TRUE((idleLine - 2)->ends_with("] Not a battery system"));
  EXPECT_EQ(*(idleLine - 3), "IOMasterPort failure");
}

TEST(OsReleaseTest, ReadsNameVersionAndBuildOrCodename) {
  testing::TempRoot root;
  struct Case {
    const char* text;
    std::optional<std::string> name, version, build;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n",
       "Debian GNU/Linux", "12", "bookworm"},
      {"NAME=Fedora\nVERSION_ID=39\nBUILD_ID=rawhide-2\nVERSION_CODENAME=\"\"\n# comment\n",
       "Fedora", "39", "rawhide-2"},
      {"NAME='single quoted'\nVERSION_ID=\"say \\\"hi\\\"\"\n", "single quoted", "say \"hi\"",
       std::nullopt},
  };
  for (const Case& c : cases) {
    root.writeFile("/os-release", c.text);
    std::optional<OsRelease> os = readOsRelease(root.at("/os-release"));
    ASSERT_TRUE(os) << c.text;
    EXPECT_EQ(os->name, c.name);
    EXPECT_EQ(os->version, c.version);
    EXPECT_EQ(os->build, c.build);
  }
  EXPECT_FALSE(readOsRelease(root.at("/nothing")));
}

}  // namespace
}  // namespace tolvern
