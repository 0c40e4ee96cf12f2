/*
 * Merges two accounts of the same runs into one list, newest start first. Journal records become
 * rows one by one, while the history's message texts are replayed in order to pair starts with
 * ends and outcomes. A replayed run that matches a record by job name and time is dropped, so the
 * journal wins where both know a run. runHistory() works only on what it is given;
 * readRunHistory() collects the stored and published state for it. The messages must come oldest
 * first, because a later one corrects the run an earlier one ended.
 */
#include "frontend/run_history.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "jobs/job_controller.h"
#include "jobs/job_start_status.h"
#include "jobs/run_state.h"
#include "platform/preferences.h"

namespace tolvern::frontend {
namespace {

// How far apart a message and the journal's record of the same moment may
// lie (the entry is written after the record, on a busy machine later).
constexpr double kSameMomentSeconds = 5;

// Negative when `to` lies before `from`; callers take the absolute value or clamp it.
double secondsBetween(const CalendarDate& from, const CalendarDate& to) {
  return to.timeIntervalSinceReferenceDate() - from.timeIntervalSinceReferenceDate();
}

// The comparison is strict, so a text that is nothing but the tail does not match and the job name
// cut off before it is never empty.
bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() > tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool startsWith(const std::string& text, const std::string& head) {
  return text.size() > head.size() && text.compare(0, head.size(), head) == 0;
}

// A date as CalendarDate::description() writes it ("2007-12-19 16:32:44
// -0700").
std::optional<CalendarDate> dateDescribed(const std::string& text) {
  // The sign is read apart from the offset's digits, so all eight fields have to be there for the
  // date to count.
  int year, month, day, hour, minute, second, offset;
  char sign;
  if (sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d %c%4d", &year, &month, &day, &hour, &minute,
             &second, &sign, &offset) != 8 ||
      (sign != '+' && sign != '-'))
    return std::nullopt;
  struct tm utc = {};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  // The offset is hours and minutes run together: 0700 is read as 700, giving 7 * 3600 + 0 * 60 =
  // 25200 seconds, negative for "-". Subtracting it turns 16:32:44 -0700 into 23:32:44 UTC.
  const long offsetSeconds = (offset / 100 * 3600 + offset % 100 * 60) * (sign == '-' ? -1 : 1);
  const double unix = static_cast<double>(timegm(&utc)) - static_cast<double>(offsetSeconds);
  return CalendarDate(unix - kReferenceInstantUnixSeconds);
}

// Takes either form of a signal: "SIGTERM" is found by its abbreviation and gives 15, and plain
// digits such as "15" give the same. Anything else gives none.
std::optional<int> signalNamed(const std::string& name) {
  for (int sig = 1; sig < NSIG; ++sig)
    if (const char* abbreviation = sigabbrev_np(sig); abbreviation && name == std::string("SIG") + abbreviation)
      return sig;
  if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) return std::atoi(name.c_str());
  return std::nullopt;
}

RunRow rowOfRecord(const RunRecord& record, const std::set<uint64_t>& running) {
  RunRow row;
  row.runID = record.start.runID;
  row.jobName = record.start.jobName;
  row.jobID = record.start.jobID;
  row.start = CalendarDate(record.start.startDate);
  // Without an end the record alone cannot tell a live run from a lost one; only the set of
  // published ids can.
  if (!record.end) {
    row.result = running.count(record.start.runID) ? RunResult::Running : RunResult::Interrupted;
    return row;
  }
  const RunEnd& end = *record.end;
  // A negative status and a signal of 0 or less mean that there is none, so the row's field stays
  // empty. A status of 0 is kept.
  if (end.exitStatus >= 0) row.exitStatus = end.exitStatus;
  if (end.signal > 0) row.signal = end.signal;
  row.pausedSeconds = end.pausedSeconds;
  // The end of an interrupted run is when it was found, not when it ended.
  if (end.result != RunOutcome::Interrupted) row.end = CalendarDate(end.endDate);
  // An outcome without a case here would leave the row at its initial Succeeded, so a new
  // RunOutcome needs one.
  switch (end.result) {
    case RunOutcome::Succeeded: row.result = RunResult::Succeeded; break;
    case RunOutcome::Failed: row.result = RunResult::Failed; break;
    case RunOutcome::Killed: row.result = RunResult::Killed; break;
    case RunOutcome::NotStarted: row.result = RunResult::CouldNotStart; break;
    case RunOutcome::Stopped: row.result = RunResult::Stopped; break;
    case RunOutcome::Interrupted: row.result = RunResult::Interrupted; break;
  }
  return row;
}

