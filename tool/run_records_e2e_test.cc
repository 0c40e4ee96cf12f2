// Runs the real TolvernTool in a temporary root against stores that are
// refused, unreadable, written concurrently or hold what the job record
// cannot interpret, and checks that nothing stored is lost and that no run
// is recorded that did not happen.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/calendar_date.h"
#include "platform/plist_xml.h"
#include "platform/task.h"
#include "platform/token_store.h"
#include "testsupport/run_process.h"
#include "tool/tool_e2e_fixture.h"

namespace tolvern {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::RunOptions;
using testing::RunResult;

/// What a file looked like, to show it was left untouched.
struct FileState {
  ino_t inode = 0;
  mode_t mode = 0;
  std::string content;
  bool operator==(const FileState&) const = default;
};

class RunRecordsE2E : public testing::ToolE2EFixture {
 protected:
  /// Runs the tool, through `wrapper` (a program and its arguments that end
  /// by running the tool) when one is given.
  RunResult runTool(std::vector<std::string> args, std::string input = "",
                    std::vector<std::string> wrapper = {}) const {
    RunOptions o{.argv = wrapper, .env = toolEnvironment(), .stdinData = std::move(input),
                 .uid = std::nullopt, .gid = std::nullopt, .timeoutSeconds = 60};
    o.argv.push_back(testing::builtProgram("TolvernTool"));
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return testing::runProcess(o);
  }

  std::string storePath() const { return Preferences::domainFilePath(); }

  FileState storeState() const {
    FileState state;
    struct stat st;
    if (lstat(storePath().c_str(), &st) != 0) return state;
    state.inode = st.st_ino;
    state.mode = st.st_mode;
    state.content = root_.readFile(storePath().substr(root_.path().size()));
    return state;
  }

  /// Lines of `text` that contain `part`.
  static std::vector<std::string> linesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (line.find(part) != std::string::npos) found.push_back(line);
      start = end + 1;
    }
    return found;
  }
};

// A store that exists but is refused is never taken for an empty one: the
// commands that need it fail with one line naming the file and why, start
// nothing and write nothing.
TEST_F(RunRecordsE2E, ARefusedStoreFailsTheCommandsThatNeedItAndStaysAsItIs) {
  storeJobs(Array{shellJob("due", "Interval", Array{1}, "echo ran >> " + marker("ran"))});
  root_.writeFile("/var/log/due.log", "old output\n");
  ASSERT_EQ(chmod(storePath().c_str(), 0664), 0);
  const FileState before = storeState();

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool authorized;
  } cases[] = {{"-X", {"-X"}, false}, {"-x", {"-x"}, true}, {"-c", {"-c"}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult result = runTool(c.args, c.authorized ? authorizationForm() + "due" : "");
    EXPECT_EQ(result.exitStatus(), 1) << result.err;
    std::vector<std::string> lines = linesWith(result.err, storePath());
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_THAT(lines[0], HasSubstr("writable by group or others"));
    EXPECT_THAT(linesWith(result.err, "Starting job"), IsEmpty()) << result.err;
    EXPECT_FALSE(root_.exists("/jobs/ran"));
    EXPECT_EQ(root_.readFile("/var/log/due.log"), "old output\n");
    EXPECT_EQ(storeState(), before);
    EXPECT_FALSE(root_.exists("/var/run/tolverntool")) << "the run lock is given back";
  }
}

// An ordinary user's -c reads root's store without its lock (a 0600 file
// of root's): it must report the stored jobs, never the built-in defaults.
TEST_F(RunRecordsE2E, AnOrdinaryUsersStatusReportReadsTheStoredJobs) {
  std::optional<testing::TestUser> user = testing::testUser();
  ASSERT_TRUE(user) << "the set-up script makes the test user";
  storeJobs(Array{shellJob("mine", "Interval", Array{1}, "true")});
  Preferences::shared().setValue("Job History", Value(Array{}));
  ASSERT_TRUE(Preferences::shared().synchronize());  // root's 0600 lock file exists now
  RunOptions o{.argv = {testing::builtProgram("TolvernTool"), "-c"}, .env = toolEnvironment(),
               .stdinData = "", .uid = user->uid, .gid = user->gid, .timeoutSeconds = 60};
  RunResult result = testing::runProcess(o);
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("Job: Job mine"));
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("Daily Unix Maintenance")));
}

