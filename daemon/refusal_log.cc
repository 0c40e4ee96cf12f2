/*
 * Limits refusal lines by keeping, for each sender in senders_, the end of its window and a count.
 * refused() opens entries and counts in them; windowsEnded(), called by the shared timer or by
 * refused() when the timer is late, reports, renews or drops them. After either sets new window
 * ends, armTimer() aims the one timer at the earliest.
 */
#include "daemon/refusal_log.h"

#include <algorithm>

namespace tolvern {

RefusalLog::RefusalLog(RunLoop& loop, double windowSeconds)
    : loop_(loop),
      window_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(windowSeconds))) {}

void RefusalLog::refused(const std::string& sender, const LogFields& fields,
                         const std::string& line) {
  auto found = senders_.find(sender);
  // A window that is over but not reported yet (the loop was busy) is
  // reported first; this refusal then counts in the next one.
  if (found != senders_.end() && Clock::now() >= found->second.windowEnd) {
    windowsEnded();
    // windowsEnded() may have erased this entry, so the old iterator cannot be used again.
    found = senders_.find(sender);
  }
  const Clock::time_point now = Clock::now();
  if (found != senders_.end() && now < found->second.windowEnd) {
    ++found->second.counted;
    return;
  }
  logMessage(fields, "%s", line.c_str());
  senders_[sender] = Sender{now + window_, 0};
  armTimer();
}

void RefusalLog::windowsEnded() {
  const Clock::time_point now = Clock::now();
  for (auto it = senders_.begin(); it != senders_.end();) {
    Sender& sender = it->second;
    if (now < sender.windowEnd) {
      ++it;
      continue;
    }
    // With 60-second windows, a sender refused at 0 s and 10 s is reported at 60 s and forgotten
    // at 120 s.
    if (sender.counted == 0) {
      it = senders_.erase(it);
      continue;
    }
    logMessage({.event = LogEvent::kRequestRefused},
               "Ignored %ld more requests from %s in the last %g seconds", sender.counted,
               it->first.c_str(), std::chrono::duration<double>(window_).count());
    sender = Sender{now + window_, 0};
    ++it;
  }
  // Cancelled first because armTimer() keeps an active timer whose time is not later than the next
  // end.
  timer_.cancel();
  armTimer();
}

void RefusalLog::armTimer() {
  if (senders_.empty()) return;
  Clock::time_point next = Clock::time_point::max();
  for (const auto& [name, sender] : senders_) next = std::min(next, sender.windowEnd);
  if (timer_.active() && timerAt_ <= next) return;
  timerAt_ = next;
  const double seconds =
      std::max(0.0, std::chrono::duration<double>(next - Clock::now()).count());
  timer_ = loop_.addTimer(seconds, false, [this] { windowsEnded(); });
}

}  // namespace tolvern
