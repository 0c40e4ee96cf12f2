// The daemon's control service on the system bus, and the requests other
// commands send it.
//
// The running daemon owns kDaemonBusName and serves kDaemonInterface at
// kDaemonObjectPath: "Reload" (take the stored job list in place, without
// stopping anything), "Stop" and "Restart" (a stop marked as a restart, as
// a HUP request). The bus policy lets only root own the name and call it,
// so a request is obeyed every time and needs no sender lookup after the
// fact, which fails for a sender that has already left.
#pragma once

#include <string>

namespace tolvern {

inline constexpr char kDaemonBusName[] = "com.orvane.Tolvern.Daemon";
inline constexpr char kDaemonObjectPath[] = "/com/orvane/Tolvern/Daemon";
inline constexpr char kDaemonInterface[] = "com.orvane.Tolvern.Daemon";
inline constexpr char kDaemonReloadMethod[] = "Reload";
inline constexpr char kDaemonStopMethod[] = "Stop";
inline constexpr char kDaemonRestartMethod[] = "Restart";

enum class DaemonRequestResult {
  Done,        ///< the daemon took the request
  NotRunning,  ///< no daemon serves the name (or there is no bus)
  Failed,      ///< a daemon is there but did not take it; see *error
};

/// Sends `method` to the running daemon and waits (at most a few seconds)
/// for its answer. The daemon answers before it acts, so this never waits
/// for the daemon's work.
DaemonRequestResult requestDaemon(const char* method, std::string* error);

}  // namespace tolvern
