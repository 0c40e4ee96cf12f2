/*
 * Takes one uninstall from the button press to quitting. uninstall() runs its steps strictly in
 * order (find the tool, show the note, get the authorization, launch, open the sheet), and a step
 * that fails returns before the sheet appears. From then on the toolTask_ callbacks drive the
 * sheet on the main thread: progressNotification() updates it, and taskFinished() writes the
 * outcome and enables OK. OK() and cancel() both end in exit(), which revokes the authorization
 * before terminating. The outlets must be set before uninstall(), which uses them without a null
 * check.
 */
#include "uninstaller/uninstall_controller.h"

#include <math.h>
#include <string.h>

#include <QApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QWidget>

namespace tolvern {
namespace {

// Before the system's password dialog: what it is for. The polkit agent
// asks once; the tool's run as root takes the authorization it gives.
constexpr const char* kNoteTitle = "Uninstall Tolvern";
constexpr const char* kNoteText = "An administrator's password is needed";
constexpr const char* kNoteInformative =
    "The system asks for it next, once: the password of an administrator of this computer.";

void showMessageBox(QWidget* parent, const QString& title, const QString& text,
                    const QString& informativeText, bool warning) {
  // exec() runs a nested event loop, so the caller continues only once the box is dismissed.
  QMessageBox box(warning ? QMessageBox::Warning : QMessageBox::Information, title, text,
                  QMessageBox::Ok, parent);
  box.setInformativeText(informativeText);
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
}

// The signal is tested first because status then holds a signal number, not an exit status:
// {bySignal, 20} must read "ended by signal 20", although 20 as an exit status means cancelled.
QString outcomeText(ToolEnd end) {
  if (end.bySignal) return QStringLiteral("Uninstall failed (ended by signal %1)").arg(end.status);
  if (end.status == kToolCancelledStatus) return QStringLiteral("Uninstall cancelled");
  if (end.status == 0) return QStringLiteral("Uninstall complete");
  return QStringLiteral("Uninstall failed (exit status %1)").arg(end.status);
}

}  // namespace

// The resource lookups go through bundle_, not the parameter, which has been moved from by then.
// Members are initialized in the order the class declares them, so bundle_ must stay declared
// before plistPath_ and scriptPath_.
UninstallController::UninstallController(std::unique_ptr<UninstallAuthorization> authorizer,
                                         Bundle bundle, std::function<void()> terminate)
    : authorizer_(std::move(authorizer)),
      bundle_(std::move(bundle)),
      plistPath_(bundle_.pathForResource("uninstall", "plist")),
      scriptPath_(bundle_.pathForResource("Tolvern", "post_uninstall")),
      terminate_(std::move(terminate)) {
  toolTask_.setEndHandler([this](ToolEnd end) { taskFinished(end); });
  toolTask_.setProgressHandler(
      [this](const DistributedNotification& note) { progressNotification(note); });
  // Reads outlets_ when called, so the outlets may be set after construction.
  alert_ = [this](const QString& title, const QString& text, const QString& informative,
                  bool warning) {
    showMessageBox(outlets_.myWindow, title, text, informative, warning);
  };
}

UninstallController::~UninstallController() = default;

void UninstallController::awakeFromNib() {
  QWidget* window = outlets_.myWindow;
  if (!window) return;
  // Falls back to the primary screen; with no screen at all the window is shown where it is.
  if (QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen()) {
    window->setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, window->size(),
                                            screen->availableGeometry()));
  }
  window->show();
  window->raise();
  window->activateWindow();
}

// With the list missing this gives just "-p"; with only the script missing, "-p", the list and
// "-s".
std::vector<std::string> UninstallController::toolArguments() const {
  // As a nil-terminated list would: the first missing path ends it.
  std::vector<std::string> arguments{"-p"};
  if (!plistPath_) return arguments;
  arguments.push_back(*plistPath_);
  arguments.push_back("-s");
  if (!scriptPath_) return arguments;
  arguments.push_back(*scriptPath_);
  return arguments;
}

