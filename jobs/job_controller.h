// The job controller: the object through which every way into the tool
// reaches the maintenance jobs. Each command that touches jobs, and the
// daemon, makes its own controller; the preferences domain is the only state
// shared between processes, so every read starts with a synchronize.
//
// Several processes write the store at once (the daemon, -x, -X, the
// configuration exchange), so a save never puts back a stale copy: it is an
// update of the store as re-read under its lock. The history save appends
// this controller's new entries to the history as stored (then drops what
// the expiry cutoff removes); the job save gives the stored jobs, by id,
// only the keys whose values this controller changed since it read or
// saved them, appends the default jobs it merged only when the stored
// version still lacks them, and never lowers the stored version; a save
// that changes nothing writes nothing. So the last writer wins for one
// key of one job only. A controller whose list came from the store and
// finds the store without one (set aside as unreadable, emptied) writes
// its whole list back rather than a domain without jobs. A list handed
// over whole (readJobsFromDictArray, the front-end's list) is stored whole.
//
// This header declares the job list and its store (job_controller.cc), the
// job history (job_history.cc) and leaves room for the due-job pass and the
// supervision of running jobs (job_controller_pass.cc).
//
// Job list: loaded from "Scheduled Jobs", then merged with the built-in
// default jobs by release: a default job introduced in release R is appended
// when the stored "Default job list version" V is below R (and R is not
// newer than this tool), and V is raised to this tool's release. Merged jobs
// and the new version reach the store at the next saveJobsToPrefs(). Last
// come the managed jobs that configuration management dropped in
// (jobs/managed_jobs.h), whose run dates are saved apart from the list.
//
// All operations run on the thread that made the controller; none blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/job_history.h"
#include "jobs/run_journal.h"
#include "jobs/scheduled_job.h"
#include "jobs/task_end_observation.h"
#include "platform/log.h"
#include "platform/calendar_date.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/value.h"

namespace tolvern {

class RunMetricsWriter;
class RunRecorder;

// Keys of the preferences domain.
inline constexpr const char kScheduledJobsKey[] = "Scheduled Jobs";
inline constexpr const char kDefaultJobListVersionKey[] = "Default job list version";
inline constexpr const char kHistoryAutoExpireEnableKey[] = "History auto-expire enable";
inline constexpr const char kHistoryExpireTimeKey[] = "History expire time";
inline constexpr const char kJobHistoryKey[] = "Job History";

/// Posted (distributed) after every job a due-job pass handled, and by the
/// job commands, to announce that the stored state has changed.
inline constexpr const char kTolvernPrefsUpdatedNotification[] = "ORVN Tolvern Prefs Upated";

/// Posted by no part of the system; every controller that receives it stops
/// counting its configuration as factory default.
inline constexpr const char kScheduledJobWasChangedNotification[] =
    "ORVN Scheduled Job Was Changed";

/// Defaults taken when the store has no history settings.
inline constexpr int64_t kDefaultHistoryExpireDays = 90;

class ComOrvaneJobController {
 public:
  /// A controller with no list loaded, reading and writing `preferences`
  /// and observing "ORVN Scheduled Job Was Changed" on `center` until it is
  /// destroyed.
  explicit ComOrvaneJobController(Preferences& preferences = Preferences::shared(),
                                  NotificationCenter& center = defaultCenter());
  ~ComOrvaneJobController();
  ComOrvaneJobController(const ComOrvaneJobController&) = delete;
  ComOrvaneJobController& operator=(const ComOrvaneJobController&) = delete;

  // ---- Job list and store (job_controller.cc) ----

  /// Replaces the list, the version and the history settings by the stored
  /// ones (after a synchronize), then merges the default jobs. Values of the
  /// wrong type are taken as absent, with one log line each. False, with
  /// the list left absent, when the store exists but cannot be read (it is
  /// refused, a read fails, memory runs out; the store logs why): such a
  /// store is never taken for an empty one, so the defaults are not merged
  /// and nothing is written over it.
  bool readJobsFromPrefs();

