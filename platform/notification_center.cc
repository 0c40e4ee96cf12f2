/*
 * Keeps observations in one list in registration order and runs matching callbacks on the posting
 * thread. A post collects its matches under the lock and calls them without it, so callbacks may
 * add, remove or post themselves. Removal both erases an observation and flags it, under the same
 * lock.
 */
#include "platform/notification_center.h"

#include <algorithm>

namespace tolvern {

void NotificationCenter::addObserver(const void* owner, NotificationCallback callback,
                                     std::string name) {
  std::lock_guard lock(mutex_);
  observations_.push_back(
      std::make_shared<Observation>(Observation{owner, std::move(name), std::move(callback)}));
}

void NotificationCenter::removeObserver(const void* owner) {
  std::lock_guard lock(mutex_);
  std::erase_if(observations_, [owner](const ObservationPtr& observation) {
    if (observation->owner != owner) return false;
    // Erasing alone would not reach a post that already holds this observation among its
    // recipients; the flag does.
    observation->removed = true;
    return true;
  });
}

void NotificationCenter::removeObserver(const void* owner, std::string_view name) {
  std::lock_guard lock(mutex_);
  std::erase_if(observations_, [owner, name](const ObservationPtr& observation) {
    if (observation->owner != owner || observation->name != name) return false;
    observation->removed = true;
    return true;
  });
}

void NotificationCenter::postNotificationName(std::string_view name,
                                              const Dictionary* userInfo, const void* object) {
  // Deliver to the observations registered when the post began; each is
  // checked again right before its turn, since an earlier callback may have
  // removed it (and its owner may be gone).
  std::vector<ObservationPtr> recipients;
  {
    std::lock_guard lock(mutex_);
    for (const ObservationPtr& observation : observations_) {
      if (observation->name == name) recipients.push_back(observation);
    }
  }
  // The name is copied, but userInfo and object stay the caller's pointers and must last until the
  // post returns.
  const Notification notification{std::string(name), userInfo, object};
  for (const ObservationPtr& observation : recipients) {
    {
      std::lock_guard lock(mutex_);
      if (observation->removed) continue;
    }
    // The pointer in recipients keeps the callback alive even if it removes its own observation
    // while running.
    observation->callback(notification);
  }
}

// Counts observations, not owners: one owner registered twice under a name gives 2.
size_t NotificationCenter::observerCount(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(
      observations_.begin(), observations_.end(),
      [name](const ObservationPtr& observation) { return observation->name == name; }));
}

NotificationCenter& defaultCenter() {
  static NotificationCenter center;
  return center;
}

}  // namespace tolvern
