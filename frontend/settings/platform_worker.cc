/*
 * Runs queued work one piece at a time on a thread with its own run loop. post, call and shutDown
 * hand closures to that loop, so the queue and its flags need no lock. A piece may spin the loop
 * itself; `busy_` then keeps a newly posted piece waiting.
 */
#include "frontend/settings/platform_worker.h"

#include <future>

namespace tolvern::settings {

PlatformWorker::PlatformWorker() {
  std::promise<RunLoop*> started;
  std::future<RunLoop*> ready = started.get_future();
  thread_ = std::thread([&started] {
    RunLoop& own = currentRunLoop();
    started.set_value(&own);
    own.run();
  });
  // Waits until the thread has published its loop, so `loop_` is set before any other method can
  // run.
  loop_ = ready.get();
}

PlatformWorker::~PlatformWorker() { shutDown(); }

void PlatformWorker::shutDown(const std::function<void()>& last) {
  if (joined_) return;
  loop_->performOnLoop([this, last] {
    stopping_ = true;
    queue_.clear();
    last_ = last;
    // If a piece is still in hand, runNext calls finish once it returns.
    if (!busy_) finish();
  });
  thread_.join();
  joined_ = true;
}

void PlatformWorker::finish() {
  if (last_) last_();
  last_ = nullptr;
  // Ends the outermost run once every nested one has returned.
  loop_->stopRunAtDepth(1);
}

void PlatformWorker::post(std::function<void()> work) {
  loop_->performOnLoop([this, work = std::move(work)]() mutable {
    if (stopping_) return;
    queue_.push_back(std::move(work));
    if (!busy_) runNext();
  });
}

void PlatformWorker::call(const std::function<void()>& work) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  loop_->performOnLoop([&] {
    work();
    done.set_value();
  });
  finished.wait();
}

void PlatformWorker::runNext() {
  busy_ = true;
  while (!queue_.empty() && !stopping_) {
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    work();
  }
  busy_ = false;
  if (stopping_) finish();
}

}  // namespace tolvern::settings
