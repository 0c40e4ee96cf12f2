// Notifications between processes, carried as D-Bus signals on the system
// bus.
//
// A post is the signal Notification(s name, s userInfo) from the object
// "/com/orvane/Tolvern" with the interface "com.orvane.Tolvern.Notifications";
// the user information travels as XML property-list text, empty for none.
// Every process that observes a name receives its posts, the posting process
// included.
//
// Observers subscribe per name (an arg0 match, so the bus sends only what is
// observed). Delivery goes through the run loop: the bus connection is an fd
// source, incoming signals are queued while sd-bus processes its input, and
// the observers run afterwards, never from inside sd_bus_process. Each
// delivery carries the sender's user id as the bus reports it, because any
// local user may emit any signal: whoever acts on a notification decides
// whose posts it obeys.
//
// Without a bus (none running, or none reachable) posts are dropped and
// observations are not made; both report it through their result, and the
// center tries to connect again at its next use (or, for a center told to
// reconnect when lost, by itself; observations made before stay in place),
// for a post once kPostRetrySeconds have passed since a post found none.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/run_loop.h"
#include "platform/value.h"

namespace tolvern {

inline constexpr const char* kDistributedNotificationPath = "/com/orvane/Tolvern";
inline constexpr const char* kDistributedNotificationInterface =
    "com.orvane.Tolvern.Notifications";
inline constexpr const char* kDistributedNotificationMember = "Notification";
/// How long posts are dropped without a try once a post found no bus.
inline constexpr double kPostRetrySeconds = 1.0;

struct DistributedNotification {
  std::string name;
  /// Absent when the post carried none (or text that is not a dictionary).
  std::optional<Dictionary> userInfo;
  /// The sender's user id, asked of the bus when the post is delivered;
  /// absent when the bus could not tell it, as for a sender that has
  /// disconnected since it posted. Never trust a post without it.
  std::optional<uid_t> senderUid;
};

using DistributedNotificationCallback = std::function<void(const DistributedNotification&)>;

class DistributedNotificationCenter {
 public:
  /// A center on the system bus, delivering through `loop`. Nothing is
  /// connected until the first post or observation.
  explicit DistributedNotificationCenter(RunLoop& loop);
  /// A center on the bus at `address` (a D-Bus address string), for tests.
  DistributedNotificationCenter(RunLoop& loop, std::string address);
  ~DistributedNotificationCenter();
  DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
  DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

  /// Emits `name` with `userInfo` (may be null) and waits until the bus has
  /// it, so a process may exit right after posting. `deliverImmediately` has
  /// no effect on D-Bus, where every signal is delivered at once. False (and
  /// the post dropped) when there is no bus or sending failed.
  bool postNotificationName(std::string_view name, const Dictionary* userInfo = nullptr,
                            bool deliverImmediately = true);

  /// `callback` runs on the loop for every later post of `name`, until
  /// `owner` removes it. False when there is no bus (nothing is observed).
  bool addObserver(const void* owner, DistributedNotificationCallback callback,
                   std::string name);

  /// Removes every observation of `owner`; safe from inside a delivery.
  void removeObserver(const void* owner);

  /// True while a bus connection is open.
  bool connected() const;

  /// For a long-lived observer (the daemon): when the connection is lost
  /// while observations are registered, connect again after 1, 2, 4 ... up
  /// to 60 seconds, only while disconnected, and subscribe every observed
  /// name anew. Off by default: a short-lived command just reconnects at
  /// its next use.
  void setReconnectWhenLost(bool reconnect);

  /// Why the last connection attempt or send failed ("" when none did).
  const std::string& lastError() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The process's center on the system bus, delivering through the main loop.
DistributedNotificationCenter& defaultDistributedCenter();

}  // namespace tolvern
