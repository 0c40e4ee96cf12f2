/*
 * Passes the names of three announcements to one callback, registering for each in turn and giving
 * up on the remaining names once a registration fails.
 */
#include "frontend/change_observer.h"

#include "admin/pane_contract.h"

namespace tolvern::frontend {

ChangeObserver::ChangeObserver(RunLoop& loop, Callback callback,
                               const std::optional<std::string>& busAddress)
    : center_(busAddress ? DistributedNotificationCenter(loop, *busAddress)
                         : DistributedNotificationCenter(loop)),
      callback_(std::move(callback)) {
  observing_ = true;
  for (const char* name : {pane::kPrefsUpdated, pane::kToolNeedsUIUpdate, pane::kUIUpdateNeeded}) {
    observing_ = observing_ &&
                 center_.addObserver(
                     this, [this](const DistributedNotification& note) { callback_(note.name); },
                     name);
  }
}

// callback_ is destroyed before center_, so the registration has to end here first.
ChangeObserver::~ChangeObserver() { center_.removeObserver(this); }

}  // namespace tolvern::frontend
