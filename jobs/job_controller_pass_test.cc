#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process_queries.h"
#include "jobs/job_controller.h"
#include "jobs/job_run_test_fixture.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/run_loop.h"
#include "platform/task.h"
#include "testsupport/captured_log.h"
#include "testsupport/immutable_directory.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::JobRunFixture;

// The shared order file shows overlap as well as order: a job started before the previous one
// ended would put its start line between the other's two lines.
class JobPassTest : public JobRunFixture {
 protected:
  // A job that appends "<id>-start" and "<id>-end" to the shared order file,
  // with `middle` run between them.
  Dictionary orderedJob(const std::string& id, const std::string& type, Array info,
                        const std::string& middle = "") {
    std::string order = marker("order");
    return shellJob(id, type, std::move(info),
                    "echo " + id + "-start >> " + order + "\n" + middle + "\necho " + id +
                        "-end >> " + order);
  }

  std::vector<std::string> order() const {
    std::vector<std::string> lines;
    // This must be the same file that marker("order") names in orderedJob, here given relative to
    // the test root.
    std::string text = root_.readFile("/jobs/order");
    size_t start = 0;
    while (start < text.size()) {
      // A last line without a newline gives npos: substr then takes the rest, and start moves to
      // the end of the text. For "a\nb" the steps are "a" with start 2, then "b" with start 3,
      // which ends the loop.
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  // The job list must be stored before this call, since the controller reads it here and the pass
  // itself does not read it again.
  std::unique_ptr<ComOrvaneJobController> loadedController() {
    auto controller = std::make_unique<ComOrvaneJobController>();
    controller->readJobsFromPrefs();
    return controller;
  }

  // Starts `id` by override and returns its task's process id.
  pid_t start(ComOrvaneJobController& controller, const std::string& id) {
    EXPECT_TRUE(controller.runJobID(id));
    EXPECT_TRUE(controller.jobsCurrentlyRunning());
    // runJob appends its entry, so the last one is the job just started.
    const auto& running = *controller.currentRunningJobs();
    return running.back().task->processIdentifier();
  }
};

// Neither job is collected, so the loop in the pass, where the history is saved and the
// notification posted, has nothing to go through and the result stays false.
TEST_F(JobPassTest, NothingDueRunsSavesAndPostsNothing) {
  Dictionary off = orderedJob("off", "Interval", Array{1});
  off.set("enabled", false);
  storeJobs(Array{off, orderedJob("nosched", "", Array{})});
  auto controller = loadedController();
  EXPECT_FALSE(controller->runJobsThatAreDue());
  EXPECT_FALSE(controller->shouldRunJobs());
  EXPECT_FALSE(storedValue("Job History").has_value());
  EXPECT_FALSE(root_.exists("/jobs/order"));
}

TEST_F(JobPassTest, RunsDueJobsOneAfterAnotherInTypeOrder) {
  // The jobs are stored in an order that differs from the type priority, so the sequence seen
  // below can come only from the grouping in collectDueJobs. The weekly job names all seven
  // weekdays, which keeps the test independent of the day it runs on.
  storeJobs(Array{orderedJob("monthly", "Monthly", Array{1}),
                  orderedJob("interval", "Interval", Array{1}, "sleep 0.2"),
                  orderedJob("wake", "Wake", Array{}, "sleep 0.2"),
                  orderedJob("weekly", "Weekly", Array{0, 1, 2, 3, 4, 5, 6})});
  auto controller = loadedController();
  // A wake after the jobs' last runs makes the Wake job due in this process.
  defaultCenter().postNotificationName(kSystemPoweredOnNotification);

  double started = clockSeconds(TimerClock::Monotonic);
  EXPECT_TRUE(controller->runJobsThatAreDue());
  double took = clockSeconds(TimerClock::Monotonic) - started;

  EXPECT_THAT(order(), ElementsAre("wake-start", "wake-end", "interval-start", "interval-end",
                                   "weekly-start", "weekly-end", "monthly-start", "monthly-end"));
  // The scripts sleep 0.4 seconds in total, while a single slice that ran its full 10 seconds
  // would already break this bound.
  EXPECT_LT(took, 9.0) << "each end is handled at once, not at the next 10-second slice";
  EXPECT_FALSE(controller->jobsCurrentlyRunning());
  EXPECT_FALSE(controller->runJobsThatAreDue()) << "all ran today or since the wake";

  std::vector<std::string> history = storedHistory();
  EXPECT_THAT(history, ElementsAre("Starting job Job wake", "Job wake completed",
                                   "Starting job Job interval", "Job interval completed",
                                   "Starting job Job weekly", "Job weekly completed",
                                   "Starting job Job monthly", "Job monthly completed"));
  std::optional<Dictionary> stored = storedJob("interval");
  ASSERT_TRUE(stored);
  ComOrvaneScheduledJob* job = controller->jobID("interval");
  // The store keeps whole seconds.
  EXPECT_NEAR(stored->find("lastRunStartDate")->date().seconds,
              job->lastRunStartDate().timeIntervalSinceReferenceDate(), 1.0);
  // No tolerance here: logFileDate must come out in the same whole seconds as the stored end date.
  EXPECT_EQ(stored->find("lastRunEndDate")->date(), job->logFileDate().asDate());
}

// Each run's dates and history entries reach the store's journal at its
// end, where every reader (here the next job) finds them; the store itself
// is written once, when the pass is over.
TEST_F(JobPassTest, EachRunIsJournaledAtItsEndAndTheStoreIsWrittenOnceAPass) {
  const std::string store = Preferences::domainFilePath();
  const std::string journal = StoreJournalFile::nameFor(store);
  const std::string look = "stat -c %i " + store + " >> " + marker("order") +
                           "\n{ cat " + journal + " 2>/dev/null | grep -c completed || true; } >> " +
                           marker("order");
  storeJobs(Array{shellJob("one", "Interval", Array{1}, look),
                  shellJob("two", "Interval", Array{1}, look),
                  shellJob("three", "Interval", Array{1}, look)});
  // Stored as the tool stores them (a list stored in another form is
  // written in the tool's form at its first save).
  ASSERT_TRUE(loadedController()->saveJobsToPrefs());
  struct stat before {};
  ASSERT_EQ(stat(store.c_str(), &before), 0);
  auto controller = loadedController();
  EXPECT_TRUE(controller->runJobsThatAreDue());
  const std::string inode = std::to_string(before.st_ino);
  EXPECT_THAT(order(), ElementsAre(inode, "0", inode, "1", inode, "2"));
  struct stat after {};
  ASSERT_EQ(stat(store.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "written at the end of the pass";
  EXPECT_THAT(storedHistory(),
              ElementsAre("Starting job Job one", "Job one completed", "Starting job Job two",
                          "Job two completed", "Starting job Job three", "Job three completed"));
  std::optional<Dictionary> stored = storedJob("three");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("lastRunEndDate")->date(),
            controller->jobID("three")->logFileDate().asDate());
}

// A list changed while a job of the pass runs is taken once it has ended:
// the running job goes on, the rest of the pass runs what is due in the new
// list and has not been handled (also when the running job was the last
// one found due), and the first job's end keeps the edit.
TEST_F(JobPassTest, AListChangedDuringAPassIsTakenBetweenTwoJobs) {
  const Dictionary first = orderedJob("first", "Interval", Array{1}, "sleep 0.5");
  const Dictionary removed = orderedJob("removed", "Interval", Array{1});
  Dictionary disabled = orderedJob("disabled", "Interval", Array{1});
  Dictionary renamedFirst = first;
  renamedFirst.set("name", "First renamed");
  Dictionary disabledNow = disabled;
  disabledNow.set("enabled", false);
  const Dictionary added = orderedJob("added", "Interval", Array{1});
  struct Case {
    const char* label;
    Array before;
    Array after;
  } cases[] = {
      {"jobs were left to run", Array{first, removed, disabled},
       Array{renamedFirst, disabledNow, added}},
      {"the running job was the last", Array{first}, Array{renamedFirst, added}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unlink(marker("order").c_str());
    for (const char* id : {"first", "removed", "disabled", "added"}) unlink(logPath(id).c_str());
    storeJobs(c.before);
    auto controller = loadedController();
    RunLoopRegistration edit = mainRunLoop().addTimer(0.2, false, [&] {
      storeJobs(c.after);
      controller->requestReload();
    });
    EXPECT_TRUE(controller->runJobsThatAreDue());
    EXPECT_THAT(order(), ElementsAre("first-start", "first-end", "added-start", "added-end"));
    EXPECT_FALSE(controller->reloadRequested());
    std::optional<Dictionary> stored = storedJob("first");
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored->find("name"), Value("First renamed")) << "its end changed only its dates";
    EXPECT_TRUE(stored->contains("lastRunEndDate"));
    EXPECT_FALSE(storedJob("removed")) << "an ended job never brings back a removed one";
  }
}

// A job another writer removes while it runs stays removed: its end
// changes a job that is no longer there, so it changes nothing, whether the
// writer left other jobs, an empty list, or asked for the list to be taken.
TEST_F(JobPassTest, AJobRemovedWhileItRunsStaysRemoved) {
  const Dictionary running = orderedJob("running", "Interval", Array{1}, "sleep 0.5");
  const Dictionary other = orderedJob("other", "Interval", Array{7});
  struct Case {
    const char* label;
    Array after;
    bool reload;
  } cases[] = {
      {"another job left", Array{other}, false},
      {"an empty list left", Array{}, false},
      {"another job left, the list to be taken", Array{other}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    unlink(logPath("running").c_str());
    Dictionary otherRan = other;
    otherRan.set("lastRunStartDate", Date{CalendarDate::date().timeIntervalSinceReferenceDate()});
    otherRan.set("lastRunEndDate", Date{CalendarDate::date().timeIntervalSinceReferenceDate()});
    storeJobs(Array{running, Value(otherRan)});
    auto controller = loadedController();
    RunLoopRegistration edit = mainRunLoop().addTimer(0.2, false, [&] {
      Array after = c.after;
      for (Value& job : after) job = Value(otherRan);
      storeJobs(after);
      if (c.reload) controller->requestReload();
    });
    EXPECT_TRUE(controller->runJobsThatAreDue());
    EXPECT_FALSE(storedJob("running")) << "the ended job came back";
    std::optional<Value> jobs = storedValue("Scheduled Jobs");
    ASSERT_TRUE(jobs && jobs->isArray());
    EXPECT_EQ(jobs->array().size(), c.after.size());
  }
}

// A run whose records could not be stored (a full disk, a read-only
// folder) reaches the file at the next pass, even one with nothing due:
// not only when the runner stops.
TEST_F(JobPassTest, RecordsThatCouldNotBeStoredAreStoredAtTheNextPass) {
  storeJobs(Array{orderedJob("once", "Interval", Array{7})});
  auto controller = loadedController();
  const std::string folder = Preferences::domainFilePath().substr(
      0, Preferences::domainFilePath().rfind('/'));
  testing::ImmutableDirectory frozen(folder);
  if (!frozen.set()) GTEST_SKIP() << "the file system cannot make a directory immutable";
  EXPECT_TRUE(controller->runJobsThatAreDue());
  EXPECT_THAT(order(), ElementsAre("once-start", "once-end"));
  EXPECT_FALSE(storedJob("once")->contains("lastRunEndDate")) << "the folder took a write";
  frozen.lift();

  EXPECT_FALSE(controller->runJobsThatAreDue()) << "nothing is due any more";
  std::optional<Dictionary> stored = storedJob("once");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->contains("lastRunEndDate"));
  EXPECT_THAT(storedHistory(), ::testing::Contains("Job once completed"));
  EXPECT_FALSE(Preferences::shared().hasPendingChanges());
}

// A store that stops parsing during a pass loses no job: the next job's
// process finds its job in the list written back before it starts.
TEST_F(JobPassTest, AStoreThatStopsParsingDuringAPassStillRunsTheRestOfIt) {
  storeJobs(Array{orderedJob("first", "Interval", Array{1}, "sleep 0.3"),
                  orderedJob("second", "Interval", Array{1})});
  auto controller = loadedController();
  const std::string prefs = Preferences::domainFilePath();
  RunLoopRegistration spoil = mainRunLoop().addTimer(0.1, false, [&] {
    root_.writeFile(prefs.substr(root_.path().size()), "<plist><dict><key>Sched");
  });
  EXPECT_TRUE(controller->runJobsThatAreDue());
  EXPECT_THAT(order(), ElementsAre("first-start", "first-end", "second-start", "second-end"));
  std::optional<Value> jobs = storedValue("Scheduled Jobs");
  ASSERT_TRUE(jobs && jobs->isArray());
  EXPECT_EQ(jobs->array().size(), 2u);
  EXPECT_TRUE(storedJob("second")->contains("lastRunEndDate"));

  // Spoiled between two passes: the first start of the next pass puts the
  // list back before the job's process looks for its job.
  root_.writeFile(prefs.substr(root_.path().size()), "<plist><dict><key>Sched");
  ComOrvaneScheduledJob* second = controller->jobID("second");
  second->setLastRunStartDate(CalendarDate());
  second->setLastRunEndDate(CalendarDate());
  unlink(logPath("second").c_str());
  EXPECT_TRUE(controller->runJobsThatAreDue());
  EXPECT_THAT(order(), ElementsAre("first-start", "first-end", "second-start", "second-end",
                                   "second-start", "second-end"));
  EXPECT_THAT(storedHistory(), ::testing::Contains("Job second completed"));
  EXPECT_THAT(storedHistory(), ::testing::Not(::testing::Contains(::testing::HasSubstr("could not start"))));
}

// run() gives no task, so runJob records the refusal and returns true because the job was due and
// not overridden. The pass then finds nothing running, skips the wait and still saves the history.
TEST_F(JobPassTest, ADueJobThatCannotStartStillCountsAsHandled) {
  Dictionary missing = orderedJob("missing", "Interval", Array{1});
  missing.set("pathToScript", root_.at("/no/such/script"));
  storeJobs(Array{missing});
  auto controller = loadedController();
  EXPECT_TRUE(controller->runJobsThatAreDue());
  EXPECT_THAT(storedHistory(),
              ElementsAre(::testing::StartsWith("Job missing could not start: its program ")));
  EXPECT_TRUE(controller->jobID("missing")->isDue()) << "it stays due";
  // The job is handled again, but takeNewRefusal has nothing new to give, so no second entry is
  // added.
  EXPECT_TRUE(controller->runJobsThatAreDue());
  EXPECT_THAT(storedHistory(), ::testing::SizeIs(1)) << "the same refusal is recorded once";
}

// The journal finds a job's lines by its id and each kind of event by its
// message id; a failure is not logged at the priority of a success.
TEST_F(JobPassTest, EachLineAboutAJobCarriesItsIdNameEventAndPriority) {
  Dictionary missing = shellJob("missing", "Interval", Array{1}, "true");
  missing.set("pathToScript", root_.at("/no/such/script"));
  // Executable, but of no format the kernel runs: found by the job's own
  // process, which ends as a program that could not be started.
  Dictionary noExec = shellJob("no-exec", "Interval", Array{1}, "true");
  root_.writeFile("/jobs/no-exec", std::string("\x01\x02\x03\x04", 4), 0755);
  noExec.set("pathToScript", root_.at("/jobs/no-exec"));
  storeJobs(Array{shellJob("ok", "Interval", Array{1}, "true"),
                  shellJob("fails", "Interval", Array{1}, "exit 3"),
                  shellJob("killed", "Interval", Array{1}, "kill -KILL $$"), missing, noExec});
  testing::CapturedLog log;
  auto controller = loadedController();
  EXPECT_TRUE(controller->runJobsThatAreDue());

  auto line = [](const std::string& message, LogEvent event, LogPriority priority,
                 const std::string& id, const std::string& name) {
    return message + " | event " + std::to_string(static_cast<int>(event)) + " | priority " +
           std::to_string(static_cast<int>(priority)) + " | " + id + " | " + name;
  };
  // Every job here is named "Job <id>".
  auto text = [&](const std::string& message, LogEvent event, LogPriority priority,
                  const std::string& id) { return line(message, event, priority, id, "Job " + id); };
  std::vector<std::string> got;
  for (const testing::CapturedLine& entry : log.entries) {
    if (entry.jobId.empty()) continue;
    // The reasons name paths of the test root.
    std::string message = entry.message.substr(0, entry.message.find(": its program"));
    got.push_back(line(message, entry.event, entry.priority, entry.jobId, entry.jobName));
  }
  using E = LogEvent;
  using P = LogPriority;
  EXPECT_THAT(got, ElementsAre(text("Starting job Job ok", E::kJobStarted, P::kInfo, "ok"),
                               text("Running job Job ok", E::kNone, P::kInfo, "ok"),
                               text("Job ok completed", E::kJobCompleted, P::kInfo, "ok"),
                               text("Starting job Job fails", E::kJobStarted, P::kInfo, "fails"),
                               text("Running job Job fails", E::kNone, P::kInfo, "fails"),
                               text("Job fails completed", E::kJobCompletedBadly, P::kInfo, "fails"),
                               text("Job fails failed with exit status 3", E::kJobFailed,
                                    P::kWarning, "fails"),
                               text("Starting job Job killed", E::kJobStarted, P::kInfo, "killed"),
                               text("Running job Job killed", E::kNone, P::kInfo, "killed"),
                               text("Job killed completed", E::kJobCompletedBadly, P::kInfo, "killed"),
                               text("Job killed was killed by signal SIGKILL", E::kJobKilled,
                                    P::kWarning, "killed"),
                               text("Job Job missing not started", E::kJobNotStarted, P::kError,
                                    "missing"),
                               text("Starting job Job no-exec", E::kJobStarted, P::kInfo, "no-exec"),
                               text("Running job Job no-exec", E::kNone, P::kInfo, "no-exec"),
                               text("Job no-exec completed", E::kJobCompletedBadly, P::kInfo, "no-exec"),
                               text("Job no-exec could not start", E::kJobNotStarted, P::kError,
                                    "no-exec")));
  // Each end line tells how the run ended, and how long it took.
  std::vector<std::string> ends;
  for (const testing::CapturedLine& entry : log.entries) {
    if (entry.event != E::kJobCompleted && entry.event != E::kJobCompletedBadly) continue;
    std::string fields = entry.jobId;
    for (const std::string& f : entry.extra) {
      if (f.starts_with("TOLVERN_DURATION_SEC=") || f.starts_with("TOLVERN_PAUSED_SEC=")) {
        EXPECT_THAT(f, ::testing::MatchesRegex("[A-Z_]+=[0-9]+\\.[0-9]{3}"));
        fields += " " + f.substr(0, f.find('='));
      } else {
        fields += " " + f;
      }
    }
    ends.push_back(fields);
  }
  constexpr const char* kTimes = " TOLVERN_DURATION_SEC TOLVERN_PAUSED_SEC";
  EXPECT_THAT(ends,
              ElementsAre(std::string("ok TOLVERN_RESULT=succeeded TOLVERN_EXIT_STATUS=0") + kTimes,
                          std::string("fails TOLVERN_RESULT=failed TOLVERN_EXIT_STATUS=3") + kTimes,
                          std::string("killed TOLVERN_RESULT=killed TOLVERN_SIGNAL=9") + kTimes,
                          std::string("no-exec TOLVERN_RESULT=not-started TOLVERN_EXIT_STATUS=126") +
                              kTimes));
}

TEST_F(JobPassTest, GoToLingerLetsTheRunningJobEndAndStartsNoOther) {
  storeJobs(Array{orderedJob("first", "Interval", Array{1}, "sleep 0.5"),
                  orderedJob("second", "Interval", Array{1})});
  auto controller = loadedController();
  // Fires inside the first job's slice, 0.1 seconds into its 0.5 second sleep. goToLinger clears a
  // flag that the pass looks at just before it starts a job, so the wait for the running one goes
  // on.
  RunLoopRegistration linger =
      mainRunLoop().addTimer(0.1, false, [&] { controller->goToLinger(); });
  EXPECT_TRUE(controller->runJobsThatAreDue());
  EXPECT_THAT(order(), ElementsAre("first-start", "first-end"));
}

TEST_F(JobPassTest, RunJobStartsByOverrideAndRefusesAJobAlreadyRunning) {
  Dictionary job = orderedJob("once", "Interval", Array{1}, "sleep 0.3");
  job.set("enabled", false);
  storeJobs(Array{job});
  auto controller = loadedController();
  EXPECT_FALSE(controller->runJob(nullptr, true));
  // The id is matched exactly; with the newline no job is found, and runJob gets null.
  EXPECT_FALSE(controller->runJobID("once\n"));
  EXPECT_FALSE(controller->runJob(controller->jobID("once"), false)) << "not due, not handled";
  EXPECT_TRUE(controller->runJobID("once"));
  // Here run() gives no task, and under an override that is reported as false, whether or not the
  // job was due.
  EXPECT_FALSE(controller->runJobID("once")) << "already running in this process";
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 20));
  // Checked before the explicit save below: aJobDidEnd has already queued the history and
  // synchronized the store.
  EXPECT_THAT(storedHistory(), ElementsAre("Starting job Job once", "Job once completed"))
      << "the run's entries are stored with its dates";
  EXPECT_TRUE(controller->saveHistory());
  EXPECT_THAT(storedHistory(), ElementsAre("Starting job Job once", "Job once completed"));
}

// While a job runs, a slice sleeps until its end; the job's end ends it at
// once, also when the end is delivered inside a deeper run of the loop that
// a handler spins meanwhile.
TEST_F(JobPassTest, ASliceWakesOnlyAtItsEndOrAtTheJobsEnd) {
  storeJobs(Array{orderedJob("long", "Interval", Array{1}, "sleep 30"),
                  orderedJob("short", "Interval", Array{1}, "sleep 0.3")});
  auto controller = loadedController();
  RunLoop& loop = mainRunLoop();
  int wakeUps = 0;
  RunLoopRegistration counter = loop.addWakeObserver([&] { ++wakeUps; });

  start(*controller, "long");
  double began = clockSeconds(TimerClock::Monotonic);
  EXPECT_TRUE(controller->waitForRunningJobs(1.6));
  // The bound lies 0.1 seconds under the slice length to allow for timer tolerance.
  EXPECT_GE(clockSeconds(TimerClock::Monotonic) - began, 1.5);
  EXPECT_LE(wakeUps, 2) << "no timer polls while the job runs";
  // This only asks the job to end. Its entry is removed when the loop delivers the end, so the
  // loop must be spun before "short" starts, or "long" would still count as running in the second
  // wait.
  controller->stopRunningJobs();
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));

  start(*controller, "short");
  // The handler spins a run one level deeper than the slice from 0.05 to about 1.05 seconds, and
  // the job's end at about 0.3 is delivered in there. aJobDidEnd stops the run at the slice's
  // recorded depth, not the deeper one, so the slice returns after about 1.05 seconds.
  RunLoopRegistration spinner = loop.addTimer(0.05, false, [&] { loop.runFor(1.0); });
  began = clockSeconds(TimerClock::Monotonic);
  EXPECT_FALSE(controller->waitForRunningJobs(10.0));
  double took = clockSeconds(TimerClock::Monotonic) - began;
  EXPECT_GE(took, 1.0) << "the deeper run goes on to its own end";
  EXPECT_LT(took, 5.0) << "then the slice ends, long before its 10 seconds";
}

