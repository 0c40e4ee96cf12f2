/*
 * Starts the tool and relays its end and its progress between two threads. Calls from the main
 * thread go to the platform thread through Worker::call(), which blocks until the work is done;
 * events come back as queued Qt calls carrying copies. The flags running_ and observing_ are
 * therefore read and written on the main thread alone and need no lock.
 */
#include "uninstaller/tool_runner.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "platform/fd_io.h"
#include "platform/run_loop.h"
#include "platform/task.h"
#include "platform/unique_fd.h"

namespace tolvern {

// The platform thread and everything that lives on it. Its members other
// than the thread are touched only on that thread (through call()).
struct ToolRunner::Worker {
  std::thread thread;
  RunLoop* loop = nullptr;
  std::unique_ptr<Task> task;
  std::unique_ptr<DistributedNotificationCenter> center;

  // Waits until the new thread has published its run loop, so `loop` is set before the first
  // call() can use it.
  Worker() {
    std::promise<RunLoop*> started;
    std::future<RunLoop*> ready = started.get_future();
    thread = std::thread([&started] {
      RunLoop& own = currentRunLoop();
      started.set_value(&own);
      own.run();
    });
    loop = ready.get();
  }

  ~Worker() {
    // Both objects are destroyed on the thread that used them, which needs the loop still running,
    // so this comes before stop() and join().
    call([this] {
      center.reset();
      task.reset();
    });
    loop->stop();
    thread.join();
  }

  // Runs `work` on the platform thread and waits until it has run.
  void call(std::function<void()> work) {
    // Blocking here is what lets callers capture their locals by reference.
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    loop->performOnLoop([&] {
      work();
      done.set_value();
    });
    finished.wait();
  }
};

ToolRunner::ToolRunner(QObject* parent)
    : QObject(parent), worker_(std::make_unique<Worker>()) {}

// Ends the thread before the handlers are destroyed; by declaration order alone they would go
// first.
ToolRunner::~ToolRunner() { worker_.reset(); }

void ToolRunner::setEndHandler(std::function<void(ToolEnd)> handler) {
  endHandler_ = std::move(handler);
}

void ToolRunner::setProgressHandler(
    std::function<void(const DistributedNotification&)> handler) {
  progressHandler_ = std::move(handler);
}

bool ToolRunner::launch(const std::string& path, const std::vector<std::string>& arguments,
                        std::string_view input, std::string* error) {
  if (running_) {
    if (error) *error = "the uninstall tool is running already";
    return false;
  }
  // A socket rather than a pipe: writing to a tool that ended without
  // reading must not raise SIGPIPE in the application.
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    if (error) *error = std::string("cannot make a pipe: ") + strerror(errno);
    return false;
  }
  UniqueFd ours(ends[0]), theirs(ends[1]);
  bool launched = false;
  worker_->call([&] {
    auto task = std::make_unique<Task>();
    task->setLaunchPath(path);
    task->setArguments(arguments);
    if (!task->setStandardInput(theirs.get())) {
      if (error) *error = "cannot hand the tool its standard input";
      return;
    }
    // Runs on the platform thread, so it copies the result out of `ended` and leaves running_ and
    // the handler to the main thread.
    task->setTerminationHandler([this](Task& ended) {
      ToolEnd end{ended.terminationReason() == Task::TerminationReason::UncaughtSignal,
                  ended.terminationStatus()};
      QMetaObject::invokeMethod(
          this,
          [this, end] {
            running_ = false;
            if (endHandler_) endHandler_(end);
          },
          Qt::QueuedConnection);
    });
    if (!task->launch(error)) return;
    worker_->task = std::move(task);
    launched = true;
  });
  if (!launched) return false;
  // Cannot overwrite the false set by a tool that ended at once: that call is queued and waits for
  // the event loop.
  running_ = true;
  theirs.reset();
  sendAll(ours.get(), input.data(), input.size());
  // Gives the tool end of file after the input, so a read to the end returns.
  shutdown(ours.get(), SHUT_WR);
  return true;
}

bool ToolRunner::observeProgress() {
  bool observing = false;
  worker_->call([&] {
    if (!worker_->center)
      worker_->center = std::make_unique<DistributedNotificationCenter>(*worker_->loop);
    observing = worker_->center->addObserver(
        this,
        [this](const DistributedNotification& note) {
          QMetaObject::invokeMethod(
              this,
              [this, note] {
                if (observing_ && progressHandler_) progressHandler_(note);
              },
              Qt::QueuedConnection);
        },
        kUninstallProgressNotification);
  });
  observing_ = observing;
  return observing;
}

void ToolRunner::stopObservingProgress() {
  // Cleared first, so notifications already in Qt's queue are dropped when their turn comes.
  observing_ = false;
  worker_->call([&] {
    if (worker_->center) worker_->center->removeObserver(this);
  });
}

}  // namespace tolvern
