// ComOrvaneAuthorizer: one administrator authorization for one named right.
// It asks the user (through polkit's dialog) for the right, hands the
// authorization to another process as its 32-byte external form, takes one
// over from such a form or from the privileged reference of a process
// started with privileges, runs a program as root with it, and revokes it.
//
// Failures are reported only through results (false, null, -1); nothing is
// logged.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include "platform/authorization.h"

namespace tolvern {

class ComOrvaneAuthorizer {
 public:
  /// The object with `rightName` set and no authorization.
  static std::unique_ptr<ComOrvaneAuthorizer> initWithAuthRightName(const std::string& rightName);
  /// The object holding the authorization of `externalForm`, or null when
  /// the form is not a valid authorization of this user. No right is set.
  static std::unique_ptr<ComOrvaneAuthorizer> initFromExternalForm(
      const AuthorizationExternalForm* externalForm);
  /// The object holding the authorization that started this process through
  /// executeWithPrivileges, or null.
  static std::unique_ptr<ComOrvaneAuthorizer> initByCopyPrivilegedRef();

  /// Releases the handle but leaves its rights in place: only
  /// revokeAuthorization destroys them.
  ~ComOrvaneAuthorizer();
  ComOrvaneAuthorizer(const ComOrvaneAuthorizer&) = delete;
  ComOrvaneAuthorizer& operator=(const ComOrvaneAuthorizer&) = delete;

  /// Asks for the right with interaction allowed (flags 19), so another
  /// process can use it through the external form. On failure the
  /// authorization is destroyed and none is held.
  bool preauthorize();
  /// Asks the held authorization for `rightName` (flags 3); false without
  /// one.
  bool copyRightsWithAuthRightName(const std::string& rightName);
  /// An authorization is held.
  bool authorized() const { return authorizationRef != nullptr; }
  /// Frees a held authorization with its rights destroyed. Harmless twice.
  void revokeAuthorization();
  /// Fills `form` with the external form of the held authorization.
  bool externalForm(AuthorizationExternalForm* form) const;
  /// Runs `path` as root with the null-terminated `args`, feeding it this
  /// process's standard input through the communications pipe; blocks until
  /// it ends. The program's exit status, or -1 when it could not be started,
  /// the wait failed or it was ended by a signal.
  int executeWithPrivileges(const char* path, char* const* args);

  /// The flags of the last rights request (0, 19 or 3).
  uint32_t lastRequestFlags() const { return authFlags; }

 private:
  ComOrvaneAuthorizer() = default;
  void setRight(const std::string& rightName);

  AuthorizationRef authorizationRef = nullptr;
  AuthorizationItem authRight{nullptr, 0, nullptr, 0};
  AuthorizationItemSet authRightSet{0, nullptr};
  uint32_t authFlags = 0;
  std::string rightName_;  // storage behind authRight.name
};

}  // namespace tolvern
