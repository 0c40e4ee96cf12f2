#include "daemon/process_queries.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>

#include "platform/run_loop.h"
#include "platform/task.h"

namespace tolvern {

namespace {

std::string& procRootStorage() {
  static std::string root = "/proc";
  return root;
}

bool hasStopped(pid_t pid) {
  std::optional<ProcessRecord> record = readProcessRecord(procRoot(), pid);
  // Gone, a zombie or dead counts as stopped: it will not fork any more.
  return !record || record->state == 'T' || record->state == 't' || record->state == 'Z' ||
         record->state == 'X';
}

// Waits until every process of `pids` has stopped, or the deadline passes.
void waitUntilStopped(const std::vector<pid_t>& pids, double deadline) {
  for (pid_t pid : pids) {
    while (!hasStopped(pid) && clockSeconds(TimerClock::Monotonic) < deadline) {
      struct timespec pause = {0, 500 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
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
    fprintf(stderr, "Failed to get size: %s\n", strerror(EINVAL));
    return std::nullopt;
  }
  if (name[2] == kKernProcUid) filter.effectiveUid = static_cast<uid_t>(name[3]);

  std::string error;
  errno = 0;
  std::optional<std::vector<ProcessRecord>> table = readProcessTable(procRoot(), filter, &error);
  if (!table) {
    fprintf(stderr, "Failed to get size: %s\n", strerror(errno ? errno : EIO));
    return std::nullopt;
  }
  if (table->empty()) {
    fputs("No info found for pid\n", stderr);
    return std::nullopt;
  }
  if (count) *count = table->size();
  return table;
}

std::vector<pid_t> descendantPids(pid_t pid, const std::vector<ProcessRecord>& snapshot) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const ProcessRecord& record : snapshot) children[record.parentPid].push_back(record.pid);

  std::vector<pid_t> result;
  auto own = children.find(pid);
  if (own == children.end()) return result;
  result = own->second;
  std::vector<pid_t> level = own->second;
  // A well-formed table is a tree; the visited set only guards against a
  // fixture (or a torn read) with a cycle in it.
  std::set<pid_t> visited(level.begin(), level.end());
  visited.insert(pid);
  while (!level.empty()) {
    std::vector<pid_t> next;
    for (pid_t parent : level) {
      auto found = children.find(parent);
      if (found == children.end()) continue;
      for (pid_t child : found->second) {
        if (!visited.insert(child).second) continue;
        result.push_back(child);
        next.push_back(child);
      }
    }
    level = std::move(next);
  }
  return result;
}

std::optional<std::vector<pid_t>> ORVNChildProcessPIDs(const Task& task) {
  const int name[4] = {kCtlKern, kKernProc, kKernProcUid, static_cast<int>(getuid())};
  std::optional<std::vector<ProcessRecord>> snapshot = copySysctlData(name, 4);
  if (!snapshot) return std::nullopt;
  return descendantPids(task.processIdentifier(), *snapshot);
}

std::optional<std::vector<pid_t>> suspendProcessTree(Task& task, double settleSeconds) {
  task.suspend();
  double deadline = clockSeconds(TimerClock::Monotonic) + settleSeconds;
  std::vector<pid_t> stopped;
  std::set<pid_t> seen;
  bool readOnce = false;
  // Each round stops what is new; a round that finds nothing new is checked
  // once more after everything found so far has really stopped, since a
  // process caught in the middle of a fork may show its child only then.
  for (int round = 0; round < 10000; ++round) {
    std::optional<std::vector<pid_t>> found = ORVNChildProcessPIDs(task);
    if (!found) break;
    readOnce = true;
    bool fresh = false;
    for (pid_t pid : *found) {
      if (!seen.insert(pid).second) continue;
      kill(pid, SIGSTOP);
      stopped.push_back(pid);
      fresh = true;
    }
    if (fresh) continue;
    std::vector<pid_t> everyone = stopped;
    everyone.push_back(task.processIdentifier());
    waitUntilStopped(everyone, deadline);
    std::optional<std::vector<pid_t>> again = ORVNChildProcessPIDs(task);
    if (!again) break;
    bool escaped = false;
    for (pid_t pid : *again) {
      if (!seen.insert(pid).second) continue;
      kill(pid, SIGSTOP);
      stopped.push_back(pid);
      escaped = true;
    }
    if (!escaped) break;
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
