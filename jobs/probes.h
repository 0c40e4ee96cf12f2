// The idle-time and power-source probes: how long the user has left the
// machine alone, and whether it runs on mains power, on battery, or has no
// battery information. The job gate, the job record's battery accessor and
// the status report ask them; each call reads the system afresh.
//
// Callers use the free functions powerSourceState(), idleTimeMilliseconds()
// and idleTimeSeconds(), which ask the process-wide current SystemProbes.
// Tests replace it with a FakeProbes through setSystemProbesForTesting().
// Library: tolvern_probes.
//
// Where the real probes read:
//  - Power: the supplies in /sys/class/power_supply. Any supply that is not a
//    battery and is online means mains; otherwise a system battery (present,
//    scope not "Device") that is discharging means battery; a system battery
//    in any other state means mains; no supplies, or none but device
//    batteries and offline adapters, means no battery information.
//  - Idle time: in a process that watches the input devices
//    (RealSystemProbes::startWatchingInput, the daemon), the time since the
//    last key, button or motion event; before it has seen one, it cannot
//    claim more idleness than it has watched for, and logind's idle hints of
//    the sessions are taken when they say more. In any other process,
//    logind's idle hints alone: a graphical session is idle since its
//    IdleSinceHint while its IdleHint is set and busy otherwise, any other
//    session was last used at its IdleSinceHint (its terminal's access
//    time); the most recently used session counts.
//  - Failures are told as setProbeFailureReporting says. By default (the
//    daemon, -x, -X) each cause is logged once, in words that name where the
//    probe read ("Idle time unknown: no logind session gives an idle hint
//    ..."), and again only after the cause changed; a reading that succeeds
//    ends the cause. The status report shows its fixed texts instead, on
//    standard error, one line at every failure: "IOMasterPort failure" (no
//    system bus), "IOServiceGetMatchingServices failure" (the session list
//    cannot be had), "Nothing in iterator" (no session gives an idle hint),
//    "Property lookup failure" (a session's hints cannot be read), and
//    "IOMasterPort failure" for a power-supply folder that exists but cannot
//    be listed. Front-ends tell nothing and show the failure value in their
//    own words (idleFailureReason).
//
// Driving the real probes from outside the process (end-to-end tests of the
// real binary), only ever under a test root (usingTestRoot()):
//  - Power: the probe reads the fixture tree systemPath(
//    "/sys/class/power_supply"): one folder per supply holding the files
//    "type", "online", "scope", "present", "status" as the kernel writes
//    them (a value and a newline). No folder: no battery information.
//  - Idle: when the file systemPath("/run/tolvern-test/idle-ms") exists, its
//    content replaces every idle source: a decimal count of milliseconds
//    since the last input ("1500"; counts of 2^32 and more wrap as real
//    readings do), or anything else for an unreadable idle time (then
//    idleTimeMilliseconds is -1, told as a failure to read a session's
//    hints).
//    Under the real root the file is never looked at.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/idle_source.h"
#include "platform/log.h"
#include "platform/idle_source_input.h"

namespace tolvern {

/// Results of powerSourceState.
constexpr int32_t kPowerSourceMains = 0;
constexpr int32_t kPowerSourceBattery = 1;
constexpr int32_t kPowerSourceUnknown = -1;

/// Failure results of the idle probes.
constexpr int32_t kIdleTimeMillisecondsFailure = -1;
constexpr uint32_t kIdleTimeSecondsFailure = 0xFFFFFFFFu;

/// How the real probes tell their failures (process-wide).
enum class ProbeFailureReporting {
  kLogOncePerCause,   ///< one log line when the cause of failure changes (the default)
  kStatusReportTexts, ///< the status report's fixed texts on standard error, every time
  kQuiet,             ///< nothing: the caller shows the failure value itself
};
void setProbeFailureReporting(ProbeFailureReporting reporting);
ProbeFailureReporting probeFailureReporting();

/// Whether `line` (a log message, or a line of standard error) is one of
/// the probes' failure texts, in either form, which front-ends never show.
bool isProbeFailureText(std::string_view line);

/// The probes behind one interface, so readings can be injected.
class SystemProbes {
 public:
  virtual ~SystemProbes() = default;

  /// 0: mains power; 1: running on battery; -1: unknown (no battery
  /// information, or the power supplies cannot be read).
  virtual int32_t powerSourceState() = 0;

  /// Milliseconds since the last user input event, as the low 32 bits of
  /// the 64-bit millisecond count (2^32 ms reads as 0); -1 on failure.
  virtual int32_t idleTimeMilliseconds() = 0;

  /// Whole seconds since the last user input event, rounded to nearest with
  /// halfway cases to even (2500 ms gives 2); 0xFFFFFFFF when the idle time
  /// cannot be read. Computed from idleTimeMilliseconds().
  uint32_t idleTimeSeconds();

