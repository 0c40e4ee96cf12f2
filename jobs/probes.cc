/*
 * Answers how long the user has been idle and which power source is in use, as small integers with
 * reserved failure values. The free functions ask the current SystemProbes object, which is the
 * real one unless a test has installed a replacement. Real idle readings come from a test root's
 * file, else from the input watcher combined with logind; nanoseconds are cut to 32-bit
 * milliseconds, from which seconds are derived. Failures go through one routine that remembers the
 * last cause per probe, and a successful reading clears that memory, so a cause that returns later
 * is logged again.
 */
#include "jobs/probes.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "platform/idle_source_logind.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/power_supply.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

// Null stands for the real probes. The pointer is not owned, so a test must reset it before its
// object goes away.
std::atomic<SystemProbes*> gReplacedProbes{nullptr};
std::atomic<ProbeFailureReporting> gReporting{ProbeFailureReporting::kLogOncePerCause};

constexpr uint64_t kNanosecondsPerMillisecond = 1000000u;

// The status report's texts of the probes' failures.
constexpr const char kNoBusText[] = "IOMasterPort failure";
constexpr const char kNoSessionListText[] = "IOServiceGetMatchingServices failure";
constexpr const char kNoHintText[] = "Nothing in iterator";
constexpr const char kHintUnreadableText[] = "Property lookup failure";

// The log lines' beginnings, in the system's words.
constexpr std::string_view kIdleUnknown = "Idle time unknown: ";
// Both beginnings serve twice: they open the cause passed to tellFailure, and isProbeFailureText
// recognises log lines by them. A log line must therefore start with one of them.
constexpr std::string_view kPowerUnknown = "Power source unknown: ";

constexpr const char kIdleConsequence[] = "jobs that wait for an idle user are not held back";
constexpr const char kPowerConsequence[] = "jobs are not held back for battery power";

// kNone shares the property-lookup text, so a failed reading that names no step still yields a
// usable message.
const char* failureText(IdleReadStep step) {
  switch (step) {
    case IdleReadStep::kConnect: return kNoBusText;
    case IdleReadStep::kListSessions: return kNoSessionListText;
    case IdleReadStep::kNoSessionHint: return kNoHintText;
    case IdleReadStep::kPropertyLookup:
    case IdleReadStep::kNone: break;
  }
  return kHintUnreadableText;
}

// A failed logind reading in words.
std::string failureCause(IdleReadStep step) {
  switch (step) {
    case IdleReadStep::kConnect: return "the system bus cannot be reached";
    case IdleReadStep::kListSessions: return "logind's list of sessions cannot be had";
    case IdleReadStep::kNoSessionHint:
      return "no logind session gives an idle hint (IdleSinceHint): nobody is logged in";
    case IdleReadStep::kPropertyLookup:
    case IdleReadStep::kNone: break;
  }
  return "the idle hints (IdleHint, IdleSinceHint) of logind's sessions cannot be read";
}

// The idle time a test root dictates in "/run/tolvern-test/idle-ms", in
// milliseconds, or a failed reading; absent when there is no such file or
// the process runs under the real root.
struct IdleOverride {
  bool readable = false;
  uint64_t milliseconds = 0;
};

std::optional<IdleOverride> testRootIdleOverride() {
  if (!usingTestRoot()) return std::nullopt;
  UniqueFd fd(::open(systemPath("/run/tolvern-test/idle-ms").c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Any failure to open counts as no override, including a symbolic link as the last path
  // component, which O_NOFOLLOW refuses. The ordinary idle sources are then used.
  if (!fd) return std::nullopt;
  char buffer[64];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  IdleOverride result;
  // From here on the file exists, so bad content returns an unreadable override instead of an
  // absent one, and the real sources are not consulted. An empty file ends here.
  if (n <= 0) return result;
  buffer[n] = '\0';
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == ' ')) buffer[--n] = '\0';
  // strtoull would accept leading blanks and a sign, turning "-1" into a huge count; requiring a
  // digit first rules that out, along with text that was only blanks or newlines.
  if (buffer[0] < '0' || buffer[0] > '9') return result;
  // strtoull reports overflow through errno and leaves it alone on success, so an older error has
  // to be cleared first.
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(buffer, &end, 10);
  if (errno != 0 || *end != '\0') return result;
  result.readable = true;
  result.milliseconds = value;
  return result;
}

