#include "platform/process_queries.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <utility>

#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/task.h"

namespace tolvern {

namespace {

std::string& procRootStorage() {
  static std::string root = "/proc";
  return root;
}

// Whether `pid` can no longer start a process of its own before it is
// continued. Gone, a zombie or dead counts: it will not fork any more. So
// does the parent of a vfork() whose child is still to exec: it stops only
// once the child has, and the child, already in the table, is stopped too.
bool hasStopped(pid_t pid) {
  std::optional<ProcessLink> link = readProcessLink(procRoot(), pid);
  if (!link) return true;
  if (link->state == 'D') return waitsForVforkChild(procRoot(), pid);
  return link->state == 'T' || link->state == 't' || link->state == 'Z' || link->state == 'X';
}

// The descendants of `root` in `links` (newest first), breadth first as
// descendantPids() gives them. `admit(link)` decides for each process found
// whether it, and so what hangs below it, belongs to the result. Allocates
// a few arrays of the table's size, nothing per process.
template <typename Admit>
std::vector<pid_t> walkDescendants(pid_t root, const std::vector<ProcessLink>& links,
                                   Admit&& admit) {
  // (parent, index) for each process: sorted, the children of one parent
  // stand together in table order.
  std::vector<std::pair<pid_t, uint32_t>> byParent(links.size());
  for (uint32_t i = 0; i < byParent.size(); ++i) byParent[i] = {links[i].parentPid, i};
  std::sort(byParent.begin(), byParent.end());
  // A well-formed table is a tree; the marks only guard against a fixture
  // (or a torn read) with a cycle in it.
  std::vector<char> seen(links.size(), 0);
  std::vector<pid_t> result;
  // The result doubles as the queue of parents still to expand.
  pid_t parent = root;
  for (size_t next = 0;; parent = result[next++]) {
    auto group = std::equal_range(byParent.begin(), byParent.end(),
                                  std::pair<pid_t, uint32_t>{parent, 0},
                                  [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = group.first; it != group.second; ++it) {
      const ProcessLink& child = links[it->second];
      if (seen[it->second] || child.pid == root) continue;
      seen[it->second] = 1;
      if (admit(child)) result.push_back(child.pid);
    }
    if (next == result.size()) break;
  }
  return result;
}

// Whether the process of `link` (still the same one) runs with the
// effective user id `uid`. Read only for the processes the walk reaches.
bool runsAs(const ProcessLink& link, uid_t uid) {
  std::optional<ProcessRecord> record = readProcessRecord(procRoot(), link.pid);
  return record && record->startTime == link.startTime && record->effectiveUid == uid;
}

// Waits until every process of `pids` shows as stopped; false when the
// deadline passes first. A signalled process mostly stops before the first
// look; one that has not yet (a busy machine schedules it late) is looked at
// again after a pause that doubles from 50 us up to 20 ms, so a long wait
// costs a few reads a second rather than a poll every half millisecond.
bool waitUntilStopped(const std::vector<pid_t>& pids, double deadline) {
  constexpr long kLongestPauseNs = 20 * 1000 * 1000;
  long pauseNs = 50 * 1000;
  for (pid_t pid : pids) {
    while (!hasStopped(pid)) {
      if (clockSeconds(TimerClock::Monotonic) >= deadline) return false;
      struct timespec pause = {0, pauseNs};
      nanosleep(&pause, nullptr);
      pauseNs = std::min(pauseNs * 2, kLongestPauseNs);
    }
  }
  return true;
}

// Stops each process of `found` not in `seen` yet and adds it to `seen`
// and `stopped`. True when there was one.
bool stopNewOnes(const std::vector<pid_t>& found, std::set<pid_t>& seen,
                 std::vector<pid_t>& stopped) {
  bool fresh = false;
  for (pid_t pid : found) {
    if (!seen.insert(pid).second) continue;
    kill(pid, SIGSTOP);
    stopped.push_back(pid);
    fresh = true;
  }
  return fresh;
}

}  // namespace

const std::string& procRoot() { return procRootStorage(); }

void setProcRootForTesting(std::string root) { procRootStorage() = std::move(root); }

std::optional<std::vector<ProcessRecord>> copySysctlData(const int* name, unsigned nameLength,
                                                         size_t* count) {
  ProcessFilter filter;
  bool known = nameLength == 4 && name[0] == kCtlKern && name[1] == kKernProc &&
               (name[2] == kKernProcAll || name[2] == kKernProcUid);
  if (!known) {
    writeToStandardError(std::string("Failed to get size: ") + strerror(EINVAL) + "\n");
    return std::nullopt;
  }
  if (name[2] == kKernProcUid) filter.effectiveUid = static_cast<uid_t>(name[3]);

  std::string error;
  errno = 0;
  std::optional<std::vector<ProcessRecord>> table = readProcessTable(procRoot(), filter, &error);
  if (!table) {
    const char* reason = strerror(errno ? errno : EIO);
    writeToStandardError(std::string("Failed to get size: ") + reason + "\n");
    return std::nullopt;
  }
  if (table->empty()) {
    writeToStandardError("No info found for pid\n");
    return std::nullopt;
  }
  if (count) *count = table->size();
  return table;
}

std::vector<pid_t> descendantPids(pid_t pid, const std::vector<ProcessRecord>& snapshot) {
  std::vector<ProcessLink> links;
  links.reserve(snapshot.size());
  for (const ProcessRecord& record : snapshot)
    links.push_back({record.pid, record.parentPid, record.startTime, record.state});
  return walkDescendants(pid, links, [](const ProcessLink&) { return true; });
}

// The walk reads only the stat file of each process; the user id, which
// needs the status file, is read for the processes it reaches. That gives
// the list a snapshot of the user's processes would, at a fraction of the
// reads.
std::optional<std::vector<pid_t>> ORVNChildProcessPIDs(const Task& task) {
  std::string error;
  errno = 0;
  std::optional<std::vector<ProcessLink>> links = readProcessLinks(procRoot(), &error);
  if (!links) {
    fprintf(stderr, "Failed to get size: %s\n", strerror(errno ? errno : EIO));
    return std::nullopt;
  }
  if (links->empty()) {
    fputs("No info found for pid\n", stderr);
    return std::nullopt;
  }
  const uid_t uid = getuid();
  return walkDescendants(task.processIdentifier(), *links,
                         [uid](const ProcessLink& link) { return runsAs(link, uid); });
}

std::optional<std::vector<pid_t>> suspendProcessTree(Task& task, double settleSeconds,
                                                     bool* whole) {
  if (whole) *whole = false;
  task.suspend();
  const double deadline = clockSeconds(TimerClock::Monotonic) + settleSeconds;
  std::vector<pid_t> stopped;
  std::set<pid_t> seen;
  bool readOnce = false;
  // Each round stops what is new. A process caught in the middle of a fork
  // shows its child only once the fork is done, and it has stopped only
  // then: so a round that finds nothing new waits until everything found
  // so far shows as stopped and walks once more. The tree is whole when
  // that walk finds nothing new either.
  for (int round = 0; round < 10000; ++round) {
    std::optional<std::vector<pid_t>> found = ORVNChildProcessPIDs(task);
    if (!found) break;
    readOnce = true;
    if (stopNewOnes(*found, seen, stopped)) continue;
    std::vector<pid_t> everyone = stopped;
    everyone.push_back(task.processIdentifier());
    const bool allStopped = waitUntilStopped(everyone, deadline);
    std::optional<std::vector<pid_t>> again = ORVNChildProcessPIDs(task);
    if (!again) break;
    if (stopNewOnes(*again, seen, stopped)) continue;
    // Past the deadline with a process still running, the walk may have
    // come before that process's fork ended: the caller is told the stop
    // may not be whole, and tries again later.
    if (whole) *whole = allStopped;
    break;
  }
  if (!readOnce) return std::nullopt;
  return stopped;
}

std::optional<std::vector<pid_t>> resumeProcessTree(Task& task) {
  task.resume();
  return signalDescendants(task, SIGCONT);
}

std::optional<std::vector<pid_t>> signalDescendants(const Task& task, int signalNumber) {
  std::optional<std::vector<pid_t>> descendants = ORVNChildProcessPIDs(task);
  if (!descendants) return std::nullopt;
  for (pid_t pid : *descendants) kill(pid, signalNumber);
  return descendants;
}

}  // namespace tolvern
