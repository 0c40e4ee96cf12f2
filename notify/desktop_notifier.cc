/*
 * Shows notifications by a blocking D-Bus call to the desktop's server and reports clicks,
 * closings and the loss of the bus to handlers. connect() must succeed first, as it opens the bus,
 * subscribes to the signals and puts the bus descriptor on the run loop. From there onReadable
 * drives sd-bus, onSignal only queues what arrived in incoming_, and onReadable then posts each
 * entry to the loop. A null bus_ means there is no connection, and both show() and onReadable
 * check for it.
 */
#include "notify/desktop_notifier.h"

#include <string.h>

namespace tolvern::notify {
namespace {

constexpr const char* kServer = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kActionMatch =
    "type='signal',sender='org.freedesktop.Notifications',path='/org/freedesktop/Notifications',"
    "interface='org.freedesktop.Notifications',member='ActionInvoked'";
constexpr const char* kClosedMatch =
    "type='signal',sender='org.freedesktop.Notifications',path='/org/freedesktop/Notifications',"
    "interface='org.freedesktop.Notifications',member='NotificationClosed'";
constexpr uint64_t kCallTimeoutUsec = 10 * 1000 * 1000;
// The desktop entry (and so the icon) of the window a click opens.
constexpr const char* kDesktopEntry = "com.orvane.TolvernSettings";

// sd-bus returns negative errno values; the error's own message is preferred, and is null when the
// failure came with no D-Bus error filled in.
std::string errorText(const char* what, int r, const sd_bus_error& e) {
  return std::string(what) + ": " + (e.message ? e.message : strerror(-r));
}

}  // namespace

DesktopNotifier::DesktopNotifier(RunLoop& loop, std::optional<std::string> address)
    : loop_(loop), address_(std::move(address)) {}

DesktopNotifier::~DesktopNotifier() {
  // The loop must let go of the descriptor before the bus closes it. The slots may still be null
  // here, which their unref accepts.
  watch_.cancel();
  sd_bus_slot_unref(actionMatch_);
  sd_bus_slot_unref(closedMatch_);
  if (bus_) sd_bus_flush_close_unref(bus_);
}

bool DesktopNotifier::connect(std::string* error) {
  int r;
  if (address_) {
    r = sd_bus_new(&bus_);
    if (r >= 0) r = sd_bus_set_address(bus_, address_->c_str());
    // Makes sd_bus_start register with the bus daemon, without which this connection could neither
    // own a name nor have match rules.
    if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
    if (r >= 0) r = sd_bus_start(bus_);
  } else {
    r = sd_bus_open_user(&bus_);
  }
  if (r < 0) {
    *error = std::string("cannot connect to the session bus: ") + strerror(-r);
    // The call returns null, so bus_ is cleared along with the connection.
    if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
    return false;
  }
  sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
  r = sd_bus_add_match(bus_, &actionMatch_, kActionMatch, &DesktopNotifier::onSignal, this);
  if (r >= 0) r = sd_bus_add_match(bus_, &closedMatch_, kClosedMatch, &DesktopNotifier::onSignal, this);
  if (r < 0) {
    *error = std::string("cannot subscribe to the notification server's signals: ") + strerror(-r);
    return false;
  }
  watch_ = loop_.addFdSource(sd_bus_get_fd(bus_), [this] { onReadable(); });
  return true;
}

bool DesktopNotifier::claimName(const std::string& name, std::string* error) {
  // With no flags the request neither queues for the name nor takes it from its holder; a held
  // name comes back as -EEXIST.
  int r = sd_bus_request_name(bus_, name.c_str(), 0);
  if (r < 0) {
    *error = name + (r == -EEXIST ? " is held by another agent of this session"
                                  : std::string(": ") + strerror(-r));
    return false;
  }
  return true;
}

std::optional<uint32_t> DesktopNotifier::show(const Notice& notice, std::string* error) {
  if (!bus_) {
    *error = "no session bus";
    return std::nullopt;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error e = SD_BUS_ERROR_NULL;
  // From here each step runs only if the one before succeeded, so a first failure in r falls
  // through to the single cleanup below. The arguments must be appended in the order of Notify's
  // signature.
  int r = sd_bus_message_new_method_call(bus_, &call, kServer, kPath, kServer, "Notify");
  if (r >= 0)
    r = sd_bus_message_append(call, "susss", "Tolvern", notice.replaces, kDesktopEntry,
                              notice.summary.c_str(), notice.body.c_str());
  if (r >= 0) {
    if (notice.action.empty())
      r = sd_bus_message_append(call, "as", 0);
    else
      r = sd_bus_message_append(call, "as", 2, "default", notice.action.c_str());
  }
  if (r >= 0)
    r = sd_bus_message_append(call, "a{sv}", 2, "desktop-entry", "s", kDesktopEntry, "urgency", "y",
                              static_cast<uint8_t>(1));
  if (r >= 0) r = sd_bus_message_append(call, "i", -1);
  if (r >= 0) r = sd_bus_call(bus_, call, kCallTimeoutUsec, &e, &reply);
  uint32_t id = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "u", &id);
  std::optional<uint32_t> shown;
  if (r >= 0) {
    shown = id;
  } else {
    *error = errorText("the notification server refused the notice", r, e);
  }
  sd_bus_error_free(&e);
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  // Signals that came in during the call wait in sd-bus's queue.
  loop_.performOnLoop([this] { onReadable(); });
  return shown;
}

// Runs inside sd_bus_process, so it calls no handler. An ActionInvoked with another key is
// dropped, and of NotificationClosed just the leading id is read, not the reason after it.
int DesktopNotifier::onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* self = static_cast<DesktopNotifier*>(userdata);
  uint32_t id = 0;
  if (sd_bus_message_is_signal(message, kServer, "ActionInvoked")) {
    const char* key = nullptr;
    if (sd_bus_message_read(message, "us", &id, &key) >= 0 && key && strcmp(key, "default") == 0)
      self->incoming_.push_back({true, id});
  } else if (sd_bus_message_read(message, "u", &id) >= 0) {
    self->incoming_.push_back({false, id});
  }
  return 0;
}

void DesktopNotifier::onReadable() {
  if (!bus_) return;
  int r;
  // Drains until 0, because sd-bus can read several messages at once into its own queue, and the
  // descriptor would not turn readable again for those.
  while ((r = sd_bus_process(bus_, nullptr)) > 0) {
  }
  if (r < 0 || sd_bus_is_open(bus_) <= 0) {
    // The watch ends before its descriptor is closed, and the cleared bus_ makes an onReadable
    // already posted by show() return at once.
    watch_.cancel();
    bus_ = sd_bus_flush_close_unref(bus_);
    if (onLost_) loop_.performOnLoop([this] { onLost_(); });
    return;
  }
  while (!incoming_.empty()) {
    // Copied and removed before posting, so the posted call depends on nothing in the queue.
    Event event = incoming_.front();
    incoming_.pop_front();
    loop_.performOnLoop([this, event] {
      if (event.action && onAction_) onAction_(event.id);
      if (!event.action && onClosed_) onClosed_(event.id);
    });
  }
}

}  // namespace tolvern::notify