TEST_F(JobPassTest, SupervisionStopsAndContinuesTheWholeTree) {
  // The script starts a child shell, which starts a grandchild.
  Dictionary job = shellJob("tree", "Interval", Array{1},
                            "sh -c 'sleep 30 & wait' &\nsleep 30 &\nwait");
  storeJobs(Array{job});
  auto controller = loadedController();
  pid_t pid = start(*controller, "tree");
  // The three are the inner shell, its sleep and the outer sleep. Stopping before all exist would
  // not test the whole tree.
  ASSERT_TRUE(waitUntil([&] { return liveDescendants(pid).size() >= 3; }, 5));

  controller->doRunningMaintenance();
  EXPECT_TRUE(wholeTreeRunning(pid)) << "permitted: nothing happens";

  probes_.setPowerSourceState(kPowerSourceBattery);
  controller->doRunningMaintenance();
  EXPECT_TRUE(waitUntil([&] { return wholeTreeStopped(pid, 3); }, 10));
  EXPECT_TRUE(controller->currentRunningJobs()->front().taskSuspended);
  controller->doRunningMaintenance();
  EXPECT_TRUE(wholeTreeStopped(pid, 3)) << "stays stopped while not permitted";

  // An unknown power source does not count as battery, so the job may run again.
  probes_.setPowerSourceState(kPowerSourceUnknown);
  controller->doRunningMaintenance();
  EXPECT_TRUE(waitUntil([&] { return wholeTreeRunning(pid); }, 10));
  EXPECT_FALSE(controller->currentRunningJobs()->front().taskSuspended);

  controller->stopRunningJobs();
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));
}

