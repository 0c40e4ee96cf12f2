/*
 * Checks and edits job dictionaries in a job list held in memory; nothing here writes the store. A
 * change is made on a copy by withJobChanges(), judged, and put in place only when nothing refuses
 * it, so a failed edit leaves the caller's data as it was. jobRefusals() judges a job by itself,
 * checkJobStart() asks whether the tool would start it, and checkJobIn() joins both with the check
 * for a name already taken. Refusals stop an edit, while warnings are only handed back. The
 * messages begin with the field's name and a colon, which checkJobIn() relies on to tell each
 * field once.
 */
#include "frontend/job_edit.h"

#include <string.h>
#include <strings.h>

#include <climits>
#include <memory>

#include "jobs/job_limits.h"
#include "jobs/job_start_check.h"
#include "jobs/managed_jobs.h"
#include "jobs/scheduled_job.h"
#include "platform/plist_xml.h"

namespace tolvern::frontend {
namespace {

// Null both for a missing key and for a value that is not a string, so callers need only one test.
// The pointer leads into the dictionary and lasts only as long as that entry.
const std::string* stringAt(const Dictionary& job, std::string_view key) {
  const Value* value = job.find(key);
  return value && value->isString() ? &value->string() : nullptr;
}

// A list may hold entries that are no dictionaries or have no name; these give an empty text
// instead of failing.
std::string jobNameOf(const Value& job) {
  if (!job.isDictionary()) return "";
  const std::string* name = stringAt(job.dictionary(), "name");
  return name ? *name : "";
}

std::string jobIdOf(const Value& job) {
  if (!job.isDictionary()) return "";
  const std::string* id = stringAt(job.dictionary(), "id");
  return id ? *id : "";
}

// ASCII letters compared without their case; other bytes exactly.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  // Empty texts never match, so a job without an id or name is not found by an empty one. The
  // sizes are compared first because strncasecmp() is given only one length.
  return !a.empty() && a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A boolean passes as a number too, for schedule days and for the idle time.
bool isWholeNumber(const Value& value) { return value.isInteger() || value.isBoolean(); }

// Always returns false, so that a check can set its message and fail in one expression, as in "ok
// || fail(...)".
bool fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

// Both ends of the range are accepted, and the first day outside it ends the check. A weekly 7
// gives "schedule days: 7 is outside 0 (Sunday) to 6 (Saturday)". Days given twice are not
// refused.
bool checkDays(const Array& days, int64_t low, int64_t high, const char* what,
               const char* accepted, std::string* error) {
  if (days.empty())
    return fail(error, std::string("schedule: a ") + what + " schedule needs at least one day (" +
                           accepted + ")");
  for (const Value& day : days) {
    if (!isWholeNumber(day) || day.asInt64() < low || day.asInt64() > high) {
      std::string shown = isWholeNumber(day) ? std::to_string(day.asInt64()) : "a non-number";
      return fail(error, "schedule days: " + shown + " is outside " + accepted);
    }
  }
  return true;
}

bool checkSchedule(const Dictionary& job, std::string* error) {
  const std::string* type = stringAt(job, "Schedule Type");
  if (!type)
    return fail(error, "schedule: the job has none (one of interval, weekly, monthly, wake)");
  const Value* info = job.find("Schedule Info");
  // Missing or malformed schedule data is treated as an empty list, so it gets the same message as
  // a schedule without days.
  const Array empty;
  const Array& data = info && info->isArray() ? info->array() : empty;
  // Types are compared exactly as stored; scheduleTypeNamed() turns typed text into that spelling.
  // An interval uses only the first number of the list, and a wake schedule needs no data at all.
  if (*type == "Interval") {
    if (data.empty() || !isWholeNumber(data.front()) || data.front().asInt64() < 1)
      return fail(error, "schedule days: an interval schedule needs a number of days of 1 or more");
    return true;
  }
  if (*type == "Weekly") return checkDays(data, 0, 6, "weekly", "0 (Sunday) to 6 (Saturday)", error);
  if (*type == "Monthly") return checkDays(data, 1, 31, "monthly", "1 to 31", error);
  if (*type == "Wake") return true;
  return fail(error, "schedule: \"" + *type + "\" is not one of interval, weekly, monthly, wake");
}

bool checkAbsolutePath(const Dictionary& job, const char* key, const char* field, bool required,
                       std::string* error) {
  const Value* value = job.find(key);
  // An empty log file name stands for none, as the job record reads it.
  if (!required && value && value->isString() && value->string().empty()) value = nullptr;
  if (!value) {
    if (required) return fail(error, std::string(field) + ": the job has none (an absolute path)");
    return true;
  }
  // For a required path an empty text ends here and is refused as not absolute. A value that is
  // not a string is shown as "?".
  if (!value->isString() || value->string().empty() || value->string().front() != '/')
    return fail(error, std::string(field) + ": \"" +
                           (value->isString() ? value->string() : std::string("?")) +
                           "\" is not an absolute path");
  return true;
}

// "deadline: it must be a whole number of days from 1 to 3650".
std::string limitRangeText(const JobLimitField& f) {
  std::string text = std::string(f.field) + ": it must be a whole number";
  // The retries have an empty unit, so their text goes straight from "whole number" to the range.
  if (*f.unit) text += std::string(" of ") + f.unit;
  return text + " from " + std::to_string(f.lowest) + " to " + std::to_string(f.highest);
}

// The field a stored key is shown as.
const char* fieldOf(const std::string& key) {
  static constexpr std::pair<const char*, const char*> kFields[] = {
      {"name", "name"}, {"pathToScript", "program"}, {"arguments", "arguments"},
      {"logFileName", "log file"}, {"JobVarInfo", "configuration file"},
      {"JobVarValues", "configuration values"}};
  for (const auto& [stored, field] : kFields)
    if (key == stored) return field;
  return nullptr;
}

// Text the store cannot keep as it stands (it would reach the file's other
// readers and the front-ends as U+FFFD) is refused at its field.
bool checkStorableText(const Dictionary& job, std::string* error) {
  for (const auto& [key, value] : job) {
    // Keys are checked as well as values, and values with all they contain. Only the first
    // offending entry is reported.
    if (textIsWritableAsItStands(key) && holdsOnlyWritableText(value)) continue;
    const char* field = fieldOf(key);
    return fail(error, std::string(field ? field : key.c_str()) +
                           ": it holds a character that cannot be stored (a NUL, a control "
                           "character other than tab and line end, or a Unicode noncharacter)");
  }
  return true;
}

// Names are compared exactly, so "Backup" and "backup" may stand in one list; findJob() has to
// tell such jobs apart. `self` is the position of the job being edited, which must not collide
// with itself.
bool nameTakenByAnother(const Array& jobs, const std::string& name, std::optional<size_t> self) {
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (self && i == *self) continue;
    if (jobNameOf(jobs[i]) == name) return true;
  }
  return false;
}

}  // namespace

