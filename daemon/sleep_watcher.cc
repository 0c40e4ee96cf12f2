/*
 * Posts sleep and wake notifications from two sources, logind's signals and a clock comparison,
 * which share lastSlept and sleepAnnounced so that one can hold back for the other. A signal
 * passes from sd_bus_process() through onSignal() into incoming; onBusReadable() then queues a
 * handle() pass for it, which posts and drops or renews the lock. connect() sets up the bus side,
 * disconnect() takes it down but leaves the lock, and scheduleRetry() repeats connect() until it
 * returns true.
 */
#include "daemon/sleep_watcher.h"

#include <fcntl.h>
#include <string.h>

#include <algorithm>
#include <deque>

#include "jobs/scheduler.h"
#include "platform/sd_bus_loader.h"
#include "platform/unique_fd.h"

namespace tolvern {
namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSleepMatch =
    "type='signal',sender='org.freedesktop.login1',path='/org/freedesktop/login1',"
    "interface='org.freedesktop.login1.Manager',member='PrepareForSleep'";
// Five seconds in microseconds. The Inhibit call is synchronous, so this bounds how long a silent
// logind can hold up the run loop.
constexpr uint64_t kCallTimeoutUsec = 5 * 1000 * 1000;
constexpr double kFirstRetrySeconds = 1;
constexpr double kLastRetrySeconds = 60;
// Growth of CLOCK_BOOTTIME over CLOCK_MONOTONIC that counts as a sleep.
constexpr double kSleepJumpSeconds = 1.0;

double defaultSleptSeconds() {
  return clockSeconds(TimerClock::Boottime) - clockSeconds(TimerClock::Monotonic);
}

// sd-bus reports errors as negative errno values, so the sign is turned for strerror():
// errnoText("Inhibit", -13) gives "Inhibit: Permission denied".
std::string errnoText(const char* what, int negativeErrno) {
  return std::string(what) + ": " + strerror(-negativeErrno);
}

}  // namespace

struct ComOrvaneSleepWatcher::State : std::enable_shared_from_this<State> {
  State(RunLoop& l, NotificationCenter& c, Options o) : loop(l), center(c), options(std::move(o)) {
    if (!options.sleptSeconds) options.sleptSeconds = defaultSleptSeconds;
  }

  RunLoop& loop;
  NotificationCenter& center;
  Options options;

  BusPtr bus;
  SlotPtr match;
  RunLoopRegistration busWatch;
  RunLoopRegistration wakeObserver;
  RunLoopRegistration retryTimer;
  double retryDelay = kFirstRetrySeconds;
  UniqueFd inhibitor;
  bool subscribed = false;
  // logind announced a sleep whose wake message has not come yet.
  bool sleepAnnounced = false;
  double lastSlept = 0;
  std::deque<bool> incoming;
  std::string lastError;

  bool connect();
  void disconnect();
  void scheduleRetry();
  bool takeInhibitor();
  void onBusReadable();
  void handle(bool goingToSleep);
  void post(const char* name);
  void checkForResume();
  template <typename F>
  void later(F work) {
    // shared_from_this() works only once a shared_ptr owns the State, so nothing that leads here
    // may run from State's constructor; the watcher's constructor calls connect() for that reason.
    // The weak reference turns work still queued when the watcher goes into a no-op.
    std::weak_ptr<State> weak = shared_from_this();
    loop.performOnLoop([weak, work] {
      if (std::shared_ptr<State> self = weak.lock()) work(*self);
    });
  }
  static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error*);
};

// False asks the caller to try again later. True also covers a bus where the lock could not be
// had: subscribed then stays false and lastError keeps the reason.
bool ComOrvaneSleepWatcher::State::connect() {
  if (!sdBus()) {
    lastError = "libsystemd cannot be loaded";
    return false;
  }
  int r = openBus(options.busAddress.value_or(""), &bus);
  if (r < 0) {
    lastError = errnoText("cannot connect to the system bus", r);
    return false;
  }
  sd_bus* raw = bus.get();
  sdBus()->sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec);
  sd_bus_slot* slot = nullptr;
  // Subscribed before the lock is taken, so a sleep announced while the Inhibit call is under way
  // is queued and not missed.
  r = sdBus()->sd_bus_add_match(raw, &slot, kSleepMatch, &State::onSignal, this);
  if (r < 0) {
    lastError = errnoText("cannot subscribe to logind's sleep signal", r);
    bus.reset();
    return false;
  }
  match.reset(slot);
  busWatch = loop.addFdSource(sdBus()->sd_bus_get_fd(raw), [this] { onBusReadable(); });
  // A lock taken before a lost connection is still logind's; keep it.
  if (!inhibitor && !takeInhibitor()) {
    // No logind here: the backstop alone watches, and nothing is retried.
    disconnect();
    return true;
  }
  subscribed = true;
  retryDelay = kFirstRetrySeconds;
  lastError.clear();
  return true;
}

void ComOrvaneSleepWatcher::State::disconnect() {
  subscribed = false;
  busWatch.cancel();
  match.reset();
  bus.reset();
  incoming.clear();
}

