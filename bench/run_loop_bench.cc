// Prints what the run-loop layer costs: starting a child task and hearing
// its end through the loop (against posix_spawn and waitpid alone), one
// descendant walk over the real process table, a perform-on-loop round trip
// between threads, and a distributed notification from post to delivery on
// a private bus.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "platform/process_queries.h"
#include "platform/distributed_notification_center.h"
#include "platform/run_loop.h"
#include "platform/task.h"
#include "testsupport/private_bus.h"
#include "testsupport/temp_root.h"

// Each measurement repeats one operation many times and prints the mean in microseconds. The
// operations that go through a run loop share one shape: start something, run the loop, and let
// the completion callback stop it, so the time covers the whole trip back to the caller. The task
// launches use the main run loop, while the cross-thread and notification measurements share a
// local one. Only the descendant walk needs the process table prepared first and its helper
// processes killed afterwards.
extern char** environ;

using namespace tolvern;

namespace {

// Returns the mean, so one slow call is spread over the whole count; the cost of calling through
// std::function is included. `calls` must be above zero, as it is the divisor.
double microsecondsPerCall(int calls, const std::function<void()>& call) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / calls;
}

void taskRoundTrip() {
  Task task;
  task.setLaunchPath("/bin/true");
  // This stop is what ends the runFor below as soon as the child's end is reported.
  task.setTerminationHandler([](Task&) { mainRunLoop().stop(); });
  if (!task.launch()) std::abort();
  mainRunLoop().runFor(10);
}

void spawnAndWait() {
  pid_t pid;
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ) != 0) std::abort();
  waitpid(pid, nullptr, 0);
}

}  // namespace

int main() {
  const int launches = 300;
  double task = microsecondsPerCall(launches, taskRoundTrip);
  double spawn = microsecondsPerCall(launches, spawnAndWait);
  std::printf("task launch + end through the loop: %8.1f us   (posix_spawn + waitpid: %.1f us, ratio %.2f)\n",
              task, spawn, task / spawn);

  // A job with a small tree of its own (a shell, two children), walked in a
  // table of at least kWalkedProcesses processes: sleepers outside the job
  // make up any shortfall.
  constexpr size_t kWalkedProcesses = 200;
  Task job;
  job.setLaunchPath("/bin/sh");
  job.setArguments({"-c", "sleep 30 & sleep 30 & wait"});
  job.launch();
  size_t present = readProcessLinks("/proc").value_or(std::vector<ProcessLink>{}).size();
  // The sizes are unsigned, so the comparison comes first to keep the subtraction from wrapping.
  // With 150 present, 46 sleepers are added; with 196 or more, none.
  size_t missing = present + 4 < kWalkedProcesses ? kWalkedProcesses - present - 4 : 0;
  Task filler;
  filler.setLaunchPath("/bin/sh");
  filler.setArguments({"-c", "i=0; while [ $i -lt " + std::to_string(missing) +
                                 " ]; do sleep 30 & i=$((i+1)); done; wait"});
  filler.launch();
  size_t processes = 0, descendants = 0;
  // Polls every 10 ms, for about 5 seconds at most, since the shells fork their sleepers some time
  // after launch returns.
  for (int i = 0; i < 500 && (processes < kWalkedProcesses || descendants < 2); ++i) {
    usleep(10000);
    processes = readProcessLinks("/proc").value_or(std::vector<ProcessLink>{}).size();
    descendants = ORVNChildProcessPIDs(job).value_or(std::vector<pid_t>{}).size();
  }
  double walk = microsecondsPerCall(200, [&] { ORVNChildProcessPIDs(job); });
  // Scales the time linearly to the target's table size: 1500 us over 300 processes counts as 1000
  // us.
  double per200 = walk * static_cast<double>(kWalkedProcesses) / static_cast<double>(processes);
  std::printf("descendant walk over %zu processes:  %8.1f us   (%zu descendants; %.1f us for "
              "%zu processes, target at most 3000: %s)\n",
              processes, walk, descendants, per200, kWalkedProcesses,
              per200 <= 3000 ? "met" : "missed");
  for (Task* task : {&job, &filler}) {
    // Descendants go first: once the shell dies, its children get another parent and can't be
    // traced from it.
    signalDescendants(*task, SIGKILL);
    task->sendSignal(SIGKILL);
    task->waitUntilExit();
  }

  RunLoop loop;
  double perform = microsecondsPerCall(2000, [&loop] {
    std::thread other([&loop] { loop.performOnLoop([&loop] { loop.stop(); }); });
    loop.run();
    // Destroying a thread that is still joinable would terminate the program.
    other.join();
  });
  std::printf("perform-on-loop from a new thread:  %8.1f us (thread start included)\n", perform);

  testing::TempRoot root;
  root.makeDirs("/bus");
  // Declared after `root` and before both centers, so they are destroyed first, then the bus, then
  // its directory.
  auto bus = std::make_unique<testing::PrivateBus>(root.at("/bus"));
  if (!bus->running()) {
    std::printf("distributed notification: no dbus-daemon\n");
    return 0;
  }
  DistributedNotificationCenter poster(loop, bus->address());
  DistributedNotificationCenter observer(loop, bus->address());
  observer.addObserver(&loop, [&loop](const DistributedNotification&) { loop.stop(); }, "bench");
  Dictionary info{{"ORVN Scroll log needed", Value(true)}};
  double note = microsecondsPerCall(500, [&] {
    poster.postNotificationName("bench", &info, false);
    loop.runFor(5);
  });
  std::printf("distributed notification round trip: %7.1f us\n", note);
  return 0;
}