const std::vector<JobLimitField>& jobLimitFields() {
  // Key, field name, lowest and highest value, unit. A retry delay may be 0, whereas the others
  // start at 1: having no limit is expressed by leaving the key out.
  static const std::vector<JobLimitField> fields = {
      {kDeadlineDaysKey, "deadline", 1, kMaxDeadlineDays, "days"},
      {kTimeLimitKey, "time limit", 1, kMaxTimeLimitSeconds, "seconds"},
      {kRetryCountKey, "retries", 1, kMaxRetryCount, ""},
      {kRetryDelayKey, "retry delay", 0, kMaxRetryDelaySeconds, "seconds"},
  };
  return fields;
}

// The pointer leads into the static table above and stays valid; null means that the key is not a
// limit.
const JobLimitField* jobLimitField(std::string_view key) {
  for (const JobLimitField& f : jobLimitFields())
    if (key == f.key) return &f;
  return nullptr;
}

std::optional<size_t> findJob(const Array& jobs, std::string_view nameOrId, std::string* error) {
  // An exact id wins over any name, so a job can be reached by its id even when another job is
  // named like that id.
  for (size_t i = 0; i < jobs.size(); ++i)
    if (jobIdOf(jobs[i]) == nameOrId) return i;
  std::vector<size_t> named;
  for (size_t i = 0; i < jobs.size(); ++i)
    if (jobNameOf(jobs[i]) == nameOrId) named.push_back(i);
  const std::string quoted = "job \"" + std::string(nameOrId) + "\": ";
  // Exact names are settled before letter case is ignored. With jobs "Backup" and "backup", typing
  // "backup" finds the second, while "BACKUP" matches both and is answered with their names and
  // ids.
  if (named.size() > 1) {
    std::string ids;
    for (size_t i : named) ids += (ids.empty() ? "" : ", ") + jobIdOf(jobs[i]);
    *error = quoted + "several jobs have this name; name one by its id (" + ids + ")";
    return std::nullopt;
  }
  if (named.size() == 1) return named.front();
  // Typed in another letter case: taken when only one job matches so.
  std::vector<size_t> alike;
  // One job matching by both its id and its name is added once, so it does not count as ambiguous.
  for (size_t i = 0; i < jobs.size(); ++i)
    if (sameIgnoringCase(jobIdOf(jobs[i]), nameOrId) || sameIgnoringCase(jobNameOf(jobs[i]), nameOrId))
      alike.push_back(i);
  if (alike.size() == 1) return alike.front();
  if (alike.empty()) {
    *error = quoted + "no job has this name or id";
    return std::nullopt;
  }
  std::string which;
  for (size_t i : alike)
    which += (which.empty() ? "\"" : ", \"") + jobNameOf(jobs[i]) + "\" (" + jobIdOf(jobs[i]) + ")";
  *error = quoted + "no job has exactly this name, and several do in another letter case: " +
           which + "; name one exactly or by its id";
  return std::nullopt;
}

