/*
 * Shows a job history as two tables, the runs and the raw messages, behind one job filter and one
 * text filter, with the expiry setting below. Each table reads a source model through its own
 * filter proxy: the setters refill the source models, while the filter widgets only change what
 * the proxies let through. The row accessors count in proxy rows, so they follow the filtering and
 * sorting on screen. Edits to the expiry are compared with the stored history, and an unsaved edit
 * survives a refill.
 */
#include "frontend/settings/history_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTabWidget>
#include <QTableView>
#include <QVBoxLayout>

#include "frontend/job_summary.h"
#include "frontend/settings/column_sizer.h"
#include "frontend/settings/job_table_model.h"
#include "frontend/settings/text_colors.h"

namespace tolvern::settings {

// The start message must match whole; any other message must begin with the name and a space. So
// "Week" does not claim "Weekly completed", where an "l" follows. The size is compared first,
// which keeps the character after the name within the message. An empty name matches nothing.
bool historyMessageIsAbout(const std::string& message, const std::string& name) {
  if (name.empty()) return false;
  if (message == "Starting job " + name) return true;
  return message.size() > name.size() && message.compare(0, name.size(), name) == 0 &&
         message[name.size()] == ' ';
}

// Lets a message through when it is about the chosen job and the text occurs in its message or its
// date. An empty job or an empty text sets no condition.
class HistoryFilter : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  void set(std::string job, QString text) {
    job_ = std::move(job);
    text_ = std::move(text);
    // Without this the proxy would keep the rows it chose for the previous job and text.
    invalidateFilter();
  }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    QModelIndex date = sourceModel()->index(row, 0, parent);
    QModelIndex message = sourceModel()->index(row, 1, parent);
    QString text = message.data().toString();
    if (!job_.empty() && !historyMessageIsAbout(text.toStdString(), job_)) return false;
    if (text_.isEmpty()) return true;
    return text.contains(text_, Qt::CaseInsensitive) ||
           date.data().toString().contains(text_, Qt::CaseInsensitive);
  }

 private:
  std::string job_;
  QString text_;
};

namespace {

// What a run column sorts by: the time itself for dates and durations.
constexpr int kSortRole = Qt::UserRole + 1;
// Kept on the Job cell, so a run can be found again wherever sorting and filtering have moved its
// row.
constexpr int kRunIDRole = Qt::UserRole + 2;

// The first 19 characters hold the date and the time to the second, as in "2026-01-13 14:37:30";
// the zone after them is dropped.
QString dateCell(const CalendarDate& date) {
  return QString::fromStdString(date.description().substr(0, 19));
}

// The look and keyboard behaviour both tables share. The stretched last section set here lasts
// only until a ColumnSizer takes the table over.
QTableView* historyTable(QWidget* parent, const QString& name, const QString& accessible) {
  auto* view = new QTableView(parent);
  view->setObjectName(name);
  view->setAccessibleName(accessible);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  view->setAlternatingRowColors(true);
  view->setWordWrap(false);
  view->setTabKeyNavigation(false);  // Tab leaves; the arrows move between rows
  view->verticalHeader()->hide();
  view->verticalHeader()->setDefaultSectionSize(view->fontMetrics().height() + 8);
  view->horizontalHeader()->setStretchLastSection(true);
  view->horizontalHeader()->setHighlightSections(false);
  return view;
}

}  // namespace

// The runs of the job chosen (by name) that hold the text in any column.
class RunFilter : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  void set(std::string job, QString text) {
    job_ = QString::fromStdString(job);
    text_ = std::move(text);
    invalidateFilter();
  }

 protected:
  bool filterAcceptsRow(int row, const QModelIndex& parent) const override {
    // The job must equal the cell's whole text, since the runs have a column for the name and need
    // no guess from a message.
    if (!job_.isEmpty() &&
        sourceModel()->index(row, HistoryPanel::Job, parent).data().toString() != job_)
      return false;
    if (text_.isEmpty()) return true;
    // The search reads the display texts, so it finds what the cells show, not the numbers they
    // sort by.
    for (int column = 0; column < HistoryPanel::RunColumnCount; ++column)
      if (sourceModel()->index(row, column, parent).data().toString().contains(text_, Qt::CaseInsensitive))
        return true;
    return false;
  }

 private:
  QString job_;
  QString text_;
};

