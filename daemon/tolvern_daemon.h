// ComOrvaneTolvernDaemon: the background service tolvernd, and the class
// operations other commands use to deal with it from the outside.
//
// Life of the service (tolvern_daemon.cc). When the service manager starts
// TolvernTool with no option (its parent is process 1), the entry point
// makes one daemon and calls runDaemon(), which runs the whole service on
// the main thread: startDaemon() takes the daemon's life lock (daemon_lock.h)
// and claims the PID file "/var/run/tolvernd.pid" (refusing to start while
// another daemon holds the lock), loads and
// re-saves the job list, observes the stop, HUP and run-time requests,
// starts the 60-second timer (on CLOCK_BOOTTIME, so time asleep counts),
// the sleep watcher, the wake alarm (daemon/wake_alarm.h, set after each
// pass), the input idle source and the signal waiter, ignores
// the signals a daemon has no use for, posts "ORVN UI Update needed", runs
// a first due-job pass at once and then the main run loop. stopDaemon()
// undoes all of it in a fixed order: observers, store, timer, sleep
// watcher, the pass lock (kept for good), the running jobs (terminated),
// optionally the service switch, the loop, the signals, the PID file (only
// if it is still this process's), and posts "ORVN UI Update needed".
//
//   created --runDaemon--> starting --startupCheck refused--> refused
//                              |
//                              +--loop runs--> serving --stop request--> stopping --> ends
//
// `running` is set before the PID file is claimed, so a refused start still
// runs the stop sequence when the object goes (logging "Stopping Tolvern
// daemon" and "Tolvern daemon stopped") but leaves the other daemon's PID
// file alone.
//
// Events (daemon_events.cc). The timer and the local "ORVN Tolvern run
// time" start a due-job pass (runDueJobs), guarded so passes never nest: a
// request during a pass is dropped. After each pass the daemon compares the
// PID file's modification date with the one it wrote; when it changed and
// the file no longer holds this process's id (or is gone), the daemon
// stops; then it lets go of what the next pass does not need (the store's
// copy of the domain, the loaded history, the ids of the jobs started,
// the memory the pass freed), and sets a one-shot timer for the earliest
// retry of a failed run when one is pending. SIGTERM, SIGINT, SIGQUIT and SIGABRT become a local "ORVN Stop
// daemon" (a stop), SIGHUP a distributed "ORVN Tolvern daemon HUP" (a stop
// marked as a restart). Any local user can emit a bus signal, so the two
// requests are obeyed from the bus only when their sender runs as root or
// as a member of the administrators' groups (sudo, wheel, admin).
// The daemon also serves its control service (daemon/daemon_control.h),
// which only root may call: "Stop" and "Restart" are the same requests,
// obeyed every time, and "Reload" takes the stored job list in place
// (reloadJobList()) without stopping a running job.
// Service switching (launchd_switching.cc). The daemon is a service
// described by the job description launchdPlistPath(). setTolvernState()
// switches it on or off through the launchctl stand-in
// (kLaunchctlPath, which carries the change out through systemd) and hands
// the system's own periodic maintenance over the other way: the three
// periodic job descriptions (periodicJobDescriptionPaths(), which stand for
// Debian's anacron) are unloaded while the daemon is on and loaded again
// when it is switched off, so the maintenance scripts never run twice and
// never stop running. Every call carries "-w", so the change outlasts a
// restart ("Disabled" in each description records it).
//
// Detection. daemonIsRunning() tells whether the daemon the service manager
// started runs (daemon_detection.h: the PID file's process, root's, a child
// of process 1, running the installed tool and holding the life lock).
// pidFilePID() reads the daemon's PID file.
//
// These class operations keep no state and may be called from any command;
// none needs a daemon object.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/daemon_lock.h"
#include "daemon/refusal_log.h"
#include "platform/run_loop.h"

namespace tolvern {

/// The launchctl stand-in, installed with the product.
inline constexpr char kLaunchctlPath[] = "/usr/libexec/tolvern/launchctl";
/// The daemon's PID file.
inline constexpr char kDaemonPidFilePath[] = "/var/run/tolvernd.pid";
/// The file name of the daemon's job description in "LaunchDaemons".
inline constexpr char kDaemonJobDescriptionName[] = "com.orvane.tolvern.launchd.plist";

class BusService;
class ComOrvaneJobController;
class ComOrvaneSleepWatcher;
class WakeAlarm;
class InputIdleLoopSource;
class SigWaiter;
struct DistributedNotification;

/// Notifications the daemon observes and posts.
inline constexpr char kStopDaemonNotification[] = "ORVN Stop daemon";
inline constexpr char kDaemonHUPNotification[] = "ORVN Tolvern daemon HUP";
inline constexpr char kUIUpdateNeededNotification[] = "ORVN UI Update needed";

/// The due-job interval of the daemon's timer, in seconds.
inline constexpr double kDaemonTimerInterval = 60.0;

class ComOrvaneTolvernDaemon {
 public:
  // ---- Life of the service (tolvern_daemon.cc) ----

  /// All fields empty; nothing runs until runDaemon().
  ComOrvaneTolvernDaemon();
  /// stopDaemon(false).
  ~ComOrvaneTolvernDaemon();
  ComOrvaneTolvernDaemon(const ComOrvaneTolvernDaemon&) = delete;
  ComOrvaneTolvernDaemon& operator=(const ComOrvaneTolvernDaemon&) = delete;