Dictionary newJobDictionary() {
  Dictionary job = ComOrvaneScheduledJob::defaultNewJob()->dictionaryRep();
  // Set explicitly, so a new job starts with an empty list of arguments whatever the default
  // record gives.
  job.set("arguments", Array{});
  return job;
}

// Collects every failed check instead of stopping at the first, for a form that shows them all.
// The order matters: validateJob(), addJob() and editJob() report only the first refusal.
std::vector<std::string> jobRefusals(const Dictionary& job) {
  std::vector<std::string> refusals;
  std::string error;
  // The argument is evaluated before the call, so fail() has already written `error` when the
  // lambda copies it.
  auto check = [&](bool ok) {
    if (!ok) refusals.push_back(error);
  };
  check(checkStorableText(job, &error));
  const std::string* name = stringAt(job, "name");
  check((name && !name->empty()) || fail(&error, "name: the job needs a name"));
  check(checkAbsolutePath(job, "pathToScript", "program", true, &error));
  if (const Value* arguments = job.find("arguments")) {
    bool texts = arguments->isArray();
    if (texts)
      for (const Value& a : arguments->array()) texts = texts && a.isString();
    check(texts || fail(&error, "arguments: they must be a list of texts"));
  }
  check(checkSchedule(job, &error));
  check(checkAbsolutePath(job, "logFileName", "log file", false, &error));
  if (const Value* idle = job.find("idleTime")) {
    // The upper end is INT_MAX, the largest value an int holds.
    check((isWholeNumber(*idle) && idle->asInt64() >= 0 && idle->asInt64() <= INT_MAX) ||
          fail(&error, "idle seconds: they must be a whole number from 0 to 2147483647"));
  }
  if (const Value* values = job.find("JobVarValues"))
    check(values->isDictionary() || fail(&error, "configuration values: they must be a dictionary"));
  for (const JobLimitField& f : jobLimitFields()) {
    const Value* value = job.find(f.key);
    if (!value) continue;
    // Stricter than isWholeNumber(): a boolean is not asked for, and a number held as unsigned is
    // refused before asInt64() is compared with the limits.
    check((value->isInteger() && !value->integerValue().isUnsigned &&
           value->asInt64() >= f.lowest && value->asInt64() <= f.highest) ||
          fail(&error, limitRangeText(f)));
  }
  return refusals;
}

bool validateJob(const Dictionary& job, std::string* error) {
  std::vector<std::string> refusals = jobRefusals(job);
  if (refusals.empty()) return true;
  return fail(error, std::move(refusals.front()));
}

