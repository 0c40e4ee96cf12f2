// What the settings window asks of TolvernTool and of the system, done off
// Qt's main thread through the front-end library.
//
// Two platform workers (frontend/settings/platform_worker.h), each with a
// Frontend of its own: one for the configuration and the service (-r, -w,
// -d, -c, -R, the stored history, the service's state) which also follows
// the notifications of frontend/change_observer.h, and one for running jobs
// now (-x), so that a long run holds up neither storing nor reloading. Every
// result and every notification is handed to the main thread, in order.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "frontend/run_history.h"

namespace tolvern::settings {

class PlatformWorker;

struct BackendOptions {
  /// The tool; empty: frontend::toolPath().
  std::string toolPath;
  /// The bus for the pane link and the notifications; none: the system bus.
  std::optional<std::string> busAddress;
  /// Link names of the two front-ends; none: their defaults (the process's
  /// own "Tolvern<pid>" for the configuration, a name derived from it for
  /// runs, which serve no link).
  std::optional<std::string> linkName;
  bool interactive = true;
};

/// The background service as the window shows it.
struct ServiceState {
  bool daemonRunning = false;
  /// The service's job description says it is switched on.
  bool switchedOn = false;
  /// 0 mains, 1 battery, -1 no battery information.
  int32_t powerSource = -1;
  /// Seconds since the last input; none when it cannot be read.
  std::optional<uint32_t> idleSeconds;
};

/// What a finished command reports.
struct Outcome {
  bool ok = false;
  std::string error;  // a sentence for a person when !ok
};

class SettingsBackend : public QObject {
 public:
  explicit SettingsBackend(BackendOptions options, QObject* parent = nullptr);
  /// Waits for the commands in hand (a job run included) to end.
  ~SettingsBackend() override;

  /// Called on the main thread with the name of each change notification.
  void setChangeHandler(std::function<void(const std::string&)> handler);
  /// False when the bus could not be reached (nothing is followed then).
  bool followingChanges() const { return following_; }

  /// -r: the stored job list.
  void loadJobs(std::function<void(Outcome, Array)> done);
  /// -w: stores `configuration` (its job list and the settings it holds).
  void store(frontend::Configuration configuration, std::function<void(Outcome)> done);
  /// The stored history and its settings, read from the store, and the
  /// runs (frontend/run_history.h).
  void loadHistory(std::function<void(frontend::StoredHistory, std::vector<frontend::RunRow>)> done);
  /// -x: runs the job now; `progress` while it runs (every half second).
  void runJob(std::string jobId, std::function<void()> progress,
              std::function<void(Outcome)> done);
  bool running() const { return runsInHand_ > 0; }
  /// -k: stops the job that runs now (whoever runs it), until its run ends.
  void stopJob(std::string jobId, std::function<void(Outcome)> done);
  /// -d.
  void setServiceState(bool on, std::function<void(Outcome)> done);
  /// -R.
  void repair(std::function<void(Outcome)> done);
  /// -c: the report's lines.
  void statusReport(std::function<void(Outcome, std::vector<std::string>)> done);
  /// Whether the daemon runs, the switch, power and idle time.
  void serviceState(std::function<void(ServiceState)> done);

 private:
  BackendOptions options_;
  std::unique_ptr<PlatformWorker> config_;
  std::unique_ptr<PlatformWorker> runs_;
  // Owned here, used only on their workers' threads.
  std::unique_ptr<frontend::Frontend> configFrontend_;
  std::unique_ptr<frontend::Frontend> runFrontend_;
  struct Observer;
  std::unique_ptr<Observer> observer_;
  std::function<void(const std::string&)> changeHandler_;
  bool following_ = false;
  int runsInHand_ = 0;  // main thread
};

/// Reads the service's state now, on the calling thread (the worker's).
ServiceState readServiceState();

}  // namespace tolvern::settings
