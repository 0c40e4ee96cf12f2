/*
 * Reports the power source and the idle time as 32-bit values through one replaceable SystemProbes
 * object. The free functions ask systemProbes(), which returns the object a test has set, or else
 * the real one shared by the process. The real idle time comes from a test root's file when there
 * is one, otherwise from the input watcher and logind combined. Seconds are derived from the
 * 32-bit milliseconds, so both share the same wrap-around and failure value.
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

// Not owned: the object set here must stay alive until it is replaced or reset to null. Only the
// pointer is atomic, not the state of the object.
std::atomic<SystemProbes*> gReplacedProbes{nullptr};

constexpr uint64_t kNanosecondsPerMillisecond = 1000000u;

// The probes' failure texts go to standard error only, one line each.
void showFailure(const char* text) { writeToStandardError(std::string(text) + "\n"); }

const char* failureText(IdleReadStep step) {
  switch (step) {
    case IdleReadStep::kConnect: return "IOMasterPort failure";
    case IdleReadStep::kListSessions: return "IOServiceGetMatchingServices failure";
    case IdleReadStep::kNoSessionHint: return "Nothing in iterator";
    case IdleReadStep::kPropertyLookup:
    case IdleReadStep::kNone: break;
  }
  return "Property lookup failure";
}

// The idle time a test root dictates in "/run/tolvern-test/idle-ms", in
// milliseconds, or a failed reading; absent when there is no such file or
// the process runs under the real root.
struct IdleOverride {
  // Stays false when the file exists but gives no number; the caller then reports a failure
  // instead of asking the real sources.
  bool readable = false;
  uint64_t milliseconds = 0;
};

std::optional<IdleOverride> testRootIdleOverride() {
  if (!usingTestRoot()) return std::nullopt;
  UniqueFd fd(::open(systemPath("/run/tolvern-test/idle-ms").c_str(),
                     O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  // Whatever keeps the file from opening counts as no override, including a symbolic link, which
  // O_NOFOLLOW refuses.
  if (!fd) return std::nullopt;
  char buffer[64];
  ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  IdleOverride result;
  if (n <= 0) return result;
  buffer[n] = '\0';
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == ' ')) buffer[--n] = '\0';
  // strtoull would also take leading blanks and a sign, turning "-1" into a huge number, so the
  // first character must be a digit.
  if (buffer[0] < '0' || buffer[0] > '9') return result;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = strtoull(buffer, &end, 10);
  // Overflow shows only in errno, which is why it was cleared first. "1500" followed by a newline
  // gives 1500, since the newline was trimmed; "12x" is a failed reading.
  if (errno != 0 || *end != '\0') return result;
  result.readable = true;
  result.milliseconds = value;
  return result;
}

// Keeps the low 32 bits: 3000000000 becomes -1294967296, and 4294967297 becomes 1.
int32_t lowBitsAsSigned(uint64_t milliseconds) {
  return static_cast<int32_t>(static_cast<uint32_t>(milliseconds));
}

}  // namespace

uint32_t SystemProbes::idleTimeSeconds() {
  return idleSecondsFromMilliseconds(idleTimeMilliseconds());
}

SystemProbes& systemProbes() {
  // Loaded once, so the null check and the dereference see the same pointer even if another thread
  // replaces it.
  SystemProbes* replaced = gReplacedProbes.load();
  return replaced ? *replaced : realSystemProbes();
}

void setSystemProbesForTesting(SystemProbes* probes) { gReplacedProbes.store(probes); }

int32_t powerSourceState() { return systemProbes().powerSourceState(); }
int32_t idleTimeMilliseconds() { return systemProbes().idleTimeMilliseconds(); }
uint32_t idleTimeSeconds() { return systemProbes().idleTimeSeconds(); }

// Drops the fraction, so 1999999 ns is 1 ms. The result turns negative after about 24.8 days and
// starts again from 0 after about 49.7.
int32_t idleMillisecondsFromNanoseconds(uint64_t nanoseconds) {
  return lowBitsAsSigned(nanoseconds / kNanosecondsPerMillisecond);
}

uint32_t idleSecondsFromMilliseconds(int32_t milliseconds) {
  if (milliseconds == kIdleTimeMillisecondsFailure) return kIdleTimeSecondsFailure;
  // Reading the value as unsigned undoes the sign: -1294967296 is 3000000000 ms again, so 3000000
  // s. In the default rounding mode halves go to the even second: 1500 and 2500 ms both give 2.
  double seconds = rint(static_cast<uint32_t>(milliseconds) / 1000.0);
  if (seconds <= 0) return 0;
  if (seconds >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(seconds);
}

// Input seen by the watcher settles the answer without asking logind. Otherwise the longer time
// wins: 5 s watched and 60 s from logind give 60 s. If logind fails, the watched 5 s stand; its
// failure is passed on only when there is no watcher.
IdleReading combineIdleReadings(const std::optional<InputIdleWatcher::Reading>& watched,
                                const std::function<IdleReading()>& readLogind) {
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
  ++idleCalls_;
  if (!idleReadable_) return kIdleTimeMillisecondsFailure;
  // Uses the same conversion as the real probes, so large values wrap alike in tests.
  return idleMillisecondsFromNanoseconds(idleNanoseconds_);
}

void FakeProbes::setIdleNanoseconds(uint64_t nanoseconds) {
  idleReadable_ = true;
  idleNanoseconds_ = nanoseconds;
}

void FakeProbes::setIdleMilliseconds(uint64_t milliseconds) {
  setIdleNanoseconds(milliseconds * kNanosecondsPerMillisecond);
}

// Ends up stored in nanoseconds: 100000 s becomes 10^14 ns and reads back as 100000000 ms.
void FakeProbes::setIdleSeconds(uint64_t seconds) { setIdleMilliseconds(seconds * 1000u); }

// Real

RealSystemProbes::RealSystemProbes() = default;
RealSystemProbes::~RealSystemProbes() = default;

int32_t RealSystemProbes::powerSourceState() {
  PowerSource source;
  std::string error;
  if (!readPowerSource(systemPath("/sys/class/power_supply"), &source, &error)) {
    showFailure("IOMasterPort failure");
    return kPowerSourceUnknown;
  }
  switch (source) {
    case PowerSource::kMains: return kPowerSourceMains;
    case PowerSource::kBattery: return kPowerSourceBattery;
    case PowerSource::kNoBatteryInformation: break;
  }
  // A machine without battery information gives the same value as a failed read, but prints
  // nothing.
  return kPowerSourceUnknown;
}

int32_t RealSystemProbes::idleTimeMilliseconds() {
  if (std::optional<IdleOverride> dictated = testRootIdleOverride()) {
    if (dictated->readable) return lowBitsAsSigned(dictated->milliseconds);
    showFailure(failureText(IdleReadStep::kPropertyLookup));
    return kIdleTimeMillisecondsFailure;
  }
  std::optional<InputIdleWatcher::Reading> watched;
  if (watcher_) {
    watcher_->process();
    watched = watcher_->reading();
  }
  IdleReading reading = combineIdleReadings(watched, readLogindIdle);
  if (!reading.ok) {
    showFailure(failureText(reading.failedStep));
    return kIdleTimeMillisecondsFailure;
  }
  return idleMillisecondsFromNanoseconds(reading.nanoseconds);
}

// While a watcher exists, it is returned and `error` is left alone. A failed start returns null
// and is tried again on the next call. The object keeps ownership, so the pointer is good only
// until stopWatchingInput().
InputIdleWatcher* RealSystemProbes::startWatchingInput(std::string* error) {
  if (!watcher_) watcher_ = InputIdleWatcher::start(systemPath("/dev/input"), error);
  return watcher_.get();
}

void RealSystemProbes::stopWatchingInput() { watcher_.reset(); }

RealSystemProbes& realSystemProbes() {
  // Built on first use and kept until the process exits, so a watcher once started serves later
  // readings from anywhere in the process.
  static RealSystemProbes probes;
  return probes;
}

}  // namespace tolvern
