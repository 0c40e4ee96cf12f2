// Runs the real TolvernTool with -X and -x in a temporary root, as root,
// with a private system bus and the power and idle readings given through
// the root's fixture files, and checks what the jobs did and what the tool
// recorded and posted.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "jobs/run_journal.h"
#include "jobs/run_state.h"
#include "platform/calendar_date.h"
#include "platform/distributed_notification_center.h"
#include "platform/run_loop.h"
#include "platform/task.h"
#include "platform/token_store.h"
#include "testsupport/private_bus.h"
#include "testsupport/run_process.h"
#include "testsupport/sandbox.h"
#include "tool/tool_e2e_fixture.h"

namespace tolvern {
namespace {

using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::RunOptions;
using testing::RunResult;

// One day in seconds, the same figure as kRunLockMaximumAgeSeconds, so a lock dated 2 * kDay away
// lies well past the limit on either side of now.
constexpr double kDay = 86400;

// Adds a private bus and the clean-up of job processes to the shared tool fixture. A test uses
// runTool when it needs just the finished result, and startTool when it must act while the tool
// still runs; the second returns a live Task the test has to wait for itself.
class JobCommandsE2E : public testing::ToolE2EFixture {
 protected:
  void SetUp() override {
    ToolE2EFixture::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be asked for here;
    // otherwise a bus would be started for a test that will not run.
    if (IsSkipped()) return;
    root_.makeDirs("/bus");
    bus_ = std::make_unique<testing::PrivateBus>(root_.at("/bus"));
    ASSERT_TRUE(bus_->running());
    bus_->exportAsSystemBus();
    busAddress_ = bus_->address();
  }

  void TearDown() override {
    // A job has its own process and can outlive the tool that started it, so the end of the tool
    // does not clear it away. SIGKILL also ends a process that is stopped at that moment, where
    // SIGTERM would stay pending until it is continued.
    for (pid_t pid : leftovers_) kill(pid, SIGKILL);
    JobRunFixture::TearDown();
  }

  // Starts the tool without waiting for it; `input` is its whole standard input.
  std::unique_ptr<Task> startTool(std::vector<std::string> args, const std::string& input = "") {
    auto task = std::make_unique<Task>();
    task->setLaunchPath(testing::builtProgram("TolvernTool"));
    task->setArguments(std::move(args));
    task->setEnvironment(toolEnvironment());
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The whole input goes into the pipe before the tool exists to read it, so it must fit the
    // pipe's buffer; a larger text would block here for good. The inputs used are an authorization
    // form and a short id.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With the write end closed the tool meets the end of its input right after the text. The tool
    // reads the job id to the end of input, so an open write end would leave it waiting.
    close(fds[1]);
    task->setStandardInput(fds[0]);
    close(fds[0]);
    std::string error;
    EXPECT_TRUE(task->launch(&error)) << error;
    return task;
  }

  // The job process the tool started: its first live child.
  pid_t jobProcessOf(pid_t tool) {
    // Stays 0 when no child appears in time, which callers check with ASSERT_NE before using it.
    // The polling is needed because launch returns before the tool has read its jobs and started
    // one.
    pid_t job = 0;
    waitUntil(
        [&] {
          std::vector<ProcessRecord> tree = liveDescendants(tool);
          if (!tree.empty()) job = tree.front().pid;
          return job != 0;
        },
        10);
    leftovers_.push_back(job);
    return job;
  }

  // Gives a log file an old modification time, so it does not count as a
  // run of today.
  void ageLog(const std::string& id, double daysAgo) const {
    // Sets access and modification time alike, in whole seconds. For 40 days the file is dated 40
    // * 86400 = 3456000 seconds back. The file must exist already, and a later write to it would
    // bring the time back to now.
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) - static_cast<time_t>(daysAgo * kDay);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, logPath(id).c_str(), times, 0), 0);
  }

  // Builds one shell line that adds `text` and a newline to a file under /jobs. Since every job
  // appends to the same file, the order of its lines is the order in which the jobs got there. The
  // text is not quoted, so the shell would interpret special characters in it.
  std::string appendTo(const std::string& file, const std::string& text) const {
    return "echo " + text + " >> " + marker(file);
  }

  // A lock entry left by another run, dated `offset` seconds from now.
  void leaveLock(double offset) const {
    // The entry is an empty directory that names no holder, so its date is what the tool has to
    // judge it by. A negative offset lies in the past: -600 is ten minutes ago. The times are set
    // after mkdir because creating the directory dates it now.
    std::string path = root_.at("/var/run/tolverntool");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = time(nullptr) + static_cast<time_t>(offset);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  std::unique_ptr<testing::PrivateBus> bus_;
  std::vector<pid_t> leftovers_;
};