// A stopped job's script never goes on past the child it waited for: the
// whole tree is asked to end while it is held still. (Asked one process
// after another while they ran, a child could end and its shell run its
// next line before that shell's own request came.)
TEST_F(JobPassTest, AStoppedScriptRunsNoLineAfterItsChild) {
  storeJobs(Array{shellJob("waits", "Interval", Array{1},
                           std::string("for i in 1 2 3 4 5 6; do sleep 30 & done\nwait\n") +
                               "echo ran >> " + marker("after"))});
  auto controller = loadedController();
  // The runner and the job share one processor, at the runner's lowest
  // priority: each process a signal wakes may then run before the runner's
  // next signal, as on a busy machine.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 19), 0);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = start(*controller, "waits");
    ASSERT_TRUE(waitUntil([&] { return liveDescendants(pid).size() >= 6; }, 10));
    controller->stopRunningJobs();
    ASSERT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));
    ASSERT_FALSE(root_.exists("/jobs/after")) << "the script went on after its children";
  }
}

// The loop forks all the time; its children live on while the test runs, so
// the tree seen before the stop is still there, whole, after it.
TEST_F(JobPassTest, AForkingJobIsStoppedWhole) {
  Dictionary job = shellJob("forker", "Interval", Array{1},
                            "while :; do sh -c 'sleep 30' & sleep 0.005; done");
  storeJobs(Array{job});
  auto controller = loadedController();
  pid_t pid = start(*controller, "forker");
  // Of these, only the loop's current short sleep may end before the check.
  ASSERT_TRUE(waitUntil([&] { return liveDescendants(pid).size() >= 7; }, 10));

  probes_.setPowerSourceState(kPowerSourceBattery);
  controller->doRunningMaintenance();
  // Where the machine is too busy to let every process stop within the
  // stop's wait, the next check stops the tree again.
  const auto& entry = controller->currentRunningJobs()->front();
  // Together with the check above, the tree gets at most four tries. The loop leaves early once a
  // stop is known to be whole.
  for (int check = 0; check < 3 && entry.stopUnsure; ++check) controller->doRunningMaintenance();
  EXPECT_FALSE(entry.stopUnsure);
  // Six, not the seven awaited above, because the loop's short sleep may have ended in between.
  EXPECT_TRUE(wholeTreeStopped(pid, 6)) << "held whole once the stop is known whole";
  size_t count = liveDescendants(pid).size();
  // In 200 milliseconds a loop that still ran, pausing 5 milliseconds a round, would have added
  // children.
  struct timespec pause = {0, 200 * 1000 * 1000};
  nanosleep(&pause, nullptr);
  EXPECT_EQ(liveDescendants(pid).size(), count) << "nothing forks while stopped";
  EXPECT_TRUE(wholeTreeStopped(pid, 6));

  controller->stopRunningJobs();
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));
  for (const ProcessRecord& p : liveDescendants(pid)) kill(p.pid, SIGKILL);
}

