// A small program for the authorization tests: plays the front-end (asks for
// the right, hands its external form to another program) and the program
// started with privileges, using ComOrvaneAuthorizer as the uninstaller does.
//
//   preauthorize RIGHT            exit 0 granted, 1 refused (and no handle)
//   print-form RIGHT              preauthorize, write the form to stdout
//   print-form-revoked RIGHT      the same, then revoke it twice
//   hand-form RIGHT PROGRAM ARG.. preauthorize, run PROGRAM with the form and
//                                 then this program's stdin on its stdin;
//                                 exit with its status
//   verify                        form on stdin; exit 0 when it holds
//                                 "system.privilege.admin", else 2
//   execute RIGHT PROGRAM ARG..   preauthorize, executeWithPrivileges; print
//                                 its result
//   privileged-child STATUS TEXT  take the privileged reference; exit STATUS
//                                 when it holds the admin right, the process
//                                 is root, the environment is only PATH and
//                                 stdin was TEXT and it inherited no fd
//                                 above 3 (else 3 to 8)
//   exec-without-arguments PATH   execute PATH with an empty argument list
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/fd_io.h"
#include "uninstaller/authorizer.h"

extern char** environ;

namespace tolvern {
namespace {

int handForm(const AuthorizationExternalForm& form, char** argv) {
  int ends[2];
  if (pipe(ends) != 0) return 100;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
    close(ends[1]);
    execv(argv[0], argv);
    _exit(127);
  }
  close(ends[0]);
  std::string rest = readToEnd(STDIN_FILENO);
  writeAll(ends[1], form.bytes, sizeof form.bytes);
  writeAll(ends[1], rest.data(), rest.size());
  close(ends[1]);
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return 101;
  return WEXITSTATUS(status);
}

// True when no descriptor above 3 was inherited.
bool onlyStandardAndTokenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool clean = true;
  while (struct dirent* entry = readdir(dir)) {
    int fd = atoi(entry->d_name);
    if (fd > 3 && fd != dirfd(dir)) clean = false;
  }
  closedir(dir);
  return clean;
}

int privilegedChild(int status, const char* expected) {
  if (!onlyStandardAndTokenDescriptors()) return 8;
  auto authorizer = ComOrvaneAuthorizer::initByCopyPrivilegedRef();
  if (!authorizer) return 3;
  if (getuid() != 0 || geteuid() != 0 || getgid() != 0) return 4;
  if (readToEnd(STDIN_FILENO) != expected) return 5;
  if (!authorizer->copyRightsWithAuthRightName("system.privilege.admin")) return 6;
  if (!environ[0] || strncmp(environ[0], "PATH=", 5) != 0 || environ[1]) return 7;
  return status;
}

int run(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string mode = argv[1];
  if (mode == "verify") {
    AuthorizationExternalForm form;
    std::string input = readToEnd(STDIN_FILENO);
    if (input.size() < sizeof form.bytes) return 2;
    memcpy(form.bytes, input.data(), sizeof form.bytes);
    auto authorizer = ComOrvaneAuthorizer::initFromExternalForm(&form);
    explicit_bzero(&form, sizeof form);
    explicit_bzero(input.data(), input.size());
    return authorizer && authorizer->copyRightsWithAuthRightName("system.privilege.admin") ? 0 : 2;
  }
  if (mode == "exec-without-arguments" && argc == 3) {
    char* none[] = {nullptr};
    execve(argv[2], none, environ);
    return 127;
  }
  if (mode == "privileged-child" && argc == 4) return privilegedChild(atoi(argv[2]), argv[3]);
  if (argc < 3) return 64;
  auto authorizer = ComOrvaneAuthorizer::initWithAuthRightName(argv[2]);
  bool granted = authorizer->preauthorize();
  if (granted != authorizer->authorized()) return 9;
  if (!granted) return 1;
  if (mode == "preauthorize") return authorizer->lastRequestFlags() == 19 ? 0 : 9;
  AuthorizationExternalForm form;
  if (mode == "execute" && argc >= 4) {
    printf("%d\n", authorizer->executeWithPrivileges(argv[3], argv + 4));
    return 0;
  }
  if (!authorizer->externalForm(&form)) return 8;
  if (mode == "print-form" || mode == "print-form-revoked") {
    writeAll(STDOUT_FILENO, form.bytes, sizeof form.bytes);
    if (mode == "print-form-revoked") {
      authorizer->revokeAuthorization();
      authorizer->revokeAuthorization();
      if (authorizer->authorized()) return 9;
    }
    return 0;
  }
  if (mode == "hand-form" && argc >= 4) return handForm(form, argv + 3);
  return 64;
}

}  // namespace
}  // namespace tolvern

int main(int argc, char** argv) {
  // As in an application started normally, whatever the test runner ignores.
  signal(SIGPIPE, SIG_DFL);
  return tolvern::run(argc, argv);
}