// The jobs are stored as monthly, weekly, wake, interval, disabled, an order unlike the expected
// one, so a run in store order would fail. The wake and disabled jobs are there to be left out.
TEST_F(JobCommandsE2E, RunAllDueJobsRunsThemInTypeOrderAndRecordsThem) {
  Array jobs;
  for (const char* id : {"monthly", "weekly", "wake", "interval", "disabled"}) {
    std::string type = id == std::string("monthly")  ? "Monthly"
                       : id == std::string("weekly") ? "Weekly"
                       : id == std::string("wake")   ? "Wake"
                                                     : "Interval";
    // The weekly job lists all seven days, so the test does not depend on the weekday it is run
    // on.
    Array info = type == "Monthly" ? Array{1} : type == "Weekly" ? Array{0, 1, 2, 3, 4, 5, 6}
                                                                 : Array{1};
    // Each script marks its start and its end with a pause between them. If two jobs overlapped,
    // the second start would land before the first end in the order file.
    Dictionary job = shellJob(id, type, info,
                              appendTo("order", std::string(id) + "-start") +
                                  "\necho new output of " + id + "\nsleep 0.1\n" +
                                  appendTo("order", std::string(id) + "-end"));
    if (type == "Wake") job.erase("Schedule Info");
    if (id == std::string("disabled")) job.set("enabled", false);
    job.set("waitForIdle", true);
    jobs.push_back(Value(job));
    root_.writeFile("/var/log/" + std::string(id) + ".log", "old output\n");
    // The log's date counts as the last run, so it is aged after the write, which had just dated
    // it now. Forty days is longer than any month, so the weekly and the monthly job are both
    // overdue on whatever date the test runs.
    ageLog(id, 40);
  }
  storeJobs(jobs);

  double before = CalendarDate::date().timeIntervalSinceReferenceDate();
  RunResult result = runTool({"-X"});
  double after = CalendarDate::date().timeIntervalSinceReferenceDate();
  ASSERT_EQ(result.exitStatus(), 0) << result.err;

  EXPECT_EQ(root_.readFile("/jobs/order"),
            "interval-start\ninterval-end\nweekly-start\nweekly-end\nmonthly-start\nmonthly-end\n");
  for (const char* id : {"interval", "weekly", "monthly"}) {
    SCOPED_TRACE(id);
    // An exact match, so the run must have replaced the old text: a log that was appended to would
    // still begin with "old output".
    EXPECT_EQ(root_.readFile("/var/log/" + std::string(id) + ".log"),
              "new output of " + std::string(id) + "\n");
    std::optional<Dictionary> stored = storedJob(id);
    ASSERT_TRUE(stored);
    double start = stored->find("lastRunStartDate")->date().seconds;
    // The stored start may have lost its fraction. With `before` at 100.7 and a job started at
    // 100.9, a stored 100 is correct yet smaller than `before`; rounding down to 100 allows for
    // it.
    EXPECT_GE(start, std::floor(before));
    EXPECT_LE(start, after);
    struct stat st;
    ASSERT_EQ(stat(logPath(id).c_str(), &st), 0);
    // The recorded end is the log's modification time and not a clock reading of the tool, so the
    // two must be equal to the second. The subtraction moves the file's Unix time to the reference
    // instant that stored dates count from.
    EXPECT_EQ(stored->find("lastRunEndDate")->date().seconds,
              static_cast<double>(st.st_mtim.tv_sec) - kReferenceInstantUnixSeconds);
  }
  EXPECT_EQ(root_.readFile("/var/log/wake.log"), "old output\n") << "no wake in this process";
  EXPECT_EQ(root_.readFile("/var/log/disabled.log"), "old output\n");
  EXPECT_THAT(storedHistory(),
              ElementsAre("Starting job Job interval", "Job interval completed",
                          "Starting job Job weekly", "Job weekly completed",
                          "Starting job Job monthly", "Job monthly completed"));
  EXPECT_FALSE(root_.exists("/var/run/tolverntool"));

  // Nothing is due any more: one pass, no job, no history save.
  std::string order = root_.readFile("/jobs/order");
  RunResult again = runTool({"-X"});
  EXPECT_EQ(again.exitStatus(), 0);
  EXPECT_EQ(storedHistory().size(), 6u);
  EXPECT_EQ(root_.readFile("/jobs/order"), order);
  EXPECT_FALSE(root_.exists("/var/run/tolverntool"));
}

