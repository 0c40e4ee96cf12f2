/*
 * Runs one maintenance folder under the same lock and date file that anacron uses for that job.
 * After the argument check, runPeriodicMaintenance() opens and locks the timestamp file, reads its
 * date, decides whether the job is due and hands the folder to a FolderRunner. Then it writes the
 * new date or puts the old bytes back. The order matters: the date is read under the lock, and the
 * file object lives until that function returns, so the lock outlasts the last write. The process
 * runner and its signal handler share one global, gStopSignal, through which a stop request
 * reaches the child's process group.
 */
#include "jobs/periodic_run.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "platform/signal_dispositions.h"
#include "platform/task.h"

namespace tolvern {
namespace {

constexpr const char* kRunParts = "/bin/run-parts";

// 2024 and 2000 give true; 1900 divides by 100 but not by 400, so it gives false.
bool isLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// month must be 1 to 12, because it indexes the table unchecked; both callers make sure of that
// before the call.
int daysInMonth(int64_t year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads errno when called, so it has to follow the failed call before anything else can change the
// value.
std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

// The owner a file of anacron's may have: root, or the user this runs as.
bool ownerIsTrusted(const struct stat& st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

// A length of 0 reaches to the end of the file however long it grows, so the lock still covers the
// file after a rewrite. F_GETLK overwrites the struct it is given, hence a fresh one for each
// call.
struct flock wholeFileWriteLock() {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

// "process 812 (anacron)", or "another process" when the holder is unknown.
std::string describeProcess(pid_t pid) {
  // lock() passes 0 when it could not learn who holds the lock.
  if (pid <= 0) return "another process";
  std::string text = "process " + std::to_string(pid);
  // The name is an extra: if the process has gone meanwhile, the open fails and the text keeps
  // just the number.
  UniqueFd fd(open(("/proc/" + std::to_string(pid) + "/comm").c_str(),
                   O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return text;
  char name[32];
  size_t length = readUpTo(fd.get(), name, sizeof name - 1);
  while (length > 0 && (name[length - 1] == '\n' || name[length - 1] == '\0')) --length;
  // A process can choose its own name, so control bytes become '?' and the message stays on one
  // line.
  for (size_t i = 0; i < length; ++i)
    if (static_cast<unsigned char>(name[i]) < 0x20) name[i] = '?';
  return length ? text + " (" + std::string(name, length) + ")" : text;
}

// ---- The stop requests RunPartsRunner passes on -----------------------------

volatile sig_atomic_t gStopSignal = 0;

// Storing a sig_atomic_t is all a handler may simply do here; the kill() is left to the loop in
// RunPartsRunner::run().
void noteStopSignal(int sig) { gStopSignal = sig; }

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// While alive: the stop signals blocked (let in only by the wait's ppoll)
// and caught; both put back as they were on destruction.
class StopSignalCatcher {
 public:
  // The signals are blocked before the handlers go in. The other way round, a signal landing
  // between the two steps would be noted before the wait began, and ppoll() would not wake for it.
  StopSignalCatcher() {
    // Clears what an earlier run may have left, which would otherwise be sent to the new group.
    gStopSignal = 0;
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : kStopSignals) sigaddset(&stops, sig);
    sigprocmask(SIG_BLOCK, &stops, &saved_);
    waitMask_ = saved_;
    // Taken out even if the caller had them blocked, so that the wait can be interrupted in either
    // case.
    for (int sig : kStopSignals) sigdelset(&waitMask_, sig);
    struct sigaction action {};
    action.sa_handler = noteStopSignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
      setSignalAction(kStopSignals[i], action, &savedActions_[i]);
  }
  ~StopSignalCatcher() {
    // The old actions come back before the old mask, so a signal still pending at this point meets
    // the caller's action and not noteStopSignal().
    for (size_t i = 0; i < std::size(kStopSignals); ++i)
      setSignalAction(kStopSignals[i], savedActions_[i]);
    sigprocmask(SIG_SETMASK, &saved_, nullptr);
  }
  // A copy would restore the mask and the actions a second time, perhaps in the middle of a later
  // run.
  StopSignalCatcher(const StopSignalCatcher&) = delete;
  StopSignalCatcher& operator=(const StopSignalCatcher&) = delete;

  /// The mask to wait with: the one before, with the stop signals let in.
  const sigset_t* waitMask() const { return &waitMask_; }

 private:
  sigset_t saved_;
  sigset_t waitMask_;
  struct sigaction savedActions_[std::size(kStopSignals)];
};

// ---- The run's messages ----------------------------------------------------------

void say(FILE* messages, const std::string& text) {
  fprintf(messages, "periodic: %s\n", text.c_str());
  // Flushed at once, so the line is out before the program blocks on the lock or the child writes
  // to the same stream.
  fflush(messages);
}

// Makes file content of unknown form fit for a message: at most 16 characters, with anything
// outside printable ASCII shown as '?'. Without a newline the whole content counts as the first
// line.
std::string firstLineOf(const std::string& content) {
  std::string line = content.substr(0, content.find('\n'));
  if (line.size() > 16) line.resize(16);
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return line;
}

// Runs the folder; its exit status for the program, with a line for an end
// that is not a success.
int runFolder(const PeriodicRequest& request, FolderRunner& runner, FILE* messages,
              std::optional<FolderRunEnd>* end) {
  std::string error;
  *end = runner.run(request.folder, &error);
  // *end stays absent here, which tells the caller that nothing ran and the timestamp needs no
  // change.
  if (!*end) {
    say(messages, "cannot run " + request.folder + ": " + error);
    return 1;
  }
  if ((*end)->stopRequested)
    say(messages, request.folder + " was stopped before its end; its date is not recorded, " +
                      "so the next run runs it again");
  return (*end)->exitStatus;
}

}  // namespace

std::optional<MaintenancePeriod> maintenancePeriodNamed(std::string_view name) {
  if (name == "daily") return MaintenancePeriod::Daily;
  if (name == "weekly") return MaintenancePeriod::Weekly;
  if (name == "monthly") return MaintenancePeriod::Monthly;
  return std::nullopt;
}

std::string anacronJobName(MaintenancePeriod period) {
  switch (period) {
    case MaintenancePeriod::Daily: return "cron.daily";
    case MaintenancePeriod::Weekly: return "cron.weekly";
    case MaintenancePeriod::Monthly: return "cron.monthly";
  }
  // Reached just for a value outside the enumerators; it gives every path a return value.
  return "cron.daily";
}

std::optional<int64_t> anacronTimestampDay(std::string_view content) {
  // This one check covers content[at] below, where at runs from 0 to 7. Whatever follows the
  // eighth digit is ignored.
  if (content.size() < 8) return std::nullopt;
  int fields[3] = {0, 0, 0};
  const int widths[3] = {4, 2, 2};
  size_t at = 0;
  for (int f = 0; f < 3; ++f) {
    for (int i = 0; i < widths[f]; ++i, ++at) {
      char c = content[at];
      if (c < '0' || c > '9') return std::nullopt;
      // Builds each field digit by digit: "20261222" gives 2026, 12 and 22.
      fields[f] = fields[f] * 10 + (c - '0');
    }
  }
  const int year = fields[0], month = fields[1], day = fields[2];
  // The month is tested before daysInMonth() is evaluated, which keeps that table index in range.
  // 20260229 fails here, since 29 is more than 28.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
    return std::nullopt;
  // Noon is on the same local day whatever the zone's changes that day.
  std::optional<CalendarDate> date = CalendarDate::fromLocalTime(year, month, day, 12);
  if (!date) return std::nullopt;
  return date->dayOfCommonEra();
}

std::string anacronTimestampText(const CalendarDate& date) {
  char text[32];
  // The zero padding keeps the fixed widths the parser expects: 2 January 2027 becomes "20270102".
  snprintf(text, sizeof text, "%04lld%02d%02d\n", static_cast<long long>(date.yearOfCommonEra()),
           date.monthOfYear(), date.dayOfMonth());
  return text;
}

bool anacronWouldRun(MaintenancePeriod period, std::optional<int64_t> lastRunDay,
                     const CalendarDate& today) {
  if (!lastRunDay) return true;
  // Negative when the file's date lies after today; the two branches below treat that case
  // differently.
  const int64_t daysSince = today.dayOfCommonEra() - *lastRunDay;
  if (period != MaintenancePeriod::Monthly) {
    const int64_t days = period == MaintenancePeriod::Daily ? 1 : 7;
    // A weekly job dated 6 days back is not due, 7 days back is, and a date of tomorrow (-1) is
    // due as well.
    return daysSince < 0 || daysSince >= days;
  }
  const int64_t year = today.yearOfCommonEra();
  const int month = today.monthOfYear();
  // December always has 31 days; the special case also keeps month 0 out of daysInMonth().
  const int lastMonthDays = month == 1 ? 31 : daysInMonth(year, month - 1);
  const int thisMonthDays = daysInMonth(year, month);
  // The second test matters when this month is shorter than the last. On 28 February 2027 a date
  // of 31 January is 28 days back: less than January's 31, but equal to February's 28, so due. A
  // date of 30 January, 29 days back, matches neither test. Negative values cannot match, as both
  // lengths are at least 28.
  return daysSince >= lastMonthDays || daysSince == thisMonthDays;
}

// ---- AnacronTimestampFile ----------------------------------------------------

AnacronTimestampFile::Opening AnacronTimestampFile::open(
    const std::string& spool, const std::string& job, std::optional<AnacronTimestampFile>* opened,
    std::string* error) {
  // The folder stays open and the file is opened relative to it, so the folder checked is the one
  // used even if the path is changed meanwhile.
  UniqueFd folder(::open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    // ENOENT is the one failure that lets the folder run without dates; the others refuse it.
    if (errno == ENOENT) return Opening::NoSpool;
    *error = errno == ELOOP || errno == ENOTDIR ? spool + " is not a folder (a link, or a file)"
                                                : errnoText(spool);
    return Opening::Refused;
  }
  struct stat st;
  if (fstat(folder.get(), &st) != 0) {
    *error = errnoText(spool);
    return Opening::Refused;
  }
  if (!ownerIsTrusted(st) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    *error = spool + " is not root's alone (its owner, or others may write to it)";
    return Opening::Refused;
  }
  const std::string path = spool + "/" + job;
  // Write access is needed for an exclusive fcntl() lock as well as for the date. O_CREAT leaves a
  // new file empty, which holds no date and so makes the job due.
  UniqueFd fd(openat(folder.get(), job.c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600));
  if (!fd) {
    *error = errno == ELOOP ? path + " is a symbolic link" : errnoText(path);
    return Opening::Refused;
  }
  // Asks about the open descriptor and not the path, so the answers hold for the very file that
  // will be locked and written.
  if (fstat(fd.get(), &st) != 0) {
    *error = errnoText(path);
    return Opening::Refused;
  }
  // A second link would mean that recording a date overwrites a file also known by another name.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 || !ownerIsTrusted(st)) {
    *error = path + " is not a regular file of root's with a single link";
    return Opening::Refused;
  }
  // As anacron does: no one else may read it or put a lock on it.
  if ((st.st_mode & 07777) != 0600 && fchmod(fd.get(), 0600) != 0) {
    *error = errnoText("cannot make " + path + " private");
    return Opening::Refused;
  }
  // The constructor is private and out of emplace()'s reach, so the object is built here and moved
  // in.
  opened->emplace(AnacronTimestampFile(std::move(fd), path));
  return Opening::Opened;
}

// fcntl() locks belong to the process, and closing any of its descriptors for this file drops
// them. Code in this process must therefore not open and close the timestamp by itself while the
// lock is held.
bool AnacronTimestampFile::lock(const std::function<void(pid_t holder)>& waiting,
                                std::string* error) {
  struct flock lock = wholeFileWriteLock();
  if (fcntl(fd_.get(), F_SETLK, &lock) == 0) return true;
  // POSIX allows either value for a lock held elsewhere; anything else is a real failure.
  if (errno != EACCES && errno != EAGAIN) {
    *error = errnoText("cannot lock " + path_);
    return false;
  }
  struct flock holder = wholeFileWriteLock();
  pid_t holderPid = 0;
  // The holder may have let go since the first try; F_GETLK then reports F_UNLCK and the pid stays
  // 0.
  if (fcntl(fd_.get(), F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) holderPid = holder.l_pid;
  if (waiting) waiting(holderPid);
  for (;;) {
    lock = wholeFileWriteLock();
    // StopSignalCatcher exists just inside RunPartsRunner::run(), so a stop signal during this
    // wait meets the action the process had before.
    if (fcntl(fd_.get(), F_SETLKW, &lock) == 0) return true;
    if (errno != EINTR) {
      *error = errnoText("cannot lock " + path_);
      return false;
    }
  }
}

std::optional<std::string> AnacronTimestampFile::content(std::string* error) const {
  // A date line takes 9 bytes. An empty file gives an empty string, not an absent one, so the job
  // counts as due instead of failing.
  char buffer[64];
  ssize_t length;
  do {
    length = pread(fd_.get(), buffer, sizeof buffer, 0);
  } while (length < 0 && errno == EINTR);
  if (length < 0) {
    *error = errnoText("cannot read " + path_);
    return std::nullopt;
  }
  return std::string(buffer, static_cast<size_t>(length));
}

bool AnacronTimestampFile::record(const CalendarDate& date, std::string* error) {
  return replaceContent(anacronTimestampText(date), error);
}

// Empty content works too: nothing is written and the file is cut to length 0, so a file created
// by this run names no date again.
bool AnacronTimestampFile::restore(const std::string& content, std::string* error) {
  return replaceContent(content, error);
}

// In place, never by a new file: the lock is the file's, and anacron opens
// the file by its name.
bool AnacronTimestampFile::replaceContent(const std::string& content, std::string* error) {
  ssize_t written;
  do {
    written = pwrite(fd_.get(), content.data(), content.size(), 0);
  } while (written < 0 && errno == EINTR);
  // The new bytes go in first and the cut follows, removing what a longer old content leaves
  // behind. The flush comes last so that it covers both.
  if (written != static_cast<ssize_t>(content.size()) ||
      ftruncate(fd_.get(), static_cast<off_t>(content.size())) != 0 ||
      fdatasync(fd_.get()) != 0) {
    *error = errnoText("cannot write " + path_);
    return false;
  }
  return true;
}

// ---- RunPartsRunner --------------------------------------------------------------

std::optional<FolderRunEnd> RunPartsRunner::run(const std::string& folder, std::string* error) {
  // Caught before the start, so that a request arriving at any moment of
  // the run reaches the whole group.
  StopSignalCatcher catcher;
  Task task;
  task.setLaunchPath(kRunParts);
  task.setArguments({"--report", folder});
  // As session leader the child's pid is also its process group id, which makes kill(-group) below
  // reach the scripts. It also keeps a terminal's ^C from reaching them directly.
  task.setNewSession(true);
  if (!task.launch(error)) return std::nullopt;
  const pid_t group = task.processIdentifier();
  FolderRunEnd end;
  // The child stays unreaped until waitUntilExit(), so its pidfd, and its
  // process group, cannot name another process meanwhile.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, group, 0)));
  // Without a pidfd the loop is skipped and waitUntilExit() alone waits for the end.
  while (pidfd) {
    struct pollfd ended {pidfd.get(), POLLIN, 0};
    // ppoll() swaps the mask and starts waiting in one step. A stop that arrived earlier is still
    // pending and interrupts it at once, so none slips in between check and wait.
    int ready = ppoll(&ended, 1, nullptr, catcher.waitMask());
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) break;
    if (int sig = gStopSignal) {
      // Cleared without a race, because the stop signals are blocked outside ppoll(). The loop
      // then goes on waiting, and a later stop is passed on as well.
      gStopSignal = 0;
      end.stopRequested = true;
      kill(-group, sig);
    }
  }
  task.waitUntilExit();
  // The shell's convention: a run-parts ended by SIGTERM (15) gives 143.
  end.exitStatus = task.terminationReason() == Task::TerminationReason::Exit
                       ? task.terminationStatus()
                       : 128 + task.terminationStatus();
  return end;
}

// ---- The run ------------------------------------------------------------------------

int runPeriodicMaintenance(const PeriodicRequest& request, FolderRunner& runner, FILE* messages) {
  const std::string job = anacronJobName(request.period);
  std::optional<AnacronTimestampFile> stamp;
  std::string error;
  switch (AnacronTimestampFile::open(request.spool, job, &stamp, &error)) {
    case AnacronTimestampFile::Opening::NoSpool: {
      say(messages, request.spool + " does not exist: running " + request.folder +
                        " without anacron's dates");
      std::optional<FolderRunEnd> end;
      return runFolder(request, runner, messages, &end);
    }
    case AnacronTimestampFile::Opening::Refused:
      say(messages, "refusing to run " + request.folder + ": " + error);
      return 1;
    case AnacronTimestampFile::Opening::Opened: break;
  }
  bool locked = stamp->lock(
      [&](pid_t holder) {
        say(messages, stamp->path() + " is locked by " + describeProcess(holder) +
                          ", an anacron about to run " + request.folder +
                          " or running it: waiting until it has finished");
      },
      &error);
  if (!locked) {
    say(messages, error + "; " + request.folder + " not run");
    return 1;
  }
  // Taken after the wait for the lock, which may cross midnight, and before the run, which may
  // too. A run from 23:50 to 00:10 is recorded under the day it started.
  const CalendarDate today = CalendarDate::date();
  // Read under the lock, since the previous holder may have just written today's date. The bytes
  // are kept for restore().
  std::optional<std::string> content = stamp->content(&error);
  if (!content) {
    say(messages, error + "; " + request.folder + " not run");
    return 1;
  }
  if (!anacronWouldRun(request.period, anacronTimestampDay(*content), today)) {
    say(messages, request.folder + " already ran within its period (on " + firstLineOf(*content) +
                      ", says " + stamp->path() + "): nothing run");
    return 0;
  }
  std::optional<FolderRunEnd> end;
  int status = runFolder(request, runner, messages, &end);
  if (!end) return status;
  // Whatever the scripts wrote into the file is undone. If that fails it is reported, but the
  // status stays the run's own.
  if (end->stopRequested) {
    if (!stamp->restore(*content, &error)) say(messages, error);
    return status;
  }
  // A failed run is recorded too. If the recording fails, a status of 0 becomes 1, while a failing
  // status is kept.
  if (!stamp->record(today, &error)) {
    say(messages, error + "; anacron may run " + request.folder + " again");
    return status == 0 ? 1 : status;
  }
  return status;
}

int periodicMain(const std::vector<std::string>& arguments) {
  std::optional<MaintenancePeriod> period =
      arguments.empty() ? std::nullopt : maintenancePeriodNamed(arguments[0]);
  // The count is checked before the later elements are read. The leading '/' also keeps a folder
  // argument from being taken by run-parts as an option.
  if (!period || arguments.size() != 3 || arguments[1].empty() || arguments[1][0] != '/' ||
      arguments[2].empty() || arguments[2][0] != '/') {
    fputs("usage: periodic daily|weekly|monthly FOLDER SPOOL\n", stderr);
    return 2;
  }
  RunPartsRunner runner;
  return runPeriodicMaintenance(PeriodicRequest{*period, arguments[1], arguments[2]}, runner,
                                stderr);
}

}  // namespace tolvern
