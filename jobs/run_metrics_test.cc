/*
 * Checks the metrics text built from a list of jobs and their run records, which settings are
 * accepted as a place for it, and how the writer puts it in a folder. The text tests build records
 * by hand with `run()` and `ended()`, compare one whole output literally, and pass another through
 * two independent readers. The writer tests share a fixture whose single writer lives through a
 * test, because what it remembers between updates (a folder found missing, a refusal already
 * logged) is what they examine. Files are created and looked up below a temporary root, while
 * settings name plain absolute paths.
 */
#include "jobs/run_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/calendar_date.h"
#include "testsupport/captured_log.h"
#include "testsupport/metrics_parsers.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Dates of the journal are seconds since 2001; these read as round Unix times.
constexpr double kUnix1700000000 = 1700000000.0 - kReferenceInstantUnixSeconds;

// Dates are given as small offsets from the base: `run("daily", 100, ended(160.25, ...))` starts
// at Unix time 1700000100 and ends at 1700000160.25. The run id is the same offset cut to whole
// seconds, so runs with equal starts share an id.
RunRecord run(const std::string& job, double start, std::optional<RunEnd> end) {
  RunRecord r;
  r.start.runID = static_cast<uint64_t>(start);
  r.start.jobID = job;
  r.start.startDate = kUnix1700000000 + start;
  if (end) {
    // `ended()` leaves its date as a bare offset, so the base is added here, on this function's
    // own copy. Without it the end would lie far before the start.
    end->endDate += kUnix1700000000;
    r.end = end;
  }
  return r;
}

// `at` counts from the same zero as the start given to `run()`, not from that start, so a run from
// 5 to 6.5 lasts 1.5 seconds. Runs that did not exit pass -1 as the exit status.
RunEnd ended(double at, RunOutcome result, int exitStatus, int signal = 0, double paused = 0) {
  return RunEnd{.endDate = at, .result = result, .exitStatus = exitStatus, .signal = signal,
                .pausedSeconds = paused};
}

