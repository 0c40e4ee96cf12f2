/*
 * Tests the periodic jobs on three levels: the pure date rules, the decisions of
 * runPeriodicMaintenance() with a fake runner and a fixed clock, and the built program with the
 * real run-parts. The lower two levels work in a temporary root holding the spool folder, and
 * judge a run by its exit status, its messages and the bytes left in the timestamp file. Messages
 * pile up over the cases of one test, so the checks after a loop search the text of the whole
 * loop. Locks are probed from a second process, because a process does not conflict with its own
 * fcntl() locks.
 */
#include "jobs/periodic_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/scoped_time_zone.h"
#include "platform/task.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ScopedTimeZone;
using testing::TempRoot;

// Depends on the time zone in force at the call, so a test that sets a zone must do so first. An
// impossible date makes value() throw and fails the test.
CalendarDate localNoon(int year, int month, int day) {
  return CalendarDate::fromLocalTime(year, month, day, 12).value();
}

int64_t dayOf(int year, int month, int day) { return localNoon(year, month, day).dayOfCommonEra(); }

TEST(AnacronTimestampTest, OnlyEightDigitsOfARealDateNameADay) {
  // Set before the table below, whose expected days are computed while it is being built.
  ScopedTimeZone zone("Europe/Berlin");
  struct Case {
    const char* content;
    std::optional<int64_t> day;
  } cases[] = {
      {"20261222\n", dayOf(2026, 12, 22)},
      {"20261222", dayOf(2026, 12, 22)},
      {"20240229\nwhatever follows", dayOf(2024, 2, 29)},
      {"20250329\n", dayOf(2025, 3, 29)},  // the day before the clocks go forward
      {"20260229\n", std::nullopt},         // not a leap year
      {"20261340\n", std::nullopt},
      {"20261200\n", std::nullopt},
      {"2026122\n", std::nullopt},
      {" 2026122", std::nullopt},
      {"garbage1", std::nullopt},
      {"-2026122", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the content in any failure from this round of the loop.
    SCOPED_TRACE(c.content);
    EXPECT_EQ(anacronTimestampDay(c.content), c.day);
  }
  EXPECT_EQ(anacronTimestampText(localNoon(2027, 1, 2)), "20270102\n");
  // One minute before midnight still gives 31 December: the text names the local day without
  // rounding.
  EXPECT_EQ(anacronTimestampText(CalendarDate::fromLocalTime(2026, 12, 31, 23, 59).value()),
            "20261231\n");
}

// The rules as Debian's anacron 2.3 applies them, each case checked against
// that binary (anacron -d -n with the timestamp written before).
TEST(AnacronTimestampTest, ItsJudgementOfDueIsAnacrons) {
  using P = MaintenancePeriod;
  // Both dates of a case are local noons in the same zone, so their distance in days does not
  // depend on that zone. Example: 2 December 2026 to 2 January 2027 is 31 days, December's length,
  // so due; from 3 December it is 30, so not.
  struct Case {
    const char* what;
    P period;
    CalendarDate today;
    std::optional<int64_t> last;
    bool runs;
  } cases[] = {
      {"daily, ran today", P::Daily, localNoon(2027, 1, 2), dayOf(2027, 1, 2), false},
      {"daily, ran yesterday", P::Daily, localNoon(2027, 1, 2), dayOf(2027, 1, 1), true},
      {"daily, a date after today", P::Daily, localNoon(2027, 1, 2), dayOf(2027, 1, 3), true},
      {"daily, no date", P::Daily, localNoon(2027, 1, 2), std::nullopt, true},
      {"weekly, ran today", P::Weekly, localNoon(2027, 1, 2), dayOf(2027, 1, 2), false},
      {"weekly, 6 days ago", P::Weekly, localNoon(2027, 1, 2), dayOf(2026, 12, 27), false},
      {"weekly, 7 days ago", P::Weekly, localNoon(2027, 1, 2), dayOf(2026, 12, 26), true},
      {"weekly, a date after today", P::Weekly, localNoon(2027, 1, 2), dayOf(2027, 1, 3), true},
      {"monthly, 31 days ago after a December", P::Monthly, localNoon(2027, 1, 2),
       dayOf(2026, 12, 2), true},
      {"monthly, 30 days ago after a December", P::Monthly, localNoon(2027, 1, 2),
       dayOf(2026, 12, 3), false},
      {"monthly, ran today", P::Monthly, localNoon(2027, 1, 2), dayOf(2027, 1, 2), false},
      {"monthly, a date after today keeps it waiting", P::Monthly, localNoon(2027, 1, 2),
       dayOf(2027, 1, 3), false},
      {"monthly, no date", P::Monthly, localNoon(2027, 1, 2), std::nullopt, true},
      {"monthly, 28 days ago after a February", P::Monthly, localNoon(2027, 3, 1),
       dayOf(2027, 2, 1), true},
      {"monthly, 27 days ago after a February", P::Monthly, localNoon(2027, 3, 1),
       dayOf(2027, 2, 2), false},
      {"monthly in February, as many days ago as February has", P::Monthly,
       localNoon(2027, 2, 28), dayOf(2027, 1, 31), true},
      {"monthly in February, 29 days ago", P::Monthly, localNoon(2027, 2, 28),
       dayOf(2027, 1, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case lists today before the last date, while the function takes the last date first.
    EXPECT_EQ(anacronWouldRun(c.period, c.last, c.today), c.runs);
  }
}

// ---- The run's decisions, with a runner that only records --------------------

class FakeRunner : public FolderRunner {
 public:
  // Stands in for a whole folder run: it notes the folder, lets the test act while the timestamp
  // is locked, then reports the prepared end. An absent end plays a program that could not be
  // started, with the error text that goes with it.
  std::optional<FolderRunEnd> run(const std::string& folder, std::string* error) override {
    runs.push_back(folder);
    if (during) during();
    if (!end) *error = "no such program";
    return end;
  }

  // Unless a test changes it, the run succeeds: status 0 and no stop requested.
  std::optional<FolderRunEnd> end = FolderRunEnd{};
  // Called in the middle of the run, for what a script would do or what can be observed just then.
  std::function<void()> during;
  // One entry for each run asked for, so an empty list proves the folder was left alone.
  std::vector<std::string> runs;
};

// The messages of one run, as the job's log would have them.
class Messages {
 public:
  Messages() : file_(open_memstream(&text_, &size_)) {}
  ~Messages() {
    // The stream is closed before the buffer is freed, because closing still writes to the buffer
    // and updates the pointer.
    if (file_) fclose(file_);
    free(text_);
  }
  FILE* file() { return file_; }
  std::string text() {
    // open_memstream() brings text_ and size_ up to date on a flush. A later write may move the
    // buffer, so a copy is returned.
    fflush(file_);
    return std::string(text_, size_);
  }

 private:
  // Declared before file_ on purpose: open_memstream() stores into these two while file_ is being
  // initialized, and initializers running after it would wipe the values.
  char* text_ = nullptr;
  size_t size_ = 0;
  FILE* file_;
};

// True when a process other than this one could take anacron's lock on
// `path` now (locks belong to processes: this one's own would not stop it).
bool otherProcessCouldLock(const std::string& path) {
  // The child opens the file itself, so closing it there leaves the parent's lock alone. Its own
  // lock ends with it, and the probe changes nothing.
  pid_t child = fork();
  if (child == 0) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    // Start and length stay 0, which means the whole file, the same range the program locks.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // _exit() skips the test framework's cleanup and the stdio buffers inherited from the parent.
    // A file that cannot be opened counts as not lockable.
    _exit(fd >= 0 && fcntl(fd, F_SETLK, &lock) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Holds today at noon of 2 January 2027, UTC, so that fixed dates in the timestamp files give
// fixed answers.
class PeriodicRunTest : public ::testing::Test {
 protected:
  PeriodicRunTest()
      : zone_("UTC"), clock_(localNoon(2027, 1, 2).timeIntervalSinceReferenceDate()) {
    // Just the spool is made. The job folder does not exist, which is fine because the fake runner
    // does not look at it.
    root_.makeDirs("/var/spool/anacron");
  }

  // The folder is the same for each period; the period changes the timestamp file's name and the
  // rule applied.
  int run(MaintenancePeriod period = MaintenancePeriod::Daily) {
    return runPeriodicMaintenance(
        PeriodicRequest{period, root_.at("/etc/cron.daily"), root_.at("/var/spool/anacron")},
        runner_, messages_.file());
  }

  std::string stamp(const std::string& job = "cron.daily") {
    return root_.readFile("/var/spool/anacron/" + job);
  }

  // Must stay ahead of clock_: members are built in this order, and the clock's start is a local
  // noon that needs the zone.
  ScopedTimeZone zone_;
  ScopedFakeClock clock_;
  TempRoot root_;
  FakeRunner runner_;
  Messages messages_;
};

TEST_F(PeriodicRunTest, RunsOnlyWhatAnacronWouldAndRecordsTheDayAsAnacronDoes) {
  using P = MaintenancePeriod;
  struct Case {
    const char* what;
    P period;
    std::optional<std::string> stamp;  // absent: no file
    bool runs;
  } cases[] = {
      {"daily, ran today", P::Daily, "20270102\n", false},
      {"daily, ran yesterday", P::Daily, "20270101\n", true},
      {"weekly, ran 6 days ago", P::Weekly, "20261227\n", false},
      {"weekly, ran 7 days ago", P::Weekly, "20261226\n", true},
      {"monthly, ran last month", P::Monthly, "20261202\n", true},
      {"monthly, ran this month", P::Monthly, "20261220\n", false},
      {"daily, a garbage timestamp", P::Daily, "yesterday", true},
      {"daily, no timestamp file yet", P::Daily, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string job = anacronJobName(c.period);
    // Several cases share a job, so the file of the one before has to go, above all for the case
    // that wants no file.
    unlink(root_.at("/var/spool/anacron/" + job).c_str());
    if (c.stamp) root_.writeFile("/var/spool/anacron/" + job, *c.stamp, 0600);
    runner_.runs.clear();
    EXPECT_EQ(run(c.period), 0);
    EXPECT_EQ(runner_.runs.size(), c.runs ? 1u : 0u);
    // *c.stamp is read just for cases that do not run, so such a case has to give a stamp.
    EXPECT_EQ(stamp(job), c.runs ? "20270102\n" : *c.stamp);
    struct stat st;
    ASSERT_EQ(stat(root_.at("/var/spool/anacron/" + job).c_str(), &st), 0);
    // Holds for the file written with 0600 above and for the one the program creates.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // This line comes from the weekly case of 6 days ago; the search covers the messages of all the
  // cases.
  EXPECT_THAT(messages_.text(), HasSubstr("already ran within its period (on 20261227, says " +
                                          root_.at("/var/spool/anacron/cron.weekly") +
                                          "): nothing run"));
}

TEST_F(PeriodicRunTest, HoldsAnacronsLockFromBeforeTheDateIsReadUntilItIsWritten) {
  root_.writeFile("/var/spool/anacron/cron.daily", "20270101\n", 0600);
  bool lockedDuringRun = false;
  // Asked from inside the run, after the date was read and before the new one is written.
  runner_.during = [&] { lockedDuringRun = !otherProcessCouldLock(root_.at("/var/spool/anacron/cron.daily")); };
  ASSERT_EQ(run(), 0);
  EXPECT_TRUE(lockedDuringRun);
  // The lock went with the timestamp object when run() returned. This also shows that the probe
  // can succeed, so its refusal during the run meant a lock and not a failed open.
  EXPECT_TRUE(otherProcessCouldLock(root_.at("/var/spool/anacron/cron.daily")));
}

TEST_F(PeriodicRunTest, HowTheRunEndedDecidesWhetherItsDayIsRecorded) {
  struct Case {
    const char* what;
    std::optional<FolderRunEnd> end;
    int status;
    bool recorded;
  } cases[] = {
      // As anacron: a run that failed still was the period's run.
      {"a script failed", FolderRunEnd{1, false}, 1, true},
      {"run-parts was killed", FolderRunEnd{128 + SIGKILL, false}, 128 + SIGKILL, true},
      {"this program was asked to stop", FolderRunEnd{128 + SIGTERM, true}, 128 + SIGTERM, false},
      {"run-parts could not start", std::nullopt, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Yesterday's date makes the job due in each case and differs from today's, so the last check
    // can tell a recorded day from a restored one.
    root_.writeFile("/var/spool/anacron/cron.daily", "20270101\n", 0600);
    runner_.end = c.end;
    // A run that started writes today's date at once, as Debian's 0anacron
    // does ("anacron -u cron.daily", which takes no lock).
    runner_.during = nullptr;
    // A run that could not start has no script to write anything, so its file has to stay as it
    // was.
    if (c.end) {
      runner_.during = [&] {
        // In the stopped case this is the date that restore() must undo; in the recorded cases it
        // equals what record() writes.
        int fd = open(root_.at("/var/spool/anacron/cron.daily").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_EQ(write(fd, "20270102\n", 9), 9);
        close(fd);
      };
    }
    EXPECT_EQ(run(), c.status);
    EXPECT_EQ(stamp(), c.recorded ? "20270102\n" : "20270101\n");
  }
  EXPECT_THAT(messages_.text(), HasSubstr("its date is not recorded"));
  EXPECT_THAT(messages_.text(), HasSubstr("cannot run " + root_.at("/etc/cron.daily") +
                                          ": no such program"));
}

TEST_F(PeriodicRunTest, WithoutAnacronsSpoolTheFolderRunsAndNothingIsMade) {
  // Works because the folder is still empty, and leaves its parent in place.
  rmdir(root_.at("/var/spool/anacron").c_str());
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(runner_.runs.size(), 1u);
  // Shows that the program did not create the spool in order to keep a date there.
  EXPECT_FALSE(root_.exists("/var/spool/anacron"));
  EXPECT_THAT(messages_.text(), HasSubstr("does not exist: running"));
}

TEST_F(PeriodicRunTest, ASpoolOrTimestampNotAnacronsAloneRefusesTheRunAndIsLeftAsItWas) {
  const std::string spool = root_.at("/var/spool/anacron");
  const std::string file = spool + "/cron.daily";
  struct Case {
    const char* what;
    // Building the table just stores these; each is called in the loop below, on a freshly made
    // spool.
    std::function<void()> make;
  } cases[] = {
      {"the timestamp is a symbolic link",
       [&] {
         // An old date, so the job would be due if the link were followed, and a write through it
         // would show in the check of this file.
         root_.writeFile("/elsewhere", "20200101\n", 0600);
         ASSERT_EQ(symlink(root_.at("/elsewhere").c_str(), file.c_str()), 0);
       }},
      {"the timestamp is a dangling symbolic link",
       [&] { ASSERT_EQ(symlink(root_.at("/nowhere").c_str(), file.c_str()), 0); }},
      {"the timestamp is a second link of another file",
       [&] {
         root_.writeFile("/elsewhere", "20200101\n", 0600);
         // Both names now belong to one file with a link count of 2, which is what the program has
         // to notice.
         ASSERT_EQ(link(root_.at("/elsewhere").c_str(), file.c_str()), 0);
       }},
      {"the timestamp is a named pipe", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"the timestamp is a folder", [&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }},
      {"the timestamp belongs to another user",
       [&] {
         root_.writeFile("/var/spool/anacron/cron.daily", "20200101\n", 0600);
         // Neither root nor the user running the test, so the owner check must fail.
         ASSERT_EQ(chown(file.c_str(), 4321, 4321), 0);
       }},
      {"the spool is a symbolic link to a folder",
       [&] {
         // The spool has to go first, as a link cannot be made over an existing name.
         ASSERT_EQ(rmdir(spool.c_str()), 0);
         root_.makeDirs("/elsewhere-spool", 0755);
         ASSERT_EQ(symlink(root_.at("/elsewhere-spool").c_str(), spool.c_str()), 0);
       }},
      {"others may write to the spool", [&] { ASSERT_EQ(chmod(spool.c_str(), 0777), 0); }},
      {"the spool belongs to another user",
       [&] { ASSERT_EQ(chown(spool.c_str(), 4321, 4321), 0); }},
      {"the spool is a file",
       [&] {
         ASSERT_EQ(rmdir(spool.c_str()), 0);
         root_.writeFile("/var/spool/anacron", "", 0644);
       }},
  };
  // Changing a file's owner needs root. Nothing has been made at this point, so skipping leaves
  // nothing behind.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The parent is removed as a whole, because the case before may have turned the spool into a
    // link, a file or another user's folder.
    testing::removeTree(root_.at("/var/spool"));
    unlink(root_.at("/elsewhere").c_str());
    testing::removeTree(root_.at("/elsewhere-spool"));
    root_.makeDirs("/var/spool/anacron");
    c.make();
    runner_.runs.clear();
    EXPECT_EQ(run(), 1);
    EXPECT_THAT(runner_.runs, IsEmpty());
    // The cases that use this file reach it through the timestamp's name, so its old content
    // proves that nothing was written there.
    if (root_.exists("/elsewhere")) {
      EXPECT_EQ(root_.readFile("/elsewhere"), "20200101\n");
    }
    // Opening with O_CREAT through the dangling link would have created this file.
    EXPECT_FALSE(root_.exists("/nowhere"));
    // The same for the linked spool: no timestamp may appear in the folder it points to.
    EXPECT_FALSE(root_.exists("/elsewhere-spool/cron.daily"));
  }
  EXPECT_THAT(messages_.text(), HasSubstr("refusing to run"));
}

// ---- The program, with the real run-parts -----------------------------------------

// A started `periodic` whose standard error is read as it comes.
class PeriodicProcess {
 public:
  explicit PeriodicProcess(const std::vector<std::string>& arguments) {
    int fds[2];
    // Close-on-exec keeps the program from inheriting spare copies of the two ends beside the
    // streams it is given.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // The write end closes when the constructor returns. If this process kept it, the output would
    // not reach its end when the program finishes.
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    task_.setLaunchPath(testing::builtProgram("periodic"));
    task_.setArguments(arguments);
    // Both streams share one pipe, so the messages and the scripts' output are read as one text.
    task_.setStandardOutput(writeEnd.get());
    task_.setStandardError(writeEnd.get());
    std::string error;
    // An EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(task_.launch(&error)) << error;
    output_ = std::move(readEnd);
  }

  /// Reads until `text` has come, the output ended or `seconds` passed;
  /// true when it came.
  bool waitFor(const std::string& text, int seconds = 20) {
    // A tick is a poll of 100 ms that brought nothing, so the default of 20 seconds is 200 ticks
    // of silence; rounds that bring output do not count.
    for (int ticks = 0; !ended_ && ticks < seconds * 10 && text_.find(text) == std::string::npos;) {
      struct pollfd p {output_.get(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        ++ticks;
        continue;
      }
      char buffer[512];
      ssize_t n = read(output_.get(), buffer, sizeof buffer);
      // Both the end of the output and a read error stop the reading for good, for later calls as
      // well.
      if (n <= 0) ended_ = true;
      if (n > 0) text_.append(buffer, static_cast<size_t>(n));
    }
    return text_.find(text) != std::string::npos;
  }

  /// Its exit status (128 + N for signal N), once it ended and its output
  /// was read to the end.
  int wait() {
    waitFor(std::string(1, '\0'), 60);  // no NUL comes: read to the end
    // Comes after the reading, so the program cannot hang on a full pipe while this side waits for
    // it to exit.
    task_.waitUntilExit();
    // A program that itself returns 128 + N and one killed by signal N give the same number here.
    return task_.terminationReason() == Task::TerminationReason::Exit
               ? task_.terminationStatus()
               : 128 + task_.terminationStatus();
  }

  Task& task() { return task_; }
  const std::string& output() const { return text_; }

 private:
  Task task_;
  UniqueFd output_;
  std::string text_;
  bool ended_ = false;
};

// Unlike the fixture above, this one uses the real date, because the program runs as a process of
// its own.
class PeriodicProgramTest : public ::testing::Test {
 protected:
  PeriodicProgramTest() {
    root_.makeDirs("/var/spool/anacron");
    root_.makeDirs("/etc/cron.daily");
  }

  std::vector<std::string> arguments() {
    return {"daily", root_.at("/etc/cron.daily"), root_.at("/var/spool/anacron")};
  }
  std::string stampPath() { return root_.at("/var/spool/anacron/cron.daily"); }
  // Computed anew at each call, with the same function the program uses for what it records.
  std::string today() { return anacronTimestampText(CalendarDate::date()); }
  void addScript(const std::string& name, const std::string& body) {
    // The executable bits matter: run-parts skips files it cannot execute.
    root_.writeFile("/etc/cron.daily/" + name, "#!/bin/sh\n" + body, 0755);
  }

  TempRoot root_;
};

TEST_F(PeriodicProgramTest, RunsTheFolderThroughRunPartsIntoItsOutputOncePerDay) {
  // The appended line counts the runs, and the printed one shows whether the scripts' output gets
  // through.
  addScript("marker", "echo ran >> \"$TOLVERN_ROOT/marker\"\necho maintenance done\n");
  PeriodicProcess first(arguments());
  EXPECT_EQ(first.wait(), 0) << first.output();
  // run-parts --report names each script that printed something.
  EXPECT_THAT(first.output(),
              HasSubstr(root_.at("/etc/cron.daily/marker") + ":\nmaintenance done\n"));
  EXPECT_EQ(root_.readFile("/var/spool/anacron/cron.daily"), today());

  // The first run recorded today, so 0 days have passed and a daily job is not due.
  PeriodicProcess second(arguments());
  EXPECT_EQ(second.wait(), 0);
  EXPECT_THAT(second.output(), HasSubstr("already ran within its period"));
  // A single line: the second process did not start the script.
  EXPECT_EQ(root_.readFile("/marker"), "ran\n");

  PeriodicProcess usage({"hourly", root_.at("/etc/cron.daily"), root_.at("/var/spool/anacron")});
  // "hourly" is no known period, so the arguments are turned down before any file is touched.
  EXPECT_EQ(usage.wait(), 2);
  EXPECT_THAT(usage.output(), HasSubstr("usage: periodic"));
}

// This process stands for an anacron that took the folder's lock: in its
// delay, then either running the folder and recording it, or stopped before
// the delay ended (SIGUSR1), recording nothing.
TEST_F(PeriodicProgramTest, WaitsForAnacronHoldingTheLockAndRunsOnlyWhatItLeftUndone) {
  addScript("marker", "echo ran >> \"$TOLVERN_ROOT/marker\"\n");
  for (bool anacronRanIt : {true, false}) {
    SCOPED_TRACE(anacronRanIt ? "anacron ran the folder" : "anacron was stopped in its delay");
    // Long past, so the folder runs unless someone writes a newer date while the program waits.
    root_.writeFile("/var/spool/anacron/cron.daily", "20200101\n", 0600);
    unlink(root_.at("/marker").c_str());
    // The lock belongs to this process and goes when any descriptor of the file is closed here.
    // The timestamp must therefore not be read through another open before the reset below.
    UniqueFd anacron(open(stampPath().c_str(), O_RDWR | O_CLOEXEC));
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(anacron.get(), F_SETLK, &lock), 0);

    PeriodicProcess periodic(arguments());
    // Once this message is out the program has tried the lock, failed, and found this process as
    // its holder.
    ASSERT_TRUE(periodic.waitFor("is locked by process " + std::to_string(getpid())))
        << periodic.output();
    // Gives a run that wrongly ignores the lock time to leave its marker.
    usleep(200 * 1000);
    EXPECT_FALSE(root_.exists("/marker")) << "ran while anacron held the lock";
    if (anacronRanIt) {
      // Written in place, so the waiting program, which already has the file open, sees the new
      // date.
      ASSERT_EQ(pwrite(anacron.get(), today().data(), today().size(), 0),
                static_cast<ssize_t>(today().size()));
      ASSERT_EQ(ftruncate(anacron.get(), static_cast<off_t>(today().size())), 0);
    }
    anacron.reset();  // anacron lets go

    EXPECT_EQ(periodic.wait(), 0) << periodic.output();
    // With today's date written, the program reads it after getting the lock and runs nothing.
    // With the old date left, it runs the folder itself.
    EXPECT_EQ(root_.exists("/marker"), !anacronRanIt) << periodic.output();
    // The same in both rounds, whichever side did the recording.
    EXPECT_EQ(root_.readFile("/var/spool/anacron/cron.daily"), today());
  }
}

TEST_F(PeriodicProgramTest, AStopReachesTheScriptsAndLeavesTheDayUnrecorded) {
  // Debian's folders start with 0anacron, which writes today's date at once.
  addScript("0anacron", "date +%Y%m%d > \"$TOLVERN_ROOT/var/spool/anacron/cron.daily\"\n");
  // $$ is the shell's own pid, used below to see whether it survives. The sleep keeps the run
  // going until the stop arrives.
  addScript("long", "echo $$ > \"$TOLVERN_ROOT/script.pid\"\nsleep 30\necho finished\n");
  root_.writeFile("/var/spool/anacron/cron.daily", "20200101\n", 0600);
  PeriodicProcess periodic(arguments());
  // Waits up to 10 seconds (200 times 50 ms). run-parts goes by name order, so once this script
  // has started 0anacron is done, and today's date is in the file for the program to undo.
  for (int i = 0; i < 200 && root_.readFile("/script.pid").empty(); ++i) usleep(50 * 1000);
  pid_t script = atoi(root_.readFile("/script.pid").c_str());
  // An empty file would give 0, and kill() with pid 0 means this test's own group, not a script.
  ASSERT_GT(script, 0);
  // Only the program itself is asked, as a terminal's ^C or a plain kill would.
  ASSERT_TRUE(periodic.task().terminate());
  // 143: the stop was passed on, it ended run-parts, and the program returned that as its status.
  EXPECT_EQ(periodic.wait(), 128 + SIGTERM) << periodic.output();
  EXPECT_THAT(periodic.output(), HasSubstr("its date is not recorded"));
  EXPECT_THAT(periodic.output(), Not(HasSubstr("finished")));
  // The content from before the run, not the date 0anacron wrote.
  EXPECT_EQ(root_.readFile("/var/spool/anacron/cron.daily"), "20200101\n");
  bool scriptGone = false;
  for (int i = 0; i < 100 && !scriptGone; ++i) {
    // Signal 0 sends nothing and just tests whether the pid exists. An ended script still counts
    // until it is reaped, hence up to 5 seconds of trying.
    scriptGone = kill(script, 0) != 0;
    if (!scriptGone) usleep(50 * 1000);
  }
  EXPECT_TRUE(scriptGone) << "the script outlived the stop";
}

}  // namespace
}  // namespace tolvern
