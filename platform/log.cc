/*
 * Sends each logged line to the place that fits, under one mutex that guards the process name, the
 * sink, both writers and the held text. A sink, if set, takes the line alone. Otherwise the
 * journal gets it when standard error is the journal's stream; if that does not apply or fails,
 * the line goes to standard error, or to the held text while a hold lives. The printf-style
 * functions format first and then join the same path. Logging puts errno back, so a caller can log
 * between a failed call and its own look at the error.
 */
#include "platform/log.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "platform/journal.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

// The mutex and the objects it guards are function-local statics, built at first use, so a line
// logged while another file's static objects are being constructed finds them ready.
std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

std::string& processName() {
  static std::string name = program_invocation_short_name;
  return name;
}

using LogSink = std::function<void(const std::string&, const LogFields&)>;

LogSink& sink() {
  static LogSink s;
  return s;
}

std::string timestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  // strftime's count leaves out the terminating zero, so the milliseconds start on top of it; 7250
  // microseconds give ".007".
  snprintf(buf + n, sizeof buf - n, ".%03ld", static_cast<long>(tv.tv_usec / 1000));
  return buf;
}

// How long one line may wait for a terminal or pipe that takes nothing.
constexpr int kStandardErrorPatienceMs = 100;

// Standard error as the log writes it. A terminal or pipe is reopened
// non-blocking through /proc (its own open file description, so the flags
// the caller's programs share stay as they were); a socket is sent to
// without waiting; anything else (a regular file) is written as it is. Fd 2
// is looked at before every line, since it may be replaced.
class StandardErrorWriter {
 public:
  // Writes until the whole line is taken, an error comes or the patience is used up. The waits all
  // count from one `start`, so several short ones share a single patience. What was taken before
  // giving up stays written, so a line can end in the middle.
  void write(const std::string& line) {
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0) return;
    // Another file on fd 2 shows as a different device or inode; an old stall then no longer
    // counts, and the way of writing is chosen anew.
    if (!known_ || st.st_dev != device_ || st.st_ino != inode_) choose(st);
    const char* data = line.data();
    size_t left = line.size();
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (left > 0) {
      // MSG_DONTWAIT holds for this call alone and leaves the shared socket's mode as it is;
      // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
      ssize_t n = socket_ ? send(STDERR_FILENO, data, left, MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(fd(), data, left);
      if (n > 0) {
        data += n;
        left -= static_cast<size_t>(n);
        continue;
      }
      // A write that returns 0 sets no errno, and repeating it might never end, so it counts as an
      // error.
      int error = n < 0 ? errno : EIO;
      if (error == EINTR) continue;
      bool full = error == EAGAIN || error == EWOULDBLOCK;
      // Only the first line of a stall waits: ten lines to a stopped terminal cost about 100 ms
      // together, not a second, as the other nine try once and give up.
      if (full && !stalled_ && waitWritable(start)) continue;
      // Nothing taken for a moment (or an error): give the rest up, and do
      // not wait again until a line goes through whole.
      stalled_ = full;
      return;
    }
    stalled_ = false;
  }

 private:
  void choose(const struct stat& st) {
    known_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    stalled_ = false;
    socket_ = S_ISSOCK(st.st_mode);
    reopened_.reset();
    // If the open fails, reopened_ stays empty and fd() falls back to descriptor 2; it is not
    // tried again until fd 2 becomes another file. O_NOCTTY keeps a terminal opened here from
    // becoming the controlling one.
    if (S_ISFIFO(st.st_mode) || isatty(STDERR_FILENO))
      reopened_.reset(open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  }

  int fd() const { return reopened_ ? reopened_.get() : STDERR_FILENO; }

  // Polls only for what is left of the patience: after 30 ms, 70 remain. A hang-up also ends the
  // poll with a positive result, and the next write then meets the error. A poll broken off by a
  // signal counts as no room.
  bool waitWritable(const struct timespec& start) const {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long spentMs = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spentMs >= kStandardErrorPatienceMs) return false;
    struct pollfd p = {socket_ ? STDERR_FILENO : fd(), POLLOUT, 0};
    return poll(&p, 1, static_cast<int>(kStandardErrorPatienceMs - spentMs)) > 0;
  }

  bool known_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  bool socket_ = false;
  bool stalled_ = false;
  UniqueFd reopened_;
};

StandardErrorWriter& standardError() {
  static StandardErrorWriter writer;
  return writer;
}

// How long one entry may wait for a journal that takes nothing.
constexpr int kJournalPatienceMs = 100;

JournalSender& journal() {
  static JournalSender sender;
  return sender;
}

struct EventInfo {
  const char* messageId;
  LogPriority priority;
};

