// The status report in words: a report as the tool writes it comes out
// with no raw flag, -1 or reference date left, each job under its name.
#include "frontend/settings/report_words.h"

#include <gtest/gtest.h>

namespace tolvern::settings {
namespace {

// Compares the full list, so order, dropped lines and blank lines are checked as well as the
// wording. The build ID and the two "Checking" lines vanish, while the two jobs and the tool
// heading each gain a blank line before them.
TEST(ReportWords, EveryRawValueIsSaidInWords) {
  // The two jobs carry opposite idle and due flags and different battery values. Between them they
  // hold both forms of a missing date, the reference date and "(null)", and both must come out as
  // "never".
  const std::vector<std::string> report = {
      "Checking job dates only",
      "Tolvern version: 2.1.1",
      "Build ID: 820583954",
      "Build date: 2027-01-02 11:59:14 +0000",
      "Path to self: /usr/sbin/TolvernTool",
      "Tolvern is not running",
      "Tolvern disabled",
      "Tolvern PID file PID: -1",
      "OS Version: Debian GNU/Linux 12 (bookworm)",
      "Job: Daily Unix Maintenance",
      "\tCommand: /usr/libexec/tolvern/periodic daily /etc/cron.daily",
      "\tLast run: 2001-01-01 00:00:00 +0000",
      "\tRuns only when idle: 1",
      "\tRuns on battery power: -1",
      "\tDue: 0",
      "\tLast scheduled: 2026-12-28 03:15:00 +0100",
      "Job: Backup",
      "\tCommand: /usr/bin/backup",
      "\tLast run: 2026-12-30 03:15:09 +0100",
      "\tRuns only when idle: 0",
      "\tRuns on battery power: 0",
      "\tDue: 1",
      "\tLast scheduled: (null)",
      "Checking history entries that should be expired (but not expiring):",
      "Not a battery system",
      "Idle time in ms: 754000",
      "TolvernTool status:",
      "\tpermissions: 4755",
      "\towner: root",
      "\tgroup: (null)",
      "\tsize: 1024",
      "\tmodification date: 2026-12-22 09:00:01 +0000",
      "A line it does not know",
  };
  // The idle time is worked out as 754000 / 1000 = 754 s, which is 12 * 60 + 34. The unknown last
  // line must come through untouched.
  const std::vector<std::string> words = {
      "Version: 2.1.1",
      "Built: 2027-01-02 11:59",
      "The tool: /usr/sbin/TolvernTool",
      "The daemon: not running",
      "The service: switched off",
      "The daemon's PID file: none",
      "System: Debian GNU/Linux 12 (bookworm)",
      "",
      "“Daily Unix Maintenance”",
      "    Runs: /usr/libexec/tolvern/periodic daily /etc/cron.daily",
      "    Last run: never",
      "    Waits until the computer is idle: yes",
      "    On battery power: runs (this computer gives no battery information)",
      "    Due now: no",
      "    Last called for by its schedule: 2026-12-28 03:15",
      "",
      "“Backup”",
      "    Runs: /usr/bin/backup",
      "    Last run: 2026-12-30 03:15",
      "    Waits until the computer is idle: no",
      "    On battery power: waits for mains power",
      "    Due now: yes",
      "    Last called for by its schedule: never",
      "Power: no battery information",
      "Idle for: 12 min 34 s",
      "",
      "The installed tool",
      "    Mode: 4755",
      "    Owner: root",
      "    Group: unknown",
      "    Size: 1024 bytes",
      "    Changed: 2026-12-22 09:00",
      "A line it does not know",
  };
  EXPECT_EQ(statusReportInWords(report), words);
}

// Takes the other branch of the lines that have two: running, switched on, mains power and a real
// process number. With no heading in the input, no blank line may appear.
TEST(ReportWords, ADaemonThatRunsAndAnIdleTimeThatCannotBeRead) {
  EXPECT_EQ(statusReportInWords({"Tolvern is running", "Tolvern enabled", "Tolvern PID file PID: 812",
                                 "Plugged in", "Idle time in ms: -1"}),
            (std::vector<std::string>{"The daemon: running", "The service: switched on",
                                      "The daemon's PID file: process 812", "Power: mains",
                                      "Idle for: cannot be read"}));
}

// The first quote must open and the second close; text without quotes comes back as it was.
TEST(ReportWords, StraightQuotesBecomeCurly) {
  EXPECT_EQ(curlyQuoted("program: \"bin/x\" is not an absolute path"),
            "program: “bin/x” is not an absolute path");
  EXPECT_EQ(curlyQuoted("no quotes"), "no quotes");
}

// Covers each shape of the result: seconds alone, whole minutes without "0 s", minutes with
// seconds, and hours with minutes (5400 s is 90 min).
TEST(ReportWords, Durations) {
  EXPECT_EQ(durationText(45), "45 s");
  EXPECT_EQ(durationText(300), "5 min");
  EXPECT_EQ(durationText(754), "12 min 34 s");
  EXPECT_EQ(durationText(5400), "1 h 30 min");
}

}  // namespace
}  // namespace tolvern::settings
