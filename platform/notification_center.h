// Local notification center: in-process notifications by name, delivered
// synchronously inside the post, in the order the observations were made.
//
// An observer registers a callback under a notification name with an owner
// token (usually its own address) and removes all of its observations with
// that token before it is destroyed. Removing observations, one's own or
// others', from inside a delivery is safe: a removed observation receives
// nothing more, not even later in the post that is under way. Observations
// added during a delivery first receive the next post.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace tolvern {

struct Notification {
  std::string name;
  /// The user information; null when the notification carries none.
  const Dictionary* userInfo = nullptr;
  /// The object the notification is about (a Task for its end); null for
  /// none. Observers interested in one object compare it themselves.
  const void* object = nullptr;
};

using NotificationCallback = std::function<void(const Notification&)>;

class NotificationCenter {
 public:
  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  /// `callback` runs for every later post of `name`, until `owner` removes it.
  void addObserver(const void* owner, NotificationCallback callback, std::string name);

  /// Removes every observation of `owner`.
  void removeObserver(const void* owner);
  /// Removes `owner`'s observations of `name` only.
  void removeObserver(const void* owner, std::string_view name);

  /// Delivers `name` with `userInfo` (may be null) to its observers and
  /// returns when all of them have run.
  void postNotificationName(std::string_view name, const Dictionary* userInfo = nullptr,
                            const void* object = nullptr);

  /// How many observations of `name` are registered.
  size_t observerCount(std::string_view name) const;

 private:
  struct Observation {
    const void* owner;
    std::string name;
    NotificationCallback callback;
    bool removed = false;
  };
  using ObservationPtr = std::shared_ptr<Observation>;

  mutable std::recursive_mutex mutex_;
  std::vector<ObservationPtr> observations_;
};

/// The process's own center.
NotificationCenter& defaultCenter();

}  // namespace tolvern
