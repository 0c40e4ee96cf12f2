/*
 * Keeps a python3-dbusmock notification server as a child process and watches it in two ways: over
 * an sd-bus connection and through the call log the child writes. The connection comes before the
 * fork because the constructor polls nameOwned() on it to learn when the server is up. Reading the
 * calls needs just the log file, while click() needs the live server.
 */
#include "testsupport/notification_mock.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <systemd/sd-bus.h>

#include "testsupport/logind_mock.h"

namespace tolvern::testing {
namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

}  // namespace

NotificationMock::NotificationMock(const std::string& address, std::string callLog)
    : address_(address), callLog_(std::move(callLog)) {
  if (sd_bus_new(&client_) < 0) return;
  if (sd_bus_set_address(client_, address.c_str()) < 0 || sd_bus_set_bus_client(client_, 1) < 0 ||
      sd_bus_start(client_) < 0) {
    // sd_bus_unref returns null, so running() is false and the destructor has nothing to close.
    client_ = sd_bus_unref(client_);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    // Set after the fork, so the test process keeps its own session bus address.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    execl("/usr/bin/python3", "/usr/bin/python3", "-m", "dbusmock", "--template",
          "notification_daemon", "-l", callLog_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (!eventually([&] { return nameOwned(kServer); }, 30)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

NotificationMock::~NotificationMock() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (client_) sd_bus_flush_close_unref(client_);
}

// Reads the whole log anew on each call; a log that cannot be opened gives an empty list.
std::vector<std::string> NotificationMock::notifyCalls() const {
  std::vector<std::string> calls;
  std::ifstream in(callLog_);
  for (std::string line; std::getline(in, line);) {
    // "<time> Notify <arguments>"
    size_t at = line.find(" Notify ");
    // Drops the time and the space after it: "1.5 Notify x" is cut at index 4 and gives "Notify
    // x".
    if (at != std::string::npos) calls.push_back(line.substr(at + 1));
  }
  return calls;
}

// The signal's two arguments travel as an array of 2 variants, each value preceded by its own
// type.
bool NotificationMock::click(uint32_t id) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_call_method(client_, kServer, kPath, "org.freedesktop.DBus.Mock", "EmitSignal",
                             &error, nullptr, "sssav", kServer, "ActionInvoked", "us", 2, "u", id,
                             "s", "default");
  sd_bus_error_free(&error);
  return r >= 0;
}

bool NotificationMock::nameOwned(const std::string& name) {
  return sd_bus_get_name_creds(client_, name.c_str(), 0, nullptr) >= 0;
}

}  // namespace tolvern::testing
