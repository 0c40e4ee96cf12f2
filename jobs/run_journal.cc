/*
 * Keeps the history of runs as a text file of checksummed, tab-separated lines, one for a run's
 * start and one for its end, paired by run id. Plain appends share a flock on a separate lock
 * file, while recording a guarded start and rewriting take it exclusively; the journal itself
 * cannot carry the lock, as a rewrite replaces it. Each writer also holds one byte of the lock
 * file, at the offset of its runner id, which shows others that it is alive. A side index of
 * unended starts lets a new start read just the journal's newest part.
 */
#include "jobs/run_journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/random.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "platform/atomic_file.h"
#include "platform/checked_directory.h"
#include "platform/checksummed_line.h"
#include "platform/fd_io.h"
#include "platform/paths.h"

namespace tolvern {
namespace {

constexpr const char* kStartWord = "start";
constexpr const char* kEndWord = "end";
// The leading word is counted, so parseStart may read f[1] to f[8]. A new field needs this count,
// the parser and formatRunRecord changed together, and lines in the old form are then refused.
constexpr size_t kStartFields = 9;  // before the checksum
constexpr size_t kEndFields = 7;

// Call it right after the failing call, before anything else can change errno.
std::string errnoText(const std::string& what) { return what + ": " + strerror(errno); }

// ---- Fields ----------------------------------------------------------------

std::string hex64(uint64_t value) {
  char buffer[17];
  snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value));
  return buffer;
}

// Fixed notation, because parseDate takes no exponent. What is finer than a microsecond is lost:
// 1000.0000004 reads back as 1000.
std::string dateText(double seconds) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, "%.6f", seconds);
  return buffer;
}

// The whole text has to be the number: "", "+5", "12x" and values too large for the type are
// refused. After false *out must not be used, as "12x" leaves 12 in it.
template <typename Number>
bool parseNumber(std::string_view text, Number* out, int base = 10) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, base);
  return ec == std::errc() && ptr == end;
}

// Exactly the 16 digits hex64 writes, so a shortened id is not taken for a smaller one.
bool parseHex64(std::string_view text, uint64_t* out) {
  return text.size() == 16 && parseNumber(text, out, 16);
}

bool parseDate(std::string_view text, double* out) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, *out, std::chars_format::fixed);
  // from_chars also accepts "inf" and "nan", which no date or duration here may be.
  return ec == std::errc() && ptr == end && std::isfinite(*out);
}

// These names are what the journal stores. Renaming one makes older end lines unreadable, and
// their runs would then look as if they had not ended.
constexpr std::pair<RunOutcome, const char*> kResultNames[] = {
    {RunOutcome::Succeeded, "succeeded"},   {RunOutcome::Failed, "failed"},
    {RunOutcome::Killed, "killed"},         {RunOutcome::NotStarted, "not-started"},
    {RunOutcome::Stopped, "stopped"},       {RunOutcome::Interrupted, "interrupted"},
};

bool parseResult(std::string_view text, RunOutcome* out) {
  for (const auto& [result, name] : kResultNames) {
    if (text == name) {
      *out = result;
      return true;
    }
  }
  return false;
}

// Empty fields are kept: "a", two tabs and "b" give three fields. The views point into `line`,
// which must outlive them.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return fields;
    start = tab + 1;
  }
}

// The fields of a line whose checksum holds; empty when it does not.
std::vector<std::string_view> checkedFields(std::string_view line) {
  const std::optional<std::string_view> body = checkedBody(line);
  // Empty cannot be confused with a good line, since splitTabs returns at least one field.
  if (!body) return {};
  return splitTabs(*body);
}

// The size is tested first, which makes the indexing valid. The word in f[0] is left to the
// caller, and after false `start` may be half filled.
bool parseStart(const std::vector<std::string_view>& f, RunStart* start) {
  return f.size() == kStartFields && parseHex64(f[1], &start->runID) &&
         parseHex64(f[2], &start->runnerID) && parseNumber(f[3], &start->runnerPid) &&
         parseNumber(f[4], &start->runnerStartTime) && parseDate(f[5], &start->startDate) &&
         parseDate(f[6], &start->previousStartDate) && unescapeField(f[7], &start->jobID) &&
         unescapeField(f[8], &start->jobName);
}

