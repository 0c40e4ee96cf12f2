/*
 * Decides whether a process id belongs to the service's daemon by a chain of checks that stops at
 * the first failure. heldLockFile() runs first and gives the lock file's device and inode;
 * inspectProcess() then needs that identity to tell whether the process itself holds the lock. A
 * caller that is not root gets a weaker answer, based on the lock list and the process's public
 * record.
 */
#include "daemon/daemon_detection.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "daemon/daemon_lock.h"
#include "platform/paths.h"
#include "platform/process_table.h"

namespace tolvern {
namespace {

constexpr char kToolCommandName[] = "TolvernTool";
constexpr char kReplacedSuffix[] = " (deleted)";

bool fail(std::string* whyNot, const std::string& why) {
  if (whyNot) *whyNot = why;
  return false;
}

// Linux appends the suffix to the exe link's text once the file is unlinked, so a daemon still
// running after an upgrade keeps matching.
bool runsTheTool(const std::string& executable, const std::string& tool) {
  return executable == tool || executable == tool + kReplacedSuffix;
}

// The lock file's identity when some open file holds the lock, as far as
// the caller may tell; absent (with *whyNot) otherwise.
std::optional<FileIdentity> heldLockFile(const DaemonDetectionPlaces& places,
                                         std::string* whyNot) {
  if (places.callerIsRoot) {
    std::string why;
    std::optional<DaemonLockState> state = testDaemonLock(places.lockFilePath, &why);
    // fail() yields a bool; the comma drops it and returns the empty optional after the reason is
    // written.
    if (!state) return fail(whyNot, why), std::nullopt;
    if (!state->held) return fail(whyNot, "no daemon holds " + places.lockFilePath), std::nullopt;
    return FileIdentity{state->device, state->inode};
  }
  struct stat st;
  // lstat judges a symbolic link itself, so a link here is refused as not a regular file.
  if (lstat(places.lockFilePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)
    return fail(whyNot, places.lockFilePath + " is not root's lock file"), std::nullopt;
  FileIdentity file{st.st_dev, st.st_ino};
  if (!lockListHoldsWriteLock(places.procRoot, file))
    return fail(whyNot, "no daemon holds " + places.lockFilePath), std::nullopt;
  return file;
}

}  // namespace

bool isServiceDaemon(pid_t pid, const DaemonDetectionPlaces& places, std::string* whyNot) {
  if (pid <= 0) return fail(whyNot, "the PID file names no process");
  std::optional<FileIdentity> lockFile = heldLockFile(places, whyNot);
  // heldLockFile() has already written the reason.
  if (!lockFile) return false;
  std::string process = "process " + std::to_string(pid);
  std::optional<ProcessInspection> seen = inspectProcess(places.procRoot, pid, *lockFile);
  if (!seen) return fail(whyNot, process + " does not exist");
  const ProcessRecord& record = seen->record;
  if (record.realUid != 0 || record.effectiveUid != 0)
    return fail(whyNot, process + " does not run as root");
  if (record.parentPid != 1) return fail(whyNot, process + " was not started by process 1");
  if (record.commandName != kToolCommandName) return fail(whyNot, process + " is not TolvernTool");
  // The executable and open files below are hidden from an ordinary user, so the answer for one
  // ends here.
  if (!places.callerIsRoot) return true;
  if (!places.toolPath) return fail(whyNot, "the installed tool cannot be found");
  if (!seen->executable || !runsTheTool(*seen->executable, *places.toolPath))
    return fail(whyNot, process + " does not run the installed tool " + *places.toolPath);
  if (!seen->holdsWriteLock) return fail(whyNot, process + " does not hold the daemon's lock");
  return true;
}

std::optional<std::string> installedToolPath() {
  char resolved[PATH_MAX];
  if (!realpath(systemPath(kToolLinkPath).c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

}  // namespace tolvern
