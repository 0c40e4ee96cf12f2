// Prints what running due jobs costs, per job, side by side in one run:
//
//   - "TolvernTool -X" on `jobs` due jobs whose program is /bin/true, each
//     round in a fresh temporary root;
//   - Debian's anacron on as many daily /bin/true jobs, forced and at once
//     ("anacron -f -n -d -t TAB -S SPOOL" in a temporary folder), the peer
//     that runs a machine's periodic jobs when we do not;
//   - a dash loop starting "/bin/sh -c true" as often, the floor of starting
//     that many programs from a shell.
//
// anacron started so runs its jobs all at once; ours run one after another,
// and at the lowest scheduling priority (every run of the tool lowers
// itself), which on a loaded machine costs more than anything it does. For
// those reasons it also prints anacron with -s (one job after another), and
// with -s at that priority ("nice -n 19"): no targets, only the like-for-like
// figures.
//
// Beside each time it prints the CPU time (user and system, the process and
// every descendant it waited for) per job: it depends far less on the load
// of a shared machine than the time does.
//
// The rounds run twice: where TMPDIR points (else /tmp), then on a
// journaled ext4 file system (mkfs.ext4's defaults) made in an image under
// /var/tmp and mounted on a loop device. Each tool root's /var/run is a
// tmpfs, as /run is on a Debian system. All of it is mounted in a mount
// namespace of the bench's own, so nothing of the host's is touched but the
// image file, removed at the end.
//
// The three take turns within each round (the order rotating from round to
// round), so a change in the machine's load falls on all of them alike. The
// figures are the medians of the rounds; the ratios are the medians of each
// round's own ratio. anacron is the installed /usr/sbin/anacron, or else is
// taken from Debian's package ("apt-get download anacron", "dpkg-deb -x")
// into a temporary folder, so no service is installed or started.
//
// Also prints what starting one job costs piece by piece ("TolvernTool -j",
// the process every job start execs before the job's program, by hand and
// handed its job as -X hands it, against /bin/true and anacron's /bin/sh
// -c), the same start with 2000 jobs stored against one (target: at most
// 1.2 times), a run's start and end in a full run journal against an empty
// one, and on both file systems what a run's record costs to make durable
// in the store's journal against one atomic store write of the size a -X
// run leaves, and of a 2000-job store. Needs root (-X refuses otherwise).
// With 0 rounds only those pieces are measured.
//
//   build/bin/run_jobs_bench [jobs] [rounds]
#include <fcntl.h>
#include <spawn.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "jobs/handed_job.h"
#include "jobs/run_journal.h"
#include "platform/plist_xml.h"
#include "platform/preferences.h"
#include "platform/value.h"
#include "testsupport/run_process.h"
#include "testsupport/temp_root.h"

using tolvern::Array;
using tolvern::Dictionary;
using tolvern::Preferences;
using tolvern::Value;
using tolvern::testing::RunResult;
using tolvern::testing::TempRoot;

