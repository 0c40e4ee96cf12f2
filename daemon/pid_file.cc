// The daemon's PID file: "/var/run/tolvernd.pid", its process id in decimal
// and a newline, claimed under the daemon's life lock (daemon_lock.h).
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cctype>

#include "daemon/daemon_lock.h"
#include "daemon/tolvern_daemon.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace tolvern {
namespace {

// The fields of the lines that say why the daemon does not start.
constexpr LogFields kNotStarted{.event = LogEvent::kDaemonNotStarted};

// The integer at the start of `text` as a reader of numbers takes it:
// leading white space, an optional sign, digits; no digits give 0. Values
// beyond 32 bits saturate.
int32_t leadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int32_t>(value);
}

std::string pidFilePath() { return systemPath(kDaemonPidFilePath); }

// Takes the daemon's life lock into *lock; false, with one log line saying
// why, when another daemon holds it or it cannot be taken.
bool takeLifeLock(DaemonLock* lock) {
  std::string path = systemPath(kDaemonLockFilePath);
  std::string why;
  switch (lock->take(path, &why)) {
    case DaemonLock::Outcome::Taken:
      return true;
    case DaemonLock::Outcome::HeldElsewhere: {
      // The holder may not have written its id yet.
      int32_t holder = ComOrvaneTolvernDaemon::pidFilePID();
      if (holder > 0 && holder != getpid())
        logMessage(kNotStarted,
                   "Not starting: another Tolvern daemon (process %d) holds the PID file %s",
                   holder, pidFilePath().c_str());
      else
        logMessage(kNotStarted, "Not starting: another Tolvern daemon holds %s", path.c_str());
      return false;
    }
    case DaemonLock::Outcome::Failed:
      break;
  }
  logMessage(kNotStarted, "Not starting: %s", why.c_str());
  return false;
}

}  // namespace

std::optional<struct timespec> ComOrvaneTolvernDaemon::pidFileDate() {
  struct stat st;
  if (lstat(pidFilePath().c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool ComOrvaneTolvernDaemon::startupCheck() {
  if (!takeLifeLock(&lifeLock_)) return false;
  struct stat st;
  if (lstat(pidFilePath().c_str(), &st) == 0) {
    int32_t pid = pidFilePID();
    if (pid == getpid()) {
      daemonLockDate_ = st.st_mtim;
      return true;
    }
    if (pid <= 0) {
      logMessage(kNotStarted, "Not starting: the PID file %s holds no process id",
                 pidFilePath().c_str());
      return false;
    }
    // Every daemon holds the lock for its whole life, and this one holds it
    // now: the process the file names is no running daemon, whatever runs
    // under its id (a daemon killed a moment ago may even be there still,
    // not yet reaped).
    logMessage("Removing the stale PID file %s of process %d", pidFilePath().c_str(), pid);
    cleanPIDFile(false);
  }
  return savePIDFile();
}

bool ComOrvaneTolvernDaemon::savePIDFile() {
  std::string error;
  if (!writeFileAtomically(pidFilePath(), std::to_string(getpid()) + "\n", 0644, &error)) {
    logMessage(kNotStarted, "Not starting: cannot write the PID file: %s", error.c_str());
    return false;
  }
  daemonLockDate_ = pidFileDate();
  return true;
}

bool ComOrvaneTolvernDaemon::cleanPIDFile(bool onlyIfOurs) {
  if (onlyIfOurs && pidFilePID() != getpid()) return false;
  return unlink(pidFilePath().c_str()) == 0;
}

int32_t ComOrvaneTolvernDaemon::pidFilePID() {
  std::optional<std::string> text = readSmallFile(systemPath(kDaemonPidFilePath), nullptr, 4096);
  if (!text) return -1;
  int32_t pid = leadingInteger(*text);
  return pid == 0 ? -1 : pid;
}

}  // namespace tolvern