bool parseEnd(const std::vector<std::string_view>& f, RunEnd* end) {
  return f.size() == kEndFields && parseHex64(f[1], &end->runID) &&
         parseDate(f[2], &end->endDate) && parseResult(f[3], &end->result) &&
         parseNumber(f[4], &end->exitStatus) && parseNumber(f[5], &end->signal) &&
         parseDate(f[6], &end->pausedSeconds);
}

// Puts each end directly behind its start, whatever lines lay between them before; readers pair by
// id, so nothing is lost by that.
std::string formatRuns(const std::vector<RunRecord>& runs) {
  std::string text;
  for (const RunRecord& run : runs) {
    text += formatRunRecord(run.start);
    if (run.end) text += formatRunRecord(*run.end);
  }
  return text;
}

// ---- Files -----------------------------------------------------------------

/// Makes the journal's directory (and its parents) 0755 when missing.
bool makeDirectory(const std::string& path, std::string* error) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return true;
  const std::string dir = path.substr(0, slash);
  // Makes one level after another: for /var/lib/tolvern/runs it tries /var, /var/lib and
  // /var/lib/tolvern. Starting at 1 skips the root's slash, and EEXIST is fine, also when another
  // process was quicker.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = errnoText("cannot create " + part);
      return false;
    }
  }
  return true;
}

/// Opens `path` with `flags` (O_NOFOLLOW, O_CLOEXEC added) and checks it;
/// on failure *error says why and *missing whether there was no file.
UniqueFd openChecked(const std::string& path, int flags, mode_t mode, bool* missing,
                     std::string* error) {
  *missing = false;
  // O_NONBLOCK keeps a FIFO at this path from holding up the open before the checks below can
  // refuse it, and O_NOFOLLOW fails on a symbolic link as the last part.
  UniqueFd fd(open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (!fd) {
    *missing = errno == ENOENT;
    *error = path + ": " + describeOpenFailure(errno);
    return fd;
  }
  struct stat st;
  // Asked of the open descriptor and not of the path, so the file checked is the very one that is
  // used.
  if (fstat(fd.get(), &st) != 0) {
    *error = errnoText(path);
    return UniqueFd();
  }
  std::string why;
  if (!isTrustedFile(st, &why)) {
    *error = path + ": refusing it: " + why;
    return UniqueFd();
  }
  return fd;
}

bool lockWhole(int fd, int operation, const std::string& path, std::string* error) {
  // Waits as long as another holder keeps the lock; a signal merely restarts the wait.
  while (flock(fd, operation) != 0) {
    if (errno != EINTR) {
      *error = errnoText("cannot lock " + path);
      return false;
    }
  }
  return true;
}

/// Writes `record` with one write(), after a line end when the file (whose
/// attributes are `st`) does not end with one (a record torn before).
bool appendRecord(int fd, const struct stat& st, std::string_view record, off_t* size,
                  std::string* error, const std::string& path) {
  // The size handed back is that in `st` plus this text, so it is exact only while nobody else
  // appends, as under the exclusive flock. The index relies on that.
  std::string text;
  if (st.st_size > 0) {
    char last = '\n';
    // Without the line end the new record would join the torn one and both would fail their
    // checksum. If the last byte cannot be read, none is added.
    if (pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') text += '\n';
  }
  text += record;
  ssize_t n;
  do {
    n = write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(text.size())) {
    // A short write sets no errno, so a full disk is assumed for the message. The part written
    // stays in the file, and the next append closes it off with a line end.
    if (n >= 0) errno = ENOSPC;
    *error = errnoText("cannot append to " + path);
    return false;
  }
  *size = st.st_size + static_cast<off_t>(text.size());
  return true;
}

bool appendRecord(int fd, std::string_view record, off_t* size, std::string* error,
                  const std::string& path) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errnoText(path);
    return false;
  }
  return appendRecord(fd, st, record, size, error, path);
}

