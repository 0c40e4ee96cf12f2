/*
 * Presents the stored jobs as a table for a Qt view, and sorts and filters it. setJobs turns each
 * job into a row once; what is running now and how each last try ended arrive separately, in maps
 * keyed by job id that are looked up whenever a cell is drawn. A run under way takes precedence
 * over the result of an earlier try. Sorting uses separate keys instead of the shown text, and the
 * proxy at the end reads those keys and the row summaries. Ticking a job is handed to a callback
 * and does not change the row.
 */
#include "frontend/settings/job_table_model.h"

#include <QBrush>
#include <QGuiApplication>
#include <QPalette>

#include <algorithm>

#include "frontend/settings/text_colors.h"

#include "jobs/scheduled_job.h"
#include "platform/calendar_date.h"

namespace tolvern::settings {

// A job that cannot be read and one whose start is still the reference instant both give "never".
// The end is left out when it is unset or lies before the start, so such a run shows its start
// alone.
std::string lastRunText(const Value& job) {
  std::unique_ptr<ComOrvaneScheduledJob> record = ComOrvaneScheduledJob::initFromDictionary(job);
  if (!record) return "never";
  CalendarDate start = record->lastRunDateMerged();
  if (isReferenceInstant(start)) return "never";
  CalendarDate end = record->lastRunEndDate();
  std::string text = frontend::shortDateText(start);
  if (end < start || isReferenceInstant(end)) return text;
  std::string endText = frontend::shortDateText(end);
  // Relies on shortDateText giving ten characters of date, one separator and then the time. For a
  // run from "2024-03-05 14:02" to "2024-03-05 16:30" the end is cut to "16:30", giving
  // "2024-03-05 14:02 – 16:30"; a run past midnight keeps both dates.
  if (endText.compare(0, 10, text, 0, 10) == 0) endText = endText.substr(11);
  if (endText != text) text += " – " + endText;
  return text;
}

// Drops the date when it is today's, by the same ten-character rule as in lastRunText: "2024-03-05
// 14:02" reads "14:02" on that day and in full from the next day on.
std::string sinceText(const CalendarDate& date) {
  std::string text = frontend::shortDateText(date);
  std::string today = frontend::shortDateText(CalendarDate::date());
  return text.compare(0, 10, today, 0, 10) == 0 ? text.substr(11) : text;
}

JobTableModel::JobTableModel(QObject* parent) : QAbstractTableModel(parent) {}

// The reset makes views drop their indexes, so the rows may change in number and order. The
// activity and last tries are left alone: they are found by job id, not by row, and still fit the
// new rows.
void JobTableModel::setJobs(const Array& jobs) {
  beginResetModel();
  rows_.clear();
  // Taken once, so that all rows are judged due or overdue against the same instant.
  CalendarDate now = CalendarDate::date();
  for (const Value& job : jobs) rows_.push_back({frontend::summarizeJob(job, now), lastRunText(job)});
  endResetModel();
}

// An unchanged map returns early and spares the views a redraw. Otherwise the whole table is
// announced, because a run under way changes the Last Run and Next Due cells as well as Status.
void JobTableModel::setActivity(std::map<std::string, JobActivity> activity) {
  if (activity == activity_) return;
  activity_ = std::move(activity);
  if (!rows_.empty())
    emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, ColumnCount - 1));
}

void JobTableModel::setLastTries(std::map<std::string, frontend::RunRow> lastTries) {
  lastTries_ = std::move(lastTries);
  // With no rows the last index would be row -1, which is not a valid range to announce.
  if (!rows_.empty())
    emit dataChanged(index(0, Status), index(static_cast<int>(rows_.size()) - 1, Status));
}

// The pointer leads into lastTries_ and holds only until setLastTries replaces the map. A job
// without a recorded try gives null.
const frontend::RunRow* JobTableModel::failedStartOf(const Row& row) const {
  auto it = lastTries_.find(row.summary.id);
  return it != lastTries_.end() && it->second.result == frontend::RunResult::CouldNotStart
             ? &it->second
             : nullptr;
}