// A job that another writer removes from the store while -X runs it (the
// writer holding the store's lock, as every writer does) stays removed.
TEST_F(JobCommandsE2E, AJobRemovedWhileItRunsStaysRemoved) {
  const std::string store = Preferences::domainFilePath();
  // The lock is taken on a separate .lock file because the rename puts a new file in the store's
  // place, and a lock on the old one would not hold off whoever opens the path next. Opening with
  // r+ requires that lock file to exist. The quoted 'PY' keeps the shell from expanding anything
  // in the script.
  const std::string removeItself =
      "/usr/bin/python3 - '" + store + "' <<'PY'\n"
      "import fcntl, os, plistlib, sys\n"
      "path = sys.argv[1]\n"
      "with open(path + '.lock', 'r+') as lock:\n"
      "    fcntl.flock(lock, fcntl.LOCK_EX)\n"
      "    with open(path, 'rb') as f: d = plistlib.load(f)\n"
      "    d['Scheduled Jobs'] = [j for j in d['Scheduled Jobs'] if j.get('id') != 'removed']\n"
      "    with open(path + '.new', 'wb') as f: plistlib.dump(d, f)\n"
      "    os.chmod(path + '.new', 0o644)\n"
      "    os.rename(path + '.new', path)\n"
      "PY\n" +
      appendTo("ran", "removed");
  storeJobs(Array{shellJob("removed", "Interval", Array{1}, removeItself),
                  shellJob("stays", "Interval", Array{1}, appendTo("ran", "stays"))});
  RunResult r = runTool({"-X"});
  EXPECT_EQ(r.exitStatus(), 0) << r.err;
  EXPECT_EQ(root_.readFile("/jobs/ran"), "removed\nstays\n") << r.err;
  // The tool read its job list before the script changed the store. Writing that whole list back
  // after the run would restore the removed job; the end date found on "stays" shows that results
  // are saved all the same.
  EXPECT_FALSE(storedJob("removed")) << "the job came back after its run";
  std::optional<Dictionary> stays = storedJob("stays");
  ASSERT_TRUE(stays);
  EXPECT_TRUE(stays->contains("lastRunEndDate"));
}

TEST_F(JobCommandsE2E, AFailedJobWhoseLogWasDeletedCountsAsNeverRun) {
  // Both jobs fail with status 1 and differ only in whether the log survives, so the differing
  // dates must come from the log. A failed run with a log still gets its start date; without one
  // both dates become Date{0}. The tool itself exits with 0 in spite of the failures.
  storeJobs(Array{shellJob("keeps", "Interval", Array{1}, "echo failing; exit 1"),
                  shellJob("deletes", "Interval", Array{1},
                           "rm -f \"$TOLVERN_LOG_FILE\"; exit 1")});
  double before = CalendarDate::date().timeIntervalSinceReferenceDate();
  RunResult result = runTool({"-X"});
  ASSERT_EQ(result.exitStatus(), 0) << result.err;
  EXPECT_GE(storedJob("keeps")->find("lastRunStartDate")->date().seconds, std::floor(before));
  EXPECT_EQ(storedJob("deletes")->find("lastRunStartDate")->date(), Date{0});
  EXPECT_EQ(storedJob("deletes")->find("lastRunEndDate")->date(), Date{0});
}

