/*
 * Turns command-line words into a JobChanges in two passes, and reads yes/no words and local
 * dates. parseCommandArguments checks the words against a list of OptionSpec and keeps the options
 * in the order given. jobChangesFromOptions then walks that order, so a later setting of the same
 * field replaces an earlier one while --arg and --config add up, and it leaves --days until the
 * schedule's kind is known. Both stop at the first refusal with false and a message in *error;
 * what was read before it stays in the output.
 */
#include "frontend/tolvernctl_args.h"

#include <stdlib.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "jobs/job_limits.h"

namespace tolvern::frontend {
namespace {

bool fail(std::string* error, std::string text) {
  *error = std::move(text);
  return false;
}

std::optional<int64_t> parseInteger(const std::string& text) {
  // strtoll would read an empty text as 0 and leave *end at the terminator, so it would pass as a
  // number.
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it; without the reset an earlier failure would
  // refuse a good number.
  errno = 0;
  long long value = strtoll(text.c_str(), &end, 10);
  // The whole text must be the number: "5s" stops at the s, and a value beyond 64 bits comes back
  // clamped with errno set.
  if (errno != 0 || *end != '\0') return std::nullopt;
  return value;
}

// "1,3 5" -> {"1", "3", "5"}.
std::vector<std::string> listItems(const std::string& text) {
  std::vector<std::string> items;
  std::string item;
  for (char c : text + ",") {
    if (c == ',' || c == ' ') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

// One weekday or day of the month, as `type` reads it.
std::optional<int64_t> parseDay(const std::string& type, const std::string& text) {
  return type == "Weekly" ? weekdayNamed(text) : parseInteger(text);
}

// "3", or a range "1-5" / "mon-fri": the days it covers, in order. A range
// of weekdays may go round the week's end ("fri-mon"); one of days of the
// month may not.
bool parseDayItem(const std::string& type, const std::string& item, std::vector<int64_t>* days,
                  std::string* error) {
  const char* what = type == "Weekly" ? "a weekday (0 to 6, or sun to sat)"
                                      : "a day of the month (1 to 31)";
  // The search starts at the second character, so that a leading minus is a sign and not a range:
  // "-1" goes to parseDay as one item.
  size_t dash = item.find('-', 1);
  if (dash == std::string::npos) {
    std::optional<int64_t> day = parseDay(type, item);
    if (!day) return fail(error, "--days: \"" + item + "\" is not " + what);
    days->push_back(*day);
    return true;
  }
  std::string firstText = item.substr(0, dash), lastText = item.substr(dash + 1);
  std::optional<int64_t> first = parseDay(type, firstText), last = parseDay(type, lastText);
  for (const auto& [day, text] : {std::pair{first, firstText}, std::pair{last, lastText}})
    if (!day)
      return fail(error, "--days: \"" + text + "\" in \"" + item + "\" is not " + what);
  if (type == "Weekly") {
    // Out-of-range ends are left to the job's check, which names them.
    if (*first < 0 || *first > 6 || *last < 0 || *last > 6) {
      // Both ends are kept as they are because the walk below counts modulo 7 and would never
      // reach a last day such as 9.
      days->insert(days->end(), {*first, *last});
      return true;
    }
    // The end is tested after the day is stored, so "tue-tue" gives one day, and "fri-mon" goes 5,
    // 6, 0, 1.
    for (int64_t day = *first;; day = (day + 1) % 7) {
      days->push_back(day);
      if (day == *last) break;
    }
    return true;
  }
  if (*first > *last)
    return fail(error, "--days: \"" + item + "\" runs backwards (write the first day first, as in 1-15)");
  // At most 32 days are stored however far the range runs. "1-1000" gives 1 to 32, which still
  // holds a day no month has, so the excess stays visible in the list.
  for (int64_t day = *first; day <= *last && day - *first <= 31; ++day) days->push_back(day);
  return true;
}

// Reads the whole value of --days by the schedule's kind. It appends to *days and then sorts all
// of it, so the caller passes an empty list.
bool parseDays(const std::string& type, const std::string& text, std::vector<int64_t>* days,
               std::string* error) {
  std::vector<std::string> items = listItems(text);
  if (type == "Wake") return fail(error, "--days: a wake schedule has no days");
  if (type == "Interval") {
    std::optional<int64_t> n = items.size() == 1 ? parseInteger(items.front()) : std::nullopt;
    if (!n) return fail(error, "--days: an interval schedule takes one number of days (1 or more)");
    days->push_back(*n);
    return true;
  }
  for (const std::string& item : items)
    if (!parseDayItem(type, item, days, error)) return false;
  // Each day once, in the order of the week or the month.
  std::sort(days->begin(), days->end());
  // unique drops only neighbours, so it needs the sort first: "fri-mon" arrives as 5, 6, 0, 1 and
  // leaves as 0, 1, 5, 6, and "5,1-5" keeps one 5.
  days->erase(std::unique(days->begin(), days->end()), days->end());
  return true;
}

// The limit each option sets, and the word that removes it: "none" (also 0)
// for a deadline, a time limit and retries, "default" for the retry delay.
struct LimitOption {
  const char* option;
  const char* key;
  const char* unset;
  // The outer optional says whether the limit changes at all; the inner one holds its new number
  // or, when empty, removes the limit.
  std::optional<std::optional<int64_t>> JobChanges::*change;
};

// A new row needs a key that jobLimitField finds, because its result is dereferenced unchecked,
// and its option name in jobOptionSpecs and in jobChangesFromOptions.
constexpr LimitOption kLimitOptions[] = {
    {"--deadline-days", kDeadlineDaysKey, "none", &JobChanges::deadlineDays},
    {"--time-limit", kTimeLimitKey, "none", &JobChanges::timeLimit},
    {"--retries", kRetryCountKey, "none", &JobChanges::retryCount},
    {"--retry-delay", kRetryDelayKey, "default", &JobChanges::retryDelay},
};

bool parseLimitOption(const std::string& name, const std::string& value, JobChanges* changes,
                      std::string* error) {
  for (const LimitOption& o : kLimitOptions) {
    if (name != o.option) continue;
    const JobLimitField& field = *jobLimitField(o.key);
    std::optional<int64_t> number = parseInteger(value);
    // The word matches in upper or lower case. A 0 also unsets, but only where the lowest allowed
    // number is above 0; where 0 is itself in range it is stored as a number.
    const bool unset = strcasecmp(value.c_str(), o.unset) == 0 || (number == 0 && field.lowest > 0);
    if (unset) {
      // This fills the outer optional with an empty inner one; assigning std::nullopt would
      // instead mean that the limit is left alone.
      changes->*o.change = std::optional<int64_t>();
      return true;
    }
    if (!number || *number < field.lowest || *number > field.highest)
      return fail(error, name + ": \"" + value + "\" is not a whole number" +
                             (*field.unit ? std::string(" of ") + field.unit : std::string()) +
                             " from " + std::to_string(field.lowest) + " to " +
                             std::to_string(field.highest) + ", or " + o.unset);
    changes->*o.change = number;
    return true;
  }
  // Reached only by a name outside the table, with *error untouched; the caller passes just the
  // four names that are in it.
  return false;
}

}  // namespace

bool CommandArguments::has(const std::string& option) const {
  for (const auto& [name, value] : options)
    if (name == option) return true;
  return false;
}

std::optional<std::string> CommandArguments::last(const std::string& option) const {
  std::optional<std::string> found;
  for (const auto& [name, value] : options)
    if (name == option) found = value;
  return found;
}

// Appends to *parsed without clearing it. --help does not stop the parsing: an unknown option
// after it is still refused.
bool parseCommandArguments(const std::vector<std::string>& arguments,
                           const std::vector<OptionSpec>& specs, CommandArguments* parsed,
                           std::string* error) {
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a == "--") {
      parsed->operands.insert(parsed->operands.end(), arguments.begin() + i + 1, arguments.end());
      return true;
    }
    if (a == "--help" || a == "-h") {
      parsed->help = true;
      continue;
    }
    // A word with a single dash, such as "-v", is an operand here, not an unknown option; "-h" was
    // taken above.
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      parsed->operands.push_back(a);
      continue;
    }
    size_t equals = a.find('=');
    std::string name = a.substr(0, equals);
    const OptionSpec* option = nullptr;
    for (const OptionSpec& s : specs)
      if (name == s.name) option = &s;
    if (!option) return fail(error, "unknown option " + name + " (see --help)");
    if (!option->takesValue) {
      if (equals != std::string::npos) return fail(error, name + " takes no value");
      parsed->options.emplace_back(name, "");
      continue;
    }
    if (equals != std::string::npos) {
      parsed->options.emplace_back(name, a.substr(equals + 1));
    } else if (i + 1 < arguments.size()) {
      // The next word is taken whatever it looks like, so "--arg -v" and even "--name --help" give
      // values; the increment keeps it from being read again.
      parsed->options.emplace_back(name, arguments[++i]);
    } else {
      return fail(error, name + " needs a value");
    }
  }
  return true;
}