TEST(RunMetricsTest, EachJobShowsItsLastFinishedRun) {
  // The samples of each metric are expected in the order of this list, not in that of the runs.
  // "never" has no run, so it appears under the enabled metric alone.
  std::vector<MetricsJob> jobs = {{"daily", "Daily", true}, {"never", "Never ran", false},
                                  {"gone", "Killed", true}};
  // "daily" has a failed run, a later successful one and one without an end. The successful one
  // must be chosen: 160.25 - 100 gives the duration 60.250, with the 30 paused seconds still
  // included. "removed" is not in the job list, so its run must leave no sample.
  std::vector<RunRecord> runs = {
      run("daily", 0, ended(10, RunOutcome::Failed, 3)),
      run("gone", 5, ended(6.5, RunOutcome::Killed, -1, 9)),
      run("daily", 100, ended(160.25, RunOutcome::Succeeded, 0, 0, 30)),
      run("daily", 200, std::nullopt),  // runs now: not finished
      run("removed", 300, ended(301, RunOutcome::Failed, 1)),
  };
  // The whole text is compared, so a change to wording, order or number format shows up here.
  // "gone" was ended by a signal and therefore has a success of 0 and a result label, but no exit
  // status sample.
  EXPECT_EQ(runMetricsText(jobs, runs),
            "# HELP tolvern_job_enabled Whether the job is enabled (1) or not (0).\n"
            "# TYPE tolvern_job_enabled gauge\n"
            "tolvern_job_enabled{job_id=\"daily\",job_name=\"Daily\"} 1\n"
            "tolvern_job_enabled{job_id=\"never\",job_name=\"Never ran\"} 0\n"
            "tolvern_job_enabled{job_id=\"gone\",job_name=\"Killed\"} 1\n"
            "# HELP tolvern_job_last_run_start_timestamp_seconds When the job's last finished run "
            "started, in seconds since 1970.\n"
            "# TYPE tolvern_job_last_run_start_timestamp_seconds gauge\n"
            "tolvern_job_last_run_start_timestamp_seconds{job_id=\"daily\",job_name=\"Daily\"} "
            "1700000100.000\n"
            "tolvern_job_last_run_start_timestamp_seconds{job_id=\"gone\",job_name=\"Killed\"} "
            "1700000005.000\n"
            "# HELP tolvern_job_last_run_end_timestamp_seconds When the job's last finished run "
            "ended, in seconds since 1970.\n"
            "# TYPE tolvern_job_last_run_end_timestamp_seconds gauge\n"
            "tolvern_job_last_run_end_timestamp_seconds{job_id=\"daily\",job_name=\"Daily\"} "
            "1700000160.250\n"
            "tolvern_job_last_run_end_timestamp_seconds{job_id=\"gone\",job_name=\"Killed\"} "
            "1700000006.500\n"
            "# HELP tolvern_job_last_run_duration_seconds How long the job's last finished run "
            "took, time paused included.\n"
            "# TYPE tolvern_job_last_run_duration_seconds gauge\n"
            "tolvern_job_last_run_duration_seconds{job_id=\"daily\",job_name=\"Daily\"} 60.250\n"
            "tolvern_job_last_run_duration_seconds{job_id=\"gone\",job_name=\"Killed\"} 1.500\n"
            "# HELP tolvern_job_last_run_paused_seconds How long the job's last finished run was "
            "paused (on battery, or the computer in use).\n"
            "# TYPE tolvern_job_last_run_paused_seconds gauge\n"
            "tolvern_job_last_run_paused_seconds{job_id=\"daily\",job_name=\"Daily\"} 30.000\n"
            "tolvern_job_last_run_paused_seconds{job_id=\"gone\",job_name=\"Killed\"} 0.000\n"
            "# HELP tolvern_job_last_run_success 1 when the job's last finished run succeeded; 0 "
            "when it failed, was killed, could not start, was stopped or was interrupted.\n"
            "# TYPE tolvern_job_last_run_success gauge\n"
            "tolvern_job_last_run_success{job_id=\"daily\",job_name=\"Daily\"} 1\n"
            "tolvern_job_last_run_success{job_id=\"gone\",job_name=\"Killed\"} 0\n"
            "# HELP tolvern_job_last_run_result The result of the job's last finished run, as its "
            "label (always 1).\n"
            "# TYPE tolvern_job_last_run_result gauge\n"
            "tolvern_job_last_run_result{job_id=\"daily\",job_name=\"Daily\",result=\"succeeded\"} 1\n"
            "tolvern_job_last_run_result{job_id=\"gone\",job_name=\"Killed\",result=\"killed\"} 1\n"
            "# HELP tolvern_job_last_run_exit_status The exit status of the job's last finished "
            "run, when its program exited.\n"
            "# TYPE tolvern_job_last_run_exit_status gauge\n"
            "tolvern_job_last_run_exit_status{job_id=\"daily\",job_name=\"Daily\"} 0\n");
}

