// Starting TolvernTool from a front-end: its path, its options, the
// authorization on its standard input, and its exit status.
//
// The runner starts the tool as a child of this process with the options
// given, writes the 32-byte external form of the authorization to its
// standard input when the command needs one (then the command's own input,
// such as -x's job id), and waits for the tool to end while the calling
// thread's run loop keeps serving: the pane link (so -r and -w can talk to
// this process) and the caller's progress callback (so -x can follow a
// job's log). The tool's standard output and standard error are collected.
//
// Every call blocks the calling thread until the tool has ended; a desktop
// front-end calls it from a worker thread (which gets a run loop of its own)
// or accepts the short wait of the exchange commands.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/authorization.h"

namespace tolvern::frontend {

class PaneServer;

/// Where TolvernTool is: $TOLVERN_TOOL when set (tests, a build tree); else
/// the link "/Library/Application Support/TolvernTool" under the system root
/// when it exists; else the installed path kInstalledToolPath.
std::string toolPath();
extern const char kInstalledToolPath[];

/// True when the tool at `path` will run as root for this process: this
/// process is root, or the file is owned by root with the set-user-ID bit.
/// Without that, -w and -x are skipped by the tool (status 0) and the other
/// commands that need root end with status 4.
bool toolRunsAsRoot(const std::string& path);

struct ToolRequest {
  /// Options after the program name, e.g. {"-x"} or {"-d", "1"}.
  std::vector<std::string> arguments;
  /// Written first to standard input when set (the command needs it).
  std::optional<AuthorizationExternalForm> authorization;
  /// Written after the authorization (-x's job id).
  std::string input;
  /// Served while the tool runs; its link name goes to the tool with -N
  /// unless it is this process's default one.
  PaneServer* pane = nullptr;
  /// Called every `progressInterval` seconds while the tool runs.
  std::function<void()> progress;
  double progressInterval = 0.25;
  /// Each chunk of the tool's standard error as it arrives (besides
  /// collecting it); for passing the tool's log lines on at once.
  std::function<void(const std::string&)> errorOutput;
};

struct ToolResult {
  /// Started and ended by exit: its exit status. -1 when it could not be
  /// started or ended by a signal.
  int exitStatus = -1;
  /// The signal that ended it, or 0.
  int signal = 0;
  std::string output;
  std::string errorOutput;
  /// Why it could not be started ("" when it was).
  std::string launchError;

  bool succeeded() const { return exitStatus == 0; }
};

/// Runs the tool at `path` for `request`.
ToolResult runTool(const std::string& path, const ToolRequest& request);

/// The tool's log lines (standard error) without their date and process
/// prefix ("2024-01-02 03:04:05.678 TolvernTool[12:12] "), one per element.
std::vector<std::string> logMessages(const std::string& errorOutput);

/// A sentence for a person about a failed run: what the exit status means
/// (2: authorization refused, 3 and 4: the tool cannot become root, ...)
/// followed by the tool's last log message when there is one.
std::string describeFailure(const ToolResult& result);

}  // namespace tolvern::frontend
