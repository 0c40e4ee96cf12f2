/*
 * Runs python3-dbusmock's logind template as a child process and drives it over an sd-bus
 * connection held by the test process. The constructor connects first, so an unreachable bus costs
 * no child, and then polls on that connection until the login1 name has an owner. Signals come
 * either from the mock, on request, or from a second, short-lived connection, so a test can tell
 * apart two senders of the same message.
 */
#include "testsupport/logind_mock.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

namespace tolvern::testing {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";

// Returns null on failure, after releasing the half-made object. The bus-client flag makes sd-bus
// say Hello to the daemon, which is how the connection gets its unique name.
sd_bus* openBus(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

bool eventually(const std::function<bool()>& done, double seconds) {
  struct timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (done()) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and still sums right: from 5.9 s to 7.1 s it is 2
    // - 0.8 = 1.2 s. Since `done` is tried before the clock, it runs at least once even when
    // `seconds` is 0.
    if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 > seconds) return false;
    usleep(10 * 1000);
  }
}

LogindMock::LogindMock(const std::string& address) : address_(address) {
  client_ = openBus(address);
  if (!client_) return;
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_WRONLY);  // its call log
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    execl("/usr/bin/python3", "/usr/bin/python3", "-m", "dbusmock", "--template", "logind",
          static_cast<char*>(nullptr));
    // Reached when exec fails. _exit keeps the child from running the exit handlers and flushing
    // the buffers it copied from the test process.
    _exit(127);
  }
  // Python and the mock's imports take a while on a busy machine.
  bool up = eventually(
      [&] { return sd_bus_get_name_creds(client_, kLogind, 0, nullptr) >= 0; }, 30);
  if (!up) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

LogindMock::~LogindMock() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (client_) sd_bus_flush_close_unref(client_);
}

// Calls the mock's EmitSignal, so the signal leaves from the connection that owns the login1 name.
// The "av" part is sent as a count of 1, then the variant's type and its value.
bool LogindMock::emitPrepareForSleep(bool goingToSleep) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(client_, kLogind, kManagerPath, "org.freedesktop.DBus.Mock",
                             "EmitSignal", &error, nullptr, "sssav", kManagerInterface,
                             "PrepareForSleep", "b", 1, "b", goingToSleep ? 1 : 0);
  sd_bus_error_free(&error);
  return r >= 0;
}

bool LogindMock::emitPrepareForSleepAsImpostor(bool goingToSleep) {
  sd_bus* other = openBus(address_);
  if (!other) return false;
  int r = sd_bus_emit_signal(other, kManagerPath, kManagerInterface, "PrepareForSleep", "b",
                             goingToSleep ? 1 : 0);
  // Emitting may only queue the signal, so the connection is flushed before it closes.
  sd_bus_flush_close_unref(other);
  return r >= 0;
}

int LogindMock::inhibitorCount() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(client_, kLogind, kManagerPath, kManagerInterface, "ListInhibitors",
                             &error, &reply, "");
  sd_bus_error_free(&error);
  if (r < 0) return -1;
  int count = 0;
  // Skips one lock at a time; with two locks held, the third skip finds the end of the array and
  // the count stays 2.
  if (sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssuu)") > 0) {
    while (sd_bus_message_skip(reply, "(ssssuu)") > 0) ++count;
  }
  sd_bus_message_unref(reply);
  return count;
}

}  // namespace tolvern::testing
