/*
 * Turns a stored job dictionary into the texts and flags a front-end shows, without changing the
 * dictionary. summarizeJob takes the id and the schedule from the dictionary itself and most other
 * fields from the job record built from it. describeSchedule and shellQuoted word the schedule and
 * the command. The job's scheduler then decides which conditions apply and, asked about one day
 * after another, when the job is next due.
 */
#include "frontend/job_summary.h"

#include <stdio.h>

#include <memory>

#include "jobs/managed_jobs.h"
#include "jobs/scheduled_job.h"
#include "jobs/scheduler.h"

namespace tolvern::frontend {
namespace {

// Looking this far ahead finds the next day of every Interval of up to a
// year and of every Weekly and Monthly schedule.
constexpr int64_t kDaysLookedAhead = 400;

// Indexed by the stored weekday number, so Sunday has to stay first.
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};

// Puts commas between the items and "and" before the last: "1", "15", "20" become "1, 15 and 20".
// A single item stands alone, and no items give an empty text.
std::string joinedWithAnd(const std::vector<std::string>& items) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
    text += items[i];
  }
  return text;
}

// Anything but a number counts as 0, so each entry of the list still yields a day.
int64_t integerOf(const Value& value) { return value.isNumber() ? value.asInt64() : 0; }

}  // namespace

// Compares the kind in its stored spelling, letter case included; null info counts as an empty
// list. Weekly with 1 and 3 gives "every Monday and Wednesday", Monthly with 1 and 15 "on days 1
// and 15 of every month".
std::string describeSchedule(const std::optional<std::string>& type, const Array* info) {
  if (!type) return "no schedule";
  std::vector<int64_t> days;
  if (info)
    for (const Value& v : *info) days.push_back(integerOf(v));
  if (*type == "Interval") {
    // Only the first entry counts for an interval.
    int64_t n = days.empty() ? 0 : days.front();
    return n == 1 ? "every day" : "every " + std::to_string(n) + " days";
  }
  if (*type == "Weekly") {
    std::vector<std::string> names;
    // The range test keeps a bad number from indexing outside the table; 7 is shown as "day 7".
    for (int64_t d : days) names.push_back(d >= 0 && d <= 6 ? kWeekdays[d] : "day " + std::to_string(d));
    return names.empty() ? "weekly, on no day" : "every " + joinedWithAnd(names);
  }
  if (*type == "Monthly") {
    std::vector<std::string> numbers;
    for (int64_t d : days) numbers.push_back(std::to_string(d));
    if (numbers.empty()) return "monthly, on no day";
    return std::string(numbers.size() == 1 ? "on day " : "on days ") + joinedWithAnd(numbers) +
           " of every month";
  }
  if (*type == "Wake") return "after each wake";
  return "\"" + *type + "\" (unknown schedule)";
}

std::string shortDateText(const CalendarDate& date) {
  char text[32];
  snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d",
           static_cast<long long>(date.yearOfCommonEra()), date.monthOfYear(), date.dayOfMonth(),
           date.hourOfDay(), date.minuteOfHour());
  return text;
}

std::string shellQuoted(const std::string& word) {
  // The empty word is ruled out first: the search finds nothing to quote in it, and unquoted it
  // would vanish from the command line.
  if (!word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789/._-+=:,@%") == std::string::npos)
    return word;
  std::string quoted = "'";
  // Nothing can be escaped within single quotes, so each quote closes the text, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

JobSummary summarizeJob(const Value& value, const CalendarDate& now) {
  JobSummary summary;
  if (!value.isDictionary()) {
    summary.name = "(not a job)";
    return summary;
  }
  std::unique_ptr<ComOrvaneScheduledJob> job = ComOrvaneScheduledJob::initFromDictionary(value);
  const Dictionary& dict = value.dictionary();
  // The record gives a job without an id a new one; show the stored one.
  const Value* storedId = dict.find("id");
  summary.id = storedId && storedId->isString() ? storedId->string() : "";
  summary.name = job->jobName().value_or("(no name)");
  const Value* type = dict.find("Schedule Type");
  const Value* info = dict.find("Schedule Info");
  summary.schedule = describeSchedule(
      type && type->isString() ? std::optional<std::string>(type->string()) : std::nullopt,
      info && info->isArray() ? &info->array() : nullptr);
  summary.command = shellQuoted(job->pathToScript().value_or(""));
  if (job->arguments())
    for (const std::string& a : *job->arguments()) summary.command += " " + shellQuoted(a);
  summary.logFile = job->logFileName();
  CalendarDate lastRun = job->lastRunDateMerged();
  // The reference instant stands for "never run", so the summary's lastRun stays unset, while the
  // scheduler below is still given the instant itself.
  if (!isReferenceInstant(lastRun)) summary.lastRun = lastRun;
  summary.enabled = job->enabled();
  summary.idleTime = job->idleTime();
  summary.configFile = job->varInfoFile();
  summary.configValues = job->varValues();
  if (const Value* file = value.dictionary().find(kManagedByKey); file && file->isString())
    summary.managedBy = file->string();

  summary.limits = job->limits();
  summary.overdue = job->isPastDeadline(now);

  const ComOrvaneScheduler* scheduler = job->scheduler();
  // As the runner's gate reads them: a schedule may set a condition aside
  // (a job run after a wake never waits for an idle user).
  summary.waitForIdleSetting = job->waitForIdle();
  summary.waitForIdle =
      summary.waitForIdleSetting && scheduler && scheduler->allowsWaitForIdle();
  summary.runOnBattery =
      job->runOnBatteryFlag() != 0 || (scheduler && scheduler->allowsRunOnBattery());
  summary.wakeToRunSetting = job->wakeToRun();
  // A wake schedule has no due day to wake the machine for, so the setting has no effect there.
  summary.wakeToRun = summary.wakeToRunSetting && scheduler && scheduler->type() &&
                      *scheduler->type() != "Wake";
  // The order matters: a disabled job is never due whatever its schedule, and the missing
  // scheduler must be caught before the branches that call it.
  if (!summary.enabled) {
    summary.nextDue = "never (disabled)";
  } else if (!scheduler) {
    summary.nextDue = "never (no schedule)";
  } else if (scheduler->type() == std::optional<std::string>("Wake")) {
    summary.nextDue = "after the next wake";
  } else if (scheduler->isTimeToRunOn(lastRun, now)) {
    summary.dueNow = true;
    summary.nextDue = "now";
  } else {
    summary.nextDue = "not within a year";
    // Starts at 1 because today was already ruled out above. The last run stays fixed while the
    // day moves on, and the first day that fits ends the search.
    for (int64_t d = 1; d <= kDaysLookedAhead; ++d) {
      CalendarDate day = now.dateByAddingDays(d);
      if (!scheduler->isTimeToRunOn(lastRun, day)) continue;
      summary.nextDueDay = day;
      // The first ten characters are the date; the time of day is only that of now.
      summary.nextDue = shortDateText(day).substr(0, 10);
      break;
    }
  }
  return summary;
}

}  // namespace tolvern::frontend
