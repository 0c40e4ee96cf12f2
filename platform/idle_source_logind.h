// The idle time from logind's sessions on the system bus: how long ago the
// most recently used session saw its user.
//
// A graphical session ("x11", "wayland", "mir") has an explicit hint set by
// its desktop: while IdleHint is true it has been idle since IdleSinceHint,
// otherwise it is in use now. Any other session's IdleSinceHint is the last
// access time of its terminal (logind reads the tty's atime), so it was last
// used then; 0 there means the session has no terminal and tells nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/idle_source.h"

namespace tolvern {

/// The idle hints of one logind session.
struct SessionIdleHint {
  std::string type;            ///< "tty", "x11", "wayland", "mir", "unspecified", ...
  bool idleHint = false;
  uint64_t idleSinceUsec = 0;  ///< CLOCK_REALTIME microseconds, 0 for none
};

/// Nanoseconds since the most recent use among `sessions` at `nowUsec`
/// (CLOCK_REALTIME microseconds); a hint in the future counts as now.
/// Fails with kNoSessionHint when no session tells anything.
IdleReading idleFromSessionHints(const std::vector<SessionIdleHint>& sessions, uint64_t nowUsec);

/// Reads every session's hints from org.freedesktop.login1 on the system
/// bus (sd-bus's system bus, so DBUS_SYSTEM_BUS_ADDRESS is honoured only for
/// processes that are not set-user-ID) and applies idleFromSessionHints at
/// the current time. Sessions that vanish while they are read are skipped;
/// when no session is left and one of them failed to be read, the step is
/// kPropertyLookup. Each call opens its own connection; calls time out
/// after two seconds.
IdleReading readLogindIdle();

}  // namespace tolvern
