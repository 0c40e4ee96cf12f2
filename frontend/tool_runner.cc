/*
 * Finds the tool's program, runs it as a child process, and turns the outcome into a ToolResult or
 * a sentence. runTool makes one channel for each standard stream, launches the child, sends its
 * whole input in one go, and then lets run loop callbacks collect both output streams until the
 * termination handler stops the loop. Those callbacks refer to local variables of runTool, so they
 * have to be cancelled before it returns. describeFailure works from the finished result and uses
 * logMessages to choose its closing words.
 */
#include "frontend/tool_runner.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "frontend/pane_server.h"
#include "jobs/probes.h"
#include "platform/fd_io.h"
#include "platform/paths.h"
#include "platform/run_loop.h"
#include "platform/task.h"
#include "platform/unique_fd.h"

namespace tolvern::frontend {

const char kInstalledToolPath[] = "/usr/sbin/TolvernTool";

namespace {

constexpr char kToolLinkPath[] = "/Library/Application Support/TolvernTool";

// Owns both ends of one channel. Close-on-exec is set in the creating call itself, so a program
// started meanwhile by another thread cannot inherit an end and hold the channel open.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  bool open() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read.reset(ends[0]);
    write.reset(ends[1]);
    return true;
  }
  bool openSocket() {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return false;
    read.reset(ends[0]);
    write.reset(ends[1]);
    return true;
  }
};

// Appends what is readable on `fd` to *sink; false at the end of input.
bool drainInto(int fd, std::string* sink, const std::function<void(const std::string&)>& each) {
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  // An interrupted or empty read keeps the stream open for the next wakeup. Other errors count as
  // end of input, so runTool stops waiting for that stream.
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  if (n == 0) return false;
  std::string chunk(buffer, static_cast<size_t>(n));
  if (each) each(chunk);
  sink->append(chunk);
  return true;
}

}  // namespace

// A variable that is set but empty counts as unset. access follows symbolic links, so a link whose
// target is gone falls through to the installed path.
std::string toolPath() {
  if (const char* named = getenv("TOLVERN_TOOL"); named && *named) return named;
  std::string link = systemPath(kToolLinkPath);
  if (access(link.c_str(), X_OK) == 0) return link;
  return kInstalledToolPath;
}

// stat follows symbolic links, so a link is judged by the file it leads to. A path that cannot be
// examined gives false unless this process is root already.
bool toolRunsAsRoot(const std::string& path) {
  if (geteuid() == 0) return true;
  struct stat st;
  return stat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & S_ISUID);
}

