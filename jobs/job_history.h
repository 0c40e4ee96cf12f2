// The job history: dated one-line messages recording job starts and ends,
// kept by the job controller oldest first, stored under "Job History" as an
// array of {"Date", "Message"} dictionaries, and dropped after a number of
// whole local calendar days when expiry is enabled.
//
// This header holds the entry type; the history operations are members of
// ComOrvaneJobController (job_controller.h) and are defined in
// job_history.cc.
#pragma once

#include <optional>
#include <string>

#include "platform/value.h"

namespace tolvern {

inline constexpr const char kHistoryEntryDateKey[] = "Date";
inline constexpr const char kHistoryEntryMessageKey[] = "Message";

class ComOrvaneJobHistoryEntry {
 public:
  static ComOrvaneJobHistoryEntry initWithDate(Date date, std::string message);
  /// An entry dated now (systemClock()).
  static ComOrvaneJobHistoryEntry initWithMessage(std::string message);
  /// The entry of a stored dictionary; none, with one log line, unless
  /// `dictionary` is a dictionary whose "Date" is a date and whose "Message"
  /// is a string.
  static std::optional<ComOrvaneJobHistoryEntry> initFromDictionary(const Value& dictionary);

  /// {"Date": entryDate, "Message": message}.
  Dictionary dictionaryRep() const;
  /// "[2007-12-19 16:32:44 -0700]: message", the date in local time.
  std::string description() const;

  const Date& entryDate() const { return entryDate_; }
  const std::string& message() const { return message_; }

  bool operator==(const ComOrvaneJobHistoryEntry&) const = default;

 private:
  ComOrvaneJobHistoryEntry(Date date, std::string message)
      : entryDate_(date), message_(std::move(message)) {}

  Date entryDate_;
  std::string message_;
};

}  // namespace tolvern