const frontend::RunRow* JobTableModel::wentWrongOf(const Row& row) const {
  auto it = lastTries_.find(row.summary.id);
  return it != lastTries_.end() && frontend::runWentWrong(it->second.result) ? &it->second
                                                                             : nullptr;
}

// For callers that have only a row number: one outside the table, such as -1, gives null. A job
// that is running, stopping or paused also gives null, since its current run supersedes the failed
// try.
const frontend::RunRow* JobTableModel::failedStart(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  return activity(row) ? nullptr : failedStartOf(rows_[static_cast<size_t>(row)]);
}

// Null means either no such row or no run under way. The pointer is good only until the next
// setActivity that brings a change.
const JobActivity* JobTableModel::activity(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  auto it = activity_.find(rows_[static_cast<size_t>(row)].summary.id);
  return it == activity_.end() ? nullptr : &it->second;
}

// Qt asks this for cells too; a valid parent has no rows, which keeps the model a flat table.
int JobTableModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int JobTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

// The first match wins: a run under way, a start that failed, a last run that went wrong, overdue,
// due, and otherwise an empty cell. sortKey ranks the states in a matching order, so a change here
// belongs there too.
QString JobTableModel::statusText(const Row& row) const {
  auto it = activity_.find(row.summary.id);
  if (it == activity_.end()) {
    if (failedStartOf(row)) return QStringLiteral("Could not start");
    // A last run that went wrong shows until a run goes well.
    if (const frontend::RunRow* wrong = wentWrongOf(row)) {
      QString word = QString::fromUtf8(frontend::runResultName(wrong->result));
      return word.left(1).toUpper() + word.mid(1);
    }
    if (row.summary.overdue) return QStringLiteral("Overdue");
    return row.summary.dueNow ? QStringLiteral("Due") : QString();
  }
  const JobActivity& a = it->second;
  switch (a.state) {
    case JobActivity::State::Running:
      return QStringLiteral("Running since %1").arg(QString::fromStdString(sinceText(a.started)));
    case JobActivity::State::Stopping: return QStringLiteral("Stopping");
    // Paused leaves the switch for the reasons below; a reason that is neither of the two known
    // ones shows as plain "Paused".
    case JobActivity::State::Paused: break;
  }
  if (a.pausedBecause == kPausedOnBattery) return QStringLiteral("Paused: on battery");
  if (a.pausedBecause == kPausedUserActive) return QStringLiteral("Paused: computer in use");
  return QStringLiteral("Paused");
}

QString JobTableModel::statusTip(const Row& row) const {
  auto it = activity_.find(row.summary.id);
  if (it == activity_.end()) {
    const frontend::RunRow* failed = failedStartOf(row);
    if (!failed && row.summary.overdue)
      return QString::fromStdString(
          "Due for " + std::to_string(row.summary.limits.deadline().value_or(0)) +
          " days or more, past its deadline: it runs without waiting for the computer to be idle");
    if (const frontend::RunRow* wrong = failed ? nullptr : wentWrongOf(row))
      return QString::fromStdString("Last run at " + frontend::shortDateText(wrong->start) + ": " +
                                    frontend::runResultText(*wrong));
    // A job that is merely due, or has nothing to report, gets no tip.
    if (!failed) return {};
    // "could not start: <why>", as the history says it.
    std::string why = frontend::runResultText(*failed);
    why = why.substr(std::min(why.size(), why.find(": ") + 2));
    return QString::fromStdString("Could not start at " + frontend::shortDateText(failed->start) +
                                  (why.empty() ? "" : ": " + why));
  }
  const JobActivity& a = it->second;
  std::string tip = "Started " + frontend::shortDateText(a.started) + " by " + frontend::runnerText(a);
  // Names the same two reasons as statusText; with another one the tip says "held back" and no
  // more.
  if (a.state == JobActivity::State::Paused)
    tip += a.pausedBecause == kPausedOnBattery    ? "; held back: the computer runs on battery power"
           : a.pausedBecause == kPausedUserActive ? "; held back: the computer is in use"
                                                  : "; held back";
  if (a.state == JobActivity::State::Stopping) tip += "; asked to stop";
  return QString::fromStdString(tip);
}

