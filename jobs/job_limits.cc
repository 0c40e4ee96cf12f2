/*
 * Turns stored settings into usable ones: an absent or too small value gives none, or 0 retries,
 * and a large one is cut to its maximum.
 */
#include "jobs/job_limits.h"

#include <algorithm>

namespace tolvern {
namespace {

// A positive setting within its range; none when unset or below 1.
std::optional<int64_t> positive(const std::optional<int64_t>& value, int64_t most) {
  if (!value || *value < 1) return std::nullopt;
  return std::min(*value, most);
}

}  // namespace

std::optional<int64_t> JobLimits::deadline() const { return positive(deadlineDays, kMaxDeadlineDays); }

std::optional<int64_t> JobLimits::timeLimitSeconds() const {
  return positive(timeLimit, kMaxTimeLimitSeconds);
}

int64_t JobLimits::retries() const { return positive(retryCount, kMaxRetryCount).value_or(0); }

int64_t JobLimits::retryDelaySeconds() const {
  // Zero is a real delay, so positive() does not fit here: -3 gives 0, absent gives 60.
  return std::clamp<int64_t>(retryDelay.value_or(kDefaultRetryDelaySeconds), 0,
                             kMaxRetryDelaySeconds);
}

}  // namespace tolvern
