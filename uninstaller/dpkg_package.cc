/*
 * Asks dpkg-query whether dpkg installed the product, and purges the package with dpkg, running
 * each program as a child whose output comes back line by line. A run goes from dpkgCommand, which
 * makes the arguments, to runCommand, which checks and spawns the program, and on to drainAndReap,
 * which feeds a LineSplitter until the child is gone. The resulting CommandEnd says whether there
 * is an exit status to judge at all. The frontend lock has to be acquired before the purge and
 * kept until it returns, because dpkg is told through its environment that the lock is held.
 */
#include "uninstaller/dpkg_package.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/fd_io.h"
#include "platform/paths.h"
#include "uninstaller/uninstall_list.h"

namespace tolvern {
namespace {

constexpr const char* kDpkgQuery = "/usr/bin/dpkg-query";
constexpr const char* kDpkg = "/usr/bin/dpkg";
constexpr const char* kFrontendLock = "/var/lib/dpkg/lock-frontend";
constexpr const char* kDatabaseLock = "/var/lib/dpkg/lock";

// ---- Running dpkg's programs ------------------------------------------------

struct CommandEnd {
  // Missing means there is no such program file; NotRun covers a program that was refused, could
  // not be spawned or did not end normally. NotRun is the default, so an early return has to set
  // nothing but the error.
  enum class How { Exited, Missing, NotRun } how = How::NotRun;
  int status = -1;    // with Exited
  std::string error;  // with NotRun
};

// Splits what arrives into lines for `onLine`; the last piece waits for its
// newline, or for finish().
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(const std::string&)>& onLine) : onLine_(onLine) {}
  void feed(const char* data, size_t length) {
    // A read may cut a line anywhere: "Remov" followed by "ing\nPurg" emits "Removing" and leaves
    // "Purg" waiting.
    pending_.append(data, length);
    size_t end;
    while ((end = pending_.find('\n')) != std::string::npos) {
      emit(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
  }
  void finish() {
    // Output that ends without a newline still counts as a line. Clearing the rest afterwards
    // makes a second call emit nothing.
    if (!pending_.empty()) emit(pending_);
    pending_.clear();
  }

 private:
  // Lines left empty are dropped, so a callback may look at line[0] unchecked. Leading spaces
  // stay, since purgeDpkgPackage recognises a continued error by its indentation.
  void emit(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty() && onLine_) onLine_(line);
  }
  // A reference, not a copy: the function must outlive the splitter. The parameter of runCommand
  // does, even when the caller builds it from a lambda in the call.
  const std::function<void(const std::string&)>& onLine_;
  std::string pending_;
};

// The command's environment: nothing of this process's but the test root.
std::vector<std::string> commandEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (usingTestRoot()) environment.push_back("TOLVERN_ROOT=" + systemRoot());
  environment.insert(environment.end(), extra.begin(), extra.end());
  return environment;
}