// A stop that gave up waiting for a process to show as stopped (one that may
// still have been inside a fork) is taken again at the next check, until one
// is known to be whole. The table read is a fixture in which the job's
// process shows as running, then as stopped.
TEST_F(JobPassTest, AStopNotKnownWholeIsTakenAgainAtTheNextCheck) {
  storeJobs(Array{shellJob("slow", "Interval", Array{1}, "sleep 30")});
  auto controller = loadedController();
  pid_t pid = start(*controller, "slow");
  auto showJobAs = [&](char state) {
    std::string dir = "/proc/" + std::to_string(pid);
    std::string stat = std::to_string(pid) + " (sh) " + state + " " + std::to_string(getpid());
    // Fields 1 to 4 are written above; 17 zeros fill 5 to 21, so the 10 lands in field 22, the
    // start time in the Linux stat format, and is the same for both states.
    for (int field = 5; field <= 21; ++field) stat += " 0";
    root_.writeFile(dir + "/stat", stat + " 10 0\n");
    std::string uid = std::to_string(getuid());
    root_.writeFile(dir + "/status", "Uid:\t" + uid + "\t" + uid + "\t0\t0\n");
  };
  showJobAs('R');
  setProcRootForTesting(root_.at("/proc"));
  probes_.setPowerSourceState(kPowerSourceBattery);
  // The fixture keeps showing 'R', so the stop waits out its settle time and returns without
  // knowing the tree to be whole.
  controller->doRunningMaintenance();
  // The end of the job would erase this entry, so the reference is last used before the loop is
  // spun below.
  const auto& entry = controller->currentRunningJobs()->front();
  EXPECT_TRUE(entry.taskSuspended);
  EXPECT_TRUE(entry.stopUnsure);
  showJobAs('T');
  controller->doRunningMaintenance();
  // Back to the real process table before stopRunningJobs looks for the job's descendants.
  setProcRootForTesting("/proc");
  EXPECT_TRUE(entry.taskSuspended);
  EXPECT_FALSE(entry.stopUnsure) << "stopped again, and now known whole";

  controller->stopRunningJobs();
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));
}