ToolResult runTool(const std::string& path, const ToolRequest& request) {
  ToolResult result;
  Pipe input, output, errors;
  if (!input.openSocket() || !output.open() || !errors.open()) {
    result.launchError = "cannot make pipes for the tool";
    return result;
  }
  std::vector<std::string> arguments;
  if (request.pane) arguments = {"-N", request.pane->linkName()};
  arguments.insert(arguments.end(), request.arguments.begin(), request.arguments.end());

  RunLoop& loop = currentRunLoop();
  auto task = std::make_shared<Task>();
  task->setLaunchPath(path);
  task->setArguments(arguments);
  task->setStandardInput(input.read.get());
  task->setStandardOutput(output.write.get());
  task->setStandardError(errors.write.get());
  bool ended = false;
  task->setTerminationHandler([&](Task&) {
    ended = true;
    loop.stop();
  });
  // On failure the result keeps its exit status of -1, so succeeded() is false, and launchError is
  // filled by the launch.
  if (!task->launch(&result.launchError)) return result;
  // Drop this process's copies of the child's ends. While a write end stayed open here, the output
  // pipes would never report end of input and each run would use up the whole grace period.
  input.read.reset();
  output.write.reset();
  errors.write.reset();

  std::string stdinData;
  // Room for all of it at once, so the form is never left behind in a
  // buffer given up by a reallocation.
  stdinData.reserve(kAuthorizationExternalFormLength + request.input.size());
  if (request.authorization) {
    stdinData.assign(reinterpret_cast<const char*>(request.authorization->bytes),
                     kAuthorizationExternalFormLength);
  }
  stdinData += request.input;
  // A socket, so a tool that ends before reading its input cannot raise
  // SIGPIPE here. Small enough to fit its buffer: this never blocks.
  sendAll(input.write.get(), stdinData.data(), stdinData.size());
  // Closing this end is what tells the tool that its input is complete; a tool reading to the end
  // would otherwise wait while this thread waits for it.
  input.write.reset();
  // The form is a secret: do not leave it in this copy.
  std::fill(stdinData.begin(), stdinData.end(), '\0');

  // Non-blocking, so a wakeup with nothing to read returns EAGAIN to drainInto and does not stall
  // the loop.
  fcntl(output.read.get(), F_SETFL, O_NONBLOCK);
  fcntl(errors.read.get(), F_SETFL, O_NONBLOCK);
  bool outputOpen = true, errorsOpen = true;
  RunLoopRegistration outWatch = loop.addFdSource(output.read.get(), [&] {
    if (!drainInto(output.read.get(), &result.output, nullptr)) {
      outputOpen = false;
      outWatch.cancel();
    }
  });
  RunLoopRegistration errWatch = loop.addFdSource(errors.read.get(), [&] {
    if (!drainInto(errors.read.get(), &result.errorOutput, request.errorOutput)) {
      errorsOpen = false;
      errWatch.cancel();
    }
  });
  if (request.pane) request.pane->attach(loop);
  RunLoopRegistration progressTimer;
  if (request.progress) {
    progressTimer = loop.addTimer(request.progressInterval, true, request.progress);
  }
  // Ends when the tool has ended and its streams are drained (a program it
  // left running with them open does not hold us beyond a short grace).
  while (!ended) loop.run();
  // Each pass takes 0.05 off 2.0, so there are about forty passes at most; the wait ends sooner
  // once both streams have closed.
  double grace = 2.0;
  while ((outputOpen || errorsOpen) && grace > 0) {
    loop.runOnce(0.05);
    grace -= 0.05;
  }
  progressTimer.cancel();
  if (request.pane) request.pane->detach();
  // A stream may still be open when the grace runs out, and its callback refers to locals that are
  // about to go away.
  outWatch.cancel();
  errWatch.cancel();

  // After a signal only result.signal is set and exitStatus stays -1, so the run cannot pass for a
  // success.
  if (task->terminationReason() == Task::TerminationReason::UncaughtSignal) {
    result.signal = task->terminationStatus();
  } else {
    result.exitStatus = task->terminationStatus();
  }
  return result;
}

// A prefix is cut only when the date punctuation sits at its fixed positions: "2024-01-02
// 03:04:05.678 Name[12:12] started" becomes "started", while other lines are kept whole. The
// length test comes first so that the indexing stays in range. Blank lines give empty elements, a
// last line without a newline is kept, and a final newline adds nothing.
std::vector<std::string> logMessages(const std::string& errorOutput) {
  std::vector<std::string> messages;
  size_t start = 0;
  while (start < errorOutput.size()) {
    size_t end = errorOutput.find('\n', start);
    if (end == std::string::npos) end = errorOutput.size();
    std::string line = errorOutput.substr(start, end - start);
    start = end + 1;
    // "YYYY-MM-DD HH:MM:SS.mmm Name[pid:tid] message"
    size_t bracket = line.find("] ");
    if (line.size() > 24 && line[4] == '-' && line[10] == ' ' && line[19] == '.' &&
        bracket != std::string::npos) {
      line = line.substr(bracket + 2);
    }
    messages.push_back(line);
  }
  return messages;
}

// A launch error is reported alone, and a signal is tested before the exit status, which is still
// -1 in that case. Messages are searched from the last one back, passing over blank lines and
// probe failures. Status 7 with a last usable message "disk full" gives "TolvernTool failed (exit
// status 7): disk full".
std::string describeFailure(const ToolResult& result) {
  std::string text;
  if (!result.launchError.empty()) return "TolvernTool could not be started: " + result.launchError;
  if (result.signal) {
    text = "TolvernTool was ended by signal " + std::to_string(result.signal);
  } else {
    switch (result.exitStatus) {
      case 2: text = "the administrator authorization was refused"; break;
      case 3:
      case 4: text = "TolvernTool cannot become root (try: tolvernctl repair)"; break;
      case 255: text = "TolvernTool was interrupted"; break;
      default: text = "TolvernTool failed (exit status " + std::to_string(result.exitStatus) + ")";
    }
  }
  std::vector<std::string> messages = logMessages(result.errorOutput);
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->empty() && !isProbeFailureText(*it)) return text + ": " + *it;
  }
  return text;
}

}  // namespace tolvern::frontend
