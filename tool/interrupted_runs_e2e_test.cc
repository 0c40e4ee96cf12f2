// Runs the real TolvernTool in a temporary root and kills it with SIGKILL in
// the middle of its jobs, its whole process group at once (as the service
// manager ends a killed daemon's jobs with it): every run it started must
// come out with an end or with "was interrupted" in the history, and the
// job must run again.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jobs/run_journal.h"
#include "platform/calendar_date.h"
#include "platform/task.h"
#include "platform/token_store.h"
#include "platform/unique_fd.h"
#include "testsupport/run_process.h"
#include "tool/tool_e2e_fixture.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testing::RunOptions;
using testing::RunResult;

class InterruptedRunsE2E : public testing::ToolE2EFixture {
 protected:
  // Starts the tool as the leader of a process group of its own, which its
  // jobs join, without waiting for it.
  std::unique_ptr<Task> startTool(std::vector<std::string> args, const std::string& input = "") {
    auto task = std::make_unique<Task>();
    task->setLaunchPath(testing::builtProgram("TolvernTool"));
    task->setArguments(std::move(args));
    task->setEnvironment(toolEnvironment());
    task->setNewSession(true);
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    task->setStandardInput(fds[0]);
    close(fds[0]);
    std::string error;
    EXPECT_TRUE(task->launch(&error)) << error;
    return task;
  }

  // The tool and its jobs, at once, and waits until every process of the
  // group has ended: a child caught between its clone and its exec still
  // holds the tool's descriptors, the runner's liveness lock among them,
  // for as long as it takes to die, which the tool's own end does not wait
  // for (a service manager waits for every process of the service).
  static void killGroup(Task& tool) {
    const pid_t group = tool.processIdentifier();
    ASSERT_EQ(kill(-group, SIGKILL), 0);
    tool.waitUntilExit();
    EXPECT_TRUE(waitUntil([&] { return !groupHasLiveProcess(group); }, 10));
  }

  // Whether a process of group `group` has not yet ended (zombies have).
  static bool groupHasLiveProcess(pid_t group) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // Read as one call: a process may end while it is read.
      UniqueFd fd(open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC));
      char buffer[1024];
      ssize_t got = fd ? read(fd.get(), buffer, sizeof buffer - 1) : -1;
      if (got <= 0) continue;
      const std::string stat(buffer, static_cast<size_t>(got));
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      char state = '?';
      pid_t parent = 0, processGroup = 0;
      fields >> state >> parent >> processGroup;
      if (processGroup == group && state != 'Z' && state != 'X') return true;
    }
    return false;
  }

  std::vector<RunRecord> journalRuns() const {
    RunJournal journal(root_.at("/var/lib/tolvern/runs"));
    std::string error;
    std::optional<RunJournal::Exclusive> exclusive = journal.lockExclusively(&error);
    EXPECT_TRUE(exclusive) << error;
    if (!exclusive) return {};
    std::optional<std::vector<RunRecord>> runs = exclusive->read(&error);
    EXPECT_TRUE(runs) << error;
    return runs.value_or(std::vector<RunRecord>{});
  }

  // A daily job whose first run takes 30 seconds and whose later runs end
  // at once; each run adds a line to its marker.
  Dictionary slowFirstRun(const std::string& id) const {
    return shellJob(id, "Interval", Array{1},
                    "echo started >> " + marker(id) + "\nif [ \"$(wc -l < " + marker(id) +
                        ")\" -eq 1 ]; then exec sleep 30; fi");
  }

  bool markerHas(const std::string& id, const std::string& text, double seconds) {
    return waitUntil([&] { return root_.readFile("/jobs/" + id) == text; }, seconds);
  }
};

