#include "platform/process_table.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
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
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

template <typename T>
bool parseNumber(std::string_view text, T* out) {
  auto result = std::from_chars(text.data(), text.data() + text.size(), *out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// The fields of `text` separated by single spaces.
std::vector<std::string_view> splitSpaces(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::optional<pid_t> pidFromName(const char* name) {
  pid_t pid;
  std::string_view text(name);
  if (text.empty() || !parseNumber(text, &pid) || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

bool parseProcStat(std::string_view text, ProcessRecord* record) {
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return false;
  }
  pid_t pid;
  std::string_view pidText = text.substr(0, open);
  while (!pidText.empty() && pidText.back() == ' ') pidText.remove_suffix(1);
  if (!parseNumber(pidText, &pid)) return false;

  std::string_view rest = text.substr(close + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
  std::vector<std::string_view> fields = splitSpaces(rest);
  // fields[0] is field 3 of the file (state); the start time is field 22.
  if (fields.size() < 20 || fields[0].size() != 1) return false;
  pid_t parent;
  uint64_t start;
  if (!parseNumber(fields[1], &parent) || !parseNumber(fields[19], &start)) return false;

  record->pid = pid;
  record->commandName = std::string(text.substr(open + 1, close - open - 1));
  record->state = fields[0][0];
  record->parentPid = parent;
  record->startTime = start;
  return true;
}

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

}  // namespace

std::optional<ProcessRecord> readProcessRecord(const std::string& procRoot, pid_t pid) {
  UniqueFd procFd(open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!procFd) return std::nullopt;
  return readRecordAt(procFd.get(), std::to_string(pid).c_str());
}

std::optional<std::vector<ProcessRecord>> readProcessTable(const std::string& procRoot,
                                                           ProcessFilter filter,
                                                           std::string* error) {
  int fd = open(procRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = procRoot + ": " + strerror(errno);
    return std::nullopt;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(fd), closedir);
  if (!dir) {
    if (error) *error = procRoot + ": " + strerror(errno);
    close(fd);
    return std::nullopt;
  }
  std::vector<ProcessRecord> records;
  while (dirent* entry = readdir(dir.get())) {
    std::optional<pid_t> pid = pidFromName(entry->d_name);
    if (!pid) continue;
    std::optional<ProcessRecord> record = readRecordAt(dirfd(dir.get()), entry->d_name);
    if (!record || record->pid != *pid) continue;
    if (filter.effectiveUid && record->effectiveUid != *filter.effectiveUid) continue;
    records.push_back(std::move(*record));
  }
  std::sort(records.begin(), records.end(), [](const ProcessRecord& a, const ProcessRecord& b) {
    if (a.startTime != b.startTime) return a.startTime > b.startTime;
    return a.pid > b.pid;
  });
  return records;
}

}  // namespace tolvern
