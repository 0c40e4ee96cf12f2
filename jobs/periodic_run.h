// The program of the built-in periodic maintenance jobs, installed as
// /usr/libexec/tolvern/periodic (periodic_main.cc):
//
//   periodic daily|weekly|monthly FOLDER SPOOL
//
// runs FOLDER (/etc/cron.daily, ...) through "run-parts --report" in step
// with anacron, which runs the same folders as its jobs cron.daily,
// cron.weekly and cron.monthly whenever it is not parked, and may be waiting
// to run one or running one at any moment, parked or not. What Debian's
// anacron (2.3) does with a job:
//
// - It keeps the local date of the job's last run as "YYYYMMDD\n" in the
//   timestamp file SPOOL/<job> (/var/spool/anacron/cron.daily, ...).
// - When it starts, it reads each job's date and, for a job that is due,
//   takes an exclusive fcntl() lock on that whole file without waiting
//   (F_SETLK); when another process holds the lock it skips the job for this
//   run. It keeps the lock through the job's delay (5, 10 and 15 minutes in
//   Debian's anacrontab) and its run, and never reads the date again.
// - Once the job's command has ended, whatever its status, it writes the
//   date anacron started on into the file (in place: rewritten from its
//   start and truncated), then lets go of the lock.
// - A job of N days (daily 1, weekly 7) is due unless its date lies 0 to
//   N - 1 days before today; a date after today (the clock was set back) or
//   a file that does not hold a date makes it due. @monthly (cron.monthly)
//   is due when its date lies at least as many days back as last month had,
//   or exactly as many as this month has; a date after today keeps it not due.
// - SIGUSR1 (the stop signal of anacron.service) makes it start no further
//   job: it waits for a running one, records it, and exits.
//
// This program takes the same lock, and waits for it: a process holding it
// is an anacron about to run the folder or running it, and it lets go once
// it recorded that run (skipping instead would lose the day's run when that
// anacron is stopped in its delay, as parking stops it). Under the lock it
// reads the date and runs the folder only when anacron would; once run-parts
// has ended it writes the date the run started on, as anacron would, and
// only then lets go. So the two never run one folder at once, and neither
// runs a folder again within its period, whichever ran it first. A run cut
// short because this program was asked to stop (SIGTERM, SIGINT or SIGHUP,
// passed on to run-parts' process group) is not recorded: the file gets back
// what it held before the run (Debian's folders start with 0anacron, which
// writes today's date at once, "anacron -u", without the lock), so the next
// runner runs the folder again.
//
// SPOOL and its files are anacron's, and root runs this: nothing there is
// trusted. SPOOL must be a folder (not a link) of root's (or of this
// process's user) that no one else may write to, the timestamp file a
// regular file of the same owner with a single link; it is opened without
// following a link and without blocking. Anything else refuses the run. A
// missing SPOOL means no anacron keeps dates here: the folder runs without.
#pragma once

#include <stdio.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/calendar_date.h"
#include "platform/unique_fd.h"

namespace tolvern {

enum class MaintenancePeriod { Daily, Weekly, Monthly };

/// The period named "daily", "weekly" or "monthly"; absent for other names.
std::optional<MaintenancePeriod> maintenancePeriodNamed(std::string_view name);

/// anacron's name of the period's job, which is also its timestamp file's:
/// "cron.daily", "cron.weekly", "cron.monthly".
std::string anacronJobName(MaintenancePeriod period);

/// The local day (CalendarDate::dayOfCommonEra) a timestamp file's content
/// names: eight digits YYYYMMDD of a real calendar date at its start.
/// Absent for anything else (anacron then counts the job as never run).
std::optional<int64_t> anacronTimestampDay(std::string_view content);

/// The content anacron writes for `date`: "YYYYMMDD\n" of its local date.
std::string anacronTimestampText(const CalendarDate& date);

/// True when anacron would run the period's job on `today`'s local date, its
/// timestamp naming `lastRunDay` (absent: no date).
bool anacronWouldRun(MaintenancePeriod period, std::optional<int64_t> lastRunDay,
                     const CalendarDate& today);

/// One job's timestamp file, opened and checked; locked with lock().
/// Destroying it closes the file, which lets go of the lock.
class AnacronTimestampFile {
 public:
  enum class Opening { Opened, NoSpool, Refused };

  /// Opens SPOOL/`job`, creating it (mode 0600) when missing, after the
  /// checks of the header. NoSpool when SPOOL does not exist; Refused with
  /// *error set when SPOOL or the file fails a check or cannot be opened.
  static Opening open(const std::string& spool, const std::string& job,
                      std::optional<AnacronTimestampFile>* opened, std::string* error);

  /// Takes the lock anacron takes, waiting for it while another process
  /// holds it; when it has to wait, `holder` (when non-null) is set to the
  /// holder's process id first (0 when it cannot be told) and `waiting` is
  /// called once. False with *error set when the lock cannot be taken.
  bool lock(const std::function<void(pid_t holder)>& waiting, std::string* error);

  /// What the file holds now (its first bytes); absent with *error set
  /// when it cannot be read.
  std::optional<std::string> content(std::string* error) const;

  /// Writes `date` as anacron does: in place, truncated, then flushed.
  bool record(const CalendarDate& date, std::string* error);

  /// Puts back `content`, read before, the same way.
  bool restore(const std::string& content, std::string* error);

  const std::string& path() const { return path_; }

 private:
  AnacronTimestampFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  bool replaceContent(const std::string& content, std::string* error);

  UniqueFd fd_;
  std::string path_;
};

/// How a folder run ended.
struct FolderRunEnd {
  int exitStatus = 0;          ///< the program's exit status, or 128 + the signal that ended it
  bool stopRequested = false;  ///< this program was asked to stop while it ran
};

/// Runs a maintenance folder to its end; the seam between the run's
/// decisions and the process that carries it out.
class FolderRunner {
 public:
  virtual ~FolderRunner() = default;
  /// Absent (with *error set) when nothing could be started.
  virtual std::optional<FolderRunEnd> run(const std::string& folder, std::string* error) = 0;
};

/// "/bin/run-parts --report FOLDER" with this process's standard streams and
/// environment, as the leader of a process group (and session) of its own. A
/// SIGTERM, SIGINT or SIGHUP that reaches this process meanwhile is passed
/// on to that group, and the run is still waited for.
class RunPartsRunner : public FolderRunner {
 public:
  std::optional<FolderRunEnd> run(const std::string& folder, std::string* error) override;
};

struct PeriodicRequest {
  MaintenancePeriod period;
  std::string folder;  ///< the folder to run
  std::string spool;   ///< anacron's timestamp folder
};

/// The whole run of the header: lock, date, run, record. Each decision and
/// each failure is one line on `messages`. Returns the program's exit
/// status: 0 when the folder ran with status 0 or was not due; the run's own
/// status when it failed (128 + N when signal N ended it); 1 when a check or
/// the lock refused the run and nothing ran.
int runPeriodicMaintenance(const PeriodicRequest& request, FolderRunner& runner, FILE* messages);

/// The program's entry: `arguments` without the program name. 2 for a usage
/// error, else as runPeriodicMaintenance with a RunPartsRunner.
int periodicMain(const std::vector<std::string>& arguments);

}  // namespace tolvern