  /// For a long-lived controller (the daemon's) told that the stored list
  /// changed: takes the list as stored now in place of the one in memory.
  /// Only while no job runs: otherwise the request is kept (and true
  /// returned by takeReloadRequest()) until the last running job has
  /// ended. When the store cannot be read, or no longer holds a job list
  /// although this controller's came from it, the list in memory stays
  /// (one log line); a lost list is written back at once. True when the
  /// stored list was taken.
  bool reloadJobsFromPrefs();
  /// Keeps a reload request for takeReloadRequest(), for a caller that
  /// holds jobs of the list (a pass under way).
  void requestReload() { reloadRequested_ = true; }
  /// For a runner about to start a job, whose process looks the job up in
  /// the store: when the store has lost the list this controller read from
  /// it (unreadable and set aside, or emptied), writes the list back first.
  void keepTheListStored();
  /// True when the managed jobs' folder (jobs/managed_jobs.h) changed since
  /// the list was read: a file added, removed or changed.
  bool managedJobsChanged() const;
  /// Carries out a kept reload request once no job runs; true when it did
  /// (job pointers taken before are then invalid).
  bool takeReloadRequest();
  bool reloadRequested() const { return reloadRequested_; }

  /// Replaces the list by jobs made from the dictionaries of `array`, in
  /// order. False, leaving the list absent, when `array` is absent, not an
  /// array, or holds something that is not a dictionary.
  bool readJobsFromDictArray(const Value* array);

  /// Stores the version (when present) and the list as described at the top
  /// of this file, then synchronizes and returns that result. With no list
  /// loaded the stored list is left as it is, so a controller that never
  /// read one cannot wipe it.
  bool saveJobsToPrefs();

  /// Each job's dictionary form, in list order (empty with no list).
  Array jobDictArray() const;
  /// The jobs in list order (empty with no list); valid until the list
  /// changes.
  std::vector<ComOrvaneScheduledJob*> jobEnumerator() const;
  /// 0 when no list is loaded.
  size_t numberOfJobs() const;
  /// The first job whose id equals `jobID` exactly; null when none.
  ComOrvaneScheduledJob* jobID(std::string_view jobID) const;

  /// The release up to which the default jobs have been merged; absent
  /// before the first read.
  const std::optional<int64_t>& jobListVersion() const { return jobListVersion_; }
  /// True when the last read found no stored job list, until
  /// setConfigChanged().
  bool configIsFactoryDefault() const { return configIsFactoryDefault_; }
  void setConfigChanged() { configIsFactoryDefault_ = false; }

  /// The default merge (see the top of this file); called by
  /// readJobsFromPrefs(). Changes only the controller in memory. Also sets
  /// absent history settings to expiry on, 90 days.
  void createDefaultJobs();

  /// Kept for the front-end's interface; they do nothing.
  void readFromPrefsUsingTool() {}
  void saveToPrefsUsingTool() {}

  // ---- Job history (job_history.cc) ----

  /// Loads "Job History" (after a synchronize) when no history is loaded
  /// yet; entries that are not {"Date": date, "Message": string} are skipped
  /// with one log line. An absent key gives an empty history.
  void readHistoryFromPrefs();
  /// Logs `message` (with `fields`) and appends an entry dated now; saved
  /// by saveHistory().
  void addHistoryEntry(const std::string& message, const LogFields& fields = {});
  /// Appends the entries added since the last save to the history as stored
  /// (and applies the cutoff of an expiry since then to it), then
  /// synchronizes and returns that result.
  bool saveHistory();
  /// For a controller that lives long (the daemon's, between passes): each
  /// job's stored form that is the job's own form but for its run dates is
  /// kept as those dates alone, and made again from the job when a save
  /// needs it (a job whose form changed otherwise meanwhile, which no
  /// runner does, takes the stored job as it is then, with one log line);
  /// and each idle job lets go of what its runs kept (releaseRunState()).
  void compactStoredForms();
  /// Forgets the loaded history once everything added to it or expired
  /// from it has been handed to the store (saved, or queued for the next
  /// write); the next use reads it again. For a controller that lives long
  /// and uses its history seldom (the daemon's, between passes).
  void releaseHistory();
  /// What a pass or a runner saves at its end: the job list and the
  /// history (with the cutoff of an expiry), in one write of the store that
  /// also takes in the run records journaled meanwhile (journalRunRecord()).
  /// False when that write failed.
  bool saveRunRecords();
  /// Oldest first; absent until first loaded.
  const std::optional<std::vector<ComOrvaneJobHistoryEntry>>& jobHistory() const {
    return jobHistory_;
  }
  /// Each entry's dictionary form in order; none while no history is loaded.
  std::optional<Array> jobHistoryDictArray() const;
  const std::optional<bool>& historyExpireEnabled() const { return historyExpireEnabled_; }
  const std::optional<int64_t>& historyExpireTime() const { return historyExpireTime_; }
  /// When expiry is enabled: drops every entry dated strictly before now
  /// moved back historyExpireTime whole local calendar days (same local time
  /// of day, whatever the daylight-saving changes in between). Changes only
  /// the list in memory.
  void expireOldHistoryInfo();
  /// The earliest entry date, or now when it is earlier than all of them.
  CalendarDate oldestHistoryEntry();

