/*
 * Runs a program with its standard streams on pipes and returns what it wrote along with its wait
 * status. runProcess() forks and then feeds input and collects output in a single poll loop, so
 * that neither process waits forever on a pipe the other has filled. execChild() is the child's
 * half and ends in exec or _exit. The last functions look up test accounts and build program
 * paths.
 */
#include "testsupport/run_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace tolvern::testing {

int RunResult::exitStatus() const {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

namespace {

[[noreturn]] void execChild(const RunOptions& o, int in, int out, int err) {
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  for (int fd = 3; fd < 1024; ++fd) {
    if (std::find(o.keepFds.begin(), o.keepFds.end(), fd) == o.keepFds.end()) {
      close(fd);
    } else {
      // Clears close-on-exec, so a kept descriptor stays open in the new program.
      fcntl(fd, F_SETFD, 0);
    }
  }
  // The signal mask survives exec, so signals blocked in the test process would stay blocked in
  // the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (o.uid) {
    gid_t g = o.gid.value_or(*o.uid);
    // The user id goes last: once root is given up, the groups can no longer be changed.
    if (setgroups(0, nullptr) != 0 || setgid(g) != 0 || setuid(*o.uid) != 0) _exit(126);
  }
  std::vector<char*> args;
  for (const auto& a : o.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (o.env) {
    std::vector<char*> envp;
    for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(args[0], args.data(), envp.data());
  } else {
    execv(args[0], args.data());
  }
  _exit(127);
}

}  // namespace

RunResult runProcess(const RunOptions& o) {
  RunResult r;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  pid_t pid = fork();
  if (pid == 0) execChild(o, in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // A child that closes its input early then makes write() fail, which the loop handles, instead
  // of ending the test process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  if (o.stdinData.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    // POLLOUT does not promise room for all the data, and a blocking write could stall while the
    // child waits for its output to be read.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  // Whole seconds: a timeout of 5 begun at 100.9 gives 105, reached after 4.1 s. The loop wakes at
  // least about once a second to check it.
  time_t deadline = time(nullptr) + o.timeoutSeconds;
  int openOut = out[0], openErr = err[0];
  while (openOut >= 0 || openErr >= 0) {
    struct pollfd p[3];
    int n = 0;
    if (openOut >= 0) p[n++] = {openOut, POLLIN, 0};
    if (openErr >= 0) p[n++] = {openErr, POLLIN, 0};
    if (in[1] >= 0) p[n++] = {in[1], POLLOUT, 0};
    int left = static_cast<int>(deadline - time(nullptr));
    if (left <= 0) {
      r.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(p, n, 1000) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!p[i].revents) continue;
      if (p[i].fd == in[1]) {
        ssize_t w = write(in[1], o.stdinData.data() + written, o.stdinData.size() - written);
        if (w > 0) written += w;
        if (w < 0 || written == o.stdinData.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      char buf[4096];
      ssize_t got = read(p[i].fd, buf, sizeof buf);
      std::string& dest = p[i].fd == openOut ? r.out : r.err;
      if (got > 0) {
        dest.append(buf, got);
      } else {
        // End of output comes when the last holder of the write end closes it, so a grandchild
        // that inherited the pipe keeps the loop going after the child has exited.
        close(p[i].fd);
        (p[i].fd == openOut ? openOut : openErr) = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  if (openOut >= 0) close(openOut);
  if (openErr >= 0) close(openErr);
  waitpid(pid, &r.waitStatus, 0);
  return r;
}

namespace {
// getpwnam also returns null when the lookup fails, so an empty result does not prove the account
// is absent.
std::optional<TestUser> lookupUser(const char* name) {
  struct passwd* pw = getpwnam(name);
  if (!pw) return std::nullopt;
  return TestUser{pw->pw_uid, pw->pw_gid, name};
}
}  // namespace

std::optional<TestUser> testUser() { return lookupUser("tolverntest"); }
std::optional<TestUser> secondTestUser() { return lookupUser("tolverntest2"); }

std::string builtProgram(const std::string& name) {
  return std::string(TOLVERN_BINARY_DIR) + "/" + name;
}

}  // namespace tolvern::testing