// Keeps the count modulo 2^32: 4294968796 becomes 1500, while 3000000000 becomes -1294967296. A
// negative result other than -1 is thus a long idle time, not a failure.
int32_t lowBitsAsSigned(uint64_t milliseconds) {
  return static_cast<int32_t>(static_cast<uint32_t>(milliseconds));
}

}  // namespace

// Takes exactly one reading through the virtual method, so real and fake probes share the same
// rounding and failure mapping.
uint32_t SystemProbes::idleTimeSeconds() {
  return idleSecondsFromMilliseconds(idleTimeMilliseconds());
}

SystemProbes& systemProbes() {
  // Loaded once into a local, so a replacement made between the test and the dereference cannot
  // yield null.
  SystemProbes* replaced = gReplacedProbes.load();
  return replaced ? *replaced : realSystemProbes();
}

void setSystemProbesForTesting(SystemProbes* probes) { gReplacedProbes.store(probes); }

void setProbeFailureReporting(ProbeFailureReporting reporting) { gReporting.store(reporting); }
ProbeFailureReporting probeFailureReporting() { return gReporting.load(); }

// Report texts must match the whole line, without its newline; log lines are matched by their
// beginning, since the cause and detail after it vary.
bool isProbeFailureText(std::string_view line) {
  for (const char* text : {kNoBusText, kNoSessionListText, kNoHintText, kHintUnreadableText,
                           "IOServiceMatching failure"}) {
    if (line == text) return true;
  }
  return line.starts_with(kIdleUnknown) || line.starts_with(kPowerUnknown);
}

int32_t powerSourceState() { return systemProbes().powerSourceState(); }
int32_t idleTimeMilliseconds() { return systemProbes().idleTimeMilliseconds(); }
uint32_t idleTimeSeconds() { return systemProbes().idleTimeSeconds(); }

int32_t idleMillisecondsFromNanoseconds(uint64_t nanoseconds) {
  return lowBitsAsSigned(nanoseconds / kNanosecondsPerMillisecond);
}

