// Telling the service's daemon from every other process. A process counts
// as the daemon only when all of these hold:
//   - its id is the one in the PID file;
//   - it runs as root, real and effective user id 0;
//   - its parent is process 1 (the service manager starts it);
//   - its command name is TolvernTool and it runs the installed tool (its
//     /proc/PID/exe is the file the tool's link resolves to, or that file
//     replaced since it started);
//   - it holds the daemon's lock (daemon/daemon_lock.h) through one of its
//     own open files.
// A command name and a parent are anyone's to choose: an ordinary user's
// orphaned process named TolvernTool has both. Only root can pass the rest.
//
// A caller that is not root cannot open the lock file, nor see a root
// process's executable or open files. It sees the rest, and from the
// system's lock list (/proc/locks) that some open file holds the lock,
// which only root can open.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace tolvern {

/// Where the detection looks.
struct DaemonDetectionPlaces {
  /// The process table ("/proc" or a fixture laid out like it).
  std::string procRoot;
  /// The daemon's lock file.
  std::string lockFilePath;
  /// The installed tool's resolved path; absent when it cannot be told.
  std::optional<std::string> toolPath;
  /// Whether the caller runs as root and so may look at everything above.
  bool callerIsRoot = false;
};

/// True when process `pid` (the PID file's; 0 or less when it names none)
/// is the service's daemon by the rules above. Otherwise false, with *whyNot
/// (when non-null) naming the first rule it failed.
bool isServiceDaemon(pid_t pid, const DaemonDetectionPlaces& places, std::string* whyNot);

/// The installed tool: where systemPath("/Library/Application
/// Support/TolvernTool"), the link installation keeps, resolves to. Absent
/// when it does not resolve.
std::optional<std::string> installedToolPath();

}  // namespace tolvern
