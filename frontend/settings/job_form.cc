/*
 * Converts between a stored job dictionary and the plain JobForm the dialog edits, and applies an
 * edited form to the job list. formFromJob() reads leniently, falling back to defaults where a key
 * is missing or of the wrong type. applyForm() goes the other way: it collects changes and errors
 * from the form, has the library make and check the changed job, and writes to the list only when
 * no error is left. The library's refusals come as prefixed text, which fieldErrorOf() assigns to
 * a field of the dialog.
 */
#include "frontend/settings/job_form.h"

#include <ctype.h>

#include <algorithm>

#include "frontend/settings/argument_text.h"
#include "jobs/job_limits.h"
#include "frontend/settings/report_words.h"

namespace tolvern::settings {
namespace {

// A missing key and a value that is no string both read as empty.
std::string stringOf(const Dictionary& job, const char* key) {
  const Value* v = job.find(key);
  return v && v->isString() ? v->string() : "";
}

// The library's refusal as a sentence of the dialog: a capital first, a
// full stop last, and its straight quotes as the dialog's curly ones.
std::string sentence(const std::string& refusal) {
  std::string text = curlyQuoted(refusal);
  // toupper() is undefined for most negative values, which a plain char holds for the first byte
  // of a curly quote; the cast prevents that.
  if (!text.empty()) text[0] = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// "1, 15 31" -> {1, 15, 31}; none with *error for a word that is no number.
std::optional<std::vector<int64_t>> parseDays(const std::string& text, std::string* error) {
  std::vector<int64_t> days;
  std::string word;
  // Ends the word gathered so far. An empty word is accepted, so "1,  15," gives {1, 15} despite
  // the double blank and the last comma.
  auto take = [&]() -> bool {
    if (word.empty()) return true;
    // Four digits at most, which keeps std::stoll() from overflowing. The range is not tested
    // here: "45" passes as a number, while "-1" fails on its sign.
    bool digits = word.size() <= 4;
    for (char c : word) digits = digits && isdigit(static_cast<unsigned char>(c));
    if (!digits) {
      *error = "“" + word + "” is not a day of the month (1 to 31).";
      return false;
    }
    days.push_back(std::stoll(word));
    word.clear();
    return true;
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!take()) return std::nullopt;
    } else {
      word += c;
    }
  }
  // The last word has no separator behind it, so it is taken here.
  if (!take()) return std::nullopt;
  return days;
}

bool hasErrorAt(const std::vector<FieldError>& errors, JobField field) {
  return std::any_of(errors.begin(), errors.end(),
                     [field](const FieldError& e) { return e.field == field; });
}

// Picks the field whose editor belongs to the type, since the library's refusals speak of the
// schedule in general.
JobField scheduleField(const std::string& type) {
  if (type == "Weekly") return JobField::Weekdays;
  if (type == "Monthly") return JobField::MonthDays;
  return JobField::Schedule;
}

}  // namespace

// Flattens a value into one line, calling itself for nested ones: a list of "a" and true gives "a,
// true", a dictionary with x as 1 gives "x=1". *plainText is true for a string or null, where the
// text can stand for the value without loss. Nested calls get a flag of their own, so they do not
// overwrite the caller's.
std::string configValueText(const Value* value, bool* plainText) {
  *plainText = !value || value->isString();
  if (!value) return "";
  if (value->isString()) return value->string();
  if (value->isArray()) {
    std::string text;
    for (const Value& element : value->array()) {
      bool plain;
      text += (text.empty() ? "" : ", ") + configValueText(&element, &plain);
    }
    return text;
  }
  if (value->isDictionary()) {
    std::string text;
    for (const auto& [key, element] : value->dictionary()) {
      bool plain;
      text += (text.empty() ? "" : ", ") + key + "=" + configValueText(&element, &plain);
    }
    return text;
  }
  // Tested before the number, so a value that counts as both reads "true" and not "1".
  if (value->isBoolean()) return value->boolean() ? "true" : "false";
  if (value->isNumber()) return std::to_string(value->asInt64());
  return "(" + std::string(typeName(value->type())) + ")";
}

