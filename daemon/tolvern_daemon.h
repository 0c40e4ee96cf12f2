// ComOrvaneTolvernDaemon: the background service tolvernd, and the class
// operations other commands use to deal with it from the outside.
//
// Service switching (launchd_switching.cc). The daemon is a service
// described by the job description launchdPlistPath(). setTolvernState()
// switches it on or off through the launchctl stand-in
// (kLaunchctlPath, which carries the change out through systemd) and hands
// the system's own periodic maintenance over the other way: the three
// periodic job descriptions (periodicJobDescriptionPaths(), which stand for
// Debian's anacron) are unloaded while the daemon is on and loaded again
// when it is switched off, so the maintenance scripts never run twice and
// never stop running. Every call carries "-w", so the change outlasts a
// restart ("Disabled" in each description records it).
//
// Detection. daemonIsRunning() tells whether a TolvernTool process runs as
// a child of the system's service manager (process 1), which is how the
// daemon runs. pidFilePID() reads the daemon's PID file.
//
// These class operations keep no state and may be called from any command;
// none needs a daemon object.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tolvern {

/// The launchctl stand-in, installed with the product.
inline constexpr char kLaunchctlPath[] = "/usr/libexec/tolvern/launchctl";
/// The daemon's PID file.
inline constexpr char kDaemonPidFilePath[] = "/var/run/tolvernd.pid";
/// The file name of the daemon's job description in "LaunchDaemons".
inline constexpr char kDaemonJobDescriptionName[] = "com.orvane.tolvern.launchd.plist";

class ComOrvaneTolvernDaemon {
 public:
  // ---- Service switching and detection (launchd_switching.cc) ----

  /// systemPath("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist").
  static std::string launchdPlistPath();

  /// The system's periodic job descriptions "com.apple.periodic-daily.plist",
  /// "-weekly" and "-monthly" in systemPath("/System/Library/LaunchDaemons"),
  /// in that order.
  static std::vector<std::string> periodicJobDescriptionPaths();

  /// Switches the daemon on (true) or off (false): runs the launchctl
  /// stand-in with "load -w" (on) or "unload -w" (off) and the daemon's
  /// description, waits for it, then with the opposite verb and each
  /// periodic description in turn. Runs the programs directly with this
  /// process's environment and standard streams and blocks until each has
  /// exited. True exactly when the call for the daemon's own description
  /// exited with status 0; the periodic calls are made whatever it gave, and
  /// their results are not reported. A stand-in that cannot be started
  /// counts as a failed call (one log line).
  static bool setTolvernState(bool on);

  /// True when some process whose command name contains "TolvernTool" has
  /// process 1 as its parent, and process 1 runs with real user id 0 (the
  /// system's service manager, not a per-user one). False when the process
  /// table cannot be read (its message went to standard error).
  static bool daemonIsRunning();

  // ---- PID file (pid_file.cc) ----

  /// The process id at the start of the PID file systemPath(
  /// kDaemonPidFilePath) (white space skipped, an optional sign, digits),
  /// or -1 when the file cannot be read or that number is 0 or missing.
  static int32_t pidFilePID();
};

}  // namespace tolvern
