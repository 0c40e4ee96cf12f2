// One observation of a task's end: NSTaskDidTerminateNotification of one
// Task on the process's local notification center, calling a handler. The
// observation ends when its owner cancels or destroys it, so an object that
// goes away never hears of its task again. Observations made earlier are
// delivered earlier (the center keeps registration order), which is how a
// job records its end before the controller saves the job list.
#pragma once

#include <functional>
#include <utility>

#include "platform/notification_center.h"
#include "platform/task.h"

namespace tolvern {

class TaskEndObservation {
 public:
  TaskEndObservation() = default;
  ~TaskEndObservation() { cancel(); }
  TaskEndObservation(const TaskEndObservation&) = delete;
  TaskEndObservation& operator=(const TaskEndObservation&) = delete;

  /// Calls `handler` when `task` has ended (once its end is delivered on the
  /// run loop). Replaces an earlier observation of this object.
  void observe(const Task* task, std::function<void(const Notification&)> handler) {
    cancel();
    task_ = task;
    defaultCenter().addObserver(
        this,
        [task, handler = std::move(handler)](const Notification& notification) {
          if (notification.object == task) handler(notification);
        },
        NSTaskDidTerminateNotification);
  }

  /// Ends the observation; safe from inside the handler.
  void cancel() {
    if (!task_) return;
    task_ = nullptr;
    defaultCenter().removeObserver(this);
  }

  bool active() const { return task_ != nullptr; }

 private:
  const Task* task_ = nullptr;
};

}  // namespace tolvern
