/*
 * Brings the tool, its link and the service's job description into their installed state, and can
 * start the tool again as root. installTool judges the tool's place, repairs tool and link,
 * re-stores the job list and ends with the description; a failed step stops those after it.
 * rerunPrivileged lowers the tool's mode, starts it, passes standard input on and turns the exit
 * status into its answer. Owner and mode are checked and changed through the descriptor that holds
 * the lock, so both concern the same file.
 */
#include "admin/install_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "admin/daemon_service.h"
#include "platform/getpath.h"
#include "admin/pane_contract.h"
#include "jobs/job_controller.h"
#include "platform/atomic_file.h"
#include "platform/authorization.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist_xml.h"
#include "platform/process_context.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

constexpr mode_t kToolMode = 04711;
constexpr mode_t kDescriptionMode = 0644;
// Clears set-user-ID and group/other write, keeping the rest.
constexpr mode_t kUnprivilegedToolMask = 0173755;

std::optional<std::string>& toolPathOverride() {
  static std::optional<std::string> path;
  return path;
}

PrivilegedStarter& privilegedStarterOverride() {
  static PrivilegedStarter starter;
  return starter;
}

std::optional<std::string> toolPath() {
  if (toolPathOverride()) return toolPathOverride();
  return executablePath();
}

// Opens `path` read-only and non-blocking and takes an exclusive lock at
// once; an invalid fd when either fails (errno tells why).
UniqueFd openLocked(const std::string& path, bool followLink) {
  // O_NONBLOCK keeps open from waiting on something like a FIFO. Without followLink, a symbolic
  // link as the last path component makes open fail instead of leading to another file.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
  UniqueFd fd(open(path.c_str(), flags));
  if (fd && flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // Closing the descriptor may overwrite errno, and repairLink decides by errno whether the path
    // was missing or merely could not be opened or locked.
    int saved = errno;
    fd.reset();
    errno = saved;
  }
  return fd;
}

// "/usr/sbin/TolvernTool" gives "/usr/sbin" and "/usr" gives "/". "/" gives itself, so a caller
// that walks upwards must stop there.
std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

// Owner root and the wanted mode on an open file, changing only what
// differs. A change of owner clears the set-user-ID bit, so the mode is
// looked at again afterwards.
bool repairOwnerAndMode(int fd, mode_t wanted, mode_t compared) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid != 0) {
    // A group of -1 leaves the group as it is. The second fstat matters: a file of another user
    // with mode 04711 drops to 0711 here, and the old st would hide that fchmod is still needed.
    if (fchown(fd, 0, static_cast<gid_t>(-1)) != 0) return false;
    if (fstat(fd, &st) != 0) return false;
  }
  // `compared` selects the bits that count. The tool is compared with 07777, so a stray
  // set-group-ID or sticky bit is corrected too; the description is compared with 0777 only.
  if ((st.st_mode & compared) != wanted && fchmod(fd, wanted) != 0) return false;
  return true;
}

// The descriptor, and the lock with it, goes when this returns. repairLink then opens the same
// file through the link and would be refused if the lock were still held.
bool repairToolFile(const std::string& tool) {
  UniqueFd fd = openLocked(tool, false);
  return fd && repairOwnerAndMode(fd.get(), kToolMode, 07777);
}

// Points the temporary link at the tool and renames it over the link path.
void replaceLink(const std::string& tool, const std::string& link) {
  std::string temporary = systemPath(kToolTemporaryLinkPath);
  // symlink does not overwrite, so a temporary link left by an interrupted run has to go first. If
  // symlink fails, the rename is skipped and the present link stays.
  unlink(temporary.c_str());
  if (symlink(tool.c_str(), temporary.c_str()) == 0) rename(temporary.c_str(), link.c_str());
}

