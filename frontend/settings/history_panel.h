// The run history: one row per run (frontend/run_history.h) with its job,
// start, end, duration, time paused and result, newest first and sortable
// by each column, what went wrong in the problem colour; beside it, on a
// tab of its own, the stored messages with their dates as they are; both
// filtered by job and by text; and the history's expiry setting (stored
// with the configuration).
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "frontend/frontend.h"
#include "frontend/run_history.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSortFilterProxyModel;
class QSpinBox;
class QStandardItemModel;
class QTabWidget;
class QTableView;

namespace tolvern::settings {

class HistoryFilter;
class RunFilter;

class HistoryPanel : public QWidget {
 public:
  explicit HistoryPanel(QWidget* parent = nullptr);

  enum RunColumn { Job, Started, Ended, Duration, Paused, Result, RunColumnCount };

  /// Shows `history`'s messages; the expiry fields follow it unless the
  /// person changed them since the last store.
  void setHistory(const frontend::StoredHistory& history);
  /// Shows `runs` (newest first, as frontend::runHistory() gives them).
  void setRuns(const std::vector<frontend::RunRow>& runs);
  /// The job names offered by the job filter.
  void setJobNames(const std::vector<std::string>& names);
  /// Called when the person changes the expiry setting.
  void setChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

  /// The expiry setting as shown, and whether it differs from the stored.
  bool expireEnabled() const;
  int expireDays() const;
  bool expiryChanged() const;
  /// After a store or a revert: the shown setting is the stored one again.
  void forgetExpiryChange();

  /// Message rows shown after filtering (for tests and the count line).
  int visibleRows() const;
  QString visibleMessage(int row) const;
  /// Run rows shown after filtering and sorting, and their cells.
  int visibleRuns() const;
  QString runCell(int row, int column) const;
  /// Whether the run shown in `row` is marked as one that went wrong.
  bool runMarkedWrong(int row) const;
  /// Shows the runs, with the run `runID` (the run journal's id) shown
  /// whatever the filters held, selected and scrolled to; false when no
  /// row is that run.
  bool showRun(uint64_t runID);
  /// The run journal's id of the run selected; 0 for none.
  uint64_t selectedRun() const;

  QComboBox* jobFilter;
  QLineEdit* textFilter;
  QTabWidget* views;    ///< the runs, the messages
  QTableView* runsTable;
  QTableView* table;    ///< the messages
  QCheckBox* expireBox;
  QSpinBox* expireDaysBox;

 private:
  void updateCount();
  void changeEvent(QEvent* event) override;

  QStandardItemModel* model_;
  HistoryFilter* filter_;
  QStandardItemModel* runsModel_;
  RunFilter* runFilter_;
  std::vector<frontend::RunRow> runs_;
  QLabel* count_;
  frontend::StoredHistory stored_;
  bool expiryChanged_ = false;
  bool filling_ = false;
  std::function<void()> changed_;
};

/// Whether the history message `message` is about the job named `name`:
/// "Starting job NAME", or a message that begins with "NAME " ("NAME
/// completed").
bool historyMessageIsAbout(const std::string& message, const std::string& name);

}  // namespace tolvern::settings