// The order matters in places: a table gets its model before its ColumnSizer, which connects to
// that model, and the filter and expiry handlers are connected last, when the widgets they use
// exist.
HistoryPanel::HistoryPanel(QWidget* parent) : QWidget(parent) {
  jobFilter = new QComboBox(this);
  jobFilter->setObjectName(QStringLiteral("historyJobFilter"));
  jobFilter->setAccessibleName(QStringLiteral("Show the history of"));
  jobFilter->addItem(QStringLiteral("All jobs"));
  jobFilter->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  textFilter = new QLineEdit(this);
  textFilter->setObjectName(QStringLiteral("historyTextFilter"));
  textFilter->setAccessibleName(QStringLiteral("Search the history"));
  textFilter->setPlaceholderText(QStringLiteral("Search"));
  textFilter->setClearButtonEnabled(true);

  runsModel_ = new QStandardItemModel(0, RunColumnCount, this);
  runsModel_->setHorizontalHeaderLabels({QStringLiteral("Job"), QStringLiteral("Started"),
                                         QStringLiteral("Ended"), QStringLiteral("Duration"),
                                         QStringLiteral("Paused"), QStringLiteral("Result")});
  runFilter_ = new RunFilter(this);
  runFilter_->setSourceModel(runsModel_);
  // Sorting by the display text would put a duration of 100 seconds among the texts that begin
  // alike; the separate role compares the numbers.
  runFilter_->setSortRole(kSortRole);
  runsTable = historyTable(this, QStringLiteral("runsTable"), QStringLiteral("Runs"));
  runsTable->setModel(runFilter_);
  runsTable->setSortingEnabled(true);
  runsTable->sortByColumn(Started, Qt::DescendingOrder);
  // Each column as wide as its title and texts need (a job's whole name);
  // the result takes the rest.
  new ColumnSizer(runsTable, {Result});

  model_ = new QStandardItemModel(0, 2, this);
  model_->setHorizontalHeaderLabels({QStringLiteral("Date"), QStringLiteral("Message")});
  filter_ = new HistoryFilter(this);
  filter_->setSourceModel(model_);
  table = historyTable(this, QStringLiteral("historyTable"), QStringLiteral("History messages"));
  table->setModel(filter_);
  new ColumnSizer(table, {1});

  views = new QTabWidget(this);
  views->setObjectName(QStringLiteral("historyViews"));
  views->setAccessibleName(QStringLiteral("The runs, or the history's messages"));
  views->tabBar()->setAccessibleName(QStringLiteral("Show the runs or the messages"));
  views->addTab(runsTable, QStringLiteral("&Runs"));
  views->addTab(table, QStringLiteral("Messa&ges"));
  // Connected after the tabs are added, because adding the first one changes the current tab and
  // the handler needs the count label, which is made below.
  connect(views, &QTabWidget::currentChanged, this, [this] { updateCount(); });

  count_ = new QLabel(this);
  count_->setForegroundRole(QPalette::PlaceholderText);

  expireBox = new QCheckBox(QStringLiteral("Remove entries older than"), this);
  expireBox->setObjectName(QStringLiteral("historyExpireBox"));
  expireDaysBox = new QSpinBox(this);
  expireDaysBox->setObjectName(QStringLiteral("historyExpireDays"));
  expireDaysBox->setAccessibleName(QStringLiteral("Days the history keeps entries"));
  expireDaysBox->setRange(1, 36500);
  expireDaysBox->setSuffix(QStringLiteral(" days"));

  auto* filters = new QHBoxLayout;
  auto* jobLabel = new QLabel(QStringLiteral("J&ob:"), this);
  jobLabel->setBuddy(jobFilter);
  filters->addWidget(jobLabel);
  filters->addWidget(jobFilter);
  filters->addSpacing(12);
  filters->addWidget(textFilter, 1);

  auto* expiry = new QHBoxLayout;
  expiry->addWidget(expireBox);
  expiry->addWidget(expireDaysBox);
  expiry->addStretch(1);
  expiry->addWidget(count_);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(filters);
  layout->addWidget(views, 1);
  layout->addLayout(expiry);

  auto refilter = [this] {
    // The first entry means all jobs and becomes an empty name. Going by its position keeps it
    // distinct from a job that happens to be called "All jobs".
    std::string job = jobFilter->currentIndex() > 0 ? jobFilter->currentText().toStdString() : "";
    filter_->set(job, textFilter->text().trimmed());
    runFilter_->set(job, textFilter->text().trimmed());
    updateCount();
  };
  connect(jobFilter, &QComboBox::currentIndexChanged, this, refilter);
  connect(textFilter, &QLineEdit::textChanged, this, refilter);
  // The days box follows the check box even while the panel is being filled; only the comparison
  // and the callback are skipped then. As the comparison is with the stored values, changing 30
  // days to 31 and back to 30 counts as no change.
  auto expiryEdited = [this] {
    expireDaysBox->setEnabled(expireBox->isChecked());
    if (filling_) return;
    expiryChanged_ = expireBox->isChecked() != stored_.expireEnabled ||
                     expireDaysBox->value() != stored_.expireDays;
    if (changed_) changed_();
  };
  connect(expireBox, &QCheckBox::toggled, this, expiryEdited);
  connect(expireDaysBox, &QSpinBox::valueChanged, this, expiryEdited);
}

