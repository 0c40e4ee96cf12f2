/*
 * Sets up polkit in a TempRoot and starts programs against it. The constructor lays out the
 * directories, policy and rules, starts a strict PrivateBus, forks polkitd into its own mount
 * namespace and polls the bus until polkitd's name has an owner. Programs are then copied into the
 * same root and run through Sandbox, where they meet that bus at its usual path. The fixture keeps
 * only a reference to the TempRoot, so the root must outlive it.
 */
#include "testsupport/polkit_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "testsupport/private_bus.h"
#include "testsupport/sandbox.h"

namespace tolvern::testing {
namespace {

namespace fs = std::filesystem;

// kPolkitdScript spells this path out again, so the two must change together; available() checks
// only this one.
constexpr const char kPolkitd[] = "/usr/lib/polkit-1/polkitd";
constexpr const char kPolkitBusPolicy[] = "/usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf";

// Arguments: actions dir, rules dir, empty dir for the packaged rules.
constexpr const char kPolkitdScript[] =
    "set -e\n"
    "mount --make-rprivate /\n"
    "mount --bind \"$1\" /usr/share/polkit-1/actions\n"
    "mount --bind \"$2\" /etc/polkit-1/rules.d\n"
    "mount --bind \"$3\" /usr/share/polkit-1/rules.d\n"
    "exec /usr/lib/polkit-1/polkitd --no-debug\n";

// Asks the bus daemon, not polkitd, over a new connection for each call. Any failure counts as
// "not owned", so the caller can simply try again.
bool polkitOwnsItsName(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return false;
  bool owned = false;
  // Marking the connection as a bus client makes sd-bus send Hello on start, which the daemon
  // requires before it takes other calls.
  if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    sd_bus_message* reply = nullptr;
    int has = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", nullptr, &reply, "s",
                           "org.freedesktop.PolicyKit1") >= 0 &&
        sd_bus_message_read(reply, "b", &has) >= 0)
      owned = has;
    sd_bus_message_unref(reply);
  }
  sd_bus_flush_close_unref(bus);
  return owned;
}

void writeText(const std::string& path, const std::string& text, mode_t mode) {
  FILE* f = fopen(path.c_str(), "w");
  if (!f) return;
  fputs(text.c_str(), f);
  fclose(f);
  chmod(path.c_str(), mode);
}

}  // namespace

PolkitFixture::PolkitFixture(const TempRoot& root, const std::string& actionFile,
                             const std::string& rules,
                             const std::vector<std::string>& extraPolicies)
    : root_(root) {
  for (const char* dir : {"/run/dbus", "/usr/libexec", "/polkit/actions", "/polkit/rules",
                          "/polkit/empty", "/polkit/bus.d"})
    root.makeDirs(dir, 0755);
  root.makeDirs("/var");
  // The link is relative so that it leads to the root's own /run both from outside and after a
  // chroot; "/run" would point at the machine's when followed from outside.
  if (!root.exists("/var/run")) symlink("../run", root.at("/var/run").c_str());

  std::error_code ec;
  fs::copy_file(actionFile, root.at("/polkit/actions/") + fs::path(actionFile).filename().string(),
                fs::copy_options::overwrite_existing, ec);
  writeText(root.at("/polkit/rules/10-test.rules"), rules, 0644);
  fs::copy_file(kPolkitBusPolicy, root.at("/polkit/bus.d/org.freedesktop.PolicyKit1.conf"), ec);
  for (const std::string& policy : extraPolicies)
    fs::copy_file(policy, root.at("/polkit/bus.d/") + fs::path(policy).filename().string(),
                  fs::copy_options::overwrite_existing, ec);

  // The policy files must be in place by now, since the daemon reads its included directories as
  // it starts.
  bus_ = std::make_unique<PrivateBus>(root.at("/run/dbus"),
                                      std::vector<std::string>{root.at("/polkit/bus.d")},
                                      /*permissive=*/false);
  if (!bus_->running()) return;

  polkitd_ = fork();
  if (polkitd_ == 0) {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    // unshare and sh each replace themselves by exec, so polkitd_ ends up as the process ID of
    // polkitd itself and the destructor's SIGTERM reaches it.
    execl("/usr/bin/unshare", "unshare", "--mount", "/bin/sh", "-c", kPolkitdScript, "sh",
          root.at("/polkit/actions").c_str(), root.at("/polkit/rules").c_str(),
          root.at("/polkit/empty").c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Up to 30 s: polkitd reads its actions and rules before it takes its name.
  for (int i = 0; i < 1500 && polkitd_ > 0; ++i) {
    if (polkitOwnsItsName(bus_->address())) {
      running_ = true;
      return;
    }
    // A polkitd that ended early is reaped here; -1 stops the loop and keeps the destructor from
    // signalling a process ID that may since have been reused.
    if (waitpid(polkitd_, nullptr, WNOHANG) == polkitd_) polkitd_ = -1;
    usleep(20000);
  }
}

// This body runs before bus_ is destroyed, so polkitd is gone before its bus is taken down.
PolkitFixture::~PolkitFixture() {
  if (polkitd_ > 0) {
    kill(polkitd_, SIGTERM);
    waitpid(polkitd_, nullptr, 0);
  }
}

bool PolkitFixture::available() {
  if (geteuid() != 0 || access(kPolkitd, X_OK) != 0 || access(kPolkitBusPolicy, R_OK) != 0)
    return false;
  // Being root is not enough, as a container may still refuse a new mount namespace, so one is
  // tried.
  RunResult r = runProcess({.argv = {"/usr/bin/unshare", "--mount", "/bin/true"}});
  return r.exitStatus() == 0;
}

void PolkitFixture::installProgram(const std::string& builtPath, const std::string& fixed,
                                   mode_t mode) const {
  std::string at = root_.at(fixed);
  root_.makeDirs(fs::path(fixed).parent_path().string(), 0755);
  fs::copy_file(builtPath, at, fs::copy_options::overwrite_existing);
  // chown comes first because it can clear the set-user-ID bit: with mode 04755 the opposite order
  // could leave 0755.
  chown(at.c_str(), 0, 0);
  chmod(at.c_str(), mode);
}

RunResult PolkitFixture::runInside(RunOptions options) const {
  return Sandbox(root_).run(std::move(options));
}

// NOT_HANDLED leaves other actions to later rules and to the defaults in their policy.
std::string PolkitFixture::grantOnlyTo(const std::string& action, const std::string& user) {
  return "polkit.addRule(function(action, subject) {\n"
         "  if (action.id != \"" + action + "\") return polkit.Result.NOT_HANDLED;\n"
         "  return subject.user == \"" + user + "\" ? polkit.Result.YES : polkit.Result.NO;\n"
         "});\n";
}

}  // namespace tolvern::testing