  // ---- Due-job pass and running-job supervision (job_controller_pass.cc) ----

  /// One started job that has not yet been seen to end.
  struct RunningJobEntry {
    ComOrvaneScheduledJob* scheduledJob;  ///< "Scheduled job"
    std::shared_ptr<Task> task;           ///< "task"
    bool taskSuspended = false;           ///< "Task suspended"
    std::unique_ptr<TaskEndObservation> endObservation;
    /// Suspended, but a process of the tree had not shown as stopped when
    /// the stop gave up waiting: the next maintenance stops it again.
    bool stopUnsure = false;
    /// Asked to end (its processes got SIGTERM): never suspended again.
    bool stopping = false;
    /// When it was asked to end (runningSeconds()); a tree still there
    /// kStopKillSeconds later is killed (SIGKILL), once.
    double stoppingSince = 0;
    bool killedAfterStop = false;
    /// ...because someone asked for this job to stop (stopRunningJob()).
    bool stopAsked = false;
    /// ...because it ran for its time limit (enforceTimeLimits()).
    bool timedOut = false;
    /// Started by a pass (not a run now): a failure may be tried again.
    bool scheduled = false;
    /// Which try again this run is (0: the first try).
    int64_t retry = 0;
    /// It started past its job's deadline.
    bool pastDeadline = false;
    /// When it started (runningSeconds(), which stands still while the
    /// machine sleeps), and the time it spent suspended before its current
    /// pause (since pausedSince, while suspended): what counts against its
    /// time limit is the rest.
    double startedAt = 0;
    double pausedSeconds = 0;
    std::optional<double> pausedSince;
  };

  /// One due-job pass: collects the due jobs by schedule type in the order
  /// of jobTypePriorityList, then starts them one at a time while
  /// shouldRunJobs holds, spinning the run loop in 10-second slices (ended
  /// early by the job's end) with doRunningMaintenance between them; after
  /// each handled job expires and saves the history and posts "ORVN Tolvern
  /// Prefs Upated". True when at least one job was handled (a due job that
  /// could not start counts).
  bool runJobsThatAreDue();
  /// Starts `job` (may be null), ignoring its schedule with
  /// `scheduleOverride`; records "Starting job %@" and observes the task's
  /// end. A due job that did not start counts as true unless overridden; a
  /// refusal (the job cannot start) records "%@ could not start: %s" the
  /// first time the job meets it. A job that another process runs now is
  /// not started and counts as false (a pass leaves it due for later).
  bool runJob(ComOrvaneScheduledJob* job, bool scheduleOverride);
  /// runJob with the job whose id equals `jobID` exactly, overriding.
  bool runJobID(std::string_view jobID);
  /// The end of a started task: records "%@ completed" (its log line the
  /// run's end entry, jobs/run_end_fields.h), then "%@ failed with
  /// exit status %d" or "%@ was killed by signal %s" when the job's program
  /// did not end well, or "%@ could not start: %s" when the job's process
  /// says (by its exit status, jobs/job_start_status.h) that the program
  /// never ran; drops its entry and stores the job list and the history in
  /// one write; posts a notice of a run that went wrong (jobs/job_notice.h);
  /// ends the waiting slice.
  void aJobDidEnd(const Notification& notification);
  bool jobsCurrentlyRunning() const;
  /// Stops each running job that ran for its time limit (jobs/job_limits.h),
  /// then suspends each running job that may not run now (again, when its
  /// last stop was not known to be whole) and resumes each suspended one
  /// that may run again.
  void doRunningMaintenance();
  /// Stops, as stopRunningJob() does, each run that has run (time
  /// suspended or asleep aside) for its job's time limit; its end then records "%@ was
  /// stopped at its time limit of %d seconds" after "%@ completed".
  void enforceTimeLimits();
  /// The earliest instant (systemClock()) at which a failed run of an
  /// enabled job is to be tried again; none when no retry is pending. A
  /// scheduled run that failed (its program ended with a non-zero status or
  /// by a signal, or could not start) is tried again retryDelay seconds
  /// after its end, up to retryCount times (jobs/job_limits.h), by the
  /// next pass once that time has come; a run that succeeds, or was
  /// stopped, ends the retries, and so does a run now that succeeds.
  std::optional<double> nextRetryDate() const;
  /// Forgets every retry due at or before `instant`: for a runner that
  /// makes one pass for them and does not wait for the conditions.
  void dropRetriesDueBy(double instant);
  /// How long a runner may wait before the next enforceTimeLimits() is
  /// due: `most`, or less when a run reaches its time limit sooner (0 when
  /// one has). Runs without a limit, suspended or stopping ones ask for
  /// no wake-up.
  double secondsUntilNextCheck(double most) const;
  /// The time `entry` has run as of `now`, its suspended time aside.
  static double activeSeconds(const RunningJobEntry& entry, double now);
  /// Stops (true) or continues (false) the entry's task and every process
  /// descending from it; `why` is the reason it is held back (published).
  void setTask(RunningJobEntry& entry, bool suspended, HoldBack why = HoldBack::None);
  /// Asks every running job's processes to end (SIGTERM to the descendants,
  /// then the task); suspended ones are continued so they can. Their ends
  /// arrive through aJobDidEnd while the run loop runs.
  void stopRunningJobs();
  /// Stops one job's run on request, as stopRunningJobs() does, logging who
  /// asked (`requester`, when known): its end then records "%@ was
  /// stopped" after "%@ completed" (in place of how its program ended) and
  /// counts as stopped in the run journal. False when the job does not run
  /// here (or is being stopped already).
  bool stopRunningJob(std::string_view jobID, std::optional<uid_t> requester = std::nullopt);
  /// A pass in progress starts no further job.
  void goToLinger();
  /// Runs the thread's run loop for at most `seconds`, returning early once
  /// no job runs any more. True while jobs still run.
  bool waitForRunningJobs(double seconds);

