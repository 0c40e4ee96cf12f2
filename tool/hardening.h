// Hardening of the set-user-ID tool, applied first thing in main() so that
// nothing a caller leaves behind can turn against a root process: an empty
// argument vector, closed standard descriptors, inherited descriptors that
// would leak into programs it starts, and core dumps of root memory.
#pragma once

namespace tolvern {

/// Gives argc 0 a one-entry argument vector; opens fds 0 to 2 on /dev/null
/// where closed; marks every fd above 2 close-on-exec (they stay readable by
/// this process: a privileged reference may arrive on one); turns core dumps
/// off, remembering the start limit in processContext().
void hardenProcess(int& argc, char**& argv);

/// Gives a program about to be exec'd the core-dump limit the tool started
/// with.
void restoreCoreLimitForExec();

}  // namespace tolvern