// Killed in the middle of a job, -X or -x leaves the run to the next
// runner, which records it once as interrupted and runs the job again.
TEST_F(InterruptedRunsE2E, AKilledRunnersRunIsRecordedAsInterruptedAndRunAgain) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool authorized;
  };
  const Case cases[] = {{"-X", {"-X"}, false}, {"-x", {"-x"}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::removeTree(root_.at("/var/lib/tolvern"));
    unlink(marker("long").c_str());
    unlink(logPath("long").c_str());
    storeJobs(Array{slowFirstRun("long")});
    Preferences::shared().setValue("Job History", std::nullopt);
    ASSERT_TRUE(Preferences::shared().synchronize());

    std::unique_ptr<Task> tool = startTool(c.args, c.authorized ? authorizationForm() + "long" : "");
    ASSERT_TRUE(markerHas("long", "started\n", 15));
    killGroup(*tool);

    RunResult next = runTool({"-X"});
    EXPECT_EQ(next.exitStatus(), 0) << next.err;
    EXPECT_EQ(root_.readFile("/jobs/long"), "started\nstarted\n");
    std::vector<RunRecord> runs = journalRuns();
    ASSERT_THAT(runs, SizeIs(2));
    ASSERT_TRUE(runs[0].end && runs[1].end);
    EXPECT_EQ(runs[0].end->result, RunOutcome::Interrupted);
    EXPECT_EQ(runs[1].end->result, RunOutcome::Succeeded);
    EXPECT_THAT(storedHistory(),
                ElementsAre("Job long was interrupted (started " +
                                CalendarDate(runs[0].start.startDate).description() + ")",
                            "Starting job Job long", "Job long completed"));

    // Nothing is left for the runner after that one.
    next = runTool({"-X"});
    EXPECT_EQ(next.exitStatus(), 0) << next.err;
    EXPECT_THAT(storedHistory(), SizeIs(3));
    EXPECT_THAT(journalRuns(), SizeIs(2));
  }
}

// Many kills in the middle of a pass of many short jobs: once a runner has
// run to its end, every run started has an end, each interrupted one its
// history entry and each other one its "completed", and every job has run
// to its end at least once (none was taken for run because its log changed).
TEST_F(InterruptedRunsE2E, ManyKillsInAPassLeaveEveryRunRecorded) {
  constexpr int kJobs = 40;
  constexpr int kKills = 20;
  Array jobs;
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "j" + std::to_string(i);
    jobs.push_back(shellJob(id, "Interval", Array{1}, "sleep 0.03\necho done >> " + marker(id)));
  }
  storeJobs(jobs);

  // Each kill falls a little after the tool has recorded a start of its
  // own (on a busy machine its first start may take far longer than a
  // job), anywhere in that job or the next ones.
  std::mt19937 random(17);
  std::uniform_int_distribution<int> delayMs(0, 60);
  for (int kill = 0; kill < kKills; ++kill) {
    const size_t startsBefore = journalRuns().size();
    std::unique_ptr<Task> tool = startTool({"-X"});
    waitUntil([&] { return journalRuns().size() > startsBefore || !tool->isRunning(); }, 20);
    struct timespec pause = {0, delayMs(random) * 1000L * 1000L};
    nanosleep(&pause, nullptr);
    killGroup(*tool);
  }
  RunResult last = runTool({"-X"});
  ASSERT_EQ(last.exitStatus(), 0) << last.err;

  std::vector<RunRecord> runs = journalRuns();
  std::map<std::string, int> entries;
  for (const std::string& message : storedHistory()) ++entries[message];
  std::map<std::string, int> needed;  // the entries the runs call for
  std::map<std::string, RunOutcome> lastResult;
  int interrupted = 0;
  for (const RunRecord& run : runs) {
    ASSERT_TRUE(run.end) << run.start.jobName << " started at " << run.start.startDate;
    lastResult[run.start.jobID] = run.end->result;
    if (run.end->result == RunOutcome::Interrupted) {
      ++interrupted;
      ++needed[run.start.jobName + " was interrupted (started " +
               CalendarDate(run.start.startDate).description() + ")"];
    } else {
      ++needed[run.start.jobName + " completed"];
    }
  }
  for (const auto& [message, count] : needed) EXPECT_GE(entries[message], count) << message;
  EXPECT_GT(interrupted, kKills / 2) << "most kills fall in the middle of a job";
  ASSERT_THAT(lastResult, SizeIs(kJobs));
  for (const auto& [id, result] : lastResult) EXPECT_EQ(result, RunOutcome::Succeeded) << id;
}

}  // namespace
}  // namespace tolvern
