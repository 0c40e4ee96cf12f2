/*
 * Calls the job commands directly in the test process, without starting the tool. The id reader is
 * fed through a pipe, and the -X run works on a job store and a run lock in a temporary root. Each
 * run-lock test starts with one due job whose script leaves a marker file, so the marker tells
 * whether a run got past the lock. The lock entry left behind, or its absence, tells how the run
 * ended.
 */
#include "tool/job_commands.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jobs/job_run_test_fixture.h"
#include "platform/clock.h"
#include "platform/distributed_lock.h"
#include "platform/paths.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using testing::JobRunFixture;

TEST(ReadJobIDText, KeepsEveryByteToTheEnd) {
  for (std::string text : {std::string(""), std::string("ABC-1\n"),
                           std::string(10000, 'x') + " tail \r\n"}) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // Even the longest text, some ten thousand bytes, fits into the pipe's buffer, so writing it
    // before anything reads does not block.
    ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fds[1]);
    EXPECT_EQ(readJobIDText(fds[0]), text);
    close(fds[0]);
  }
}

class RunLockTest : public JobRunFixture {
 protected:
  void SetUp() override {
    JobRunFixture::SetUp();
    root_.makeDirs("/var/run");
    storeJobs(Array{shellJob("due", "Interval", Array{1}, "echo ran >> " + marker("ran"))});
  }

  std::string lockPath() const { return systemPath(kRunLockPath); }

  // Leaves a lock entry dated `seconds` from the reference instant.
  void leaveLock(double seconds) const {
    // The lock is taken by this process, which is alive, so takeRunLock() cannot break it for an
    // ended holder and has only its date to go by.
    DistributedLock other(lockPath());
    ASSERT_TRUE(other.tryLock());
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds + kReferenceInstantUnixSeconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, lockPath().c_str(), times, 0), 0);
  }
};

struct LockAgeCase {
  double age;  // seconds from the lock's date to now; negative: lock ahead
  bool broken;
};

TEST_F(RunLockTest, ALockMoreThanADayAwayIsBrokenInEitherDirection) {
  // The distance is cut to whole seconds before it is compared: 86400.9 becomes 86400, which is
  // not above the limit, while 86401 is. The sign is dropped, so locks dated ahead behave alike.
  const LockAgeCase cases[] = {
      {600, false},      {86400, false},     {86400.9, false}, {86401, true},
      {2 * 86400, true}, {-86400.9, false},  {-86401, true},   {-2 * 86400, true},
  };
  const double lockDate = 800000000;
  for (const LockAgeCase& c : cases) {
    SCOPED_TRACE(c.age);
    unlink(logPath("due").c_str());
    storeJobs(Array{shellJob("due", "Interval", Array{1}, "echo ran >> " + marker("ran"))});
    unlink(marker("ran").c_str());
    leaveLock(lockDate);
    {
      ScopedFakeClock clock(lockDate + c.age);
      EXPECT_EQ(runAllDueJobs(), c.broken);
    }
    EXPECT_EQ(root_.exists("/jobs/ran"), c.broken);
    EXPECT_EQ(root_.exists("/var/run/tolverntool"), !c.broken)
        << "a broken lock is taken and removed at the end; a respected one stays";
    DistributedLock(lockPath()).breakLock();
  }
}

TEST_F(RunLockTest, WithNothingDueOnePassRunsAndTheLockGoes) {
  ASSERT_TRUE(runAllDueJobs());
  ASSERT_TRUE(root_.exists("/jobs/ran"));
  std::optional<Value> history = storedValue("Job History");
  ASSERT_TRUE(history);

  root_.writeFile("/jobs/ran", "");
  unlink(marker("ran").c_str());
  EXPECT_TRUE(runAllDueJobs());
  EXPECT_FALSE(root_.exists("/jobs/ran"));
  EXPECT_EQ(storedValue("Job History"), history) << "no history save without a handled job";
  EXPECT_FALSE(root_.exists("/var/run/tolverntool"));
}

TEST_F(RunLockTest, AJobThatStaysDueDoesNotKeepTheRunGoing) {
  // Failing without leaving a log sets the job back to never run, so it is
  // due again at once.
  Dictionary missingScript = shellJob("missing", "Interval", Array{1}, "true");
  missingScript.set("pathToScript", root_.at("/no/such/program"));
  storeJobs(Array{shellJob("again", "Interval", Array{1},
                           "echo x >> " + marker("count") + "; rm -f \"$TOLVERN_LOG_FILE\"; exit 1"),
                  missingScript});
  // The first pass starts "again" for the first time, so a second pass follows; there its id is
  // already recorded.
  EXPECT_TRUE(runAllDueJobs());
  EXPECT_EQ(root_.readFile("/jobs/count"), "x\nx\n")
      << "the second pass starts nothing new, so the run ends after it";
  std::optional<Dictionary> stored = storedJob("again");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find("lastRunStartDate")->date(), Date{0});
}

TEST_F(RunLockTest, RefusesWhenNotRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "runs as root";
  // Only the effective user changes, so root can be regained. That happens before the checks,
  // which need access to the temporary root.
  ASSERT_EQ(seteuid(65534), 0);
  bool result = runAllDueJobs();
  ASSERT_EQ(seteuid(0), 0);
  EXPECT_FALSE(result);
  EXPECT_FALSE(root_.exists("/jobs/ran"));
}

}  // namespace
}  // namespace tolvern
