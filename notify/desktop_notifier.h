// A client of the desktop's notification server: the service
// org.freedesktop.Notifications on the person's session bus, which every
// Debian desktop runs (GNOME Shell, Plasma, xfce4-notifyd, dunst...).
//
// show() is its Notify call (app "Tolvern", the settings window's icon and
// desktop entry, the default action, which the server takes for a click on
// the notification, when asked for); the server's ActionInvoked and
// NotificationClosed signals (only from the server's own name) reach the
// handlers through the run loop, never from inside sd-bus's processing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <systemd/sd-bus.h>

#include "platform/run_loop.h"

namespace tolvern::notify {

class DesktopNotifier {
 public:
  /// Connects nothing yet; `address` names the session bus (none: the
  /// person's own, from the environment).
  DesktopNotifier(RunLoop& loop, std::optional<std::string> address);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  /// Connects to the session bus and subscribes to the server's signals;
  /// false with *error.
  bool connect(std::string* error);
  /// Takes `name` on the session bus, so that one agent serves a session;
  /// false when another holds it (or it cannot be asked).
  bool claimName(const std::string& name, std::string* error);

  struct Notice {
    std::string summary;
    std::string body;
    /// The notification this one replaces (0: a new one).
    uint32_t replaces = 0;
    /// The label of the default action (a click); empty: none.
    std::string action;
  };
  /// Shows `notice`; its id, or none with *error (no server, a refusal).
  std::optional<uint32_t> show(const Notice& notice, std::string* error);

  /// Called with a notification's id when its default action is invoked.
  void setActionHandler(std::function<void(uint32_t id)> handler) { onAction_ = std::move(handler); }
  /// Called with a notification's id once the server has closed it.
  void setClosedHandler(std::function<void(uint32_t id)> handler) { onClosed_ = std::move(handler); }
  /// Called once the session bus has gone (the session ended).
  void setLostHandler(std::function<void()> handler) { onLost_ = std::move(handler); }

 private:
  struct Event {
    bool action;
    uint32_t id;
  };
  void onReadable();
  static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*);

  RunLoop& loop_;
  std::optional<std::string> address_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* actionMatch_ = nullptr;
  sd_bus_slot* closedMatch_ = nullptr;
  RunLoopRegistration watch_;
  std::deque<Event> incoming_;
  std::function<void(uint32_t)> onAction_;
  std::function<void(uint32_t)> onClosed_;
  std::function<void()> onLost_;
};

}  // namespace tolvern::notify