// Memory running out while the store is read says nothing about the file:
// the command fails and the file stays where it is.
TEST_F(RunRecordsE2E, RunningOutOfMemoryFailsTheCommandAndMovesNothingAside) {
  Array history;
  for (int i = 0; i < 60000; ++i)
    history.push_back(Value(Dictionary{{"Date", Value(Date{1.0 * i})}, {"Message", std::string(100, 'm')}}));
  storeJobs(Array{shellJob("due", "Interval", Array{1}, "echo ran >> " + marker("ran"))});
  Preferences& prefs = Preferences::shared();
  prefs.setValue("Job History", Value(std::move(history)));
  ASSERT_TRUE(prefs.synchronize());
  const FileState before = storeState();

  // Enough to start the tool, too little to read an 8 MB store.
  RunResult result = runTool({"-X"}, "", {"/usr/bin/prlimit", "--as=" + std::to_string(48 << 20)});
  EXPECT_NE(result.exitStatus(), 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("out of memory"));
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("moved it aside")));
  EXPECT_FALSE(root_.exists("/jobs/ran"));
  EXPECT_EQ(storeState(), before);
}

// Every root command re-stores the job list first; what the record cannot
// interpret must survive it exactly, and a list that is up to date is not
// written at all.
TEST_F(RunRecordsE2E, ARootRunKeepsWhatTheJobRecordCannotInterpret) {
  Dictionary odd = shellJob("odd", "Interval", Array{1}, "echo \"$@\" > " + marker("args"));
  odd.set("arguments", Array{odd.find("arguments")->array()[0], Value("keep-me"), Value(5),
                             Value("and-me")});
  odd.set("idleTime", "600");
  odd.set("future key", Dictionary{{"x", 1}});
  odd.set("lastRunStartDate", Date{0});
  odd.set("lastRunEndDate", Date{0});
  odd.set("idleTime", "600");
  Dictionary wrongId = shellJob("wrong-id", "", Array{}, "true");
  wrongId.set("id", 5);
  wrongId.set("enabled", "yes");
  wrongId.set("lastRunStartDate", Date{0});
  wrongId.set("lastRunEndDate", Date{0});
  wrongId.set("idleTime", 300);
  odd.set("enabled", true);
  const Array list{Value(odd), Value("not a job"), Value(wrongId)};
  storeJobs(list);
  const FileState before = storeState();

  // Whatever -r itself does, the re-store comes first.
  RunResult result = runTool({"-r"});
  EXPECT_EQ(storeState(), before) << "nothing changed, nothing written";
  EXPECT_EQ(storedValue("Scheduled Jobs"), Value(list));

  // The job runs with the strings of its arguments.
  result = runTool({"-X"});
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  EXPECT_EQ(root_.readFile("/jobs/args"), "keep-me and-me\n");
  std::optional<Dictionary> stored = storedJob("odd");
  ASSERT_TRUE(stored);
  auto valueOf = [](const Dictionary& d, const char* key) -> std::optional<Value> {
    if (const Value* v = d.find(key)) return *v;
    return std::nullopt;
  };
  EXPECT_EQ(valueOf(*stored, "arguments"), valueOf(odd, "arguments"));
  EXPECT_EQ(valueOf(*stored, "idleTime"), Value("600"));
  EXPECT_EQ(valueOf(*stored, "future key"), valueOf(odd, "future key"));
  std::optional<Value> storedList = storedValue("Scheduled Jobs");
  ASSERT_TRUE(storedList && storedList->isArray());
  ASSERT_EQ(storedList->array().size(), 3u);
  EXPECT_EQ(storedList->array()[1], Value("not a job"));
  EXPECT_EQ(storedList->array()[2], Value(wrongId));
}