// Replaces the messages and the stored values that later expiry edits are compared with. The two
// expiry widgets are refilled only if the user has not changed them.
void HistoryPanel::setHistory(const frontend::StoredHistory& history) {
  stored_ = history;
  model_->removeRows(0, model_->rowCount());
  // Newest first: the latest runs are what a person looks for.
  for (auto it = history.entries.rbegin(); it != history.entries.rend(); ++it) {
    auto* date = new QStandardItem(QString::fromStdString(it->date.description().substr(0, 19)));
    auto* message = new QStandardItem(QString::fromStdString(it->message));
    model_->appendRow({date, message});
  }
  if (!expiryChanged_) {
    // Setting the widgets fires the same signals as a user's edit; the flag keeps them from being
    // reported as one.
    filling_ = true;
    expireBox->setChecked(history.expireEnabled);
    // The same bounds as the box's range, applied before the value is narrowed to int, so a huge
    // stored number becomes 36500 and does not overflow.
    expireDaysBox->setValue(static_cast<int>(std::clamp<int64_t>(history.expireDays, 1, 36500)));
    expireDaysBox->setEnabled(history.expireEnabled);
    filling_ = false;
  }
  updateCount();
}

// Rebuilds all rows and keeps a copy of the runs, from which a palette change can build them
// again.
void HistoryPanel::setRuns(const std::vector<frontend::RunRow>& runs) {
  runs_ = runs;
  runsModel_->removeRows(0, runsModel_->rowCount());
  // Taken once, so that the durations of all runs still going are measured to the same moment.
  const CalendarDate now = CalendarDate::date();
  const QColor problem = problemTextColor(palette());
  for (const frontend::RunRow& run : runs) {
    // Gives a cell the text it shows and, apart from it, the value its column sorts by.
    auto cell = [](const QString& text, const QVariant& sortKey) {
      auto* item = new QStandardItem(text);
      item->setData(sortKey, kSortRole);
      return item;
    };
    const double start = run.start.timeIntervalSinceReferenceDate();
    // Without a duration the cell stays empty and sorts as -1, below a run that took no time.
    // Otherwise half a second is added before the cut to whole seconds, so 89.5 shows as 90. A
    // pause shorter than one second is left blank but still sorts by its real length.
    std::optional<double> seconds = frontend::runSeconds(run, now);
    const QString result = QString::fromStdString(frontend::runResultText(run));
    QList<QStandardItem*> row = {
        cell(QString::fromStdString(run.jobName), QString::fromStdString(run.jobName)),
        cell(dateCell(run.start), start),
        cell(run.end ? dateCell(*run.end) : QString(),
             run.end ? run.end->timeIntervalSinceReferenceDate() : -1.0),
        cell(seconds ? QString::fromStdString(durationText(static_cast<int64_t>(*seconds + 0.5)))
                     : QString(),
             seconds.value_or(-1)),
        cell(run.pausedSeconds >= 1
                 ? QString::fromStdString(durationText(static_cast<int64_t>(run.pausedSeconds + 0.5)))
                 : QString(),
             run.pausedSeconds),
        cell(result, result)};
    if (frontend::runWentWrong(run.result)) {
      // What went wrong stands out, for the eye and for a screen reader.
      QFont bold = row[Result]->font();
      bold.setBold(true);
      row[Result]->setFont(bold);
      for (QStandardItem* item : row) item->setForeground(problem);
      // The prefix is also what runMarkedWrong looks for, so the two must change together.
      row[Result]->setData(QStringLiteral("went wrong: ") + result, Qt::AccessibleTextRole);
    }
    if (run.fromMessages)
      row[Job]->setToolTip(QStringLiteral("From the history's messages (before the journal of runs)"));
    row[Job]->setData(QVariant::fromValue<qulonglong>(run.runID), kRunIDRole);
    runsModel_->appendRow(row);
  }
  updateCount();
}