// Asks to wake the computer but has no due day to wake it for.
bool wakesForNothing(const Dictionary& job) {
  const Value* wake = job.find("wakeToRun");
  const std::string* type = stringAt(job, "Schedule Type");
  return wake && wake->isBoolean() && wake->asBool() && type && *type == "Wake";
}

JobCheck checkJobIn(const Array& jobs, const Dictionary& job, std::optional<size_t> index) {
  JobCheck check;
  check.refusals = jobRefusals(job);
  // The job as it stands in the list, or null for a new one. The checks below use it to leave
  // alone what the edit did not touch.
  const Dictionary* before =
      index && *index < jobs.size() && jobs[*index].isDictionary() ? &jobs[*index].dictionary()
                                                                  : nullptr;
  // A name shared before (a list stored so) is left as it is.
  const std::string* name = stringAt(job, "name");
  const std::string* nameBefore = before ? stringAt(*before, "name") : nullptr;
  if (name && !name->empty() && !(nameBefore && *nameBefore == *name) &&
      nameTakenByAnother(jobs, *name, index))
    check.refusals.insert(check.refusals.begin(),
                          "name: another job is already called \"" + *name + "\"");
  // `before` goes along so that an old problem in an untouched field does not block an edit
  // elsewhere, such as switching the job off when its program has since gone.
  StartCheck start = checkJobStart(job, before);
  // A field refused already is told once, for what the form got wrong.
  for (std::string& refusal : start.refusals) {
    // Cuts out the field with its colon and space: "program: the tool would not start the job:
    // ..." gives "program: ". A start refusal is dropped when an earlier refusal begins the same
    // way.
    const std::string field = refusal.substr(0, refusal.find(": ") + 2);
    bool told = false;
    for (const std::string& r : check.refusals) told = told || r.compare(0, field.size(), field) == 0;
    if (!told) check.refusals.push_back(std::move(refusal));
  }
  check.warnings = std::move(start.warnings);
  // Warned of only when this edit brings the combination about, not again at each later edit.
  if (wakesForNothing(job) && !(before && wakesForNothing(*before)))
    check.warnings.push_back(
        "wake to run: a job run after each wake has no due day to wake the computer for; "
        "the setting does nothing for it");
  return check;
}

std::vector<std::string> jobRefusalsIn(const Array& jobs, const Dictionary& job,
                                       std::optional<size_t> index) {
  return checkJobIn(jobs, job, index).refusals;
}

// Without `before` each field counts as changed, so a new job is checked in full.
StartCheck checkJobStart(const Dictionary& job, const Dictionary* before, uid_t runner) {
  StartCheck check;
  std::unique_ptr<ComOrvaneScheduledJob> record = ComOrvaneScheduledJob::initFromDictionary(job);
  // A dictionary that makes no record has nothing to try starting; checkJobIn() has run
  // jobRefusals() on it already.
  if (!record) return check;
  auto changed = [&](const char* key) {
    if (!before) return true;
    const Value* now = job.find(key);
    const Value* then = before->find(key);
    // Two present values are compared by content. Otherwise the pointers are equal only if the key
    // is missing on both sides, so adding or removing a key counts as a change.
    return !(now && then ? *now == *then : now == then);
  };
  StartCheckOptions options;
  options.runner = runner;
  options.logFileOnDisk = true;
  for (StartProblem& problem : startProblems(*record, options)) {
    const char* field = nullptr;
    switch (problem.field) {
      case StartProblem::Field::Program: field = changed("pathToScript") ? "program" : nullptr; break;
      case StartProblem::Field::Arguments: field = changed("arguments") ? "arguments" : nullptr; break;
      // The id is judged only for a new job, since JobChanges cannot change it here.
      case StartProblem::Field::Id: field = before ? nullptr : "id"; break;
      case StartProblem::Field::LogFile: field = changed("logFileName") ? "log file" : nullptr; break;
    }
    if (!field) continue;
    // Something that may still appear, such as a program not installed yet, only warns; a problem
    // of another kind refuses the job.
    if (problem.notThereYet) {
      check.warnings.push_back(std::string(field) + ": " + problem.reason +
                               "; the job cannot start until it is there");
    } else {
      check.refusals.push_back(std::string(field) + ": the tool would not start the job: " +
                               problem.reason);
    }
  }
  return check;
}

