// logind for one test: python3-dbusmock's logind template on a private bus,
// with the calls tests need to drive sleep and wake and to look at the
// inhibitor locks it holds.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

struct sd_bus;

namespace tolvern::testing {

class LogindMock {
 public:
  /// Starts the template on the bus at `address` and waits until it owns
  /// org.freedesktop.login1 (running() tells whether it did).
  explicit LogindMock(const std::string& address);
  /// Stops it.
  ~LogindMock();
  LogindMock(const LogindMock&) = delete;
  LogindMock& operator=(const LogindMock&) = delete;

  bool running() const { return pid_ > 0 && client_; }

  /// Emits the manager's PrepareForSleep(goingToSleep) from logind's name.
  bool emitPrepareForSleep(bool goingToSleep);
  /// How many inhibitor locks are held; -1 when logind cannot be asked.
  int inhibitorCount();
  /// Emits PrepareForSleep from another connection than logind's.
  bool emitPrepareForSleepAsImpostor(bool goingToSleep);

 private:
  std::string address_;
  pid_t pid_ = -1;
  sd_bus* client_ = nullptr;
};

/// Waits, without a run loop, until `done` or `seconds` pass; true when done.
bool eventually(const std::function<bool()>& done, double seconds = 10);

}  // namespace tolvern::testing
