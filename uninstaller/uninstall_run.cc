/*
 * Carries out one uninstall from start to finish and turns what happened into an exit status. Run
 * first collects and checks everything it will touch and opens the script, so that a refusal
 * leaves the system unchanged. Only then does it switch the service off, remove paths, remove the
 * folders left empty, and start the script. From that point a failed step is logged and remembered
 * in failed_ while the work goes on, and a cancel request is honoured between steps.
 */
#include "uninstaller/uninstall_run.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "daemon/tolvern_daemon.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "uninstaller/install_prefixes.h"
#include "uninstaller/path_removal.h"
#include "uninstaller/uninstall_list.h"

extern char** environ;

namespace tolvern {
namespace {

// Where the service switch keeps what it took from the system's own
// maintenance while the daemon was on; the file is gone once all of it is
// back.
constexpr const char* kSwitchStateFolder = "/var/lib/tolvern";
constexpr const char* kParkedState = "/var/lib/tolvern/parked.plist";

// Runs `argv` (argv[0] the absolute path) to its end with this process's
// environment, `keepFd` staying open in it. The exit status, or -1 when it
// could not start or was ended by a signal.
int runToEnd(const std::vector<std::string>& argv, int keepFd, std::string* error) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, keepFd, keepFd);  // clears close-on-exec
  pid_t pid;
  // posix_spawn returns the error number instead of setting errno, hence strerror(r) below.
  int r = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (r != 0) {
    *error = argv[0] + ": " + strerror(r);
    return -1;
  }
  int status;
  // A signal caught by a handler can interrupt the wait; trying again keeps a cancel request from
  // abandoning a script that is still running.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      *error = argv[0] + ": " + strerror(errno);
      return -1;
    }
  }
  if (!WIFEXITED(status)) {
    *error = argv[0] + " was ended by signal " + std::to_string(WTERMSIG(status));
    return -1;
  }
  // An exit status lies between 0 and 255, so it cannot be mistaken for the -1 used above.
  return WEXITSTATUS(status);
}