// Each name here needs a branch in jobChangesFromOptions, which passes over a name it does not
// know without an error.
const std::vector<OptionSpec>& jobOptionSpecs() {
  static const std::vector<OptionSpec> specs = {
      {"--name", true},         {"--schedule", true},   {"--days", true},
      {"--program", true},      {"--arg", true},        {"--no-args", false},
      {"--log", true},          {"--no-log", false},    {"--wait-idle", true},
      {"--idle-seconds", true}, {"--battery", true},    {"--enabled", true},
      {"--wake-to-run", true},
      {"--config", true},       {"--unset-config", true}, {"--clear-config", false},
      {"--config-file", true},  {"--no-config-file", false},
      {"--deadline-days", true}, {"--time-limit", true},
      {"--retries", true},       {"--retry-delay", true},
  };
  return specs;
}

std::optional<bool> parseYesNo(const std::string& text) {
  for (const char* yes : {"yes", "y", "true", "on", "1"})
    if (strcasecmp(text.c_str(), yes) == 0) return true;
  for (const char* no : {"no", "n", "false", "off", "0"})
    if (strcasecmp(text.c_str(), no) == 0) return false;
  return std::nullopt;
}

bool jobChangesFromOptions(const CommandArguments& arguments,
                           const std::optional<std::string>& currentType, JobChanges* changes,
                           std::string* error) {
  // Follows --schedule while the options are read. With neither a current kind nor --schedule it
  // stays empty, and --days reads as for an interval.
  std::optional<std::string> type = currentType;
  bool argumentsGiven = false;
  for (const auto& [name, value] : arguments.options) {
    auto yesNo = [&](std::optional<bool>* field) {
      *field = parseYesNo(value);
      return field->has_value() || fail(error, name + ": \"" + value + "\" is not yes or no");
    };
    if (name == "--name") {
      changes->name = value;
    } else if (name == "--schedule") {
      std::optional<std::string> kind = scheduleTypeNamed(value);
      if (!kind)
        return fail(error, "--schedule: \"" + value + "\" is not one of interval, weekly, monthly, wake");
      changes->scheduleType = kind;
      type = kind;
    } else if (name == "--days") {
      // Read once the kind is known (below).
    } else if (name == "--program") {
      changes->program = value;
    } else if (name == "--arg") {
      // The first --arg starts a new list, also after --no-args, and the later ones add to it.
      if (!argumentsGiven) changes->arguments = std::vector<std::string>{};
      argumentsGiven = true;
      changes->arguments->push_back(value);
    } else if (name == "--no-args") {
      changes->arguments = std::vector<std::string>{};
    } else if (name == "--log") {
      if (value.empty()) return fail(error, "--log: give a path (the tool starts no job without a log file)");
      changes->logFile = value;
    } else if (name == "--no-log") {
      // Kept for what it used to do, to say why it no longer does it.
      return fail(error, "--no-log: a job needs a log file: the tool starts no job without one");
    } else if (name == "--wait-idle") {
      if (!yesNo(&changes->waitForIdle)) return false;
    } else if (name == "--idle-seconds") {
      std::optional<int64_t> seconds = parseInteger(value);
      if (!seconds || *seconds < 0 || *seconds > INT_MAX)
        return fail(error, "--idle-seconds: \"" + value + "\" is not a whole number from 0 to 2147483647");
      changes->idleTime = seconds;
    } else if (name == "--battery") {
      if (!yesNo(&changes->runOnBattery)) return false;
    } else if (name == "--wake-to-run") {
      if (!yesNo(&changes->wakeToRun)) return false;
    } else if (name == "--enabled") {
      if (!yesNo(&changes->enabled)) return false;
    } else if (name == "--config") {
      size_t equals = value.find('=');
      if (equals == std::string::npos || equals == 0)
        return fail(error, "--config: \"" + value + "\" is not KEY=VALUE");
      changes->configValues.emplace_back(value.substr(0, equals), Value(value.substr(equals + 1)));
    } else if (name == "--unset-config") {
      changes->configValues.emplace_back(value, std::nullopt);
    } else if (name == "--clear-config") {
      changes->clearConfigValues = true;
      // Drops the settings given before it, while those after it are kept: "--config a=1
      // --clear-config --config b=2" leaves b=2 beside the clear flag.
      changes->configValues.clear();
    } else if (name == "--config-file") {
      if (value.empty()) return fail(error, "--config-file: give a name, or --no-config-file");
      changes->configFile = value;
    } else if (name == "--no-config-file") {
      changes->configFile = "";
    } else if (name == "--deadline-days" || name == "--time-limit" || name == "--retries" ||
               name == "--retry-delay") {
      if (!parseLimitOption(name, value, changes, error)) return false;
    }
  }
  std::optional<std::string> days = arguments.last("--days");
  // For a new job currentType is empty, so any --schedule counts as a change. Naming the kind the
  // job already has does not, and then --days may be left out.
  const bool kindChanged = changes->scheduleType && changes->scheduleType != currentType;
  if (days) {
    std::vector<int64_t> parsed;
    if (!parseDays(type.value_or("Interval"), *days, &parsed, error)) return false;
    changes->scheduleInfo = parsed;
  } else if (kindChanged && (type == "Weekly" || type == "Monthly")) {
    return fail(error, "--schedule " + std::string(type == "Weekly" ? "weekly" : "monthly") +
                           " needs --days (an empty schedule never runs)");
  } else if (kindChanged && type == "Interval") {
    // Without this, days meant for another kind, such as weekday numbers, could be taken for a
    // number of days; 1 means every day.
    changes->scheduleInfo = std::vector<int64_t>{1};
  }
  return true;
}

