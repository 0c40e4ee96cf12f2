#include "platform/authorize_helper.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <string_view>

#include "platform/fd_io.h"
#include "platform/log.h"
#include "platform/token_store.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

// How long polkit may take to answer; an interactive check waits for a
// person to type a password.
constexpr uint64_t kQuickCheckTimeoutUsec = 25ull * 1000000;
constexpr uint64_t kInteractiveCheckTimeoutUsec = 10ull * 60 * 1000000;
constexpr uint32_t kPolkitAllowUserInteraction = 1;

// open returns the lowest free descriptor, so going upwards fills each closed slot with its own
// number: with 0 open and 1 closed, it returns 1. Left closed, 1 could be taken by a file opened
// later, and grant would write the token into it.
void openStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (open("/dev/null", O_RDWR) != fd) _exit(kHelperFailed);
  }
}

void closeDescriptorsFrom(int first) {
  if (syscall(__NR_close_range, unsigned(first), ~0U, 0U) == 0) return;
  // Where close_range fails, the loop reaches descriptors up to 65535 only.
  for (int fd = first; fd < 65536; ++fd) close(fd);
}

// Keeps tokens held in memory out of core files. The zero limit survives execve, so a program
// started by execute inherits it.
void disableCoreDumps() {
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

bool readToken(int fd, AuthToken* token) {
  // Input that ends early counts as no token, so a partly filled one never reaches the store.
  return readUpTo(fd, token->data(), token->size()) == token->size();
}

bool isRoot() { return geteuid() == 0; }

int grant(bool interactive) {
  pid_t subject = getppid();
  uid_t caller = getuid();
  std::optional<uint64_t> start = processStartTime(subject);
  if (subject <= 1 || !start) {
    logMessage("authorize: the requesting process is gone");
    return kHelperFailed;
  }
  std::string error;
  PolkitAnswer answer = checkPolkitAuthorization(subject, *start, caller, kPolkitAdminAction,
                                                 interactive, &error);
  switch (answer) {
    case PolkitAnswer::kAuthorized: break;
    case PolkitAnswer::kDenied:
      logMessage("authorize: administrator rights refused to user %u", unsigned(caller));
      return kHelperDenied;
    case PolkitAnswer::kCanceled: return kHelperCanceled;
    case PolkitAnswer::kChallenge: return kHelperInteractionNeeded;
    case PolkitAnswer::kNoAgent:
      logMessage("authorize: no polkit agent could ask user %u for an administrator password",
                 unsigned(caller));
      return kHelperNoAgent;
    case PolkitAnswer::kFailed:
      logMessage("authorize: cannot ask polkit: %s", error.c_str());
      return kHelperFailed;
  }
  // The subject must still be the process polkit judged.
  if (processStartTime(subject) != start || getppid() != subject) return kHelperFailed;
  TokenRecord record = freshRecord(caller, subject);
  record.processStartTime = *start;
  std::optional<AuthToken> token = TokenStore().mint(record, &error);
  if (!token) {
    logMessage("authorize: cannot record the authorization: %s", error.c_str());
    return kHelperNotRecorded;
  }
  if (!writeAll(STDOUT_FILENO, token->data(), token->size())) {
    TokenStore().revoke(*token, 0, &error);
    return kHelperFailed;
  }
  return kHelperGranted;
}

int verify() {
  AuthToken token;
  if (!readToken(STDIN_FILENO, &token)) return kHelperDenied;
  // Every verdict but kValid is a denial here, kOtherUser included, even when the caller is root;
  // execute differs on that point.
  return TokenStore().verify(token, getuid()) == TokenVerdict::kValid ? kHelperGranted
                                                                      : kHelperDenied;
}

int revoke() {
  AuthToken token;
  if (!readToken(STDIN_FILENO, &token)) return kHelperDenied;
  std::string error;
  if (!TokenStore().revoke(token, getuid(), &error)) {
    logMessage("authorize: cannot revoke an authorization: %s", error.c_str());
    return kHelperDenied;
  }
  return kHelperGranted;
}

// _exit runs no destructors, so callers must finish their own clean-up, such as revoking a minted
// token, before calling this.
[[noreturn]] void failExecute(char reason, int status) {
  writeAll(kExecuteStatusFd, &reason, 1);
  _exit(status);
}

// The signal mask and ignored signals survive execve, so without this the program would start with
// whatever the caller had set. SIGKILL and SIGSTOP cannot be changed; signal just fails for them.
void resetSignals() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
}

