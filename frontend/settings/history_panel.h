// The run history: every stored entry with its date, filtered by job and by
// text, and the history's expiry setting (stored with the configuration).
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "frontend/frontend.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSortFilterProxyModel;
class QSpinBox;
class QStandardItemModel;
class QTableView;

namespace tolvern::settings {

class HistoryFilter;

class HistoryPanel : public QWidget {
 public:
  explicit HistoryPanel(QWidget* parent = nullptr);

  /// Shows `history`; the expiry fields follow it unless the person changed
  /// them since the last store.
  void setHistory(const frontend::StoredHistory& history);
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

  /// Rows shown after filtering (for tests and the count line).
  int visibleRows() const;
  QString visibleMessage(int row) const;

  QComboBox* jobFilter;
  QLineEdit* textFilter;
  QTableView* table;
  QCheckBox* expireBox;
  QSpinBox* expireDaysBox;

 private:
  void updateCount();

  QStandardItemModel* model_;
  HistoryFilter* filter_;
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
