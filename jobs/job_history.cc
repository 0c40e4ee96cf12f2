/*
 * Turns history entries to and from their stored dictionaries and carries out the controller's
 * loading, adding, expiring and saving of them. The history is loaded lazily into jobHistory_;
 * additions go both there and into unsavedHistory_, and an expiry leaves its limit in
 * expiryCutoff_. A save does not write jobHistory_ back: it queues just the unsaved entries and
 * the cutoff as a change to whatever the store holds by then, so entries written by other
 * processes survive. Expiry relies on settings having been read into the controller beforehand.
 */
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
  // The null tests come first so that a missing key is rejected before its pointer is used.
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
  // An engaged jobHistory_ means already loaded. Loading again would drop the entries added or
  // expired in memory since.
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
  // Set even when nothing usable was stored, so an empty list means "loaded, no entries" and
  // callers may dereference jobHistory_ after this call.
  jobHistory_ = std::move(entries);
}

void ComOrvaneJobController::addHistoryEntry(const std::string& message, const LogFields& fields) {
  // Loading before logging puts any lines about unusable stored entries ahead of the message
  // itself.
  readHistoryFromPrefs();
  logLine(fields, message);
  recordHistoryEntry(message);
}

void ComOrvaneJobController::recordHistoryEntry(const std::string& message) {
  readHistoryFromPrefs();
  jobHistory_->push_back(ComOrvaneJobHistoryEntry::initWithMessage(message));
  // Copies the entry just made instead of building a second one, so the shown and the saved entry
  // carry the same date.
  unsavedHistory_.push_back(jobHistory_->back());
}

namespace {

// The history save applied to the content as re-read under the store's
// lock: this process's new entries go after the stored ones, then the
// cutoff drops the stored entries dated before it. What cannot be read as
// an entry stays as it is.
bool applyHistorySave(Dictionary& content, const Array& newEntries, std::optional<double> cutoff) {
  // Returns whether the content was changed. With stored entries dated 100 and 300, a cutoff of
  // 200 and one new entry dated 500, the result is 300, 500 and true.
  Value* stored = content.find(kJobHistoryKey);
  if (stored && !stored->isArray()) {
    if (!newEntries.empty())
      logMessage("Not saving the job history: the stored \"%s\" is %s, not an array", kJobHistoryKey,
                 typeName(stored->type()));
    return false;
  }
  if (!stored) {
    if (newEntries.empty()) return false;
    content.set(kJobHistoryKey, Array{});
    stored = content.find(kJobHistoryKey);
  }
  Array& history = stored->array();
  const size_t before = history.size();
  if (cutoff) {
    std::erase_if(history, [&](const Value& entry) {
      const Value* date = entry.isDictionary() ? entry.dictionary().find(kHistoryEntryDateKey) : nullptr;
      // The comparison is strict, so an entry dated exactly at the cutoff stays, as it does in
      // expireOldHistoryInfo.
      return date && date->isDate() && date->date().seconds < *cutoff;
    });
  }
  // Taken before the insertion, which would otherwise hide a removal: one entry dropped and one
  // added leave the size unchanged.
  const bool expired = history.size() != before;
  history.insert(history.end(), newEntries.begin(), newEntries.end());
  return expired || !newEntries.empty();
}

}  // namespace

void ComOrvaneJobController::queueHistorySave() {
  if (unsavedHistory_.empty() && !expiryCutoff_) return;
  Array newEntries;
  newEntries.reserve(unsavedHistory_.size());
  for (const ComOrvaneJobHistoryEntry& entry : unsavedHistory_) newEntries.emplace_back(entry.dictionaryRep());
  // Cleared once converted, so a second call does not queue the same entries again.
  unsavedHistory_.clear();
  // The closure owns its copies of the entries and the cutoff, so it stays valid whenever it is
  // run and is unaffected by the reset below.
  preferences_.updateValues([newEntries = std::move(newEntries), cutoff = expiryCutoff_](Dictionary& content) {
    return applyHistorySave(content, newEntries, cutoff);
  });
  expiryCutoff_.reset();
}

bool ComOrvaneJobController::saveHistory() {
  queueHistorySave();
  return preferences_.synchronize();
}

bool ComOrvaneJobController::saveRunRecords() {
  queueJobSave();
  queueHistorySave();
  return preferences_.foldJournal();
}

void ComOrvaneJobController::releaseHistory() {
  // Pending work keeps the list in memory, because a fresh load from the store would lack the
  // unsaved entries and bring back the expired ones.
  if (unsavedHistory_.empty() && !expiryCutoff_) jobHistory_.reset();
}

std::optional<Array> ComOrvaneJobController::jobHistoryDictArray() const {
  // Absent means not loaded yet, which differs from the empty array of a loaded history without
  // entries.
  if (!jobHistory_) return std::nullopt;
  Array dictionaries;
  dictionaries.reserve(jobHistory_->size());
  for (const ComOrvaneJobHistoryEntry& entry : *jobHistory_)
    dictionaries.emplace_back(entry.dictionaryRep());
  return dictionaries;
}

void ComOrvaneJobController::expireOldHistoryInfo() {
  // Does nothing while the setting has not been read, as well as when it is off. In both cases the
  // history is not loaded either.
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
  // Kept even if no entry left memory, since the store may by now hold old entries this process
  // never loaded.
  expiryCutoff_ = cutoff;
}

CalendarDate ComOrvaneJobController::oldestHistoryEntry() {
  readHistoryFromPrefs();
  // Starting from now makes an empty history answer with the current time and keeps entries dated
  // in the future from being chosen.
  double oldest = systemClock().now();
  for (const ComOrvaneJobHistoryEntry& entry : *jobHistory_)
    oldest = std::min(oldest, entry.entryDate().seconds);
  return CalendarDate(oldest);
}

}  // namespace tolvern