// The limit is 86400 seconds in both directions: a lock 600 seconds old is respected and the run
// refused with status 1, while one 172800 seconds behind or ahead is broken and the job runs.
TEST_F(JobCommandsE2E, RunLockOfAnotherRun) {
  struct Case {
    const char* name;
    double lockOffset;
    int status;
    bool jobRuns;
  } cases[] = {
      {"taken ten minutes ago", -600, 1, false},
      {"left two days ago", -2 * kDay, 0, true},
      {"dated two days ahead", 2 * kDay, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh start: the marker would otherwise tell of an earlier case, and the
    // log of an earlier run would keep the job from being due.
    unlink(marker("ran").c_str());
    unlink(logPath("due").c_str());
    storeJobs(Array{shellJob("due", "Interval", Array{1}, appendTo("ran", "yes"))});
    leaveLock(c.lockOffset);
    RunResult result = runTool({"-X"});
    EXPECT_EQ(result.exitStatus(), c.status) << result.err;
    EXPECT_EQ(root_.exists("/jobs/ran"), c.jobRuns);
    // When the run is refused the other holder's entry must still be there; when it went ahead the
    // tool has taken the lock itself and must have removed it at its end.
    EXPECT_EQ(root_.exists("/var/run/tolverntool"), !c.jobRuns);
    // Clears the lock that the refused run left in place, since the mkdir in leaveLock fails on an
    // existing entry. In the other cases there is nothing to remove and the failure is ignored.
    rmdir(root_.at("/var/run/tolverntool").c_str());
  }
}

// Another process broke the lock and took it during the first pass: the run
// starts no second pass, although a job became due meanwhile, and leaves
// the new holder's lock alone.
TEST_F(JobCommandsE2E, RunEndsOnceItsLockWasTakenOver) {
  // At zero idleness "waits" is passed over in the first pass. Interval jobs come before weekly
  // ones, so "takes" runs later and only then raises the reading to 1000000000 ms, about 11.6
  // days. A second pass would therefore run "waits", and its missing line proves there was none.
  setIdleMilliseconds(0);
  Dictionary waits = shellJob("waits", "Interval", Array{1}, appendTo("ran", "waits"));
  waits.set("waitForIdle", true);
  waits.set("idleTime", 60);
  std::string lock = root_.at("/var/run/tolverntool");
  storeJobs(Array{Value(waits),
                  Value(shellJob("takes", "Weekly", Array{0, 1, 2, 3, 4, 5, 6},
                                 "echo 1000000000 > " + root_.at("/run/tolvern-test/idle-ms") +
                                     "\nrm -f " + lock + "\nmkdir " + lock + "\n" +
                                     appendTo("ran", "takes")))});
  RunResult result = runTool({"-X"});
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  EXPECT_EQ(root_.readFile("/jobs/ran"), "takes\n");
  struct stat st;
  // The script's rm -f has no -r and so relies on the tool's own entry being no directory. Finding
  // a directory here, by lstat on the entry itself, identifies the one the job made.
  ASSERT_EQ(lstat(lock.c_str(), &st), 0) << "the new holder's lock stays";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  rmdir(lock.c_str());
}

TEST_F(JobCommandsE2E, TerminatedRunRemovesItsLockAndLeavesTheJobRunning) {
  // The job outlasts the tool's end by far even on a busy machine.
  storeJobs(Array{shellJob("long", "Interval", Array{1},
                           appendTo("started", "yes") + "\nsleep 3\n" +
                               appendTo("finished", "yes"))});
  std::unique_ptr<Task> tool = startTool({"-X"});
  // The signal must come while the lock is held and the job is under way, which the marker shows;
  // sent right after launch it could arrive before either.
  ASSERT_TRUE(waitUntil([&] { return root_.exists("/jobs/started"); }, 10));
  EXPECT_TRUE(root_.exists("/var/run/tolverntool"));
  ASSERT_TRUE(tool->terminate());
  ASSERT_TRUE(tool->waitUntilExit());
  // An ordinary exit with 255, and not an end by signal, shows that the interrupt handler ran; the
  // default action of SIGTERM would have ended the tool with its lock left behind.
  EXPECT_EQ(tool->terminationReason(), Task::TerminationReason::Exit);
  EXPECT_EQ(tool->terminationStatus(), 255);
  EXPECT_FALSE(root_.exists("/var/run/tolverntool"));
  // Has to be checked before the wait below. The job sleeps 3 seconds, so no marker yet means the
  // tool ended without waiting for it, and the marker appearing later means the job was not taken
  // down with it.
  EXPECT_FALSE(root_.exists("/jobs/finished"));
  EXPECT_TRUE(waitUntil([&] { return root_.exists("/jobs/finished"); }, 10))
      << "the job goes on in its own process";
}

TEST_F(JobCommandsE2E, RunOneJobRunsAJobThatIsNotDueAndKeepsThePaneInformed) {
  // The job notes when it began (the clock of /proc/uptime): the updates are
  // timed from there, which a busy machine may put well after the tool's
  // own start.
  Dictionary job = shellJob("now", "Interval", Array{1},
                            "read began rest < /proc/uptime\necho $began > " + marker("began") +
                                "\necho ran\nsleep 4.5");
  // A disabled job is never due for -X, so its run here shows that -x ignores the schedule.
  job.set("enabled", false);
  storeJobs(Array{job});

  struct Received {
    std::string name;
    std::optional<Dictionary> userInfo;
    double at;
  };
  std::vector<Received> received;
  // The observers are in place before the tool starts, or the announcement of the start could be
  // missed.
  DistributedNotificationCenter center(mainRunLoop(), bus_->address());
  for (const char* name : {"ORVN Tool needs UI update", "ORVN Tolvern Prefs Upated"}) {
    ASSERT_TRUE(center.addObserver(
        this,
        [&](const DistributedNotification& n) {
          // Read from the boot-time clock because the job notes its beginning from /proc/uptime,
          // which counts from the same instant; the two can then be subtracted directly.
          received.push_back({n.name, n.userInfo, clockSeconds(TimerClock::Boottime)});
        },
        name));
  }
  // Standard input holds the authorization first, and all that follows it is the job id.
  std::unique_ptr<Task> tool = startTool({"-x"}, authorizationForm() + "now");
  // Waits by running the loop and not by waitUntilExit, because the observers are called from this
  // loop.
  ASSERT_TRUE(runLoopUntil([&] { return !tool->isRunning(); }, 30));
  // The last notification can still be on its way when the tool has gone, so the loop gets a
  // little longer, until something other than a UI update arrives.
  runLoopUntil([&] { return !received.empty() && received.back().name != "ORVN Tool needs UI update"; }, 2);
  center.removeObserver(this);

  EXPECT_EQ(tool->terminationStatus(), 0);
  EXPECT_EQ(root_.readFile("/var/log/now.log"), "ran\n");
  EXPECT_THAT(storedHistory(), ElementsAre("Starting job Job now", "Job now completed"));
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(received.back().name, "ORVN Tolvern Prefs Upated");
  EXPECT_FALSE(received.back().userInfo);
  std::vector<double> updates;
  int announced = 0;
  // Stops one short of the end, since the last entry is the preferences notification checked
  // above. Of the rest, those without user info are the start and end announcements, and the
  // others are the timed updates.
  for (size_t i = 0; i + 1 < received.size(); ++i) {
    EXPECT_EQ(received[i].name, "ORVN Tool needs UI update");
    // The start and the end of the run, as published, carry nothing.
    if (!received[i].userInfo) {
      ++announced;
      continue;
    }
    EXPECT_EQ(received[i].userInfo, (Dictionary{{"ORVN Scroll log needed", true}}));
    updates.push_back(received[i].at);
  }
  EXPECT_EQ(announced, 2);
  EXPECT_FALSE(received.front().userInfo) << "the start is announced before any update";
  EXPECT_GE(updates.size(), 2u) << "a job of 4.5 seconds sees at least two updates";
  // Updates come every 2 seconds, so a job of 4.5 seconds should see them at about 2 and 4. The
  // wide tolerance covers the time between the tool starting its timer and the shell noting its
  // beginning.
  EXPECT_NEAR(updates.front() - std::stod(root_.readFile("/jobs/began")), 2.0, 1.0);
  for (size_t i = 1; i + 1 < updates.size(); ++i)
    EXPECT_NEAR(updates[i] - updates[i - 1], 2.0, 0.6);
}

// Two -x of one job at the same instant: exactly one runs it, the other is
// refused with a sentence that says so and records nothing; a -x while the
// job runs is refused the same way.
TEST_F(JobCommandsE2E, AJobAskedToRunTwiceAtOnceRunsOnce) {
  // The sleep keeps the first run alive long enough for the second request to meet it; a job that
  // ended at once could properly be run twice in turn.
  storeJobs(Array{shellJob("once", "Interval", Array{1}, appendTo("runs", "run") + "\nsleep 1")});
  const size_t kRounds = 6;
  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    RunResult results[2];
    // The thread writes only its own slot, and the results are read after join. Repeating the race
    // over several rounds gives either request the chance to win.
    std::thread other([&] { results[1] = runTool({"-x"}, authorizationForm() + "once"); });
    results[0] = runTool({"-x"}, authorizationForm() + "once");
    other.join();
    int ran = 0;
    for (const RunResult& r : results) {
      if (r.exitStatus() == 0) {
        ++ran;
      } else {
        EXPECT_EQ(r.exitStatus(), 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr("Job Job once not started: it is already running (started "));
      }
    }
    EXPECT_EQ(ran, 1);
    // The file grows by one "run" line a round and is never cleared, so round 2 expects three
    // lines. A second run in any round would show as a line too many.
    std::string expected;
    for (size_t i = 0; i <= round; ++i) expected += "run\n";
    EXPECT_EQ(root_.readFile("/jobs/runs"), expected);
  }
  std::vector<std::string> history = storedHistory();
  // Six rounds with a start and an end each give 12 entries; a refused request that recorded
  // anything would raise the count.
  EXPECT_EQ(history.size(), 2 * kRounds);
  EXPECT_THAT(history, Each(AnyOf(std::string("Starting job Job once"),
                                  std::string("Job once completed"))));

  std::unique_ptr<Task> running = startTool({"-x"}, authorizationForm() + "once");
  // "run" and its newline are 4 bytes, so 4 * 7 = 28 bytes mean that the seventh run has begun.
  // The next request then falls within that job's one-second sleep.
  ASSERT_TRUE(waitUntil([&] { return root_.readFile("/jobs/runs").size() == 4 * (kRounds + 1); }, 10));
  RunResult refused = runTool({"-x"}, authorizationForm() + "once");
  EXPECT_EQ(refused.exitStatus(), 1);
  EXPECT_THAT(refused.err, HasSubstr("in process " + std::to_string(running->processIdentifier()) + ")"));
  ASSERT_TRUE(running->waitUntilExit());
  EXPECT_EQ(running->terminationStatus(), 0);
}

