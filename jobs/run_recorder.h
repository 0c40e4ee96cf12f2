// The runner's side of the run journal (jobs/run_journal.h): records the
// start of each job's process just before it is launched and its end once
// the runner has stored the end, and counts the time each run spends
// paused. A recorder holds its runner's liveness lock for its whole life,
// so while it lives its runs are never taken for interrupted, and once it
// is gone (destroyed, or its process ended) the runs it left without an end
// are.
//
// Cost: a start is one write() before the launch; its flush (fdatasync)
// runs on the background closer's thread while the job's process starts,
// so no flush stands in front of the job's start. An end is flushed the
// same way.
//
// Failures (a refused journal, a full disk) are logged once per recorder
// and never hold a job back.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "jobs/run_journal.h"
#include "jobs/scheduled_job.h"
#include "platform/unique_fd.h"

namespace tolvern {

class Task;

class RunRecorder : public JobLaunchObserver {
 public:
  /// Takes a runner lock on `journal` (logging once when it cannot: such a
  /// recorder records nothing).
  explicit RunRecorder(RunJournal journal);
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  /// Whether runs are recorded (the runner lock was had).
  bool active() const { return static_cast<bool>(runnerLock_); }
  uint64_t runnerID() const { return runnerLock_.runnerID(); }
  const RunJournal& journal() const { return journal_; }

  void willLaunch(const ComOrvaneScheduledJob& job) override;
  void launched(const ComOrvaneScheduledJob& job) override;
  void launchFailed(const ComOrvaneScheduledJob& job, const std::string& why) override;

  /// The job's run was suspended (true) or continued (false).
  void setPaused(const std::string& jobID, bool paused);
  /// The runner asked the job's run to end: its end counts as stopped.
  void stopRequested(const std::string& jobID);
  /// The job's task ended and the runner has stored what it records of
  /// that end: appends the end record.
  void ended(const ComOrvaneScheduledJob& job, const Task& task);

  /// The run of `jobID` in progress, if any (for tests and the log).
  const RunStart* runInProgress(const std::string& jobID) const;

 private:
  struct InProgress {
    RunStart start;
    std::optional<double> pausedSince;
    double pausedSeconds = 0;
    bool stopRequested = false;
  };

  /// Appends `record`; the journal's fd goes to be flushed in the
  /// background at once, or into *heldForFlush when given. The journal's
  /// size after it; absent when it failed (reported).
  std::optional<off_t> append(const std::string& record, UniqueFd* heldForFlush = nullptr);
  void appendEnd(InProgress& run, RunEnd end);
  void report(const std::string& failure);

  RunJournal journal_;
  RunnerLock runnerLock_;
  pid_t pid_ = 0;
  uint64_t pidStartTime_ = 0;
  std::map<std::string, InProgress> inProgress_;  ///< by job id
  UniqueFd startToFlush_;  ///< the journal as the last start left it, until its launch
  std::string lastReported_;
};

}  // namespace tolvern
