// pid1_launcher: stands in for the service manager as process 1 of a fresh
// pid namespace, so the programs it starts have parent process 1, as under
// systemd. Run it as `unshare --pid --fork --mount-proc pid1_launcher PROGRAM
// [ARGS...]`: it starts PROGRAM at once, then one more program for each
// line on its standard input (arguments separated by tabs), reaps every
// process that ends in the namespace, and exits once its standard input has
// ended and all its children are gone, with the first program's exit
// status (128 + the signal when a signal ended it).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

namespace {

pid_t start(const std::vector<std::string>& args, const sigset_t& original) {
  pid_t pid = fork();
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &original, nullptr);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    execv(argv[0], argv.data());
    fprintf(stderr, "pid1_launcher: cannot run %s: %s\n", argv[0], strerror(errno));
    _exit(127);
  }
  return pid;
}

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) break;
    start = tab + 1;
  }
  return parts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: pid1_launcher PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  sigset_t childSignal, original;
  sigemptyset(&childSignal);
  sigaddset(&childSignal, SIGCHLD);
  sigprocmask(SIG_BLOCK, &childSignal, &original);
  int sfd = signalfd(-1, &childSignal, SFD_CLOEXEC | SFD_NONBLOCK);

  std::set<pid_t> children;
  pid_t first = start(std::vector<std::string>(argv + 1, argv + argc), original);
  children.insert(first);
  int firstStatus = 0;
  bool inputOpen = true;
  std::string pending;

  while (inputOpen || !children.empty()) {
    struct pollfd fds[2] = {{sfd, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
    if (fds[1].revents) {
      char buffer[4096];
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n <= 0) {
        inputOpen = false;
      } else {
        pending.append(buffer, static_cast<size_t>(n));
        for (size_t newline; (newline = pending.find('\n')) != std::string::npos;) {
          std::string line = pending.substr(0, newline);
          pending.erase(0, newline + 1);
          if (!line.empty()) children.insert(start(splitTabs(line), original));
        }
      }
    }
    struct signalfd_siginfo info;
    while (read(sfd, &info, sizeof info) > 0) {
    }
    for (;;) {
      int status;
      pid_t pid = waitpid(-1, &status, WNOHANG);
      if (pid <= 0) break;
      if (pid == first)
        firstStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      children.erase(pid);
    }
  }
  return firstStatus;
}