namespace {

double now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// User and system seconds of every waited-for descendant so far.
double childrenCpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What one timed run took: seconds of time and of CPU.
struct Took {
  double seconds;
  double cpuSeconds;
};

// Runs `argv` to its end with `env` (absent: this process's) and `input`.
RunResult run(std::vector<std::string> argv,
              std::optional<std::vector<std::string>> env = std::nullopt,
              std::string input = "", int timeoutSeconds = 300) {
  tolvern::testing::RunOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.stdinData = std::move(input);
  options.timeoutSeconds = timeoutSeconds;
  return tolvern::testing::runProcess(options);
}

[[noreturn]] void giveUp(const std::string& what, const RunResult& result) {
  std::fprintf(stderr, "run_jobs_bench: %s failed (status %d): %s%s\n", what.c_str(),
               result.exitStatus(), result.out.c_str(), result.err.c_str());
  std::exit(1);
}

// --- TolvernTool -X --------------------------------------------------------

// `count` due jobs running /bin/true, each with its own log file in `root`.
Array trueJobs(const TempRoot& root, int count) {
  Array jobs;
  for (int i = 0; i < count; ++i) {
    std::string id = "BENCH-" + std::to_string(i);
    jobs.push_back(Value(Dictionary{{"id", id},
                                    {"name", "Bench " + std::to_string(i)},
                                    {"Schedule Type", "Interval"},
                                    {"Schedule Info", Array{1}},
                                    {"pathToScript", "/bin/true"},
                                    {"arguments", Array{}},
                                    {"logFileName", root.at("/var/log/" + id + ".log")},
                                    {"enabled", true},
                                    {"waitForIdle", false},
                                    {"runOnBattery", true}}));
  }
  return jobs;
}

// Stores `count` due jobs running /bin/true (trueJobs()).
void storeTrueJobs(const TempRoot& root, int count) {
  root.makeDirs("/var/log");
  root.makeDirs("/var/run");
  Preferences& prefs = Preferences::shared();
  prefs.setValue("Scheduled Jobs", Value(trueJobs(root, count)));
  prefs.setValue("Default job list version", Value(211));
  prefs.setValue("Job History", Value(Array{}));
  prefs.synchronize();
}

std::vector<std::string> toolEnvironment(const TempRoot& root) {
  return {"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root.path(),
          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root.at("/no-bus")};
}

// A temporary root whose /var/run is a tmpfs of its own, as /run is on
// every Debian system (the tool keeps its run lock and what runs now
// there); mounted in the bench's own mount namespace (see main()).
class ToolRoot : public TempRoot {
 public:
  ToolRoot() {
    makeDirs("/var/run");
    mounted_ = mount("tmpfs", at("/var/run").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755") == 0;
    if (!mounted_) std::fprintf(stderr, "run_jobs_bench: no tmpfs for /var/run: %s\n", strerror(errno));
  }
  ~ToolRoot() {
    if (mounted_) umount2(at("/var/run").c_str(), MNT_DETACH);
  }

 private:
  bool mounted_ = false;
};

std::unique_ptr<ToolRoot> makeToolRoot(int count) {
  auto root = std::make_unique<ToolRoot>();
  root->writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  storeTrueJobs(*root, count);
  return root;
}

// What one "TolvernTool -X" takes over `count` due jobs (set-up excluded).
// The round's root goes to `kept`, removed with the others once the rounds
// are over, as anacron's rounds keep their tables and spools: removing it at
// once would leave the next round's files to be made among so many just
// freed, which a file system without a journal passes over one by one.
Took timeRunAllDueJobs(int count, std::vector<std::unique_ptr<ToolRoot>>& kept) {
  kept.push_back(makeToolRoot(count));
  ToolRoot* root = kept.back().get();
  std::vector<std::string> env = toolEnvironment(*root);
  double start = now(), startCpu = childrenCpuSeconds();
  RunResult result = run({tolvern::testing::builtProgram("TolvernTool"), "-X"}, env);
  Took took{now() - start, childrenCpuSeconds() - startCpu};
  if (result.exitStatus() != 0) giveUp("TolvernTool -X", result);
  for (int i = 0; i < count; ++i) {
    if (!root->exists("/var/log/BENCH-" + std::to_string(i) + ".log")) {
      std::fprintf(stderr, "run_jobs_bench: job %d did not run\n", i);
      std::exit(1);
    }
  }
  return took;
}

// --- anacron ---------------------------------------------------------------

// A folder for anacron's binary, its table and its spool, removed at the end.
class AnacronPlace {
 public:
  AnacronPlace() {
    std::string templ = (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + std::string("/anacron-XXXXXX");
    if (mkdtemp(templ.data())) path_ = templ;
  }
  ~AnacronPlace() {
    if (!path_.empty()) tolvern::testing::removeTree(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The anacron to run: the installed one, else one taken out of Debian's
// package into `place`. Absent (with *why) when neither can be had.
std::optional<std::string> findAnacron(const AnacronPlace& place, std::string* why) {
  for (const char* installed : {"/usr/sbin/anacron", "/sbin/anacron"}) {
    if (access(installed, X_OK) == 0) return std::string(installed);
  }
  if (place.path().empty()) {
    *why = "no temporary folder";
    return std::nullopt;
  }
  std::string script = "cd '" + place.path() +
                       "' && apt-get download -q anacron >/dev/null 2>&1 && "
                       "dpkg-deb -x anacron_*.deb extracted";
  RunResult fetched = run({"/bin/sh", "-c", script}, std::nullopt, "", 120);
  std::string binary = place.path() + "/extracted/usr/sbin/anacron";
  if (fetched.exitStatus() != 0 || access(binary.c_str(), X_OK) != 0) {
    *why = "not installed, and Debian's package could not be fetched (" + fetched.err + ")";
    return std::nullopt;
  }
  return binary;
}

// How anacron is run: its jobs at once or one after another, and at which
// priority.
enum class AnacronMode { AtOnce, OneAfterAnother, OneAfterAnotherLowest };

// What one forced anacron run of `count` daily /bin/true jobs takes, in a
// fresh table and spool (set-up excluded).
Took timeAnacron(const std::string& anacron, const AnacronPlace& place, int count, int round,
                 AnacronMode mode) {
  std::string dir = place.path() + "/round-" + std::to_string(round) + "-" +
                    std::to_string(static_cast<int>(mode));
  std::string table = dir + "/anacrontab", spool = dir + "/spool";
  std::string lines;
  for (int i = 0; i < count; ++i) lines += "1 0 bench" + std::to_string(i) + " /bin/true\n";
  RunResult made = run({"/bin/sh", "-c", "mkdir -p \"$1\" && cat > \"$2\"", "sh", spool, table},
                       std::nullopt, lines);
  if (made.exitStatus() != 0) giveUp("making anacron's table", made);
  std::vector<std::string> argv = {anacron, "-f", "-n", "-d", "-t", table, "-S", spool};
  if (mode != AnacronMode::AtOnce) argv.insert(argv.begin() + 1, "-s");
  if (mode == AnacronMode::OneAfterAnotherLowest)
    argv.insert(argv.begin(), {"/usr/bin/nice", "-n", "19"});
  double start = now(), startCpu = childrenCpuSeconds();
  RunResult result = run(argv);
  Took took{now() - start, childrenCpuSeconds() - startCpu};
  if (result.exitStatus() != 0) giveUp("anacron", result);
  if (result.err.find("(" + std::to_string(count) + " jobs run)") == std::string::npos) {
    std::fprintf(stderr, "run_jobs_bench: anacron did not run all jobs: %s\n", result.err.c_str());
    std::exit(1);
  }
  return took;
}

// --- dash loop ---------------------------------------------------------------

Took timeShellLoop(int count) {
  std::string loop = "i=0; while [ $i -lt " + std::to_string(count) +
                     " ]; do /bin/sh -c true; i=$((i+1)); done";
  double start = now(), startCpu = childrenCpuSeconds();
  RunResult result = run({"/bin/dash", "-c", loop});
  Took took{now() - start, childrenCpuSeconds() - startCpu};
  if (result.exitStatus() != 0) giveUp("the dash loop", result);
  return took;
}

// --- Parts of one job ---------------------------------------------------------

// The history a -X run of `count` jobs leaves: a start and an end each.
Array historyOf(int count) {
  Array history;
  for (int i = 0; i < 2 * count; ++i) {
    std::string message = (i % 2 ? "Bench " + std::to_string(i / 2) + " completed"
                                 : "Starting job Bench " + std::to_string(i / 2));
    history.push_back(Value(Dictionary{{"Date", Value(tolvern::Date{7.8e8 + i})},
                                       {"Message", message}}));
  }
  return history;
}

// Time and CPU from posix_spawn to the end of `argv` (standard streams on
// /dev/null), with `env`; it must exit with `expectedStatus`.
Took timeOneStart(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int expectedStatus, int handedFd = -1) {
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : vars) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd < 3; ++fd)
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  // Onto itself: kept open across the exec, as the job runner keeps it.
  if (handedFd >= 0) posix_spawn_file_actions_adddup2(&actions, handedFd, handedFd);
  double start = now();
  pid_t pid = 0;
  int status = 0;
  struct rusage usage {};
  if (posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0 ||
      wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != expectedStatus) {
    std::fprintf(stderr, "run_jobs_bench: %s did not run as expected (wait status %d)\n",
                 argv.back().c_str(), status);
    std::exit(1);
  }
  double seconds = now() - start;
  posix_spawn_file_actions_destroy(&actions);
  auto cpu = [](const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return Took{seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime)};
}

// timeOneStart(), with the job handed over as the job runner hands it when
// `handed` (a memory file made for each start, as the runner makes one).
Took timeHandedOrNot(std::vector<std::string> argv, std::vector<std::string> env,
                     int expectedStatus, bool handed) {
  if (!handed) return timeOneStart(argv, env, expectedStatus);
  double start = now();
  std::string error;
  tolvern::UniqueFd fd = tolvern::handJobOver({argv.back(), "/bin/true", {}}, &error);
  if (!fd) {
    std::fprintf(stderr, "run_jobs_bench: %s\n", error.c_str());
    std::exit(1);
  }
  env.push_back(std::string(tolvern::kHandedJobVariable) + "=" + std::to_string(fd.get()));
  Took took = timeOneStart(argv, env, expectedStatus, fd.get());
  took.seconds = now() - start;  // the memory file's making counted too
  return took;
}

// What the start of one job costs, piece by piece: the medians of `runs`
// starts of each, taken in turns. The -j runs read a store of `count` jobs
// and the history a -X run of them leaves.
void printStartChain(int count, int runs) {
  std::unique_ptr<ToolRoot> root = makeToolRoot(count);
  Preferences::shared().setValue("Job History", Value(historyOf(count)));
  Preferences::shared().synchronize();
  std::vector<std::string> env = toolEnvironment(*root);
  const std::string tool = tolvern::testing::builtProgram("TolvernTool");
  struct Piece {
    const char* label;
    std::vector<std::string> argv;
    int status;
    bool handed;
    std::vector<double> seconds, cpuSeconds;
  } pieces[] = {
      {"/bin/true", {"/bin/true"}, 0, false, {}, {}},
      {"/bin/sh -c /bin/true (how anacron starts a job)", {"/bin/sh", "-c", "/bin/true"}, 0, false,
       {}, {}},
      // Not found: it reads the store and stops (with the could-not-start status).
      {"TolvernTool -j of an id not stored (no exec)", {tool, "-j", "NOT-STORED"}, 127, false, {},
       {}},
      {"TolvernTool -j by hand (reads the store), then /bin/true", {tool, "-j", "BENCH-0"}, 0,
       false, {}, {}},
      {"TolvernTool -j handed its job (as -X starts it)", {tool, "-j", "BENCH-0"}, 0, true, {}, {}},
  };
  for (int r = 0; r < runs; ++r) {
    for (Piece& piece : pieces) {
      Took took = timeHandedOrNot(piece.argv, env, piece.status, piece.handed);
      piece.seconds.push_back(took.seconds);
      piece.cpuSeconds.push_back(took.cpuSeconds);
    }
  }
  std::printf("starting one job, median of %d starts each (%d jobs stored, %d history entries):\n",
              runs, count, 2 * count);
  for (const Piece& piece : pieces)
    std::printf("  %-58s %.2f ms (CPU %.2f ms)\n", piece.label, median(piece.seconds) * 1e3,
                median(piece.cpuSeconds) * 1e3);
}

// What a job's start costs with a store of one job against one of
// `largeCount` jobs (and the history a -X run of them leaves): the medians
// of `runs` starts each, taken in turns, as -X starts a job (handed over)
// and by hand (reading the store). Target: with the large store at most
// 1.2 times the one-job store's, as -X starts it.
void printStartByStoreSize(int largeCount, int runs) {
  const std::string tool = tolvern::testing::builtProgram("TolvernTool");
  struct Store {
    int count;
    std::unique_ptr<ToolRoot> root;
    std::vector<double> handed, byHand;
  } stores[] = {{1, nullptr, {}, {}}, {largeCount, nullptr, {}, {}}};
  for (Store& store : stores) {
    store.root = makeToolRoot(store.count);
    Preferences::shared().setValue("Job History", Value(historyOf(store.count)));
    Preferences::shared().synchronize();
  }
  for (int r = 0; r < runs; ++r) {
    for (Store& store : stores) {
      std::vector<std::string> env = toolEnvironment(*store.root);
      const std::vector<std::string> argv = {tool, "-j", "BENCH-0"};
      store.handed.push_back(timeHandedOrNot(argv, env, 0, true).seconds);
      store.byHand.push_back(timeHandedOrNot(argv, env, 0, false).seconds);
    }
  }
  const double ratio = median(stores[1].handed) / median(stores[0].handed);
  std::printf("a job's start, %d jobs stored against 1, median of %d starts each: as -X starts it"
              " (handed over) %.2f ms against %.2f ms: %.2f times (target: at most 1.2: %s); by"
              " hand (reading the store) %.2f ms against %.2f ms\n",
              largeCount, runs, median(stores[1].handed) * 1e3, median(stores[0].handed) * 1e3,
              ratio, ratio <= 1.2 ? "met" : "missed", median(stores[1].byHand) * 1e3,
              median(stores[0].byHand) * 1e3);
}

// What recording a run's start and end costs with a run journal of
// `finishedRuns` finished runs (about the most it holds before it is
// compacted) against an empty one: the medians of `runs` of each, as a
// runner records them (the start under the journal's exclusive lock,
// looking for a run of its job elsewhere; the end appended), without their
// flushes. Also what reading the whole journal at each start (as the look
// did before the index of runs without an end) would cost.
void printRunJournalStarts(size_t finishedRuns, int runs) {
  struct Journal {
    const char* label;
    size_t finished;
    std::unique_ptr<TempRoot> root;
    std::vector<double> seconds;
  } journals[] = {{"an empty journal", 0, std::make_unique<TempRoot>(), {}},
                  {"a full one", finishedRuns, std::make_unique<TempRoot>(), {}}};
  std::vector<double> wholeReads;
  uint64_t nextRun = 1;
  auto startOf = [&](uint64_t runner, const std::string& job) {
    tolvern::RunStart start;
    start.runID = nextRun++;
    start.runnerID = runner;
    start.runnerPid = getpid();
    start.startDate = 8e8;
    start.jobID = job;
    start.jobName = "Bench " + job;
    return start;
  };
  for (Journal& journal : journals) {
    std::string text;
    for (size_t i = 0; i < journal.finished; ++i) {
      tolvern::RunStart start = startOf(1, "BENCH-" + std::to_string(i % 100));
      tolvern::RunEnd end;
      end.runID = start.runID;
      end.endDate = 8e8 + 1;
      text += tolvern::formatRunRecord(start) + tolvern::formatRunRecord(end);
    }
    journal.root->writeFile("/var/lib/tolvern/runs", text, 0644);
  }
  std::vector<tolvern::RunWriter> writers;
  std::vector<tolvern::RunJournal> opened;
  for (Journal& journal : journals) {
    opened.emplace_back(journal.root->at("/var/lib/tolvern/runs"));
    std::string error;
    writers.push_back(opened.back().openWriter(&error));
    if (!writers.back()) {
      std::fprintf(stderr, "run_jobs_bench: %s\n", error.c_str());
      std::exit(1);
    }
  }
  for (int r = 0; r < runs; ++r) {
    for (size_t j = 0; j < 2; ++j) {
      tolvern::RunWriter& writer = writers[j];
      tolvern::RunStart start = startOf(writer.runnerID(), "BENCH-" + std::to_string(r % 100));
      tolvern::RunEnd end;
      end.runID = start.runID;
      tolvern::UniqueFd flush;
      off_t size = 0;
      tolvern::RunStart running;
      std::string error;
      double began = now();
      if (writer.appendStart(start, &flush, &size, &running, &error) !=
              tolvern::RunWriter::StartRecord::Appended ||
          !writer.append(tolvern::formatRunRecord(end), &flush, &size, &error)) {
        std::fprintf(stderr, "run_jobs_bench: a run could not be recorded: %s\n", error.c_str());
        std::exit(1);
      }
      journals[j].seconds.push_back(now() - began);
      if (j == 1) {
        began = now();
        std::string whole = journals[1].root->readFile("/var/lib/tolvern/runs");
        std::vector<tolvern::RunStart> unended = tolvern::unendedRunsOf(whole, start.jobID);
        wholeReads.push_back(now() - began);
        if (!unended.empty()) std::exit(1);
      }
    }
  }
  struct stat st {};
  stat(journals[1].root->at("/var/lib/tolvern/runs").c_str(), &st);
  const double ratio = median(journals[1].seconds) / median(journals[0].seconds);
  std::printf("a run's start and end in the run journal, median of %d each: %.1f us with %s,"
              " %.1f us with %s (%ld bytes, %zu finished runs): %.2f times; reading the whole"
              " journal at each start would add %.1f us\n",
              runs, median(journals[0].seconds) * 1e6, journals[0].label,
              median(journals[1].seconds) * 1e6, journals[1].label, static_cast<long>(st.st_size),
              finishedRuns, ratio, median(wholeReads) * 1e6);
}

// What one store write costs: `runs` synchronizes of a store holding `count`
// jobs and the history a -X run of them leaves, each with one new history
// entry (so each writes the file).
struct StoreWrite {
  std::vector<double> seconds;  // each synchronize
  double textSeconds;           // the best of as many texts of that content
  long bytes;                   // the file's size
};

StoreWrite timeStoreWrite(int count, int runs) {
  std::unique_ptr<ToolRoot> root = makeToolRoot(count);
  Array history = historyOf(count);
  Preferences& prefs = Preferences::shared();
  StoreWrite result{{}, 1e9, 0};
  for (int r = 0; r < runs; ++r) {
    history.push_back(Value(Dictionary{{"Date", Value(tolvern::Date{7.9e8 + r})},
                                       {"Message", "Starting job again"}}));
    prefs.setValue("Job History", Value(history));
    double start = now();
    bool written = prefs.synchronize();
    result.seconds.push_back(now() - start);
    if (!written) {
      std::fprintf(stderr, "run_jobs_bench: the store could not be written\n");
      std::exit(1);
    }
  }
  // The text alone: what the write costs before it reaches the disk.
  const Value content(Dictionary{{"Default job list version", 211},
                                 {"Job History", history},
                                 {"Scheduled Jobs", trueJobs(*root, count)}});
  for (int r = 0; r < runs; ++r) {
    double start = now();
    std::string text = tolvern::writeXmlPropertyList(content);
    result.textSeconds = std::min(result.textSeconds, now() - start);
    if (text.empty()) std::exit(1);
  }
  result.bytes = static_cast<long>(
      root->readFile(Preferences::domainFilePath().substr(root->path().size())).size());
  return result;
}

struct Series {
  const char* label;
  std::vector<double> seconds;
  std::vector<double> cpuSeconds;

  void add(const Took& took) {
    seconds.push_back(took.seconds);
    cpuSeconds.push_back(took.cpuSeconds);
  }
};

void printSeries(const Series& series, int count) {
  std::printf("%-48s median %7.1f ms  (%.2f ms a job, CPU %.2f ms a job)  rounds:", series.label,
              median(series.seconds) * 1e3, median(series.seconds) * 1e3 / count,
              median(series.cpuSeconds) * 1e3 / count);
  for (double s : series.seconds) std::printf(" %.2f", s * 1e3 / count);
  std::printf("\n");
}

// The median over the rounds of a's figure divided by b's in the same round.
double medianRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> ratios;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
  return median(ratios);
}

// The time and CPU ratios of a to b, `what` naming them.
void printRatios(const char* what, const Series& a, const Series& b, const char* verdict = "") {
  std::printf("ratio %s: %.2f%s (CPU %.2f)\n", what, medianRatio(a.seconds, b.seconds), verdict,
              medianRatio(a.cpuSeconds, b.cpuSeconds));
}

// A journaled ext4 file system (mkfs.ext4's defaults) in an image file
// under /var/tmp, on a loop device, mounted in the bench's own mount
// namespace while the object lives; nothing else of the host is touched.
class Ext4Image {
 public:
  explicit Ext4Image(std::string* why) {
    std::string templ = "/var/tmp/run_jobs_bench-XXXXXX";
    if (!mkdtemp(templ.data())) {
      *why = std::string("no folder under /var/tmp: ") + strerror(errno);
      return;
    }
    dir_ = templ;
    image_ = dir_ + ".img";
    RunResult made = run({"/bin/sh", "-c",
                          "truncate -s 2G \"$1\" && mkfs.ext4 -q -F \"$1\" && "
                          "mount -o loop \"$1\" \"$2\" && chmod 755 \"$2\"",
                          "sh", image_, dir_});
    if (made.exitStatus() != 0) {
      *why = "cannot make or mount it: " + made.err;
      return;
    }
    mounted_ = true;
  }
  ~Ext4Image() {
    // Lazily: the store object may still hold a file of it open.
    if (mounted_) run({"/bin/umount", "-l", dir_});
    if (!dir_.empty()) rmdir(dir_.c_str());
    if (!image_.empty()) unlink(image_.c_str());
  }
  bool mounted() const { return mounted_; }
  const std::string& mountPoint() const { return dir_; }