std::optional<Dictionary> withJobChanges(const Dictionary& job, const JobChanges& changes,
                                         std::string* error) {
  // Works on a copy and does not judge the result: callers validate it. In the changes an unset
  // member means that the key stays as it is.
  Dictionary changed = job;
  if (changes.name) changed.set("name", *changes.name);
  if (changes.scheduleType) {
    std::optional<std::string> type = scheduleTypeNamed(*changes.scheduleType);
    if (!type) {
      *error = "schedule: \"" + *changes.scheduleType +
               "\" is not one of interval, weekly, monthly, wake";
      return std::nullopt;
    }
    changed.set("Schedule Type", *type);
    // A wake schedule uses no days, so old ones are dropped. On a switch between other types the
    // old days stay unless new ones are given, and checkSchedule() judges them under the new type:
    // a weekly 0 kept for a monthly schedule is refused, as that begins at 1.
    if (*type == "Wake" && !changes.scheduleInfo) changed.erase("Schedule Info");
  }
  if (changes.scheduleInfo) {
    Array info;
    for (int64_t day : *changes.scheduleInfo) info.emplace_back(static_cast<long long>(day));
    changed.set("Schedule Info", std::move(info));
  }
  if (changes.program) changed.set("pathToScript", *changes.program);
  if (changes.arguments) {
    Array arguments;
    for (const std::string& a : *changes.arguments) arguments.emplace_back(a);
    changed.set("arguments", std::move(arguments));
  }
  if (changes.logFile) {
    // An empty text removes the key, so the job has no log file; the configuration file below
    // works the same way.
    if (changes.logFile->empty()) {
      changed.erase("logFileName");
    } else {
      changed.set("logFileName", *changes.logFile);
    }
  }
  if (changes.waitForIdle) changed.set("waitForIdle", *changes.waitForIdle);
  if (changes.idleTime) changed.set("idleTime", static_cast<long long>(*changes.idleTime));
  if (changes.runOnBattery) changed.set("runOnBattery", *changes.runOnBattery);
  if (changes.wakeToRun) changed.set("wakeToRun", *changes.wakeToRun);
  if (changes.enabled) changed.set("enabled", *changes.enabled);
  if (changes.configFile) {
    if (changes.configFile->empty()) {
      changed.erase("JobVarInfo");
    } else {
      changed.set("JobVarInfo", *changes.configFile);
    }
  }
  const std::pair<const char*, const std::optional<std::optional<int64_t>>*> limits[] = {
      {kDeadlineDaysKey, &changes.deadlineDays},
      {kTimeLimitKey, &changes.timeLimit},
      {kRetryCountKey, &changes.retryCount},
      {kRetryDelayKey, &changes.retryDelay}};
  // Two layers of optional: an unset outer one leaves the limit alone, a set outer one with
  // nothing inside removes it, and a number inside replaces it.
  for (const auto& [key, change] : limits) {
    if (!*change) continue;
    if (**change) {
      changed.set(key, static_cast<long long>(***change));
    } else {
      changed.erase(key);
    }
  }
  if (changes.clearConfigValues || !changes.configValues.empty()) {
    const Value* current = changed.find("JobVarValues");
    // Clearing starts from an empty dictionary and the new values are then added, so one change
    // can replace the whole set. Without clearing, keys that are not mentioned keep their values.
    Dictionary values = current && current->isDictionary() && !changes.clearConfigValues
                            ? current->dictionary()
                            : Dictionary();
    for (const auto& [key, value] : changes.configValues) {
      if (!value) {
        values.erase(key);
        continue;
      }
      // Each value is an entry: its "varString", and the "description" it is
      // labelled with in TOLVERN_CONFIG (kept when the entry had one).
      Value* entry = values.find(key);
      if (entry && entry->isDictionary()) {
        entry->dictionary().set("varString", *value);
      } else {
        values.set(key, Dictionary{{"varString", *value}, {"description", key}});
      }
    }
    // The key goes away with its last value, so no empty dictionary is stored.
    if (values.empty()) {
      changed.erase("JobVarValues");
    } else {
      changed.set("JobVarValues", std::move(values));
    }
  }
  return changed;
}

