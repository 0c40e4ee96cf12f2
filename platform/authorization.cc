// Authorization Services over polkit and the root-only token store.
#include "platform/authorization.h"

namespace tolvern {

OSStatus AuthorizationCreate(const AuthorizationRights*,
                             const AuthorizationEnvironment*,
                             AuthorizationFlags, AuthorizationRef* authorization) {
  if (authorization) *authorization = nullptr;
  return errAuthorizationDenied;
}

OSStatus AuthorizationFree(AuthorizationRef, AuthorizationFlags) {
  return errAuthorizationDenied;
}

OSStatus AuthorizationCopyRights(AuthorizationRef, const AuthorizationRights*,
                                 const AuthorizationEnvironment*,
                                 AuthorizationFlags, AuthorizationRights**) {
  return errAuthorizationDenied;
}

OSStatus AuthorizationMakeExternalForm(AuthorizationRef,
                                       AuthorizationExternalForm*) {
  return errAuthorizationDenied;
}

OSStatus AuthorizationCreateFromExternalForm(const AuthorizationExternalForm*,
                                             AuthorizationRef* authorization) {
  if (authorization) *authorization = nullptr;
  return errAuthorizationDenied;
}

OSStatus AuthorizationCopyPrivilegedReference(AuthorizationRef* authorization,
                                              AuthorizationFlags) {
  if (authorization) *authorization = nullptr;
  return errAuthorizationDenied;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef, const char*,
                                            AuthorizationFlags, char* const*,
                                            FILE**) {
  return errAuthorizationDenied;
}

void AuthorizationFreeItemSet(AuthorizationItemSet*) {}

}  // namespace tolvern