  /// Absent until the first start; in start order.
  const std::optional<std::vector<RunningJobEntry>>& currentRunningJobs() const {
    return currentRunningJobs_;
  }
  /// The ids of the jobs this controller started, in start order (since
  /// forgetStartedJobIDs()).
  const std::vector<std::string>& startedJobIDs() const { return startedJobIDs_; }
  /// Empties that list: a controller that lives long (the daemon's) would
  /// otherwise keep one id for every run it ever started.
  void forgetStartedJobIDs() { startedJobIDs_.clear(); }

  const std::vector<std::string>& jobTypePriorityList() const { return jobTypePriorityList_; }
  bool shouldRunJobs() const { return shouldRunJobs_; }

  /// Records every run this controller starts from now on in `recorder`
  /// (jobs/run_recorder.h): its start before its process is launched, its
  /// pauses, and its end once aJobDidEnd has stored it; after each end the
  /// run metrics' textfile is written from the journal (jobs/run_metrics.h).
  /// Null records none.
  void setRunRecorder(std::shared_ptr<RunRecorder> recorder) { runRecorder_ = std::move(recorder); }
  /// Told of each job this controller starts (true) once its process runs,
  /// and of its end (false) once that is stored; none by default.
  void setRunObserver(std::function<void(const ComOrvaneScheduledJob&, bool running)> observer) {
    runObserver_ = std::move(observer);
  }
  const std::shared_ptr<RunRecorder>& runRecorder() const { return runRecorder_; }

 private:
  using JobList = std::vector<std::unique_ptr<ComOrvaneScheduledJob>>;

  /// Where a job of the list came from, for the job save.
  struct JobOrigin {
    /// The dictionary form as last read or saved; absent for a job not yet
    /// in the store (or while `compact` stands for it).
    std::optional<Dictionary> storedForm;
    /// The release of a default job this controller merged and has not
    /// saved yet.
    std::optional<int64_t> defaultRelease;
    /// A managed job (jobs/managed_jobs.h): its run dates are saved under
    /// its id in the managed jobs' run state, never in the list.
    bool managed = false;
    /// Between passes (compactStoredForms()): the stored form was the job's
    /// own form with these run dates (the only fields a runner changes),
    /// checked by a fingerprint of the whole form when it is needed again.
    struct Compact {
      Date start;
      Date end;
      uint64_t fingerprint = 0;
    };
    std::optional<Compact> compact;
  };

