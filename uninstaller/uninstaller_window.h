// The uninstaller's main window and its progress sheet: the widgets, their
// layout, and their connections to an UninstallController (its outlets and
// the buttons' actions).
#pragma once

#include <QDialog>
#include <QWidget>

#include "uninstaller/uninstall_controller.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace tolvern {

/// The progress sheet: window-modal over the main window. Neither Escape
/// nor the window's close button ends it while the tool runs; only OK does,
/// once the controller has enabled it.
class ProgressSheet : public QDialog {
 public:
  explicit ProgressSheet(QWidget* parent);
  QLabel* statusField;
  QProgressBar* progressBar;
  QPushButton* OKButton;

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;
  /// Comes down from the top of the main window, as a sheet does.
  void showEvent(QShowEvent* event) override;
};

class UninstallerWindow : public QWidget {
 public:
  UninstallerWindow();
  /// Gives `controller` its outlets and connects the buttons to its actions.
  void connectTo(UninstallController& controller);

  QPushButton* uninstallButton;
  QPushButton* cancelButton;
  ProgressSheet* sheet;

 protected:
  /// Closing the window is Cancel, except while the tool runs.
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  UninstallController* controller_ = nullptr;
};

}  // namespace tolvern
