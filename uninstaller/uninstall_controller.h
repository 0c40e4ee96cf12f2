// UninstallController: the uninstaller's window controller.
//
// It removes nothing itself. Asked to uninstall, it finds "UninstallTool" in
// its bundle, warns that a password will be asked for, obtains an
// administrator authorization, starts the tool with the paths of the bundle's
// "uninstall" list and "Tolvern" post-uninstall script, hands it the
// authorization's 32-byte external form on standard input and shows the
// tool's progress in a window-modal sheet until the tool ends.
//
// States: idle (main window) -> authorizing (the note, then the password
// dialog) -> idle again on a refusal, or running (sheet shown, bar
// indeterminate) -> progressing (bar following the tool's notifications) ->
// finished (bar at 100, OK enabled, the outcome followed by the tool's last
// message, which says what was done or what stopped it) -> quit by OK. Cancel
// quits from idle. An authorization once granted is kept until quitting, so
// a second attempt does not ask again.
//
// Progress is taken only from notifications sent by root: the tool runs as
// root, and any local user can send a signal on the system bus.
#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "uninstaller/bundle.h"
#include "uninstaller/tool_runner.h"
#include "uninstaller/uninstall_authorization.h"

class QDialog;
class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace tolvern {

inline constexpr const char* kUninstallRightName = "com.orvane.tolvern.toolrun";
inline constexpr int kToolCancelledStatus = 20;

class UninstallController : public QObject {
 public:
  /// The widgets the controller drives; the window sets them.
  struct Outlets {
    QWidget* myWindow = nullptr;
    QDialog* progressPanel = nullptr;
    QLabel* statusField = nullptr;
    QProgressBar* progressBar = nullptr;
    QPushButton* OKButton = nullptr;
  };
  /// Shows a modal alert and returns when it is dismissed.
  using AlertFunction = std::function<void(const QString& title, const QString& text,
                                           const QString& informativeText, bool warning)>;

  /// Takes the authorization and finds the two resources in `bundle`.
  /// `terminate` ends the application.
  UninstallController(std::unique_ptr<UninstallAuthorization> authorizer, Bundle bundle,
                      std::function<void()> terminate);
  ~UninstallController() override;

  void setOutlets(const Outlets& outlets) { outlets_ = outlets; }
  /// Replaces the modal alert (the default is a QMessageBox).
  void setAlertFunction(AlertFunction alert) { alert_ = std::move(alert); }

  /// Centres the main window and brings it to the front.
  void awakeFromNib();

  // Actions of the window's buttons.
  void uninstall();
  void OK();
  void cancel();
  /// Revokes the authorization and quits.
  void exit();

  /// One progress notification (from the bus).
  void progressNotification(const DistributedNotification& note);
  /// The tool has ended.
  void taskFinished(ToolEnd end);

  /// The arguments the tool is started with: "-p", the list, "-s", the
  /// script, ending before the first resource that is missing.
  std::vector<std::string> toolArguments() const;
  /// True while the tool runs.
  bool toolRunning() const { return toolTask_.running(); }

 private:
  bool launchTool(const std::string& toolPath, const AuthorizationExternalForm& form);
  /// Sets the sheet's status text.
  void showStatus(const QString& text);

  Outlets outlets_;
  std::unique_ptr<UninstallAuthorization> authorizer_;
  Bundle bundle_;
  std::optional<std::string> plistPath_;
  ToolRunner toolTask_;
  std::optional<std::string> scriptPath_;
  std::function<void()> terminate_;
  AlertFunction alert_;
  bool sheetShown_ = false;
  QString lastMessage_;  // the running tool's latest progress text
};

}  // namespace tolvern
