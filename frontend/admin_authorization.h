// The administrator authorization a front-end obtains once and hands to
// TolvernTool on standard input for the commands that need one (-w, -x, -d,
// -S, -R).
//
// A root front-end records one at once, without asking anybody. Anyone else
// asks polkit through the set-user-ID helper (platform/authorization.h),
// about this process: on a desktop polkit's agent shows its password dialog;
// on a terminal with no agent of its own, the authorization starts polkit's
// text agent (pkttyagent) for this process while it asks, so the question
// appears on the terminal. polkit keeps a yes for this process for a few
// minutes, and the token it becomes is honoured for 300 seconds.
//
// A front-end that lives longer than that (the settings window) keeps
// working: before each use, an authorization held is checked with the
// store, and one that no longer holds, or will stop holding within
// kRenewalMarginSeconds, is dropped and asked for again (so the tool never
// gets one that expires on its way).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/authorization.h"

namespace tolvern::frontend {

class AdminAuthorization {
 public:
  /// `boottimeNanoseconds` reads CLOCK_BOOTTIME, on which authorizations
  /// expire; tests move it.
  explicit AdminAuthorization(std::function<uint64_t()> boottimeNanoseconds = nullptr);
  /// Lets go of the handle; the rights stay valid until they expire or
  /// revoke() destroys them.
  ~AdminAuthorization();
  AdminAuthorization(const AdminAuthorization&) = delete;
  AdminAuthorization& operator=(const AdminAuthorization&) = delete;

  /// Obtains the authorization unless one is held that is still valid and
  /// not about to expire. With `interactive` the user may be asked for a
  /// password; without, only an answer polkit can give at once counts.
  /// False, with a sentence for a person in *error, when it was refused,
  /// cancelled or could not be asked; nothing is held then.
  bool obtain(bool interactive, std::string* error);

  /// How long before its expiry an authorization is asked for again.
  static constexpr int64_t kRenewalMarginSeconds = 30;

  /// The 32-byte form of the held authorization; none when none is held.
  std::optional<AuthorizationExternalForm> externalForm() const;

  /// Destroys the held rights, so copies of the form stop working.
  void revoke();

  bool held() const { return ref_ != nullptr; }

 private:
  /// The one held is still valid and good for longer than the margin.
  bool stillGood();
  void release();

  std::function<uint64_t()> boottime_;
  AuthorizationRef ref_ = nullptr;
  /// When the one held expires, on CLOCK_BOOTTIME.
  uint64_t expiresNs_ = 0;
};

/// A sentence for a person about an Authorization Services status.
std::string describeAuthorizationStatus(OSStatus status);

}  // namespace tolvern::frontend
