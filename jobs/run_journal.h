// The run journal: a small append-only file of the tool's own
// (systemPath("/var/lib/tolvern/runs")) with one record for each start of a
// job's process and one for its end, so that a run whose runner (the
// daemon, -X, -x) was killed in its middle is still known afterwards, and
// each run has a structured record: job, start, end, result, exit status or
// signal, time paused.
//
// Format: one line a record, its fields separated by tabs, the last field
// the CRC-32 of everything before the tab that precedes it, as 8 lowercase
// hex digits:
//   start <run> <runner> <pid> <pid start> <start date> <previous start> <job id> <job name> <crc>
//   end   <run> <end date> <result> <exit status> <signal> <seconds paused> <crc>
// <run> and <runner> are 16 hex digits; dates are seconds since the
// reference instant with six decimals; <pid start> is the runner's start
// time in clock ticks since boot; <previous start> is the job's last start
// before this run (what an interrupted run gives back to the job); texts
// are percent-escaped (%, control bytes). A record torn by a power loss or a
// full disk, or otherwise damaged, fails its checksum and is skipped, never
// taken as whole (only its line end can be missing from a record that
// passes); the writer starts a new line when the file does not end with
// one, so a torn record never swallows the next.
//
// Liveness: each runner's RunWriter holds an open-file-description lock on
// the byte at offset <runner> of the lock file "<journal>.lock" for as long
// as it may record ends; the kernel drops it when the runner's process has
// ended (every thread of it), however it ended, or the writer is gone. A
// start without an end whose runner's byte is not locked was interrupted.
// That needs no process table: a reused process id, another pid namespace or
// a restart inside the same process cannot make a runner look alive or gone.
// The pid and its start time are kept for the log and for people.
//
// Concurrency: appends take the lock file's flock shared (the flock and the
// byte locks do not meet), each record one write() with O_APPEND, and a
// writer that kept a journal open that was replaced since opens the new
// one; whoever reads the journal to act on it or rewrites it holds the
// flock exclusively (RunJournal::Exclusive), so no append falls between its
// read and its rewrite, and no two runners recover one run.
//
// Bound: once the file is larger than kCompactAboveBytes it is rewritten
// (atomically) with every run that has not ended and the newest
// kKeptFinishedRuns that have.
//
// Index: a start looks for a run of its job without an end through
// "<journal>.running", the starts without an end as of a size of the
// journal, so it reads only what was appended since, never the whole
// journal. Each start brings it up to date in place, under the exclusive
// flock (the only time it is read); it is checksummed as a whole, and one
// that does not check out, or is of another journal (a compacted one), is
// rebuilt from the journal.
//
// Files: the directory is made 0755 when missing; the journal (0644) and
// its lock file (0600) are opened with O_NOFOLLOW and O_CLOEXEC and refused
// unless regular, with one link, not writable by group or others, and owned
// by root (or, in a process that is not root, by its own user).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

namespace tolvern {

/// How a run ended.
enum class RunOutcome {
  Succeeded,    ///< its program ended with status 0
  Failed,       ///< ended with a non-zero status (exitStatus)
  Killed,       ///< ended by a signal (signal)
  NotStarted,   ///< its program never ran: the launch failed, or -j said so
  Stopped,      ///< ended after its runner asked it to (exitStatus or signal)
  Interrupted,  ///< its runner ended before the run did; recorded by another
};

/// The journal's word for `result` ("succeeded", "failed", ...).
const char* runOutcomeName(RunOutcome result);

struct RunStart {
  uint64_t runID = 0;
  uint64_t runnerID = 0;
  pid_t runnerPid = 0;
  uint64_t runnerStartTime = 0;
  double startDate = 0;          ///< seconds since the reference instant
  double previousStartDate = 0;  ///< the job's last start before this run
  std::string jobID;
  std::string jobName;
};

struct RunEnd {
  uint64_t runID = 0;
  double endDate = 0;
  RunOutcome result = RunOutcome::Succeeded;
  int exitStatus = -1;  ///< -1 when it did not exit
  int signal = 0;       ///< 0 when no signal ended it
  double pausedSeconds = 0;
};

/// One run: its start and, once recorded, its end.
struct RunRecord {
  RunStart start;
  std::optional<RunEnd> end;
};

/// A record's line, ending in '\n'.
std::string formatRunRecord(const RunStart& start);
std::string formatRunRecord(const RunEnd& end);

/// The runs of a journal's text in the order of their starts, each end
/// matched to its start by run id. Lines that fail their checksum (torn ones
/// do) or do not parse are skipped (counted in *skipped), as are an end without
/// a start and a second start or end of one run.
std::vector<RunRecord> parseRunJournal(std::string_view text, size_t* skipped = nullptr);

/// The runs of the job `jobID` in `text` that have no end, as
/// parseRunJournal() finds them; only the lines that may be theirs are
/// checked, so it costs a scan of the text.
std::vector<RunStart> unendedRunsOf(std::string_view text, std::string_view jobID);

/// What the compaction keeps of `runs`: every run without an end, and the
/// last `keptFinished` runs with one; in their order.
std::vector<RunRecord> compactedRuns(const std::vector<RunRecord>& runs, size_t keptFinished);

/// A runner's writer of the journal: holds the runner's liveness byte (see
/// the top of this file) from RunJournal::openWriter() until it is
/// destroyed, and keeps the journal and its lock file open between appends.
class RunWriter {
 public:
  RunWriter() = default;
  uint64_t runnerID() const { return runnerID_; }
  /// False for a writer that could not be opened.
  explicit operator bool() const { return static_cast<bool>(lockFd_); }