/// Holds a flock of `fd` until destroyed.
class FlockHold {
 public:
  // A lock that could not be had leaves held() false and *error set; callers have to ask before
  // going on.
  FlockHold(int fd, int operation, const std::string& path, std::string* error)
      : fd_(fd), held_(lockWhole(fd, operation, path, error)) {}
  ~FlockHold() {
    // Needed because a writer keeps its lock file open between calls: without this the flock would
    // last as long as the descriptor.
    if (held_) flock(fd_, LOCK_UN);
  }
  FlockHold(const FlockHold&) = delete;
  FlockHold& operator=(const FlockHold&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_;
};

/// The journal, for appending (created when missing) or for reading.
UniqueFd openJournal(const std::string& path, bool forAppending, bool* missing,
                     std::string* error) {
  // Read too when appending: the writer looks at the last byte.
  int flags = forAppending ? (O_RDWR | O_APPEND | O_CREAT) : O_RDONLY;
  // For reading nothing is created, so a journal that is not there is told through *missing.
  return openChecked(path, flags, 0644, missing, error);
}

uint64_t randomRunnerID() {
  uint64_t value = 0;
  // GRND_NONBLOCK fails rather than waits when the kernel's random pool is not ready yet; process
  // id and time then keep ids apart.
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value))
    value = (static_cast<uint64_t>(getpid()) << 32) ^ static_cast<uint64_t>(time(nullptr)) ^
            static_cast<uint64_t>(random());
  // Within the range a lock's offset may take, never 0.
  value &= (uint64_t{1} << 62) - 1;
  return value ? value : 1;
}

// The runner's id is the offset of its byte. A lock may lie beyond the end of the file, so the
// lock file need not grow. The zeroed l_pid is required for open file description locks.
struct flock byteLock(short type, uint64_t runnerID) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(runnerID);
  lock.l_len = 1;
  return lock;
}

// ---- Index of the runs without an end ---------------------------------------

constexpr const char* kIndexWord = "index";
constexpr size_t kIndexFields = 7;  // before the checksum
// An index this large holds far more runs than could run at once.
constexpr size_t kLargestIndexBytes = 16 * 1024 * 1024;

/// The starts without an end of the journal `device`/`inode` at `size`.
struct UnendedIndex {
  dev_t device = 0;
  ino_t inode = 0;
  // How far into the journal `runs` is complete; what lies beyond still has to be applied.
  off_t size = 0;
  std::vector<RunStart> runs;
};

// A header line naming the journal, its size, the number of starts and the
// checksum of the lines that follow it, then each start's own record.
std::string formatIndex(const UnendedIndex& index) {
  // The records come first because the header holds their checksum and count. A body cut short, or
  // left from another index, thus does not fit its header.
  std::string body;
  for (const RunStart& run : index.runs) body += formatRunRecord(run);
  char crc[16];
  snprintf(crc, sizeof crc, "%08x", crc32(body));
  return withChecksum(std::string(kIndexWord) + '\t' + std::to_string(index.device) + '\t' +
                      std::to_string(index.inode) + '\t' + std::to_string(index.size) + '\t' +
                      std::to_string(index.runs.size()) + '\t' + crc) +
         body;
}

