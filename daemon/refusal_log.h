// Lines about requests the daemon refuses (bus posts of "ORVN Stop daemon"
// from ordinary users, control calls of a caller that is not root), at
// most one a minute for each sender: its first refusal is logged at once,
// the ones that follow within the minute are counted, and when the minute
// is over one line says how many there were (and a new minute of counting
// starts, until a minute passes without any). Anyone may post on the system
// bus, so without this a flood of posts would fill the log.
//
// A timer runs only while some sender's refusals are being counted: an
// idle daemon is not woken for it.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "platform/log.h"
#include "platform/run_loop.h"

namespace tolvern {

class RefusalLog {
 public:
  /// Counts on `loop`'s timers, in windows of `windowSeconds`.
  explicit RefusalLog(RunLoop& loop, double windowSeconds = 60);

  /// A refusal of `sender` (who it is, in words: "user 1000"): `line` is
  /// logged with `fields` when no line for that sender was logged in the
  /// window under way, else it is counted.
  void refused(const std::string& sender, const LogFields& fields, const std::string& line);

  /// The senders being counted now (for tests).
  size_t sendersCounted() const { return senders_.size(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Sender {
    Clock::time_point windowEnd;
    long counted = 0;
  };

  /// Logs the counts of the windows that are over and arms the timer for
  /// the next end, if any sender is still in a window.
  void windowsEnded();
  void armTimer();

  RunLoop& loop_;
  Clock::duration window_;
  std::map<std::string, Sender> senders_;
  RunLoopRegistration timer_;
  Clock::time_point timerAt_;
};

}  // namespace tolvern
