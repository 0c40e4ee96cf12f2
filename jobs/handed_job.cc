/*
 * Passes one job from a runner to its child through a sealed memory file. handJobOver writes the
 * fields as NUL-ended text and then seals the file; takeHandedJob finds the descriptor through the
 * environment, checks caller, seals and size, and only then reads and parses. Both sides share the
 * header text and the set of seals, so a change to either must be made for both.
 */
#include "jobs/handed_job.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

namespace tolvern {
namespace {

constexpr std::string_view kHeader = "tolvern-job 1";
// Far more than any job's program and arguments; a larger file is no job.
constexpr off_t kLargestHanded = 1 << 20;
// F_SEAL_SEAL fixes the set of seals itself; the others fix the size and the contents.
constexpr unsigned kSeals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;

std::string errnoText(const char* what) { return std::string(what) + ": " + strerror(errno); }

// write may accept only part of the data, so it continues with the rest. A return of zero counts
// as failure, which keeps the loop from spinning.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The descriptor the variable names, when it names one.
std::optional<int> namedDescriptor(const char* text) {
  // The whole text must be a number: "7" gives 7, while "7x" and an empty text give nothing.
  // Numbers below 3 are refused because the caller takes ownership and would close a standard
  // stream.
  std::string_view digits(text);
  int fd = -1;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  if (ec != std::errc() || end != digits.data() + digits.size() || fd < 3) return std::nullopt;
  return fd;
}

// Each field must end in a NUL, so text cut off inside a field is refused. The fields "tolvern-job
// 1", "42", "/bin/ls", "-l" give job 42 with one argument; empty arguments are kept.
std::optional<HandedJob> parse(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    size_t nul = text.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    fields.push_back(text.substr(0, nul));
    text.remove_prefix(nul + 1);
  }
  if (fields.size() < 3 || fields[0] != kHeader) return std::nullopt;
  HandedJob job{std::string(fields[1]), std::string(fields[2]), {}};
  for (size_t i = 3; i < fields.size(); ++i) job.arguments.emplace_back(fields[i]);
  return job;
}

}  // namespace

UniqueFd handJobOver(const HandedJob& job, std::string* error) {
  std::string text(kHeader);
  text += '\0';
  for (const std::string* field : {&job.jobID, &job.program}) {
    text += *field;
    text += '\0';
  }
  for (const std::string& argument : job.arguments) {
    text += argument;
    text += '\0';
  }
  UniqueFd fd(memfd_create("tolvern-job", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) {
    *error = errnoText("cannot make a memory file for the job");
    return fd;
  }
  // Sealing has to follow writing, since F_SEAL_WRITE refuses further writes.
  if (!writeAll(fd.get(), text) || fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) {
    *error = errnoText("cannot write the job into its memory file");
    return UniqueFd();
  }
  return fd;
}

std::optional<HandedJob> takeHandedJob(const std::string& jobID, bool callerIsRoot,
                                       std::string* ignored) {
  ignored->clear();
  const char* named = secure_getenv(kHandedJobVariable);
  // Parsed before unsetenv, because the pointer leads into the environment; afterwards it is only
  // compared with null.
  std::optional<int> number = named ? namedDescriptor(named) : std::nullopt;
  unsetenv(kHandedJobVariable);
  if (!named) return std::nullopt;
  if (!callerIsRoot) {
    *ignored = "its caller is not root";
    return std::nullopt;
  }
  if (!number) {
    *ignored = std::string(kHandedJobVariable) + " names no descriptor";
    return std::nullopt;
  }
  // Taken whatever follows: the job's program never sees it.
  UniqueFd fd(*number);
  // Setting the flag also tests whether the descriptor is open.
  if (fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    fd.release();  // not open: nothing of ours to close
    *ignored = "its descriptor is not open";
    return std::nullopt;
  }
  struct stat st;
  const int seals = fcntl(fd.get(), F_GET_SEALS);
  // F_GET_SEALS fails on a file that does not support seals, which gives a negative value here.
  // The size limit is checked before the buffer is allocated.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || seals < 0 ||
      (static_cast<unsigned>(seals) & kSeals) != kSeals || st.st_size > kLargestHanded) {
    *ignored = "its descriptor is not a sealed memory file of a job";
    return std::nullopt;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  ssize_t got;
  do {
    // Reads from offset 0 explicitly: an inherited descriptor shares its file position with the
    // runner's, which the writing left at the end.
    got = pread(fd.get(), text.data(), text.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(text.size())) {
    *ignored = errnoText("cannot read it");
    return std::nullopt;
  }
  std::optional<HandedJob> job = parse(text);
  if (!job) {
    *ignored = "it is not in the form of a handed job";
    return std::nullopt;
  }
  if (job->jobID != jobID) {
    *ignored = "it is another job's";
    return std::nullopt;
  }
  return job;
}

}  // namespace tolvern