// A writer that honours the store's lock changes the list while root
// commands run; their re-store before the command must never put back what
// they read before that write.
TEST_F(RunRecordsE2E, RootRunsNeverRevertAConcurrentWrite) {
  storeJobs(Array{shellJob("edited", "Interval", Array{1}, "true")});
  runTool({"-r"});  // the list in its stored form
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // Renames the job again and again, each time checking that its last
    // name is still there.
    close(fds[0]);
    Preferences prefs(Preferences::domainFilePath());
    int reverted = 0;
    for (int i = 1; i <= 300; ++i) {
      prefs.updateValues([i, &reverted](Dictionary& content) {
        Dictionary& job = content.find("Scheduled Jobs")->array()[0].dictionary();
        const Value* name = job.find("name");
        if (i > 1 && !(name && *name == Value("name " + std::to_string(i - 1)))) ++reverted;
        job.set("name", "name " + std::to_string(i));
        return true;
      });
      if (!prefs.synchronize()) _exit(100);
    }
    _exit(reverted > 99 ? 99 : reverted);
  }
  close(fds[1]);
  std::vector<std::unique_ptr<Task>> runs;
  auto startRun = [&] {
    auto task = std::make_unique<Task>();
    task->setLaunchPath(testing::builtProgram("TolvernTool"));
    task->setArguments({"-c"});
    task->setEnvironment(toolEnvironment());
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    task->setStandardError(null);
    close(null);
    EXPECT_TRUE(task->launch());
    return task;
  };
  int status = 0;
  bool writerDone = false;
  while (!writerDone) {
    while (runs.size() < 8) runs.push_back(startRun());
    for (auto& run : runs) run->waitUntilExit();
    runs.clear();
    writerDone = waitpid(writer, &status, WNOHANG) == writer;
  }
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "writes put back by a root run";
  EXPECT_EQ(*storedJob("edited")->find("name"), Value("name 300"));
}

// Commands that run at the same time each add their entries to the history
// as stored and change only their own jobs' dates.
TEST_F(RunRecordsE2E, ConcurrentRunsKeepEachOthersHistoryAndDates) {
  constexpr int kJobs = 6;
  Array jobs;
  for (int i = 0; i < kJobs; ++i)
    jobs.push_back(Value(shellJob("j" + std::to_string(i), "", Array{}, "sleep 0.3")));
  storeJobs(jobs);
  const double before = std::floor(CalendarDate::date().timeIntervalSinceReferenceDate());

  std::vector<std::unique_ptr<Task>> runs;
  for (int i = 0; i < kJobs; ++i) {
    auto task = std::make_unique<Task>();
    task->setLaunchPath(testing::builtProgram("TolvernTool"));
    task->setArguments({"-x"});
    task->setEnvironment(toolEnvironment());
    std::string input = authorizationForm() + "j" + std::to_string(i);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(fds[1]);
    task->setStandardInput(fds[0]);
    close(fds[0]);
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    task->setStandardError(null);
    close(null);
    ASSERT_TRUE(task->launch());
    runs.push_back(std::move(task));
  }
  for (auto& run : runs) {
    run->waitUntilExit();
    EXPECT_EQ(run->terminationStatus(), 0);
  }
  std::vector<std::string> history = storedHistory();
  for (int i = 0; i < kJobs; ++i) {
    std::string name = "Job j" + std::to_string(i);
    SCOPED_TRACE(name);
    EXPECT_THAT(history, ::testing::Contains("Starting job " + name));
    EXPECT_THAT(history, ::testing::Contains(name + " completed"));
    std::optional<Dictionary> stored = storedJob("j" + std::to_string(i));
    ASSERT_TRUE(stored);
    EXPECT_GE(stored->find("lastRunStartDate")->date().seconds, before);
  }
  EXPECT_EQ(history.size(), 2u * kJobs);
}