  /// Why the last idle reading failed, in words for people ("no logind
  /// session gives an idle hint: nobody is logged in"); empty when it did
  /// not fail or nothing is known.
  virtual std::string idleFailureReason() { return {}; }
};

/// The process-wide current probes: the real ones unless a test replaced
/// them.
SystemProbes& systemProbes();

/// Makes `probes` (not owned; must outlive its use) the current probes;
/// nullptr restores the real ones.
void setSystemProbesForTesting(SystemProbes* probes);

/// The probes as the rest of the system calls them: systemProbes()'s.
int32_t powerSourceState();
int32_t idleTimeMilliseconds();
uint32_t idleTimeSeconds();

/// A nanosecond idle count as idleTimeMilliseconds reports it: truncating
/// division by 1000000, low 32 bits taken as signed.
int32_t idleMillisecondsFromNanoseconds(uint64_t nanoseconds);

/// idleTimeMilliseconds's result as idleTimeSeconds reports it: -1 gives
/// 0xFFFFFFFF; otherwise the value taken unsigned, divided by 1000.0 and
/// rounded with rint.
uint32_t idleSecondsFromMilliseconds(int32_t milliseconds);

/// The idle reading of a process that watches the input devices: the
/// watcher's when it has seen input; before that, the larger of what it has
/// watched for and what `readLogind` says (the watched time alone when
/// logind fails). Without a watcher, `readLogind`'s reading. `readLogind` is
/// called only when needed.
IdleReading combineIdleReadings(const std::optional<InputIdleWatcher::Reading>& watched,
                                const std::function<IdleReading()>& readLogind);

/// Readings set by a test. Idle readings go through the same arithmetic as
/// real ones. Starts on mains power with an idle time of 0.
class FakeProbes : public SystemProbes {
 public:
  int32_t powerSourceState() override;
  int32_t idleTimeMilliseconds() override;

  void setPowerSourceState(int32_t state) { powerSourceState_ = state; }
  /// The raw reading: nanoseconds since the last input.
  void setIdleNanoseconds(uint64_t nanoseconds);
  void setIdleMilliseconds(uint64_t milliseconds);
  void setIdleSeconds(uint64_t seconds);
  /// Makes the idle time unreadable (-1 and 0xFFFFFFFF), for `reason`.
  void setIdleUnreadable(std::string reason = {}) {
    idleReadable_ = false;
    idleFailureReason_ = std::move(reason);
  }
  std::string idleFailureReason() override { return idleReadable_ ? "" : idleFailureReason_; }

  /// How often each probe was asked.
  int powerSourceCalls() const { return powerSourceCalls_; }
  int idleCalls() const { return idleCalls_; }

 private:
  int32_t powerSourceState_ = kPowerSourceMains;
  uint64_t idleNanoseconds_ = 0;
  bool idleReadable_ = true;
  std::string idleFailureReason_;
  int powerSourceCalls_ = 0;
  int idleCalls_ = 0;
};

/// The probes over the running system (see the top of this file).
class RealSystemProbes : public SystemProbes {
 public:
  RealSystemProbes();
  ~RealSystemProbes() override;
  RealSystemProbes(const RealSystemProbes&) = delete;
  RealSystemProbes& operator=(const RealSystemProbes&) = delete;

  int32_t powerSourceState() override;
  int32_t idleTimeMilliseconds() override;
  std::string idleFailureReason() override { return idleFailureReason_; }

  /// Starts watching the input devices in systemPath("/dev/input") for this
  /// process (hot-plugged ones included), so later idle readings come from
  /// input events. Returns the watcher, owned by these probes, for the run
  /// loop: when its fd() is readable, call its process(). Each idle reading
  /// also drains pending events first, so a process without a run loop can
  /// simply keep the watcher running. Returns nullptr with `error` set when
  /// the folder cannot be watched; idle readings then come from logind.
  /// Calling it again returns the running watcher.
  InputIdleWatcher* startWatchingInput(std::string* error);

  /// Stops watching and closes the devices; the run loop must have dropped
  /// the watcher's fd before.
  void stopWatchingInput();

 private:
  // The cause of a probe's last failure, so that each is logged once.
  struct FailureCause {
    std::optional<std::string> last;  ///< absent: the last reading succeeded
  };

  // Tells one failure as probeFailureReporting() says: `reportText` is the
  // status report's text, `cause` the failure in words (what is logged once
  // while it lasts), `detail` what the source said, for the log line.
  void tellFailure(FailureCause& memory, const char* reportText, const std::string& cause,
                   const std::string& detail, LogPriority priority, const char* consequence);
  int32_t idleFailure(IdleReadStep step, const std::string& cause, const std::string& detail);
  void idleSucceeded() {
    idleCause_.last.reset();
    idleFailureReason_.clear();
  }

  std::unique_ptr<InputIdleWatcher> watcher_;
  FailureCause idleCause_;
  FailureCause powerCause_;
  std::string idleFailureReason_;
};

/// The process's real probes (what systemProbes() is when no test replaced
/// it); the daemon starts the input watcher on it.
RealSystemProbes& realSystemProbes();

}  // namespace tolvern
