// Hardening of the set-user-ID tool, applied first thing in main() so that
// nothing a caller leaves behind can turn against a root process: an empty
// argument vector, closed standard descriptors, inherited descriptors that
// would leak into programs it starts, core dumps of root memory, and, for an
// ordinary user's run, the process state that root's jobs would inherit
// (file mode mask, working directory, resource limits), the caller's
// interval timers and the signals the caller's terminal or pipes could use
// to kill or stop it.
#pragma once

namespace tolvern {

/// Gives argc 0 a one-entry argument vector; opens fds 0 to 2 on /dev/null
/// where closed; marks every fd above 2 close-on-exec (they stay readable by
/// this process: a privileged reference may arrive on one); turns core dumps
/// off, remembering the start limit in processContext(); remembers the
/// tool's own path (rememberExecutablePath()). In a set-user-ID run by an
/// ordinary user it then resets the caller's process state (see
/// resetCallerProcessState()).
void hardenProcess(int& argc, char**& argv);

/// For a process whose real user is not root but whose effective user is:
/// sets the file mode mask to 022, the working directory to "/" and every
/// resource limit but the core-file size to those of process 1 (each soft
/// limit raised to its hard limit where those cannot be read); disarms the
/// interval timers the caller may have armed before the exec; lets SIGPIPE,
/// SIGXFSZ and SIGTSTP do nothing, so a closed pipe or a file-size limit
/// fails the write instead of ending the process and ^Z cannot stop it while
/// it holds a lock others wait for; and ignores SIGTTOU, so a write to the
/// caller's terminal from the background is not stopped. Does nothing for
/// any other process.
void resetCallerProcessState();

/// Gives a program about to be exec'd the core-dump limit the tool started
/// with, or the one the job runner handed over in kJobCoreLimitVariable
/// (which is taken out of the environment).
void restoreCoreLimitForExec();

}  // namespace tolvern
