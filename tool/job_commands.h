// The job-running commands of TolvernTool outside the daemon: -X runs every
// due job, pass after pass, under a run lock in the file system; -x runs one
// job now, whatever its schedule, by the id read from standard input; -k
// stops one job that runs, by the id read from standard input.
#pragma once

#include <string>

namespace tolvern {

/// Path of the -X run lock (under the system root).
inline constexpr const char* kRunLockPath = "/var/run/tolverntool";
/// A run lock older (or, after the clock was set back, younger) than this
/// many seconds is left over from a run that ended without removing it.
inline constexpr long kRunLockMaximumAgeSeconds = 86400;

/// Posted by -x every 2 seconds while its job runs, with
/// {"ORVN Scroll log needed": true}.
inline constexpr const char* kToolNeedsUIUpdateNotification = "ORVN Tool needs UI update";
inline constexpr const char* kScrollLogNeededKey = "ORVN Scroll log needed";

/// -X: runs the due-job passes until a pass handles no job or starts none
/// that this run has not started already. Installs the interrupt handler
/// (SIGINT, SIGQUIT, SIGILL, SIGFPE, SIGBUS, SIGSEGV, SIGSYS, SIGTERM, and
/// SIGHUP when an ordinary user started the tool: the lock is removed and
/// the process exits with status 255, leaving started jobs running). A lock
/// whose holder has ended is broken at once; one whose holder lives, when it
/// is more than a day away from now. False when not root, or when the run
/// lock is held by another run or could not be taken again after breaking
/// it.
bool runAllDueJobs();

/// -x: reads the job id from the rest of standard input (no trimming), runs
/// that job at once and waits for its end, posting the UI update every 2
/// seconds while it runs, then saves the history and posts
/// "ORVN Tolvern Prefs Upated". False, posting nothing, when no job has that
/// id or it could not start.
bool runOneJob();

/// How long -k waits for a stopped job's run to end.
inline constexpr double kStopWaitSeconds = 30.0;

/// -k: reads the job id from the rest of standard input (no trimming) and
/// asks the process that runs that job (the daemon, -X, -x) to stop it
/// (jobs/stop_requests.h), which it does as it stops its jobs at its end,
/// recording the run as stopped; then waits, up to kStopWaitSeconds, until
/// the run has ended (its end in the run journal, or its runner gone).
/// False, with one log line, when the job does not run, the request could
/// not be made, or the run goes on after the wait. Needs root.
bool stopOneJob();

/// The job id text of -x: every byte left on `fd`, read to the end.
std::string readJobIDText(int fd);

}  // namespace tolvern
