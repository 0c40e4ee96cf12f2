#include "tool/authorization_step.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "tool/process_context.h"

namespace tolvern {
namespace {

bool createFromStandardInput(AuthorizationRef* ref) {
  AuthorizationExternalForm form;
  bool ok = readExternalAuthorization(STDIN_FILENO, &form) &&
            AuthorizationCreateFromExternalForm(&form, ref) == errAuthorizationSuccess;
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
  size_t got = 0;
  while (got < sizeof form->bytes) {
    ssize_t n = read(fd, form->bytes + got, sizeof form->bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool obtainAuthorization(const DispatchPlan& plan) {
  AuthorizationRef ref = nullptr;
  bool obtained = plan.usePrivilegedReference
                      ? AuthorizationCopyPrivilegedReference(&ref, kAuthorizationFlagDefaults) ==
                            errAuthorizationSuccess
                      : createFromStandardInput(&ref);
  if (!obtained) return false;
  processContext().authorization = ref;
  return holdsAdminRight(ref);
}

}  // namespace tolvern
