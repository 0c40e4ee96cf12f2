/*
 * Keeps the time of the latest user input by draining input devices through one epoll set, which
 * also holds the inotify descriptor that reports changes in the folder. start() sets both up and
 * scans the folder; after that process() does the work, handing each ready descriptor to
 * drainInotify() or drainDevice(), while reading() only computes from the stamps kept so far.
 * InputIdleLoopSource drives process() from a run loop, alternating between listening on the epoll
 * descriptor and a one-shot pause timer.
 */
#include "platform/idle_source_input.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace tolvern {
namespace {

// IN_ATTRIB gives a node another chance when its permissions change: one that could not be opened
// at IN_CREATE is tried again, and addDevice() ignores names already watched.
constexpr uint32_t kFolderEvents =
    IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;

bool isEventDeviceName(const std::string& name) { return name.rfind("event", 0) == 0; }

bool testBit(const unsigned long* bits, unsigned bit) {
  constexpr unsigned kBitsPerLong = 8 * sizeof(unsigned long);
  return (bits[bit / kBitsPerLong] >> (bit % kBitsPerLong)) & 1u;
}

class EvdevInputDevices : public InputDevices {
 public:
  UniqueFd open(const std::string& path) override {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  }

  bool reportsUserInput(int fd) override {
    // EV_MAX is the highest bit number, so one word more than the whole quotient holds every bit:
    // with EV_MAX at 31 and 64-bit longs that is 1 + 31 / 64 = 1 word.
    unsigned long types[1 + EV_MAX / (8 * sizeof(unsigned long))] = {};
    unsigned long props[1 + INPUT_PROP_MAX / (8 * sizeof(unsigned long))] = {};
    if (ioctl(fd, EVIOCGBIT(0, sizeof types), types) < 0) return false;
    // A failed property query does not rule the device out. A known accelerometer is excluded
    // because its EV_ABS axes would otherwise pass for user motion below.
    if (ioctl(fd, EVIOCGPROP(sizeof props), props) >= 0 &&
        testBit(props, INPUT_PROP_ACCELEROMETER))
      return false;
    return testBit(types, EV_KEY) || testBit(types, EV_REL) || testBit(types, EV_ABS);
  }

  bool useMonotonicClock(int fd) override {
    int clock = CLOCK_MONOTONIC;
    return ioctl(fd, EVIOCSCLOCKID, &clock) == 0;
  }

  uint64_t monotonicNow() override {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  }
};

bool isUserInputEvent(const struct input_event& event) {
  return event.type == EV_KEY || event.type == EV_REL || event.type == EV_ABS;
}

uint64_t eventStamp(const struct input_event& event) {
  return static_cast<uint64_t>(event.input_event_sec) * 1000000000u +
         static_cast<uint64_t>(event.input_event_usec) * 1000u;
}

}  // namespace

InputDevices& evdevInputDevices() {
  static EvdevInputDevices devices;
  return devices;
}

std::unique_ptr<InputIdleWatcher> InputIdleWatcher::start(const std::string& folder,
                                                          std::string* error,
                                                          InputDevices& devices) {
  UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
  UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!epoll || !inotify) {
    if (error) *error = std::string("input watcher: ") + strerror(errno);
    return nullptr;
  }
  // The watch must be in place before scanFolder() runs, so that a node appearing in between is
  // not missed; one that is seen both ways is skipped by name.
  if (inotify_add_watch(inotify.get(), folder.c_str(), kFolderEvents | IN_ONLYDIR) < 0) {
    if (error) *error = folder + ": " + strerror(errno);
    return nullptr;
  }
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = inotify.get();
  if (epoll_ctl(epoll.get(), EPOLL_CTL_ADD, inotify.get(), &event) < 0) {
    if (error) *error = std::string("input watcher: ") + strerror(errno);
    return nullptr;
  }
  std::unique_ptr<InputIdleWatcher> watcher(
      new InputIdleWatcher(folder, devices, std::move(epoll), std::move(inotify)));
  watcher->scanFolder();
  return watcher;
}

InputIdleWatcher::InputIdleWatcher(std::string folder, InputDevices& devices, UniqueFd epoll,
                                   UniqueFd inotify)
    : folder_(std::move(folder)), io_(devices), epoll_(std::move(epoll)),
      inotify_(std::move(inotify)) {}

InputIdleWatcher::~InputIdleWatcher() = default;

void InputIdleWatcher::scanFolder() {
  DIR* dir = opendir(folder_.c_str());
  if (!dir) return;
  while (struct dirent* entry = readdir(dir))
    if (isEventDeviceName(entry->d_name)) addDevice(entry->d_name);
  closedir(dir);
}

