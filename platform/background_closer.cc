#include "platform/background_closer.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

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
  using Clock = std::chrono::steady_clock;

  pid_t owner = getpid();
  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable idle;
  struct Work {
    UniqueFd fd;
    bool sync;
    Clock::time_point due;
    std::shared_ptr<bool> done;  ///< set once it is flushed and closed, when asked
  };
  std::vector<Work> queue;
  bool closing = false;
  bool running = false;

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      work.wait(lock, [this] { return !queue.empty(); });
      Clock::time_point now = Clock::now();
      Clock::time_point next = Clock::time_point::max();
      std::vector<Work> batch;
      for (Work& item : queue) {
        if (item.due <= now) {
          batch.push_back(std::move(item));
        } else {
          next = std::min(next, item.due);
        }
      }
      std::erase_if(queue, [](const Work& item) { return !item.fd; });
      if (batch.empty()) {
        work.wait_until(lock, next);
        continue;
      }
      closing = true;
      lock.unlock();
      flushAndClose(batch);
      lock.lock();
      for (Work& item : batch)
        if (item.done) *item.done = true;
      closing = false;
      idle.notify_all();
    }
  }

  // One flush for each file, whatever number of its fds came due together.
  static void flushAndClose(std::vector<Work>& batch) {
    std::vector<std::pair<dev_t, ino_t>> flushed;
    for (Work& item : batch) {
      struct stat st;
      if (item.sync && fstat(item.fd.get(), &st) == 0) {
        std::pair<dev_t, ino_t> file{st.st_dev, st.st_ino};
        if (std::find(flushed.begin(), flushed.end(), file) == flushed.end()) {
          fdatasync(item.fd.get());
          flushed.push_back(file);
        }
      }
      item.fd.reset();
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

void handOver(UniqueFd fd, bool sync, double delaySeconds, std::shared_ptr<bool> done = nullptr) {
  if (!fd) return;
  Closer* closer = processCloser(true);
  std::unique_lock<std::mutex> lock(closer->mutex);
  if (!closer->running && !closer->start()) {
    lock.unlock();
    if (sync) fdatasync(fd.get());
    fd.reset();
    if (done) *done = true;
    return;
  }
  auto delay = std::chrono::duration_cast<Closer::Clock::duration>(
      std::chrono::duration<double>(std::max(0.0, delaySeconds)));
  closer->queue.push_back(
      Closer::Work{std::move(fd), sync, Closer::Clock::now() + delay, std::move(done)});
  closer->work.notify_one();
}

}  // namespace

void closeInBackground(UniqueFd fd) { handOver(std::move(fd), false, 0); }

void syncAndCloseInBackground(UniqueFd fd, double delaySeconds) {
  handOver(std::move(fd), true, delaySeconds);
}

BackgroundFlush syncInBackground(UniqueFd fd) {
  if (!fd) return BackgroundFlush();
  auto done = std::make_shared<bool>(false);
  handOver(std::move(fd), true, 0, done);
  return BackgroundFlush(std::move(done));
}

bool BackgroundFlush::done() const {
  if (!done_) return true;
  Closer* closer = processCloser(false);
  if (!closer) return true;  // a forked child: the parent's worker is not ours
  std::lock_guard<std::mutex> lock(closer->mutex);
  return *done_;
}

void BackgroundFlush::wait() const {
  if (!done_) return;
  Closer* closer = processCloser(false);
  if (!closer) return;
  std::unique_lock<std::mutex> lock(closer->mutex);
  closer->idle.wait(lock, [this] { return *done_; });
}

void waitForBackgroundCloses() {
  Closer* closer = processCloser(false);
  if (!closer) return;
  std::unique_lock<std::mutex> lock(closer->mutex);
  closer->idle.wait(lock, [closer] { return closer->queue.empty() && !closer->closing; });
}

}  // namespace tolvern