// The index in `text`, when all of it checks out.
std::optional<UnendedIndex> parseIndex(std::string_view text) {
  const size_t newline = text.find('\n');
  // Also the way out for a new or emptied index file.
  if (newline == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> f = checkedFields(text.substr(0, newline));
  const std::string_view body = text.substr(newline + 1);
  UnendedIndex index;
  size_t count = 0;
  uint32_t bodyCrc = 0;
  // Once the header's own checksum is taken off, six fields are left, f[0] to f[5], the last being
  // the checksum of the body.
  if (f.size() != kIndexFields - 1 || f[0] != kIndexWord || !parseNumber(f[1], &index.device) ||
      !parseNumber(f[2], &index.inode) || !parseNumber(f[3], &index.size) ||
      !parseNumber(f[4], &count) || f[5].size() != 8 || !parseNumber(f[5], &bodyCrc, 16) ||
      crc32(body) != bodyCrc)
    return std::nullopt;
  for (size_t start = 0; start < body.size();) {
    const size_t end = std::min(body.find('\n', start), body.size());
    std::vector<std::string_view> fields = checkedFields(body.substr(start, end - start));
    start = end + 1;
    RunStart run;
    // One bad line refuses the whole index, where the journal's readers skip it: the index can be
    // rebuilt, and a start missing from it could let a job run twice at once.
    if (fields.empty() || fields[0] != kStartWord || !parseStart(fields, &run)) return std::nullopt;
    index.runs.push_back(std::move(run));
  }
  if (index.runs.size() != count) return std::nullopt;
  return index;
}

// Takes the starts and ends of `tail` (whole lines of the journal, in
// order) into `unended`.
void applyTail(std::string_view tail, std::vector<RunStart>* unended) {
  for (size_t start = 0; start < tail.size();) {
    const size_t newline = std::min(tail.find('\n', start), tail.size());
    const std::string_view line = tail.substr(start, newline - start);
    start = newline + 1;
    // An index written behind a torn record ends in mid-line. The next append begins with a line
    // end, so the tail then starts with an empty line.
    if (line.empty()) continue;
    std::vector<std::string_view> fields = checkedFields(line);
    RunStart runStart;
    RunEnd runEnd;
    if (!fields.empty() && fields[0] == kStartWord && parseStart(fields, &runStart)) {
      // A start already known from the index or from earlier in the tail is not added twice.
      const bool known = std::any_of(unended->begin(), unended->end(), [&](const RunStart& run) {
        return run.runID == runStart.runID;
      });
      if (!known) unended->push_back(std::move(runStart));
    } else if (!fields.empty() && fields[0] == kEndWord && parseEnd(fields, &runEnd)) {
      // Start A, start B and end A leave B. An end whose start is not in the list changes nothing.
      std::erase_if(*unended, [&](const RunStart& run) { return run.runID == runEnd.runID; });
    }
  }
}

bool preadAll(int fd, off_t from, size_t count, std::string* out) {
  out->assign(count, '\0');
  size_t done = 0;
  while (done < count) {
    ssize_t got = pread(fd, out->data() + done, count - done, from + static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    // Reaching the end of the file early is no failure; the text is just shorter than asked for.
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  out->resize(done);
  return true;
}

}  // namespace

// The text is static, so callers may keep the pointer. "unknown" is not in the table, so
// parseResult would refuse an end line written with it.
const char* runOutcomeName(RunOutcome result) {
  for (const auto& [value, name] : kResultNames)
    if (value == result) return name;
  return "unknown";
}

// The order must match the indexes in parseStart. withChecksum closes the line as well, which is
// why records can simply be put end to end.
std::string formatRunRecord(const RunStart& s) {
  return withChecksum(std::string(kStartWord) + '\t' + hex64(s.runID) + '\t' + hex64(s.runnerID) +
                      '\t' + std::to_string(s.runnerPid) + '\t' + std::to_string(s.runnerStartTime) +
                      '\t' + dateText(s.startDate) + '\t' + dateText(s.previousStartDate) + '\t' +
                      escapedField(s.jobID) + '\t' + escapedField(s.jobName));
}

std::string formatRunRecord(const RunEnd& e) {
  return withChecksum(std::string(kEndWord) + '\t' + hex64(e.runID) + '\t' + dateText(e.endDate) +
                      '\t' + runOutcomeName(e.result) + '\t' + std::to_string(e.exitStatus) + '\t' +
                      std::to_string(e.signal) + '\t' + dateText(e.pausedSeconds));
}

// Returns the runs in the order of their starts and counts unusable lines instead of failing, so
// one damaged line costs no other run.
std::vector<RunRecord> parseRunJournal(std::string_view text, size_t* skipped) {
  std::vector<RunRecord> runs;
  // Holds positions and not pointers, since `runs` moves its elements as it grows.
  std::map<uint64_t, size_t> byID;
  size_t bad = 0;
  size_t start = 0;
  while (start < text.size()) {
    // A last line without its line end is taken on its checksum alone: only
    // the line end can be missing from a record that passes it.
    size_t newline = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, newline - start);
    start = newline + 1;
    if (line.empty()) continue;
    std::vector<std::string_view> fields = checkedFields(line);
    RunStart runStart;
    RunEnd runEnd;
    if (!fields.empty() && fields[0] == kStartWord && parseStart(fields, &runStart)) {
      // With two starts of one id the first stands, and the second counts as skipped.
      if (!byID.emplace(runStart.runID, runs.size()).second) {
        ++bad;
        continue;
      }
      runs.push_back(RunRecord{std::move(runStart), std::nullopt});
    } else if (!fields.empty() && fields[0] == kEndWord && parseEnd(fields, &runEnd)) {
      auto found = byID.find(runEnd.runID);
      // An end without an earlier start, or a second end for the same run, is counted as skipped;
      // the first end stands.
      if (found == byID.end() || runs[found->second].end) {
        ++bad;
        continue;
      }
      runs[found->second].end = runEnd;
    } else {
      ++bad;
    }
  }
  if (skipped) *skipped = bad;
  return runs;
}

std::vector<RunStart> unendedRunsOf(std::string_view text, std::string_view jobID) {
  // The id as it appears in a line, between tabs. It serves as a cheap filter before the checksum
  // is computed; a job "7" also matches a process id of 7, so the parsed jobID is compared again
  // below.
  const std::string jobField = '\t' + escapedField(jobID) + '\t';
  const std::string_view startPrefix = "start\t", endPrefix = "end\t";
  std::vector<RunStart> unended;
  std::map<uint64_t, size_t> byID;  // every start of the job taken, ended or not
  std::vector<bool> ended;
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, newline - start);
    start = newline + 1;
    if (line.substr(0, startPrefix.size()) == startPrefix) {
      if (line.find(jobField) == std::string_view::npos) continue;
      std::vector<std::string_view> fields = checkedFields(line);
      RunStart runStart;
      if (fields.empty() || fields[0] != kStartWord || !parseStart(fields, &runStart) ||
          runStart.jobID != jobID || byID.count(runStart.runID))
        continue;
      byID.emplace(runStart.runID, unended.size());
      unended.push_back(std::move(runStart));
      ended.push_back(false);
    } else if (!byID.empty() && line.substr(0, endPrefix.size()) == endPrefix) {
      uint64_t runID = 0;
      // Looks at the bare id first: only the end of a run still open here is worth its checksum. A
      // line cut short gives fewer than 16 digits and is refused.
      if (!parseHex64(line.substr(endPrefix.size(), 16), &runID)) continue;
      auto found = byID.find(runID);
      if (found == byID.end() || ended[found->second]) continue;
      std::vector<std::string_view> fields = checkedFields(line);
      RunEnd runEnd;
      if (!fields.empty() && fields[0] == kEndWord && parseEnd(fields, &runEnd))
        ended[found->second] = true;
    }
  }
  std::vector<RunStart> result;
  for (size_t i = 0; i < unended.size(); ++i)
    if (!ended[i]) result.push_back(std::move(unended[i]));
  return result;
}

