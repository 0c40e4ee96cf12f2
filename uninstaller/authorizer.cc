/*
 * Holds one authorization handle and drives it through the platform's Authorization calls. A
 * handle is gained by preauthorize(), from an external form, or from the privileged reference.
 * When gaining one fails, authorizationRef is put back to null, which authorized() and the
 * destructor rely on. The right's name must be set through setRight() before rights are requested,
 * because the request reads it through pointers into the object.
 */
#include "uninstaller/authorizer.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/fd_io.h"

namespace tolvern {
namespace {

// InteractionAllowed (1), ExtendRights (2) and PreAuthorize (16) add up to 19; without the last,
// the sum is the 3 used below.
constexpr uint32_t kPreauthorizeFlags = kAuthorizationFlagInteractionAllowed |
                                        kAuthorizationFlagExtendRights |
                                        kAuthorizationFlagPreAuthorize;  // 19
constexpr uint32_t kCopyRightsFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;  // 3

// Copies this process's standard input into `pipe`, then closes it. The
// pipe is a socket written without SIGPIPE, so a program that ends without
// reading all of it cannot take this process down.
void forwardStandardInput(FILE* pipe) {
  fflush(pipe);
  char buffer[1024];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A failed send means nobody reads any more, so the rest of the input is dropped and the
    // caller goes on to collect the exit status.
    if (!sendAll(fileno(pipe), buffer, size_t(n))) break;
  }
  fclose(pipe);
}

}  // namespace

std::unique_ptr<ComOrvaneAuthorizer> ComOrvaneAuthorizer::initWithAuthRightName(
    const std::string& rightName) {
  std::unique_ptr<ComOrvaneAuthorizer> authorizer(new ComOrvaneAuthorizer());
  authorizer->setRight(rightName);
  authorizer->authFlags = 0;
  return authorizer;
}

std::unique_ptr<ComOrvaneAuthorizer> ComOrvaneAuthorizer::initFromExternalForm(
    const AuthorizationExternalForm* externalForm) {
  std::unique_ptr<ComOrvaneAuthorizer> authorizer(new ComOrvaneAuthorizer());
  if (AuthorizationCreateFromExternalForm(externalForm, &authorizer->authorizationRef) !=
      errAuthorizationSuccess) {
    authorizer->authorizationRef = nullptr;
    return nullptr;
  }
  return authorizer;
}

std::unique_ptr<ComOrvaneAuthorizer> ComOrvaneAuthorizer::initByCopyPrivilegedRef() {
  std::unique_ptr<ComOrvaneAuthorizer> authorizer(new ComOrvaneAuthorizer());
  if (AuthorizationCopyPrivilegedReference(&authorizer->authorizationRef,
                                           kAuthorizationFlagDefaults) !=
      errAuthorizationSuccess) {
    authorizer->authorizationRef = nullptr;
    return nullptr;
  }
  return authorizer;
}

ComOrvaneAuthorizer::~ComOrvaneAuthorizer() {
  if (authorizationRef) AuthorizationFree(authorizationRef, kAuthorizationFlagDefaults);
}

void ComOrvaneAuthorizer::setRight(const std::string& rightName) {
  // The copy is made first because authRight.name points into rightName_ and authRightSet points
  // at authRight. Assigning rightName_ elsewhere could leave that pointer dangling.
  rightName_ = rightName;
  authRight = {rightName_.c_str(), 0, nullptr, 0};
  authRightSet = {1, &authRight};
}

bool ComOrvaneAuthorizer::preauthorize() {
  if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorizationRef) !=
      errAuthorizationSuccess) {
    authorizationRef = nullptr;
    return false;
  }
  authFlags = kPreauthorizeFlags;
  if (AuthorizationCopyRights(authorizationRef, &authRightSet, nullptr, authFlags, nullptr) ==
      errAuthorizationSuccess)
    return true;
  // The handle was already created when the rights were refused, so it is freed with its rights
  // destroyed to leave nothing held.
  AuthorizationFree(authorizationRef, kAuthorizationFlagDestroyRights);
  authorizationRef = nullptr;
  return false;
}

bool ComOrvaneAuthorizer::copyRightsWithAuthRightName(const std::string& rightName) {
  setRight(rightName);
  // Set before the handle is checked, so lastRequestFlags() returns 3 even when there was no
  // authorization to ask.
  authFlags = kCopyRightsFlags;
  if (!authorizationRef) return false;
  return AuthorizationCopyRights(authorizationRef, &authRightSet, nullptr, authFlags, nullptr) ==
         errAuthorizationSuccess;
}

void ComOrvaneAuthorizer::revokeAuthorization() {
  if (authorizationRef) AuthorizationFree(authorizationRef, kAuthorizationFlagDestroyRights);
  authorizationRef = nullptr;
}

bool ComOrvaneAuthorizer::externalForm(AuthorizationExternalForm* form) const {
  return AuthorizationMakeExternalForm(authorizationRef, form) == errAuthorizationSuccess;
}

int ComOrvaneAuthorizer::executeWithPrivileges(const char* path, char* const* args) {
  FILE* pipe = nullptr;
  if (AuthorizationExecuteWithPrivileges(authorizationRef, path, kAuthorizationFlagDefaults, args,
                                         &pipe) != errAuthorizationSuccess)
    return -1;
  pid_t child = AuthorizationLastExecutedProcess();
  // Has to finish before the wait: it closes the pipe, and a program that reads to the end of its
  // input would otherwise never end.
  if (pipe) forwardStandardInput(pipe);
  int status;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // WEXITSTATUS means something only after a normal exit, so death by a signal gives -1, which no
  // exit status (0 to 255) can equal.
  if (waited < 0 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace tolvern