std::optional<CalendarDate> parseLocalDate(const std::string& text) {
  CalendarDate now = CalendarDate::date();
  auto startOf = [](const CalendarDate& day) {
    return CalendarDate::fromLocalTime(static_cast<int>(day.yearOfCommonEra()), day.monthOfYear(),
                                       day.dayOfMonth());
  };
  if (text == "today") return startOf(now);
  if (text == "yesterday") return startOf(now.dateByAddingDays(-1));
  int year, month, day, hour = 0, minute = 0, second = 0;
  char separator = 0;
  int consumed = 0;
  // %n stores how many characters the date took and does not count towards the 3; the time, if
  // any, begins there.
  if (sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &consumed) != 3) return std::nullopt;
  std::string rest = text.substr(static_cast<size_t>(consumed));
  if (!rest.empty()) {
    // %c takes the separator as it is, even a space. The seconds may be missing, but hour and
    // minute may not: "2024-01-02 3" gives 2 fields and is refused.
    int n = sscanf(rest.c_str(), "%c%2d:%2d:%2d", &separator, &hour, &minute, &second);
    if (n < 3 || (separator != ' ' && separator != 'T')) return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  return CalendarDate::fromLocalTime(year, month, day, hour, minute, second);
}

}  // namespace tolvern::frontend