std::vector<RunRecord> compactedRuns(const std::vector<RunRecord>& runs, size_t keptFinished) {
  size_t finished = 0;
  for (const RunRecord& run : runs) finished += run.end ? 1 : 0;
  // Compared before subtracting, as the unsigned difference would wrap. With 5 finished runs and 3
  // to keep, the first 2 finished ones go; runs without an end stay and do not count.
  size_t toDrop = finished > keptFinished ? finished - keptFinished : 0;
  std::vector<RunRecord> kept;
  for (const RunRecord& run : runs) {
    if (run.end && toDrop > 0) {
      --toDrop;
      continue;
    }
    kept.push_back(run);
  }
  return kept;
}

// ---- RunJournal ------------------------------------------------------------

RunJournal::RunJournal(std::string path) : path_(std::move(path)) {}

std::string RunJournal::defaultPath() { return systemPath("/var/lib/tolvern/runs"); }

UniqueFd RunJournal::openLockFile(std::string* error) const {
  if (!makeDirectory(path_, error)) return UniqueFd();
  bool missing = false;
  // Each call opens the file anew, and locks belong to that opening, so two users within one
  // process exclude each other too. With mode 0600 an ordinary user cannot take the lock on
  // another's journal, though the journal is readable.
  return openChecked(lockPath(), O_RDWR | O_CREAT, 0600, &missing, error);
}