// Roles with an answer of their own are dealt with first; after them only the display and
// accessible texts go on to the switch over the columns.
QVariant JobTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& row = rows_[static_cast<size_t>(index.row())];
  const JobSummary& s = row.summary;
  if (role == Qt::CheckStateRole && index.column() == Enabled)
    return s.enabled ? Qt::Checked : Qt::Unchecked;
  if (role == Qt::ToolTipRole) {
    switch (index.column()) {
      // The whole name, which the column may cut, and what it runs.
      case Name:
        return QString::fromStdString(
            s.name + "\n" + s.command +
            (s.managedBy ? "\nManaged by " + *s.managedBy + ": it can be changed only there" : ""));
      case Status: return statusTip(row);
      default: return {};
    }
  }
  if (role == kSortRole) return sortKey(row, index.column());
  // The problem colour is held back while the job has a run under way, because the cell then
  // speaks of that run and not of the earlier result.
  if (role == Qt::ForegroundRole && index.column() == Status && !activity_.count(s.id) &&
      wentWrongOf(row))
    return QBrush(problemTextColor(QGuiApplication::palette()));
  // An empty value leaves the view at its default. This also keeps check boxes out of the other
  // columns, which fall through to here when asked for a check state.
  if (role != Qt::DisplayRole && role != Qt::AccessibleTextRole) return {};
  switch (index.column()) {
    // A managed job says so where its name is; it sorts as the name alone.
    case Name:
      return s.managedBy ? QStringLiteral("%1 (managed)").arg(QString::fromStdString(s.name))
                         : QString::fromStdString(s.name);
    case Schedule: return QString::fromStdString(s.schedule);
    // A run under way is no last run, and the next is due only after it.
    case LastRun:
      return activity_.count(s.id) && !s.lastRun ? QStringLiteral("none before this run")
                                                  : QString::fromStdString(row.lastRun);
    case NextDue:
      return activity_.count(s.id) ? QStringLiteral("after this run")
                                   : QString::fromStdString(s.nextDue);
    case Enabled:
      // The check box already shows the state, so the visible text stays empty and only assistive
      // tools get the word.
      return role == Qt::AccessibleTextRole ? QString(s.enabled ? "enabled" : "disabled") : QString();
    case Idle:
      return s.waitForIdle ? QString::fromStdString("after " + durationText(s.idleTime))
                           : QStringLiteral("no");
    case Battery: return s.runOnBattery ? QStringLiteral("runs") : QStringLiteral("waits");
    case Status: return statusText(row);
  }
  return {};
}

QVariant JobTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal) return {};
  // Titles and tips are read by column number, so both arrays must follow the order of the columns
  // and have an entry for each; a new column needs one in both.
  static const char* const kTitles[] = {"Name",    "Schedule", "Last Run",   "Next Due",
                                        "Enabled", "Waits for Idle", "On Battery", "Status"};
  static const char* const kTips[] = {
      "The job's name; the tip of a row shows it whole, with the job's command line",
      "When the job is due",
      "When the last run started and ended",
      "The next day the schedule calls for a run",
      "Only enabled jobs run on their schedule",
      "The job waits until the computer has not been used for this long",
      "Whether the job runs while the computer runs on battery, or waits for mains power",
      "Running, paused (held back on battery or while the computer is in use), stopping, due now, "
      "overdue (past its deadline, it no longer waits for the computer to be idle), or could not "
      "start at its last try (its tip says why)",
  };
  if (section < 0 || section >= ColumnCount) return {};
  if (role == Qt::DisplayRole) return QString(kTitles[section]);
  if (role == Qt::ToolTipRole) return QString(kTips[section]);
  return {};
}

