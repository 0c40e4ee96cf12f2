// A desktop notification server for one test: python3-dbusmock's
// notification_daemon template on a private bus standing for a session bus,
// which logs each call it gets, and can emit the server's signals.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct sd_bus;

namespace tolvern::testing {

class NotificationMock {
 public:
  /// Starts the template on the bus at `address`, logging its calls to
  /// `callLog`; waits until it owns org.freedesktop.Notifications.
  NotificationMock(const std::string& address, std::string callLog);
  ~NotificationMock();
  NotificationMock(const NotificationMock&) = delete;
  NotificationMock& operator=(const NotificationMock&) = delete;

  bool running() const { return pid_ > 0 && client_; }
  /// The Notify calls logged so far, one line each as dbusmock writes them
  /// (the method's name, then its arguments).
  std::vector<std::string> notifyCalls() const;
  /// Emits ActionInvoked(id, "default"), as a click on the notification does.
  bool click(uint32_t id);
  /// Whether `name` has an owner on the bus.
  bool nameOwned(const std::string& name);

 private:
  std::string address_;
  std::string callLog_;
  pid_t pid_ = -1;
  sd_bus* client_ = nullptr;
};

}  // namespace tolvern::testing