void ComOrvaneSleepWatcher::State::scheduleRetry() {
  std::weak_ptr<State> weak = shared_from_this();
  retryTimer = loop.addTimer(retryDelay, false, [weak] {
    std::shared_ptr<State> self = weak.lock();
    if (!self || self->bus) return;
    if (!self->connect()) self->scheduleRetry();
  });
  // Sets the delay for the attempt after this one: 1, 2, 4, 8, 16, 32, then 60, as 64 is cut to
  // the limit. connect() puts it back to 1 once subscribed.
  retryDelay = std::min(retryDelay * 2, kLastRetrySeconds);
}

bool ComOrvaneSleepWatcher::State::takeInhibitor() {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* raw = nullptr;
  int r = sdBus()->sd_bus_call_method(bus.get(), kLogind, kManagerPath, kManagerInterface,
                                      "Inhibit", &error, &raw, "ssss", "sleep", "Tolvern",
                                      "Notes each sleep for the jobs that run after wake",
                                      "delay");
  MessagePtr reply(raw);
  int fd = -1;
  if (r >= 0) r = sdBus()->sd_bus_message_read(reply.get(), "h", &fd);
  // The close-on-exec flag keeps the copy out of programs the daemon starts. logind holds the lock
  // until the last copy of the fd is closed, so an inherited one would go on delaying sleep after
  // handle() let go of ours.
  if (r >= 0) {
    // The reply owns the fd it carries: keep a copy of our own.
    inhibitor.reset(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!inhibitor) r = -errno;
  }
  if (r < 0) lastError = error.message ? error.message : errnoText("Inhibit", r);
  sdBus()->sd_bus_error_free(&error);
  // Signals that came in during the call wait in sd-bus's queue, where the
  // fd would not show them.
  later([](State& s) { s.onBusReadable(); });
  return r >= 0;
}

int ComOrvaneSleepWatcher::State::onSignal(sd_bus_message* message, void* userdata,
                                          sd_bus_error*) {
  int goingToSleep = 0;
  // Only records the value, since this runs inside sd_bus_process(); acting on it here would nest
  // the Inhibit call in that one.
  if (sdBus()->sd_bus_message_read(message, "b", &goingToSleep) >= 0)
    static_cast<State*>(userdata)->incoming.push_back(goingToSleep != 0);
  return 0;
}

void ComOrvaneSleepWatcher::State::onBusReadable() {
  if (!bus) return;
  for (;;) {
    int r = sdBus()->sd_bus_process(bus.get(), nullptr);
    if (r < 0 || sdBus()->sd_bus_is_open(bus.get()) <= 0) {
      lastError = r < 0 ? errnoText("lost the bus connection", r) : "lost the bus connection";
      disconnect();
      scheduleRetry();
      return;
    }
    if (r == 0) break;
  }
  while (!incoming.empty()) {
    bool goingToSleep = incoming.front();
    incoming.pop_front();
    later([goingToSleep](State& s) { s.handle(goingToSleep); });
  }
}

void ComOrvaneSleepWatcher::State::handle(bool goingToSleep) {
  if (goingToSleep) {
    sleepAnnounced = true;
    post(kSystemWillSleepNotification);
    inhibitor.reset();  // ready: logind may go on
    return;
  }
  sleepAnnounced = false;
  // The new reading becomes the baseline, which keeps checkForResume() from counting the same
  // sleep as a second wake.
  lastSlept = options.sleptSeconds();
  if (!inhibitor && bus) takeInhibitor();
  post(kSystemPoweredOnNotification);
}

void ComOrvaneSleepWatcher::State::post(const char* name) { center.postNotificationName(name); }

void ComOrvaneSleepWatcher::State::checkForResume() {
  double slept = options.sleptSeconds();
  // Growth too small to count leaves lastSlept alone, so it adds up: from 100.0, a reading of
  // 100.6 returns here, and a later 101.2 makes 1.2 and counts as a wake.
  if (slept - lastSlept < kSleepJumpSeconds) return;
  lastSlept = slept;
  // If the connection was lost after the announcement, subscribed is false and the backstop posts
  // the wake itself.
  if (sleepAnnounced && subscribed) return;  // logind's wake message comes
  later([](State& s) { s.post(kSystemPoweredOnNotification); });
}

ComOrvaneSleepWatcher::ComOrvaneSleepWatcher(RunLoop& loop, NotificationCenter& center,
                                             Options options)
    : state_(std::make_shared<State>(loop, center, std::move(options))) {
  // The baseline is read before the observer is added, so earlier sleeps are not taken for a wake:
  // on a machine that has already slept 3600 seconds it starts at 3600, not 0.
  State& s = *state_;
  s.lastSlept = s.options.sleptSeconds();
  s.wakeObserver = loop.addWakeObserver([&s] { s.checkForResume(); });
  if (!s.connect()) s.scheduleRetry();
}

ComOrvaneSleepWatcher::~ComOrvaneSleepWatcher() {
  state_->retryTimer.cancel();
  state_->wakeObserver.cancel();
  state_->disconnect();
  state_->inhibitor.reset();
}

bool ComOrvaneSleepWatcher::watchingLogind() const { return state_->subscribed; }
bool ComOrvaneSleepWatcher::holdsInhibitor() const { return state_->inhibitor.valid(); }
// Can be non-empty while watchingLogind() is true, when handle() failed to renew the lock after a
// wake.
const std::string& ComOrvaneSleepWatcher::lastError() const { return state_->lastError; }
void ComOrvaneSleepWatcher::checkForResume() { state_->checkForResume(); }

}  // namespace tolvern