// The program's arguments before the command's own: dpkg's root under a
// test root.
std::vector<std::string> dpkgCommand(const char* program, std::vector<std::string> arguments) {
  // The first element is both the path that runCommand checks and executes and the name the
  // program sees as its own.
  std::vector<std::string> argv{systemPath(program)};
  if (usingTestRoot()) argv.push_back("--root=" + systemRoot());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// Reads `fd` to its end, handing its lines on, and reaps `pid`. A child
// that has ended while something it started still holds the pipe open is
// not waited past: what it wrote is taken, and the rest is not waited for.
int drainAndReap(pid_t pid, int fd, LineSplitter& lines) {
  char buffer[4096];
  int status = 0;
  bool reaped = false;
  for (;;) {
    struct pollfd readable = {fd, POLLIN, 0};
    // The half-second limit gives the loop a chance to look at the child while the pipe is silent.
    // Without it, a background process that a maintainer script left with the pipe open would
    // block the uninstall here.
    int ready = poll(&readable, 1, 500);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      // A hang-up also makes poll return more than 0; the read then gives 0, which is the normal
      // way out of the loop.
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) lines.feed(buffer, size_t(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    } else if (ready == 0 && waitpid(pid, &status, WNOHANG) == pid) {
      // The status is collected here, so the loop at the end must not wait for this pid again: the
      // wait would fail with ECHILD and turn a good exit into -1.
      reaped = true;
      // With O_NONBLOCK the remaining reads empty the pipe and then stop with EAGAIN, where a
      // blocking read would wait for whoever still holds the other end.
      fcntl(fd, F_SETFL, O_NONBLOCK);
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) lines.feed(buffer, size_t(n));
      break;
    }
  }
  lines.finish();
  while (!reaped) {
    // After end of file the child may still be running, so this waits as long as it takes. An
    // interrupted wait is repeated; any other failure gives -1, the same answer as for a child
    // ended by a signal.
    if (waitpid(pid, &status, 0) == pid) reaped = true;
    else if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `argv` (argv[0] a system program) to its end: standard input
// /dev/null, standard output and error into `onLine`, no other descriptor,
// default signal handling, in a session of its own when `newSession`.
CommandEnd runCommand(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                      bool newSession, const std::function<void(const std::string&)>& onLine) {
  CommandEnd end;
  const std::string& program = argv[0];
  // Nothing but an absent file counts as Missing, which dpkgPackageStatus reads as
  // "not-installed". Other access failures go on to the check below.
  if (access(program.c_str(), F_OK) != 0 && errno == ENOENT) {
    end.how = CommandEnd::How::Missing;
    return end;
  }
  // Run as root: only a program that only root can change.
  if (!openRootOnlyFile(program, &end.error)) return end;

  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    end.error = std::string("pipe: ") + strerror(errno);
    return end;
  }
  UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
  std::vector<std::string> environment = commandEnvironment(extraEnv);
  std::vector<char*> args, env;
  // args and env merely point into the strings of argv and environment, so neither vector may
  // change before posix_spawn has returned.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child carries these out in the order they are added: the pipe has to be copied onto 1 and
  // 2 before everything from 3 up is closed, its own descriptor included.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive an exec, so without the mask and the defaults dpkg and its
  // scripts would inherit whatever this process blocks or ignores.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid;
  int r = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy has to go before the reading starts. While it is open the pipe never reaches
  // its end, and each run would finish only through the timeout in drainAndReap.
  writeEnd.reset();
  if (r != 0) {
    // posix_spawn hands back the error number as its result, so errno is not the place to look.
    end.error = program + ": " + strerror(r);
    return end;
  }
  LineSplitter lines(onLine);
  end.status = drainAndReap(pid, readEnd.get(), lines);
  // how stays NotRun here, which makes callers report the error instead of judging -1 as an exit
  // status.
  if (end.status < 0) {
    end.error = program + " did not end normally";
    return end;
  }
  end.how = CommandEnd::How::Exited;
  return end;
}

// dpkg-query with `arguments`: its lines in *output.
CommandEnd queryDpkg(std::vector<std::string> arguments, std::vector<std::string>* output) {
  // Standard error lands in *output too, so after a failed query its last line can serve as the
  // reason.
  return runCommand(dpkgCommand(kDpkgQuery, std::move(arguments)), {}, false,
                    [output](const std::string& line) { output->push_back(line); });
}

std::string lastLine(const std::vector<std::string>& lines) {
  return lines.empty() ? std::string() : lines.back();
}

// True when dpkg-query -S's answer names the package as an owner of `path`
// ("tolvern: /usr/sbin/TolvernTool", "a, tolvern:amd64: /path"); diversion
// lines are not ownership.
bool namesPackageAsOwner(const std::vector<std::string>& lines, const std::string& path) {
  for (const std::string& line : lines) {
    if (line.rfind("diversion by ", 0) == 0) continue;
    // The whole tail must match, so an answer about "/usr/sbin/TolvernTool.real" says nothing
    // about "/usr/sbin/TolvernTool".
    std::string suffix = ": " + path;
    if (line.size() <= suffix.size() ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    // For "a, tolvern:amd64: /path" this leaves "a, tolvern:amd64". The loop splits it at the
    // comma, drops the space and cuts at the colon, giving "a" and then "tolvern". Names are
    // compared whole, so "tolvern-other" does not match.
    std::string owners = line.substr(0, line.size() - suffix.size());
    size_t start = 0;
    while (start <= owners.size()) {
      size_t comma = owners.find(',', start);
      std::string owner = owners.substr(start, comma == std::string::npos ? std::string::npos
                                                                          : comma - start);
      while (!owner.empty() && owner.front() == ' ') owner.erase(0, 1);
      std::string name = owner.substr(0, owner.find(':'));
      if (name == kPackageName) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

// ---- The locks ------------------------------------------------------------

// Who holds a write lock on `fd`'s file: "apt-get, process 1234", or
// absent when nobody does.
std::optional<std::string> lockHolder(int fd) {
  struct flock probe = {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  // F_GETLK places no lock: it overwrites probe with a lock that stands in the way, or with
  // F_UNLCK. Length 0 means up to the end of the file. Locks of this process itself never stand in
  // its way, so they are not reported.
  if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return std::nullopt;
  // An open file description lock belongs to no process and is reported with pid -1.
  if (probe.l_pid <= 0) return std::string("another program");
  std::string name;
  UniqueFd comm(open(("/proc/" + std::to_string(probe.l_pid) + "/comm").c_str(),
                     O_RDONLY | O_CLOEXEC));
  // The process may have ended since the probe; the name then stays empty and the text becomes "a
  // program, process 1234".
  if (comm) name = readToEnd(comm.get());
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return (name.empty() ? std::string("a program") : name) + ", process " +
         std::to_string(probe.l_pid);
}

}  // namespace

std::optional<std::string> dpkgPackageStatus(std::string* error) {
  std::vector<std::string> output;
  CommandEnd end = queryDpkg({"-W", "-f", "${db:Status-Status}\n", kPackageName}, &output);
  if (end.how == CommandEnd::How::Missing) return std::string("not-installed");
  if (end.how == CommandEnd::How::NotRun) {
    *error = end.error;
    return std::nullopt;
  }
  if (end.status == 1) return std::string("not-installed");  // no such package
  // Success without a line counts as a failure too, which guarantees that output.front() below has
  // something to return.
  if (end.status != 0 || output.empty()) {
    *error = "dpkg-query failed" + (output.empty() ? std::string() : ": " + lastLine(output));
    return std::nullopt;
  }
  return output.front();
}

DpkgInstallation findDpkgInstallation() {
  DpkgInstallation installation;
  std::optional<std::string> status = dpkgPackageStatus(&installation.error);
  if (!status) {
    installation.answer = DpkgInstallation::Answer::Unknown;
    return installation;
  }
  installation.status = *status;
  // In these states dpkg has none of the package's program files left, so the owner is not asked
  // for and the answer stays NotDpkgs. A "half-installed" package goes on to the second query.
  if (*status == "not-installed" || *status == "config-files") return installation;

  std::vector<std::string> output;
  CommandEnd end = queryDpkg({"-S", kPackagedToolPath}, &output);
  // dpkg-query -S ends with 1 when no package owns the path. That is an answer, not a failure, and
  // leaves NotDpkgs standing.
  if (end.how == CommandEnd::How::Exited && (end.status == 0 || end.status == 1)) {
    if (end.status == 0 && namesPackageAsOwner(output, kPackagedToolPath))
      installation.answer = DpkgInstallation::Answer::Dpkgs;
    return installation;
  }
  installation.answer = DpkgInstallation::Answer::Unknown;
  // Missing can come up here although the first query ran, when dpkg-query disappears between the
  // two.
  installation.error = end.how == CommandEnd::How::Exited
                           ? "dpkg-query failed" + (output.empty() ? "" : ": " + lastLine(output))
                           : end.how == CommandEnd::How::Missing ? "dpkg-query is gone"
                                                                 : end.error;
  return installation;
}

std::optional<DpkgFrontendLock> DpkgFrontendLock::acquire(std::string* holder,
                                                          std::string* error) {
  std::string path = systemPath(kFrontendLock);
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    *error = path + ": " + strerror(errno);
    return std::nullopt;
  }
  // Checked on the open descriptor, so the result holds for the very file that is locked next,
  // whatever happens to the path.
  if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
    *error = path + " is not a regular file of root's";
    return std::nullopt;
  }
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_SETLK fails at once instead of waiting. Both EACCES and EAGAIN mean that another process
  // holds the lock; then *holder is set, and for other errors *error.
  if (fcntl(fd.get(), F_SETLK, &lock) != 0) {
    if (errno != EACCES && errno != EAGAIN) {
      *error = path + ": " + strerror(errno);
      return std::nullopt;
    }
    *holder = lockHolder(fd.get()).value_or("another program");
    return std::nullopt;
  }
  // A dpkg started without a frontend holds only the database's lock.
  UniqueFd database(open(systemPath(kDatabaseLock).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (database) {
    // The database lock is looked at but not taken, because dpkg needs it for itself. Returning
    // here closes fd and so gives the frontend lock back.
    if (std::optional<std::string> other = lockHolder(database.get())) {
      *holder = *other;
      return std::nullopt;
    }
  }
  // A record lock belongs to the process and is dropped when any descriptor of the file is closed
  // in it. While this object lives, nothing else in the process may open and close lock-frontend.
  return DpkgFrontendLock(std::move(fd));
}

DpkgPurge purgeDpkgPackage(const DpkgFrontendLock&, bool keepData,
                           const std::function<void(const std::string& line)>& onLine) {
  DpkgPurge purge;
  // Without this variable dpkg would try to take the frontend lock itself and fail against the one
  // this process holds.
  std::vector<std::string> env{"DPKG_FRONTEND_LOCKED=1"};
  if (keepData) env.push_back("TOLVERN_KEEP_DATA=1");
  std::string lastError, scriptError;
  bool continuesError = false;
  // The colon and space keep out lines of packages whose names merely begin the same way.
  std::string scriptPrefix = std::string(kPackageName) + ": ";
  CommandEnd end = runCommand(
      dpkgCommand(kDpkg, {"--purge", kPackageName}), env, true, [&](const std::string& line) {
        // The package's scripts say why they stop the removal; dpkg says
        // what failed on a line of its own and, indented, what it was about.
        if (line.rfind(scriptPrefix, 0) == 0) scriptError = line;
        if (line.rfind("dpkg: error", 0) == 0) {
          lastError = line;
          continuesError = true;
        } else if (continuesError && line[0] == ' ') {
          size_t text = line.find_first_not_of(' ');
          // "dpkg: error processing package tolvern (--purge):" and the indented line after it
          // become one message. Later indented lines are not added, and a later error line
          // replaces the message.
          lastError += " " + line.substr(text);
          continuesError = false;
        } else {
          continuesError = false;
        }
        if (onLine) onLine(line);
      });
  if (end.how == CommandEnd::How::Missing) {
    purge.error = systemPath(kDpkg) + " is missing";
  } else if (end.how == CommandEnd::How::NotRun) {
    purge.error = end.error;
  } else if (end.status != 0) {
    // The script's line goes first because it gives the cause, while dpkg's line tells that a
    // script failed.
    purge.error = !scriptError.empty() ? scriptError
                  : !lastError.empty() ? lastError
                                       : "dpkg ended with exit status " + std::to_string(end.status);
  } else {
    purge.succeeded = true;
  }
  return purge;
}

}  // namespace tolvern
