// Whether a job can start: the checks its runner makes at every start
// (ComOrvaneScheduledJob::run refuses a job that fails one, and the history
// says "<job> could not start: <reason>"), for a front-end to tell of them
// when a job is stored rather than leave them to every pass.
//
// The checks look at the file system as it is now, as the runner sees it:
// the user it runs as (root for the installed tool) decides whose files and
// folders count as safe. A program that is not there is something that may
// well be mended before the run (the program is installed later); a
// front-end warns of it, and refuses the rest.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvern {

class ComOrvaneScheduledJob;

struct StartProblem {
  enum class Field { Program, Arguments, Id, LogFile };
  Field field;
  /// In the runner's words: "its program /x cannot be found: No such file
  /// or directory", "it has no log file", ...
  std::string reason;
  /// The program is not there (yet).
  bool notThereYet = false;
};

struct StartCheckOptions {
  /// The user the runner runs as; none: this process's effective user.
  /// What this process may not look at, and the runner may, is left to the
  /// run.
  std::optional<uid_t> runner;
  /// Whether the log file's folder and the file itself are looked at as a
  /// run opens them (a run does that after these checks, when it opens the
  /// file); a folder this process may not enter is left to the run.
  bool logFileOnDisk = false;
};

/// Every check the start of `job` fails, in the order the runner makes
/// them: the first is the reason it gives. None when the job can start.
std::vector<StartProblem> startProblems(const ComOrvaneScheduledJob& job,
                                        const StartCheckOptions& options = {});

}  // namespace tolvern