// The added slash keeps siblings out: /var/lib/tolvern/parked is under /var/lib/tolvern,
// /var/lib/tolvernx is not. `folder` must come without a trailing slash.
bool isUnder(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// A null flag means the run cannot be cancelled.
bool cancelled(const volatile sig_atomic_t* flag) { return flag && *flag; }

// Serves a single run, since failed_ is never reset. It keeps references to the request and the
// reporter, so both must outlive it.
class Run {
 public:
  Run(const UninstallRequest& request, ProgressReporter& progress,
      const volatile sig_atomic_t* cancel)
      : request_(request), progress_(progress), cancel_(cancel) {}

  int run() {
    progress_.report(0, "Preparing to uninstall Tolvern");
    Removals removals;
    if (!collectRemovals(&removals)) return kUninstallFailed;
    UniqueFd script;
    // Opened before any removal, so an unusable script refuses the run while nothing has changed
    // yet.
    if (request_.scriptPath && !(script = openScript())) return kUninstallFailed;
    if (cancelled(cancel_)) return cancel();

    progress_.report(5, "Switching off the Tolvern service");
    // A missing switch is only logged, which lets an incomplete installation still be removed.
    if (access(systemPath(kLaunchctlPath).c_str(), X_OK) != 0) {
      logMessage("UninstallTool: no service switch at %s; the service is not installed",
                 kLaunchctlPath);
    } else if (!ComOrvaneTolvernDaemon::setTolvernState(false)) {
      fail("The Tolvern service could not be switched off");
    }
    // Has to be read after the switch has run, which may clear the file, and before the loop
    // below, which may delete it.
    bool systemJobsBack = access(systemPath(kParkedState).c_str(), F_OK) != 0;

    size_t steps = removals.paths.size() + removals.folders.size();
    for (size_t i = 0; i < removals.paths.size(); ++i) {
      if (cancelled(cancel_)) return cancel();
      const std::string& path = removals.paths[i];
      if (!systemJobsBack && isUnder(path, kSwitchStateFolder)) {
        // Counts as a failure, so the run ends with kUninstallFailed, but paths outside the state
        // folder are still removed.
        fail("The system's own maintenance jobs are not all back on; " + path +
             " is kept, as it holds what is needed to put them back");
        continue;
      }
      progress_.report(percentAfter(i, steps), "Removing " + path);
      removePath(path);
    }
    // Comes after the paths, whose removal may be what empties these folders. They go in list
    // order, so an inner folder must be listed before its parent: /Library/LaunchDaemons before
    // /Library.
    for (size_t i = 0; i < removals.folders.size(); ++i) {
      if (cancelled(cancel_)) return cancel();
      progress_.report(percentAfter(removals.paths.size() + i, steps),
                       "Removing " + removals.folders[i] + " if empty");
      removeFolderIfEmpty(removals.folders[i]);
    }

    if (cancelled(cancel_)) return cancel();
    // Runs even when earlier steps failed; only a cancel request keeps it from starting.
    if (script) runScript(script.get());
    if (failed_) {
      progress_.report(100, "Tolvern was removed, but some steps failed (see the system log)");
      return kUninstallFailed;
    }
    progress_.report(100, "Tolvern has been removed");
    return kUninstallDone;
  }

 private:
  struct Removals {
    std::vector<std::string> paths;    // removed with everything in them
    std::vector<std::string> folders;  // removed only when empty
  };

  // Spreads the removals from 10 up to, but not reaching, 90: four steps report 10, 30, 50 and 70.
  // With no steps the loops never call this, so there is no division by zero.
  static double percentAfter(size_t done, size_t steps) {
    return 10 + 80.0 * double(done) / double(steps);
  }

  // Everything the run would remove, each path checked before any is.
  bool collectRemovals(Removals* removals) {
    if (!request_.listPath) return refuse("No uninstall list was given; nothing was removed");
    UninstallList list;
    std::string error;
    if (!readUninstallList(*request_.listPath, &list, &error))
      return refuse("The uninstall list cannot be used (" + error + "); nothing was removed");
    std::vector<std::string> entries = list.remove;
    if (request_.removeData) entries.insert(entries.end(), list.data.begin(), list.data.end());
    for (const std::string& entry : entries) {
      // A wildcard must stay inside the product's places too.
      std::string checked = entry;
      // The star is replaced by an ordinary character to test a name it could match.
      // /usr/libexec/tolvern* becomes /usr/libexec/tolvernx and is refused, as it would reach
      // beyond the product's folder.
      if (!checked.empty() && checked.back() == '*') checked.back() = 'x';
      if (!isProductPath(checked)) return refuseOutside(entry);
    }
    for (const std::string& folder : list.removeIfEmpty)
      if (!isLaidOutFolder(folder)) return refuseOutside(folder);
    removals->paths = expandUninstallEntries(entries);
    // The "x" stood for just one possible match, so the names really found are checked again.
    for (const std::string& path : removals->paths)
      if (!isProductPath(path)) return refuseOutside(path);
    removals->folders = list.removeIfEmpty;
    return true;
  }

  void removePath(const std::string& path) {
    std::string error;
    switch (removeInstalledPath(path, &error)) {
      case RemovalResult::Removed:
      case RemovalResult::Absent:
      case RemovalResult::NotEmpty:
        break;
      case RemovalResult::BehindLink:
        // The list names the file by its real path as well.
        logMessage("UninstallTool: left %s alone: %s", path.c_str(), error.c_str());
        break;
      case RemovalResult::Failed:
        fail("Could not remove " + path + ": " + error);
        break;
    }
  }

  void removeFolderIfEmpty(const std::string& folder) {
    std::string error;
    RemovalResult result = removeEmptyInstalledFolder(folder, &error);
    // Other software may still use a shared folder, so finding it occupied is logged but does not
    // fail the run.
    if (result == RemovalResult::NotEmpty) {
      logMessage("UninstallTool: %s is kept, as it still holds something", folder.c_str());
    } else if (result == RemovalResult::BehindLink) {
      logMessage("UninstallTool: left %s alone: %s", folder.c_str(), error.c_str());
    } else if (result == RemovalResult::Failed) {
      fail("Could not remove " + folder + ": " + error);
    }
  }

  bool refuseOutside(const std::string& path) {
    return refuse("Refused " + path + ": it is not part of Tolvern's installation; " +
                  "nothing was removed");
  }

  UniqueFd openScript() {
    std::string error;
    UniqueFd fd = openRootOnlyFile(*request_.scriptPath, &error);
    if (!fd) refuse("The post-uninstall script cannot be run (" + error + "); nothing was removed");
    return fd;
  }

  // Runs the script through the descriptor opened (and checked) at the
  // start, so it runs even when the list removed its folder.
  void runScript(int fd) {
    progress_.report(95, "Running the post-uninstall script");
    std::string error;
    std::string self = "/dev/fd/" + std::to_string(fd);
    // The shell is given the script as a file to read, so the script needs no execute permission
    // and its "#!" line has no effect. The descriptor keeps its number in the child, which is what
    // makes the path in `self` valid there.
    int status = runToEnd({"/bin/sh", self}, fd, &error);
    if (status < 0) {
      fail("The post-uninstall script could not be run: " + error);
    } else if (status != 0) {
      fail("The post-uninstall script failed with exit status " + std::to_string(status));
    }
  }

  // Returns false so callers can pass it straight on. Reporting 100 tells listeners that the run
  // is over.
  bool refuse(const std::string& message) {
    logMessage("UninstallTool: %s", message.c_str());
    progress_.report(100, message);
    return false;
  }

  // Only logs and sets the flag; the caller carries on, and run() turns the flag into the exit
  // status at the end.
  void fail(const std::string& message) {
    logMessage("UninstallTool: %s", message.c_str());
    failed_ = true;
  }

  // Nothing is undone: paths already removed stay removed, and the service is not switched back
  // on.
  int cancel() {
    progress_.report(100, "Uninstall cancelled");
    return kUninstallCancelled;
  }

  const UninstallRequest& request_;
  ProgressReporter& progress_;
  const volatile sig_atomic_t* cancel_;
  bool failed_ = false;
};

}  // namespace

int runUninstall(const UninstallRequest& request, ProgressReporter& progress,
                 const volatile sig_atomic_t* cancelRequested) {
  return Run(request, progress, cancelRequested).run();
}

}  // namespace tolvern