RunWriter RunJournal::openWriter(std::string* error) const {
  RunWriter writer;
  UniqueFd fd = openLockFile(error);
  if (!fd) return writer;
  const uint64_t id = randomRunnerID();
  struct flock byte = byteLock(F_WRLCK, id);
  // Does not wait: a byte already held means that id is in use, and the writer is returned without
  // its lock file.
  if (fcntl(fd.get(), F_OFD_SETLK, &byte) != 0) {
    *error = errnoText("cannot lock a runner's byte of " + lockPath());
    return writer;
  }
  writer.path_ = path_;
  // Keeping this descriptor open is what holds the byte. The kernel lets go of it when the
  // descriptor is closed, also when the process crashes.
  writer.lockFd_ = std::move(fd);
  writer.runnerID_ = id;
  return writer;
}

// To be called with the flock held. On success *st is fresh, and the append needs that to find the
// last byte and the new size.
bool RunWriter::haveJournal(struct stat* st, std::string* error) {
  // Under the lock a rewrite has either replaced the file already (the one
  // held open then has no name left) or waits until this append is over.
  if (journalFd_ && fstat(journalFd_.get(), st) == 0 && st->st_nlink != 0) return true;
  bool missing = false;
  journalFd_ = openJournal(path_, true, &missing, error);
  if (!journalFd_) return false;
  if (fstat(journalFd_.get(), st) != 0) {
    *error = errnoText(path_);
    journalFd_.reset();
    return false;
  }
  return true;
}

// Takes the shared flock: O_APPEND puts each write at the end, so writers need to keep out
// rewrites and guarded starts but not one another.
bool RunWriter::append(std::string_view record, UniqueFd* flush, off_t* size,
                       std::string* error) {
  FlockHold shared(lockFd_.get(), LOCK_SH, path_ + ".lock", error);
  if (!shared.held()) return false;
  struct stat st;
  if (!haveJournal(&st, error)) return false;
  if (!appendRecord(journalFd_.get(), st, record, size, error, path_)) {
    journalFd_.reset();
    return false;
  }
  // Nothing is flushed here. The caller gets a copy, so it can flush after the flock is released,
  // even if a later append reopens the journal. The record counts as appended though the copy may
  // fail.
  flush->reset(fcntl(journalFd_.get(), F_DUPFD_CLOEXEC, 0));
  return true;
}

RunWriter::StartRecord RunWriter::appendStart(const RunStart& start, UniqueFd* flush, off_t* size,
                                              RunStart* running, std::string* error) {
  // Looking for another run and appending this one must be a single step: under a shared lock two
  // runners could both find nothing and both start the job.
  FlockHold exclusive(lockFd_.get(), LOCK_EX, path_ + ".lock", error);
  if (!exclusive.held()) return StartRecord::Failed;
  struct stat st;
  if (!haveJournal(&st, error)) return StartRecord::Failed;
  if (static_cast<size_t>(st.st_size) > RunJournal::kLargestReadBytes) {
    *error = path_ + ": refusing it: it holds " + std::to_string(st.st_size) +
             " bytes, more than a journal of runs can";
    return StartRecord::Failed;
  }
  std::optional<std::vector<RunStart>> unended = unendedRuns(st, error);
  if (!unended) return StartRecord::Failed;
  for (const RunStart& other : *unended) {
    if (other.jobID != start.jobID || other.runnerID == runnerID_) continue;
    // Looked at through this writer's own lock file: its own byte does not
    // show, every other runner's held byte does.
    struct flock byte = byteLock(F_WRLCK, other.runnerID);
    // F_UNLCK means nobody holds the byte: that runner is gone and its unended run stands in
    // nobody's way. If the lock cannot be queried, the run is taken as still going.
    if (fcntl(lockFd_.get(), F_OFD_GETLK, &byte) == 0 && byte.l_type == F_UNLCK) continue;
    *running = other;
    // Nothing was appended, so the journal's size is unchanged. Saving the index anyway spares the
    // next start the tail just read.
    writeIndex(st, st.st_size, *unended);
    return StartRecord::RunningElsewhere;
  }
  if (!appendRecord(journalFd_.get(), st, formatRunRecord(start), size, error, path_)) {
    journalFd_.reset();
    return StartRecord::Failed;
  }
  unended->push_back(start);
  // If the append fails this is not reached; the old index stays valid, since its tail is simply
  // read again.
  writeIndex(st, *size, *unended);
  flush->reset(fcntl(journalFd_.get(), F_DUPFD_CLOEXEC, 0));
  return StartRecord::Appended;
}

