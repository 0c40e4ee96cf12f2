#include "frontend/admin_authorization.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "admin/pane_contract.h"
#include "platform/token_store.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace tolvern::frontend {
namespace {

constexpr char kTextAgent[] = "/usr/bin/pkttyagent";

// polkit's text agent for this process while it lives: registered before
// the constructor returns (it closes its notify fd then), so the question
// cannot reach polkit before an agent is there to ask it. Its prompts go to
// the terminal itself (/dev/tty); its standard error, where it says why it
// could not register (polkit takes it only in a login session) in a D-Bus
// error's words, is kept from the terminal.
class TextAgent {
 public:
  TextAgent() {
    if (access(kTextAgent, X_OK) != 0) return;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    // What it says goes nowhere: the front-end tells what came of it.
    UniqueFd nowhere(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!nowhere) return;
    std::string process = "--process=" + std::to_string(getpid());
    std::string notify = "--notify-fd=3";
    char* argv[] = {const_cast<char*>(kTextAgent), process.data(), notify.data(),
                    const_cast<char*>("--fallback"), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
    posix_spawn_file_actions_adddup2(&actions, nowhere.get(), STDERR_FILENO);
    if (posix_spawn(&pid_, kTextAgent, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    writeEnd.reset();
    if (pid_ < 0) return;
    // Wait until it has registered (or gave up), at most ten seconds.
    struct pollfd ready = {readEnd.get(), POLLIN, 0};
    poll(&ready, 1, 10000);
  }
  ~TextAgent() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  TextAgent(const TextAgent&) = delete;
  TextAgent& operator=(const TextAgent&) = delete;

  /// It was started (polkit may still not take it).
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Why no password could be asked for, and what to do instead: there was
// no terminal, polkit's text agent is missing, or polkit would not take it
// (outside a login session).
std::string nobodyCouldAsk(bool onTerminal, bool agentStarted) {
  const std::string start = "no administrator password could be asked for: ";
  if (!onTerminal)
    return start + "there is no terminal to ask on and no desktop agent of polkit's; run the "
                   "command on the terminal of a login session, or as root (sudo)";
  if (!agentStarted)
    return start + "polkit's text agent " + kTextAgent +
           " is missing (package polkitd or pkexec); install it, or run the command as root (sudo)";
  return start + "polkit asks on a terminal only in a login session (a console, ssh or desktop "
                 "login), and this one is not in one; run the command there, or as root (sudo)";
}

}  // namespace

AdminAuthorization::AdminAuthorization(std::function<uint64_t()> boottimeNanoseconds)
    : boottime_(boottimeNanoseconds ? std::move(boottimeNanoseconds) : boottimeNowNs) {}

AdminAuthorization::~AdminAuthorization() { release(); }

void AdminAuthorization::release() {
  // Freeing wipes the token held.
  if (ref_) AuthorizationFree(ref_, kAuthorizationFlagDefaults);
  ref_ = nullptr;
}

bool AdminAuthorization::stillGood() {
  constexpr uint64_t kMarginNs = uint64_t(kRenewalMarginSeconds) * 1000000000ull;
  if (boottime_() + kMarginNs >= expiresNs_) return false;
  // Without interaction nor extension this only asks the store whether the
  // token still holds: it may have been revoked, or its record removed.
  AuthorizationItem right = {pane::kAdminRight, 0, nullptr, 0};
  AuthorizationRights rights = {1, &right};
  return AuthorizationCopyRights(ref_, &rights, nullptr, kAuthorizationFlagDefaults, nullptr) ==
         errAuthorizationSuccess;
}

bool AdminAuthorization::obtain(bool interactive, std::string* error) {
  if (ref_ && stillGood()) return true;
  release();
  AuthorizationRef ref = nullptr;
  OSStatus status = AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref);
  if (status != errAuthorizationSuccess) {
    *error = describeAuthorizationStatus(status);
    return false;
  }
  AuthorizationItem right = {pane::kAdminRight, 0, nullptr, 0};
  AuthorizationRights rights = {1, &right};
  AuthorizationFlags flags = kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
  std::optional<TextAgent> agent;
  const bool onTerminal = isatty(STDIN_FILENO);
  if (interactive) {
    flags |= kAuthorizationFlagInteractionAllowed;
    if (geteuid() != 0 && onTerminal) agent.emplace();
  }
  status = AuthorizationCopyRights(ref, &rights, nullptr, flags, nullptr);
  const bool agentStarted = agent && agent->started();
  agent.reset();
  if (status != errAuthorizationSuccess) {
    AuthorizationFree(ref, kAuthorizationFlagDefaults);
    *error = interactive && status == errAuthorizationInteractionNotAllowed
                 ? nobodyCouldAsk(onTerminal, agentStarted)
                 : describeAuthorizationStatus(status);
    return false;
  }
  ref_ = ref;
  // Its record was made a moment before the answer came (the person may
  // have taken minutes to give a password before that): its lifetime counts
  // from about now, and the margin covers the moment.
  expiresNs_ = boottime_() + uint64_t(kAuthTokenLifetimeSeconds) * 1000000000ull;
  return true;
}

std::optional<AuthorizationExternalForm> AdminAuthorization::externalForm() const {
  AuthorizationExternalForm form;
  if (!ref_ || AuthorizationMakeExternalForm(ref_, &form) != errAuthorizationSuccess)
    return std::nullopt;
  return form;
}

void AdminAuthorization::revoke() {
  if (!ref_) return;
  AuthorizationFree(ref_, kAuthorizationFlagDestroyRights);
  ref_ = nullptr;
}

std::string describeAuthorizationStatus(OSStatus status) {
  switch (status) {
    case errAuthorizationSuccess: return "authorized";
    case errAuthorizationDenied:
      return "the administrator authorization was refused: polkit does not let this user "
             "administer Tolvern, or the password was not accepted";
    case errAuthorizationCanceled:
      return "the administrator authorization was cancelled, so nothing was done";
    case errAuthorizationInteractionNotAllowed:
      return "an administrator password is needed, and asking for it was not allowed";
    case errAuthorizationNotRecorded:
      return "the administrator authorization could not be recorded: the authorization store " +
             TokenStore::defaultDirectory() + " cannot be written (is the disk full?)";
    default: {
      // The helper's own words, when it said why.
      std::string why = AuthorizationLastHelperMessage();
      if (why.rfind("authorize: ", 0) == 0) why = why.substr(11);
      return "the administrator authorization could not be asked for (" +
             (why.empty() ? "status " + std::to_string(status) : why) +
             "); is polkit installed and running?";
    }
  }
}

}  // namespace tolvern::frontend
