// The run metrics' textfile as the real TolvernTool writes it in a
// temporary root: after the runs of -X, Prometheus' readers (promtool and
// python3-prometheus-client) take the file and find each job's last run as
// the run journal holds it; without the node exporter's folder nothing is
// written, and a run is the same with or without the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "jobs/run_journal.h"
#include "jobs/run_metrics.h"
#include "platform/calendar_date.h"
#include "testsupport/metrics_parsers.h"
#include "testsupport/run_process.h"
#include "tool/tool_e2e_fixture.h"

namespace tolvern {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunOptions;
using testing::RunResult;

class RunMetricsE2E : public testing::ToolE2EFixture {
 protected:
  RunResult runAll() const { return runTool({"-X"}); }

  // A journal that cannot be read is reported as a failure with its error, yet an empty list is
  // returned, so the caller's check on the number of runs is what stops the test.
  std::vector<RunRecord> journalRuns() const {
    std::string error;
    std::optional<std::vector<RunRecord>> runs =
        RunJournal(RunJournal::defaultPath()).readRuns(&error);
    EXPECT_TRUE(runs) << error;
    return runs.value_or(std::vector<RunRecord>{});
  }

  // The journal's dates count from the reference instant, so the constant shifts them to Unix
  // time. The text must match the parsed samples character for character, hence exactly three
  // decimals: a fraction of half a second ends in ".500".
  static std::string unixTime(double referenceSeconds) {
    char text[64];
    snprintf(text, sizeof text, "%.3f", referenceSeconds + kReferenceInstantUnixSeconds);
    return text;
  }
};

TEST_F(RunMetricsE2E, AfterEachRunTheTextfileShowsEveryJobsLastRun) {
  root_.makeDirs("/var/lib/prometheus/node-exporter");
  Dictionary quoted = shellJob("ok", "Interval", Array{1}, "true");
  // Quotes in a label value must be escaped in the exposition format; finding the plain name in
  // the parsed samples below shows that the escaping survives the round trip.
  quoted.set("name", "Say \"hi\"");
  Dictionary disabled = shellJob("off", "Interval", Array{1}, "true");
  disabled.set("enabled", false);
  // The shell kills itself through $$, so this job ends by a signal and has no exit status, unlike
  // the one that exits with 3.
  storeJobs(Array{quoted, shellJob("fails", "Interval", Array{1}, "exit 3"),
                  shellJob("killed", "Interval", Array{1}, "kill -KILL $$"), disabled});
  RunResult result = runAll();
  // One job fails and one is killed, yet the command itself still succeeds.
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("metrics")));

  const std::string file = root_.at(kDefaultMetricsFile);
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0) << "no " << file;
  // The mask keeps the set-id and sticky bits in the comparison as well, so the mode must be
  // exactly 0644, readable by a collector that is not root.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  testing::ExpositionCheck check = testing::checkExposition(file);
  EXPECT_TRUE(check.promtoolPassed) << check.promtoolOutput;
  // Fatal, unlike the promtool check, because every sample compared below comes from the Python
  // parse.
  ASSERT_TRUE(check.pythonParsed) << check.pythonErrors;

  std::vector<RunRecord> runs = journalRuns();
  // Four jobs are stored but the disabled one does not run, which leaves three records.
  ASSERT_EQ(runs.size(), 3u);
  const std::string ok = "job_id=ok,job_name=Say \"hi\"";
  const std::string fails = "job_id=fails,job_name=Job fails";
  const std::string killed = "job_id=killed,job_name=Job killed";
  for (const RunRecord& run : runs) {
    SCOPED_TRACE(run.start.jobID);
    // The end is optional in a record and is dereferenced below, so a run without one must stop
    // here.
    ASSERT_TRUE(run.end);
    const std::string labels = run.start.jobID == "ok" ? ok : run.start.jobID == "fails" ? fails : killed;
    EXPECT_THAT(check.samples, HasSubstr("tolvern_job_last_run_start_timestamp_seconds{" + labels +
                                         "} " + unixTime(run.start.startDate) + "\n"));
    EXPECT_THAT(check.samples, HasSubstr("tolvern_job_last_run_end_timestamp_seconds{" + labels +
                                         "} " + unixTime(run.end->endDate) + "\n"));
  }
  // The closing newline pins the whole value: "3.000\n" would not match a longer number.
  for (const char* line : {"tolvern_job_last_run_success{job_id=ok,job_name=Say \"hi\"} 1.000\n",
                           "tolvern_job_last_run_success{job_id=fails,job_name=Job fails} 0.000\n",
                           "tolvern_job_last_run_success{job_id=killed,job_name=Job killed} 0.000\n",
                           "tolvern_job_last_run_result{job_id=fails,job_name=Job fails,result=failed} 1.000\n",
                           "tolvern_job_last_run_result{job_id=killed,job_name=Job killed,result=killed} 1.000\n",
                           "tolvern_job_last_run_exit_status{job_id=fails,job_name=Job fails} 3.000\n",
                           "tolvern_job_last_run_paused_seconds{job_id=fails,job_name=Job fails} 0.000\n",
                           "tolvern_job_enabled{job_id=off,job_name=Job off} 0.000\n"})
    EXPECT_THAT(check.samples, HasSubstr(line));
  // No exit status is made up for a killed job: the sample is absent, not zero. The text stops
  // after the id so that it matches whatever labels follow.
  EXPECT_THAT(check.samples, Not(HasSubstr("tolvern_job_last_run_exit_status{job_id=killed")));
  // A job that never ran still shows its enabled state, but has no last-run result.
  EXPECT_THAT(check.samples, Not(HasSubstr("tolvern_job_last_run_success{job_id=off")));
}

// The setting moves the file or turns it off; without the node exporter's
// folder a run writes nothing and says nothing of it.
TEST_F(RunMetricsE2E, TheSettingPlacesTheFileAndNoFolderMeansNoFile) {
  storeJobs(Array{shellJob("ok", "Interval", Array{1}, "true")});
  RunResult result = runAll();
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  EXPECT_THAT(result.err, Not(HasSubstr("metrics")));
  // Checking the parent folder also shows that the run did not create part of the path.
  EXPECT_FALSE(root_.exists("/var/lib/prometheus"));

  root_.makeDirs("/srv/metrics");
  Preferences::shared().setValue(kMetricsFileKey, Value("/srv/metrics/maintenance.prom"));
  // A new id has no earlier run, so this second -X finds it due.
  storeJobs(Array{shellJob("again", "Interval", Array{1}, "true")});
  result = runAll();
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  // This reads the raw file, where label values are quoted and the value is a bare 1, not the
  // parsed form with 1.000 used in the test above.
  EXPECT_THAT(root_.readFile("/srv/metrics/maintenance.prom"),
              HasSubstr("tolvern_job_last_run_success{job_id=\"again\",job_name=\"Job again\"} 1\n"));
}

}  // namespace
}  // namespace tolvern
