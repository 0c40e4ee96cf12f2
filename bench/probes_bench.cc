// Prints what one reading of each probe source costs: the power-supply
// folder of a laptop, logind's session hints over a private bus (served by
// python3-dbusmock) with few and many sessions, and an idle input watcher.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "jobs/probes.h"
#include "platform/idle_source_input.h"
#include "platform/idle_source_logind.h"
#include "platform/paths.h"
#include "platform/power_supply.h"
#include "testsupport/private_bus.h"
#include "testsupport/temp_root.h"

using tolvern::testing::PrivateBus;
using tolvern::testing::TempRoot;

namespace {

// Averages over one timed batch instead of taking the best run: the clock is read once before and
// once after the loop, so its own cost is spread over `calls`. 20000 calls in 100 ms come out as 5
// us each, with the loop and the std::function call included.
double microsecondsPerCall(int calls, const std::function<void()>& call) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) call();
  std::chrono::duration<double, std::micro> spent = std::chrono::steady_clock::now() - start;
  return spent.count() / calls;
}

// Lays out a laptop running on battery: the mains supply is offline and the system battery is
// discharging. The other two are a battery whose scope is Device, not System, and an offline USB
// source. Values end in a newline, as sysfs attributes do.
void writeLaptopSupplies(const TempRoot& root) {
  const char* base = "/sys/class/power_supply/";
  auto attr = [&](const std::string& supply, const std::string& key, const std::string& value) {
    root.writeFile(base + supply + "/" + key, value + "\n");
  };
  attr("AC", "type", "Mains");
  attr("AC", "online", "0");
  attr("BAT0", "type", "Battery");
  attr("BAT0", "present", "1");
  attr("BAT0", "scope", "System");
  attr("BAT0", "status", "Discharging");
  attr("hidpp_battery_0", "type", "Battery");
  attr("hidpp_battery_0", "scope", "Device");
  attr("hidpp_battery_0", "status", "Discharging");
  attr("ucsi-source-psy-USBC000:001", "type", "USB");
  attr("ucsi-source-psy-USBC000:001", "online", "0");
}

// Starts the mock in a child and polls until the login1 name has an owner, up to 1000 tries 10 ms
// apart, about 10 seconds. The caller owns the returned pid and has to end and reap it.
pid_t startMockLogind(sd_bus* client) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);  // its call log
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    execl("/usr/bin/python3", "/usr/bin/python3", "-m", "dbusmock", "--template", "logind",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 1000; ++i) {
    if (sd_bus_get_name_creds(client, "org.freedesktop.login1", 0, nullptr) >= 0) return pid;
    usleep(10000);
  }
  return pid;
}

// Adds the sessions of the half-open range [from, to), so successive calls extend the set: (0, 1)
// adds c0, then (1, 10) adds c1 to c9.
void addSessions(sd_bus* client, int from, int to) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // IdleSinceHint is wall-clock time in microseconds; a hint 60 s in the past should read back as
  // roughly 60 s idle.
  uint64_t hint = static_cast<uint64_t>(now.tv_sec - 60) * 1000000u;
  for (int i = from; i < to; ++i) {
    std::string id = "c" + std::to_string(i);
    sd_bus_call_method(client, "org.freedesktop.login1", "/org/freedesktop/login1",
                       "org.freedesktop.DBus.Mock", "AddSession", nullptr, nullptr, "ssusb",
                       id.c_str(), "seat0", 1000u, "tolverntest", 1);
    sd_bus_set_property(client, "org.freedesktop.login1",
                        ("/org/freedesktop/login1/session/" + id).c_str(),
                        "org.freedesktop.login1.Session", "IdleSinceHint", nullptr, "t", hint);
  }
}

}  // namespace

int main() {
  TempRoot root;
  writeLaptopSupplies(root);
  tolvern::RealSystemProbes probes;
  std::printf("powerSourceState, 4 supplies: %.1f us per call (result %d)\n",
              microsecondsPerCall(20000, [&] { probes.powerSourceState(); }),
              probes.powerSourceState());

  root.makeDirs("/dev/input");
  std::string error;
  auto watcher = tolvern::InputIdleWatcher::start(root.at("/dev/input"), &error);
  if (watcher)
    std::printf("input watcher process() + reading(), nothing pending: %.2f us per call\n",
                microsecondsPerCall(200000, [&] {
                  watcher->process();
                  watcher->reading();
                }));

  PrivateBus bus(root.path());
  if (!bus.running()) {
    std::printf("no private bus: logind figures skipped\n");
    return 0;
  }
  // Has to precede both the client's connection and the fork of the mock, so that both find the
  // private bus as the system bus.
  bus.exportAsSystemBus();
  sd_bus* client = nullptr;
  if (sd_bus_open_system(&client) < 0) return 1;
  pid_t mock = startMockLogind(client);
  int sessions = 0;
  // Targets are running totals, so they must ascend.
  for (int target : {1, 10}) {
    addSessions(client, sessions, target);
    sessions = target;
    tolvern::IdleReading last;
    double perCall = microsecondsPerCall(100, [&] { last = tolvern::readLogindIdle(); });
    std::printf("logind idle hints, %d session(s): %.0f us per reading (%s, %.0f s idle)\n",
                sessions, perCall, last.ok ? "ok" : last.error.c_str(),
                last.nanoseconds / 1e9);
  }
  kill(mock, SIGTERM);
  waitpid(mock, nullptr, 0);
  // Closed here, while `bus` still runs; the locals go in reverse order afterwards, the bus before
  // the root folder it was given.
  sd_bus_flush_close_unref(client);
  return 0;
}
