// Installation and repair of the tool, run before every command of a root
// process and by -S, and the privileged repair of -R.
//
// installTool keeps three things true, changing a file only where it is not
// as it should be (it runs before every job start, which must not pay for
// rewrites, and nothing another process wrote meanwhile is put back):
//   - the tool (this executable) is owned by root with mode 04711;
//   - the link "/Library/Application Support/TolvernTool" points to it; a
//     link to anything else, or to nothing, is replaced through the
//     temporary link ".TolvernTool" and a rename, so the link path always
//     names a working link; anything there that is not a link is left alone;
//   - the service's job description exists (copied from the front-end
//     bundle's template when missing), its "ProgramArguments"[0] names the
//     tool, and it is owned by root with mode 0644.
// It also brings the stored job list into the current form (the built-in
// jobs merged, every job with its id and dates), so that a job started from
// a fresh list is found by the "-j" process that runs it.
//
// Before it touches the tool, the link or the description it checks where
// the tool lies: the tool must be a regular file with one link, and every
// directory above it root-owned and writable by no one but root (group
// write only for group root). A set-user-ID root copy in a place another
// user can change would be theirs to swap or keep. Elsewhere those steps
// are skipped (one log line) and the answer is false. Under a test root
// (TOLVERN_ROOT) the root directory stands for "/", and a tool outside it
// (the build tree's) is not installed at all, silently.
//
// The tool file and the description are opened read-only, non-blocking,
// with an exclusive lock taken at once on the same descriptor: while
// another process holds it, installTool fails at once (false).
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/paths.h"

namespace tolvern {

/// Which steps a run of installTool takes.
enum class InstallSteps {
  /// Every step (-S, and the run before every other command).
  All,
  /// Every step but the job list's re-store: for -j, which only reads the
  /// list that the root process starting it brought up to date already,
  /// and which every job start runs.
  AllButJobList,
};

/// The link's temporary twin and the template, as fixed paths (the link
/// itself: platform/paths.h).
inline constexpr const char kToolTemporaryLinkPath[] = "/Library/Application Support/.TolvernTool";
inline constexpr const char kServiceTemplateSubpath[] =
    "/Contents/Resources/com.orvane.tolvern.launchd.plist";

/// -S: see the top of this file. True when every step succeeded.
bool installTool(InstallSteps steps = InstallSteps::All);

/// Runs the tool again as root through the caller's authorization, with
/// "-s" and `option` (when given): clears the tool's set-user-ID and
/// group/other write bits first (the privileged child sets the mode back),
/// feeds the child this process's standard input, and waits for exactly
/// that child. True when it exited with status 0.
bool rerunPrivileged(const std::optional<std::string>& option);

/// -R: rerunPrivileged("-S").
bool repairTool();

/// Whether the tool at `path` lies where installTool may make it
/// set-user-ID root (see the top of this file); false with *why.
bool toolPlacementIsSafe(const std::string& path, std::string* why);

// ---- Seams for tests ----

/// The path installTool and rerunPrivileged treat as the tool (absent: this
/// executable's).
void setToolPathForTesting(std::optional<std::string> path);

/// Starts `path` as root with `arguments`; the stream to its standard input
/// and output and its process id, or none when it could not be started.
struct PrivilegedChild {
  FILE* pipe;
  pid_t pid;
};
using PrivilegedStarter = std::function<std::optional<PrivilegedChild>(
    const std::string& path, const std::vector<std::string>& arguments)>;
/// Replaces AuthorizationExecuteWithPrivileges for rerunPrivileged (null
/// restores it).
void setPrivilegedStarterForTesting(PrivilegedStarter starter);

}  // namespace tolvern
