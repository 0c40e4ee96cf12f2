// Following what the tool and the daemon announce: "ORVN Tolvern Prefs
// Upated" (stored state changed), "ORVN Tool needs UI update" (a job run by
// -x is still going; its log grew) and "ORVN UI Update needed" (the daemon
// started or stopped). A front-end reloads what it shows when one arrives.
//
// The observer delivers through the run loop it is given, on that loop's
// thread. A desktop front-end runs a loop on a thread of its own for it
// (RunLoop::run) and hands each change over to its user-interface thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/distributed_notification_center.h"
#include "platform/run_loop.h"

namespace tolvern::frontend {

class ChangeObserver {
 public:
  using Callback = std::function<void(const std::string& notificationName)>;

  /// Observes on the system bus (or the bus at `busAddress`) through `loop`.
  ChangeObserver(RunLoop& loop, Callback callback,
                 const std::optional<std::string>& busAddress = {});
  ~ChangeObserver();
  ChangeObserver(const ChangeObserver&) = delete;
  ChangeObserver& operator=(const ChangeObserver&) = delete;

  /// False when there is no bus (then nothing is observed); see lastError().
  bool observing() const { return observing_; }
  const std::string& lastError() const { return center_.lastError(); }

 private:
  DistributedNotificationCenter center_;
  Callback callback_;
  bool observing_ = false;
};

}  // namespace tolvern::frontend
