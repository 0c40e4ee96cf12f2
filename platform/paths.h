// Fixed paths of the system, resolved under one root directory.
//
// Every fixed path ("/var/run/tolvernd.pid", the preferences file,
// "/sys/class/power_supply", ...) is reached through systemPath(), so that a
// test can run the whole system inside a temporary root. The root is "/"
// unless TOLVERN_ROOT names an absolute directory; the variable is read with
// secure_getenv, so a set-user-ID run started by an ordinary user always uses
// the real root.
#pragma once

#include <string>
#include <string_view>

namespace tolvern {

/// The link to the installed tool: the installer makes it, and whoever
/// checks that a process runs the installed tool follows it.
inline constexpr const char kToolLinkPath[] = "/Library/Application Support/TolvernTool";

/// The root directory, without a trailing slash ("" for the real root).
const std::string& systemRoot();

/// `fixedPath` (absolute) under the root: "/var/run/x" becomes
/// "<root>/var/run/x".
std::string systemPath(std::string_view fixedPath);

/// True when the process runs under a test root rather than the real one.
bool usingTestRoot();

/// Re-reads TOLVERN_ROOT; for tests that change it inside one process.
void reloadSystemRootForTesting();

}  // namespace tolvern