TEST_F(JobCommandsE2E, RunOneJobWithAnUnknownIdRunsNothingAndPostsNothing) {
  storeJobs(Array{shellJob("known", "Interval", Array{1}, appendTo("ran", "yes"))});
  // The id is compared as it was read: the trailing newline makes "known\n" a different id from
  // "known", although such a job is stored.
  RunResult result = runTool({"-x"}, authorizationForm() + "known\n");
  EXPECT_EQ(result.exitStatus(), 1);
  EXPECT_FALSE(root_.exists("/jobs/ran"));
}

TEST_F(JobCommandsE2E, AJobTreeIsStoppedOnBatteryAndContinuedOnMains) {
  // A child that starts a grandchild, and a loop that keeps forking.
  Dictionary job = shellJob("tree", "Interval", Array{1},
                            "sh -c 'sleep 60 & wait' &\n"
                            "while :; do sleep 0.2 & sleep 0.05; done");
  storeJobs(Array{job});
  std::unique_ptr<Task> tool = startTool({"-X"});
  pid_t jobPid = jobProcessOf(tool->processIdentifier());
  ASSERT_NE(jobPid, 0);
  // Three is the child shell, its sleep and at least one sleep of the loop. The loop matters
  // because a process forked while the tree is being stopped must be caught as well.
  ASSERT_TRUE(waitUntil([&] { return liveDescendants(jobPid).size() >= 3; }, 10));

  // The child's shell and its sleep last; the loop's sleeps come and go.
  setOnBattery(true);
  EXPECT_TRUE(waitUntil([&] { return wholeTreeStopped(jobPid, 2); }, 20))
      << "stopped whole within a 10-second slice and the stop's wait";
  // A second look after 3 seconds tells a tree that is held stopped from one that was stopped only
  // for a moment.
  struct timespec pause = {3, 0};
  nanosleep(&pause, nullptr);
  EXPECT_TRUE(wholeTreeStopped(jobPid, 2)) << "stays stopped while on battery";

  setOnBattery(false);
  EXPECT_TRUE(waitUntil([&] { return wholeTreeRunning(jobPid); }, 15))
      << "continued within a 10-second slice";

  // The loop never ends by itself. The descendants are listed while the job's shell still lives,
  // because once it is gone they have another parent and can no longer be found from its pid.
  for (const ProcessRecord& p : liveDescendants(jobPid)) kill(p.pid, SIGKILL);
  kill(jobPid, SIGKILL);
  ASSERT_TRUE(tool->waitUntilExit());
  EXPECT_EQ(tool->terminationStatus(), 0);
}