// There is no default label, so a compiler that checks enum switches can point at an event added
// without its row. A value without a row gets no id and the priority notice, as kNone does.
EventInfo eventInfo(LogEvent event) {
  switch (event) {
    case LogEvent::kNone: break;
    case LogEvent::kDaemonStarted: return {"7bda51698d2049fea63d3e76cd8d7fec", LogPriority::kNotice};
    case LogEvent::kDaemonStopped: return {"01a6c833ef7c4882a82007fb7a9b0018", LogPriority::kNotice};
    case LogEvent::kDaemonNotStarted: return {"132274d9a9f44523bb0e74ca73f38f22", LogPriority::kError};
    case LogEvent::kDaemonSignal: return {"d817ee53ef0941199b71595e834956e0", LogPriority::kNotice};
    case LogEvent::kRequestRefused: return {"6407d0439b3141c78de63cf57e85fcd8", LogPriority::kWarning};
    case LogEvent::kJobListReloaded: return {"ffde13f4617b434192e6b01606f5ce8e", LogPriority::kNotice};
    case LogEvent::kJobStarted: return {"1bfb0c2c11434d729ca174ce4261e137", LogPriority::kInfo};
    case LogEvent::kJobCompleted: return {"d131b06c38f44bc4956acfd005170fec", LogPriority::kInfo};
    case LogEvent::kJobCompletedBadly: return {"9a9a3b084d9a4c0b962804cbe272e7c4", LogPriority::kInfo};
    case LogEvent::kJobFailed: return {"7b97974c2a774264897499f62006846c", LogPriority::kWarning};
    case LogEvent::kJobKilled: return {"21f1c867354745d0be94ab2ef42e4162", LogPriority::kWarning};
    case LogEvent::kJobNotStarted: return {"34fa4feac77d4a2f8718d5b267d014a6", LogPriority::kError};
    case LogEvent::kJobInterrupted: return {"666510f675cd4ec695c7a6ca5650de83", LogPriority::kWarning};
    case LogEvent::kJobAlreadyRunning: return {"a483e762c7d24827bcd5af1d2315ccfc", LogPriority::kNotice};
    case LogEvent::kJobStopped: return {"bc20e7222ef04d2a9d80b2db01f613a6", LogPriority::kNotice};
    case LogEvent::kProbeFailed: return {"470646db6d3d444f95901d069706ec8d", LogPriority::kWarning};
    case LogEvent::kJobPastDeadline: return {"cc3c19c075f344498d1f13e192a821f4", LogPriority::kNotice};
    case LogEvent::kJobTimedOut: return {"3dacfc2968ab438c8eee2257ce635996", LogPriority::kWarning};
    case LogEvent::kJobRetryScheduled: return {"25711e9491a54e18b8efea0650a352e2", LogPriority::kNotice};
  }
  return {nullptr, LogPriority::kNotice};
}

// The journal entry of one line.
std::string journalEntryOf(const LogFields& fields, std::string_view text, long tid) {
  // JournalField holds views, so these strings need names: a temporary written straight into the
  // array below would be gone before journalEntry copies it.
  const std::string priority = std::to_string(static_cast<int>(logPriority(fields)));
  const std::string thread = std::to_string(tid);
  // Four fields that are present in each entry and three optional ones: 4 + 3 = 7. Another
  // optional field needs a larger array.
  constexpr size_t kFixed = 7;
  JournalField fixed[kFixed] = {{"MESSAGE", text},
                                {"PRIORITY", priority},
                                {"SYSLOG_IDENTIFIER", processName()},
                                {"TID", thread}};
  size_t count = 4;
  if (const char* id = logEventMessageId(fields.event)) fixed[count++] = {"MESSAGE_ID", id};
  if (!fields.jobId.empty()) fixed[count++] = {"TOLVERN_JOB", fields.jobId};
  if (!fields.jobName.empty()) fixed[count++] = {"TOLVERN_JOB_NAME", fields.jobName};
  if (fields.extra.empty()) return journalEntry(std::span<const JournalField>(fixed, count));
  std::vector<JournalField> entry(fixed, fixed + count);
  for (const LogField& f : fields.extra) entry.push_back({f.name, f.value});
  return journalEntry(entry);
}

// Lines waiting for the last StandardErrorHold to end.
int gHoldDepth = 0;
std::string& heldLines() {
  static std::string lines;
  return lines;
}

}  // namespace

StandardErrorHold::StandardErrorHold() {
  std::lock_guard<std::mutex> lock(logMutex());
  // The depth belongs to the process, not to a thread: a hold in one thread also keeps back what
  // others write to standard error.
  ++gHoldDepth;
}

