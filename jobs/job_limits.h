// The limits a job may put on its runs beyond its schedule and conditions,
// each a key of the job dictionary that is absent unless set:
//   "deadlineDays"  integer, days: once the job has been due that long it no
//                   longer waits for an idle user (it still holds back on
//                   battery unless it may run there)
//   "timeLimit"     integer, seconds: a run that has run that long (time
//                   paused or asleep does not count) is stopped
//   "retryCount"    integer: a run that failed is tried again up to that
//                   many times before the job waits for its next day...
//   "retryDelay"    integer, seconds: ...each try that long after the one
//                   before ended (absent: kDefaultRetryDelaySeconds)
// A value that is not an integer is kept as stored, as the job record keeps
// what it cannot interpret; a value outside its range counts as the nearest
// end of it (a deadline, time limit or retry count below 1 as none). A job
// without these keys behaves as one before they existed, and they cost it
// nothing.
#pragma once

#include <cstdint>
#include <optional>

namespace tolvern {

inline constexpr const char kDeadlineDaysKey[] = "deadlineDays";
inline constexpr const char kTimeLimitKey[] = "timeLimit";
inline constexpr const char kRetryCountKey[] = "retryCount";
inline constexpr const char kRetryDelayKey[] = "retryDelay";

/// The waits and counts the runners take, whatever is stored.
inline constexpr int64_t kDefaultRetryDelaySeconds = 60;
inline constexpr int64_t kMaxDeadlineDays = 3650;
inline constexpr int64_t kMaxTimeLimitSeconds = 366 * 86400;
inline constexpr int64_t kMaxRetryCount = 100;
inline constexpr int64_t kMaxRetryDelaySeconds = 86400;

/// The four keys as stored (each absent unless set).
struct JobLimits {
  std::optional<int64_t> deadlineDays;
  std::optional<int64_t> timeLimit;
  std::optional<int64_t> retryCount;
  std::optional<int64_t> retryDelay;

  /// The deadline in days (1 .. kMaxDeadlineDays); none when not set.
  std::optional<int64_t> deadline() const;
  /// The time limit in seconds (1 .. kMaxTimeLimitSeconds); none when not set.
  std::optional<int64_t> timeLimitSeconds() const;
  /// How many times a failed run is tried again (0 .. kMaxRetryCount).
  int64_t retries() const;
  /// The wait before each try again (0 .. kMaxRetryDelaySeconds).
  int64_t retryDelaySeconds() const;

  bool operator==(const JobLimits&) const = default;
};

}  // namespace tolvern
