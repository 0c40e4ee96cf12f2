// The front-end library: what a person's front-end (tolvernctl on a
// terminal, tolvern-settings on a desktop) needs to drive TolvernTool.
//
// A Frontend holds the configuration in memory (configuration()), serves it
// on the pane link while the tool runs, obtains the administrator
// authorization once for the commands that need it, starts the tool with
// the documented options and turns its exit status into a result with a
// sentence for a person. Reading the stored history needs no tool: the
// store is readable by everyone.
//
//   Frontend frontend;
//   std::string error;
//   if (!frontend.loadJobs(&error)) ...            // TolvernTool -r
//   Array& jobs = *frontend.configuration().jobs;   // edit (frontend/job_edit.h)
//   if (!frontend.storeConfiguration(&error)) ...  // TolvernTool -w
//
// Every operation blocks the calling thread until the tool has ended,
// running that thread's run loop meanwhile (platform/run_loop.h); a desktop
// front-end calls them from a worker thread, one Frontend per thread. To
// follow changes made by others, observe the notifications of
// frontend/change_observer.h.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frontend/admin_authorization.h"
#include "frontend/pane_configuration.h"
#include "frontend/tool_runner.h"
#include "platform/calendar_date.h"

namespace tolvern::frontend {

struct FrontendOptions {
  /// The tool to start; empty: toolPath().
  std::string toolPath;
  /// The bus the pane link is served on, as a D-Bus address; none: the
  /// system bus (where the tool looks).
  std::optional<std::string> busAddress;
  /// The link name; none: a fresh one (PaneServer::freshLinkName()).
  std::optional<std::string> linkName;
  /// Whether the administrator may be asked for a password.
  bool interactive = true;
};

/// One entry of the stored job history.
struct HistoryEntry {
  CalendarDate date;
  std::string message;
};

/// The history and its settings as stored.
struct StoredHistory {
  std::vector<HistoryEntry> entries;  // oldest first
  bool expireEnabled = true;
  int64_t expireDays = 90;
};

/// The product's settings as stored (jobs/product_settings.h).
struct StoredSettings {
  bool notifyOnFailure = true;
  /// The run metrics' textfile as the machine names it; empty for none.
  std::string metricsFile;
  /// Whether that is the default place (nothing stored).
  bool metricsFileIsDefault = true;
};

class Frontend {
 public:
  explicit Frontend(FrontendOptions options = {});
  ~Frontend();
  Frontend(const Frontend&) = delete;
  Frontend& operator=(const Frontend&) = delete;

  /// The configuration served to the tool; loadJobs() fills its job list.
  Configuration& configuration() { return configuration_; }
  const std::string& toolPath() const { return toolPath_; }

  /// -r: replaces configuration().jobs by the stored job list.
  bool loadJobs(std::string* error);
  /// -w (authorized): stores configuration(); a running daemon takes the
  /// new job list in place. Of a job list loaded by loadJobs() only what
  /// changed since is stored (configuration().jobsAsRead), so changes made
  /// meanwhile by others to other jobs or keys stay.
  /// Then posts "ORVN Tolvern Prefs Upated" (the tool's -w announces
  /// nothing), so that other front-ends showing the jobs reload them.
  bool storeConfiguration(std::string* error);
  /// What a command that needs the administrator authorization checks
  /// first: that the tool can act as root, and the authorization itself
  /// (asked for now when none is held). A front-end calls it to be told of a
  /// refusal before it says that anything happens; the command then uses
  /// what it obtained.
  bool prepareAuthorized(std::string* error);
  /// -x (authorized): runs the job with id `jobId` now, whatever its
  /// schedule; `progress` is called every quarter second while it runs.
  bool runJob(const std::string& jobId, const std::function<void()>& progress,
              std::string* error);
  /// -k (authorized): stops the job with id `jobId` that runs now, whoever
  /// runs it, and waits until its run has ended.
  bool stopJob(const std::string& jobId, std::string* error);
  /// -d (authorized): switches the background service on or off.
  bool setServiceState(bool on, std::string* error);
  /// -R (authorized): repairs the installation with privileges.
  bool repair(std::string* error);
  /// -S (authorized, root): installs and repairs the tool.
  bool install(std::string* error);
  /// -c: the status report's lines, without the log prefix.
  std::optional<std::vector<std::string>> statusReport(std::string* error);

  /// The stored history and its settings, read from the store itself.
  static StoredHistory readStoredHistory();
  /// The stored product settings, read from the store itself; a value of
  /// the wrong kind counts as its default.
  static StoredSettings readStoredSettings();

  /// The authorization handed to the tool (obtained at the first command
  /// that needs it).
  AdminAuthorization& authorization() { return authorization_; }
  /// The last tool run (its output and log lines).
  const ToolResult& lastResult() const { return lastResult_; }
  /// Passes each chunk of the tool's log output on as it arrives.
  void setLogOutputHandler(std::function<void(const std::string&)> handler) {
    logOutput_ = std::move(handler);
  }

 private:
  bool run(std::vector<std::string> arguments, bool authorized, bool servePane, std::string input,
           const std::function<void()>& progress, std::string* error);
  bool ensureServing(std::string* error);
  bool ensureRoot(std::string* error) const;
  void explainUnprivilegedFailure(std::string* error) const;
  void announceStoredChange();

  FrontendOptions options_;
  std::string toolPath_;
  Configuration configuration_;
  ConfigurationPane pane_;
  std::unique_ptr<PaneServer> server_;
  AdminAuthorization authorization_;
  ToolResult lastResult_;
  std::function<void(const std::string&)> logOutput_;
};

}  // namespace tolvern::frontend