// applyForm() also runs this on the stored job and compares the result with the edited form, so a
// change in how a limit is read here changes what counts as untouched there.
JobForm formFromJob(const Dictionary& job) {
  JobForm form;
  form.name = stringOf(job, "name");
  const Value* type = job.find("Schedule Type");
  if (type && type->isString() && frontend::scheduleTypeNamed(type->string()))
    form.scheduleType = *frontend::scheduleTypeNamed(type->string());
  std::vector<int64_t> days;
  if (const Value* info = job.find("Schedule Info"); info && info->isArray())
    for (const Value& day : info->array())
      if (day.isNumber()) days.push_back(day.asInt64());
  // An interval uses the first number alone: {7, 3} gives 7.
  if (form.scheduleType == "Interval" && !days.empty()) form.intervalDays = days.front();
  if (form.scheduleType == "Weekly") form.weekdays = days;
  if (form.scheduleType == "Monthly") {
    for (int64_t day : days)
      form.monthDays += (form.monthDays.empty() ? "" : ", ") + std::to_string(day);
  }
  form.program = stringOf(job, "pathToScript");
  std::vector<std::string> arguments;
  if (const Value* a = job.find("arguments"); a && a->isArray())
    for (const Value& word : a->array())
      if (word.isString()) arguments.push_back(word.string());
  form.arguments = argumentText(arguments);
  form.logFile = stringOf(job, "logFileName");
  // `absent` applies when the key is missing or holds no number: such a job waits for idle but is
  // not enabled.
  auto flag = [&](const char* key, bool absent) {
    const Value* v = job.find(key);
    return v && v->isNumber() ? v->asBool() : absent;
  };
  form.waitForIdle = flag("waitForIdle", true);
  form.runOnBattery = flag("runOnBattery", false);
  // Left unset without the key, so the dialog can avoid adding it to a job that never had it.
  if (const Value* wake = job.find("wakeToRun"); wake && wake->isNumber()) form.wakeToRun = wake->asBool();
  form.enabled = flag("enabled", false);
  if (const Value* idle = job.find("idleTime"); idle && idle->isNumber())
    form.idleSeconds = idle->asInt64();
  // A limit the dialog cannot show (not a whole number) shows as none; the
  // library refuses it unless it is changed.
  auto limit = [&](const char* key) -> std::optional<int64_t> {
    const Value* v = job.find(key);
    if (!v || !v->isInteger() || v->integerValue().isUnsigned) return std::nullopt;
    return v->asInt64();
  };
  form.deadlineDays = limit(kDeadlineDaysKey);
  form.timeLimitSeconds = limit(kTimeLimitKey);
  form.retryCount = limit(kRetryCountKey);
  form.retryDelaySeconds = limit(kRetryDelayKey);
  if (const Value* values = job.find("JobVarValues"); values && values->isDictionary()) {
    for (const auto& [key, entry] : values->dictionary()) {
      ConfigValueRow row;
      row.key = key;
      // The whole entry travels with the row, so configValuesFromForm() can keep the parts the
      // form does not show.
      row.stored = entry;
      if (entry.isDictionary()) {
        const Value* label = entry.dictionary().find("description");
        row.label = label && label->isString() ? label->string() : "";
        bool plain;
        row.text = configValueText(entry.dictionary().find("varString"), &plain);
      }
      form.configValues.push_back(std::move(row));
    }
  }
  return form;
}

// Returns the changes even after adding to `errors`, so the schedule's and the arguments' faults
// are found in one pass; the caller has to look at `errors` before using them. For a wake
// schedule, or days that cannot be read, scheduleInfo stays unset.
frontend::JobChanges changesFromForm(const JobForm& form, std::vector<FieldError>* errors) {
  frontend::JobChanges changes;
  changes.name = form.name;
  changes.scheduleType = form.scheduleType;
  if (form.scheduleType == "Interval") {
    changes.scheduleInfo = std::vector<int64_t>{form.intervalDays};
  } else if (form.scheduleType == "Weekly") {
    changes.scheduleInfo = form.weekdays;
    // In the dialog's own words: it shows days by name, never by number.
    auto notAWeekday = std::find_if(form.weekdays.begin(), form.weekdays.end(),
                                    [](int64_t day) { return day < 0 || day > 6; });
    if (form.weekdays.empty()) {
      errors->push_back({JobField::Weekdays, "Tick at least one day of the week."});
    } else if (notAWeekday != form.weekdays.end()) {
      errors->push_back({JobField::Weekdays, "“day " + std::to_string(*notAWeekday) +
                                                 "” is no day of the week: untick it."});
    }
  } else if (form.scheduleType == "Monthly") {
    std::string error;
    if (std::optional<std::vector<int64_t>> days = parseDays(form.monthDays, &error)) {
      changes.scheduleInfo = *days;
    } else {
      errors->push_back({JobField::MonthDays, error});
    }
  }
  changes.program = form.program;
  std::string error;
  if (std::optional<std::vector<std::string>> words = parseArgumentText(form.arguments, &error)) {
    changes.arguments = *words;
  } else {
    errors->push_back({JobField::Arguments, sentence(error)});
  }
  // An empty log file is no log file, which the library refuses where the
  // tool would not start the job (frontend::checkJobStart).
  changes.logFile = form.logFile;
  changes.waitForIdle = form.waitForIdle;
  changes.idleTime = form.idleSeconds;
  changes.runOnBattery = form.runOnBattery;
  changes.wakeToRun = form.wakeToRun;
  changes.enabled = form.enabled;
  changes.deadlineDays = form.deadlineDays;
  changes.timeLimit = form.timeLimitSeconds;
  changes.retryCount = form.retryCount;
  changes.retryDelay = form.retryDelaySeconds;
  return changes;
}

