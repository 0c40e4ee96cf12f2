/*
 * Puts shell scripts in the place of dpkg-query and dpkg and steers them through small files in a
 * state directory under the root. The setters write those files, the scripts read them when run
 * and append to calls, and calls() and status() read the results back, so a test can change the
 * answers between two runs. HeldLock works apart from this: it forks a process that sits on a file
 * lock, which the dpkg script's lock probe can then meet.
 */
#include "testsupport/dpkg_stand_in.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvern::testing {
namespace {

// Both scripts spell this path out again, so it has to change in all three places.
constexpr const char* kState = "/var/lib/dpkg-stand-in";

// Both read their state from the root they run in: TOLVERN_ROOT's, or "/"
// inside a sandbox chrooted at the root.
constexpr const char* kDpkgQuery = R"SH(#!/bin/sh
d="${TOLVERN_ROOT:-}/var/lib/dpkg-stand-in"
echo "dpkg-query $*" >> "$d/calls"
if [ -s "$d/query-fails" ]; then cat "$d/query-fails" >&2; exit 2; fi
case "$1" in --root=*) shift ;; esac
case "$1" in
  -W)
    status=$(cat "$d/status" 2>/dev/null)
    if [ -z "$status" ]; then echo "dpkg-query: no packages found matching $4" >&2; exit 1; fi
    echo "$status" ;;
  -S)
    if [ ! -s "$d/owners" ]; then echo "dpkg-query: no path found matching pattern $2" >&2; exit 1; fi
    cat "$d/owners" ;;
  *) echo "dpkg-query stand-in: unexpected $*" >&2; exit 2 ;;
esac
)SH";

// The lock probe opens its file with r+, which does not create it, and reports held when the
// attempt fails, so lock-frontend has to exist beforehand. The hold comes before the failure
// branch, so a failing purge can be held too. That branch exits before the package's files are
// removed; a successful purge ends by emptying status, which dpkg-query then answers as for an
// unknown package.
constexpr const char* kDpkg = R"SH(#!/bin/sh
d="${TOLVERN_ROOT:-}/var/lib/dpkg-stand-in"
echo "dpkg $*" >> "$d/calls"
env | grep -E '^(TOLVERN|DPKG)_' | sort >> "$d/calls"
echo "env: $(env | cut -d= -f1 | grep -v -x -E 'PWD|OLDPWD' | sort | tr '\n' ' ')" >> "$d/calls"
lock="${TOLVERN_ROOT:-}/var/lib/dpkg/lock-frontend"
if /usr/bin/python3 -c 'import fcntl, sys; fcntl.lockf(open(sys.argv[1], "r+"), fcntl.LOCK_EX | fcntl.LOCK_NB)' "$lock" 2>/dev/null; then
  echo "frontend lock: free" >> "$d/calls"
else
  echo "frontend lock: held" >> "$d/calls"
fi
echo "(Reading database ... 4242 files and directories currently installed.)"
echo "Removing tolvern (2.1.1) ..."
if [ -p "$d/hold" ]; then timeout 30 sh -c 'read x < "$1"' sh "$d/hold"; fi
if [ -f "$d/purge-fails" ]; then
  cat "$d/purge-fails" >&2
  cp "$d/status-after" "$d/status"
  exit "$(cat "$d/purge-status")"
fi
if [ -f "$d/files" ]; then
  while read -r f; do rm -rf "${TOLVERN_ROOT:-}$f"; done < "$d/files"
fi
echo "Purging configuration files for tolvern (2.1.1) ..."
: > "$d/status"
)SH";

}  // namespace

// Keeps a reference to root, which has to outlive this object.
DpkgStandIn::DpkgStandIn(const TempRoot& root) : root_(root) {
  root_.writeFile("/usr/bin/dpkg-query", kDpkgQuery, 0755);
  root_.writeFile("/usr/bin/dpkg", kDpkg, 0755);
  root_.writeFile("/var/lib/dpkg/lock-frontend", "", 0640);
  root_.writeFile("/var/lib/dpkg/lock", "", 0640);
  setState("calls", "");
  setState("status", "");
}

void DpkgStandIn::setStatus(const std::string& status) const {
  setState("status", status.empty() ? "" : status + "\n");
}

void DpkgStandIn::setOwners(const std::string& lines) const {
  setState("owners", lines.empty() ? "" : lines + "\n");
}

void DpkgStandIn::setPackageFiles(const std::vector<std::string>& fixedPaths) const {
  std::string text;
  for (const std::string& path : fixedPaths) text += path + "\n";
  setState("files", text);
}

void DpkgStandIn::installPackage(const std::vector<std::string>& fixedPaths) const {
  setStatus("installed");
  setOwners("tolvern: /usr/sbin/TolvernTool");
  setPackageFiles(fixedPaths);
}

// The added newline keeps the file non-empty even for an empty message, as the script's -s test
// needs.
void DpkgStandIn::failQueries(const std::string& message) const {
  setState("query-fails", message + "\n");
}

void DpkgStandIn::failPurge(const std::string& output, const std::string& statusAfter,
                            int exitStatus) const {
  setState("purge-fails", output);
  setState("status-after", statusAfter.empty() ? "" : statusAfter + "\n");
  setState("purge-status", std::to_string(exitStatus) + "\n");
}

// To be called before the purge starts, since the script looks for the fifo once. The script gives
// up waiting after 30 seconds and goes on.
bool DpkgStandIn::holdPurge() const {
  return mkfifo(root_.at(std::string(kState) + "/hold").c_str(), 0600) == 0;
}

bool DpkgStandIn::releasePurge() const {
  std::string fifo = root_.at(std::string(kState) + "/hold");
  // 1000 tries 20 ms apart make about 20 seconds, less than the script's own 30.
  for (int tries = 0; tries < 1000; ++tries) {
    // Opening succeeds only once the purge waits on it.
    int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      bool written = write(fd, "\n", 1) == 1;
      close(fd);
      return written;
    }
    usleep(20000);
  }
  return false;
}

std::string DpkgStandIn::calls() const { return state("calls"); }

std::string DpkgStandIn::status() const {
  std::string text = state("status");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string DpkgStandIn::state(const std::string& name) const {
  return root_.readFile(std::string(kState) + "/" + name);
}

void DpkgStandIn::setState(const std::string& name, const std::string& content) const {
  root_.writeFile(std::string(kState) + "/" + name, content);
}

HeldLock::HeldLock(const TempRoot& root, const std::string& fixedPath) {
  std::string path = root.at(fixedPath);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    // With l_start and l_len left at 0 the lock runs from the first byte to the end of the file,
    // however long it grows.
    lock.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &lock) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  // While the parent kept this end open, the read below would not see end of file when the child
  // exits without sending its byte, and would block.
  close(ready[1]);
  char byte;
  bool held = pid > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (held) {
    pid_ = pid;
  } else if (pid > 0) {
    waitpid(pid, nullptr, 0);
  }
}

HeldLock::~HeldLock() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Waiting until the process is gone means the lock is free again when the destructor returns.
  waitpid(pid_, nullptr, 0);
}

}  // namespace tolvern::testing