// The runs the messages tell of, in the order of their starts.
class MessageRuns {
 public:
  // Sorts a message by its wording; one that fits no form is ignored. The start is tested first,
  // so "Starting job x completed" starts a job named "x completed". The outcome phrases are sought
  // from the right, as a job's name may contain them, but " could not start: " from the left, as
  // the reason after it may. "backup failed with exit status 3" gives the name "backup" and the
  // status 3.
  void take(const HistoryEntry& entry) {
    const std::string& m = entry.message;
    static const std::string kStarting = "Starting job ";
    static const std::string kCompleted = " completed";
    static const std::string kFailed = " failed with exit status ";
    static const std::string kKilled = " was killed by signal ";
    static const std::string kNotStarted = " could not start: ";
    static const std::string kStopped = " was stopped";
    static const std::string kInterrupted = " was interrupted (started ";
    size_t at;
    if (startsWith(m, kStarting)) {
      start(m.substr(kStarting.size()), entry.date);
    } else if (endsWith(m, kCompleted)) {
      complete(m.substr(0, m.size() - kCompleted.size()), entry.date);
    } else if ((at = m.rfind(kFailed)) != std::string::npos && at > 0) {
      if (RunRow* run = justEnded(m.substr(0, at), entry.date)) {
        run->result = RunResult::Failed;
        run->exitStatus = std::atoi(m.c_str() + at + kFailed.size());
      }
    } else if ((at = m.rfind(kKilled)) != std::string::npos && at > 0) {
      if (RunRow* run = justEnded(m.substr(0, at), entry.date)) {
        run->result = RunResult::Killed;
        run->signal = signalNamed(m.substr(at + kKilled.size()));
      }
    } else if ((at = m.find(kNotStarted)) != std::string::npos && at > 0) {
      notStarted(m.substr(0, at), m.substr(at + kNotStarted.size()), entry.date);
    } else if (endsWith(m, kStopped)) {
      if (RunRow* run = justEnded(m.substr(0, m.size() - kStopped.size()), entry.date))
        run->result = RunResult::Stopped;
    } else if ((at = m.rfind(kInterrupted)) != std::string::npos && at > 0 && endsWith(m, ")")) {
      // The date runs from behind the phrase up to the closing parenthesis. If it cannot be read,
      // the message's own date stands in as the start.
      const size_t from = at + kInterrupted.size();
      interrupted(m.substr(0, at),
                  dateDescribed(m.substr(from, m.size() - 1 - from)).value_or(entry.date));
    }
  }

  /// What is left open at the end ran into no end the messages tell of.
  std::vector<RunRow> finish() {
    // A run still going is marked here too; runHistory() then drops the row if the journal has its
    // start. The rows are moved out, so this is called once, after the last take().
    for (auto& [name, index] : open_) rows_[index].result = RunResult::Interrupted;
    open_.clear();
    return std::move(rows_);
  }

 private:
  void start(const std::string& name, const CalendarDate& date) {
    // A start while one is open: that one never ended.
    if (auto it = open_.find(name); it != open_.end()) rows_[it->second].result = RunResult::Interrupted;
    RunRow row;
    row.jobName = name;
    row.start = date;
    row.result = RunResult::Running;
    row.fromMessages = true;
    // The size before the push is the new row's index. The maps hold indexes because pointers
    // would dangle when rows_ grows.
    open_[name] = rows_.size();
    rows_.push_back(std::move(row));
  }