// -X runs, loops of -x and loops of -c all at once: every run that happened
// (each leaves its start and its end in its job's marker file) is in the
// history once as started and once as completed, every job that ran has its
// new dates, no job ever ran twice at once, and a -x refused was refused
// only because its job was running.
TEST_F(RunRecordsE2E, MixedConcurrentCommandsRecordEveryRunThatHappened) {
  constexpr int kJobs = 6, kRunAll = 4, kRunOneLoops = 3, kReportLoops = 2;
  Array jobs;
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "j" + std::to_string(i);
    jobs.push_back(Value(shellJob(
        id, "Interval", Array{1},
        "echo start >> " + marker(id) + "; sleep 0.05; echo end >> " + marker(id))));
  }
  storeJobs(jobs);
  const double before = std::floor(CalendarDate::date().timeIntervalSinceReferenceDate());
  std::vector<std::vector<std::string>> forms(kRunOneLoops);
  for (auto& loop : forms)
    for (int i = 0; i < kJobs; ++i) loop.push_back(authorizationForm() + "j" + std::to_string(i));

  std::vector<std::thread> threads;
  std::atomic<int> failures{0}, refusals{0};
  std::atomic<bool> running{true};
  for (int i = 0; i < kRunAll; ++i)
    threads.emplace_back([&] { runTool({"-X"}); });  // all but one may find the run lock held
  for (const auto& loop : forms)
    threads.emplace_back([&, loop] {
      for (const std::string& form : loop) {
        RunResult result = runTool({"-x"}, form);
        if (result.exitStatus() == 1 && result.err.find("it is already running") != std::string::npos)
          ++refusals;
        else
          failures += result.exitStatus() != 0;
      }
    });
  std::vector<std::thread> reports;
  for (int i = 0; i < kReportLoops; ++i)
    reports.emplace_back([&] {
      while (running) failures += runTool({"-c"}).exitStatus() != 0;
    });
  for (std::thread& t : threads) t.join();
  running = false;
  for (std::thread& t : reports) t.join();
  EXPECT_EQ(failures, 0);

  std::vector<std::string> history = storedHistory();
  size_t runs = 0;
  for (int i = 0; i < kJobs; ++i) {
    const std::string id = "j" + std::to_string(i), name = "Job " + id;
    SCOPED_TRACE(name);
    const std::string ran = root_.readFile("/jobs/" + id);
    std::string alternating;
    size_t times = 0;
    for (size_t n = 0; n * 10 < ran.size(); ++n, ++times) alternating += "start\nend\n";
    EXPECT_EQ(ran, alternating) << "one run at a time";
    EXPECT_GE(times, 1u);
    runs += times;
    EXPECT_EQ(static_cast<size_t>(std::count(history.begin(), history.end(), "Starting job " + name)), times);
    EXPECT_EQ(static_cast<size_t>(std::count(history.begin(), history.end(), name + " completed")), times);
    std::optional<Dictionary> stored = storedJob(id);
    ASSERT_TRUE(stored);
    EXPECT_GE(stored->find("lastRunStartDate")->date().seconds, before);
    EXPECT_GE(stored->find("lastRunEndDate")->date().seconds, before);
  }
  EXPECT_EQ(history.size(), 2 * runs);
  EXPECT_GE(runs + static_cast<size_t>(refusals), static_cast<size_t>(kJobs * kRunOneLoops))
      << "every -x ran its job or found it running";
}

