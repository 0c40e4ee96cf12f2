#include "platform/background_closer.h"

#include <errno.h>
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
    std::shared_ptr<BackgroundFlush::State> done;  ///< set once flushed and closed, when asked
    int error = 0;  ///< of its file's flush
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
        if (item.done) *item.done = BackgroundFlush::State{true, item.error};
      closing = false;
      idle.notify_all();
    }
  }

  // One flush for each file, whatever number of its fds came due together;
  // each of them gets that flush's result.
  static void flushAndClose(std::vector<Work>& batch) {
    struct Flushed {
      dev_t device;
      ino_t inode;
      int error;
    };
    std::vector<Flushed> flushed;
    for (Work& item : batch) {
      struct stat st;
      if (item.sync) {
        if (fstat(item.fd.get(), &st) != 0) {
          item.error = errno;
        } else {
          auto file = std::find_if(flushed.begin(), flushed.end(), [&](const Flushed& f) {
            return f.device == st.st_dev && f.inode == st.st_ino;
          });
          if (file == flushed.end()) {
            const int error = fdatasync(item.fd.get()) == 0 ? 0 : errno;
            file = flushed.insert(flushed.end(), Flushed{st.st_dev, st.st_ino, error});
          }
          item.error = file->error;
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

void handOver(UniqueFd fd, bool sync, double delaySeconds,
              std::shared_ptr<BackgroundFlush::State> done = nullptr) {
  if (!fd) return;
  Closer* closer = processCloser(true);
  std::unique_lock<std::mutex> lock(closer->mutex);
  if (!closer->running && !closer->start()) {
    lock.unlock();
    const int error = sync && fdatasync(fd.get()) != 0 ? errno : 0;
    fd.reset();
    if (done) *done = BackgroundFlush::State{true, error};
    return;
  }
  auto delay = std::chrono::duration_cast<Closer::Clock::duration>(
      std::chrono::duration<double>(std::max(0.0, delaySeconds)));
  closer->queue.push_back(
      Closer::Work{std::move(fd), sync, Closer::Clock::now() + delay, std::move(done), 0});
  closer->work.notify_one();
}

}  // namespace

void closeInBackground(UniqueFd fd) { handOver(std::move(fd), false, 0); }

void syncAndCloseInBackground(UniqueFd fd, double delaySeconds) {
  handOver(std::move(fd), true, delaySeconds);
}

BackgroundFlush syncInBackground(UniqueFd fd) {
  if (!fd) return BackgroundFlush();
  auto done = std::make_shared<BackgroundFlush::State>();
  handOver(std::move(fd), true, 0, done);
  return BackgroundFlush(std::move(done));
}

bool BackgroundFlush::done() const {
  if (!state_) return true;
  Closer* closer = processCloser(false);
  if (!closer) return true;  // a forked child: the parent's worker is not ours
  std::lock_guard<std::mutex> lock(closer->mutex);
  return state_->done;
}

int BackgroundFlush::wait() const {
  if (!state_) return 0;
  Closer* closer = processCloser(false);
  if (!closer) return 0;
  std::unique_lock<std::mutex> lock(closer->mutex);
  closer->idle.wait(lock, [this] { return state_->done; });
  return state_->error;
}

void waitForBackgroundCloses() {
  Closer* closer = processCloser(false);
  if (!closer) return;
  std::unique_lock<std::mutex> lock(closer->mutex);
  closer->idle.wait(lock, [closer] { return closer->queue.empty() && !closer->closing; });
}

}  // namespace tolvern
