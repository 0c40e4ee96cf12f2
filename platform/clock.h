// The source of the current moment. Everything that reads "now" goes through
// systemClock(), so tests can fix and advance the time with a FakeClock.
#pragma once

namespace tolvern {

/// Seconds since the reference instant 2001-01-01 00:00:00 UTC.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual double now() = 0;
};

/// The clock in use: the wall clock unless a test installed another one.
Clock& systemClock();

/// Seconds on a clock that stands still while the machine sleeps
/// (CLOCK_MONOTONIC), for the time a job's run has run; a clock installed
/// by setClockForTesting() stands in for it as well.
double runningSeconds();

/// Installs `clock` as the process-wide clock (the caller keeps it alive
/// while installed); null restores the wall clock.
void setClockForTesting(Clock* clock);

/// A clock that stands still until told otherwise.
class FakeClock : public Clock {
 public:
  explicit FakeClock(double seconds = 0) : seconds_(seconds) {}
  double now() override { return seconds_; }
  void set(double seconds) { seconds_ = seconds; }
  void advance(double seconds) { seconds_ += seconds; }

 private:
  double seconds_;
};

/// Installs a FakeClock for the lifetime of this object.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(double seconds = 0) : clock_(seconds) { setClockForTesting(&clock_); }
  ~ScopedFakeClock() { setClockForTesting(nullptr); }
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  FakeClock& clock() { return clock_; }

 private:
  FakeClock clock_;
};

}  // namespace tolvern
