#include "platform/background_closer.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tolvern {
namespace {

// One process's queue and its worker. Never destroyed: the worker may still
// be closing while the process exits. A child made by fork() has no worker
// and perhaps a copy of a mutex another thread held: it makes its own.
struct Closer {
  pid_t owner = getpid();
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable idle;
  struct Work {
    UniqueFd fd;
    bool sync;
  };
  std::vector<Work> queue;
  bool closing = false;
  bool running = false;

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return !queue.empty(); });
      std::vector<Work> batch = std::move(queue);
      queue.clear();
      closing = true;
      lock.unlock();
      for (Work& item : batch) {
        if (item.sync) fdatasync(item.fd.get());
        item.fd.reset();
      }
      lock.lock();
      closing = false;
      idle.notify_all();
    }
  }

  // Starts the worker with every signal blocked; false when it cannot be.
  bool start() {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
      std::thread(&Closer::run, this).detach();
      running = true;
    } catch (const std::system_error&) {
      running = false;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return running;
  }
};

Closer* processCloser(bool create) {
  static std::mutex creation;
  static Closer* current = nullptr;
  std::lock_guard<std::mutex> guard(creation);
  if (current && current->owner != getpid()) current = nullptr;  // a forked child
  if (!current && create) current = new Closer();
  return current;
}

}  // namespace

namespace {

void handOver(UniqueFd fd, bool sync) {
  if (!fd) return;
  Closer* closer = processCloser(true);
  std::unique_lock<std::mutex> lock(closer->mutex);
  if (!closer->running && !closer->start()) {
    lock.unlock();
    if (sync) fdatasync(fd.get());
    fd.reset();
    return;
  }
  closer->queue.push_back(Closer::Work{std::move(fd), sync});
  closer->work.notify_one();
}

}  // namespace

void closeInBackground(UniqueFd fd) { handOver(std::move(fd), false); }

void syncAndCloseInBackground(UniqueFd fd) { handOver(std::move(fd), true); }

void waitForBackgroundCloses() {
  Closer* closer = processCloser(false);
  if (!closer) return;
  std::unique_lock<std::mutex> lock(closer->mutex);
  closer->idle.wait(lock, [closer] { return closer->queue.empty() && !closer->closing; });
}

}  // namespace tolvern
