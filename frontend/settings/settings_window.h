// The settings application's main window: the jobs table with the selected
// job's log, the run history, and the background service.
//
// The window edits a working copy of the job list (and the history's expiry
// setting); Apply stores it through the tool's -w, Revert reloads what is
// stored through -r. Changes announced by the tool, the daemon or another
// front-end reload the list, unless the person has changes not applied yet,
// which are never thrown away behind their back: the window then says that
// the stored jobs changed. Apply stores only what the person changed since
// the list was loaded (the tool merges it into the list as stored now), so
// nobody else's change to other jobs or settings is undone; where someone
// else has since changed a setting the person applied, or removed a job
// they changed, the window says so when it next shows the stored list.
// Questions and outcomes go through replaceable functions, so tests can
// answer them.
#pragma once

#include <QMainWindow>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "frontend/settings/settings_backend.h"

class QFrame;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSettings;
class QSplitter;
class QTabWidget;
class QTableView;

namespace tolvern::settings {

class HistoryPanel;
class JobDialog;
class JobSortFilter;
class JobTableModel;

class SettingsWindow : public QMainWindow {
 public:
  /// Asks the person to choose one of `answers` or Cancel (always offered):
  /// the index of the answer chosen, -1 for Cancel. Enter chooses
  /// `defaultAnswer` (-1: Cancel, for a question whose answers lose or stop
  /// something).
  using Question = std::function<int(const QString& title, const QString& text,
                                     const QStringList& answers, int defaultAnswer)>;

  /// `settings` keeps the window's state between starts (not owned; it must
  /// outlive the window).
  SettingsWindow(BackendOptions options, QSettings& settings);
  ~SettingsWindow() override;

  /// Loads the jobs, the history and the service's state.
  void start();
  /// Opens on the History tab with the run `runID` (the run journal's id)
  /// selected, once the history is loaded (as a click on a desktop
  /// notification of the run asks, "--run <id>").
  void showRunWhenLoaded(uint64_t runID);
  void setQuestion(Question question) { question_ = std::move(question); }

  /// The working job list (what Apply stores).
  const Array& jobs() const { return jobs_; }
  bool hasChangesToApply() const;
  /// True while a command of the tool is in hand or queued.
  bool busy() const { return pending_ > 0; }
  /// The last outcome shown to the person ("" when none).
  QString message() const;
  SettingsBackend& backend() { return *backend_; }

  // The actions, as the buttons do them.
  void addJob();
  void editJob();
  void duplicateJob();
  void removeJob();
  void runJobNow();
  void stopJob();
  void apply();
  void revert();
  void switchService();
  void showReport();
  void copyReport();
  void repair();
  void restoreBuiltInJobs();
  /// Selects the job in `row` of jobModel, showing it if the filter hides it.
  void selectJob(int row);

  QTabWidget* tabs;
  QTableView* jobTable;
  /// Every job of the working list, in its order; rows are its rows.
  JobTableModel* jobModel;
  /// The jobs as the table shows them, sorted and filtered.
  JobSortFilter* jobRows;
  QLineEdit* jobFilter;
  QPushButton* addButton;
  QPushButton* editButton;
  QPushButton* duplicateButton;
  QPushButton* removeButton;
  QPushButton* runButton;
  QPushButton* stopButton;
  QLabel* logTitle;
  QPlainTextEdit* logView;
  HistoryPanel* history;
  QLabel* serviceLine;
  QLabel* powerLine;
  QLabel* idleLine;
  QPushButton* switchButton;
  /// "Notify on failure" (jobs/product_settings.h), stored with Apply.
  QCheckBox* notifyBox;
  /// On the Jobs tab while the service is off: that it is, and the way on.
  QFrame* serviceNotice;
  QLabel* serviceNoticeText;
  QPushButton* switchOnButton;
  QPushButton* reportButton;
  QPushButton* copyButton;
  QPushButton* repairButton;
  QPushButton* restoreButton;
  QPlainTextEdit* reportView;
  QPushButton* applyButton;
  QPushButton* revertButton;
  JobDialog* jobDialog;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* makeJobsTab();
  QWidget* makeServiceTab();
  void saveState();
  void restoreState();
  /// Makes the window no larger than its screen leaves free, and moves it
  /// onto it.
  void fitIntoScreen();
  /// Reads the service's state again and again while the Service tab is
  /// shown, and not otherwise.
  void followServiceWhileShown();

  void reloadJobs();
  void reloadHistory();
  void reloadService();
  void onChange(const std::string& name);
  void showJobs(const Array& jobs);
  void markChanged();
  void updateButtons();
  void refreshActivity();
  void refreshLog();
  /// The row in jobModel of the job selected; -1 for none.
  int selectedRow() const;
  void selectFirstShownJob();
  void openDialog(Dictionary job, const QString& title, std::optional<size_t> index);
  void say(const QString& text, bool problem = false);
  /// A question with one answer besides Cancel: true when it was chosen.
  bool confirm(const QString& title, const QString& text, const QString& yes,
               bool yesIsDefault);
  void rememberApplied(const Array& read, const Array& applied);
  QString replacedSince(const Array& stored);
  void begin();
  void end();

  std::unique_ptr<SettingsBackend> backend_;
  QSettings& settings_;
  Question question_;
  /// What the settings of one job were set to by an Apply of this window.
  struct AppliedChange {
    std::string name;
    Dictionary set;
    std::vector<std::string> removedKeys;
  };

  Array jobs_;
  /// The list as loaded, which jobs_ started from.
  Array jobsAsRead_;
  /// By job id, what this window applied and nobody has replaced since.
  std::map<std::string, AppliedChange> applied_;
  bool jobsChanged_ = false;
  /// Apply and Quit: the window closes once the changes are stored.
  bool quitAfterApply_ = false;
  bool loaded_ = false;
  uint64_t runToShow_ = 0;  ///< see showRunWhenLoaded()
  bool storedNotifyOnFailure_ = true;  ///< the setting as last read or stored
  bool notifyChanged() const;
  bool loading_ = false;
  bool loadAgain_ = false;
  std::string runningJobId_;
  bool stopping_ = false;  ///< a stop asked for here is in hand
  std::optional<ServiceState> service_;
  /// The status report as the tool wrote it (the view shows it in words).
  QString rawReport_;
  QWidget* serviceTab_;
  QTimer* serviceRefresh_;
  bool serviceLoading_ = false;
  int pending_ = 0;
  QLabel* message_;
  QSplitter* splitter_;
};

}  // namespace tolvern::settings
