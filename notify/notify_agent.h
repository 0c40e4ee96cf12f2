// tolvern-notify: the small agent of each person logged in to a desktop
// that tells them when a maintenance job needs their eye. The package
// starts it with every desktop session (an XDG autostart entry); one agent
// serves a session (it holds kAgentBusName on the session bus).
//
// It listens on the system bus for the runners' notices (jobs/job_notice.h)
// and shows each as a desktop notification (notify/desktop_notifier.h); a
// click on one opens the settings window on that run ("tolvern-settings
// --run <run id>"). A newer notice of a job replaces the one still shown.
//
// Trust: any local user can emit a signal on the system bus, so only a
// notice whose sender the bus names as root (the daemon, -X, -x) is shown;
// any other is passed over with one log line. A notice of a kind this agent
// does not know is passed over silently. Nothing is shown while the store's
// "Notify on failure" (jobs/product_settings.h) is false; the store is read
// at each notice, so a change takes effect at once.
//
// The agent ends when its session bus goes away (the session ended).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notify/desktop_notifier.h"
#include "platform/distributed_notification_center.h"
#include "platform/run_loop.h"

namespace tolvern {
class Task;
}

namespace tolvern::notify {

inline constexpr char kAgentBusName[] = "com.orvane.TolvernNotify";
inline constexpr char kSettingsProgram[] = "/usr/bin/tolvern-settings";

class NotifyAgent {
 public:
  struct Options {
    /// The buses (D-Bus addresses); none: the system bus and the person's
    /// session bus.
    std::optional<std::string> systemBus;
    std::optional<std::string> sessionBus;
    /// What a click starts, with "--run <run id>".
    std::string settingsProgram = kSettingsProgram;
  };

  NotifyAgent(RunLoop& loop, Options options);
  ~NotifyAgent();
  NotifyAgent(const NotifyAgent&) = delete;
  NotifyAgent& operator=(const NotifyAgent&) = delete;

  /// Connects to both buses and starts listening. False with *error when
  /// the session bus cannot be had or another agent serves the session; a
  /// system bus not there yet is waited for.
  bool start(std::string* error);
  /// Runs the loop until the session ends.
  void run();

 private:
  void onNotice(const DistributedNotification& notice);
  bool notifying() const;
  void openRun(uint32_t id);

  RunLoop& loop_;
  Options options_;
  DistributedNotificationCenter system_;
  DesktopNotifier desktop_;
  std::map<uint32_t, std::optional<std::string>> shown_;  ///< notification -> run id
  std::map<std::string, uint32_t> shownForJob_;           ///< job id -> notification
  std::vector<std::unique_ptr<Task>> started_;             ///< windows a click opened
};

}  // namespace tolvern::notify