  // Succeeded is provisional: a failed, killed, stopped or could-not-start message that follows
  // finds the row through ended_ and changes the result. Those messages therefore have no effect
  // on a run that was not completed first.
  void complete(const std::string& name, const CalendarDate& date) {
    auto it = open_.find(name);
    if (it == open_.end()) {
      // Its start went with the history's older entries.
      start(name, date);
      it = open_.find(name);
    }
    RunRow& row = rows_[it->second];
    row.end = date;
    row.result = RunResult::Succeeded;
    ended_[name] = it->second;
    open_.erase(it);
  }

  // The run of `name` that has just ended (at about `date`).
  RunRow* justEnded(const std::string& name, const CalendarDate& date) {
    auto it = ended_.find(name);
    if (it == ended_.end()) return nullptr;
    RunRow& row = rows_[it->second];
    if (!row.end || std::fabs(secondsBetween(*row.end, date)) > kSameMomentSeconds) return nullptr;
    return &row;
  }

  // Covers a run that was started and completed first, whose row is corrected, and a job that
  // never got that far, which gets a row of its own. That new row enters neither map, so later
  // messages cannot change it.
  void notStarted(const std::string& name, const std::string& why, const CalendarDate& date) {
    if (RunRow* run = justEnded(name, date)) {
      run->result = RunResult::CouldNotStart;
      run->notStartedReason = why;
      return;
    }
    // Refused before any process started: a run of no time.
    RunRow row;
    row.jobName = name;
    row.start = date;
    row.end = date;
    row.result = RunResult::CouldNotStart;
    row.fromMessages = true;
    row.notStartedReason = why;
    rows_.push_back(std::move(row));
  }

  // An open run of that name is closed whatever its start, and keeps the start it has. Otherwise a
  // row is made from the date in the message, with no end, so it has no duration either.
  void interrupted(const std::string& name, const CalendarDate& started) {
    if (auto it = open_.find(name); it != open_.end()) {
      rows_[it->second].result = RunResult::Interrupted;
      open_.erase(it);
      return;
    }
    RunRow row;
    row.jobName = name;
    row.start = started;
    row.result = RunResult::Interrupted;
    row.fromMessages = true;
    rows_.push_back(std::move(row));
  }

  std::vector<RunRow> rows_;
  std::map<std::string, size_t> open_;   // by job name: the run started, not ended
  std::map<std::string, size_t> ended_;  // by job name: its last run that ended
};

// Whether the journal has the run the messages tell of as `row`.
bool inJournal(const RunRow& row, const std::multimap<std::string, const RunRecord*>& byName) {
  // One job has many records, so each is compared by time. With a journal start at second 100, a
  // message at 104 is the same run and one at 106 is not. The second test applies only to rows
  // whose start equals their end, as complete() makes them when the start message is gone.
  auto [first, last] = byName.equal_range(row.jobName);
  for (auto it = first; it != last; ++it) {
    const RunRecord& record = *it->second;
    if (std::fabs(record.start.startDate - row.start.timeIntervalSinceReferenceDate()) <=
        kSameMomentSeconds)
      return true;
    // A run whose start the messages lost: its end.
    if (record.end && row.end &&
        std::fabs(record.end->endDate - row.end->timeIntervalSinceReferenceDate()) <=
            kSameMomentSeconds &&
        row.start == *row.end)
      return true;
  }
  return false;
}

}  // namespace

const char* runResultName(RunResult result) {
  switch (result) {
    case RunResult::Succeeded: return "succeeded";
    case RunResult::Failed: return "failed";
    case RunResult::Killed: return "killed";
    case RunResult::CouldNotStart: return "could not start";
    case RunResult::Interrupted: return "interrupted";
    case RunResult::Stopped: return "stopped";
    case RunResult::Running: return "running";
  }
  return "running";
}

bool runWentWrong(RunResult result) {
  return result == RunResult::Failed || result == RunResult::Killed ||
         result == RunResult::CouldNotStart || result == RunResult::Interrupted;
}

