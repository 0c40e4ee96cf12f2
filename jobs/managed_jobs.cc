/*
 * Reads the jobs that files in the managed folder describe, and keeps them apart from the stored
 * ones. A file passes the checks on its owner and mode, its size, its syntax and its jobs, or it
 * is refused whole with a reason for the log. Jobs taken carry a mark naming their file and no run
 * dates; those are kept separately by id and merged in with withRunState(). When a front-end hands
 * its list back, takeOutManagedJobs() compares it with the list it read and the current jobs, and
 * removes the managed ones or refuses.
 */
#include "jobs/managed_jobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/checked_directory.h"
#include "platform/fd_io.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/plist_binary.h"
#include "platform/plist_xml.h"

namespace tolvern {
namespace {

// The only keys of a managed job that may differ from its file: they are erased on reading,
// ignored in comparisons, and copied to and from the stored state.
constexpr const char* kRunDateKeys[] = {"lastRunStartDate", "lastRunEndDate"};

// The names of the folder's entries that may hold jobs, in order.
std::vector<std::string> entryNames(int dirFd) {
  std::vector<std::string> names;
  // closedir() closes the descriptor its stream was made from, so the stream gets a duplicate and
  // the caller's dirFd stays open.
  int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy >= 0 ? fdopendir(copy) : nullptr;
  if (!dir) {
    if (copy >= 0) close(copy);
    return names;
  }
  // A duplicate shares its read position with dirFd, so an earlier listing through dirFd would
  // otherwise leave nothing to read.
  rewinddir(dir);
  while (struct dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  closedir(dir);
  // readdir() promises no order. The sort compares characters, not numbers: "10-pair" comes before
  // "20-backup", but so does "100-x".
  std::sort(names.begin(), names.end());
  return names;
}

// The pointer leads into `job` and must not outlive the entry; null stands for a missing key as
// well as for a value that is not a string.
const std::string* stringUnder(const Dictionary& job, const char* key) {
  const Value* value = job.find(key);
  return value && value->isString() ? &value->string() : nullptr;
}

// Why `job` (an element of a file) cannot be a managed job; none when it can.
std::optional<std::string> whyNotAJob(const Value& job) {
  if (!job.isDictionary()) {
    const std::string type = typeName(job.type());
    return "it holds " + std::string(std::string("aeiou").find(type[0]) == std::string::npos ? "a " : "an ") +
           type + ", not a job";
  }
  const Dictionary& d = job.dictionary();
  const std::string* id = stringUnder(d, "id");
  // The id is checked first because the later reasons name the job by it.
  if (!id || id->empty()) return std::string("a job without an \"id\" (a string)");
  const std::string* name = stringUnder(d, "name");
  if (!name || name->empty()) return "job " + *id + " has no \"name\" (a string)";
  const std::string* program = stringUnder(d, "pathToScript");
  if (!program || program->empty() || (*program)[0] != '/')
    return "job " + *id + " has no \"pathToScript\" that is an absolute path";
  if (!holdsOnlyWritableText(job))
    return "job " + *id + " holds text a property list cannot carry (a control character)";
  return std::nullopt;
}

// The jobs of one file, or why it is refused.
std::optional<std::vector<Dictionary>> jobsOfFile(int dirFd, const std::string& name,
                                                  std::string* why) {
  struct stat st;
  UniqueFd fd = openTrustedFileAt(dirFd, name, &st, why);
  if (!fd) return std::nullopt;
  // Checked before anything is read into memory. A file of exactly 1048576 bytes passes, one of
  // 1048577 does not.
  if (static_cast<size_t>(st.st_size) > kLargestManagedFile) {
    *why = "it holds more than " + std::to_string(kLargestManagedFile) + " bytes";
    return std::nullopt;
  }
  const std::string text = readToEnd(fd.get());
  Value content;
  std::string error;
  // The format is told from the content; the file's name and extension play no part.
  const bool parsed = isBinaryPropertyList(text) ? parseBinaryPropertyList(text, &content, &error)
                                                 : parseXmlPropertyList(text, &content, &error);
  if (!parsed) {
    *why = "it is not a property list (" + error + ")";
    return std::nullopt;
  }
  // A single job becomes an array of one, so one loop serves both forms. An empty array yields no
  // jobs and is not a refusal.
  Array elements;
  if (content.isArray()) {
    elements = std::move(content.array());
  } else {
    elements.push_back(std::move(content));
  }
  std::vector<Dictionary> jobs;
  for (Value& element : elements) {
    // One bad element refuses the file; the good jobs before it are dropped with the local list.
    if (std::optional<std::string> bad = whyNotAJob(element)) {
      *why = *bad;
      return std::nullopt;
    }
    Dictionary job = std::move(element.dictionary());
    for (const char* key : kRunDateKeys) job.erase(key);
    // Set after the checks and over any value the file itself gives under this key, so the mark
    // always names the real file, without the system root in front.
    job.set(kManagedByKey, std::string(kManagedJobsFolder) + "/" + name);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// The change time is included because a program can set a file's modification time back, but doing
// so moves the change time.
std::string stampOf(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_ctim.tv_sec) + "." +
         std::to_string(st.st_ctim.tv_nsec);
}

// Equal but for the run dates, which the runners change.
bool sameButRunDates(Dictionary a, Dictionary b) {
  // Both dictionaries are copies, so the erasing does not reach the caller's lists.
  for (const char* key : kRunDateKeys) {
    a.erase(key);
    b.erase(key);
  }
  return a == b;
}

std::optional<std::string> idOf(const Value& job) {
  if (!job.isDictionary()) return std::nullopt;
  if (const std::string* id = stringUnder(job.dictionary(), "id")) return *id;
  return std::nullopt;
}

std::string nameOf(const Dictionary& job) {
  const std::string* name = stringUnder(job, "name");
  return name ? "\"" + *name + "\"" : "(no name)";
}

std::string fileOf(const Dictionary& job) {
  const std::string* file = stringUnder(job, kManagedByKey);
  return file ? *file : std::string(kManagedJobsFolder);
}

}  // namespace

// The pointer leads into `jobs` and holds only while that vector is unchanged.
const Dictionary* ManagedJobs::job(std::string_view id) const {
  for (const Dictionary& job : jobs)
    if (const std::string* own = stringUnder(job, "id"); own && *own == id) return &job;
  return nullptr;
}

ManagedJobs readManagedJobs(const std::vector<std::string>& takenIds, bool logRefusals) {
  ManagedJobs managed;
  // Taken before the files are read: a change made during the reading then shows as a difference
  // later, instead of being hidden in the fingerprint.
  managed.fingerprint = managedJobsFingerprint();
  std::string error;
  bool missing = false;
  UniqueFd dir = openDirectoryWithoutLinks(systemPath(kManagedJobsFolder), &error, &missing);
  if (!dir) {
    if (!missing && logRefusals) logMessage("Not taking the managed jobs: %s", error.c_str());
    return managed;
  }
  struct stat st;
  std::string why;
  if (fstat(dir.get(), &st) != 0 || !ownedAndGuarded(st, &why)) {
    if (logRefusals)
      logMessage("Not taking the managed jobs: %s: %s", kManagedJobsFolder,
               why.empty() ? "it cannot be examined" : why.c_str());
    return managed;
  }
  std::set<std::string> taken(takenIds.begin(), takenIds.end());
  for (const std::string& name : entryNames(dir.get())) {
    std::optional<std::vector<Dictionary>> jobs = jobsOfFile(dir.get(), name, &why);
    // Ids of this file alone. They join `taken` only once the whole file is accepted, so a refused
    // file does not block its ids for the files after it.
    std::set<std::string> ids;
    for (size_t i = 0; jobs && i < jobs->size(); ++i) {
      const std::string& id = *stringUnder((*jobs)[i], "id");
      if (taken.count(id) || !ids.insert(id).second) {
        // The text is built before the reset, which destroys the string `id` refers to. The reset
        // also ends the loop.
        why = "its job " + id + " has the id of another job";
        jobs.reset();
      }
    }
    if (!jobs) {
      if (logRefusals)
        logMessage("Not taking the managed jobs of %s/%s: %s", kManagedJobsFolder, name.c_str(),
                   why.c_str());
      continue;
    }
    taken.insert(ids.begin(), ids.end());
    for (Dictionary& job : *jobs) managed.jobs.push_back(std::move(job));
  }
  return managed;
}

std::string managedJobsFingerprint() {
  std::string error;
  UniqueFd dir = openDirectoryWithoutLinks(systemPath(kManagedJobsFolder), &error);
  // Covers each reason the folder cannot be opened, a link on the way included, not just a missing
  // one.
  if (!dir) return "none";
  struct stat st;
  if (fstat(dir.get(), &st) != 0) return "unknown";
  std::string print = stampOf(st) + ":" + std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid);
  for (const std::string& name : entryNames(dir.get())) {
    struct stat entry;
    print += "\n" + name + "=";
    // A link is described by itself, not by its target. An entry that vanishes after the listing
    // keeps its bare name, which still differs from its earlier text.
    if (fstatat(dir.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0)
      print += stampOf(entry) + ":" + std::to_string(entry.st_mode) + ":" +
               std::to_string(entry.st_uid) + ":" + std::to_string(entry.st_nlink);
  }
  return print;
}

bool isManagedJob(const Value& job) {
  return job.isDictionary() && job.dictionary().contains(kManagedByKey);
}

// Anything unusable in `states` leaves the job as it was, and a stored value that is not a date is
// passed over.
Dictionary withRunState(Dictionary job, const Value* states) {
  const std::string* id = stringUnder(job, "id");
  if (!id || !states || !states->isDictionary()) return job;
  const Value* state = states->dictionary().find(*id);
  if (!state || !state->isDictionary()) return job;
  for (const char* key : kRunDateKeys)
    if (const Value* date = state->dictionary().find(key); date && date->isDate()) job.set(key, *date);
  return job;
}

Dictionary runStateOf(const Dictionary& job) {
  Dictionary state;
  for (const char* key : kRunDateKeys)
    if (const Value* date = job.find(key)) state.set(key, *date);
  return state;
}

std::optional<std::string> takeOutManagedJobs(Array* now, Array* read, const ManagedJobs& current) {
  // Goes by the id alone, so a job without the mark is found too when it uses a managed id.
  auto managedIn = [&](const Value& job) -> const Dictionary* {
    std::optional<std::string> id = idOf(job);
    return id ? current.job(*id) : nullptr;
  };
  auto findIn = [](const Array& list, const std::string& id) -> const Value* {
    for (const Value& job : list)
      if (idOf(job) == id) return &job;
    return nullptr;
  };
  // All checks come before the first removal, so a refusal leaves both lists as they were.
  for (const Value& job : *now) {
    const Dictionary* managed = managedIn(job);
    if (!managed) {
      // A marked job that is in the list as read lost its file meanwhile; it passes here and is
      // dropped at the end.
      if (isManagedJob(job) && read && !findIn(*read, idOf(job).value_or("")))
        return "job " + nameOf(job.dictionary()) + " is marked as managed; only a file in " +
               kManagedJobsFolder + " can add it";
      continue;
    }
    const Value* before = read ? findIn(*read, *idOf(job)) : nullptr;
    // The copy the front-end read is preferred to the current form. If the file was edited in
    // between, the front-end's untouched copy would differ from the current form and be refused as
    // a change.
    const Dictionary& reference = before && before->isDictionary() ? before->dictionary() : *managed;
    if (read && !before)
      return "job " + nameOf(*managed) + " is managed by " + fileOf(*managed) +
             "; its id cannot be given to another job";
    if (!sameButRunDates(job.dictionary(), reference))
      return "job " + nameOf(*managed) + " is managed by " + fileOf(*managed) +
             " and can be changed only there";
  }
  if (read) {
    // A job whose file is gone may be missing from `now`; only one still managed counts as
    // removed.
    for (const Value& job : *read) {
      if (!isManagedJob(job) || !managedIn(job)) continue;
      if (!findIn(*now, *idOf(job)))
        return "job " + nameOf(job.dictionary()) + " is managed by " + fileOf(job.dictionary()) +
               " and can be removed only there";
    }
    std::erase_if(*read, [&](const Value& job) { return isManagedJob(job) || managedIn(job); });
  }
  std::erase_if(*now, [&](const Value& job) { return isManagedJob(job) || managedIn(job); });
  return std::nullopt;
}

}  // namespace tolvern
