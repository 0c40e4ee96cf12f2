#include "platform/run_loop.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/clock.h"

namespace tolvern {

namespace {

enum class Kind { Timer, FdSource, WakeObserver };

struct Entry {
  Kind kind;
  RunLoop::Callback callback;
  // Fd sources.
  int fd = -1;
  short events = 0;
  // Timers.
  double interval = 0;
  bool repeats = false;
  TimerClock clock = TimerClock::Monotonic;
  double nextFire = 0;
  // Set while the entry's handler runs, so a nested run skips it.
  bool busy = false;
  bool removed = false;
  // The pass that last dispatched the entry; an outer pass skips an entry
  // that a nested pass dispatched after the outer one polled.
  uint64_t dispatchedPass = 0;
};

using EntryPtr = std::shared_ptr<Entry>;

// Saturating conversion of seconds to a timespec for ppoll.
timespec toTimespec(double seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds > 1e9) seconds = 1e9;
  timespec ts;
  ts.tv_sec = static_cast<time_t>(seconds);
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  if (ts.tv_nsec >= 1000000000L) ts.tv_nsec = 999999999L;
  // Round up to whole microseconds so a wait never ends just before a
  // deadline and spins once more for nothing.
  ts.tv_nsec = std::min(999999999L, (ts.tv_nsec / 1000 + 1) * 1000);
  return ts;
}

}  // namespace

