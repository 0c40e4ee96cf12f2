#include "testsupport/private_bus.h"

#include <signal.h>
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
  for (const auto& d : policyDirs) c += "  <includedir>" + d + "</includedir>\n";
  c += "</busconfig>\n";
  return c;
}

}  // namespace

PrivateBus::PrivateBus(const std::string& dir, std::vector<std::string> policyDirs,
                       bool permissive) {
  socket_ = dir + "/system_bus_socket";
  address_ = "unix:path=" + socket_;
  std::string conf = dir + "/bus.conf";
  std::ofstream(conf) << busConfig(socket_, policyDirs, permissive);
  pid_ = fork();
  if (pid_ == 0) {
    execl("/usr/bin/dbus-daemon", "dbus-daemon", "--nofork", "--nopidfile", "--nosyslog",
          ("--config-file=" + conf).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait for the socket to appear (at most 10 s).
  for (int i = 0; i < 1000; ++i) {
    struct stat st;
    if (stat(socket_.c_str(), &st) == 0) {
      chmod(socket_.c_str(), 0777);
      return;
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    usleep(10000);
  }
  pid_ = -1;
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

void PrivateBus::exportAsSystemBus() const {
  setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
}

}  // namespace tolvern::testing
