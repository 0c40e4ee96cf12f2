#include "jobs/job_history.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "jobs/job_controller.h"
#include "platform/calendar_date.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace tolvern {

// ---- ComOrvaneJobHistoryEntry ----

ComOrvaneJobHistoryEntry ComOrvaneJobHistoryEntry::initWithDate(Date date, std::string message) {
  return ComOrvaneJobHistoryEntry(date, std::move(message));
}

ComOrvaneJobHistoryEntry ComOrvaneJobHistoryEntry::initWithMessage(std::string message) {
  return ComOrvaneJobHistoryEntry(Date{systemClock().now()}, std::move(message));
}

std::optional<ComOrvaneJobHistoryEntry> ComOrvaneJobHistoryEntry::initFromDictionary(
    const Value& dictionary) {
  if (!dictionary.isDictionary()) {
    logMessage("Ignoring a job history entry that is %s, not a dictionary",
               typeName(dictionary.type()));
    return std::nullopt;
  }
  const Value* date = dictionary.dictionary().find(kHistoryEntryDateKey);
  const Value* message = dictionary.dictionary().find(kHistoryEntryMessageKey);
  if (date == nullptr || !date->isDate() || message == nullptr || !message->isString()) {
    logMessage("Ignoring a job history entry without a \"Date\" date and a \"Message\" string");
    return std::nullopt;
  }
  return ComOrvaneJobHistoryEntry(date->date(), message->string());
}

Dictionary ComOrvaneJobHistoryEntry::dictionaryRep() const {
  return Dictionary{{kHistoryEntryDateKey, entryDate_}, {kHistoryEntryMessageKey, message_}};
}

std::string ComOrvaneJobHistoryEntry::description() const {
  return "[" + CalendarDate(entryDate_).description() + "]: " + message_;
}

// ---- History operations of ComOrvaneJobController ----

void ComOrvaneJobController::readHistoryFromPrefs() {
  if (jobHistory_) return;
  preferences_.synchronize();
  std::vector<ComOrvaneJobHistoryEntry> entries;
  std::optional<Value> stored = preferences_.copyValue(kJobHistoryKey);
  if (stored && !stored->isArray()) {
    logMessage("Ignoring the stored \"%s\": expected an array, found %s", kJobHistoryKey,
               typeName(stored->type()));
  } else if (stored) {
    for (const Value& dictionary : stored->array()) {
      if (auto entry = ComOrvaneJobHistoryEntry::initFromDictionary(dictionary))
        entries.push_back(std::move(*entry));
    }
  }
  jobHistory_ = std::move(entries);
}

void ComOrvaneJobController::addHistoryEntry(const std::string& message) {
  readHistoryFromPrefs();
  logMessage("%s", message.c_str());
  jobHistory_->push_back(ComOrvaneJobHistoryEntry::initWithMessage(message));
}

// One synchronize both takes in other processes' writes and stores the
// history: it re-reads the file under its lock before replacing the key, and
// the key is replaced whole, so a synchronize before the set would change
// nothing that is stored.
bool ComOrvaneJobController::saveHistory() {
  if (std::optional<Array> dictionaries = jobHistoryDictArray())
    preferences_.setValue(kJobHistoryKey, Value(std::move(*dictionaries)));
  return preferences_.synchronize();
}

std::optional<Array> ComOrvaneJobController::jobHistoryDictArray() const {
  if (!jobHistory_) return std::nullopt;
  Array dictionaries;
  dictionaries.reserve(jobHistory_->size());
  for (const ComOrvaneJobHistoryEntry& entry : *jobHistory_)
    dictionaries.emplace_back(entry.dictionaryRep());
  return dictionaries;
}

void ComOrvaneJobController::expireOldHistoryInfo() {
  if (!historyExpireEnabled_ || !*historyExpireEnabled_) return;
  readHistoryFromPrefs();
  // Day counts beyond 32 bits cannot be calendar arithmetic; they are held
  // to that range.
  const int64_t days = std::clamp<int64_t>(historyExpireTime_.value_or(kDefaultHistoryExpireDays),
                                           INT_MIN + 1, INT_MAX);
  const double cutoff =
      CalendarDate::date().dateByAddingDays(-days).timeIntervalSinceReferenceDate();
  std::erase_if(*jobHistory_, [cutoff](const ComOrvaneJobHistoryEntry& entry) {
    return entry.entryDate().seconds < cutoff;
  });
}

CalendarDate ComOrvaneJobController::oldestHistoryEntry() {
  readHistoryFromPrefs();
  double oldest = systemClock().now();
  for (const ComOrvaneJobHistoryEntry& entry : *jobHistory_)
    oldest = std::min(oldest, entry.entryDate().seconds);
  return CalendarDate(oldest);
}

}  // namespace tolvern
