// The jobs table of the settings window: one row per job of the working
// job list, its columns worked out by frontend/job_summary.h and the
// activity its runner publishes (frontend/running_jobs.h).
#pragma once

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frontend/job_summary.h"
#include "frontend/run_history.h"
#include "frontend/running_jobs.h"
#include "frontend/settings/report_words.h"
#include "platform/value.h"

namespace tolvern::settings {

using frontend::JobActivity;
using frontend::JobSummary;

class JobTableModel : public QAbstractTableModel {
 public:
  enum Column { Name, Schedule, LastRun, NextDue, Enabled, Idle, Battery, Status, ColumnCount };
  /// The role of what a column sorts by: dates as dates, the status by what
  /// a job does (running, stopping, paused, due, nothing).
  static constexpr int kSortRole = Qt::UserRole + 1;

  explicit JobTableModel(QObject* parent = nullptr);

  /// Shows `jobs` (job dictionaries) as of now.
  void setJobs(const Array& jobs);
  void setActivity(std::map<std::string, JobActivity> activity);
  /// What came of each job's last try, by job id (frontend/run_history.h):
  /// a job that could not start shows so, with the reason in its tip, until
  /// a try starts it, and one whose last run failed, was killed or was
  /// interrupted shows that until a run goes well.
  void setLastTries(std::map<std::string, frontend::RunRow> lastTries);
  /// Why the last try of the job in `row` could not start it; none when it
  /// did, or when it has not been tried.
  const frontend::RunRow* failedStart(int row) const;
  /// The activity of the job in `row`; none when it does not run.
  const JobActivity* activity(int row) const;
  const JobSummary& summary(int row) const { return rows_.at(static_cast<size_t>(row)).summary; }
  /// Called when the Enabled box of a row is ticked or cleared.
  void setEnabledHandler(std::function<void(int row, bool enabled)> handler) {
    enabledHandler_ = std::move(handler);
  }

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

 private:
  struct Row {
    frontend::JobSummary summary;
    std::string lastRun;  // "start – end" or "never"
  };
  QString statusText(const Row& row) const;
  const frontend::RunRow* failedStartOf(const Row& row) const;
  /// The last try when it went wrong (failed, killed, interrupted or could
  /// not start).
  const frontend::RunRow* wentWrongOf(const Row& row) const;
  QVariant sortKey(const Row& row, int column) const;
  QString statusTip(const Row& row) const;

  std::vector<Row> rows_;
  std::map<std::string, JobActivity> activity_;
  std::map<std::string, frontend::RunRow> lastTries_;
  std::function<void(int, bool)> enabledHandler_;
};

/// The jobs table as the person sorts and filters it: by any column (by
/// JobTableModel::kSortRole), and to the jobs whose name, schedule or
/// command holds a text. Rows keep the list's order where the sort leaves
/// them equal, and before any sort.
class JobSortFilter : public QSortFilterProxyModel {
 public:
  explicit JobSortFilter(JobTableModel* jobs, QObject* parent = nullptr);
  /// Shows only the jobs that hold `text` (any letter case); "" shows all.
  void setFilterText(const QString& text);
  const QString& filterText() const { return text_; }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override;

 private:
  JobTableModel* jobs_;
  QString text_;
};

/// "2024-05-01 03:15 – 03:17" (the end's date only when it differs), or
/// "never", for a job dictionary's last run.
std::string lastRunText(const Value& job);

/// "10:02" for a time of today, else "2024-05-01 10:02" (local time).
std::string sinceText(const CalendarDate& date);


}  // namespace tolvern::settings