// A job that cannot start is recorded as not started: its dates and its log
// stay as they were, it gets a history entry and one log line saying why,
// and the jobs beside it run. A job that ran but did not end well gets an
// entry saying how it ended.
TEST_F(RunRecordsE2E, JobsThatDidNotStartOrEndWellAreRecordedAsSuch) {
  const std::string nul("x\0y", 3);
  root_.makeDirs("/var/open", 0777);
  ASSERT_EQ(chmod(root_.at("/var/open").c_str(), 0777), 0);
  root_.writeFile("/jobs/not-a-program", "this is no program\n", 0755);
  // Programs an ordinary user could replace: theirs, root's in their
  // folder, a link in their folder, root's in the machine's /tmp.
  std::optional<testing::TestUser> user = testing::testUser();
  ASSERT_TRUE(user) << "no test user";
  const auto program = [&](const std::string& fixed, const std::string& id) {
    root_.writeFile(fixed, "#!/bin/sh\necho ran >> " + marker(id) + "\n", 0755);
    return root_.at(fixed);
  };
  const std::string usersProgram = program("/jobs/user/prog", "user-program");
  ASSERT_EQ(chown(usersProgram.c_str(), user->uid, user->gid), 0);
  const std::string inUsersFolder = program("/home/u/bin/prog", "user-folder");
  ASSERT_EQ(chown(root_.at("/home/u").c_str(), user->uid, user->gid), 0);
  const std::string rootsProgram = program("/jobs/roots-prog", "user-link");
  ASSERT_EQ(symlink(rootsProgram.c_str(), root_.at("/home/u/link").c_str()), 0);
  char tmpProgram[] = "/tmp/tolvern-program.XXXXXX";
  const int tmpFd = mkstemp(tmpProgram);
  ASSERT_GE(tmpFd, 0);
  const std::string tmpBody = "#!/bin/sh\necho ran >> " + marker("machine-tmp") + "\n";
  ASSERT_EQ(write(tmpFd, tmpBody.data(), tmpBody.size()), static_cast<ssize_t>(tmpBody.size()));
  fchmod(tmpFd, 0755);
  close(tmpFd);
  struct RemoveFile {
    void operator()(char* path) const { unlink(path); }
  };
  std::unique_ptr<char, RemoveFile> removeTmp(tmpProgram);
  struct Refused {
    const char* id;
    std::function<void(Dictionary&)> change;
    std::string reason;
  } refused[] = {
      {"open-log-dir", [&](Dictionary& d) { d.set("logFileName", root_.at("/var/open/x.log")); },
       "writable by others"},
      {"long-log", [&](Dictionary& d) { d.set("logFileName", root_.at("/var/log/") + std::string(PATH_MAX, 'l')); },
       "longer than the system's limit"},
      {"nul-argument", [&](Dictionary& d) { d.set("arguments", Array{Value(nul)}); }, "NUL"},
      {"directory-program", [&](Dictionary& d) { d.set("pathToScript", root_.at("/jobs")); },
       "not a regular file"},
      {"user-program", [&](Dictionary& d) { d.set("pathToScript", usersProgram); },
       "is not root's alone to change: " + usersProgram + " is owned by user"},
      {"user-folder", [&](Dictionary& d) { d.set("pathToScript", inUsersFolder); },
       "/home/u is owned by user"},
      {"user-link", [&](Dictionary& d) { d.set("pathToScript", root_.at("/home/u/link")); },
       "/home/u is owned by user"},
      {"machine-tmp", [&](Dictionary& d) { d.set("pathToScript", std::string(tmpProgram)); },
       "/tmp is writable by others"},
  };
  const Date earlier{600000000};
  Array jobs;
  for (const Refused& r : refused) {
    Dictionary d = shellJob(r.id, "Interval", Array{1}, "echo ran >> " + marker(r.id));
    d.set("lastRunStartDate", earlier);
    d.set("lastRunEndDate", earlier);
    r.change(d);
    jobs.push_back(Value(d));
  }
  jobs.push_back(Value(shellJob("runs", "Interval", Array{1}, "echo ran >> " + marker("runs"))));
  jobs.push_back(Value(shellJob("fails", "Interval", Array{1}, "exit 3")));
  jobs.push_back(Value(shellJob("killed", "Interval", Array{1}, "kill -KILL $$")));
  Dictionary noExec = shellJob("no-exec", "Interval", Array{1}, "true");
  noExec.set("pathToScript", root_.at("/jobs/not-a-program"));
  jobs.push_back(Value(noExec));
  Dictionary ahead = shellJob("ahead", "Interval", Array{7}, "echo ran >> " + marker("ahead"));
  ahead.set("lastRunStartDate", Date{CalendarDate::date().timeIntervalSinceReferenceDate() + 86400 * 365.0});
  ahead.set("lastRunEndDate", Date{0});
  jobs.push_back(Value(ahead));
  storeJobs(jobs);
  {
    // The store's writer writes no NUL; an earlier release's file held it
    // as a character reference.
    const std::string path = storePath().substr(root_.path().size());
    std::string text = root_.readFile(path);
    const size_t at = text.find("x\xEF\xBF\xBDy");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 5, "x&#0;y");
    root_.writeFile(path, text);
  }
  root_.writeFile("/var/log/open-log-dir.log", "kept\n");

  RunResult result = runTool({"-X"});
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  EXPECT_TRUE(root_.exists("/jobs/runs"));
  EXPECT_TRUE(root_.exists("/jobs/ahead")) << "a start date in the future counts as never run";
  std::vector<std::string> history = storedHistory();
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.id);
    EXPECT_FALSE(root_.exists(std::string("/jobs/") + r.id));
    std::vector<std::string> lines = linesWith(result.err, "Job " + std::string(r.id) + " not started");
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_THAT(lines[0], HasSubstr(r.reason));
    std::optional<Dictionary> stored = storedJob(r.id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored->find("lastRunStartDate"), Value(earlier)) << "not recorded as run";
    EXPECT_EQ(*stored->find("lastRunEndDate"), Value(earlier));
    const std::string prefix = "Job " + std::string(r.id) + " could not start: ";
    EXPECT_EQ(std::count_if(history.begin(), history.end(),
                            [&](const std::string& m) { return m.starts_with(prefix); }),
              1);
  }
  EXPECT_EQ(root_.readFile("/var/log/open-log-dir.log"), "kept\n");
  EXPECT_THAT(history, ::testing::Contains("Job fails completed"));
  EXPECT_THAT(history, ::testing::Contains("Job fails failed with exit status 3"));
  EXPECT_THAT(history, ::testing::Contains("Job killed was killed by signal SIGKILL"));
  EXPECT_THAT(history, ::testing::Contains("Job no-exec could not start: its program could not be started"));
  EXPECT_THAT(history, ::testing::Not(::testing::Contains(::testing::HasSubstr("Job runs failed"))));
  EXPECT_THAT(root_.readFile("/var/log/no-exec.log"), HasSubstr("cannot execute"))
      << "the job's process says why in the job's log";
}