// Gives numbers for dates, waits and states, so that they sort by value and not as text; within a
// column the keys stay comparable with each other.
QVariant JobTableModel::sortKey(const Row& row, int column) const {
  const JobSummary& s = row.summary;
  // Never first among the last runs, due now first among the next.
  constexpr double kEarliest = -1e18, kLatest = 1e18;
  switch (column) {
    case Name: return QString::fromStdString(s.name);
    case Schedule: return QString::fromStdString(s.schedule);
    case LastRun: return s.lastRun ? s.lastRun->timeIntervalSinceReferenceDate() : kEarliest;
    case NextDue:
      // Ascending, the column runs: due now (-1e18), the dated days, enabled jobs without a known
      // day (2.5e17), jobs under way (5e17), and last those that are disabled or whose text begins
      // with "never" (1e18).
      if (activity_.count(s.id)) return kLatest / 2;  // after this run
      if (s.dueNow) return kEarliest;
      if (s.nextDueDay) return s.nextDueDay->timeIntervalSinceReferenceDate();
      return s.enabled && s.nextDue.rfind("never", 0) != 0 ? kLatest / 4 : kLatest;
    case Enabled: return s.enabled ? 1 : 0;
    // -1 puts the jobs that do not wait before those with any wait, even one of 0.
    case Idle: return s.waitForIdle ? s.idleTime : -1;
    case Battery: return s.runOnBattery ? 1 : 0;
    case Status: {
      auto it = activity_.find(s.id);
      // Continues the numbers of the active states below: 0 to 2 are running, stopping and paused,
      // then 3 went wrong, 4 overdue, 5 due and 6 nothing to tell.
      if (it == activity_.end()) return wentWrongOf(row) ? 3 : s.overdue ? 4 : s.dueNow ? 5 : 6;
      switch (it->second.state) {
        case JobActivity::State::Running: return 0;
        case JobActivity::State::Stopping: return 1;
        case JobActivity::State::Paused: return 2;
      }
      return 4;
    }
  }
  return {};
}

JobSortFilter::JobSortFilter(JobTableModel* jobs, QObject* parent)
    : QSortFilterProxyModel(parent), jobs_(jobs) {
  setSourceModel(jobs);
  // Without this the proxy would compare the display texts. The two settings after it matter for
  // the name and schedule columns, whose keys are strings.
  setSortRole(JobTableModel::kSortRole);
  setSortCaseSensitivity(Qt::CaseInsensitive);
  setSortLocaleAware(true);
}

void JobSortFilter::setFilterText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  invalidateFilter();
}

// The row is one of the source model, not of the sorted view, so it can be passed to summary() as
// it is. The text may occur anywhere in the name, schedule or command, in either case; the other
// columns are not searched.
bool JobSortFilter::filterAcceptsRow(int row, const QModelIndex& parent) const {
  if (text_.isEmpty() || parent.isValid()) return true;
  const JobSummary& s = jobs_->summary(row);
  for (const std::string* field : {&s.name, &s.schedule, &s.command})
    if (QString::fromStdString(*field).contains(text_, Qt::CaseInsensitive)) return true;
  return false;
}

Qt::ItemFlags JobTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  // A managed job is switched on and off in its file only.
  if (index.column() == Enabled && index.row() < static_cast<int>(rows_.size()) &&
      !rows_[static_cast<size_t>(index.row())].summary.managedBy)
    f |= Qt::ItemIsUserCheckable;
  return f;
}

// Reports the wish and leaves rows_ as it is, so the box shows the new state only once setJobs
// brings the changed job. Without a handler the edit is refused.
bool JobTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::CheckStateRole || index.column() != Enabled || !enabledHandler_) return false;
  enabledHandler_(index.row(), value.toInt() == Qt::Checked);
  return true;
}

}  // namespace tolvern::settings
