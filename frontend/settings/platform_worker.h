// A thread of the platform layer's own beside Qt's main thread.
//
// The front-end library waits on a platform run loop (the tool's end, the
// pane link, the bus); Qt's event loop owns the main thread. A
// PlatformWorker keeps one thread running a RunLoop and does the work it is
// given there, one piece at a time in the order given: a piece that spins
// the loop while it waits for the tool (every Frontend command does) lets
// the loop's other sources run meanwhile, bus notifications included, but
// never the next piece. Results go back to the main thread through Qt's
// event queue (deliver()), so the window sees them in the order they
// happened.
#pragma once

#include <QObject>
#include <QPointer>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "platform/run_loop.h"

namespace tolvern::settings {

class PlatformWorker {
 public:
  PlatformWorker();
  /// shutDown() unless that was done.
  ~PlatformWorker();
  PlatformWorker(const PlatformWorker&) = delete;
  PlatformWorker& operator=(const PlatformWorker&) = delete;

  /// Queues `work` to run on the worker's thread after the pieces queued
  /// before it have ended. Thread-safe.
  void post(std::function<void()> work);

  /// Runs `work` on the worker's thread at once (not queued behind longer
  /// pieces) and waits until it has run. For short set-up steps only.
  void call(const std::function<void()>& work);

  /// Drops the pieces not started, waits for the piece in hand, runs `last`
  /// on the worker's thread (to destroy what lives there) and ends the
  /// thread.
  void shutDown(const std::function<void()>& last = {});

  /// The worker thread's loop (use only on that thread, or performOnLoop).
  RunLoop& loop() { return *loop_; }

 private:
  void runNext();
  void finish();

  std::thread thread_;
  RunLoop* loop_ = nullptr;
  // Touched only on the worker's thread.
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stopping_ = false;
  std::function<void()> last_;
  bool joined_ = false;
};

/// Calls `handler` on the thread of `receiver` (the main thread for widgets)
/// through its event queue, unless `receiver` is gone by then.
template <typename Handler>
void deliver(QObject* receiver, Handler handler) {
  QPointer<QObject> guard(receiver);
  QMetaObject::invokeMethod(
      receiver,
      [guard, handler = std::move(handler)]() mutable {
        if (guard) handler();
      },
      Qt::QueuedConnection);
}

}  // namespace tolvern::settings
