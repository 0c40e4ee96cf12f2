/*
 * Checks when a scheduled job may start, what its process receives and what is recorded when it
 * ends. The first tests build jobs from dictionaries and feed the gate and the due check fake
 * probe readings, without starting a process. The JobRunTest tests then start real processes under
 * the fixture's test root and judge them by the log file, the recorded dates and the captured log
 * lines. A job's end is handled while the run loop runs, so a test must turn the loop before it
 * looks at the end state.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <sstream>

#include "jobs/job_log_file.h"
#include "jobs/job_run_test_fixture.h"
#include "jobs/scheduled_job.h"
#include "platform/log.h"
#include "platform/process_context.h"
#include "platform/task.h"
#include "testsupport/captured_log.h"

namespace tolvern {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::JobRunFixture;

// Each call builds a separate job, so the running flag, the last refusal and the recorded dates of
// one case cannot reach the next.
std::unique_ptr<ComOrvaneScheduledJob> jobFrom(Dictionary d) {
  return ComOrvaneScheduledJob::initFromDictionary(d);
}

// ---- The gate and the due check, on injected probe readings ----

struct GateCase {
  const char* name;
  const char* scheduleType;  // "" for none
  bool waitForIdle;
  // The gate compares this as an unsigned 32-bit number: -1 becomes 4294967295, so even 4000000
  // idle seconds are too few and the job is held back.
  int idleTime;
  bool runOnBattery;
  // 1 is the reading that means battery. 0 and -1 both let the job pass, so a machine that cannot
  // tell its power source is treated like one on mains.
  int32_t power;
  std::optional<uint64_t> idleSeconds;  // absent: unreadable
  bool permitted;
};

// Each row isolates one rule. The idle limit is inclusive: 299 of 300 seconds holds the job back,
// 300 lets it go. The idle rule needs a schedule that allows waiting, so Wake and a job without a
// schedule pass at 0 seconds. The battery rule needs no schedule and holds those two back as well.
TEST(PermittedToRun, FollowsTheBatteryAndIdleRules) {
  const GateCase cases[] = {
      {"idle 299 of 300", "Interval", true, 300, false, 0, 299, false},
      {"idle 300 of 300", "Interval", true, 300, false, 0, 300, true},
      {"Wake ignores idle", "Wake", true, 300, false, 0, 0, true},
      {"no schedule ignores idle", "", true, 300, false, 0, 0, true},
      {"not waiting for idle", "Weekly", false, 300, false, 0, 0, true},
      {"idle unreadable passes", "Monthly", true, 300, false, 0, std::nullopt, true},
      {"negative idle time needs unreadable idle", "Interval", true, -1, false, 0, 4000000,
       false},
      {"negative idle time, unreadable idle", "Interval", true, -1, false, 0, std::nullopt,
       true},
      {"on battery", "Interval", false, 300, false, 1, 0, false},
      {"on battery, Wake too", "Wake", false, 300, false, 1, 0, false},
      {"on battery without a schedule", "", false, 300, false, 1, 0, false},
      {"on battery, allowed to", "Interval", false, 300, true, 1, 0, true},
      {"no battery information", "Interval", false, 300, false, -1, 0, true},
      {"mains", "Interval", false, 300, false, 0, 0, true},
  };
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProbes probes;
    // The probes are installed before the job is asked, because the gate takes its readings at the
    // time of the call.
    setSystemProbesForTesting(&probes);
    probes.setPowerSourceState(c.power);
    if (c.idleSeconds)
      probes.setIdleSeconds(*c.idleSeconds);
    else
      probes.setIdleUnreadable();
    Dictionary d{{"pathToScript", "/bin/true"},
                 {"waitForIdle", c.waitForIdle},
                 {"idleTime", c.idleTime},
                 {"runOnBattery", c.runOnBattery}};
    if (*c.scheduleType) d.set("Schedule Type", c.scheduleType);
    d.set("Schedule Info", Array{1});
    EXPECT_EQ(jobFrom(d)->permittedToRun(), c.permitted);
    // The fake lives only for this pass of the loop, so the global pointer must be cleared before
    // the fake goes out of scope.
    setSystemProbesForTesting(nullptr);
  }
}

// With runOnBattery set and waitForIdle off, neither condition in holdBack() gets as far as its
// probe call. The zero counts guard that order: moving a reading ahead of its rule would fail here
// although the result stayed the same.
TEST(PermittedToRun, AsksAProbeOnlyWhenItsRuleApplies) {
  FakeProbes probes;
  setSystemProbesForTesting(&probes);
  auto job = jobFrom(Dictionary{{"Schedule Type", "Interval"},
                                {"Schedule Info", Array{1}},
                                {"waitForIdle", false},
                                {"runOnBattery", true}});
  EXPECT_TRUE(job->permittedToRun());
  EXPECT_EQ(probes.powerSourceCalls(), 0);
  EXPECT_EQ(probes.idleCalls(), 0);
  setSystemProbesForTesting(nullptr);
}

TEST(IsDue, NeedsPermissionEnabledAndTheSchedule) {
  FakeProbes probes;
  setSystemProbesForTesting(&probes);
  probes.setIdleSeconds(1000);
  // waitForIdle and idleTime are left out on purpose, so the defaults apply: 1000 idle seconds
  // pass here, and 10 at the end of the test do not. The log path does not exist, so no log file
  // date can stand in for a last run.
  Dictionary base{{"Schedule Type", "Interval"},
                  {"Schedule Info", Array{1}},
                  {"enabled", true},
                  {"logFileName", "/nonexistent/x.log"}};
  EXPECT_TRUE(jobFrom(base)->isDue()) << "never run";

  Dictionary disabled = base;
  disabled.set("enabled", false);
  EXPECT_FALSE(jobFrom(disabled)->isDue());

  // The gate still lets this job pass. It is isDue() itself that answers false, since without a
  // retry only a schedule can make a job due.
  Dictionary noSchedule = base;
  noSchedule.erase("Schedule Type");
  EXPECT_FALSE(jobFrom(noSchedule)->isDue());

  // A start of this moment is not in the future, so it is kept as the last start and the interval
  // of 1 has not passed yet.
  Dictionary ranNow = base;
  ranNow.set("lastRunStartDate", CalendarDate::date().asDate());
  EXPECT_FALSE(jobFrom(ranNow)->isDue());

  probes.setIdleSeconds(10);
  EXPECT_FALSE(jobFrom(base)->isDue()) << "waits for 300 idle seconds";
  setSystemProbesForTesting(nullptr);
}

// ---- Starting real job processes ----

class JobRunTest : public JobRunFixture {
 protected:
  // Starts the job and runs the loop until its end has been handled.
  bool runToEnd(ComOrvaneScheduledJob& job, bool scheduleOverride = false) {
    // A true result means only that the job was started and its end was handled. A script that
    // exits with 1 gives true too; false means run() returned no task.
    std::shared_ptr<Task> task = job.run(scheduleOverride);
    if (!task) return false;
    // This holds even for a script that finishes at once, since the flag is cleared by jobDidEnd()
    // and not by the process's exit itself.
    EXPECT_TRUE(job.isRunning());
    EXPECT_TRUE(runLoopUntil([&] { return !job.isRunning(); }, 20));
    return true;
  }
};

TEST_F(JobRunTest, RunsTheStoredScriptWithItsLogAndEnvironment) {
  Dictionary d = shellJob("env", "Interval", Array{1}, "echo out; echo err >&2; env | sort");
  d.set("JobVarValues",
        Dictionary{{"langs", Dictionary{{"description", "Languages"},
                                        {"varString", Array{"en", "fr"}}}}});
  storeJobs(Array{d});
  // Old content shows that the log is emptied for each run. The job's own process does that, told
  // by a variable that run() puts in its environment.
  root_.writeFile("/var/log/env.log", "previous run\n");
  auto job = jobFrom(d);

  ASSERT_TRUE(runToEnd(*job, true)) << "the log written now counts as a run of today";
  std::string log = root_.readFile("/var/log/env.log");
  EXPECT_THAT(log, Not(HasSubstr("previous run")));
  EXPECT_THAT(log, HasSubstr("out\n"));
  EXPECT_THAT(log, HasSubstr("err\n"));
  EXPECT_THAT(log, HasSubstr("TOLVERN_JOB_NAME=Job env\n"));
  EXPECT_THAT(log, HasSubstr("TOLVERN_JOB_ID=env\n"));
  EXPECT_THAT(log, HasSubstr("TOLVERN_LOG_FILE=" + logPath("env") + "\n"));
  // The description comes first and then the values, joined by colons. The key "langs" is not part
  // of this form.
  EXPECT_THAT(log, HasSubstr("TOLVERN_CONFIG=Languages:en:fr\n"));
  EXPECT_THAT(log, HasSubstr("TOLVERN_CONFIG_PLIST=<?xml"));
  EXPECT_THAT(log, HasSubstr("TOLVERN_CONFIG_PERL="));
  EXPECT_THAT(log, HasSubstr("TOLVERN_ROOT=" + root_.path() + "\n"))
      << "started by root, the job inherits the environment";
}

// An ordinary user who started the set-user-ID tool gives its root jobs
// neither their environment nor their standard input.
TEST_F(JobRunTest, AJobStartedForAnOrdinaryUserGetsNothingOfTheirs) {
  Dictionary d = shellJob("user", "Interval", Array{1},
                          "readlink /proc/self/fd/0; echo ---; env | sort");
  storeJobs(Array{d});
  auto job = jobFrom(d);
  // A pipe takes the place of standard input, so if the job inherited it, readlink would print a
  // pipe instead of /dev/null.
  int callerInput[2];
  ASSERT_EQ(pipe2(callerInput, O_CLOEXEC), 0);
  // The copy gets a descriptor of 3 or higher and is closed on exec, so it stays clear of the
  // standard streams and does not reach the job.
  int savedInput = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  // dup2 leaves descriptor 0 without the close-on-exec flag, so the job would inherit the pipe if
  // run() did not put /dev/null in its place.
  ASSERT_EQ(dup2(callerInput[0], STDIN_FILENO), 0);
  // Any value other than 0 makes run() treat the caller as an ordinary user.
  processContext().realUserIdAtStart = 1000;
  // The result is kept and asserted only after the user ID and standard input are restored,
  // because a failed ASSERT leaves the test at once and later tests would see the changed values.
  bool ran = runToEnd(*job, true);
  processContext().realUserIdAtStart = 0;
  dup2(savedInput, STDIN_FILENO);
  for (int fd : {savedInput, callerInput[0], callerInput[1]}) close(fd);
  ASSERT_TRUE(ran);
  std::string log = root_.readFile("/var/log/user.log");
  EXPECT_THAT(log, HasSubstr("/dev/null\n---\n")) << "standard input is not the caller's";
  // Skips the four characters of the separator line, so that only the output of env is left.
  std::string environment = log.substr(log.find("---\n") + 4);
  std::istringstream lines(environment);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("PWD=", 0) == 0 || line.rfind("SHLVL=", 0) == 0 || line.rfind("_=", 0) == 0)
      continue;  // set by the shell itself
    EXPECT_EQ(line.rfind("TOLVERN_", 0), 0u) << line;
  }
  // The inherited list starts empty for such a user, so run() has to add this variable itself.
  EXPECT_THAT(environment, HasSubstr("TOLVERN_ROOT=" + root_.path() + "\n"))
      << "a job started under a test root stays in it";
}

TEST_F(JobRunTest, RecordsTheRunDates) {
  Dictionary d = shellJob("dates", "Interval", Array{1}, "echo hello");
  storeJobs(Array{d});
  auto job = jobFrom(d);
  double before = CalendarDate::date().timeIntervalSinceReferenceDate();
  // Runs without the override: with no stored dates and no log file the job counts as never run
  // and passes the due check.
  ASSERT_TRUE(runToEnd(*job));
  EXPECT_GE(job->lastRunStartDate().timeIntervalSinceReferenceDate(), before);
  // The end date is the modification date of the log, not the clock's time when the end was
  // handled.
  EXPECT_EQ(job->lastRunEndDate(), job->logFileDate());
  EXPECT_FALSE(job->isDue()) << "ran today";
}

struct EndCase {
  const char* name;
  const char* body;
  // False means the start date was put back to the reference instant, which counts as never run.
  bool startDateKept;
};

// jobDidEnd() resets the start date only when both hold: a status other than 0 and no log file.
// The rows cover each condition alone and both together. In the last one the shell kills itself,
// which must count as a failure like exit 1.
TEST_F(JobRunTest, AFailedRunWithoutLogCountsAsNeverRun) {
  const EndCase cases[] = {
      {"failure with its log", "echo trying; exit 1", true},
      {"failure, log deleted", "rm -f \"$TOLVERN_LOG_FILE\"; exit 1", false},
      {"success, log deleted", "rm -f \"$TOLVERN_LOG_FILE\"; exit 0", true},
      {"killed by a signal, log deleted", "rm -f \"$TOLVERN_LOG_FILE\"; kill -9 $$", false},
  };
  int n = 0;
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The IDs end1 to end4 give each case its own log. With a shared one, the log left by the
    // first case would make the next job count as already run, and runToEnd() without the override
    // would not start it.
    Dictionary d = shellJob("end" + std::to_string(++n), "Interval", Array{1}, c.body);
    storeJobs(Array{d});
    auto job = jobFrom(d);
    ASSERT_TRUE(runToEnd(*job));
    EXPECT_EQ(!isReferenceInstant(job->lastRunStartDate()), c.startDateKept);
    EXPECT_EQ(job->lastRunEndDate(), job->logFileDate());
  }
}

// The job is held back twice over, disabled and waiting for idle time at 0 idle seconds. The
// override skips isDue() as a whole, and with it both the enabled flag and the gate.
TEST_F(JobRunTest, OverrideStartsAJobThatIsNotDue) {
  Dictionary d = shellJob("off", "Interval", Array{1}, "echo ran");
  d.set("enabled", false);
  d.set("waitForIdle", true);
  storeJobs(Array{d});
  probes_.setIdleSeconds(0);
  auto job = jobFrom(d);
  EXPECT_EQ(job->run(false), nullptr);
  EXPECT_FALSE(job->isRunning());
  ASSERT_TRUE(runToEnd(*job, true));
  EXPECT_EQ(root_.readFile("/var/log/off.log"), "ran\n");
}

TEST_F(JobRunTest, ASecondRunWhileRunningIsRefused) {
  Dictionary d = shellJob("twice", "Interval", Array{1}, "sleep 0.3");
  storeJobs(Array{d});
  auto job = jobFrom(d);
  std::shared_ptr<Task> first = job->run(true);
  ASSERT_NE(first, nullptr);
  // Even the override does not get past the running check. It comes before the checks that call
  // refuse(), so no refusal is recorded.
  EXPECT_EQ(job->run(true), nullptr);
  EXPECT_TRUE(runLoopUntil([&] { return !job->isRunning(); }, 20));
  // The returned pointer is dropped at once; the job's run state holds the task until its end is
  // handled.
  EXPECT_NE(job->run(true), nullptr) << "after the end it may run again";
  EXPECT_TRUE(runLoopUntil([&] { return !job->isRunning(); }, 20));
  // What the runs kept let go between passes, and made again for the next.
  job->releaseRunState();
  EXPECT_TRUE(runToEnd(*job, true));
}

// Every refusal logs one line naming the job and the reason, once for the
// record, and leaves the job's dates and its log file as they were.
TEST_F(JobRunTest, WhatCannotStartLeavesTheJobIdleWithItsDatesAndLog) {
  testing::CapturedLog log;
  // The length is given because a plain literal would end at the NUL and leave only "a".
  const std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    // Edits a valid job's dictionary, so the changed entry is the only reason for the refusal.
    std::function<void(Dictionary&)> change;
    const char* reason;  ///< part of the logged reason
  } cases[] = {
      {"script missing", [](Dictionary& d) { d.set("pathToScript", "/no/such/program"); },
       "cannot be found"},
      {"no path", [](Dictionary& d) { d.erase("pathToScript"); }, "no program"},
      {"a directory as the program", [](Dictionary& d) { d.set("pathToScript", "/tmp"); },
       "not a regular file"},
      {"a program that is not executable",
       [this](Dictionary& d) {
         root_.writeFile("/jobs/plain", "echo\n", 0644);
         d.set("pathToScript", root_.at("/jobs/plain"));
       },
       "not executable"},
      {"log directory missing",
       [this](Dictionary& d) { d.set("logFileName", root_.at("/var/nolog/x.log")); },
       "cannot open the log directory"},
      {"log directory writable by others",
       [this](Dictionary& d) {
         root_.makeDirs("/var/open", 0777);
         // Sets the mode outright, since a umask can take the write bits away when a directory is
         // created.
         chmod(root_.at("/var/open").c_str(), 0777);
         d.set("logFileName", root_.at("/var/open/x.log"));
       },
       "writable by others"},
      {"a log that is a device",
       [this](Dictionary& d) {
         // Character device 1, 3 is the null device on Linux: it opens and takes writes like a
         // file, so only a check of the file type can refuse it.
         mknod(root_.at("/var/log/device.log").c_str(), S_IFCHR | 0600, makedev(1, 3));
         // An old date keeps the device from counting as a recent run, which would replace the
         // stored dates the test expects to find unchanged.
         struct timespec old[2] = {{500000000, 0}, {500000000, 0}};
         utimensat(AT_FDCWD, root_.at("/var/log/device.log").c_str(), old, 0);
         d.set("logFileName", root_.at("/var/log/device.log"));
       },
       "not a regular file"},
      {"a log path longer than the system's limit",
       [this](Dictionary& d) {
         // The file name alone has PATH_MAX characters, so the path is too long wherever the test
         // root lies.
         d.set("logFileName", root_.at("/var/log/" + std::string(PATH_MAX, 'l')));
       },
       "longer than the system's limit"},
      {"no log file name", [](Dictionary& d) { d.erase("logFileName"); }, "no log file"},
      {"empty log file name", [](Dictionary& d) { d.set("logFileName", ""); }, "no log file"},
      {"log file outside the test root",
       [](Dictionary& d) { d.set("logFileName", "/var/log/tolvern-test-never-written.log"); },
       "outside the test root"},
      {"log file leaving the test root",
       [this](Dictionary& d) {
         // The text begins with the test root, but the first ".." only undoes "/var" and the
         // second climbs above the root. A plain prefix comparison would accept it. The process ID
         // keeps the name from meeting another run's file.
         d.set("logFileName", root_.at("/var/../../tolvern-test-never-written-" +
                                       std::to_string(getpid()) + ".log"));
       },
       "outside the test root"},
      {"a NUL in an argument",
       [&](Dictionary& d) { d.set("arguments", Array{Value(nul)}); }, "NUL"},
      {"a NUL in the program's path",
       [&](Dictionary& d) { d.set("pathToScript", "/bin/sh" + nul); }, "NUL"},
      {"a NUL in the log file's name",
       [&](Dictionary& d) { d.set("logFileName", logPath("bad") + nul); }, "NUL"},
      {"a NUL in the name, an environment value",
       [&](Dictionary& d) { d.set("name", nul); }, "TOLVERN_JOB_NAME holds a NUL"},
      {"a NUL in a configuration value",
       [&](Dictionary& d) {
         d.set("JobVarValues",
               Dictionary{{"k", Dictionary{{"varString", nul}, {"description", "K"}}}});
       },
       "TOLVERN_CONFIG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log.lines.clear();
    Dictionary d = shellJob("bad", "Interval", Array{1}, "echo ran");
    d.set("lastRunStartDate", Date{1000});
    d.set("lastRunEndDate", Date{1000});
    // Applied last, so a case can replace or erase any entry set before it.
    c.change(d);
    // Written for every case, also for those whose job names another log, and dated back
    // afterwards because writing sets the date to now. A log of today would count as a run and
    // move the stored dates away from 1000.
    root_.writeFile("/var/log/bad.log", "the last run's output\n");
    struct timespec old[2] = {{500000000, 0}, {500000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, logPath("bad").c_str(), old, 0), 0);
    auto job = jobFrom(d);
    EXPECT_EQ(job->run(true), nullptr);
    EXPECT_FALSE(job->isRunning());
    // Exactly one line: a refusal must not be silent, nor be logged both by the check and by
    // run().
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_THAT(log.lines[0], ::testing::HasSubstr("Job "));
    EXPECT_THAT(log.lines[0], ::testing::HasSubstr(c.reason));
    std::optional<std::string> refusal = job->takeNewRefusal();
    ASSERT_TRUE(refusal);
    EXPECT_THAT(*refusal, ::testing::HasSubstr(c.reason));
    // Taking the refusal clears its new mark but keeps the text, which refuse() compares with the
    // next reason.
    EXPECT_FALSE(job->takeNewRefusal()) << "offered once";
    EXPECT_EQ(job->lastRunStartDate().asDate(), Date{1000});
    EXPECT_EQ(job->lastRunEndDate().asDate(), Date{1000});
    EXPECT_EQ(root_.readFile("/var/log/bad.log"), "the last run's output\n");
    struct stat st;
    ASSERT_EQ(stat(logPath("bad").c_str(), &st), 0);
    // The content alone would not show a log that was rewritten with the same text; the date does.
    EXPECT_EQ(st.st_mtim.tv_sec, 500000000);

    // The same refusal again is not logged again, after a pause between
    // passes too.
    job->releaseRunState();
    // The reason equals the last one, so refuse() neither logs it nor marks it as new. This
    // requires the last refusal to outlive releaseRunState().
    EXPECT_EQ(job->run(true), nullptr);
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_FALSE(job->takeNewRefusal());
    // Only the device case creates this node. In the other cases the call finds nothing, and its
    // result is ignored.
    unlink(root_.at("/var/log/device.log").c_str());
  }
  EXPECT_NE(access("/var/log/tolvern-test-never-written.log", F_OK), 0);
}

// A launch that fails leaves no log file it created behind, and an existing
// log as it was, content and date.
TEST_F(JobRunTest, AFailedLaunchLeavesTheLogAsItWas) {
  // The job itself is valid, so run() passes its checks, opens or creates the log and fails only
  // at the launch. That is the path on which the log has to be undone.
  ComOrvaneScheduledJob::setJobProgramForTesting(root_.at("/no/such/tool"));
  auto fresh = jobFrom(shellJob("fresh", "Interval", Array{1}, "echo ran"));
  EXPECT_EQ(fresh->run(true), nullptr);
  EXPECT_FALSE(root_.exists("/var/log/fresh.log"));
  // The start date is set only after a successful launch, so this job still counts as never run.
  EXPECT_TRUE(isReferenceInstant(fresh->lastRunStartDate()));

  root_.writeFile("/var/log/kept.log", "the last run's output\n");
  struct timespec old[2] = {{500000000, 0}, {500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, logPath("kept").c_str(), old, 0), 0);
  auto kept = jobFrom(shellJob("kept", "Interval", Array{1}, "echo ran"));
  EXPECT_EQ(kept->run(true), nullptr);
  EXPECT_EQ(root_.readFile("/var/log/kept.log"), "the last run's output\n");
  struct stat st;
  ASSERT_EQ(stat(logPath("kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 500000000);
}

// A stored start date in the future (the clock was once set ahead) would
// hold the job back until then: it counts as never run.
TEST_F(JobRunTest, AStartDateInTheFutureCountsAsNeverRun) {
  testing::CapturedLog log;
  Dictionary d = shellJob("ahead", "Interval", Array{7}, "true");
  // 365 days of 86400 seconds put the start 31536000 seconds ahead, far beyond the interval of 7.
  const double inAYear = CalendarDate::date().timeIntervalSinceReferenceDate() + 365 * 86400.0;
  d.set("lastRunStartDate", Date{inAYear});
  d.set("lastRunEndDate", Date{inAYear});
  auto job = jobFrom(d);
  // The future date is replaced only in a local copy for the schedule's check. The second call
  // therefore meets it again and must give the same answer without a second log line.
  EXPECT_TRUE(job->isDue());
  EXPECT_TRUE(job->isDue());
  EXPECT_EQ(log.lines.size(), 1u) << "one line";
}

// A log name with "~" is the file a run opens for its date too (and for
// the end's check that the log still exists, which asks the same path):
// otherwise a failing job whose log is "~/..." would count as never run and
// run again at every pass.
TEST_F(JobRunTest, ATildeLogNameIsTheSameFileForItsDate) {
  const std::string home = expandTildeInPath("~");
  if (home == "~" || home.empty() || home[0] != '/') GTEST_SKIP() << "no home directory";
  std::string up;
  // Adds one "/.." for each "/" in the home path: "/home/user" gives "/../..", which leads from
  // there back to "/". The log name can then start with "~" and still end in the test root.
  for (char c : home)
    if (c == '/') up += "/..";
  root_.writeFile("/tilde/run.log", "output\n");
  Dictionary d = shellJob("tilde", "Interval", Array{1}, "true");
  d.set("logFileName", "~" + up + root_.at("/tilde/run.log"));
  auto job = jobFrom(d);
  // Only the "~" is expanded; the ".." parts stay in the path as written.
  EXPECT_EQ(job->logFilePath(), home + up + root_.at("/tilde/run.log"));
  struct stat st;
  ASSERT_EQ(stat(root_.at("/tilde/run.log").c_str(), &st), 0);
  // The log's date is in whole seconds, counted from the reference instant, so the Unix time is
  // shifted by that instant's offset.
  EXPECT_EQ(job->logFileDate().timeIntervalSinceReferenceDate(),
            static_cast<double>(st.st_mtim.tv_sec) - kReferenceInstantUnixSeconds);
  EXPECT_EQ(job->lastRunStartDate(), job->logFileDate()) << "missing dates come from it";
}

TEST_F(JobRunTest, ALogFileChangedSinceTheLastRunCountsAsARun) {
  Dictionary d = shellJob("merged", "Interval", Array{1}, "true");
  d.set("lastRunStartDate", Date{1000});
  d.set("lastRunEndDate", Date{1000});
  root_.writeFile("/var/log/merged.log", "written by hand today\n");
  auto job = jobFrom(d);
  // run() merges the log's date into the stored ones before it asks isDue(). In the other order
  // the start at 1000 would make the job due.
  EXPECT_EQ(job->run(false), nullptr) << "the log file date makes it a run of today";
  EXPECT_EQ(job->lastRunStartDate(), job->logFileDate());
}

// The caller's pointer keeps the task alive after the job is gone. The callback for the task's end
// holds the job's address, so that observation must end with the job, or the loop below would call
// into a destroyed object.
TEST_F(JobRunTest, DestroyingARunningJobLeavesItsTaskRunning) {
  Dictionary d = shellJob("orphan", "Interval", Array{1}, "sleep 0.3; echo done");
  storeJobs(Array{d});
  auto job = jobFrom(d);
  std::shared_ptr<Task> task = job->run(true);
  ASSERT_NE(task, nullptr);
  job.reset();
  // Waits on the task itself, as there is no job left to ask.
  EXPECT_TRUE(runLoopUntil([&] { return !task->isRunning(); }, 20));
  EXPECT_EQ(task->terminationStatus(), 0);
  EXPECT_EQ(root_.readFile("/var/log/orphan.log"), "done\n");
}

}  // namespace
}  // namespace tolvern