std::string runResultText(const RunRow& row) {
  std::string text = runResultName(row.result);
  // sigabbrev_np() gives "TERM" without the prefix, and null for a number it has no name for,
  // which then reads like "signal 40".
  auto signalText = [](int sig) {
    const char* abbreviation = sigabbrev_np(sig);
    return abbreviation ? std::string("SIG") + abbreviation : "signal " + std::to_string(sig);
  };
  switch (row.result) {
    case RunResult::Failed:
      if (row.exitStatus) text += " (exit status " + std::to_string(*row.exitStatus) + ")";
      break;
    case RunResult::Killed:
      if (row.signal) text += " (" + signalText(*row.signal) + ")";
      break;
    case RunResult::CouldNotStart:
      // The reason told by a message goes before the one derived from the exit status, which is
      // the fallback for journal rows.
      if (!row.notStartedReason.empty()) {
        text += ": " + row.notStartedReason;
      } else if (row.exitStatus) {
        if (std::optional<std::string> why = jobNotStartedReason(*row.exitStatus)) text += ": " + *why;
      }
      break;
    case RunResult::Stopped:
      if (row.signal) text += " (" + signalText(*row.signal) + ")";
      break;
    default: break;
  }
  return text;
}

// Clamped at 0, since a clock set back during a run can put its end before its start. Paused time
// is included, not subtracted.
std::optional<double> runSeconds(const RunRow& row, const CalendarDate& now) {
  if (row.end) return std::max(0.0, secondsBetween(row.start, *row.end));
  if (row.result == RunResult::Running) return std::max(0.0, secondsBetween(row.start, now));
  return std::nullopt;
}

std::vector<RunRow> runHistory(const std::vector<RunRecord>& runs, const std::set<uint64_t>& running,
                               const std::vector<HistoryEntry>& messages,
                               const std::map<std::string, std::string>& jobIDs) {
  std::vector<RunRow> rows;
  std::multimap<std::string, const RunRecord*> byName;
  for (const RunRecord& record : runs) {
    rows.push_back(rowOfRecord(record, running));
    // The map points into `runs`, which must stay unchanged until the messages are matched below.
    byName.emplace(record.start.jobName, &record);
  }
  MessageRuns fromMessages;
  for (const HistoryEntry& entry : messages) fromMessages.take(entry);
  for (RunRow& row : fromMessages.finish()) {
    if (inJournal(row, byName)) continue;
    // Messages carry only names, so the id is that of the stored job bearing the name now. Rows of
    // a job since renamed or removed keep an empty id.
    if (auto id = jobIDs.find(row.jobName); id != jobIDs.end()) row.jobID = id->second;
    rows.push_back(std::move(row));
  }
  // The stable sort leaves runs with equal starts in the order they were added, journal rows
  // before those from messages.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RunRow& a, const RunRow& b) { return b.start < a.start; });
  return rows;
}

std::map<std::string, RunRow> lastRunOfEachJob(const std::vector<RunRow>& rows) {
  std::map<std::string, RunRow> last;
  for (const RunRow& row : rows)
    if (!row.jobID.empty()) last.emplace(row.jobID, row);
  return last;
}

std::vector<RunRow> readRunHistory() {
  std::string error;
  // A journal that cannot be read counts as empty, so the rows then come from the messages alone.
  std::vector<RunRecord> runs =
      RunJournal(RunJournal::defaultPath()).readUnlocked(&error).value_or(std::vector<RunRecord>{});
  std::set<uint64_t> running;
  for (const PublishedRun& run : readPublishedRuns()) running.insert(run.runID);
  StoredHistory stored = Frontend::readStoredHistory();
  std::map<std::string, std::string> jobIDs;
  Preferences store(Preferences::domainFilePath());
  if (std::optional<Value> jobs = store.copyValue(kScheduledJobsKey); jobs && jobs->isArray()) {
    for (const Value& job : jobs->array()) {
      if (!job.isDictionary()) continue;
      const Value* name = job.dictionary().find("name");
      const Value* id = job.dictionary().find("id");
      // Entries lacking a text name or id are passed over. When two jobs share a name, emplace()
      // keeps the id of the first.
      if (name && name->isString() && id && id->isString()) jobIDs.emplace(name->string(), id->string());
    }
  }
  return runHistory(runs, running, stored.entries, jobIDs);
}

}  // namespace tolvern::frontend