// Whatever a job's name holds, both readers take the file and read the name
// back as written (bytes that are not UTF-8, and control characters, as
// U+FFFD).
TEST(RunMetricsTest, AnyJobNameGivesAFileBothReadersTake) {
  testing::TempRoot root;
  // The names cover a quote, a backslash with a newline, an invalid byte beside a tab and valid
  // two-byte characters, and the empty string. Job "d" has no run, so its name is checked through
  // the enabled metric only.
  std::vector<MetricsJob> jobs = {{"a", "say \"hi\"", true},
                                  {"b", "back\\slash\nand newline", true},
                                  {"c", std::string("bad \xff byte, tab\there, \xc3\xa9t\xc3\xa9"), true},
                                  {"d", "", true}};
  std::vector<RunRecord> runs = {run("a", 0, ended(1, RunOutcome::NotStarted, 127)),
                                 run("b", 0, ended(2, RunOutcome::Stopped, -1, 15)),
                                 run("c", 0, ended(3, RunOutcome::Interrupted, -1))};
  root.writeFile("/m.prom", runMetricsText(jobs, runs));
  testing::ExpositionCheck check = testing::checkExposition(root.at("/m.prom"));
  EXPECT_TRUE(check.promtoolPassed) << check.promtoolOutput;
  // The samples checked below come from this reader, so the test stops here if it could not parse
  // the file.
  ASSERT_TRUE(check.pythonParsed) << check.pythonErrors;
  // The samples are the reader's own rendering: label values stand unescaped and unquoted, and the
  // value 1 reads as 1.000.
  EXPECT_THAT(check.samples, HasSubstr("tolvern_job_enabled{job_id=a,job_name=say \"hi\"} 1.000\n"));
  EXPECT_THAT(check.samples,
              HasSubstr("tolvern_job_enabled{job_id=b,job_name=back\\slash\nand newline} 1.000\n"));
  // The bytes ef bf bd are U+FFFD in UTF-8. The stray ff and the tab each become one such
  // character, while the valid c3 a9 pairs come back unchanged.
  EXPECT_THAT(check.samples,
              HasSubstr("tolvern_job_enabled{job_id=c,job_name=bad \xef\xbf\xbd byte, "
                        "tab\xef\xbf\xbdhere, \xc3\xa9t\xc3\xa9} 1.000\n"));
  EXPECT_THAT(check.samples, HasSubstr("tolvern_job_enabled{job_id=d,job_name=} 1.000\n"));
  EXPECT_THAT(check.samples, HasSubstr("result=not-started}"));
  EXPECT_THAT(check.samples, HasSubstr("result=interrupted}"));
}

TEST(RunMetricsTest, OnlyAnEmptyTextOrAnAbsolutePromFileIsAPlace) {
  // The rejected texts each break one rule: a relative path, another suffix, a file name that is
  // nothing but the suffix, and a folder without a file name. The last two cases are not text at
  // all.
  struct Case {
    Value setting;
    bool accepted;
  } cases[] = {
      {Value(""), true},
      {Value("/var/lib/prometheus/node-exporter/tolvern.prom"), true},
      {Value("/srv/metrics/x.prom"), true},
      {Value("relative/tolvern.prom"), false},
      {Value("/var/lib/prometheus/node-exporter/tolvern.txt"), false},
      {Value("/var/lib/prometheus/node-exporter/.prom"), false},
      {Value("/var/lib/prometheus/node-exporter/"), false},
      {Value(true), false},
      {Value(7), false},
  };
  for (const Case& c : cases) {
    // The text is read only when the value holds a string, since the boolean and number cases go
    // through this line too.
    SCOPED_TRACE(c.setting.isString() ? c.setting.string() : "not a string");
    // The function returns a reason for refusing, so an empty result means the setting is
    // accepted.
    EXPECT_EQ(!whyNotAMetricsFile(c.setting), c.accepted);
  }
}

class RunMetricsWriterTest : public ::testing::Test {
 protected:
  // Only the journal's parent folder is made. Each test creates the metrics folders it needs, so
  // the default one is missing unless a test asks for it.
  void SetUp() override { root_.makeDirs("/var/lib/tolvern"); }
  // `std::nullopt` stands for no setting, which selects the default file, whereas an empty text
  // turns writing off. The result is true when the file was written.
  bool update(const std::optional<Value>& setting) {
    return writer_.update(
        setting, [] { return std::vector<MetricsJob>{{"j", "Job", true}}; },
        RunJournal(root_.at("/var/lib/tolvern/runs")));
  }
  testing::TempRoot root_;
  RunMetricsWriter writer_;
};

TEST_F(RunMetricsWriterTest, WithoutTheNodeExportersFolderNothingIsWrittenOrSaid) {
  testing::CapturedLog log;
  EXPECT_FALSE(update(std::nullopt));
  EXPECT_FALSE(update(Value("")));
  EXPECT_THAT(log.lines, IsEmpty());
  // The writer must not create the default folder itself.
  EXPECT_FALSE(root_.exists("/var/lib/prometheus"));
}