bool linkResolvesTo(const std::string& link, const std::string& tool) {
  char resolved[PATH_MAX];
  // realpath resolves every link on the way, so `tool` must itself be a resolved path to compare
  // equal; executablePath gives one.
  return realpath(link.c_str(), resolved) && tool == resolved;
}

bool repairLink(const std::string& tool) {
  std::string link = systemPath(kToolLinkPath);
  mkdir(parentOf(link).c_str(), 0755);
  struct stat st;
  // Follows the link, so ENOENT covers both a missing link and one whose target is gone; lstat
  // below tells the two apart. Any other failure, such as a lock held elsewhere, ends the repair
  // with false.
  UniqueFd fd = openLocked(link, true);
  if (!fd) {
    if (errno != ENOENT) return false;
    // Nothing there, or a link that points to nothing (left behind by an
    // earlier installation): make a link that works.
    if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      replaceLink(tool, link);
    } else {
      (void)symlink(tool.c_str(), link.c_str());
    }
    return true;
  }
  if (lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && !linkResolvesTo(link, tool))
    replaceLink(tool, link);
  return true;
}

// The job description's first program argument names the tool; written
// back only when it names another path.
void pointDescriptionAt(const std::string& tool, const std::string& description) {
  std::optional<std::string> text = readSmallFile(description, nullptr);
  Value dictionary;
  if (!text || !parseXmlPropertyList(*text, &dictionary, nullptr) || !dictionary.isDictionary())
    return;
  // find gives a pointer into `dictionary`, so assigning to `first` changes the dictionary that is
  // written back, and the other keys and arguments go along unchanged.
  Value* arguments = dictionary.dictionary().find("ProgramArguments");
  if (!arguments || !arguments->isArray() || arguments->array().empty()) return;
  Value& first = arguments->array().front();
  if (first.isString() && first.string() == tool) return;
  first = Value(tool);
  std::string error;
  if (!writeFileAtomically(description, writeXmlPropertyList(dictionary), kDescriptionMode, &error))
    logMessage("Cannot point %s at the tool: %s", description.c_str(), error.c_str());
}

bool repairDescription(const std::string& tool) {
  std::string description = daemonService().launchdPlistPath();
  struct stat st;
  // Only a missing description is filled from the template. An existing one keeps its contents,
  // the "Disabled" switch among them. A failed copy is not reported here: the open at the end then
  // fails and gives false.
  if (lstat(description.c_str(), &st) != 0 && errno == ENOENT) {
    std::string templatePath = systemPath(pane::kBundlePath) + kServiceTemplateSubpath;
    if (std::optional<std::string> content = readSmallFile(templatePath, nullptr)) {
      mkdir(parentOf(description).c_str(), 0755);
      writeFileAtomically(description, *content, kDescriptionMode, nullptr);
    }
  }
  pointDescriptionAt(tool, description);
  // Opened only after pointDescriptionAt may have written the file, so owner and mode are checked
  // on the description as it now stands.
  UniqueFd fd = openLocked(description, false);
  return fd && repairOwnerAndMode(fd.get(), kDescriptionMode, 0777);
}

// Saving what was just read is the purpose: the round trip through the controller brings the
// stored list into its current form.
bool restoreJobList() {
  ComOrvaneJobController controller;
  if (!controller.readJobsFromPrefs()) return false;
  controller.saveJobsToPrefs();
  return true;
}

std::optional<PrivilegedChild> startPrivileged(const std::string& path,
                                               const std::vector<std::string>& arguments) {
  if (privilegedStarterOverride()) return privilegedStarterOverride()(path, arguments);
  std::vector<char*> argv;
  // The pointers lead into the strings of `arguments`, which must outlive the call. The list holds
  // no program name, only the options, and ends with a null pointer.
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  FILE* pipe = nullptr;
  OSStatus status = AuthorizationExecuteWithPrivileges(processContext().authorization,
                                                       path.c_str(), kAuthorizationFlagDefaults,
                                                       argv.data(), &pipe);
  if (status != errAuthorizationSuccess || !pipe) return std::nullopt;
  return PrivilegedChild{pipe, AuthorizationLastExecutedProcess()};
}

}  // namespace