std::optional<std::vector<RunStart>> RunWriter::unendedRuns(const struct stat& st,
                                                            std::string* error) {
  std::optional<UnendedIndex> index;
  // Trouble with the index is not an error: `why` is dropped and the journal is read from its
  // start instead.
  if (!indexFd_) {
    bool missing = false;
    std::string why;
    indexFd_ = openChecked(path_ + ".running", O_RDWR | O_CREAT, 0600, &missing, &why);
  }
  struct stat indexSt;
  std::string text;
  if (indexFd_ && fstat(indexFd_.get(), &indexSt) == 0 &&
      static_cast<size_t>(indexSt.st_size) <= kLargestIndexBytes &&
      preadAll(indexFd_.get(), 0, static_cast<size_t>(indexSt.st_size), &text))
    index = parseIndex(text);
  // Of this journal, and no larger than it: else rebuilt from its start.
  off_t from = 0;
  std::vector<RunStart> unended;
  // A rewrite gives the journal another inode, which voids the index. If it fits, with the index
  // at 4000 bytes and the journal at 4600, just the last 600 are read.
  if (index && index->device == st.st_dev && index->inode == st.st_ino && index->size <= st.st_size) {
    from = index->size;
    unended = std::move(index->runs);
  }
  if (!preadAll(journalFd_.get(), from, static_cast<size_t>(st.st_size - from), &text)) {
    *error = errnoText("cannot read " + path_);
    return std::nullopt;
  }
  applyTail(text, &unended);
  return unended;
}

void RunWriter::writeIndex(const struct stat& st, off_t size, const std::vector<RunStart>& unended) {
  if (!indexFd_) return;
  // In place: only a holder of the exclusive flock reads it, and one torn
  // by a crash fails its checksum.
  const std::string text = formatIndex(UnendedIndex{st.st_dev, st.st_ino, size, unended});
  // Written first and cut afterwards, to drop what is left of a longer earlier index. If either
  // fails the file is emptied, which parseIndex refuses.
  if (pwrite(indexFd_.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ftruncate(indexFd_.get(), static_cast<off_t>(text.size())) != 0)
    (void)!ftruncate(indexFd_.get(), 0);  // rebuilt by the next start
}

// For a single record without a RunWriter: opens lock file and journal for this one call, checks
// no other runner and does not flush.
bool RunJournal::append(std::string_view record, std::string* error) const {
  UniqueFd lock = openLockFile(error);
  if (!lock) return false;
  FlockHold shared(lock.get(), LOCK_SH, lockPath(), error);
  if (!shared.held()) return false;
  bool missing = false;
  UniqueFd fd = openJournal(path_, true, &missing, error);
  off_t size = 0;
  return fd && appendRecord(fd.get(), record, &size, error, path_);
}

std::optional<RunJournal::Exclusive> RunJournal::lockExclusively(std::string* error) const {
  Exclusive exclusive(path_);
  // The flock is not released by hand; it lasts until the returned object closes this descriptor.
  exclusive.lockFd_ = openLockFile(error);
  if (!exclusive.lockFd_ || !lockWhole(exclusive.lockFd_.get(), LOCK_EX, lockPath(), error))
    return std::nullopt;
  return exclusive;
}

namespace {

// The runs of the journal at `path` (none when there is no file); *size
// gets the size read.
std::optional<std::vector<RunRecord>> readRunsAt(const std::string& path, off_t* size,
                                                 std::string* error) {
  bool missing = false;
  UniqueFd fd = openJournal(path, false, &missing, error);
  // No journal yet means no runs, so the message left by the failed open is cleared.
  if (!fd && missing) {
    error->clear();
    *size = 0;
    return std::vector<RunRecord>();
  }
  if (!fd) return std::nullopt;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *error = errnoText(path);
    return std::nullopt;
  }
  if (static_cast<size_t>(st.st_size) > RunJournal::kLargestReadBytes) {
    *error = path + ": refusing it: it holds " + std::to_string(st.st_size) +
             " bytes, more than a journal of runs can";
    return std::nullopt;
  }
  // The size is taken from the text and not from `st`, since without a lock the file may have
  // grown in between.
  std::string text = readToEnd(fd.get());
  *size = static_cast<off_t>(text.size());
  return parseRunJournal(text);
}

}  // namespace