// Brings up the runs tab even when the id is not found, in which case the filters and the
// selection stay as they were.
bool HistoryPanel::showRun(uint64_t runID) {
  views->setCurrentWidget(runsTable);
  for (int r = 0; r < runsModel_->rowCount(); ++r) {
    if (runsModel_->item(r, Job)->data(kRunIDRole).toULongLong() != runID) continue;
    // Both filters are cleared before the row is mapped, because a row the proxy hides maps to an
    // invalid index and could not be selected. Their signals refilter at once, so the mapping
    // below already sees the full list.
    jobFilter->setCurrentIndex(0);
    textFilter->clear();
    QModelIndex shown = runFilter_->mapFromSource(runsModel_->index(r, Job));
    runsTable->selectRow(shown.row());
    runsTable->scrollTo(shown);
    return true;
  }
  return false;
}

// Returns 0 when no row is selected. The id is read through the proxy, which passes the role on
// from the source model.
uint64_t HistoryPanel::selectedRun() const {
  const QModelIndexList rows = runsTable->selectionModel()->selectedRows(Job);
  if (rows.isEmpty()) return 0;
  return rows.front().data(kRunIDRole).toULongLong();
}

void HistoryPanel::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The colour of what went wrong follows the palette.
  if (event->type() == QEvent::PaletteChange) setRuns(std::vector<frontend::RunRow>(runs_));
}

void HistoryPanel::setJobNames(const std::vector<std::string>& names) {
  // The choice is remembered by name, since its position can shift when the list is rebuilt.
  QString current = jobFilter->currentIndex() > 0 ? jobFilter->currentText() : QString();
  QSignalBlocker block(jobFilter);
  while (jobFilter->count() > 1) jobFilter->removeItem(1);
  for (const std::string& name : names) jobFilter->addItem(QString::fromStdString(name));
  // findText gives -1 for a name no longer in the list, and the maximum turns that into the first
  // entry.
  int again = current.isEmpty() ? 0 : jobFilter->findText(current);
  jobFilter->setCurrentIndex(std::max(0, again));
}

bool HistoryPanel::expireEnabled() const { return expireBox->isChecked(); }
int HistoryPanel::expireDays() const { return expireDaysBox->value(); }
bool HistoryPanel::expiryChanged() const { return expiryChanged_; }
// From here on the next setHistory fills the expiry widgets from the stored values again.
void HistoryPanel::forgetExpiryChange() { expiryChanged_ = false; }

int HistoryPanel::visibleRows() const { return filter_->rowCount(); }
QString HistoryPanel::visibleMessage(int row) const {
  return filter_->index(row, 1).data().toString();
}

int HistoryPanel::visibleRuns() const { return runFilter_->rowCount(); }
QString HistoryPanel::runCell(int row, int column) const {
  return runFilter_->index(row, column).data().toString();
}
bool HistoryPanel::runMarkedWrong(int row) const {
  return runFilter_->index(row, Result).data(Qt::AccessibleTextRole).toString().startsWith("went wrong");
}

// Counts the table of the current tab. With 3 of 12 runs let through the label reads "3 of 12
// runs", and with nothing hidden just "12 runs".
void HistoryPanel::updateCount() {
  const bool runs = views->currentWidget() == runsTable;
  const int shown = runs ? runFilter_->rowCount() : filter_->rowCount();
  const int all = runs ? runsModel_->rowCount() : model_->rowCount();
  const QString what = runs ? QStringLiteral("runs") : QStringLiteral("entries");
  count_->setText(shown == all ? QStringLiteral("%1 %2").arg(all).arg(what)
                               : QStringLiteral("%1 of %2 %3").arg(shown).arg(all).arg(what));
}

}  // namespace tolvern::settings