// Out of file descriptors part way through a run (a low limit the caller
// set): a job either ran and is recorded, or did not and keeps its log and
// dates; over the limits tried, some run starts one job and refuses others.
TEST_F(RunRecordsE2E, JobsRefusedForWantOfDescriptorsKeepTheirLogsAndDates) {
  constexpr int kJobs = 5;
  const Date earlier{600000000};
  const struct timespec old[2] = {{500000000, 0}, {500000000, 0}};
  bool partRefused = false;
  for (int limit = 8; limit <= 24; ++limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    Array jobs;
    for (int i = 0; i < kJobs; ++i) {
      const std::string id = "j" + std::to_string(i);
      Dictionary d = shellJob(id, "Interval", Array{1}, "echo ran >> " + marker(id));
      d.set("lastRunStartDate", earlier);
      d.set("lastRunEndDate", earlier);
      jobs.push_back(Value(d));
      root_.writeFile("/var/log/" + id + ".log", "old\n");
      ASSERT_EQ(utimensat(AT_FDCWD, logPath(id).c_str(), old, 0), 0);
      unlink(marker(id).c_str());
    }
    storeJobs(jobs);
    Preferences::shared().setValue("Job History", Value(Array{}));
    ASSERT_TRUE(Preferences::shared().synchronize());

    RunResult result = runTool({"-X"}, "", {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit)});
    const std::vector<std::string> history = storedHistory();
    int ran = 0;
    for (int i = 0; i < kJobs; ++i) {
      const std::string id = "j" + std::to_string(i);
      SCOPED_TRACE(id);
      std::optional<Dictionary> stored = storedJob(id);
      ASSERT_TRUE(stored);
      if (root_.exists("/jobs/" + id)) {
        ++ran;
        if (result.exitStatus() == 0) {
          
              EXPECT_NE(*stored->find("lastRunStartDate"), Value(earlier)) << "a run is recorded";
        }
        continue;
      }
      EXPECT_EQ(*stored->find("lastRunStartDate"), Value(earlier)) << result.err;
      EXPECT_EQ(*stored->find("lastRunEndDate"), Value(earlier));
      EXPECT_EQ(root_.readFile("/var/log/" + id + ".log"), "old\n");
      struct stat st;
      ASSERT_EQ(stat(logPath(id).c_str(), &st), 0);
      EXPECT_EQ(st.st_mtim.tv_sec, 500000000);
      EXPECT_THAT(history, ::testing::Not(::testing::Contains("Starting job Job " + id)));
    }
    partRefused |= ran > 0 && ran < kJobs;
  }
  EXPECT_TRUE(partRefused) << "no limit tried started some jobs and refused others";
}

