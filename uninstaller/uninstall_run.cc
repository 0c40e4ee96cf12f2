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
#include "uninstaller/dpkg_package.h"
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

// What a path of the list is, in the progress line's words: the folders
// the product keeps in their Mac-style places mean nothing to a person
// here (a path that could not be removed is named in the log).
std::string removalStep(const std::string& path) {
  struct Kind {
    const char* folder;
    const char* words;
  };
  static const Kind kKinds[] = {
      {"/Library/Application Support/TolvernTool", "Removing the tool's own files"},
      {"/Library/Application Support/.TolvernTool", "Removing the tool's own files"},
      {"/Library/Application Support/Tolvern", "Removing the built-in jobs' scripts"},
      {"/Library/PreferencePanes", "Removing the settings pane"},
      {"/Library/LaunchDaemons", "Removing the background service"},
      {"/etc/systemd/system", "Removing the background service"},
      {"/lib/systemd/system", "Removing the background service"},
      {"/usr/lib/systemd/system", "Removing the background service"},
      {"/System/Library/LaunchDaemons", "Removing the descriptions of the periodic jobs"},
      {"/var/lib/tolvern", "Removing the record of runs"},
      {"/var/lib/prometheus/node-exporter", "Removing the run metrics"},
      {"/etc/xdg/autostart", "Removing the desktop notices"},
      {"/Library/Preferences", "Removing the job list and the history"},
      {"/var/log", "Removing the jobs' logs"},
      {"/usr/share", "Removing the menu entries, manual pages and shared files"},
      {"/usr/bin", "Removing the programs"},
      {"/usr/sbin", "Removing the programs"},
      {"/usr/libexec/tolvern", "Removing the programs"},
      {"/usr/lib/tolvern", "Removing the programs"},
      {"/var/run", "Removing what the service keeps while it runs"},
      {"/run", "Removing what the service keeps while it runs"},
  };
  for (const Kind& kind : kKinds) {
    std::string folder = kind.folder;
    if (path == folder || path.rfind(folder + "/", 0) == 0) return kind.words;
  }
  return "Removing " + path;
}

// The uninstall of an installation dpkg does not know: what the list names
// goes, one path after another.
class FileListRun {
 public:
  FileListRun(const UninstallRequest& request, ProgressReporter& progress,
              const volatile sig_atomic_t* cancel)
      : request_(request), progress_(progress), cancel_(cancel) {}

  int run() {
    Removals removals;
    if (!collectRemovals(&removals)) return kUninstallFailed;
    UniqueFd script;
    if (request_.scriptPath && !(script = openScript())) return kUninstallFailed;
    if (cancelled(cancel_)) return cancel();

    progress_.report(5, "Switching off the Tolvern service");
    if (access(systemPath(kLaunchctlPath).c_str(), X_OK) != 0) {
      logMessage("UninstallTool: no service switch at %s; the service is not installed",
                 kLaunchctlPath);
    } else if (!ComOrvaneTolvernDaemon::setTolvernState(false)) {
      fail("The Tolvern service could not be switched off");
    }
    bool systemJobsBack = access(systemPath(kParkedState).c_str(), F_OK) != 0;

    size_t steps = removals.paths.size() + removals.folders.size();
    for (size_t i = 0; i < removals.paths.size(); ++i) {
      if (cancelled(cancel_)) return cancel();
      const std::string& path = removals.paths[i];
      if (!systemJobsBack && isUnder(path, kSwitchStateFolder)) {
        fail("The system's own maintenance jobs are not all back on; " + path +
             " is kept, as it holds what is needed to put them back");
        continue;
      }
      progress_.report(percentAfter(i, steps), removalStep(path));
      removePath(path);
    }
    for (size_t i = 0; i < removals.folders.size(); ++i) {
      if (cancelled(cancel_)) return cancel();
      progress_.report(percentAfter(removals.paths.size() + i, steps),
                       "Removing the folders left empty");
      removeFolderIfEmpty(removals.folders[i]);
    }

    if (cancelled(cancel_)) return cancel();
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

  int cancel() {
    progress_.report(100, "Uninstall cancelled");
    return kUninstallCancelled;
  }

  const UninstallRequest& request_;
  ProgressReporter& progress_;
  const volatile sig_atomic_t* cancel_;
  bool failed_ = false;
};

// The uninstall of an installation dpkg made: dpkg purges the package,
// whose scripts switch the service off first and remove what the package
// and the tool laid out; the list and the post-uninstall script are not
// used. Nothing is removed while another package manager runs. Once dpkg
// runs it is let finish, whatever signal comes: stopping it half-way would
// leave the package half-removed.
class DpkgRun {
 public:
  DpkgRun(const UninstallRequest& request, ProgressReporter& progress,
          const volatile sig_atomic_t* cancel)
      : request_(request), progress_(progress), cancel_(cancel) {}

