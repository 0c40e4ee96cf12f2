#include "jobs/run_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/plist_xml.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

PublishedRun someRun(uint64_t runID, const std::string& jobID = "JOB-1") {
  PublishedRun run;
  run.runID = runID;
  run.jobID = jobID;
  run.jobName = "Nightly <backup> & \"more\"";
  run.runner = kRunnerDaemon;
  run.runnerPid = 812;
  run.startDate = 790000000;
  return run;
}

class RunStateTest : public ::testing::Test {
 protected:
  std::string dir() const { return root_.at("/var/run/tolvern/running"); }
  std::vector<PublishedRun> read() const { return readPublishedRuns(dir()); }

  /// A file in the folder that someone holds locked, as a runner would.
  UniqueFd heldFile(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    root_.writeFile("/var/run/tolvern/running/" + name, text, mode);
    chmod(root_.at("/var/run/tolvern/running/" + name).c_str(), mode);
    UniqueFd fd(open(root_.at("/var/run/tolvern/running/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(flock(fd.get(), LOCK_EX), 0);
    return fd;
  }

  testing::TempRoot root_;
};

// A run published is read back as it was told, each change in its place,
// and it is gone once its runner takes it away.
TEST_F(RunStateTest, WhatARunnerPublishesIsReadBackUntilItsEnd) {
  EXPECT_THAT(read(), IsEmpty()) << "no folder yet";
  PublishedRunFile file;
  PublishedRun run = someRun(0x1234abcd);
  std::string error;
  ASSERT_TRUE(file.publish(dir(), run, &error)) << error;
  EXPECT_THAT(read(), ElementsAre(run));
  struct stat st;
  ASSERT_EQ(stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((dir() + "/000000001234abcd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  run.paused = true;
  run.pausedBecause = kPausedOnBattery;
  run.pausedSince = 790000100;
  run.pausedSeconds = 12.5;
  ASSERT_TRUE(file.publish(dir(), run, &error)) << error;
  PublishedRun other = someRun(0x99, "JOB-2");
  other.startDate = 780000000;
  other.runner = kRunnerRunOne;
  other.stopRequested = true;
  PublishedRunFile otherFile;
  ASSERT_TRUE(otherFile.publish(dir(), other, &error)) << error;
  EXPECT_THAT(read(), ElementsAre(other, run)) << "in the order of their starts";
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u) << "nothing left aside by the changes";

  file.remove();
  EXPECT_THAT(read(), ElementsAre(other));
  { PublishedRunFile gone = std::move(otherFile); }
  EXPECT_THAT(read(), IsEmpty()) << "destroying the file takes it away";
}

// A runner that ended without taking its run away (killed) leaves a file
// nobody holds: readers pass it over, and the next runner removes it, and
// only it.
TEST_F(RunStateTest, ARunLeftByARunnerThatEndedCountsForNothing) {
  PublishedRunFile live;
  std::string error;
  ASSERT_TRUE(live.publish(dir(), someRun(1), &error)) << error;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PublishedRunFile left;
    std::string childError;
    _exit(left.publish(dir(), someRun(2, "JOB-2"), &childError) ? 0 : 1);  // no destructor runs
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  root_.writeFile("/var/run/tolvern/running/.0000000000000003.0123456789abcdef", "half");
  EXPECT_TRUE(root_.exists("/var/run/tolvern/running/0000000000000002"));
  EXPECT_THAT(read(), ElementsAre(someRun(1)));

  removeStalePublishedRuns(dir());
  EXPECT_FALSE(root_.exists("/var/run/tolvern/running/0000000000000002"));
  EXPECT_FALSE(root_.exists("/var/run/tolvern/running/.0000000000000003.0123456789abcdef"));
  EXPECT_TRUE(root_.exists("/var/run/tolvern/running/0000000000000001"));
  EXPECT_THAT(read(), ElementsAre(someRun(1)));
}

// Readers take nothing on trust: a file held as a runner holds its own is
// still passed over when it is not a small regular file only root may
// write, when it does not parse, or when it names another run.
TEST_F(RunStateTest, FilesThatCannotBeTrustedArePassedOver) {
  const std::string good = writeXmlPropertyList(Value(publishedRunDictionary(someRun(5))));
  struct Case {
    const char* name;
    std::string file;
    std::string text;
    mode_t mode;
  };
  const Case cases[] = {
      {"writable by the group", "0000000000000005", good, 0664},
      {"writable by others", "0000000000000005", good, 0646},
      {"not a property list", "0000000000000005", "<plist>", 0644},
      {"another run's id inside", "0000000000000006", good, 0644},
      {"a name that is no run id", "not-a-run-id", good, 0644},
      {"too large", "0000000000000005", good + std::string(70000, ' '), 0644},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::removeTree(dir());
    root_.makeDirs("/var/run/tolvern/running");
    UniqueFd held = heldFile(c.file, c.text, c.mode);
    EXPECT_THAT(read(), IsEmpty());
  }
  testing::removeTree(dir());
  root_.makeDirs("/var/run/tolvern/running");
  root_.makeDirs("/elsewhere");
  root_.writeFile("/elsewhere/run", good);
  ASSERT_EQ(symlink(root_.at("/elsewhere/run").c_str(), (dir() + "/0000000000000005").c_str()), 0);
  UniqueFd target(open(root_.at("/elsewhere/run").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(target.get(), LOCK_EX), 0);
  EXPECT_THAT(read(), IsEmpty()) << "a link";
  ASSERT_EQ(unlink((dir() + "/0000000000000005").c_str()), 0);

  // A folder others may write to is not read, nor written.
  UniqueFd held = heldFile("0000000000000005", good);
  EXPECT_THAT(read(), ElementsAre(someRun(5)));
  ASSERT_EQ(chmod(dir().c_str(), 0777), 0);
  EXPECT_THAT(read(), IsEmpty());
  PublishedRunFile file;
  std::string error;
  EXPECT_FALSE(file.publish(dir(), someRun(7), &error));
  EXPECT_THAT(error, ::testing::HasSubstr("refusing it"));
}

// A reader never misses a run whose runner keeps changing it: the name
// names a locked file all along.
TEST_F(RunStateTest, AReaderAlwaysSeesARunThatKeepsChanging) {
  PublishedRunFile file;
  PublishedRun run = someRun(42);
  std::string error;
  ASSERT_TRUE(file.publish(dir(), run, &error)) << error;
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    PublishedRun changing = run;
    std::string writeError;
    for (int i = 0; !stop; ++i) {
      changing.paused = i % 2;
      changing.pausedSince = changing.paused ? 790000000 + i : 0;
      failures += file.publish(dir(), changing, &writeError) ? 0 : 1;
    }
  });
  int seen = 0;
  for (int i = 0; i < 2000; ++i) {
    std::vector<PublishedRun> runs = read();
    seen += runs.size() == 1 && runs[0].runID == 42 ? 1 : 0;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(seen, 2000);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tolvern
