/*
 * Reads the time from the installed clock when there is one, otherwise from the system; the
 * pointer is atomic, so a clock can be swapped while other threads load it.
 */
#include "platform/clock.h"

#include <time.h>

#include <atomic>

namespace tolvern {
namespace {

class WallClock : public Clock {
 public:
  double now() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Moves the origin to 2001: Unix time 978307201.5 becomes 1.5.
    return static_cast<double>(ts.tv_sec) - 978307200.0 + ts.tv_nsec / 1e9;
  }
};

WallClock wallClock;
std::atomic<Clock*> installedClock{nullptr};

}  // namespace

Clock& systemClock() {
  Clock* clock = installedClock.load(std::memory_order_acquire);
  return clock ? *clock : wallClock;
}

double runningSeconds() {
  if (Clock* clock = installedClock.load(std::memory_order_acquire)) return clock->now();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void setClockForTesting(Clock* clock) { installedClock.store(clock, std::memory_order_release); }

}  // namespace tolvern
