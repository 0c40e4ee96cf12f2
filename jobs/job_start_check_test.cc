/*
 * Runs startProblems() on a job that can start and on variants of it with one or two keys changed,
 * and compares the answers with a table. The files the rows point at are laid out once in a
 * temporary root, with the owners and modes the rows need. Each row then builds its own job from a
 * fresh dictionary, so no row sees the changes of another. The number, order and fields of the
 * problems must match exactly, while the reasons need only contain the expected fragment.
 */
#include "jobs/job_start_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "jobs/scheduled_job.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

namespace tolvern {
namespace {

using Field = StartProblem::Field;

// Each row changes a startable job in a test root and names the problems
// its start would meet, in the runner's order and words, and whether the
// first may be mended before the run (a program not there yet).
TEST(JobStartCheckTest, TellsWhatTheRunnerWouldRefuseInItsOrderAndWords) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (files of another user)";
  std::optional<testing::TestUser> user = testing::testUser();
  if (!user) GTEST_SKIP() << "no test user";
  testing::TempRoot root;
  root.writeFile("/usr/bin/prog", "#!/bin/sh\n", 0755);
  // Mode 0644 has no execute bit for anyone, so even root cannot execute this file; a single such
  // bit would let root do it.
  root.writeFile("/usr/bin/plain", "text\n", 0644);
  root.writeFile("/usr/bin/users", "#!/bin/sh\n", 0755);
  ASSERT_EQ(chown(root.at("/usr/bin/users").c_str(), user->uid, user->gid), 0);
  // The test writes no job.log here, so the row that starts also shows that a log file still to be
  // created is no problem. The folder x is not made either, which gives the missing folder row its
  // error.
  root.makeDirs("/var/log");
  root.makeDirs("/var/shared");
  // The mode is set by chmod, which the umask does not cut down; 0777 given at creation under a
  // umask of 022 would end as 0755.
  ASSERT_EQ(chmod(root.at("/var/shared").c_str(), 0777), 0);
  root.writeFile("/var/log/theirs.log", "", 0644);
  ASSERT_EQ(chown(root.at("/var/log/theirs.log").c_str(), user->uid, user->gid), 0);
  ASSERT_EQ(symlink("/etc/passwd", root.at("/var/log/link.log").c_str()), 0);

  struct Row {
    const char* what;
    Dictionary changes;
    StartCheckOptions options;
    std::vector<std::pair<Field, std::string>> problems;  // fields and texts held
    bool notThereYet = false;
  } rows[] = {
      {"a job that starts", {}, {.runner = 0, .logFileOnDisk = true}, {}},
      {"no program", {{"pathToScript", ""}}, {}, {{Field::Program, "it has no program"}}},
      {"a relative program", {{"pathToScript", "prog"}}, {},
       {{Field::Program, "its program prog is not an absolute path"}}},
      {"a program not there yet", {{"pathToScript", root.at("/usr/bin/later")}}, {},
       {{Field::Program, "/usr/bin/later cannot be found: No such file or directory"}}, true},
      {"a program that is not executable", {{"pathToScript", root.at("/usr/bin/plain")}}, {},
       {{Field::Program, "/usr/bin/plain is not executable"}}},
      {"a program of another user's, for root's runs", {{"pathToScript", root.at("/usr/bin/users")}},
       {.runner = 0}, {{Field::Program, "is not root's alone to change: "}}},
      {"a program of the runner's own", {{"pathToScript", root.at("/usr/bin/users")}},
       {.runner = user->uid}, {}},
      {"an argument with a NUL", {{"arguments", Array{Value(std::string("a\0b", 3))}}}, {},
       {{Field::Arguments, "one of its arguments holds a NUL character"}}},
      {"no log file", {{"logFileName", ""}}, {}, {{Field::LogFile, "it has no log file"}}},
      {"no program and no log file", {{"pathToScript", ""}, {"logFileName", ""}}, {},
       {{Field::Program, "it has no program"}, {Field::LogFile, "it has no log file"}}},
      {"a log folder that is not there", {{"logFileName", root.at("/var/log/x/job.log")}},
       {.logFileOnDisk = true},
       {{Field::LogFile, "cannot open the log directory " + root.at("/var/log/x") +
                             ": No such file or directory"}}},
      {"...left to the run unless asked for", {{"logFileName", root.at("/var/log/x/job.log")}}, {}, {}},
      {"a log folder others may write to", {{"logFileName", root.at("/var/shared/job.log")}},
       {.logFileOnDisk = true},
       {{Field::LogFile, "the log directory " + root.at("/var/shared") + " is writable by others"}}},
      {"a log file that is a link", {{"logFileName", root.at("/var/log/link.log")}},
       {.logFileOnDisk = true}, {{Field::LogFile, "is a symbolic link"}}},
      {"a log file of another user's, for root's runs", {{"logFileName", root.at("/var/log/theirs.log")}},
       {.runner = 0, .logFileOnDisk = true}, {{Field::LogFile, "is owned by uid"}}},
      {"a log file outside the test root", {{"logFileName", "/var/log/elsewhere.log"}}, {},
       {{Field::LogFile, "lies outside the test root"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The dictionary of a job that starts. The changes are set over it: a key it has gets the
    // row's value, and one it lacks, such as "arguments", is added.
    Dictionary d{{"name", "J"}, {"id", "ID"}, {"pathToScript", root.at("/usr/bin/prog")},
                 {"logFileName", root.at("/var/log/job.log")}, {"Schedule Type", "Interval"},
                 {"Schedule Info", Array{Value(1)}}};
    for (const auto& [key, value] : row.changes) d.set(key, value);
    std::unique_ptr<ComOrvaneScheduledJob> job = ComOrvaneScheduledJob::initFromDictionary(d);
    std::vector<StartProblem> problems = startProblems(*job, row.options);
    // Ends the test when the counts differ, since the loop below uses one index for both lists.
    ASSERT_EQ(problems.size(), row.problems.size());
    for (size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i].field, row.problems[i].first);
      EXPECT_NE(problems[i].reason.find(row.problems[i].second), std::string::npos)
          << problems[i].reason;
    }
    // A row without problems has no first one to look at. Rows that leave notThereYet out expect
    // false, so a relative or a non-executable program must not be reported as one not there yet.
    if (!problems.empty()) {
      EXPECT_EQ(problems.front().notThereYet, row.notThereYet);
    }
  }
}

}  // namespace
}  // namespace tolvern
