#include "platform/process_table.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "platform/unique_fd.h"

namespace tolvern {

namespace {

// Reads a small /proc file whole; absent when it cannot be opened or read.
std::optional<std::string> readSmallFile(int directoryFd, const char* name) {
  UniqueFd fd(openat(directoryFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal that interrupts the read before data arrives is no failure, so the read is tried
      // again; other errors discard what was gathered so far.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

// The number must take up the whole text: "12" parses, while "12x", " 12", "+12" and an
// out-of-range value fail. An unsigned T also refuses a minus sign.
template <typename T>
bool parseNumber(std::string_view text, T* out) {
  auto result = std::from_chars(text.data(), text.data() + text.size(), *out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

std::optional<pid_t> pidFromName(const char* name) {
  pid_t pid;
  std::string_view text(name);
  // Names such as "self" or "0012x" fail here, which is how the scans tell process directories
  // from other entries.
  if (text.empty() || !parseNumber(text, &pid) || pid <= 0) return std::nullopt;
  return pid;
}

// The fields of a stat line that the records take, found without copying.
struct StatFields {
  pid_t pid;
  // Points into the text given to splitStat(), so it must be copied before that text goes away.
  std::string_view commandName;
  char state;
  pid_t parentPid;
  uint64_t startTime;
};

// Splits a stat line: "PID (COMM) STATE PPID ..." with the start time as
// field 22. The command name may hold spaces and parentheses, so it ends at
// the last ')'.
bool splitStat(std::string_view text, StatFields* out) {
  // In "12 (a) b) S 1" the first '(' and the last ')' give the name "a) b"; "()" gives an empty
  // name.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  std::string_view pidText = text.substr(0, open);
  while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
  if (!parseNumber(pidText, &out->pid)) return false;
  out->commandName = text.substr(open + 1, close - open - 1);

  // Fields 3 (state), 4 (parent) and 22 (start time), separated by spaces.
  std::string_view rest = text.substr(close + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  // The id and the name are fields 1 and 2, so the first value found after the name becomes field
  // 3.
  int field = 2;
  size_t at = 0;
  while (field < 22) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    // The line ended before field 22, so a cut-off line is refused rather than half read.
    if (at == rest.size()) return false;
    size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view value = rest.substr(at, end - at);
    ++field;
    if (field == 3) {
      if (value.size() != 1) return false;
      out->state = value[0];
    } else if (field == 4) {
      if (!parseNumber(value, &out->parentPid)) return false;
    } else if (field == 22) {
      if (!parseNumber(value, &out->startTime)) return false;
    }
    at = end;
  }
  return true;
}

}  // namespace

// Works on a local StatFields, so *record is left untouched when the line is refused. The user ids
// are not in this text and keep their values until parseProcStatusUids() fills them.
bool parseProcStat(std::string_view text, ProcessRecord* record) {
  StatFields fields;
  if (!splitStat(text, &fields)) return false;
  record->pid = fields.pid;
  record->commandName = std::string(fields.commandName);
  record->state = fields.state;
  record->parentPid = fields.parentPid;
  record->startTime = fields.startTime;
  return true;
}

bool parseProcStat(std::string_view text, ProcessLink* link) {
  StatFields fields;
  if (!splitStat(text, &fields)) return false;
  link->pid = fields.pid;
  link->state = fields.state;
  link->parentPid = fields.parentPid;
  link->startTime = fields.startTime;
  return true;
}

// Walks the text line by line up to the first "Uid:" line, which settles the result. *record
// changes only after every id on that line has parsed: ids 1000 0 0 0 give real 1000 and effective
// 0, and a bad third id fails the whole line.
bool parseProcStatusUids(std::string_view text, ProcessRecord* record) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.starts_with("Uid:")) {
      line.remove_prefix(4);
      std::vector<uid_t> ids;
      size_t i = 0;
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) {
          uid_t id;
          if (!parseNumber(line.substr(i, j - i), &id)) return false;
          ids.push_back(id);
        }
        i = j;
      }
      if (ids.size() < 2) return false;
      record->realUid = ids[0];
      record->effectiveUid = ids[1];
      return true;
    }
    start = end + 1;
  }
  return false;
}

namespace {

std::optional<ProcessRecord> readRecordAt(int procFd, const char* name) {
  UniqueFd dir(openat(procFd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return std::nullopt;
  // Both files are read through one directory fd, so they describe the same
  // process even if its id is reused meanwhile (the old directory then
  // yields errors, not the new process's data).
  std::optional<std::string> status = readSmallFile(dir.get(), "status");
  std::optional<std::string> stat = readSmallFile(dir.get(), "stat");
  if (!status || !stat) return std::nullopt;
  ProcessRecord record;
  if (!parseProcStat(*stat, &record) || !parseProcStatusUids(*status, &record)) {
    return std::nullopt;
  }
  return record;
}

// A stat line is some 300 bytes; the fields read lie well within this even
// for the longest command names.
constexpr size_t kStatBufferSize = 1024;

// Reads the stat file at `name` ("PID/stat") under `procFd` into `buffer`;
// absent when it cannot be opened or read.
std::optional<std::string_view> readStat(int procFd, const char* name,
                                         char (&buffer)[kStatBufferSize]) {
  UniqueFd fd(openat(procFd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  ssize_t got;
  do {
    got = read(fd.get(), buffer, sizeof buffer);
  } while (got < 0 && errno == EINTR);
  // An empty file counts as absent, like a failed read.
  if (got <= 0) return std::nullopt;
  return std::string_view(buffer, static_cast<size_t>(got));
}

// Writes "PID/stat" for the directory entry `pidName` into `out`; false
// when it does not fit.
bool statPathOf(const char* pidName, char (&out)[32]) {
  size_t length = strlen(pidName);
  // sizeof "/stat" is 6 with the terminating zero, so a name of up to 26 characters fits the
  // 32-byte buffer.
  if (length + sizeof "/stat" > sizeof out) return false;
  memcpy(out, pidName, length);
  memcpy(out + length, "/stat", sizeof "/stat");
  return true;
}

// Keeps the path and the stat text in stack buffers. The view from readStat() points into `buffer`
// and must not leave this function; the link takes plain values from it.
std::optional<ProcessLink> readLinkAt(int procFd, const char* pidName) {
  char path[32];
  char buffer[kStatBufferSize];
  if (!statPathOf(pidName, path)) return std::nullopt;
  std::optional<std::string_view> text = readStat(procFd, path, buffer);
  ProcessLink link;
  if (!text || !parseProcStat(*text, &link)) return std::nullopt;
  return link;
}

template <typename Record>
void sortNewestFirst(std::vector<Record>& records) {
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    // The id breaks ties, so the order does not depend on how the directory was listed.
    if (a.startTime != b.startTime) return a.startTime > b.startTime;
    return a.pid > b.pid;
  });
}

using ProcDirectory = std::unique_ptr<DIR, int (*)(DIR*)>;

// The process table's folder, for reading its entries; empty (with *error,
// when given) when it cannot be opened.
ProcDirectory openProcDirectory(const std::string& procRoot, std::string* error) {
  int fd = open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
  if (!dir) {
    if (error) *error = procRoot + ": " + strerror(errno);
    if (fd >= 0) close(fd);
  }
  return ProcDirectory(dir, closedir);
}

}  // namespace

std::optional<ProcessRecord> readProcessRecord(const std::string& procRoot, pid_t pid) {
  UniqueFd procFd(open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd) return std::nullopt;
  return readRecordAt(procFd.get(), std::to_string(pid).c_str());
}

std::optional<std::vector<ProcessRecord>> readProcessTable(const std::string& procRoot,
                                                           ProcessFilter filter,
                                                           std::string* error) {
  ProcDirectory dir = openProcDirectory(procRoot, error);
  if (!dir) return std::nullopt;
  std::vector<ProcessRecord> records;
  while (dirent* entry = readdir(dir.get())) {
    std::optional<pid_t> pid = pidFromName(entry->d_name);
    if (!pid) continue;
    std::optional<ProcessRecord> record = readRecordAt(dirfd(dir.get()), entry->d_name);
    if (!record || record->pid != *pid) continue;
    if (filter.effectiveUid && record->effectiveUid != *filter.effectiveUid) continue;
    records.push_back(std::move(*record));
  }
  sortNewestFirst(records);
  return records;
}

std::optional<std::vector<ProcessLink>> readProcessLinks(const std::string& procRoot,
                                                         std::string* error) {
  ProcDirectory dir = openProcDirectory(procRoot, error);
  if (!dir) return std::nullopt;
  std::vector<ProcessLink> links;
  links.reserve(512);
  while (dirent* entry = readdir(dir.get())) {
    std::optional<pid_t> pid = pidFromName(entry->d_name);
    if (!pid) continue;
    std::optional<ProcessLink> link = readLinkAt(dirfd(dir.get()), entry->d_name);
    if (link && link->pid == *pid) links.push_back(*link);
  }
  sortNewestFirst(links);
  return links;
}

bool waitsForVforkChild(const std::string& procRoot, pid_t pid) {
  UniqueFd procFd(open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd) return false;
  std::string path = std::to_string(pid) + "/wchan";
  // The kernel writes the name into wchan without a newline, so the text is compared below as
  // read.
  std::optional<std::string> wchan = readSmallFile(procFd.get(), path.c_str());
  if (!wchan) return false;
  // The wait sits in the function that forks (its own function where the
  // kernel did not inline it; _do_fork before Linux 5.10).
  return *wchan == "kernel_clone" || *wchan == "wait_for_vfork_done" || *wchan == "_do_fork";
}

namespace {

// The whitespace-separated words of `text`.
std::vector<std::string_view> wordsOf(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && isspace(static_cast<unsigned char>(text[at]))) ++at;
    size_t end = at;
    while (end < text.size() && !isspace(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// "MAJ:MIN:INODE" with the numbers of the device in hex.
bool parseLockedFile(std::string_view text, FileIdentity* file) {
  size_t first = text.find(':');
  size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  unsigned int major = 0, minor = 0;
  ino_t inode = 0;
  auto hex = [](std::string_view part, unsigned int* out) {
    auto result = std::from_chars(part.data(), part.data() + part.size(), *out, 16);
    return result.ec == std::errc() && result.ptr == part.data() + part.size();
  };
  if (!hex(text.substr(0, first), &major) ||
      !hex(text.substr(first + 1, second - first - 1), &minor) ||
      !parseNumber(text.substr(second + 1), &inode))
    return false;
  file->device = makedev(major, minor);
  file->inode = inode;
  return true;
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}

// Whether the lock lines of `text` (one lock a line, after `prefix`) hold an
// open file description write lock on `file`.
bool linesHoldWriteLock(std::string_view text, std::string_view prefix,
                        const FileIdentity& file) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    FileIdentity locked;
    if (line.starts_with(prefix) && parseOfdWriteLock(line.substr(prefix.size()), &locked) &&
        sameFile(locked, file))
      return true;
    start = end + 1;
  }
  return false;
}

// Whether one of the open files listed in `pidDir`/fd is `file` and holds an
// open file description write lock on it.
bool holdsWriteLockAt(int pidDir, const FileIdentity& file) {
  int fdDirFd = openat(pidDir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fdDirFd < 0) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> fdDir(fdopendir(fdDirFd), closedir);
  if (!fdDir) {
    close(fdDirFd);
    return false;
  }
  UniqueFd infoDir(openat(pidDir, "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!infoDir) return false;
  while (dirent* entry = readdir(fdDir.get())) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    // The entry is a link to the open file: stat follows it to that file.
    if (fstatat(dirfd(fdDir.get()), entry->d_name, &st, 0) != 0) continue;
    if (!sameFile(FileIdentity{st.st_dev, st.st_ino}, file)) continue;
    std::optional<std::string> info = readSmallFile(infoDir.get(), entry->d_name);
    if (info && linesHoldWriteLock(*info, "lock:", file)) return true;
  }
  return false;
}

std::optional<std::string> readSymlinkAt(int directoryFd, const char* name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t length = readlinkat(directoryFd, name, target.data(), target.size());
    if (length < 0) return std::nullopt;
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      return target;
    }
    if (target.size() >= 65536) return std::nullopt;
    target.resize(target.size() * 2);
  }
}

}  // namespace

bool parseOfdWriteLock(std::string_view text, FileIdentity* file) {
  std::vector<std::string_view> words = wordsOf(text);
  // "ID:" "OFDLCK" "ADVISORY" "WRITE" "PID" "MAJ:MIN:INODE" "START" "END";
  // a lock still waiting has "->" after its id.
  if (words.size() < 6 || !words[0].ends_with(':')) return false;
  return words[1] == "OFDLCK" && words[3] == "WRITE" && parseLockedFile(words[5], file);
}

std::optional<ProcessInspection> inspectProcess(const std::string& procRoot, pid_t pid,
                                                const FileIdentity& lockedFile) {
  UniqueFd procFd(open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd) return std::nullopt;
  std::string name = std::to_string(pid);
  UniqueFd dir(openat(procFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return std::nullopt;
  std::optional<std::string> status = readSmallFile(dir.get(), "status");
  std::optional<std::string> stat = readSmallFile(dir.get(), "stat");
  ProcessInspection inspection;
  if (!status || !stat || !parseProcStat(*stat, &inspection.record) ||
      !parseProcStatusUids(*status, &inspection.record) || inspection.record.pid != pid)
    return std::nullopt;
  inspection.executable = readSymlinkAt(dir.get(), "exe");
  inspection.holdsWriteLock = holdsWriteLockAt(dir.get(), lockedFile);
  return inspection;
}

bool lockListHoldsWriteLock(const std::string& procRoot, const FileIdentity& file) {
  UniqueFd procFd(open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd) return false;
  std::optional<std::string> locks = readSmallFile(procFd.get(), "locks");
  return locks && linesHoldWriteLock(*locks, "", file);
}

std::optional<ProcessLink> readProcessLink(const std::string& procRoot, pid_t pid) {
  UniqueFd procFd(open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd) return std::nullopt;
  std::optional<ProcessLink> link = readLinkAt(procFd.get(), std::to_string(pid).c_str());
  if (!link || link->pid != pid) return std::nullopt;
  return link;
}

}  // namespace tolvern
