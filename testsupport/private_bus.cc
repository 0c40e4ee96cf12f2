/*
 * Runs one dbus-daemon for the life of an object. The constructor writes a configuration next to
 * the socket, forks the daemon and waits on a pipe for the line with its address. Afterwards
 * either the bus is listening or pid_ is -1, which is what running() reports. The destructor ends
 * the daemon and reaps it.
 */
#include "testsupport/private_bus.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

namespace tolvern::testing {
namespace {

std::string busConfig(const std::string& socket, const std::vector<std::string>& policyDirs,
                      bool permissive) {
  std::string c =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n  <type>system</type>\n"
      "  <listen>unix:path=" + socket + "</listen>\n"
      "  <auth>EXTERNAL</auth>\n";
  if (permissive) {
    c += "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
         "    <allow send_type=\"method_call\"/>\n    <allow send_type=\"signal\"/>\n"
         "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
         "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
         "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"signal\"/>\n"
         "    <allow receive_type=\"method_return\"/>\n    <allow receive_type=\"error\"/>\n"
         "  </policy>\n";
  } else {
    // The last matching rule wins, so the allows for the daemon's own interfaces must follow the
    // deny on method calls. Without them a user other than root could not call NameHasOwner, for
    // example.
    c += "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n    <deny own=\"*\"/>\n"
         "    <deny send_type=\"method_call\"/>\n"
         "    <allow send_type=\"signal\"/>\n"
         "    <allow send_requested_reply=\"true\" send_type=\"method_return\"/>\n"
         "    <allow send_requested_reply=\"true\" send_type=\"error\"/>\n"
         "    <allow receive_type=\"method_call\"/>\n    <allow receive_type=\"method_return\"/>\n"
         "    <allow receive_type=\"error\"/>\n    <allow receive_type=\"signal\"/>\n"
         "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\"/>\n"
         "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus.Introspectable\"/>\n"
         "    <allow send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus.Properties\"/>\n"
         "  </policy>\n"
         "  <policy user=\"root\">\n    <allow own=\"*\"/>\n    <allow send_type=\"method_call\"/>\n"
         "  </policy>\n";
  }
  // Included files come after the policies above, so their rules can open what the strict default
  // denies.
  for (const auto& d : policyDirs) c += "  <includedir>" + d + "</includedir>\n";
  c += "</busconfig>\n";
  return c;
}

// Reads from `fd` until a newline arrives or the writer closes it, at most
// `timeoutMs`.
bool waitForLine(int fd, int timeoutMs) {
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    int n = poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[256];
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes means the write end is closed: the daemon ended, or exec failed, before a line
    // was printed. The wait then stops at once instead of running into the timeout.
    if (got <= 0) return false;
    if (memchr(buf, '\n', static_cast<size_t>(got))) return true;
  }
}

}  // namespace

PrivateBus::PrivateBus(const std::string& dir, std::vector<std::string> policyDirs,
                       bool permissive) {
  socket_ = dir + "/system_bus_socket";
  address_ = "unix:path=" + socket_;
  std::string conf = dir + "/bus.conf";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the daemon is forked to read it.
  std::ofstream(conf) << busConfig(socket_, policyDirs, permissive);
  // The daemon prints its address once it listens: a client that connects
  // after that line is never refused, however loaded the machine is.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // The daemon must inherit descriptor 3. dup2 gives a copy without close-on-exec, but dup2(3,
    // 3) changes nothing, so if the pipe already landed on 3 the flag is cleared by hand.
    if (ready[1] == 3) fcntl(3, F_SETFD, 0);
    else dup2(ready[1], 3);
    // With --nofork the daemon keeps the forked process ID, so pid_ can be used to signal and reap
    // it.
    execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", "--nosyslog",
          "--print-address=3", ("--config-file=" + conf).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // While the parent held its own write end, waitForLine could not see the pipe close when the
  // daemon dies.
  close(ready[1]);
  bool listening = pid_ > 0 && waitForLine(ready[0], 30000);
  close(ready[0]);
  if (listening) {
    // Connecting to a Unix socket needs write permission on it, so this lets other users connect
    // whatever the umask was.
    chmod(socket_.c_str(), 0777);
    return;
  }
  // A daemon that started but never reported is ended and reaped; -1 then makes the destructor do
  // nothing.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// sd-bus reads the variable when it opens a system bus connection, so call this before the code
// under test connects.
void PrivateBus::exportAsSystemBus() const {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace tolvern::testing