uint32_t idleSecondsFromMilliseconds(int32_t milliseconds) {
  if (milliseconds == kIdleTimeMillisecondsFailure) return kIdleTimeSecondsFailure;
  // The cast undoes the signed view: -1294967296 is 3000000000 ms again and gives 3000000 seconds.
  // In the default rounding mode 1499 gives 1 and 3500 gives 4.
  double seconds = rint(static_cast<uint32_t>(milliseconds) / 1000.0);
  if (seconds <= 0) return 0;
  if (seconds >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(seconds);
}

IdleReading combineIdleReadings(const std::optional<InputIdleWatcher::Reading>& watched,
                                const std::function<IdleReading()>& readLogind) {
  // Seen input settles the matter without asking logind. Otherwise, after 60 s of watching without
  // input, a logind reading of 600 s gives 600 s, but one of 5 s still gives 60 s.
  if (watched && watched->sawInput) return IdleReading::success(watched->nanoseconds);
  IdleReading fromLogind = readLogind();
  if (!watched) return fromLogind;
  if (!fromLogind.ok) return IdleReading::success(watched->nanoseconds);
  return IdleReading::success(std::max(fromLogind.nanoseconds, watched->nanoseconds));
}

// Fake

int32_t FakeProbes::powerSourceState() {
  ++powerSourceCalls_;
  return powerSourceState_;
}

int32_t FakeProbes::idleTimeMilliseconds() {
  // Counted before the readability check, so unreadable readings count too, as do calls that
  // arrive through idleTimeSeconds.
  ++idleCalls_;
  if (!idleReadable_) return kIdleTimeMillisecondsFailure;
  return idleMillisecondsFromNanoseconds(idleNanoseconds_);
}

// The millisecond and second setters end here as well, so any of the three makes an unreadable
// fake readable again.
void FakeProbes::setIdleNanoseconds(uint64_t nanoseconds) {
  idleReadable_ = true;
  idleNanoseconds_ = nanoseconds;
}

void FakeProbes::setIdleMilliseconds(uint64_t milliseconds) {
  setIdleNanoseconds(milliseconds * kNanosecondsPerMillisecond);
}

void FakeProbes::setIdleSeconds(uint64_t seconds) { setIdleMilliseconds(seconds * 1000u); }

// Real

RealSystemProbes::RealSystemProbes() = default;
RealSystemProbes::~RealSystemProbes() = default;

void RealSystemProbes::tellFailure(FailureCause& memory, const char* reportText,
                                   const std::string& cause, const std::string& detail,
                                   LogPriority priority, const char* consequence) {
  // Compared before the memory is overwritten, and remembered in every reporting mode. Only
  // `cause` is compared: a new `detail` under the same cause logs nothing.
  const bool changed = memory.last != cause;
  memory.last = cause;
  switch (probeFailureReporting()) {
    case ProbeFailureReporting::kStatusReportTexts:
      writeToStandardError(std::string(reportText) + "\n");
      break;
    case ProbeFailureReporting::kLogOncePerCause:
      if (!changed) break;
      logMessage({.event = LogEvent::kProbeFailed, .priority = priority}, "%s%s%s; %s",
                 cause.c_str(), detail.empty() ? "" : " ", detail.c_str(), consequence);
      break;
    case ProbeFailureReporting::kQuiet: break;
  }
}

int32_t RealSystemProbes::idleFailure(IdleReadStep step, const std::string& cause,
                                      const std::string& detail) {
  // Kept without the "Idle time unknown: " beginning, because idleFailureReason hands it to
  // callers as it is. The failure value is returned so that callers can report and return in one
  // statement.
  idleFailureReason_ = cause;
  tellFailure(idleCause_, failureText(step), std::string(kIdleUnknown) + cause, detail,
              step == IdleReadStep::kNoSessionHint ? LogPriority::kNotice : LogPriority::kWarning,
              kIdleConsequence);
  return kIdleTimeMillisecondsFailure;
}

int32_t RealSystemProbes::powerSourceState() {
  PowerSource source;
  std::string error;
  const std::string folder = systemPath("/sys/class/power_supply");
  if (!readPowerSource(folder, &source, &error)) {
    tellFailure(powerCause_, kNoBusText, std::string(kPowerUnknown) + folder + " cannot be listed",
                "(" + error + ")", LogPriority::kWarning, kPowerConsequence);
    return kPowerSourceUnknown;
  }
  powerCause_.last.reset();
  switch (source) {
    case PowerSource::kMains: return kPowerSourceMains;
    case PowerSource::kBattery: return kPowerSourceBattery;
    case PowerSource::kNoBatteryInformation: break;
  }
  // No battery information is a successful reading: it shares the value -1 with a failed one, but
  // nothing is reported and the remembered cause has been cleared.
  return kPowerSourceUnknown;
}

int32_t RealSystemProbes::idleTimeMilliseconds() {
  if (std::optional<IdleOverride> dictated = testRootIdleOverride()) {
    if (!dictated->readable)
      return idleFailure(IdleReadStep::kPropertyLookup,
                         systemPath("/run/tolvern-test/idle-ms") + " holds no count of milliseconds",
                         "");
    idleSucceeded();
    // The dictated count is already in milliseconds, so it skips the nanosecond division but wraps
    // in the same way.
    return lowBitsAsSigned(dictated->milliseconds);
  }
  std::optional<InputIdleWatcher::Reading> watched;
  if (watcher_) {
    // Pending events must be drained before reading() is called, or input that has already arrived
    // would be missed and the idle time overstated.
    watcher_->process();
    watched = watcher_->reading();
  }
  IdleReading reading = combineIdleReadings(watched, readLogindIdle);
  if (!reading.ok) {
    // The reading's own words add nothing when no session gives a hint.
    std::string detail = reading.failedStep == IdleReadStep::kNoSessionHint || reading.error.empty()
                             ? ""
                             : "(" + reading.error + ")";
    return idleFailure(reading.failedStep, failureCause(reading.failedStep), detail);
  }
  idleSucceeded();
  return idleMillisecondsFromNanoseconds(reading.nanoseconds);
}

InputIdleWatcher* RealSystemProbes::startWatchingInput(std::string* error) {
  // When a start fails, watcher_ stays null and the next call tries again; when one is already
  // running, `error` is left untouched.
  if (!watcher_) watcher_ = InputIdleWatcher::start(systemPath("/dev/input"), error);
  return watcher_.get();
}

void RealSystemProbes::stopWatchingInput() { watcher_.reset(); }

RealSystemProbes& realSystemProbes() {
  static RealSystemProbes probes;
  return probes;
}

}  // namespace tolvern
