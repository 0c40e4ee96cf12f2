#include "frontend/settings/history_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QSortFilterProxyModel>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTableView>
#include <QVBoxLayout>

#include "frontend/job_summary.h"

namespace tolvern::settings {

bool historyMessageIsAbout(const std::string& message, const std::string& name) {
  if (name.empty()) return false;
  if (message == "Starting job " + name) return true;
  return message.size() > name.size() && message.compare(0, name.size(), name) == 0 &&
         message[name.size()] == ' ';
}

class HistoryFilter : public QSortFilterProxyModel {
 public:
  using QSortFilterProxyModel::QSortFilterProxyModel;
  void set(std::string job, QString text) {
    job_ = std::move(job);
    text_ = std::move(text);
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

  model_ = new QStandardItemModel(0, 2, this);
  model_->setHorizontalHeaderLabels({QStringLiteral("Date"), QStringLiteral("Message")});
  filter_ = new HistoryFilter(this);
  filter_->setSourceModel(model_);
  table = new QTableView(this);
  table->setObjectName(QStringLiteral("historyTable"));
  table->setAccessibleName(QStringLiteral("Run history"));
  table->setModel(filter_);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setAlternatingRowColors(true);
  table->setWordWrap(false);
  table->setTabKeyNavigation(false);  // Tab leaves; the arrows move between rows
  table->verticalHeader()->hide();
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 8);
  table->horizontalHeader()->setStretchLastSection(true);
  table->horizontalHeader()->setHighlightSections(false);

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
  layout->addWidget(table, 1);
  layout->addLayout(expiry);

  auto refilter = [this] {
    std::string job = jobFilter->currentIndex() > 0 ? jobFilter->currentText().toStdString() : "";
    filter_->set(job, textFilter->text().trimmed());
    updateCount();
  };
  connect(jobFilter, &QComboBox::currentIndexChanged, this, refilter);
  connect(textFilter, &QLineEdit::textChanged, this, refilter);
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

void HistoryPanel::setHistory(const frontend::StoredHistory& history) {
  stored_ = history;
  model_->removeRows(0, model_->rowCount());
  // Newest first: the latest runs are what a person looks for.
  for (auto it = history.entries.rbegin(); it != history.entries.rend(); ++it) {
    auto* date = new QStandardItem(QString::fromStdString(it->date.description().substr(0, 19)));
    auto* message = new QStandardItem(QString::fromStdString(it->message));
    model_->appendRow({date, message});
  }
  table->resizeColumnToContents(0);
  table->setColumnWidth(0, table->columnWidth(0) + 16);
  if (!expiryChanged_) {
    filling_ = true;
    expireBox->setChecked(history.expireEnabled);
    expireDaysBox->setValue(static_cast<int>(std::clamp<int64_t>(history.expireDays, 1, 36500)));
    expireDaysBox->setEnabled(history.expireEnabled);
    filling_ = false;
  }
  updateCount();
}

void HistoryPanel::setJobNames(const std::vector<std::string>& names) {
  QString current = jobFilter->currentIndex() > 0 ? jobFilter->currentText() : QString();
  QSignalBlocker block(jobFilter);
  while (jobFilter->count() > 1) jobFilter->removeItem(1);
  for (const std::string& name : names) jobFilter->addItem(QString::fromStdString(name));
  int again = current.isEmpty() ? 0 : jobFilter->findText(current);
  jobFilter->setCurrentIndex(std::max(0, again));
}

bool HistoryPanel::expireEnabled() const { return expireBox->isChecked(); }
int HistoryPanel::expireDays() const { return expireDaysBox->value(); }
bool HistoryPanel::expiryChanged() const { return expiryChanged_; }
void HistoryPanel::forgetExpiryChange() { expiryChanged_ = false; }

int HistoryPanel::visibleRows() const { return filter_->rowCount(); }
QString HistoryPanel::visibleMessage(int row) const {
  return filter_->index(row, 1).data().toString();
}

void HistoryPanel::updateCount() {
  int shown = filter_->rowCount(), all = model_->rowCount();
  count_->setText(shown == all ? QStringLiteral("%1 entries").arg(all)
                               : QStringLiteral("%1 of %2 entries").arg(shown).arg(all));
}

}  // namespace tolvern::settings
