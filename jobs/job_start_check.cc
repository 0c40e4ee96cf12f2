#include "jobs/job_start_check.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "jobs/job_log_file.h"
#include "jobs/scheduled_job.h"
#include "platform/paths.h"
#include "platform/root_controlled_path.h"

namespace tolvern {
namespace {

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Under a test root nothing may be written outside it: a job whose log file
// lies elsewhere (a built-in default job's, say) is not started there.
bool logPathAllowed(const std::string& logPath) {
  if (!usingTestRoot()) return true;
  const std::string& root = systemRoot();
  return logPath.size() > root.size() && logPath.compare(0, root.size(), root) == 0 &&
         logPath[root.size()] == '/' && logPath.find("/../") == std::string::npos;
}

using Field = StartProblem::Field;

void programProblems(const std::optional<std::string>& path, uid_t runner,
                     std::vector<StartProblem>* problems) {
  auto add = [&](std::string reason, bool notThereYet = false) {
    problems->push_back({Field::Program, std::move(reason), notThereYet});
  };
  if (!path || path->empty()) return add("it has no program");
  const std::string& program = *path;
  if (holdsNul(program)) return add("its program's path holds a NUL character");
  // A relative program would be found from whatever directory the starting
  // process was given.
  if (program[0] != '/') return add("its program " + program + " is not an absolute path");
  struct stat st;
  if (stat(program.c_str(), &st) != 0) {
    const int err = errno;
    // Where this process may not look, the runner's own look decides.
    if (err == EACCES && runner != geteuid()) return;
    return add("its program " + program + " cannot be found: " + strerror(err), err == ENOENT);
  }
  if (!S_ISREG(st.st_mode)) return add("its program " + program + " is not a regular file");
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
    return add("its program " + program + " is not executable");
  // Root runs it: a program another user could replace (theirs, in their
  // folder or one they may write to, or through a link they may re-point)
  // would run that user's code as root.
  std::string placement;
  if (!onlyRootCanChange(program, false, &placement, runner))
    return add("its program " + program + " is not root's alone to change: " + placement);
}

void logFileProblems(const ComOrvaneScheduledJob& job, const StartCheckOptions& options,
                     uid_t runner, std::vector<StartProblem>* problems) {
  auto add = [&](std::string reason) {
    problems->push_back({Field::LogFile, std::move(reason), false});
  };
  if (job.logFileName() && holdsNul(*job.logFileName()))
    return add("its log file's name holds a NUL character");
  const std::string logPath = job.logFilePath();
  if (logPath.empty()) return add("it has no log file");
  if (logPath.size() >= PATH_MAX)
    return add("its log file's path is longer than the system's limit of " +
               std::to_string(PATH_MAX - 1) + " bytes");
  if (!logPathAllowed(logPath))
    return add("its log file " + logPath + " lies outside the test root " + systemRoot());
  if (!options.logFileOnDisk) return;
  std::string why;
  if (checkJobLogFile(logPath, runner, &why) == LogFileCheck::kRefused) add(why);
}

}  // namespace

std::vector<StartProblem> startProblems(const ComOrvaneScheduledJob& job,
                                        const StartCheckOptions& options) {
  const uid_t runner = options.runner.value_or(geteuid());
  std::vector<StartProblem> problems;
  programProblems(job.pathToScript(), runner, &problems);
  if (job.arguments()) {
    for (const std::string& argument : *job.arguments()) {
      if (!holdsNul(argument)) continue;
      problems.push_back({Field::Arguments, "one of its arguments holds a NUL character", false});
      break;
    }
  }
  if (holdsNul(job.jobID())) problems.push_back({Field::Id, "its id holds a NUL character", false});
  logFileProblems(job, options, runner, &problems);
  return problems;
}

}  // namespace tolvern