void InputIdleWatcher::addDevice(const std::string& name) {
  for (const auto& [fd, device] : devices_)
    if (device.name == name) return;
  UniqueFd fd = io_.open(folder_ + "/" + name);
  if (!fd || !io_.reportsUserInput(fd.get())) return;
  bool monotonic = io_.useMonotonicClock(fd.get());
  struct epoll_event event = {};
  event.events = EPOLLIN;
  event.data.fd = fd.get();
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &event) < 0) return;
  // Set by the first device and never reset, so reading() still has a starting point after that
  // device is gone.
  if (!watchingSince_) watchingSince_ = io_.monotonicNow();
  // Taken before the move below, which leaves `fd` empty and makes the map entry the owner.
  int key = fd.get();
  devices_.emplace(key, Device{name, std::move(fd), monotonic});
}

void InputIdleWatcher::removeDevice(const std::string& name) {
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->second.name != name) continue;
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->first, nullptr);
    devices_.erase(it);
    return;
  }
}

bool InputIdleWatcher::process() {
  struct epoll_event events[16];
  bool tookIn = false;
  for (;;) {
    // The zero timeout only polls. Going round until nothing is ready also covers more than 16
    // ready descriptors, which arrive over several rounds.
    int n = epoll_wait(epoll_.get(), events, 16, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return tookIn;
    tookIn = true;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == inotify_.get())
        drainInotify();
      else
        drainDevice(events[i].data.fd);
    }
  }
}

void InputIdleWatcher::drainInotify() {
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(p);
      p += sizeof(struct inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        scanFolder();
        continue;
      }
      if (event->len == 0 || !isEventDeviceName(event->name)) continue;
      if (event->mask & (IN_DELETE | IN_MOVED_FROM))
        removeDevice(event->name);
      else
        addDevice(event->name);
    }
  }
}

void InputIdleWatcher::drainDevice(int fd) {
  auto it = devices_.find(fd);
  // An inotify event handled earlier in the same batch may have removed this device, so a
  // descriptor reported by epoll need not be in the map any more.
  if (it == devices_.end()) return;
  struct input_event events[64];
  for (;;) {
    ssize_t n = ::read(fd, events, sizeof events);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // Unplugged (ENODEV) or broken: stop watching it; a new node comes
      // back through inotify.
      std::string name = it->second.name;
      removeDevice(name);
      return;
    }
    size_t count = static_cast<size_t>(n) / sizeof(struct input_event);
    for (size_t i = 0; i < count; ++i) {
      if (!isUserInputEvent(events[i])) continue;
      // A stamp from another clock cannot be compared with monotonicNow(), so such an event counts
      // from the moment it is taken in.
      noteInput(it->second.monotonicStamps ? eventStamp(events[i]) : io_.monotonicNow());
    }
  }
}

void InputIdleWatcher::noteInput(uint64_t stamp) {
  // Capping at now keeps a stamp ahead of the clock from hiding later input. The maximum makes the
  // order of draining irrelevant: with 7 s kept, a 2 s stamp read afterwards changes nothing.
  stamp = std::min(stamp, io_.monotonicNow());
  lastInput_ = std::max(lastInput_.value_or(0), stamp);
}

std::optional<InputIdleWatcher::Reading> InputIdleWatcher::reading() {
  uint64_t now = io_.monotonicNow();
  if (lastInput_) return Reading{now - std::min(*lastInput_, now), true};
  if (watchingSince_) return Reading{now - std::min(*watchingSince_, now), false};
  return std::nullopt;
}

InputIdleLoopSource::InputIdleLoopSource(RunLoop& loop, InputIdleWatcher& watcher,
                                         double pauseSeconds)
    : loop_(loop), watcher_(watcher), pauseSeconds_(pauseSeconds) {
  listen();
}

void InputIdleLoopSource::listen() {
  source_ = loop_.addFdSource(watcher_.fd(), [this] { onReadable(); });
}

void InputIdleLoopSource::onReadable() {
  watcher_.process();
  // With the source cancelled, new input leaves the epoll descriptor readable without calling back
  // here until the timer has run out.
  source_.cancel();
  pause_ = loop_.addTimer(pauseSeconds_, false, [this] { onPauseEnd(); });
}

void InputIdleLoopSource::onPauseEnd() {
  // Anything taken in renews the pause, folder changes and uncounted events included, because
  // process() reports work done rather than user input.
  if (watcher_.process()) {
    pause_ = loop_.addTimer(pauseSeconds_, false, [this] { onPauseEnd(); });
    return;
  }
  listen();
}

}  // namespace tolvern