// A node exporter installed while runs go on: the folder found missing is
// looked for again once asked (at the next pass), not at each run.
TEST_F(RunMetricsWriterTest, AMissingDefaultFolderIsLookedForAgainWhenAsked) {
  // This first update makes the writer remember that the folder is missing, so it has to come
  // before the folder is created.
  EXPECT_FALSE(update(std::nullopt));
  root_.makeDirs("/var/lib/prometheus/node-exporter");
  EXPECT_FALSE(update(std::nullopt)) << "not looked for again yet";
  EXPECT_FALSE(root_.exists(kDefaultMetricsFile));
  root_.makeDirs("/srv/metrics");
  EXPECT_TRUE(update(Value("/srv/metrics/tolvern.prom"))) << "a place of its own is looked for";
  writer_.lookForTheFolderAgain();
  EXPECT_TRUE(update(std::nullopt));
  EXPECT_TRUE(root_.exists(kDefaultMetricsFile));
}

TEST_F(RunMetricsWriterTest, TheDefaultFolderGetsTheFileAndAnotherPlaceItsOwn) {
  root_.makeDirs("/var/lib/prometheus/node-exporter");
  root_.makeDirs("/srv/metrics");
  testing::CapturedLog log;
  EXPECT_TRUE(update(std::nullopt));
  EXPECT_THAT(root_.readFile(kDefaultMetricsFile), HasSubstr("tolvern_job_enabled{job_id=\"j\""));
  struct stat st;
  // The mode is read from `st` next, so a failed `stat` must end the test.
  ASSERT_EQ(stat(root_.at(kDefaultMetricsFile).c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the file
  // must be exactly 0644: readable by other users, writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(update(Value("/srv/metrics/tolvern.prom")));
  EXPECT_TRUE(root_.exists("/srv/metrics/tolvern.prom"));
  // The default folder exists at this point, so the false result comes from the empty setting, and
  // it must pass without a log line.
  EXPECT_FALSE(update(Value("")));
  EXPECT_THAT(log.lines, IsEmpty());
}

// A folder someone else could change, or reached through a link, is
// refused with one line (once while it lasts), and nothing is written.
TEST_F(RunMetricsWriterTest, AFolderThatCannotBeTrustedIsRefusedOnce) {
  root_.makeDirs("/srv/open", 0777);
  // `chmod` is not subject to the umask, which can take write bits away when a directory is
  // created.
  ASSERT_EQ(chmod(root_.at("/srv/open").c_str(), 0777), 0);
  root_.makeDirs("/srv/real");
  // The link leads to an existing ordinary folder, so the link itself is the only ground for
  // refusal.
  ASSERT_EQ(symlink(root_.at("/srv/real").c_str(), root_.at("/srv/link").c_str()), 0);
  struct Case {
    const char* setting;
    const char* said;
  } cases[] = {
      {"/srv/open/tolvern.prom", "/srv/open: it is writable by group or others"},
      {"/srv/link/tolvern.prom", "/srv/link is a symbolic link"},
      {"/srv/missing/tolvern.prom", "/srv/missing: No such file or directory"},
      {"tolvern.prom", "must be an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    // The log starts empty for each case while the writer stays the same, so each new reason must
    // be logged even though another was logged just before.
    testing::CapturedLog log;
    EXPECT_FALSE(update(Value(c.setting)));
    // The second update fails in the same way and must add no line, which the single expected
    // element below verifies.
    EXPECT_FALSE(update(Value(c.setting)));
    ASSERT_THAT(log.lines, ElementsAre(HasSubstr(c.said)));
    EXPECT_THAT(log.lines[0], ::testing::StartsWith("Not writing the run metrics: "));
  }
  EXPECT_FALSE(root_.exists("/srv/open/tolvern.prom"));
  // A write that followed the link would have landed in the real folder, so that is where to look
  // for it.
  EXPECT_FALSE(root_.exists("/srv/real/tolvern.prom"));
}

}  // namespace
}  // namespace tolvern