  int run() {
    progress_.report(5, std::string("Tolvern was installed as the Debian package ") +
                            kPackageName + "; removing it with dpkg");
    if (cancelled(cancel_)) return cancel();
    std::string holder, error;
    std::optional<DpkgFrontendLock> lock = DpkgFrontendLock::acquire(&holder, &error);
    if (!lock) {
      return finish(kUninstallFailed,
                    holder.empty()
                        ? "The package database cannot be locked (" + error +
                              "); nothing was removed"
                        : "Another program is installing or removing software (" + holder +
                              "), so the package database is locked. Nothing was removed: "
                              "try again once it has finished");
    }
    if (cancelled(cancel_)) return cancel();

    int lines = 0;
    DpkgPurge purge = purgeDpkgPackage(*lock, !request_.removeData, [&](const std::string& line) {
      progress_.report(percentAfter(++lines), line);
    });
    lock.reset();
    if (cancelled(cancel_))
      logMessage("UninstallTool: dpkg was let finish its purge although a stop was asked for");
    std::optional<std::string> status = dpkgPackageStatus(&error);
    if (purge.succeeded && status && *status == "not-installed") {
      return finish(kUninstallDone,
                    request_.removeData
                        ? std::string("Tolvern has been removed, and dpkg has purged its package")
                        : std::string("Tolvern has been removed, and dpkg has purged its "
                                      "package. Your job list, history and logs are kept"));
    }
    std::string what = purge.succeeded ? std::string("dpkg ended without error")
                                       : "dpkg could not remove the package: " + purge.error;
    return finish(kUninstallFailed, what + ". " + leftAs(status));
  }

 private:
  // Where the package stands after a purge that failed.
  static std::string leftAs(const std::optional<std::string>& status) {
    if (!status) return "What dpkg left is not known; 'dpkg -s tolvern' tells";
    if (*status == "installed") return "Nothing was removed";
    if (*status == "not-installed") return "dpkg no longer lists it";
    return "dpkg lists it as " + *status + "; 'apt-get purge tolvern' finishes the removal";
  }

  // The bar moves with each line dpkg writes, towards 90.
  static double percentAfter(int lines) {
    double left = 1;
    for (int i = 0; i < lines; ++i) left *= 0.8;
    return 90 - 80 * left;
  }

  int finish(int status, const std::string& message) {
    if (status != kUninstallDone) logMessage("UninstallTool: %s", message.c_str());
    progress_.report(100, message);
    return status;
  }

  int cancel() {
    progress_.report(100, "Uninstall cancelled");
    return kUninstallCancelled;
  }

  const UninstallRequest& request_;
  ProgressReporter& progress_;
  const volatile sig_atomic_t* cancel_;
};

}  // namespace

int runUninstall(const UninstallRequest& request, ProgressReporter& progress,
                 const volatile sig_atomic_t* cancelRequested) {
  progress.report(0, "Preparing to uninstall Tolvern");
  DpkgInstallation installation = findDpkgInstallation();
  switch (installation.answer) {
    case DpkgInstallation::Answer::Dpkgs:
      return DpkgRun(request, progress, cancelRequested).run();
    case DpkgInstallation::Answer::NotDpkgs:
      return FileListRun(request, progress, cancelRequested).run();
    case DpkgInstallation::Answer::Unknown:
      break;
  }
  std::string message = "Cannot tell whether Tolvern was installed as a Debian package (" +
                        installation.error + "); nothing was removed";
  logMessage("UninstallTool: %s", message.c_str());
  progress.report(100, message);
  return kUninstallFailed;
}

}  // namespace tolvern
