// The uninstall itself, as root.
//
// An installation dpkg made (the package is there and owns the tool;
// dpkg_package.h) is removed through dpkg: it purges the package, whose
// scripts switch the background service off and remove what the package
// and the tool laid out, so that dpkg's records go with the files and the
// package can be installed again. Without -a the stored jobs, the history
// and the jobs' logs are kept. While another package manager holds dpkg's
// lock nothing is removed.
//
// Any other installation (one put in place by hand, a test root) is removed
// by its list: switch the background service off (which puts the system's
// own maintenance jobs back on), remove what the list names (then the
// shared folders it laid out, those left empty), run the post-uninstall
// script. The service switch's state folder is removed only once the
// system's jobs are all back, since it holds what is needed to put them
// back. Before anything changes, every path the run would remove is checked
// to be one of the product's own (install_prefixes.h); a single path
// outside them refuses the whole list, and nothing is removed.
//
// Either way progress is reported as it goes, and its last report says how
// the uninstall ended.
#pragma once

#include <signal.h>

#include <optional>
#include <string>

namespace tolvern {

/// UninstallTool's exit statuses.
enum UninstallStatus : int {
  kUninstallDone = 0,
  kUninstallFailed = 1,        // a step failed, or the list was refused
  kUninstallNotAuthorized = 2, // no valid authorization: nothing was done
  kUninstallCancelled = 20,    // stopped on the user's request
};

/// Where progress goes: the bus, and the log.
class ProgressReporter {
 public:
  virtual ~ProgressReporter() = default;
  virtual void report(double percent, const std::string& message) = 0;
};

struct UninstallRequest {
  std::optional<std::string> listPath;    // -p
  std::optional<std::string> scriptPath;  // -s
  bool removeData = false;                // -a: the preferences and the logs too
};

/// Runs the uninstall; returns the exit status. `cancelRequested` is read
/// between steps: once set, the run stops before its next removal (or
/// before the script, or before dpkg starts) with kUninstallCancelled.
int runUninstall(const UninstallRequest& request, ProgressReporter& progress,
                 const volatile sig_atomic_t* cancelRequested);

}  // namespace tolvern