  void appendJobsFromStore(const Value& storedJobs);
  /// Appends the managed jobs (jobs/managed_jobs.h) with their stored run
  /// dates.
  void appendManagedJobs();
  /// Hands the job save (the top of this file) to the store.
  void queueJobSave();
  /// Makes the stored form of the job at `index` again where
  /// compactStoredForms() kept only its dates.
  void expandStoredForm(size_t index);
  /// Hands the managed jobs' new run dates (by id) to the store.
  void queueRunStateSave(std::vector<std::pair<std::string, Dictionary>> runStates);
  /// Hands the history save to the store.
  void queueHistorySave();
  /// The record of a run of `ended` (when given: its new dates) and the
  /// history entries not saved yet, appended to the store's journal rather
  /// than written with the whole store; true when they are there, or there
  /// was nothing to record. False when they could not be journaled (a job
  /// the journal cannot change by itself: a default job not stored yet, one
  /// whose stored form this tool rewrites, one whose id another job has) or
  /// the append failed: they are then still to be saved.
  bool journalRunRecord(const ComOrvaneScheduledJob* ended);
  /// addHistoryEntry without the log line (for a message already logged).
  void recordHistoryEntry(const std::string& message);
  /// The run whose task ended, with its end fixed: as the run journal
  /// records it, or else from the task and the job's start date.
  RunRecord endedRun(const ComOrvaneScheduledJob& job, const Task& task);
  /// Writes the run metrics' textfile (jobs/run_metrics.h) after a run's
  /// end has reached the run journal.
  void updateRunMetrics();
  /// Posts the notice that `job` starts past its deadline (jobs/job_notice.h);
  /// `neverRan`: it had never run before.
  void tellOfPastDeadline(const ComOrvaneScheduledJob& job, bool neverRan);
  /// The entries after "%@ completed" for a task that did not end well.
  void recordHowTheTaskEnded(const ComOrvaneScheduledJob& job, const Task& task);
  /// SIGTERM to the entry's tree, continued when suspended.
  void stopEntry(RunningJobEntry& entry);
  /// SIGKILL to the trees of the entries asked to end long enough ago that
  /// are still there.
  void killStopsThatDidNotEnd();
  /// After the failed end of a scheduled run: the job's next try, or the
  /// line that it has had its last.
  void scheduleRetry(ComOrvaneScheduledJob& job, const RunningJobEntry& entry);
  /// Counts the entry's suspended time when it is suspended or goes on.
  static void notePause(RunningJobEntry& entry, bool paused);
  std::vector<ComOrvaneScheduledJob*> collectDueJobs() const;

  Preferences& preferences_;
  NotificationCenter& center_;

  std::optional<JobList> scheduledJobs_;
  std::vector<JobOrigin> jobOrigins_;  ///< one per job of scheduledJobs_
  bool listHandedOver_ = false;  ///< the list came whole from outside: stored whole
  /// The list was read from a store that held one: a save that finds the
  /// store without a list writes this one back whole.
  bool listFromStore_ = false;
  bool reloadRequested_ = false;  ///< see reloadJobsFromPrefs()
  std::string managedFingerprint_;  ///< the managed jobs' folder as last read
  struct ListSettings {
    std::optional<int64_t> historyExpireTime;
    std::optional<bool> historyExpireEnabled;
    std::optional<int64_t> jobListVersion;
  };
  std::optional<std::vector<ComOrvaneJobHistoryEntry>> jobHistory_;
  std::vector<ComOrvaneJobHistoryEntry> unsavedHistory_;  ///< added since the last save
  std::optional<double> expiryCutoff_;  ///< of an expiry since the last save
  std::optional<int64_t> historyExpireTime_;
  std::optional<bool> historyExpireEnabled_;
  std::optional<int64_t> jobListVersion_;
  // Taken by no operation: all work runs on one thread.
  std::mutex runningJobLock_;
  bool configIsFactoryDefault_ = false;
  std::vector<std::string> jobTypePriorityList_{"Wake", "Interval", "Weekly", "Monthly"};
  bool shouldRunJobs_ = false;

  // Running-job state (job_controller_pass.cc).
  std::optional<std::vector<RunningJobEntry>> currentRunningJobs_;
  // Tasks whose end is being delivered, kept alive until the delivery is over.
  std::vector<std::shared_ptr<Task>> endedTasks_;
  std::vector<std::string> startedJobIDs_;
  // Run depths of the waiting slices, outermost first.
  std::vector<int> sliceRunDepths_;
  std::shared_ptr<RunRecorder> runRecorder_;
  std::unique_ptr<RunMetricsWriter> runMetrics_;  ///< made at the first run's end
  std::function<void(const ComOrvaneScheduledJob&, bool)> runObserver_;
};

}  // namespace tolvern
