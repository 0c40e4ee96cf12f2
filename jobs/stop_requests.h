// Stop requests: how a stop of one running job, asked for by an
// administrator (TolvernTool -k), reaches the process that runs the job
// (the daemon, -X, -x), which carries it out itself, as it stops its jobs
// when it ends: so it knows the run was stopped on request and records it
// so, and no one else signals its processes.
//
// A request is a file in stopRequestsDirectory() ("/var/run/tolvern/stop",
// root's, 0700: only root can ask) named by the run's id (16 hex digits, the
// run journal's), holding the id of the user who asked; it is written aside
// and renamed into place. Every runner watches the folder with inotify from
// its run loop, so a request wakes it at once and nothing wakes it
// otherwise; it acts on the requests for runs of its own and leaves the
// others'. The one who asked withdraws the request once the run has ended or
// it gave up waiting.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "platform/run_loop.h"
#include "platform/unique_fd.h"

namespace tolvern {

/// systemPath("/var/run/tolvern/stop").
std::string stopRequestsDirectory();

/// Asks the runner of the run `runID` to stop it, for the user `requester`.
/// False with *error (the folder is refused or cannot be written).
bool requestStop(uint64_t runID, uid_t requester, std::string* error,
                 const std::string& directory = stopRequestsDirectory());

/// Takes the request for `runID` back (done with, or given up).
void withdrawStopRequest(uint64_t runID, const std::string& directory = stopRequestsDirectory());

/// A runner's watch of the requests.
class StopRequestWatch {
 public:
  /// Called on the loop with each request that arrives: the run and who
  /// asked (the one who asked may ask again; each is passed on).
  using Handler = std::function<void(uint64_t runID, uid_t requester)>;

  StopRequestWatch() = default;
  StopRequestWatch(const StopRequestWatch&) = delete;
  StopRequestWatch& operator=(const StopRequestWatch&) = delete;

  /// Watches `directory` (made 0700 when missing; refused unless root's, or
  /// this user's, and open to no one else) on `loop`. False with *error.
  bool start(RunLoop& loop, Handler handler, std::string* error,
             const std::string& directory = stopRequestsDirectory());
  bool watching() const { return static_cast<bool>(inotify_); }

 private:
  void readEvents();
  void take(const std::string& name);

  std::string directory_;
  UniqueFd directoryFd_;
  UniqueFd inotify_;
  RunLoopRegistration source_;
  Handler handler_;
};

}  // namespace tolvern
