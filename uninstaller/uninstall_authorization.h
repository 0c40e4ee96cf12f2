// What the uninstaller needs of its administrator authorization, so the
// window can be driven in tests without a password dialog. The application
// uses AuthorizerAuthorization, a ComOrvaneAuthorizer for one right.
#pragma once

#include <memory>
#include <string>

#include "platform/authorization.h"
#include "uninstaller/authorizer.h"

namespace tolvern {

class UninstallAuthorization {
 public:
  virtual ~UninstallAuthorization() = default;
  /// An authorization is held.
  virtual bool authorized() const = 0;
  /// Asks the user (a password dialog may appear); false when refused or
  /// cancelled, and then none is held.
  virtual bool preauthorize() = 0;
  /// Fills `form` with the held authorization's 32-byte external form.
  virtual bool externalForm(AuthorizationExternalForm* form) const = 0;
  /// Destroys the held authorization, if any.
  virtual void revokeAuthorization() = 0;
};

/// The real one: a ComOrvaneAuthorizer for `rightName`.
class AuthorizerAuthorization : public UninstallAuthorization {
 public:
  explicit AuthorizerAuthorization(const std::string& rightName)
      : authorizer_(ComOrvaneAuthorizer::initWithAuthRightName(rightName)) {}
  bool authorized() const override { return authorizer_->authorized(); }
  bool preauthorize() override { return authorizer_->preauthorize(); }
  bool externalForm(AuthorizationExternalForm* form) const override {
    return authorizer_->externalForm(form);
  }
  void revokeAuthorization() override { authorizer_->revokeAuthorization(); }

 private:
  std::unique_ptr<ComOrvaneAuthorizer> authorizer_;
};

}  // namespace tolvern
