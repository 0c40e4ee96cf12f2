// What runs now, told by the processes that run the jobs (the daemon, -X,
// -x) to everyone, so a front-end shows which job runs, whether it is
// paused and why, without guessing from the process table.
//
// Each run in progress has one file in publishedRunsDirectory()
// ("/var/run/tolvern/running", 0755), named by its run id (16 hex digits,
// the id of its record in the run journal), root's and readable by
// everyone (0644): an XML property list with the keys of kPublished*
// below. Its runner holds an exclusive flock on the file for as long as it
// runs the job, and removes it at the run's end; a file whose lock nobody
// holds was left by a runner that ended first, and tells nothing. A change
// (a pause, a resume, a stop asked for) replaces the file by a new one,
// written and locked aside and renamed into place, so a reader never sees
// half of one and the name always names a locked file while the run goes
// on.
//
// Readers take nothing for granted: a file that is not a small regular file
// of root's (or, in a process that is not root, of its own user) that only
// its owner may write is skipped, and so is one that does not parse.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "platform/value.h"

namespace tolvern {

/// Posted (distributed, no user information) by a runner after each change
/// it publishes: the announcement -x makes while its job runs, which
/// front-ends follow already.
inline constexpr char kRunStateChangedNotification[] = "ORVN Tool needs UI update";

/// Why a run is paused, as published.
inline constexpr char kPausedOnBattery[] = "battery";
inline constexpr char kPausedUserActive[] = "user active";

/// Who runs a job, as published.
inline constexpr char kRunnerDaemon[] = "daemon";
inline constexpr char kRunnerRunAll[] = "-X";
inline constexpr char kRunnerRunOne[] = "-x";

/// One run in progress as its runner tells it.
struct PublishedRun {
  uint64_t runID = 0;
  std::string jobID;
  std::string jobName;
  std::string runner;  ///< kRunnerDaemon, kRunnerRunAll, kRunnerRunOne ("" unknown)
  pid_t runnerPid = 0;
  double startDate = 0;  ///< seconds since the reference instant
  bool paused = false;
  std::string pausedBecause;  ///< kPausedOnBattery, kPausedUserActive, "" unknown
  double pausedSince = 0;     ///< while paused: since when
  double pausedSeconds = 0;   ///< time spent paused before the current pause
  bool stopRequested = false;
  bool operator==(const PublishedRun&) const = default;
};

/// A run id as it names files: 16 lower-case hex digits; and back (absent
/// for any other text).
std::string runIDText(uint64_t runID);
std::optional<uint64_t> runIDFromText(const std::string& text);

/// The file's form of `run`, and back (absent for what is not one).
Dictionary publishedRunDictionary(const PublishedRun& run);
std::optional<PublishedRun> publishedRunFromValue(const Value& value);

/// systemPath("/var/run/tolvern/running").
std::string publishedRunsDirectory();

/// The runner's side: one run's file, locked while the object lives.
class PublishedRunFile {
 public:
  PublishedRunFile() = default;
  /// remove().
  ~PublishedRunFile();
  PublishedRunFile(PublishedRunFile&&) = default;
  PublishedRunFile& operator=(PublishedRunFile&&) = default;

  /// Writes `run` into `directory` (made 0755 when missing; refused unless
  /// root's, or this user's, and writable by no one else): the first time a
  /// new file, then in place of the last one. False with *error; the file
  /// published before, if any, then stays.
  bool publish(const std::string& directory, const PublishedRun& run, std::string* error);
  /// Removes the file (when this object published one) and lets go of it.
  void remove();

 private:
  std::string path_;
  UniqueFd locked_;
};

/// The runs published in `directory` whose runners still run them, in the
/// order of their start dates.
std::vector<PublishedRun> readPublishedRuns(const std::string& directory = publishedRunsDirectory());

/// Removes what runners that ended first left in `directory` (the files
/// nobody holds, and those of unfinished writes); a runner's start does it.
void removeStalePublishedRuns(const std::string& directory = publishedRunsDirectory());

}  // namespace tolvern
