// Runs a program to its end for a test: arguments, environment, standard
// input and the user to run as are given; standard output, standard error and
// the wait status come back.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvern::testing {

struct RunOptions {
  std::vector<std::string> argv;             ///< argv[0] is the program path
  std::optional<std::vector<std::string>> env;  ///< "K=V"; absent: inherit
  std::string stdinData;
  std::optional<uid_t> uid;   ///< switch to this user (with its group) before exec
  std::optional<gid_t> gid;
  int timeoutSeconds = 60;
  std::vector<int> keepFds;   ///< fds above 2 the child keeps at their numbers
};

struct RunResult {
  int waitStatus = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
  /// The exit status, or -1 when the process did not exit normally.
  int exitStatus() const;
};

RunResult runProcess(const RunOptions& options);

/// The unprivileged account made by the set-up script ("tolverntest"),
/// absent when it does not exist.
struct TestUser {
  uid_t uid;
  gid_t gid;
  std::string name;
};
std::optional<TestUser> testUser();
std::optional<TestUser> secondTestUser();

/// Path of a program built by this project (TolvernTool, ...).
std::string builtProgram(const std::string& name);

}  // namespace tolvern::testing
