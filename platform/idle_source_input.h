// Watches the input devices in a folder (/dev/input) for user input: the
// time of the last key, button or motion event, for a long-lived process
// that wants to know how long the user has left the machine alone.
//
// Devices named "event*" are opened read-only and non-blocking, their events
// are stamped on CLOCK_MONOTONIC, and devices plugged in later are picked up
// through inotify. Devices that cannot report user input (switches such as a
// lid, accelerometers, sound devices) are left closed. Only the time of the
// latest event is kept, never what was typed.
//
// The watcher is passive: it does its work when process() is called, which
// never blocks. A run loop calls it when fd() is readable; a process without
// one calls it before each reading.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/run_loop.h"
#include "platform/unique_fd.h"

namespace tolvern {

/// The calls the watcher makes on the devices and the clock; the real side
/// uses evdev's ioctls, tests replace it.
class InputDevices {
 public:
  virtual ~InputDevices() = default;
  /// The device at `path` opened read-only, non-blocking, close-on-exec;
  /// invalid when it cannot be opened.
  virtual UniqueFd open(const std::string& path) = 0;
  /// True when the device reports keys, buttons or motion and is not an
  /// accelerometer.
  virtual bool reportsUserInput(int fd) = 0;
  /// Makes the device stamp its events with CLOCK_MONOTONIC; false when it
  /// cannot (its stamps are then not used).
  virtual bool useMonotonicClock(int fd) = 0;
  /// CLOCK_MONOTONIC now, in nanoseconds.
  virtual uint64_t monotonicNow() = 0;
};

/// The real devices (evdev).
InputDevices& evdevInputDevices();

class InputIdleWatcher {
 public:
  /// Starts watching `folder`: its devices now and those that appear later.
  /// `devices` must outlive the watcher. Returns nullptr with `error` set
  /// when the folder cannot be watched.
  static std::unique_ptr<InputIdleWatcher> start(const std::string& folder, std::string* error,
                                                 InputDevices& devices = evdevInputDevices());
  ~InputIdleWatcher();
  InputIdleWatcher(const InputIdleWatcher&) = delete;
  InputIdleWatcher& operator=(const InputIdleWatcher&) = delete;

  /// Readable when process() has work: poll it for POLLIN.
  int fd() const { return epoll_.get(); }

  /// Takes in every pending input event and device change, without waiting.
  /// True when there was anything to take in.
  bool process();

  struct Reading {
    uint64_t nanoseconds = 0;  ///< since the last input, or since watching began
    bool sawInput = false;     ///< false: no input yet, so only a lower bound
  };
  /// The idle time as far as the watcher knows it, at the time of the call
  /// (call process() first); absent while no device has been watched.
  std::optional<Reading> reading();

  /// Devices open now.
  size_t deviceCount() const { return devices_.size(); }

 private:
  struct Device {
    std::string name;
    UniqueFd fd;
    bool monotonicStamps = false;
  };

  InputIdleWatcher(std::string folder, InputDevices& devices, UniqueFd epoll, UniqueFd inotify);
  void scanFolder();
  void addDevice(const std::string& name);
  void removeDevice(const std::string& name);
  void drainInotify();
  void drainDevice(int fd);
  void noteInput(uint64_t stamp);

  std::string folder_;
  InputDevices& io_;
  UniqueFd epoll_;
  UniqueFd inotify_;
  std::map<int, Device> devices_;  ///< by fd
  std::optional<uint64_t> watchingSince_;
  std::optional<uint64_t> lastInput_;
};

/// Keeps a watcher's readings current from a run loop at little cost: the
/// loop wakes when input arrives, the watcher takes it in, and then the
/// loop does not look at the devices for `pauseSeconds`; at the end of the
/// pause the watcher takes in what came meanwhile (the latest event is what
/// counts) and pauses again if there was any, else the loop waits for input
/// once more. So while the user types the process wakes at most once per
/// pause, and while nobody does it never wakes for input. Readings taken
/// during a pause are exact all the same: the probe drains the devices
/// itself before each reading.
class InputIdleLoopSource {
 public:
  /// `watcher` must outlive this object, which must not outlive `loop`.
  InputIdleLoopSource(RunLoop& loop, InputIdleWatcher& watcher, double pauseSeconds = 1.0);
  InputIdleLoopSource(const InputIdleLoopSource&) = delete;
  InputIdleLoopSource& operator=(const InputIdleLoopSource&) = delete;

  /// True while the loop watches the devices (not pausing).
  bool listening() const { return source_.active(); }

 private:
  void listen();
  void onReadable();
  void onPauseEnd();

  RunLoop& loop_;
  InputIdleWatcher& watcher_;
  double pauseSeconds_;
  RunLoopRegistration source_;
  RunLoopRegistration pause_;
};

}  // namespace tolvern