  /// Appends `record` (one formatted line, or several) with one write()
  /// under the shared flock. *flush gets an fd of the journal, for a flush
  /// when the caller wants it, and *size the file's size after the write.
  /// False with *error.
  bool append(std::string_view record, UniqueFd* flush, off_t* size, std::string* error);

  /// What appendStart() did.
  enum class StartRecord { Appended, RunningElsewhere, Failed };

  /// Appends the start of a run unless the job runs elsewhere: a run of
  /// the same job without an end whose runner, another than this one, is
  /// alive; *running then gets that run's start and nothing is written.
  /// Read and written under the exclusive flock, so of runners starting
  /// one job at once exactly one records it (and may launch it). *flush
  /// and *size as for append(); Failed with *error.
  StartRecord appendStart(const RunStart& start, UniqueFd* flush, off_t* size, RunStart* running,
                          std::string* error);

 private:
  friend class RunJournal;
  /// Under the flock: journalFd_ open on the journal as it is now (opened
  /// again once replaced), its attributes in *st.
  bool haveJournal(struct stat* st, std::string* error);

  /// Under the exclusive flock: the starts without an end as the journal
  /// (whose attributes are `st`) holds them now, through the index (see the
  /// top of this file). Absent with *error when the journal cannot be read.
  std::optional<std::vector<RunStart>> unendedRuns(const struct stat& st, std::string* error);
  /// Under the exclusive flock: records `unended` as the journal's starts
  /// without an end at `size` (of the journal whose attributes are `st`).
  void writeIndex(const struct stat& st, off_t size, const std::vector<RunStart>& unended);

  std::string path_;
  UniqueFd lockFd_;
  UniqueFd journalFd_;  ///< the journal as last appended to; reopened once replaced
  UniqueFd indexFd_;    ///< "<journal>.running", once opened
  uint64_t runnerID_ = 0;
};

class RunJournal {
 public:
  /// Rewritten past this size...
  static constexpr size_t kCompactAboveBytes = 512 * 1024;
  /// ...keeping this many finished runs (about 250 bytes each).
  static constexpr size_t kKeptFinishedRuns = 1000;
  /// A journal larger than this is not read (it cannot be one of ours).
  static constexpr size_t kLargestReadBytes = 64 * 1024 * 1024;

  /// The journal at `path`, its lock file at `path` + ".lock". Nothing is
  /// opened yet.
  explicit RunJournal(std::string path);
  /// systemPath("/var/lib/tolvern/runs").
  static std::string defaultPath();

  const std::string& path() const { return path_; }
  std::string lockPath() const { return path_ + ".lock"; }

  /// A new runner's writer, holding the byte of a random runner id; an
  /// empty one, with *error, when the lock file cannot be had or locked.
  RunWriter openWriter(std::string* error) const;

  /// Appends `record` once, as RunWriter::append() does, without a runner.
  bool append(std::string_view record, std::string* error) const;

  /// The runs as the file holds them now (none when there is no file), read
  /// beside the appends of runners (under the shared flock); absent with
  /// *error when it cannot be read or is refused.
  std::optional<std::vector<RunRecord>> readRuns(std::string* error) const;

  /// The journal held exclusively (see the top of this file) while it lives.
  class Exclusive {
   public:
    /// The runs as the file holds them now (none when there is no file);
    /// absent with *error when it cannot be read or is refused.
    std::optional<std::vector<RunRecord>> read(std::string* error);
    /// Whether the runner holds its liveness byte.
    bool runnerIsAlive(uint64_t runnerID) const;
    /// Appends `record` and flushes it. False with *error.
    bool append(std::string_view record, std::string* error);
    /// Replaces the journal with `runs` (atomically, flushed). False with
    /// *error, the journal then as it was.
    bool replace(const std::vector<RunRecord>& runs, std::string* error);
    /// The size of the journal as last read or written.
    off_t size() const { return size_; }

   private:
    friend class RunJournal;
    explicit Exclusive(std::string path) : path_(std::move(path)) {}
    std::string path_;  ///< the journal's (a copy: it may outlive the RunJournal)
    UniqueFd lockFd_;
    off_t size_ = 0;
  };

  /// The runs as the file holds them now, read without the lock, as anyone
  /// may (the journal is 0644; its lock file is root's alone): each record
  /// is one write, so at worst the last is seen torn (and skipped), and a
  /// rewrite replaces the file whole. None when there is no file; absent
  /// with *error when it cannot be read or is refused.
  std::optional<std::vector<RunRecord>> readUnlocked(std::string* error) const;

  /// The journal held exclusively; absent with *error when the lock file
  /// cannot be had or locked.
  std::optional<Exclusive> lockExclusively(std::string* error) const;

  /// Under the exclusive lock: when the journal is larger than
  /// kCompactAboveBytes, replaces it with compactedRuns(). False with
  /// *error when that was needed and failed.
  bool compactIfLarge(std::string* error) const;

 private:
  UniqueFd openLockFile(std::string* error) const;

  std::string path_;
};

}  // namespace tolvern