TEST_F(JobPassTest, StoppingASuspendedJobLetsItEnd) {
  Dictionary job = shellJob("stopme", "Interval", Array{1}, "sleep 30 &\nwait");
  storeJobs(Array{job});
  auto controller = loadedController();
  pid_t pid = start(*controller, "stopme");
  ASSERT_TRUE(waitUntil([&] { return liveDescendants(pid).size() >= 1; }, 5));
  probes_.setPowerSourceState(kPowerSourceBattery);
  controller->doRunningMaintenance();
  ASSERT_TRUE(waitUntil([&] { return wholeTreeStopped(pid, 1); }, 10));
  // Taken while the job still exists; once it ends, the orphan is no longer found below it.
  pid_t child = liveDescendants(pid).front().pid;

  controller->stopRunningJobs();
  EXPECT_TRUE(runLoopUntil([&] { return !controller->jobsCurrentlyRunning(); }, 10));
  // An ended orphan stays a zombie until its new parent collects it, so 'Z' counts as ended too.
  EXPECT_TRUE(waitUntil([&] { return processState(child) == '?' || processState(child) == 'Z'; }, 5))
      << "the descendant got the request too";
  EXPECT_TRUE(controller->saveHistory());
  // A killed job is also entered as completed first; how it ended follows as an entry of its own.
  EXPECT_THAT(storedHistory(), ElementsAre("Starting job Job stopme", "Job stopme completed",
                                           "Job stopme was killed by signal SIGTERM"));
}

}  // namespace
}  // namespace tolvern