bool toolPlacementIsSafe(const std::string& path, std::string* why) {
  const std::string& root = systemRoot();
  // The added slash makes this a match on whole names: with the root "/tmp/r", "/tmp/r2/tool" lies
  // outside. installTool compares the beginning of this message, so the two texts must change
  // together.
  if (!root.empty() && path.compare(0, root.size() + 1, root + "/") != 0) {
    *why = "it lies outside the system root " + root;
    return false;
  }
  struct stat st;
  // A second hard link would be another name for the same file, possibly in a directory that the
  // walk below never looks at.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    *why = "it is not a regular file with one link";
    return false;
  }
  const std::string top = root.empty() ? "/" : root;
  // Checks each directory from the tool's own up to the top, since whoever may write a higher one
  // can rename the lower ones away. Group write passes for group 0 only.
  for (std::string dir = parentOf(path);; dir = parentOf(dir)) {
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0)) {
      *why = dir + " is not a directory that only root may change";
      return false;
    }
    if (dir == top || dir == "/") return true;
  }
}

bool installTool(InstallSteps steps) {
  std::optional<std::string> tool = toolPath();
  if (!tool) return false;
  std::string why;
  bool placed = toolPlacementIsSafe(*tool, &why);
  // A build tree's tool run under a test root is simply not installed.
  if (!placed && !(usingTestRoot() && why.rfind("it lies outside", 0) == 0))
    logMessage("Not installing %s as set-user-ID root: %s", tool->c_str(), why.c_str());
  // A tool that is not placed skips its own repair and the link, yet the job list below is still
  // re-stored; the answer is then false in any case.
  if (placed && (!repairToolFile(*tool) || !repairLink(*tool))) return false;
  if (steps == InstallSteps::All && !restoreJobList()) return false;
  return placed && repairDescription(*tool);
}

bool rerunPrivileged(const std::optional<std::string>& option) {
  std::optional<std::string> tool = toolPath();
  if (!tool) return false;
  std::vector<std::string> arguments = {"-s"};
  if (option) arguments.push_back(*option);
  {
    // The block closes the descriptor before the child starts. A child running -S takes the same
    // exclusive lock without waiting and would fail while this process held it.
    UniqueFd fd = openLocked(*tool, false);
    struct stat st;
    if (!fd || fstat(fd.get(), &st) != 0) return false;
    // For a regular file of mode 04777, 0104777 & 0173755 gives 0100755, and fchmod gets 0755.
    // Set-group-ID and sticky bits pass the mask.
    mode_t lowered = st.st_mode & kUnprivilegedToolMask;
    if (lowered != st.st_mode) (void)fchmod(fd.get(), lowered & 07777);
  }
  std::optional<PrivilegedChild> child = startPrivileged(*tool, arguments);
  if (!child) return false;
  char buffer[1024];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (fwrite(buffer, 1, static_cast<size_t>(n), child->pipe) != static_cast<size_t>(n)) break;
  }
  // Closing the stream gives the child its end of input. A child that reads to the end would
  // otherwise never exit, and the wait below would not return.
  fflush(child->pipe);
  fclose(child->pipe);
  int status;
  pid_t waited;
  do {
    waited = waitpid(child->pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // A child ended by a signal has no exit status and counts as failure.
  if (waited != child->pid || !WIFEXITED(status)) return false;
  return WEXITSTATUS(status) == 0;
}

bool repairTool() { return rerunPrivileged(std::string("-S")); }

void setToolPathForTesting(std::optional<std::string> path) { toolPathOverride() = std::move(path); }

void setPrivilegedStarterForTesting(PrivilegedStarter starter) {
  privilegedStarterOverride() = std::move(starter);
}

}  // namespace tolvern
