// The set-user-ID root helper "authorize" (/usr/libexec/tolvern/authorize):
// the one way a process that is not root reaches polkit and the root-only
// token store.
//
//   authorize grant [--interactive]   asks polkit whether the caller (the
//       helper's parent process) may act as administrator; when it may,
//       mints a record for the caller's real user id and writes the 32-byte
//       token to standard output.
//   authorize verify                  token on standard input; succeeds when
//       it is valid for the caller's real user id.
//   authorize revoke                  token on standard input; removes its
//       record when it was granted to the caller.
//   authorize execute PATH [ARG...]   token on fd 3, a status pipe on fd 4;
//       after checking the token, becomes root entirely and executes PATH
//       with a fresh token for root on fd 3 (a pipe), standard input and
//       output as given, and an environment of its own. A failure before
//       the exec writes one byte to fd 4; a successful exec closes it.
#pragma once

#include <sys/types.h>

#include <string>

namespace tolvern {

/// Where the helper is installed.
constexpr const char kAuthorizeHelperPath[] = "/usr/libexec/tolvern/authorize";
/// The polkit action that stands for every administrator right.
constexpr const char kPolkitAdminAction[] = "com.orvane.tolvern.admin";

/// Descriptor on which a program started by "execute" finds its token, and
/// on which "execute" itself receives the caller's.
constexpr int kPrivilegedTokenFd = 3;
/// Descriptor on which "execute" reports a failure before the exec.
constexpr int kExecuteStatusFd = 4;

/// Exit statuses of the helper (for "execute", only before the exec).
enum AuthorizeHelperStatus : int {
  kHelperGranted = 0,
  kHelperDenied = 1,
  kHelperCanceled = 2,
  kHelperInteractionNeeded = 3,
  kHelperFailed = 4,
  kHelperNotRecorded = 5,  ///< granted, but the store cannot be written
  /// Interaction was allowed, but polkit had no agent that could ask.
  kHelperNoAgent = 6,
  kHelperUsage = 64,
};

/// Bytes written to kExecuteStatusFd before "execute" gives up.
enum : char { kExecuteRefused = 'r', kExecuteExecFailed = 'x', kExecuteFailed = 'f' };

/// The helper's whole run; returns its exit status (or does not return when
/// "execute" succeeds).
int authorizeHelperMain(int argc, char** argv);

/// polkit's answer for one check. kChallenge: a password would do, but
/// interaction was not allowed; kNoAgent: it was allowed, and no agent of
/// polkit's could ask (polkit answers a challenge then, as it does outside a
/// login session with no agent of its own).
enum class PolkitAnswer { kAuthorized, kDenied, kCanceled, kChallenge, kNoAgent, kFailed };

/// Asks polkit on the system bus whether process `pid` (which started at
/// `startTime`, owned by `uid`) may perform `action`.
PolkitAnswer checkPolkitAuthorization(pid_t pid, uint64_t startTime, uid_t uid,
                                      const char* action, bool allowInteraction,
                                      std::string* error);

}  // namespace tolvern