// The job's own process empties its log, and only when the run asks for it:
// the job sees none of that request, and a -j started by hand appends.
TEST_F(RunRecordsE2E, TheJobsProcessEmptiesItsLogOnlyWhenTheRunAsksForIt) {
  storeJobs(Array{shellJob("env", "Interval", Array{1}, "env")});
  root_.writeFile("/var/log/env.log", "the last run's output\n");
  const struct timespec old[2] = {{500000000, 0}, {500000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, logPath("env").c_str(), old, 0), 0);  // not a run of today
  RunResult result = runTool({"-X"});
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  const std::string log = root_.readFile("/var/log/env.log");
  EXPECT_THAT(log, HasSubstr("TOLVERN_JOB_ID=env"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("the last run's output")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("TOLVERN_FRESH_LOG")));

  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    const char* start;  ///< what the file starts with afterwards
  } cases[] = {
      {"by hand", {}, "kept\n"},
      {"asked to", {"/usr/bin/env", "TOLVERN_FRESH_LOG=1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_.writeFile("/var/log/hand.log", "kept\n");
    std::vector<std::string> wrapper{"/bin/sh", "-c", "exec \"$@\" >> \"$0\" 2>&1",
                                     root_.at("/var/log/hand.log")};
    wrapper.insert(wrapper.end(), c.wrapper.begin(), c.wrapper.end());
    EXPECT_EQ(runTool({"-j", "NOSUCH"}, "", wrapper).exitStatus(), 127);
    const std::string text = root_.readFile("/var/log/hand.log");
    EXPECT_TRUE(text.starts_with(std::string(c.start) + "20")) << text;
    EXPECT_THAT(text, HasSubstr("Job NOSUCH not started"));
  }
}

// A store write that fails (no space left) fails the command: what it
// recorded did not reach the store.
TEST_F(RunRecordsE2E, AStoreWriteThatFailsFailsTheCommand) {
  storeJobs(Array{shellJob("due", "Interval", Array{1}, "echo ran >> " + marker("ran"))});
  runTool({"-r"});  // the list in its stored form
  const std::string byHost = root_.at("/Library/Preferences/ByHost");
  // In a mount namespace of its own, the store's folder becomes a full
  // file system holding a copy of the store.
  const std::string script =
      "set -e; d=\"$1\"; shift; copy=$(mktemp -d); cp -a \"$d\"/. \"$copy\"/;"
      "mount -t tmpfs -o size=256k tmpfs \"$d\"; cp -a \"$copy\"/. \"$d\"/; rm -rf \"$copy\";"
      "dd if=/dev/zero of=\"$d/filler\" bs=4k 2>/dev/null || true; set +e; \"$@\"; s=$?;"
      "cat \"$d\"/*.plist > \"$d/../store-after\"; exit $s";
  RunResult result = runTool({"-X"}, "",
                             {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                              "-c", script, "sh", byHost});
  EXPECT_EQ(result.exitStatus(), 1) << result.err;
  EXPECT_THAT(result.err, HasSubstr("No space left on device"));
  EXPECT_TRUE(root_.exists("/jobs/ran"));
  Value after;
  EXPECT_TRUE(parseXmlPropertyList(root_.readFile("/Library/Preferences/store-after"), &after, nullptr))
      << "the store stays whole";
}

// A store converted to the binary form (as plutil or plistlib do) is read by
// every command, the job's own -j included, and written back as XML.
TEST_F(RunRecordsE2E, AStoreInTheBinaryFormIsReadNotMovedAside) {
  storeJobs(Array{shellJob("due", "Interval", Array{1}, "echo ran >> " + marker("ran"))});
  RunOptions convert{.argv = {"/usr/bin/python3", "-c",
                              "import plistlib, sys\n"
                              "p = sys.argv[1]\n"
                              "d = plistlib.load(open(p, 'rb'))\n"
                              "open(p, 'wb').write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY))\n",
                              storePath()},
                     .env = std::nullopt, .stdinData = "", .uid = std::nullopt,
                     .gid = std::nullopt, .timeoutSeconds = 30};
  RunResult converted = testing::runProcess(convert);
  if (converted.exitStatus() != 0) GTEST_SKIP() << "no plistlib: " << converted.err;
  ASSERT_TRUE(storeState().content.starts_with("bplist00"));

  RunResult result = runTool({"-X"});
  EXPECT_EQ(result.exitStatus(), 0) << result.err;
  EXPECT_THAT(result.err, ::testing::Not(HasSubstr("does not parse")));
  EXPECT_EQ(root_.readFile("/jobs/ran"), "ran\n");
  EXPECT_TRUE(storeState().content.starts_with("<?xml")) << "written back as XML";
  EXPECT_THAT(storedHistory(), ::testing::Contains("Job due completed"));
  for (const auto& entry : std::filesystem::directory_iterator(root_.at("/Library/Preferences/ByHost")))
    EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace tolvern
