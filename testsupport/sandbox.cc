#include "testsupport/sandbox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace tolvern::testing {
namespace {

namespace fs = std::filesystem;

// Mounts the machine's /usr (with the root's own /usr/libexec over its
// libexec when the test staged one, so its helpers are found at their fixed
// paths), /dev with /dev/log masked (a set-user-ID program logs as if at the
// real root, and its lines must not reach the machine's syslog) and a fresh
// /proc, then chroots and drops to the given user. Arguments: root, uid,
// gid, program and its arguments.
constexpr const char kEnterScript[] =
    "set -e\n"
    "R=$1; U=$2; G=$3; shift 3\n"
    "mount --make-rprivate /\n"
    "if [ -d \"$R/usr/libexec\" ]; then\n"
    "  mkdir -p \"$R/.libexec\"; mount --bind \"$R/usr/libexec\" \"$R/.libexec\"\n"
    "fi\n"
    "mount --rbind /usr \"$R/usr\"\n"
    "if [ -d \"$R/.libexec\" ]; then mount --bind \"$R/.libexec\" \"$R/usr/libexec\"; fi\n"
    "mount --rbind /dev \"$R/dev\"\n"
    "if [ -S \"$R/dev/log\" ]; then mount --bind /dev/null \"$R/dev/log\"; fi\n"
    "mount -t proc proc \"$R/proc\"\n"
    "exec /usr/sbin/chroot \"$R\" /usr/bin/setpriv --reuid=\"$U\" --regid=\"$G\" "
    "--clear-groups -- \"$@\"\n";

void copyIfPresent(const std::string& from, const std::string& to) {
  std::error_code ec;
  if (fs::exists(from)) fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

}  // namespace

Sandbox::Sandbox(const TempRoot& root) : root_(root.path()) {
  for (const char* dir : {"/usr", "/dev", "/proc", "/etc", "/tmp", "/run", "/opt/tolvern"})
    root.makeDirs(dir);
  chmod(root.at("/tmp").c_str(), 01777);
  for (const char* link : {"bin", "lib", "lib64", "sbin"}) {
    std::string at = root.at(std::string("/") + link);
    if (access(at.c_str(), F_OK) != 0) symlink((std::string("usr/") + link).c_str(), at.c_str());
  }
  root.makeDirs("/var");
  if (!root.exists("/var/run")) symlink("../run", root.at("/var/run").c_str());
  for (const char* f : {"/etc/passwd", "/etc/group", "/etc/nsswitch.conf", "/etc/ld.so.cache",
                        "/etc/os-release", "/etc/localtime", "/etc/hostname"})
    if (!root.exists(f)) copyIfPresent(f, root.at(f));
  if (!root.exists("/etc/machine-id")) root.writeFile("/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
}

std::string Sandbox::installProgram(const std::string& builtPath, const std::string& name,
                                    mode_t mode) {
  std::string inside = "/opt/tolvern/" + name;
  std::string at = root_ + inside;
  fs::copy_file(builtPath, at, fs::copy_options::overwrite_existing);
  chown(at.c_str(), 0, 0);
  chmod(at.c_str(), mode);
  return inside;
}

RunResult Sandbox::run(RunOptions options) const {
  uid_t uid = options.uid.value_or(0);
  gid_t gid = options.gid.value_or(uid == 0 ? 0 : uid);
  std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--fork", "/bin/sh", "-c",
                                   kEnterScript, "sh", root_, std::to_string(uid),
                                   std::to_string(gid)};
  argv.insert(argv.end(), options.argv.begin(), options.argv.end());
  options.argv = argv;
  options.uid.reset();
  options.gid.reset();
  if (!options.env) options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  return runProcess(options);
}

bool Sandbox::available() {
  if (geteuid() != 0) return false;
  RunResult r = runProcess({.argv = {"/usr/bin/unshare", "--mount", "/bin/true"}});
  return r.exitStatus() == 0;
}

}  // namespace tolvern::testing