  /// Logs "Starting Tolvern daemon", runs startDaemon(), logs "Tolvern
  /// daemon exiting" and returns startDaemon()'s result.
  bool runDaemon();
  /// The whole life of the service: false when the start is refused, true
  /// when it has run and stopped.
  bool startDaemon();
  /// The stop sequence (see the top of this file); does nothing unless
  /// running(). With `unregister` the service is also switched off.
  void stopDaemon(bool unregister);
  /// Takes the daemon's life lock, then claims the PID file; false (with one
  /// log line saying why) when another daemon holds the lock, the lock
  /// cannot be taken, the file holds no process id, or it cannot be
  /// written. With the lock taken, a file naming another process is stale:
  /// removed and written anew.
  bool startupCheck();
  /// Writes this process's id to the PID file atomically and records the
  /// file's new modification date.
  bool savePIDFile();
  /// Removes the PID file; with `onlyIfOurs` only when it holds this
  /// process's id.
  bool cleanPIDFile(bool onlyIfOurs);
  bool running() const { return running_; }
  /// Set when the stop came from a HUP request.
  bool restarting() const { return restarting_; }

  // ---- Events (daemon_events.cc) ----

  /// One guarded due-job pass, then the PID-file watch; when the managed
  /// jobs' folder changed meanwhile, the job list is taken again and
  /// another pass follows.
  void runDueJobs();
  /// "ORVN Tolvern run time": runDueJobs().
  void runJobsHandler();
  /// "ORVN Stop daemon": stopDaemon(false).
  void daemonStopHandler();
  /// "ORVN Tolvern daemon HUP": marks the stop as a restart, then
  /// stopDaemon(false).
  void daemonHUP();
  /// The stored job list changed: the controller takes it in place, at
  /// once when no job runs (followed by a due-job pass, so a new job that
  /// is due runs now), else between two jobs of the pass under way.
  /// Nothing is stopped and the service switch is left alone.
  void reloadJobList();
  /// A signal reported by the signal waiter, on the main thread: logs
  /// "Tolvern Daemon received signal N" and turns it into a request.
  void threadGotSignal(int signalNumber);

  /// True when a bus post from `senderUid` may stop the daemon: root, or a
  /// member (primary or supplementary) of the groups "sudo", "wheel" or
  /// "admin". A post whose sender could not be told is refused.
  static bool senderMayControlDaemon(std::optional<uid_t> senderUid);
  /// The same with other group names standing for the administrators.
  static bool senderMayControlDaemon(std::optional<uid_t> senderUid,
                                     const std::vector<std::string>& administratorGroups);

  // ---- Service switching and detection (launchd_switching.cc) ----

  /// systemPath("/Library/LaunchDaemons/com.orvane.tolvern.launchd.plist").
  static std::string launchdPlistPath();

  /// The system's periodic job descriptions "com.apple.periodic-daily.plist",
  /// "-weekly" and "-monthly" in systemPath("/System/Library/LaunchDaemons"),
  /// in that order.
  static std::vector<std::string> periodicJobDescriptionPaths();

  /// Switches the daemon on (true) or off (false): runs the launchctl
  /// stand-in with "load -w" (on) or "unload -w" (off) and the daemon's
  /// description, waits for it, then with the opposite verb and each
  /// periodic description in turn. Runs the programs directly with this
  /// process's environment and standard streams and blocks until each has
  /// exited. True exactly when the call for the daemon's own description
  /// exited with status 0; the periodic calls are made whatever it gave, and
  /// their results are not reported. A stand-in that cannot be started
  /// counts as a failed call (one log line).
  static bool setTolvernState(bool on);

  /// True when the PID file's process is the daemon the service manager
  /// started, by the rules of daemon_detection.h; false when it is not, or
  /// that cannot be told.
  static bool daemonIsRunning();

  // ---- PID file (pid_file.cc) ----

  /// The process id at the start of the PID file systemPath(
  /// kDaemonPidFilePath) (white space skipped, an optional sign, digits),
  /// or -1 when the file cannot be read or that number is 0 or missing.
  static int32_t pidFilePID();

 private:
  /// The PID file's modification date, without following a link; absent
  /// when there is no file.
  static std::optional<struct timespec> pidFileDate();
  void registerObservers();
  void startControlService();
  /// Sets retryTimer_ for the controller's next retry, or cancels it.
  void armRetryTimer();
  /// Runs `handler` for a call of the control service by `callerUid`:
  /// root, or a caller the bus let through and could not name afterwards.
  void obeyFromControl(const char* method, std::optional<uid_t> callerUid,
                       const std::function<void()>& handler);
  void startWakeAlarm();
  void startInputWatch();
  void obeyFromBus(const DistributedNotification& notification,
                   const std::function<void()>& handler);

  DaemonLock lifeLock_;  ///< taken by startupCheck(), let go of last, as the process ends
  RunLoopRegistration daemonTimer_;
  /// One-shot, for the earliest retry of a failed run (none while no retry
  /// is pending, so an idle daemon wakes no more for it); set after each pass.
  RunLoopRegistration retryTimer_;
  std::unique_ptr<ComOrvaneSleepWatcher> sleepWatcher_;
  std::unique_ptr<WakeAlarm> wakeAlarm_;  ///< for the jobs that ask to wake the machine
  bool runJobLock_ = false;  ///< taken while a pass runs, and for good by the stop
  std::shared_ptr<ComOrvaneJobController> jobController_;
  std::optional<struct timespec> daemonLockDate_;
  bool restarting_ = false;
  bool running_ = false;
  std::unique_ptr<SigWaiter> sigWaiter_;
  std::unique_ptr<InputIdleLoopSource> inputSource_;
  std::unique_ptr<BusService> controlService_;
  /// The lines about refused posts and calls, one a minute for each sender.
  RefusalLog refusals_{mainRunLoop()};
};

}  // namespace tolvern