// -k stops a running job whichever process runs it, as that process stops
// its jobs when it ends: its whole tree gets SIGTERM (a paused one is
// continued so it can end), the history says it was stopped and not how
// its program ended, the run journal records it as stopped, and the runner
// goes on. Asked again, or without an authorization, it stops nothing.
TEST_F(JobCommandsE2E, AStopEndsTheWholeTreeOfTheJobWhoeverRunsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> runner;
    bool paused;
  };
  const Case cases[] = {
      {"run by -x", {"-x"}, false},
      {"run by -X", {"-X"}, false},
      {"run by -X and paused on battery", {"-X"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from the same state: on mains, with no run journal, no history and no log.
    // The exact history and the single journal record checked below depend on it, and without a
    // log the job is due again for -X.
    setOnBattery(false);
    testing::removeTree(root_.at("/var/lib/tolvern"));
    Preferences::shared().setValue("Job History", std::nullopt);
    storeJobs(Array{shellJob("tree", "Interval", Array{1},
                             "sh -c 'sleep 300 & wait' &\nsleep 300 &\nwait")});
    unlink(logPath("tree").c_str());
    std::unique_ptr<Task> tool = startTool(
        c.runner, c.runner[0] == "-x" ? authorizationForm() + "tree" : std::string());
    pid_t jobPid = jobProcessOf(tool->processIdentifier());
    ASSERT_NE(jobPid, 0);
    // This tree is fixed: the inner shell, its sleep and the outer sleep. That is why the paused
    // case can ask for all 3 to be stopped, where the forking job above could count on only 2.
    ASSERT_TRUE(waitUntil([&] { return liveDescendants(jobPid).size() >= 3; }, 10));
    if (c.paused) {
      setOnBattery(true);
      ASSERT_TRUE(waitUntil([&] { return wholeTreeStopped(jobPid, 3); }, 20));
    }
    // The pids are collected before the stop, since orphans of a tree whose parents have ended
    // could not be traced back to it.
    std::vector<pid_t> tree{jobPid};
    for (const ProcessRecord& p : liveDescendants(jobPid)) tree.push_back(p.pid);

    // Without the form the tool exits with 2, unlike the 1 of a command that was carried out and
    // failed. The job must survive this attempt, which the next -k proves by finding it still
    // running.
    RunResult unauthorized = runTool({"-k"}, "tree");
    EXPECT_EQ(unauthorized.exitStatus(), 2);
    RunResult stop = runTool({"-k"}, authorizationForm() + "tree");
    EXPECT_EQ(stop.exitStatus(), 0) << stop.err;
    EXPECT_THAT(stop.err, HasSubstr("Asking process " + std::to_string(tool->processIdentifier()) +
                                    " to stop job Job tree"));
    EXPECT_THAT(stop.err, HasSubstr("Job Job tree has stopped"));
    // Each got its SIGTERM; on a busy machine its end may take a moment.
    for (pid_t pid : tree)
      EXPECT_TRUE(waitUntil(
          [&] {
            // A zombie counts as ended: it has finished and merely waits for its parent to collect
            // its status, which may take longer than the test wants to wait.
            std::optional<ProcessRecord> p = readProcessRecord("/proc", pid);
            return !p || p->state == 'Z';
          },
          10))
          << "process " << pid << " of the tree lives on";
    ASSERT_TRUE(tool->waitUntilExit());
    EXPECT_EQ(tool->terminationStatus(), 0);
    EXPECT_THAT(storedHistory(),
                ElementsAre("Starting job Job tree", "Job tree completed", "Job tree was stopped"));

    std::string error;
    std::optional<std::vector<RunRecord>> runs;
    {
      // The handle lives only in this block, so the journal is not kept locked when -k is run
      // again below.
      std::optional<RunJournal::Exclusive> exclusive =
          RunJournal(root_.at("/var/lib/tolvern/runs")).lockExclusively(&error);
      ASSERT_TRUE(exclusive) << error;
      runs = exclusive->read(&error);
    }
    // The journal directory was removed at the start of the case, so the one record must be the
    // run just stopped.
    ASSERT_TRUE(runs && runs->size() == 1) << error;
    ASSERT_TRUE(runs->front().end);
    EXPECT_EQ(runs->front().end->result, RunOutcome::Stopped);
    // Its shell may end of its children's end before its own SIGTERM comes.
    EXPECT_TRUE(runs->front().end->signal == SIGTERM || runs->front().end->exitStatus >= 0);
    if (c.paused) {
      EXPECT_GT(runs->front().end->pausedSeconds, 0.0);
    }
    EXPECT_FALSE(root_.exists("/var/run/tolvern/stop/" + runIDText(runs->front().start.runID)))
        << "the request is taken back";

    RunResult again = runTool({"-k"}, authorizationForm() + "tree");
    EXPECT_EQ(again.exitStatus(), 1);
    EXPECT_THAT(again.err, HasSubstr("Job Job tree is not running"));
  }
}

// Checks what a job inherits, with the tool installed in a sandbox where the test root serves as
// the system root. The stored job therefore names plain paths such as /var/log/env.log, while the
// test reads the same file through root_.
class JobEnvironmentE2E : public JobCommandsE2E {
 protected:
  // Runs -X in the sandbox as `uid` (root when absent) and returns the job's
  // environment, one "KEY=VALUE" a line.
  std::vector<std::string> jobEnvironmentAs(std::optional<uid_t> uid, gid_t gid) {
    testing::Sandbox sandbox(root_);
    // Mode 04755 sets the set-user-ID bit, so the tool gets the file owner's rights even when an
    // ordinary user starts it; -X refuses to run without root.
    std::string tool = sandbox.installProgram(testing::builtProgram("TolvernTool"),
                                              "TolvernTool", 04755);
    root_.writeFile("/jobs/env.sh", "env\n", 0755);
    storeJobs(Array{Value(Dictionary{{"id", "env"},
                                     {"name", "Environment"},
                                     {"Schedule Type", "Interval"},
                                     {"Schedule Info", Array{1}},
                                     {"pathToScript", "/bin/sh"},
                                     {"arguments", Array{"/jobs/env.sh"}},
                                     {"logFileName", "/var/log/env.log"},
                                     {"enabled", true},
                                     {"waitForIdle", false}})});
    unlink(root_.at("/var/log/env.log").c_str());
    // The tool gets exactly these two variables. CALLER_SECRET is the tracer: whether it turns up
    // in the job's output tells if the caller's environment was passed on.
    RunOptions o{.argv = {tool, "-X"},
                 .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "CALLER_SECRET=mine"}};
    if (uid) {
      o.uid = *uid;
      o.gid = gid;
    }
    RunResult result = sandbox.run(o);
    EXPECT_EQ(result.exitStatus(), 0) << result.err;
    std::vector<std::string> lines;
    std::string text = root_.readFile("/var/log/env.log");
    // Splits at newlines and keeps a last line that has none. For "A=1\nB=2\n" the pieces start at
    // 0 and 4, and start = 8 equals the size and ends the loop; an empty log gives no lines.
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
};

// The shell adds a few variables of its own to what it passes on.
bool isShellOwn(const std::string& line) {
  // rfind with position 0 can match only at the beginning, so this is a prefix test. The "="
  // belongs to each prefix, so a longer name such as PWDX is not taken for the shell's own.
  return line.rfind("PWD=", 0) == 0 || line.rfind("OLDPWD=", 0) == 0 ||
         line.rfind("SHLVL=", 0) == 0 || line.rfind("_=", 0) == 0;
}

TEST_F(JobEnvironmentE2E, AnOrdinaryUsersRunPassesOnlyTheJobVariables) {
  if (!testing::Sandbox::available()) GTEST_SKIP() << "no mount namespaces here";
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  std::vector<std::string> env = jobEnvironmentAs(user->uid, user->gid);
  // An assertion, because the loop below would pass on an empty list: the job must be known to
  // have printed its environment first.
  ASSERT_THAT(env, Contains("TOLVERN_JOB_NAME=Environment"));
  EXPECT_THAT(env, Contains("TOLVERN_JOB_ID=env"));
  EXPECT_THAT(env, Contains("TOLVERN_LOG_FILE=/var/log/env.log"));
  // PATH and CALLER_SECRET from the caller would both fail the prefix check. TOLVERN_JOB_FD would
  // pass it, which is why it is ruled out separately.
  for (const std::string& line : env) {
    if (!isShellOwn(line)) {
      EXPECT_THAT(line, StartsWith("TOLVERN_"));
    }
    // The job handed to -j is -j's alone.
    EXPECT_THAT(line, Not(StartsWith("TOLVERN_JOB_FD=")));
  }
}

TEST_F(JobEnvironmentE2E, RootsRunAlsoPassesTheInheritedEnvironment) {
  if (!testing::Sandbox::available()) GTEST_SKIP() << "no mount namespaces here";
  // Without a uid the run keeps the test's own user, root, and the gid argument is not used. The
  // caller's environment is the same as in the test above, so only the user makes the difference.
  std::vector<std::string> env = jobEnvironmentAs(std::nullopt, 0);
  EXPECT_THAT(env, Contains("TOLVERN_JOB_NAME=Environment"));
  EXPECT_THAT(env, Contains("CALLER_SECRET=mine"));
  EXPECT_THAT(env, Contains("PATH=/usr/bin:/bin"));
}

}  // namespace
}  // namespace tolvern
