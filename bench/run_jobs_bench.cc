// Prints what a -X run of 100 due jobs whose program is /bin/true costs,
// next to a shell loop that starts "/bin/sh -c true" 100 times, and the
// ratio of the two. Each is run a few times in a fresh temporary root; the
// best time of each counts. Also prints what one "TolvernTool -j" of a stored
// job costs on its own (the process every job start execs before the job's
// program), to tell the child's share from the running tool's, and what one
// atomic write of a store of that size costs (each job end writes the store
// twice: the job list, then the history). Needs root (-X refuses otherwise).
//
//   build/bin/run_jobs_bench [jobs] [rounds]
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Stores `count` due jobs running /bin/true, each with its own log file.
void storeTrueJobs(const TempRoot& root, int count) {
  root.makeDirs("/var/log");
  root.makeDirs("/var/run");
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
  Preferences& prefs = Preferences::shared();
  prefs.setValue("Scheduled Jobs", Value(jobs));
  prefs.setValue("Default job list version", Value(211));
  prefs.setValue("Job History", Value(Array{}));
  prefs.synchronize();
}

std::vector<std::string> toolEnvironment(const TempRoot& root) {
  return {"PATH=/usr/bin:/bin", "TOLVERN_ROOT=" + root.path(),
          "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root.at("/no-bus")};
}

double timeRunAllDueJobs(int count) {
  TempRoot root;
  root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  storeTrueJobs(root, count);
  std::vector<std::string> env = toolEnvironment(root);
  double start = now();
  RunResult result = tolvern::testing::runProcess(
      {.argv = {tolvern::testing::builtProgram("TolvernTool"), "-X"}, .env = env,
       .timeoutSeconds = 300});
  double took = now() - start;
  if (result.exitStatus() != 0) {
    std::fprintf(stderr, "TolvernTool -X failed (status %d): %s\n", result.exitStatus(),
                 result.err.c_str());
    std::exit(1);
  }
  for (int i = 0; i < count; ++i) {
    if (!root.exists("/var/log/BENCH-" + std::to_string(i) + ".log")) {
      std::fprintf(stderr, "job %d did not run\n", i);
      std::exit(1);
    }
  }
  return took;
}

// The best of `runs` runs of "TolvernTool -j" for the first of `count`
// stored jobs.
double timeOneJobProcess(int count, int runs) {
  TempRoot root;
  root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  storeTrueJobs(root, count);
  std::vector<std::string> env = toolEnvironment(root);
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    double start = now();
    RunResult result = tolvern::testing::runProcess(
        {.argv = {tolvern::testing::builtProgram("TolvernTool"), "-j", "BENCH-0"}, .env = env});
    best = std::min(best, now() - start);
    if (result.exitStatus() != 0) {
      std::fprintf(stderr, "TolvernTool -j failed (status %d): %s\n", result.exitStatus(),
                   result.err.c_str());
      std::exit(1);
    }
  }
  return best;
}

// The best of `runs` synchronizes of a store holding `count` jobs and the
// history a -X run of them leaves, each with one new history entry (so each
// writes the file); *bytes gets the file's size.
double timeStoreWrite(int count, int runs, long* bytes) {
  TempRoot root;
  root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  storeTrueJobs(root, count);
  Array history;
  for (int i = 0; i < 2 * count; ++i) {
    std::string message = (i % 2 ? "Bench " + std::to_string(i / 2) + " completed"
                                 : "Starting job Bench " + std::to_string(i / 2));
    history.push_back(Value(Dictionary{{"Date", Value(tolvern::Date{7.8e8 + i})},
                                       {"Message", message}}));
  }
  Preferences& prefs = Preferences::shared();
  double best = 1e9;
  for (int r = 0; r < runs; ++r) {
    history.push_back(Value(Dictionary{{"Date", Value(tolvern::Date{7.9e8 + r})},
                                       {"Message", "Starting job again"}}));
    prefs.setValue("Job History", Value(history));
    double start = now();
    bool written = prefs.synchronize();
    best = std::min(best, now() - start);
    if (!written) {
      std::fprintf(stderr, "the store could not be written\n");
      std::exit(1);
    }
  }
  *bytes = static_cast<long>(root.readFile(Preferences::domainFilePath().substr(root.path().size())).size());
  return best;
}

double timeShellLoop(int count) {
  std::string loop = "i=0; while [ $i -lt " + std::to_string(count) +
                     " ]; do /bin/sh -c true; i=$((i+1)); done";
  double start = now();
  tolvern::testing::runProcess({.argv = {"/bin/sh", "-c", loop}});
  return now() - start;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "run_jobs_bench: needs root\n");
    return 1;
  }
  int count = argc > 1 ? std::atoi(argv[1]) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  double bestTool = 1e9, bestShell = 1e9;
  for (int r = 0; r < rounds; ++r) {
    bestTool = std::min(bestTool, timeRunAllDueJobs(count));
    bestShell = std::min(bestShell, timeShellLoop(count));
  }
  std::printf("TolvernTool -X, %d due jobs of /bin/true: %.1f ms (%.2f ms a job)\n", count,
              bestTool * 1e3, bestTool * 1e3 / count);
  std::printf("shell loop, %d x /bin/sh -c true:       %.1f ms (%.2f ms each)\n", count,
              bestShell * 1e3, bestShell * 1e3 / count);
  std::printf("ratio: %.2f (target: at most 5)\n", bestTool / bestShell);
  std::printf("one TolvernTool -j of a stored job, %d stored: %.2f ms (best of 20)\n", count,
              timeOneJobProcess(count, 20) * 1e3);
  long bytes = 0;
  double write = timeStoreWrite(count, 20, &bytes);
  std::printf("one store write, %d jobs and %d history entries (%ld bytes): %.2f ms (best of 20)\n",
              count, 2 * count, bytes, write * 1e3);
  return 0;
}