// Becomes root in every user and group id, with no supplementary groups.
bool becomeRoot() {
  return setgroups(0, nullptr) == 0 && setresgid(0, 0, 0) == 0 && setresuid(0, 0, 0) == 0;
}

// Puts the read end of a pipe holding `token` on kPrivilegedTokenFd.
bool handOverToken(const AuthToken& token) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  // The token fits in the pipe's buffer, so this write completes before anyone reads. Closing the
  // write end then lets the reader see the end of input right after the token.
  if (!writeAll(writeEnd.get(), token.data(), token.size())) return false;
  writeEnd.reset();
  // execute has closed this descriptor, so pipe2 may hand out the same number. release then keeps
  // the destructor from closing it. Otherwise dup2 makes a copy without close-on-exec, and the
  // original closes on return.
  if (readEnd.get() == kPrivilegedTokenFd) {
    // dup2 onto itself would leave close-on-exec set.
    readEnd.release();
    return fcntl(kPrivilegedTokenFd, F_SETFD, 0) == 0;
  }
  return dup2(readEnd.get(), kPrivilegedTokenFd) == kPrivilegedTokenFd;
}

int execute(int argc, char** argv) {
  // Fails when the status descriptor is not open, which leaves nowhere to report, so this one
  // error is a plain return. Close-on-exec is what makes a successful exec end the pipe without a
  // byte.
  if (fcntl(kExecuteStatusFd, F_SETFD, FD_CLOEXEC) != 0) return kHelperUsage;
  if (argc < 3 || argv[2][0] != '/') failExecute(kExecuteFailed, kHelperUsage);
  AuthToken callerToken;
  bool read = readToken(kPrivilegedTokenFd, &callerToken);
  close(kPrivilegedTokenFd);
  TokenStore store;
  TokenVerdict verdict = read ? store.verify(callerToken, getuid()) : TokenVerdict::kUnknown;
  // A caller that is root already may run anything as root; it only needs
  // a live authorization, whoever it was granted to (a set-user-ID tool
  // that has become root passes on its caller's).
  bool accepted = verdict == TokenVerdict::kValid ||
                  (getuid() == 0 && verdict == TokenVerdict::kOtherUser);
  if (!accepted) {
    logMessage("authorize: refused to run %s as root for user %u", argv[2], unsigned(getuid()));
    failExecute(kExecuteRefused, kHelperDenied);
  }
  std::string error;
  // execve keeps the process id, so a record made for this process still fits the program that
  // replaces it.
  std::optional<AuthToken> childToken = store.mint(freshRecord(0, getpid()), &error);
  if (!childToken || !becomeRoot() || !handOverToken(*childToken)) {
    logMessage("authorize: cannot start %s as root: %s", argv[2], error.c_str());
    if (childToken) store.revoke(*childToken, 0, &error);
    failExecute(kExecuteFailed, kHelperFailed);
  }
  // Sweeps up whatever was opened since the first sweep in authorizeHelperMain; the token and
  // status descriptors stay.
  closeDescriptorsFrom(kExecuteStatusFd + 1);
  resetSignals();
  static char kPath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* environment[] = {kPath, nullptr};
  // The path doubles as the program's argv[0]: "authorize execute /bin/ls -l" runs /bin/ls with
  // {"/bin/ls", "-l"}. The caller's environment is not passed on.
  execve(argv[2], argv + 2, environment);
  // Reached only when execve failed. errno is saved first because revoking and logging may change
  // it, and the child's token is revoked because no program will use it.
  int saved = errno;
  store.revoke(*childToken, 0, &error);
  logMessage("authorize: cannot execute %s: %s", argv[2], strerror(saved));
  failExecute(kExecuteExecFailed, 127);
}

}  // namespace