 private:
  std::string dir_, image_;
  bool mounted_ = false;
};

// What one run's record costs to make durable, as the runners do it: an
// append to the store's journal and its flush (median of `runs`), beside
// one write of the whole store (StoreWrite), with `count` jobs stored.
double timeJournalRecord(int count, int runs) {
  std::unique_ptr<ToolRoot> root = makeToolRoot(count);
  Preferences& prefs = Preferences::shared();
  std::vector<double> seconds;
  for (int r = 0; r < runs; ++r) {
    tolvern::JournalEdit edit;
    edit.entryChanges.push_back({"Scheduled Jobs", "BENCH-" + std::to_string(r % count),
                                 Dictionary{{"lastRunStartDate", Value(tolvern::Date{7.9e8 + r})},
                                            {"lastRunEndDate", Value(tolvern::Date{7.9e8 + r})}},
                                 {}});
    edit.appends.push_back({"Job History",
                            Array{Value(Dictionary{{"Date", Value(tolvern::Date{7.9e8 + r})},
                                                   {"Message", "Starting job Bench"}}),
                                  Value(Dictionary{{"Date", Value(tolvern::Date{7.9e8 + r})},
                                                   {"Message", "Bench completed"}})}});
    double start = now();
    if (!prefs.appendToJournal(edit) || !prefs.waitForJournalFlush()) {
      std::fprintf(stderr, "run_jobs_bench: the store's journal could not be written\n");
      std::exit(1);
    }
    seconds.push_back(now() - start);
  }
  return median(seconds);
}

// The interleaved rounds (see the top of this file) where TMPDIR points,
// `where` naming it.
void runRounds(int count, int rounds, const std::optional<std::string>& anacron,
               const std::string& whyNoAnacron, const char* where) {
  AnacronPlace place;
  std::vector<std::unique_ptr<ToolRoot>> toolRoots;
  Series tool{"TolvernTool -X, due /bin/true jobs:", {}, {}};
  Series peer{"anacron -f -n -d, daily /bin/true jobs:", {}, {}};
  Series shell{"dash loop, /bin/sh -c true:", {}, {}};
  Series serialPeer{"anacron -s -f -n -d (one after another):", {}, {}};
  Series lowPeer{"nice -n 19 anacron -s -f -n -d (like for like):", {}, {}};
  auto anacronContestant = [&](Series& series, AnacronMode mode) {
    return [&series, &anacron, &place, count, mode](int round) {
      if (anacron) series.add(timeAnacron(*anacron, place, count, round, mode));
    };
  };
  std::vector<std::function<void(int)>> contestants = {
      [&](int) { tool.add(timeRunAllDueJobs(count, toolRoots)); },
      anacronContestant(peer, AnacronMode::AtOnce),
      anacronContestant(serialPeer, AnacronMode::OneAfterAnother),
      anacronContestant(lowPeer, AnacronMode::OneAfterAnotherLowest),
      [&](int) { shell.add(timeShellLoop(count)); },
  };
  for (int round = 0; round < rounds; ++round) {
    for (size_t turn = 0; turn < contestants.size(); ++turn)
      contestants[(turn + static_cast<size_t>(round)) % contestants.size()](round);
  }

  std::printf("%s: %d jobs, %d rounds, interleaved; per-job figures of each round follow the"
              " median\n",
              where, count, rounds);
  printSeries(tool, count);
  if (anacron) {
    printSeries(peer, count);
  } else {
    std::printf("anacron: %s\n", whyNoAnacron.c_str());
  }
  printSeries(shell, count);
  if (anacron) {
    bool met = medianRatio(tool.seconds, peer.seconds) <= 1.0;
    printRatios("-X / anacron", tool, peer,
                met ? " (target: at most 1.0: met)" : " (target: at most 1.0: missed)");
  }
  printRatios("-X / dash loop", tool, shell);
  if (anacron) {
    printRatios("anacron / dash loop", peer, shell);
    printSeries(serialPeer, count);
    printRatios("-X / anacron -s", tool, serialPeer, " (no target)");
    printSeries(lowPeer, count);
    printRatios("-X / nice -n 19 anacron -s", tool, lowPeer, " (no target: like for like)");
  }
}

// A run's record made durable in the journal against whole store writes,
// where TMPDIR points.
void printRecordCosts(int count, const char* where) {
  constexpr int kWrites = 20;
  std::printf("%s: one run's record, appended to the store's journal and flushed, %d jobs"
              " stored, median of %d: %.2f ms\n",
              where, count, kWrites, timeJournalRecord(count, kWrites) * 1e3);
  for (int stored : {count, 2000}) {
    StoreWrite write = timeStoreWrite(stored, kWrites);
    std::printf("%s: one store write, %d jobs and %d history entries (%ld bytes), %d writes: best"
                " %.2f ms, median %.2f ms; of which the text %.2f ms, the rest its way to the"
                " disk\n",
                where, stored, 2 * stored, write.bytes, kWrites,
                *std::min_element(write.seconds.begin(), write.seconds.end()) * 1e3,
                median(write.seconds) * 1e3, write.textSeconds * 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "run_jobs_bench: needs root\n");
    return 1;
  }
  int count = argc > 1 ? std::atoi(argv[1]) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (count < 1 || rounds < 0) {
    std::fprintf(stderr, "usage: run_jobs_bench [jobs] [rounds]\n");
    return 1;
  }
  // Mounts (each tool root's /var/run, the ext4 image) are the bench's own.
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "run_jobs_bench: no mount namespace of its own: %s\n", strerror(errno));
    return 1;
  }

  AnacronPlace place;
  std::string whyNoAnacron;
  std::optional<std::string> anacron = findAnacron(place, &whyNoAnacron);
  const char* tmp = getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp";
  const std::string here = std::string("in ") + tmp;

  // With no rounds, only the pieces.
  if (rounds > 0) runRounds(count, rounds, anacron, whyNoAnacron, here.c_str());
  printStartChain(count, 100);
  printStartByStoreSize(2000, 100);
  printRunJournalStarts(2950, 200);
  printRecordCosts(count, here.c_str());

  std::string why;
  Ext4Image image(&why);
  if (!image.mounted()) {
    std::printf("on a journaled ext4 image: not measured (%s)\n", why.c_str());
    return 0;
  }
  setenv("TMPDIR", image.mountPoint().c_str(), 1);
  if (rounds > 0) runRounds(count, rounds, anacron, whyNoAnacron, "on a journaled ext4 image");
  printRecordCosts(count, "on a journaled ext4 image");
  return 0;
}
