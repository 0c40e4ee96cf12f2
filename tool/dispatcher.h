// The entry point's dispatch: reads the options, settles authorization and
// root privileges, repairs the installation when root, runs exactly one
// command and turns its result into the exit status.
//
// Exit statuses: 0 the command returned true (or a level-0 command was
// skipped); 1 too many commands, -s with a command that cannot take it, or
// the command returned false; 2 the authorization could not be obtained;
// 3 -s with -w or -x while not root; 4 a root-only command while not root.
#pragma once

namespace tolvern {

/// Runs the tool for argv; returns the exit status (a command such as -j
/// may also replace the process).
int dispatchTool(int argc, char** argv);

}  // namespace tolvern