PolkitAnswer checkPolkitAuthorization(pid_t pid, uint64_t startTime, uid_t uid,
                                      const char* action, bool allowInteraction,
                                      std::string* error) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    if (error) *error = std::string("system bus: ") + strerror(-r);
    return PolkitAnswer::kFailed;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error busError = SD_BUS_ERROR_NULL;
  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.PolicyKit1",
                                     "/org/freedesktop/PolicyKit1/Authority",
                                     "org.freedesktop.PolicyKit1.Authority",
                                     "CheckAuthorization");
  if (r >= 0)
    r = sd_bus_message_append(call, "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u",
                              uint32_t(pid), "start-time", "t", startTime, "uid", "i",
                              int32_t(uid), action, 0,
                              allowInteraction ? kPolkitAllowUserInteraction : 0u, "");
  if (r >= 0)
    r = sd_bus_call(bus, call,
                    allowInteraction ? kInteractiveCheckTimeoutUsec : kQuickCheckTimeoutUsec,
                    &busError, &reply);
  PolkitAnswer answer = PolkitAnswer::kFailed;
  int authorized = 0, challenge = 0;
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'r', "bba{ss}");
  if (r >= 0) r = sd_bus_message_read(reply, "bb", &authorized, &challenge);
  if (r >= 0) {
    bool dismissed = false;
    if (sd_bus_message_enter_container(reply, 'a', "{ss}") >= 0) {
      const char* key;
      const char* value;
      while (sd_bus_message_read(reply, "{ss}", &key, &value) > 0)
        if (strcmp(key, "polkit.dismissed") == 0 && strcmp(value, "true") == 0) dismissed = true;
    }
    answer = authorized ? PolkitAnswer::kAuthorized
             : dismissed ? PolkitAnswer::kCanceled
             : challenge ? (allowInteraction ? PolkitAnswer::kNoAgent : PolkitAnswer::kChallenge)
                         : PolkitAnswer::kDenied;
  } else if (error) {
    *error = sd_bus_error_is_set(&busError) ? busError.message ? busError.message : busError.name
                                            : strerror(-r);
  }
  sd_bus_error_free(&busError);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return answer;
}

int authorizeHelperMain(int argc, char** argv) {
  openStandardDescriptors();
  disableCoreDumps();
  setLogProcessName("authorize");
  if (argc < 2 || !argv || !argv[1]) return kHelperUsage;
  std::string_view mode = argv[1];
  if (mode == "execute") {
    // Only this mode expects descriptors 3 and 4 from its caller; the others close everything from
    // 3 up.
    closeDescriptorsFrom(kExecuteStatusFd + 1);
    if (!isRoot()) failExecute(kExecuteFailed, kHelperFailed);
    return execute(argc, argv);
  }
  closeDescriptorsFrom(3);
  if (!isRoot()) {
    logMessage("authorize: not installed set-user-ID root");
    return kHelperFailed;
  }
  signal(SIGPIPE, SIG_IGN);
  // The argument count must match exactly, so a stray extra argument ends in kHelperUsage instead
  // of being ignored.
  if (mode == "grant" && argc == 2) return grant(false);
  if (mode == "grant" && argc == 3 && std::string_view(argv[2]) == "--interactive")
    return grant(true);
  if (mode == "verify" && argc == 2) return verify();
  if (mode == "revoke" && argc == 2) return revoke();
  return kHelperUsage;
}

}  // namespace tolvern
