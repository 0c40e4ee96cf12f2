// A snapshot of the process table, read from /proc.
//
// Each record carries what the walks over the table need: the process id,
// its parent's id, the command name (at most 15 bytes, as the kernel keeps
// it), the real and effective user ids and the start time. Records are
// listed newest first (by start time, then by process id), the order the
// daemon-detection walk relies on. A process that ends while the table is
// read is left out; the snapshot is not one instant, but every record is
// consistent in itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvern {

struct ProcessRecord {
  pid_t pid = 0;
  pid_t parentPid = 0;
  std::string commandName;
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  /// Clock ticks since boot when the process started (/proc/PID/stat field
  /// 22); only its order matters.
  uint64_t startTime = 0;
  /// The one-letter state ("R", "S", "T", ...) when it was read.
  char state = '?';
};

/// What the descendant walks need of a process: its place in the tree, its
/// start time (which tells it from a later process with the same id) and its
/// state, all from /proc/PID/stat.
struct ProcessLink {
  pid_t pid = 0;
  pid_t parentPid = 0;
  uint64_t startTime = 0;
  char state = '?';
};

/// Which processes a snapshot holds.
struct ProcessFilter {
  /// Only processes with this effective user id; absent: all.
  std::optional<uid_t> effectiveUid;
};

/// Reads the table under `procRoot` ("/proc", or a fixture tree laid out
/// like it). Absent, with *error set when non-null, when the directory
/// cannot be read.
std::optional<std::vector<ProcessRecord>> readProcessTable(const std::string& procRoot,
                                                           ProcessFilter filter = {},
                                                           std::string* error = nullptr);

/// Reads one process's record; absent when it does not exist (any more) or
/// its files do not parse.
std::optional<ProcessRecord> readProcessRecord(const std::string& procRoot, pid_t pid);

/// The links of every process under `procRoot`, in the order of
/// readProcessTable(). Each process costs one open and one read of its stat
/// file and nothing on the heap beyond its entry. Absent, with *error set
/// when non-null, when the directory cannot be read.
std::optional<std::vector<ProcessLink>> readProcessLinks(const std::string& procRoot,
                                                         std::string* error = nullptr);

/// One process's link; absent when it does not exist (any more).
std::optional<ProcessLink> readProcessLink(const std::string& procRoot, pid_t pid);

/// Whether the process, in state 'D', is the parent of a vfork() (or a
/// clone() with CLONE_VFORK) waiting for its child to exec or end, as its
/// "wchan" file names the kernel function it sleeps in. Such a parent runs
/// nothing of its own until then. False when that cannot be read.
bool waitsForVforkChild(const std::string& procRoot, pid_t pid);

/// A file as the kernel names it: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
};

/// What tells which program a process runs and whether it holds a lock,
/// read through one /proc/PID directory, so that an id reused meanwhile
/// cannot mix two processes.
struct ProcessInspection {
  ProcessRecord record;
  /// The target of /proc/PID/exe (" (deleted)" appended once the file was
  /// replaced); absent when it cannot be read, as another user's process's
  /// cannot by anyone but root.
  std::optional<std::string> executable;
  /// One of its open files is `lockedFile` and holds an open file
  /// description lock for writing on it, as /proc/PID/fdinfo lists the locks
  /// taken through each open file. False also when its files cannot be read.
  bool holdsWriteLock = false;
};

/// Inspects process `pid` under `procRoot`; absent when it does not exist
/// (any more) or its stat and status files do not parse.
std::optional<ProcessInspection> inspectProcess(const std::string& procRoot, pid_t pid,
                                                const FileIdentity& lockedFile);

/// Whether the system's lock list (`procRoot`/locks, which anyone may read)
/// holds a granted open file description lock for writing on `file`. It
/// does not say by whom: those locks are listed with the process id -1.
bool lockListHoldsWriteLock(const std::string& procRoot, const FileIdentity& file);

/// Parses one lock as /proc/locks and /proc/PID/fdinfo write it ("1: OFDLCK
/// ADVISORY  WRITE -1 fe:00:1234 0 EOF"): true, with *file set, when it is
/// a granted (not waiting) open file description lock for writing.
bool parseOfdWriteLock(std::string_view text, FileIdentity* file);

/// Parses the text of /proc/PID/stat into *record (pid, command name, state,
/// parent, start time). The command name may hold spaces and parentheses, so
/// it ends at the last ')'. False when the text does not parse.
bool parseProcStat(std::string_view text, ProcessRecord* record);
bool parseProcStat(std::string_view text, ProcessLink* link);

/// Parses the "Uid:" line of /proc/PID/status into *record (real and
/// effective user ids). False when there is no such line.
bool parseProcStatusUids(std::string_view text, ProcessRecord* record);

}  // namespace tolvern
