// A reading of how long the user has left the machine alone, as the idle
// sources of the platform layer give it (logind's session hints, the input
// event watcher), with the step at which a failed reading stopped.
#pragma once

#include <cstdint>
#include <string>

namespace tolvern {

/// Where a failed idle reading stopped.
enum class IdleReadStep {
  kNone,             ///< the reading succeeded
  kConnect,          ///< the system bus could not be reached
  kListSessions,     ///< logind's session list could not be had
  kNoSessionHint,    ///< no session gave an idle hint
  kPropertyLookup,   ///< a session's hints could not be read
};

struct IdleReading {
  bool ok = false;
  uint64_t nanoseconds = 0;  ///< since the last user input, when ok
  IdleReadStep failedStep = IdleReadStep::kNone;
  std::string error;         ///< what went wrong, for people; empty when ok

  static IdleReading success(uint64_t nanoseconds) {
    return IdleReading{true, nanoseconds, IdleReadStep::kNone, {}};
  }
  static IdleReading failure(IdleReadStep step, std::string error) {
    return IdleReading{false, 0, step, std::move(error)};
  }
};

}  // namespace tolvern
