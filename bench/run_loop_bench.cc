// Prints what the run-loop layer costs: starting a child task and hearing
// its end through the loop (against posix_spawn and waitpid alone), one
// descendant walk over the real process table, a perform-on-loop round trip
// between threads, and a distributed notification from post to delivery on
// a private bus.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "daemon/process_queries.h"
#include "platform/distributed_notification_center.h"
#include "platform/run_loop.h"
#include "platform/task.h"
#include "testsupport/private_bus.h"
#include "testsupport/temp_root.h"

extern char** environ;

using namespace tolvern;

namespace {

double microsecondsPerCall(int calls, const std::function<void()>& call) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / calls;
}

void taskRoundTrip() {
  Task task;
  task.setLaunchPath("/bin/true");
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

  Task sleeper;
  sleeper.setLaunchPath("/bin/sleep");
  sleeper.setArguments({"30"});
  sleeper.launch();
  size_t processes = readProcessTable("/proc").value_or(std::vector<ProcessRecord>{}).size();
  double walk = microsecondsPerCall(200, [&] { ORVNChildProcessPIDs(sleeper); });
  std::printf("descendant walk over %zu processes:  %8.1f us\n", processes, walk);
  sleeper.terminate();
  sleeper.waitUntilExit();

  RunLoop loop;
  double perform = microsecondsPerCall(2000, [&loop] {
    std::thread other([&loop] { loop.performOnLoop([&loop] { loop.stop(); }); });
    loop.run();
    other.join();
  });
  std::printf("perform-on-loop from a new thread:  %8.1f us (thread start included)\n", perform);

  testing::TempRoot root;
  root.makeDirs("/bus");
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