// An empty result means either that there are no rows or that an error was added. applyForm()
// tells the two apart with hasErrorAt() and erases the stored values only in the first case.
std::optional<Dictionary> configValuesFromForm(const JobForm& form,
                                               std::vector<FieldError>* errors) {
  if (form.configValues.empty()) return std::nullopt;
  Dictionary values;
  for (const ConfigValueRow& row : form.configValues) {
    if (row.key.empty()) {
      errors->push_back({JobField::ConfigValues, "Every configuration value needs a key."});
      return std::nullopt;
    }
    if (values.contains(row.key)) {
      errors->push_back({JobField::ConfigValues, "The key “" + row.key + "” is used twice."});
      return std::nullopt;
    }
    // Starts from the stored entry, so its keys other than the two set below are kept.
    Dictionary entry = row.stored && row.stored->isDictionary() ? row.stored->dictionary()
                                                                 : Dictionary{};
    bool plain;
    configValueText(entry.find("varString"), &plain);
    // Without this test an untouched list of "a" and "b" would be replaced by the string "a, b".
    if (plain || row.textEdited) entry.set("varString", row.text);
    entry.set("description", row.label);
    values.set(row.key, Value(std::move(entry)));
  }
  return values;
}

// Changes the job at `index`, or adds one made from `base` when there is no index. Errors are
// gathered on a copy before *jobs is touched, so a refusal leaves the list as it was. Warnings are
// passed on only when the change goes through.
std::vector<FieldError> applyForm(Array* jobs, std::optional<size_t> index, const Dictionary& base,
                                  const JobForm& form, std::vector<FieldError>* warnings) {
  std::vector<FieldError> errors;
  frontend::JobChanges changes = changesFromForm(form, &errors);
  std::optional<Dictionary> values = configValuesFromForm(form, &errors);
  if (index && (*index >= jobs->size() || !(*jobs)[*index].isDictionary()))
    return {{JobField::Name, "This job is no longer in the list."}};
  Dictionary job = index ? (*jobs)[*index].dictionary() : base;
  // A limit the form shows as it was stays as stored (also one the form
  // cannot show).
  const JobForm before = formFromJob(job);
  // Both sides were read the same way, so a limit the form cannot show is unset in both and drops
  // out of the changes too.
  if (form.deadlineDays == before.deadlineDays) changes.deadlineDays.reset();
  if (form.timeLimitSeconds == before.timeLimitSeconds) changes.timeLimit.reset();
  if (form.retryCount == before.retryCount) changes.retryCount.reset();
  if (form.retryDelaySeconds == before.retryDelaySeconds) changes.retryDelay.reset();
  if (values) {
    job.set("JobVarValues", std::move(*values));
  } else if (!hasErrorAt(errors, JobField::ConfigValues)) {
    job.erase("JobVarValues");
  }
  // The library's refusals of the job as the form would make it, besides
  // the form's own: every field wrong is told at once, each with its first
  // reason.
  std::string refusal;
  std::optional<Dictionary> changed = frontend::withJobChanges(job, changes, &refusal);
  frontend::JobCheck check;
  if (changed) {
    check = frontend::checkJobIn(*jobs, *changed, index);
  } else {
    check.refusals = {refusal};
  }
  for (const std::string& text : check.refusals) {
    FieldError error = fieldErrorOf(text, form.scheduleType);
    // An error already at the field wins, be it the form's own or an earlier refusal.
    if (!hasErrorAt(errors, error.field)) errors.push_back(std::move(error));
  }
  if (!errors.empty()) {
    // The dialog focuses the first error, so they are put in the order of JobField.
    std::stable_sort(errors.begin(), errors.end(),
                     [](const FieldError& a, const FieldError& b) { return a.field < b.field; });
    return errors;
  }
  if (warnings)
    for (const std::string& text : check.warnings)
      warnings->push_back(fieldErrorOf(text, form.scheduleType));
  // `changed` holds a job here: without one, its refusal would have left an entry in `errors`.
  if (index) {
    (*jobs)[*index] = Value(std::move(*changed));
  } else {
    jobs->emplace_back(std::move(*changed));
  }
  return {};
}

// Uses the prefix to choose the field and cuts it off: "deadline: too long" becomes "Too long." at
// Deadline. A text without a known prefix goes whole to the name field, so it is still shown.
FieldError fieldErrorOf(const std::string& libraryError, const std::string& scheduleType) {
  struct Prefix {
    const char* text;
    JobField field;
  } prefixes[] = {
      {"name: ", JobField::Name},
      {"program: ", JobField::Program},
      {"arguments: ", JobField::Arguments},
      {"schedule days: ", scheduleField(scheduleType)},
      {"schedule: ", scheduleField(scheduleType)},
      {"log file: ", JobField::LogFile},
      {"idle seconds: ", JobField::IdleSeconds},
      {"deadline: ", JobField::Deadline},
      {"time limit: ", JobField::TimeLimit},
      {"retries: ", JobField::Retries},
      {"retry delay: ", JobField::Retries},
      {"configuration values: ", JobField::ConfigValues},
  };
  for (const Prefix& p : prefixes) {
    // The colon and blank belong to the prefix, so "schedule: " does not match a text that begins
    // with "schedule days: ".
    std::string_view prefix = p.text;
    if (libraryError.compare(0, prefix.size(), prefix) == 0)
      return {p.field, sentence(libraryError.substr(prefix.size()))};
  }
  return {JobField::Name, sentence(libraryError)};
}

}  // namespace tolvern::settings