StandardErrorHold::~StandardErrorHold() {
  int savedErrno = errno;
  std::lock_guard<std::mutex> lock(logMutex());
  // The last hold to end writes the lines as one text, so they share one patience: fifty lines to
  // a pipe nobody reads wait about 100 ms in all.
  if (--gHoldDepth == 0 && !heldLines().empty()) {
    standardError().write(heldLines());
    heldLines().clear();
  }
  errno = savedErrno;
}

// Passes by the sink, the journal and syslog, but shares the held text with logLine, so both kinds
// of text keep their order under a hold.
void writeToStandardError(std::string_view text) {
  int savedErrno = errno;
  std::lock_guard<std::mutex> lock(logMutex());
  if (gHoldDepth > 0) {
    heldLines().append(text);
  } else {
    standardError().write(std::string(text));
  }
  errno = savedErrno;
}

const char* logEventMessageId(LogEvent event) { return eventInfo(event).messageId; }

LogPriority logPriority(const LogFields& fields) {
  // A priority given by the caller wins: kJobCompleted alone is info (6), but with kDebug set it
  // is 7.
  return fields.priority ? *fields.priority : eventInfo(fields.event).priority;
}

void logLine(std::string_view message) { logLine(LogFields{}, message); }

void logLine(const LogFields& fields, std::string_view message) {
  int savedErrno = errno;
  // The copy ends in a zero, which syslog's %s needs and a string_view does not promise.
  std::string text(message);
  std::lock_guard<std::mutex> lock(logMutex());
  if (sink()) {
    // Runs with the mutex held, so a sink must not log: the same thread cannot lock a std::mutex
    // twice.
    sink()(text, fields);
    errno = savedErrno;
    return;
  }
  const long tid = syscall(SYS_gettid);
  // Asked for each line, since fd 2 may have been replaced. The direct send comes before the hold
  // is looked at, so a hold does not delay it.
  const bool underJournal = fdIsJournalStream(STDERR_FILENO);
  if (underJournal &&
      journal().send(systemPath(kJournalSocketPath), journalEntryOf(fields, text, tid),
                     kJournalPatienceMs)) {
    errno = savedErrno;
    return;
  }
  // The time is taken here, so a held line shows when it was logged, not when it was written out.
  std::string line = timestamp() + " " + processName() + "[" + std::to_string(getpid()) + ":" +
                     std::to_string(tid) + "] " + text + "\n";
  if (gHoldDepth > 0) {
    heldLines() += line;
  } else {
    standardError().write(line);
  }
  // Under the journal's stream, standard error already took it there.
  if (!underJournal && !usingTestRoot())
    syslog(static_cast<int>(logPriority(fields)), "%s", text.c_str());
  errno = savedErrno;
}

namespace {

// Tries a small buffer first. vsnprintf returns the length without the zero, so 511 characters
// still fit and 512 need the second pass. The first pass uses up its va_list, hence the copy. A
// formatting error gives an empty text.
std::string formatted(const char* format, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text.assign(small, n);
  } else if (n >= 0) {
    // One byte more for the zero that vsnprintf writes; the second resize cuts it off again.
    text.resize(n + 1);
    vsnprintf(text.data(), text.size(), format, ap);
    text.resize(n);
  }
  return text;
}

}  // namespace

void logMessage(const char* format, ...) {
  int savedErrno = errno;
  va_list ap;
  va_start(ap, format);
  std::string text = formatted(format, ap);
  va_end(ap);
  // Formatting may have changed errno, and logLine saves whatever it finds on entry, so the
  // caller's value must be back before the call.
  errno = savedErrno;
  logLine(LogFields{}, text);
}

void logMessage(const LogFields& fields, const char* format, ...) {
  int savedErrno = errno;
  va_list ap;
  va_start(ap, format);
  std::string text = formatted(format, ap);
  va_end(ap);
  errno = savedErrno;
  logLine(fields, text);
}

void setLogProcessName(std::string name) {
  std::lock_guard<std::mutex> lock(logMutex());
  processName() = std::move(name);
}

void setLogSinkForTesting(std::function<void(const std::string&)> s) {
  std::lock_guard<std::mutex> lock(logMutex());
  // An empty function must not be wrapped: the lambda around it would count as a set sink and
  // throw bad_function_call at the first line.
  if (s) {
    sink() = [s = std::move(s)](const std::string& message, const LogFields&) { s(message); };
  } else {
    sink() = nullptr;
  }
}

void setLogFieldsSinkForTesting(LogSink s) {
  std::lock_guard<std::mutex> lock(logMutex());
  sink() = std::move(s);
}

}  // namespace tolvern
