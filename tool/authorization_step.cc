/*
 * Gets the authorization for a run, either from the process's privileged reference or from an
 * external form on standard input, as the plan says. It then checks that the authorization yields
 * the admin right.
 */
#include "tool/authorization_step.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "platform/fd_io.h"
#include "platform/process_context.h"

namespace tolvern {
namespace {

bool createFromStandardInput(AuthorizationRef* ref) {
  AuthorizationExternalForm form;
  bool ok = readExternalAuthorization(STDIN_FILENO, &form) &&
            AuthorizationCreateFromExternalForm(&form, ref) == errAuthorizationSuccess;
  // Wiped on success and failure alike, since the form can be turned back into the authorization;
  // the compiler may not drop this call.
  explicit_bzero(&form, sizeof form);
  return ok;
}

bool holdsAdminRight(AuthorizationRef ref) {
  AuthorizationItem right = {"system.privilege.admin", 0, nullptr, 0};
  AuthorizationRights rights = {1, &right};
  return AuthorizationCopyRights(ref, &rights, nullptr, kAuthorizationFlagExtendRights,
                                 nullptr) == errAuthorizationSuccess;
}

}  // namespace

bool readExternalAuthorization(int fd, AuthorizationExternalForm* form) {
  // A short read counts as failure, so a truncated form is never used.
  return readUpTo(fd, form->bytes, sizeof form->bytes) == sizeof form->bytes;
}

bool obtainAuthorization(const DispatchPlan& plan) {
  AuthorizationRef ref = nullptr;
  bool obtained = plan.usePrivilegedReference
                      ? AuthorizationCopyPrivilegedReference(&ref, kAuthorizationFlagDefaults) ==
                            errAuthorizationSuccess
                      : createFromStandardInput(&ref);
  if (!obtained) return false;
  // Stored before the right is checked, so the reference stays in the context even when this
  // returns false.
  processContext().authorization = ref;
  return holdsAdminRight(ref);
}

}  // namespace tolvern
