// Queries over the process table for the daemon and the job controller: the
// snapshot fetch (`copySysctlData`), the descendant walk of a task
// (`ORVNChildProcessPIDs`), and stopping, continuing or signalling a job's
// whole process tree.
//
// The snapshot is read from /proc (see platform/process_table.h). Its query
// names keep the kernel's numbering: {CTL_KERN, KERN_PROC, KERN_PROC_ALL, 0}
// for every process, {CTL_KERN, KERN_PROC, KERN_PROC_UID, uid} for the
// processes whose effective user id is uid.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_table.h"

namespace tolvern {

class Task;

inline constexpr int kCtlKern = 1;
inline constexpr int kKernProc = 14;
inline constexpr int kKernProcAll = 0;
inline constexpr int kKernProcUid = 5;

/// Where the process table is read; "/proc" unless a test set another.
const std::string& procRoot();
void setProcRootForTesting(std::string root);

/// The snapshot for the query `name` (`nameLength` elements, as above),
/// newest process first. When `count` is given it receives the number of
/// records. On failure returns no snapshot and writes one of the messages
/// "Failed to get size: <reason>", "No info found for pid" to standard error
/// (an unknown query name fails as "Failed to get size: Invalid argument").
std::optional<std::vector<ProcessRecord>> copySysctlData(const int* name, unsigned nameLength,
                                                         size_t* count = nullptr);

/// The descendants of `pid` in `snapshot`: its children in snapshot order,
/// then their children grouped by parent in the order of the parents, and so
/// on down; `pid` itself excluded.
std::vector<pid_t> descendantPids(pid_t pid, const std::vector<ProcessRecord>& snapshot);

/// The descendants of the launched `task`'s process that run under this
/// process's real user id (as effective user id), breadth first as
/// descendantPids(). A process owned by another user hides its whole
/// subtree. Absent when the process table cannot be read.
std::optional<std::vector<pid_t>> ORVNChildProcessPIDs(const Task& task);

/// Stops `task` and every descendant (SIGSTOP), walking the tree again after
/// each round until a round finds no process it had not stopped yet, so a
/// process forking while the tree is being stopped cannot escape: such a
/// round is taken only once everything found shows as stopped, which takes
/// as long as the machine needs to let each one stop, up to `settleSeconds`.
/// `*whole` (when given) tells whether the tree is known to be stopped whole;
/// false when the table could not be read or a process had still not
/// stopped by then (it may yet fork a child the walk missed: calling again
/// stops whatever is new). Returns the descendants signalled, in the order
/// they were found; absent when the table could not be read (the task itself
/// is stopped anyway).
std::optional<std::vector<pid_t>> suspendProcessTree(Task& task, double settleSeconds = 5.0,
                                                     bool* whole = nullptr);

/// Continues `task` and every descendant (SIGCONT). Returns the descendants
/// signalled; absent when the table could not be read (the task itself is
/// continued anyway).
std::optional<std::vector<pid_t>> resumeProcessTree(Task& task);

/// Sends `signalNumber` to every descendant of `task` (not to the task) and
/// returns them; absent when the table could not be read. Signals to
/// processes that ended meanwhile fail silently.
std::optional<std::vector<pid_t>> signalDescendants(const Task& task, int signalNumber);

}  // namespace tolvern