double clockSeconds(TimerClock clock) {
  timespec ts{};
  clock_gettime(clock == TimerClock::Boottime ? CLOCK_BOOTTIME : CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct RunLoop::State {
  std::map<uint64_t, EntryPtr> entries;
  uint64_t nextId = 1;
  uint64_t passCounter = 0;

  int depth = 0;
  std::atomic<int> depthSeen{0};
  // Set by stop(), cleared by the run it ends: several stops before the
  // innermost run notices end that run only.
  std::atomic<bool> stopRequested{false};
  // stopRunAtDepth() requests, indexed by depth; each run clears its own at
  // entry.
  std::vector<bool> stopAtDepth;

  std::mutex queueMutex;
  std::deque<Callback> queue;

  int wakeFd = -1;
  std::optional<sigset_t> waitMask;
};

// --- RunLoopRegistration ----------------------------------------------------

RunLoopRegistration::RunLoopRegistration(RunLoopRegistration&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), id_(std::exchange(other.id_, 0)) {}

RunLoopRegistration& RunLoopRegistration::operator=(RunLoopRegistration&& other) noexcept {
  if (this != &other) {
    cancel();
    loop_ = std::exchange(other.loop_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

RunLoopRegistration::~RunLoopRegistration() { cancel(); }

void RunLoopRegistration::cancel() {
  if (loop_) loop_->remove(id_);
  loop_ = nullptr;
  id_ = 0;
}

void RunLoopRegistration::release() {
  loop_ = nullptr;
  id_ = 0;
}

bool RunLoopRegistration::active() const { return loop_ && loop_->contains(id_); }

// --- RunLoop ------------------------------------------------------------------

RunLoop::RunLoop() : state_(std::make_unique<State>()) {
  state_->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RunLoop::~RunLoop() {
  if (state_->wakeFd >= 0) close(state_->wakeFd);
}

RunLoopRegistration RunLoop::addTimer(double intervalSeconds, bool repeats, Callback callback,
                                      TimerClock clock) {
  auto entry = std::make_shared<Entry>();
  entry->kind = Kind::Timer;
  entry->callback = std::move(callback);
  entry->interval = std::max(0.0, intervalSeconds);
  entry->repeats = repeats;
  entry->clock = clock;
  entry->nextFire = clockSeconds(clock) + entry->interval;
  uint64_t id = state_->nextId++;
  state_->entries.emplace(id, std::move(entry));
  return RunLoopRegistration(this, id);
}

RunLoopRegistration RunLoop::addFdSource(int fd, Callback callback, short events) {
  auto entry = std::make_shared<Entry>();
  entry->kind = Kind::FdSource;
  entry->callback = std::move(callback);
  entry->fd = fd;
  entry->events = events;
  uint64_t id = state_->nextId++;
  state_->entries.emplace(id, std::move(entry));
  return RunLoopRegistration(this, id);
}

RunLoopRegistration RunLoop::addWakeObserver(Callback callback) {
  auto entry = std::make_shared<Entry>();
  entry->kind = Kind::WakeObserver;
  entry->callback = std::move(callback);
  uint64_t id = state_->nextId++;
  state_->entries.emplace(id, std::move(entry));
  return RunLoopRegistration(this, id);
}

void RunLoop::remove(uint64_t id) {
  auto it = state_->entries.find(id);
  if (it == state_->entries.end()) return;
  it->second->removed = true;
  state_->entries.erase(it);
}

bool RunLoop::contains(uint64_t id) const { return state_->entries.count(id) != 0; }

void RunLoop::performOnLoop(Callback callback) {
  {
    std::lock_guard<std::mutex> lock(state_->queueMutex);
    state_->queue.push_back(std::move(callback));
  }
  wakeUp();
}

void RunLoop::wakeUp() {
  uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can go wrong here.
  ssize_t ignored = write(state_->wakeFd, &one, sizeof one);
  (void)ignored;
}

void RunLoop::stop() {
  if (state_->depthSeen.load() == 0) return;
  state_->stopRequested.store(true);
  wakeUp();
}

void RunLoop::stopRunAtDepth(int depth) {
  State& s = *state_;
  if (depth < 1 || depth > s.depth) return;
  s.stopAtDepth[static_cast<size_t>(depth)] = true;
}

int RunLoop::runDepth() const { return state_->depth; }

void RunLoop::setWaitSignalMask(std::optional<sigset_t> mask) { state_->waitMask = mask; }

bool RunLoop::runUntilDate(Date date) {
  double remaining = date.seconds - systemClock().now();
  return runUntil(clockSeconds(TimerClock::Monotonic) + std::max(0.0, remaining));
}

bool RunLoop::runFor(double seconds) {
  return runUntil(clockSeconds(TimerClock::Monotonic) + std::max(0.0, seconds));
}

void RunLoop::run() { runUntil(std::nullopt); }

namespace {

// Runs `entry`'s handler, marked busy so nested runs skip it. The entry is
// held by a shared pointer, so a handler that removes itself is safe.
void invoke(const EntryPtr& entry, uint64_t pass) {
  if (entry->removed || entry->busy || entry->dispatchedPass > pass) return;
  entry->busy = true;
  entry->dispatchedPass = pass;
  // Copy the callback: the handler may replace or drop the entry's own.
  RunLoop::Callback callback = entry->callback;
  callback();
  entry->busy = false;
}

}  // namespace

bool RunLoop::runUntil(std::optional<double> deadline) {
  State& s = *state_;
  const auto depth = static_cast<size_t>(++s.depth);
  s.depthSeen.store(s.depth);
  if (s.stopAtDepth.size() <= depth) s.stopAtDepth.resize(depth + 1);
  s.stopAtDepth[depth] = false;
  bool stopped = false;
  for (;;) {
    double timeout = -1;
    if (deadline) timeout = std::max(0.0, *deadline - clockSeconds(TimerClock::Monotonic));
    runOnce(timeout);
    if (s.stopRequested.exchange(false) || s.stopAtDepth[depth]) {
      s.stopAtDepth[depth] = false;
      stopped = true;
      break;
    }
    if (deadline && clockSeconds(TimerClock::Monotonic) >= *deadline) break;
  }
  --s.depth;
  s.depthSeen.store(s.depth);
  return stopped;
}

void RunLoop::runOnce(double timeoutSeconds) {
  State& s = *state_;
  auto stopPending = [&s] {
    return s.depth > 0 &&
           (s.stopRequested.load() || s.stopAtDepth[static_cast<size_t>(s.depth)]);
  };
  const uint64_t pass = ++s.passCounter;

  // Snapshot of what may be dispatched in this pass.
  std::vector<EntryPtr> fdEntries;
  std::vector<EntryPtr> timers;
  std::vector<EntryPtr> wakeObservers;
  for (auto& [id, entry] : s.entries) {
    if (entry->busy) continue;
    switch (entry->kind) {
      case Kind::FdSource: fdEntries.push_back(entry); break;
      case Kind::Timer: timers.push_back(entry); break;
      case Kind::WakeObserver: wakeObservers.push_back(entry); break;
    }
  }

  bool queued;
  {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    queued = !s.queue.empty();
  }

  double timeout = timeoutSeconds;
  if (queued || stopPending()) timeout = 0;
  double nowMono = clockSeconds(TimerClock::Monotonic);
  double nowBoot = clockSeconds(TimerClock::Boottime);
  for (auto& timer : timers) {
    double now = timer->clock == TimerClock::Boottime ? nowBoot : nowMono;
    double until = std::max(0.0, timer->nextFire - now);
    if (timeout < 0 || until < timeout) timeout = until;
  }

  std::vector<pollfd> fds;
  fds.reserve(fdEntries.size() + 1);
  fds.push_back({s.wakeFd, POLLIN, 0});
  for (auto& entry : fdEntries) fds.push_back({entry->fd, entry->events, 0});

  timespec ts;
  timespec* tsp = nullptr;
  if (timeout >= 0) {
    ts = timeout == 0 ? timespec{0, 0} : toTimespec(timeout);
    tsp = &ts;
  }
  int ready = ppoll(fds.data(), fds.size(), tsp, s.waitMask ? &*s.waitMask : nullptr);
  if (ready < 0 && errno != EINTR) {
    // Only EINVAL/ENOMEM/EFAULT are left; do not spin on them.
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }

  if (fds[0].revents & POLLIN) {
    uint64_t count;
    ssize_t ignored = read(s.wakeFd, &count, sizeof count);
    (void)ignored;
  }

  for (auto& observer : wakeObservers) {
    invoke(observer, pass);
    if (stopPending()) return;
  }

  // Messages from other threads (and from this one) queued before now.
  size_t pending;
  {
    std::lock_guard<std::mutex> lock(s.queueMutex);
    pending = s.queue.size();
  }
  while (pending-- > 0) {
    Callback callback;
    {
      std::lock_guard<std::mutex> lock(s.queueMutex);
      if (s.queue.empty()) break;
      callback = std::move(s.queue.front());
      s.queue.pop_front();
    }
    callback();
    if (stopPending()) return;
  }

  // Due timers, earliest first.
  nowMono = clockSeconds(TimerClock::Monotonic);
  nowBoot = clockSeconds(TimerClock::Boottime);
  std::vector<EntryPtr> due;
  for (auto& timer : timers) {
    double now = timer->clock == TimerClock::Boottime ? nowBoot : nowMono;
    if (timer->nextFire <= now) due.push_back(timer);
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const EntryPtr& a, const EntryPtr& b) { return a->nextFire < b->nextFire; });
  for (auto& timer : due) {
    if (timer->removed || timer->busy || timer->dispatchedPass > pass) continue;
    if (!timer->repeats) {
      // A one-shot timer is gone once it fires, before its handler runs.
      for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
        if (it->second == timer) {
          s.entries.erase(it);
          break;
        }
      }
    }
    invoke(timer, pass);
    if (timer->repeats && !timer->removed) {
      double now = clockSeconds(timer->clock);
      double interval = timer->interval > 0 ? timer->interval : 1e-3;
      double next = timer->nextFire + interval;
      if (next <= now) next += std::ceil((now - next) / interval) * interval;
      if (next <= now) next += interval;
      timer->nextFire = next;
    }
    timer->removed = timer->removed || !timer->repeats;
    if (stopPending()) return;
  }

  if (ready <= 0) return;
  for (size_t i = 0; i < fdEntries.size(); ++i) {
    short revents = fds[i + 1].revents;
    if (revents == 0) continue;
    if (revents & POLLNVAL) continue;
    invoke(fdEntries[i], pass);
    if (stopPending()) return;
  }
}

// --- Per-thread loops -----------------------------------------------------------

namespace {

// Storage for an object that is built on first use and never destroyed, so
// registrations kept on the main loop stay valid through exit.
template <typename T>
class NeverDestroyed {
 public:
  NeverDestroyed() { ::new (static_cast<void*>(storage_)) T(); }
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace

RunLoop& mainRunLoop() {
  static NeverDestroyed<RunLoop> loop;
  return loop.get();
}

RunLoop& currentRunLoop() {
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return mainRunLoop();
  thread_local RunLoop threadLoop;
  return threadLoop;
}

}  // namespace tolvern
