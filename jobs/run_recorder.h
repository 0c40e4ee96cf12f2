// The runner's side of the run journal (jobs/run_journal.h): records the
// start of each job's process just before it is launched and its end once
// the runner has stored the end, and counts the time each run spends
// paused. A recorder holds its runner's liveness lock for its whole life,
// so while it lives its runs are never taken for interrupted, and once it
// is gone (destroyed, or its process ended) the runs it left without an end
// are.
//
// Cost: a start is one write() before the launch; its flush (fdatasync)
// runs on the background closer's thread while the job starts, so no flush
// stands in front of the job's start. After a quiet while it is flushed at
// once; in a run of quick starts (a pass of short jobs) at most once every
// kFlushSpacingSeconds, one flush taking along every record written before
// it, rather than once a job (each flush competes with the store's own at
// each job's end). An end gets no flush of its own: the next start's flush
// takes it along, and the recorder flushes what is left when it is
// destroyed; between the daemon's passes the system writes it back within
// its usual half minute. A kill, however sudden, loses nothing written; a
// power loss within that time may lose the record of a start (or of an
// end: the run is then recorded as interrupted and run again).
//
// What runs now is published for everyone (jobs/run_state.h): each run in
// progress, whether it is paused and why, whether a stop was asked for; and
// each change is announced with RunPublishing::announce (the runners post
// "ORVN Tool needs UI update"), so front-ends follow without polling.
//
// One run of a job at a time, whoever runs it: a start is recorded only
// when no other live runner has a run of the job without an end (checked
// and written under the journal's exclusive lock), and a job found so is
// not launched. An end that could not be written is tried again before
// the next record, so a run that ended never keeps its job from others.
//
// Failures (a refused journal, a full disk) are logged once per recorder
// and never hold a job back.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "jobs/run_journal.h"
#include "jobs/run_state.h"
#include "jobs/scheduled_job.h"
#include "jobs/stop_requests.h"
#include "platform/unique_fd.h"

namespace tolvern {

class Task;

/// How `task` ended, as the journal tells it: a run whose runner asked it to
/// stop counts as stopped (unless it never started). The end date and time
/// paused are left for the caller.
RunEnd runEndOf(const Task& task, bool stopRequested);

/// How a recorder publishes the runs in progress.
struct RunPublishing {
  /// Who runs them: kRunnerDaemon, kRunnerRunAll, kRunnerRunOne.
  std::string runner;
  /// Where; empty: publishedRunsDirectory().
  std::string directory;
  /// Called after each change published (a start, a pause or resume, a
  /// stop asked for, an end).
  std::function<void()> announce;
};

class RunRecorder : public JobLaunchObserver {
 public:
  /// The least time between two flushes of start records.
  static constexpr double kFlushSpacingSeconds = 0.25;

  /// Opens a runner's writer of `journal` (logging once when it cannot:
  /// such a recorder records nothing).
  explicit RunRecorder(RunJournal journal, RunPublishing publishing = {});
  /// Flushes the records not flushed yet.
  ~RunRecorder() override;
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  /// Whether runs are recorded (the runner lock was had).
  bool active() const { return static_cast<bool>(writer_); }
  uint64_t runnerID() const { return writer_.runnerID(); }
  const RunJournal& journal() const { return journal_; }

  bool willLaunch(const ComOrvaneScheduledJob& job, std::string* why) override;
  void launched(const ComOrvaneScheduledJob& job) override;
  void launchFailed(const ComOrvaneScheduledJob& job, const std::string& why) override;

  /// The job's run was suspended (true) or continued (false); while
  /// suspended, `why` says why it is held back (published when it changes).
  void setPaused(const std::string& jobID, bool paused, HoldBack why = HoldBack::None);
  /// The runner asked the job's run to end: its end counts as stopped.
  void stopRequested(const std::string& jobID);
  /// The job's task ended: fixes the run's end as ended() records it (its
  /// result, end date and time paused) and returns the run, for the lines
  /// that tell of its end; absent when no run of the job is recorded.
  std::optional<RunRecord> closeRun(const ComOrvaneScheduledJob& job, const Task& task);
  /// The job's task ended and the runner has stored what it records of
  /// that end: appends the end record (as closeRun() fixed it, if called).
  void ended(const ComOrvaneScheduledJob& job, const Task& task);

  /// Hands each stop request for a run of this recorder's
  /// (jobs/stop_requests.h) to `stop` with the run's job id and who asked,
  /// from the current thread's run loop. False, with one log line, when the
  /// requests cannot be watched.
  bool watchStopRequests(std::function<void(const std::string& jobID, uid_t requester)> stop);

  /// The run of `jobID` in progress, if any (for tests and the log).
  const RunStart* runInProgress(const std::string& jobID) const;

 private:
  struct InProgress {
    RunStart start;
    std::optional<double> pausedSince;
    double pausedSeconds = 0;
    bool stopRequested = false;
    std::optional<RunEnd> closed;  ///< the end as closeRun() fixed it
    PublishedRun published;
    PublishedRunFile file;
  };

  /// Appends `record`, to be flushed later (unflushed_). The journal's
  /// size after it; absent when it failed (reported).
  std::optional<off_t> append(const std::string& record);
  /// Has what was appended so far flushed in the background, soon.
  void flushInBackground();
  /// Appends the ends that could not be written before; false while they
  /// still cannot be.
  bool appendPendingEnds();
  /// `end` with the run's id, the end date now and the time paused.
  static RunEnd closedEnd(InProgress& run, RunEnd end);
  void appendEnd(const RunEnd& end);
  void report(const std::string& failure);
  /// Counts the time paused up to now when the run pauses or goes on.
  static void countPause(InProgress& run, bool paused);
  /// Publishes the run as it is now and announces it.
  void publish(InProgress& run);
  /// Takes the run's file away and announces it.
  void unpublish(InProgress& run);

  RunJournal journal_;
  RunPublishing publishing_;
  RunWriter writer_;
  pid_t pid_ = 0;
  uint64_t pidStartTime_ = 0;
  std::map<std::string, InProgress> inProgress_;  ///< by job id
  UniqueFd unflushed_;  ///< the journal as last appended to, for the flush at the end
  std::chrono::steady_clock::time_point nextFlush_;  ///< the earliest time for the next flush
  std::string pendingEnds_;  ///< end records not written yet, in order
  StopRequestWatch stopRequests_;
  std::string lastReported_;
};

}  // namespace tolvern