std::optional<std::vector<RunRecord>> RunJournal::Exclusive::read(std::string* error) {
  return readRunsAt(path_, &size_, error);
}

// Shares the lock with plain appends and other readers, and waits for a start or a rewrite to
// finish.
std::optional<std::vector<RunRecord>> RunJournal::readRuns(std::string* error) const {
  UniqueFd lock = openLockFile(error);
  if (!lock) return std::nullopt;
  FlockHold shared(lock.get(), LOCK_SH, lockPath(), error);
  if (!shared.held()) return std::nullopt;
  off_t size = 0;
  return readRunsAt(path_, &size, error);
}

// Neither needs nor creates the lock file. A record caught while it is being written fails its
// checksum and is left out.
std::optional<std::vector<RunRecord>> RunJournal::readUnlocked(std::string* error) const {
  off_t size = 0;
  return readRunsAt(path_, &size, error);
}

bool RunJournal::Exclusive::runnerIsAlive(uint64_t runnerID) const {
  struct flock byte = byteLock(F_WRLCK, runnerID);
  // A byte that cannot be looked at is taken as held: a run is never called
  // interrupted on a guess.
  if (fcntl(lockFd_.get(), F_OFD_GETLK, &byte) != 0) return true;
  return byte.l_type != F_UNLCK;
}

bool RunJournal::Exclusive::append(std::string_view record, std::string* error) {
  bool missing = false;
  UniqueFd fd = openJournal(path_, true, &missing, error);
  // size_ already counts the record when the flush below fails, as it is in the file by then.
  if (!fd || !appendRecord(fd.get(), record, &size_, error, path_)) return false;
  if (fdatasync(fd.get()) != 0) {
    *error = errnoText("cannot flush " + path_);
    return false;
  }
  return true;
}

bool RunJournal::Exclusive::replace(const std::vector<RunRecord>& runs, std::string* error) {
  std::string text = formatRuns(runs);
  // The replacement is a new file, so writers that hold the old one open find its link count at 0
  // and reopen. It must happen under the exclusive flock, or their appends could go to the old
  // file.
  if (!writeFileAtomically(path_, text, 0644, error)) return false;
  size_ = static_cast<off_t>(text.size());
  return true;
}

bool RunJournal::compactIfLarge(std::string* error) const {
  std::optional<Exclusive> exclusive = lockExclusively(error);
  if (!exclusive) return false;
  // Comes before the size test because it is read() that sets the size. The lock is held from here
  // through the rewrite, so no append falls in between.
  std::optional<std::vector<RunRecord>> runs = exclusive->read(error);
  if (!runs) return false;
  if (static_cast<size_t>(exclusive->size()) <= kCompactAboveBytes) return true;
  // Only runs that could be parsed are written back, so damaged lines disappear with the rewrite.
  return exclusive->replace(compactedRuns(*runs, kKeptFinishedRuns), error);
}

}  // namespace tolvern