void UninstallController::uninstall() {
  // A second press is ignored until the end of the first run has been handed over.
  if (toolTask_.running()) return;
  std::optional<std::string> toolPath = bundle_.pathForAuxiliaryExecutable("UninstallTool");
  if (!toolPath) {
    alert_(QStringLiteral("Uninstall"), QStringLiteral("The uninstall tool is missing."),
           QStringLiteral("“UninstallTool” was not found in %1. Nothing was removed; "
                          "reinstall the uninstaller and try again.")
               .arg(QString::fromStdString(bundle_.bundlePath())),
           true);
    return;
  }
  alert_(QString::fromUtf8(kNoteTitle), QString::fromUtf8(kNoteText),
         QString::fromUtf8(kNoteInformative), false);
  // The password dialog is reached only when no authorization is held yet. A refusal returns
  // without a message, the window unchanged.
  if (!authorizer_->authorized() && !authorizer_->preauthorize()) return;
  AuthorizationExternalForm form;
  if (!authorizer_->externalForm(&form)) return;
  bool launched = launchTool(*toolPath, form);
  // Wiped before the result is looked at, so the stack copy goes on both outcomes. Unlike a plain
  // memset, this call is not optimized away.
  explicit_bzero(&form, sizeof form);
  if (!launched) return;

  // Otherwise taskFinished() could append a message left from an earlier run.
  lastMessage_.clear();
  outlets_.statusField->setText(QStringLiteral("Starting uninstall"));
  outlets_.OKButton->setEnabled(false);
  // open() returns at once, unlike exec(), so the rest of the setup still runs.
  outlets_.progressPanel->open();
  sheetShown_ = true;
  toolTask_.observeProgress();
  outlets_.progressBar->setRange(0, 0);  // indeterminate until the first notification
}

bool UninstallController::launchTool(const std::string& toolPath,
                                     const AuthorizationExternalForm& form) {
  std::string error;
  // The length is given explicitly because the form is binary and may hold zero bytes.
  std::string_view input(reinterpret_cast<const char*>(form.bytes), sizeof form.bytes);
  if (toolTask_.launch(toolPath, toolArguments(), input, &error)) return true;
  alert_(QStringLiteral("Uninstall"), QStringLiteral("The uninstall tool could not be started."),
         QStringLiteral("%1: %2. Nothing was removed.")
             .arg(QString::fromStdString(toolPath), QString::fromStdString(error)),
         true);
  return false;
}

void UninstallController::progressNotification(const DistributedNotification& note) {
  if (!note.senderUid || *note.senderUid != 0 || !note.userInfo) return;
  const Value* percent = note.userInfo->find("Percent");
  // NaN is kept out because fmax() would turn it into 0 and throw the bar back. Other values are
  // clamped, then rounded: -3 gives 0, 41.5 gives 42, 250 gives 100. A notification without a
  // usable percentage leaves the bar as it is.
  if (percent && percent->isNumber() && !isnan(percent->asDouble())) {
    outlets_.progressBar->setRange(0, 100);
    outlets_.progressBar->setValue(int(lround(fmin(fmax(percent->asDouble(), 0), 100))));
  }
  const Value* message = note.userInfo->find("Message");
  if (message && message->isString()) {
    lastMessage_ = QString::fromStdString(message->string());
    showStatus(lastMessage_);
  }
}

void UninstallController::taskFinished(ToolEnd end) {
  // Comes first, so that a notification already queued cannot overwrite the outcome.
  toolTask_.stopObservingProgress();
  // The range is still 0 to 0 when no percentage ever arrived.
  outlets_.progressBar->setRange(0, 100);
  outlets_.progressBar->setValue(100);
  QString outcome = outcomeText(end);
  // The tool's last message goes on a second line, unless it only repeats the outcome.
  if (!lastMessage_.isEmpty() && lastMessage_ != outcome) outcome += "\n" + lastMessage_;
  showStatus(outcome);
  outlets_.OKButton->setEnabled(true);
  outlets_.OKButton->setDefault(true);
  outlets_.OKButton->setFocus();
}

void UninstallController::showStatus(const QString& text) {
  outlets_.statusField->setText(text);
  // The sheet grows to show all of a longer text (never shrinks, so it does
  // not jump while the lines change).
  QDialog* sheet = outlets_.progressPanel;
  if (!sheet->isVisible() || !sheet->layout()) return;
  // Recomputes the layout now, so that the height below is that of the new text.
  sheet->layout()->activate();
  int needed = sheet->hasHeightForWidth() ? sheet->heightForWidth(sheet->width())
                                          : sheet->sizeHint().height();
  // A sheet 120 high that needs 150 grows to 150, and stays there when the next text needs 110.
  if (needed > sheet->height()) sheet->resize(sheet->width(), needed);
}

void UninstallController::OK() {
  if (sheetShown_) outlets_.progressPanel->done(QDialog::Accepted);
  sheetShown_ = false;
  exit();
}

void UninstallController::cancel() { exit(); }

void UninstallController::exit() {
  authorizer_->revokeAuthorization();
  if (terminate_) terminate_();
}

}  // namespace tolvern
