// UninstallTool: removes Tolvern's installation. The uninstaller starts it
// from its bundle as the user, with
//
//   UninstallTool -p LIST -s SCRIPT        (either path may be missing)
//
// and the 32-byte external form of an administrator authorization on
// standard input. Without a valid form it exits 2 and changes nothing. Not
// yet root, it runs itself again as root through the authorization (with
// -P, taking the privileged reference), and ends with that run's status.
// As root it purges the Debian package with dpkg when dpkg installed the
// product, and otherwise switches the background service off, removes what
// LIST names and runs SCRIPT (uninstall_run.h); the settings and logs go
// too with -a. It posts "ORVN Tolvern uninstall progress" on the system bus
// as it goes, the last one saying how it ended, and exits 0, 1 when a step
// failed, or 20 when SIGINT, SIGTERM or SIGHUP stopped it.
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/distributed_notification_center.h"
#include "platform/fd_io.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "uninstaller/authorizer.h"
#include "uninstaller/uninstall_run.h"

namespace tolvern {
namespace {

constexpr const char* kRightName = "com.orvane.tolvern.toolrun";
constexpr const char* kProgressNotification = "ORVN Tolvern uninstall progress";

volatile sig_atomic_t cancelRequested = 0;

void onCancelSignal(int) { cancelRequested = 1; }

// A receiver trusts a post only once the bus has told it the sender runs as
// root, which the bus can tell only while the sender is connected. So after
// the last post the connection is held a moment before this process ends:
// the uninstaller's window shows that last post (how the uninstall ended)
// as its outcome.
constexpr double kLastPostAnswerableSeconds = 1.0;

class BusProgress : public ProgressReporter {
 public:
  BusProgress() : center_(loop_) {}
  ~BusProgress() override {
    if (!posted_) return;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double end = double(now.tv_sec) + now.tv_nsec / 1e9 + kLastPostAnswerableSeconds;
    for (double left = kLastPostAnswerableSeconds; left > 0;) {
      loop_.runOnce(left);
      clock_gettime(CLOCK_MONOTONIC, &now);
      left = end - (double(now.tv_sec) + now.tv_nsec / 1e9);
    }
  }
  void report(double percent, const std::string& message) override {
    logMessage("UninstallTool: %3.0f%% %s", percent, message.c_str());
    Dictionary info{{"Percent", Value(percent)}, {"Message", Value(message)}};
    posted_ = center_.postNotificationName(kProgressNotification, &info) || posted_;
  }

 private:
  RunLoop loop_;
  DistributedNotificationCenter center_;
  bool posted_ = false;
};

constexpr char kUsage[] =
    "Usage: UninstallTool -p LIST -s SCRIPT [-a]\n"
    "\n"
    "Removes Tolvern's installation, as the uninstaller's window does: purges the\n"
    "tolvern package with dpkg when dpkg installed it; otherwise switches the\n"
    "background service off, removes the paths LIST names and runs SCRIPT. The job\n"
    "list, the history and the logs stay, unless -a is given.\n"
    "\n"
    "It reads the 32-byte form of an administrator authorization on standard input\n"
    "(the uninstaller hands it one); without a valid one it removes nothing. From a\n"
    "terminal, use apt purge tolvern, or the menu entry \"Tolvern Uninstaller\".\n"
    "\n"
    "Exit status: 0 removed, 1 a step failed, 2 no valid authorization (nothing was\n"
    "removed), 20 stopped by SIGINT, SIGTERM or SIGHUP. See UninstallTool(8).\n";

struct Options {
  UninstallRequest request;
  bool privileged = false;
};

bool parseOptions(int argc, char** argv, Options* options) {
  // "-p" or "-s" may come last without its path when the bundle lacks the
  // resource: the path is then missing, which the run reports.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool hasValue = i + 1 < argc && argv[i + 1][0] != '-';
    if (arg == "-p" || arg == "-s") {
      std::optional<std::string>& target =
          arg == "-p" ? options->request.listPath : options->request.scriptPath;
      if (hasValue) target = argv[++i];
    } else if (arg == "-a") {
      options->request.removeData = true;
    } else if (arg == "-P") {
      options->privileged = true;
    } else {
      logMessage("UninstallTool: unknown argument %s (usage: UninstallTool -p LIST -s SCRIPT [-a];"
                 " see UninstallTool --help)",
                 arg.c_str());
      return false;
    }
  }
  return true;
}

// The arguments for the run as root.
std::vector<std::string> privilegedArguments(const Options& options) {
  std::vector<std::string> args{"-P"};
  if (options.request.listPath) args.insert(args.end(), {"-p", *options.request.listPath});
  if (options.request.scriptPath) args.insert(args.end(), {"-s", *options.request.scriptPath});
  if (options.request.removeData) args.push_back("-a");
  return args;
}

// Takes the authorization from standard input: exactly 32 bytes.
std::unique_ptr<ComOrvaneAuthorizer> authorizationFromInput() {
  AuthorizationExternalForm form;
  bool complete = readUpTo(STDIN_FILENO, form.bytes, sizeof form.bytes) == sizeof form.bytes;
  std::unique_ptr<ComOrvaneAuthorizer> authorizer;
  if (complete) authorizer = ComOrvaneAuthorizer::initFromExternalForm(&form);
  explicit_bzero(&form, sizeof form);
  return authorizer;
}

std::optional<std::string> executablePath() {
  char resolved[PATH_MAX];
  if (!realpath("/proc/self/exe", resolved)) return std::nullopt;
  return std::string(resolved);
}

int runAsRoot(const Options& options) {
  std::optional<std::string> self = executablePath();
  auto authorizer = authorizationFromInput();
  if (!self || !authorizer || !authorizer->copyRightsWithAuthRightName(kRightName)) {
    logMessage("UninstallTool: no valid administrator authorization; nothing was removed");
    return kUninstallNotAuthorized;
  }
  std::vector<std::string> args = privilegedArguments(options);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A terminal's interrupt reaches the run as root, which stops cleanly;
  // this process waits for its status.
  signal(SIGINT, SIG_IGN);
  int status = authorizer->executeWithPrivileges(self->c_str(), argv.data());
  if (status < 0) {
    logMessage("UninstallTool: could not run as root; nothing was removed");
    return kUninstallNotAuthorized;
  }
  return status;
}

int run(int argc, char** argv) {
  setLogProcessName("UninstallTool");
  signal(SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(kUsage, stdout);
      return kUninstallDone;
    }
  }
  Options options;
  if (!parseOptions(argc, argv, &options)) return kUninstallFailed;

  std::unique_ptr<ComOrvaneAuthorizer> authorizer;
  if (options.privileged) {
    if (getuid() == 0 && geteuid() == 0) authorizer = ComOrvaneAuthorizer::initByCopyPrivilegedRef();
  } else if (geteuid() != 0) {
    return runAsRoot(options);
  } else {
    authorizer = authorizationFromInput();
  }
  if (!authorizer || !authorizer->copyRightsWithAuthRightName(kRightName)) {
    logMessage("UninstallTool: no valid administrator authorization; nothing was removed");
    return kUninstallNotAuthorized;
  }

  struct sigaction action {};
  action.sa_handler = onCancelSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &action, nullptr);
  BusProgress progress;
  int status = runUninstall(options.request, progress, &cancelRequested);
  // The run as root holds a token of its own; a caller's token is theirs.
  if (options.privileged) authorizer->revokeAuthorization();
  return status;
}

}  // namespace
}  // namespace tolvern

int main(int argc, char** argv) { return tolvern::run(argc, argv); }