// For a job that is not in a list yet: it is validated by itself, without looking for a taken name
// or asking whether it would start. addJob() does both.
bool applyJobChanges(Dictionary* job, const JobChanges& changes, std::string* error) {
  std::optional<Dictionary> changed = withJobChanges(*job, changes, error);
  if (!changed || !validateJob(*changed, error)) return false;
  *job = std::move(*changed);
  return true;
}

bool addJob(Array* jobs, Dictionary job, std::string* error, std::vector<std::string>* warnings) {
  // No index is passed, so the name is compared with every job in the list and all start checks
  // apply.
  JobCheck check = checkJobIn(*jobs, job, std::nullopt);
  if (!check.refusals.empty()) return fail(error, std::move(check.refusals.front()));
  // The caller's warnings are replaced, not added to, and are left untouched when the job is
  // refused.
  if (warnings) *warnings = std::move(check.warnings);
  jobs->emplace_back(std::move(job));
  return true;
}

// Nothing is returned when the job may be changed; otherwise the reason, naming the managing file
// if the job records one and the folder if not.
std::optional<std::string> whyNotChangeable(const Value& job) {
  if (!isManagedJob(job)) return std::nullopt;
  const Value* file = job.dictionary().find(kManagedByKey);
  return std::string("job: it is managed by ") +
         (file && file->isString() ? file->string() : std::string(kManagedJobsFolder)) +
         " (configuration management) and can be changed only there";
}

bool editJob(Array* jobs, size_t index, const JobChanges& changes, std::string* error,
             std::vector<std::string>* warnings) {
  if (index >= jobs->size() || !(*jobs)[index].isDictionary())
    return fail(error, "job: there is no such job");
  // Asked before anything is computed, so a managed job is refused whatever the changes are.
  if (std::optional<std::string> why = whyNotChangeable((*jobs)[index])) return fail(error, *why);
  std::optional<Dictionary> changed = withJobChanges((*jobs)[index].dictionary(), changes, error);
  if (!changed) return false;
  // The index lets the job keep its own name and limits the start checks to fields that changed.
  // The list entry is replaced only after this has passed.
  JobCheck check = checkJobIn(*jobs, *changed, index);
  if (!check.refusals.empty()) return fail(error, std::move(check.refusals.front()));
  if (warnings) *warnings = std::move(check.warnings);
  (*jobs)[index] = Value(std::move(*changed));
  return true;
}

// An index past the end is ignored. The jobs behind the removed one move up, so indexes found
// earlier have to be looked up again.
void removeJob(Array* jobs, size_t index) {
  if (index < jobs->size()) jobs->erase(jobs->begin() + static_cast<ptrdiff_t>(index));
}

std::optional<std::string> scheduleTypeNamed(std::string_view text) {
  for (const char* type : kScheduleTypes) {
    // The lengths must agree, or a shortened "week" would pass for a longer type. The table's
    // spelling is returned because checkSchedule() compares exactly.
    if (text.size() == strlen(type) && strncasecmp(text.data(), type, text.size()) == 0)
      return std::string(type);
  }
  return std::nullopt;
}

std::optional<int64_t> weekdayNamed(std::string_view text) {
  static const char* const kNames[] = {"sunday",   "monday", "tuesday", "wednesday",
                                       "thursday", "friday", "saturday"};
  // One digit is returned as it stands, 7 to 9 included; checkDays() is what refuses those for a
  // weekly schedule, with the accepted range in its message.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return text[0] - '0';
  for (int64_t day = 0; day < 7; ++day) {
    std::string_view name = kNames[day];
    bool whole = text.size() == name.size();
    // Only the full name or its first three letters count, in either letter case: "mon" and
    // "Monday" give 1, "mond" gives nothing.
    bool shortForm = text.size() == 3;
    if ((whole || shortForm) && strncasecmp(text.data(), name.data(), text.size()) == 0) return day;
  }
  return std::nullopt;
}

}  // namespace tolvern::frontend
