/*
 * Builds the main window with its Jobs, History and Service tabs and ties each to a backend whose
 * commands are answered later, in callbacks on the main thread. The list being edited is jobs_,
 * and jobsAsRead_ keeps it as it was last loaded; edits change the first, then go through
 * markChanged(), and apply() sends both so that the difference can be stored. Notifications reach
 * onChange(), which reloads what they concern, while unapplied edits are kept. pending_ counts
 * commands between begin() and end() and holds back the buttons that must wait. start() has to
 * follow construction, because nothing is loaded before it.
 */
#include "frontend/settings/settings_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QFile>
#include <QFontDatabase>
#include <QFormLayout>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QStyle>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "admin/pane_contract.h"
#include "frontend/job_edit.h"
#include "frontend/running_jobs.h"
#include "frontend/settings/column_sizer.h"
#include "frontend/settings/history_panel.h"
#include "frontend/settings/job_dialog.h"
#include "frontend/settings/job_table_model.h"
#include "frontend/settings/screen_fit.h"
#include "frontend/settings/text_colors.h"
#include "jobs/default_jobs.h"
#include "jobs/job_list_merge.h"
#include "jobs/managed_jobs.h"
#include "jobs/product_settings.h"
#include "jobs/scheduled_job.h"

namespace tolvern::settings {
namespace {

// The end of a log is what a person follows; older output is cut.
constexpr qint64 kLogTailBytes = 256 * 1024;
// How often the Service tab reads the power source and idle time again
// while it is shown.
constexpr int kServiceRefreshMs = 2000;
// The size the window opens at with a font of the usual height (10 points
// at 96 dots per inch); a larger font makes it larger.
constexpr QSize kPreferredSize(980, 640);
// The divisor for the opening size in restoreState(): a font of this height or less gives
// kPreferredSize itself.
constexpr int kPreferredFontHeight = 17;

// The visible text carries an ampersand for the Alt key and sometimes an ellipsis, so assistive
// tools get a plain name of their own.
QPushButton* button(const QString& text, const QString& accessible, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setAccessibleName(accessible);
  b->setAutoDefault(false);
  return b;
}

// Gives "" for an entry that is no dictionary, a missing key and a value that is no string alike,
// so callers can compare without checks but cannot tell these cases from an empty string.
std::string stringAt(const Value& job, const char* key) {
  if (!job.isDictionary()) return "";
  const Value* v = job.dictionary().find(key);
  return v && v->isString() ? v->string() : "";
}

// The end of the log at `path`; when it cannot be read, "" and why in
// `problem`.
QString logText(const std::string& path, QString* problem) {
  QFile file(QString::fromStdString(path));
  // Whether the file exists is asked after the open has failed, to tell a job that has not written
  // a log yet from a log this user may not read.
  if (!file.open(QIODevice::ReadOnly)) {
    *problem = file.exists() ? QStringLiteral("The log cannot be read: %1.").arg(file.errorString())
                             : QStringLiteral("There is no log yet.");
    return QString();
  }
  *problem = QStringLiteral("The log is empty.");
  qint64 size = file.size();
  QString prefix;
  if (size > kLogTailBytes) {
    // With the limit at 262144 bytes, a log of 300000 bytes is read from offset 37856. That offset
    // can fall inside a line, or inside a UTF-8 character, so the rest of that line is dropped
    // before decoding.
    file.seek(size - kLogTailBytes);
    file.readLine();  // from the start of a line
    prefix = QStringLiteral("[… earlier output left out …]\n");
  }
  // A log still being written can have grown since its size was taken; readAll() takes the new
  // output as well, so the text may be a little longer than the limit.
  return prefix + QString::fromUtf8(file.readAll());
}

}  // namespace

// The order matters. updateButtons() touches buttons of every tab, the history panel and the
// notices box, so it runs once all of them exist, and the saved state is restored when there are
// widgets to restore. The window keeps a reference to `settings` and writes to it again in its
// destructor, so the caller's object must outlive the window.
SettingsWindow::SettingsWindow(BackendOptions options, QSettings& settings)
    : backend_(std::make_unique<SettingsBackend>(std::move(options))), settings_(settings) {
  setWindowTitle(QStringLiteral("Tolvern Settings"));
  setObjectName(QStringLiteral("settingsWindow"));
  // Asks a question and gives the index of the chosen answer, or -1 for Cancel, Escape or a closed
  // box. With the answers "Apply and Quit" and "Quit Without Applying" the results are 0, 1 and
  // -1. A default outside the list, such as -1, makes Cancel the button that Enter presses.
  question_ = [this](const QString& title, const QString& text, const QStringList& answers,
                     int defaultAnswer) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Cancel, this);
    std::vector<QPushButton*> buttons;
    for (const QString& answer : answers)
      buttons.push_back(box.addButton(answer, buttons.empty() ? QMessageBox::AcceptRole
                                                              : QMessageBox::DestructiveRole));
    box.setDefaultButton(defaultAnswer >= 0 && defaultAnswer < int(buttons.size())
                             ? buttons[size_t(defaultAnswer)]
                             : static_cast<QPushButton*>(box.button(QMessageBox::Cancel)));
    box.setEscapeButton(QMessageBox::Cancel);
    // exec() runs an event loop of its own, so timers and backend callbacks keep arriving while
    // the box is open.
    box.exec();
    // Cancel is not among `buttons`, so it falls out of the search as -1, as does a box closed
    // without a click.
    auto chosen = std::find(buttons.begin(), buttons.end(), box.clickedButton());
    return chosen == buttons.end() ? -1 : int(chosen - buttons.begin());
  };

  tabs = new QTabWidget(this);
  tabs->setObjectName(QStringLiteral("tabs"));
  tabs->setDocumentMode(false);
  tabs->addTab(makeJobsTab(), QStringLiteral("&Jobs"));
  history = new HistoryPanel(this);
  history->setChangeHandler([this] { updateButtons(); });
  tabs->addTab(history, QStringLiteral("&History"));
  serviceTab_ = makeServiceTab();
  tabs->addTab(serviceTab_, QStringLiteral("&Service"));
  // The power source and the idle time change by the minute: read again
  // while a person looks at them.
  serviceRefresh_ = new QTimer(this);
  serviceRefresh_->setInterval(kServiceRefreshMs);
  // A tick is skipped while the previous read is unanswered; otherwise a long command on the same
  // worker would leave a queue of reads behind it.
  connect(serviceRefresh_, &QTimer::timeout, this, [this] {
    if (!serviceLoading_) reloadService();
  });
  connect(tabs, &QTabWidget::currentChanged, this, [this] { followServiceWhileShown(); });
  // The check of loaded_ keeps the tab switch in restoreState() from asking for the history before
  // start() does.
  connect(tabs, &QTabWidget::currentChanged, this, [this] {
    if (tabs->currentWidget() == history && loaded_) reloadHistory();
  });

  message_ = new QLabel(this);
  message_->setObjectName(QStringLiteral("message"));
  message_->setWordWrap(true);
  message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Ignoring the width hint lets a long message wrap in the room there is instead of widening the
  // window.
  message_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  revertButton = button(QStringLiteral("Re&vert"), QStringLiteral("Revert to the stored jobs"), this);
  revertButton->setObjectName(QStringLiteral("revertButton"));
  applyButton = button(QStringLiteral("&Apply"), QStringLiteral("Apply the changes"), this);
  applyButton->setObjectName(QStringLiteral("applyButton"));
  connect(revertButton, &QPushButton::clicked, this, &SettingsWindow::revert);
  connect(applyButton, &QPushButton::clicked, this, &SettingsWindow::apply);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(message_, 1);
  bottom->addSpacing(12);
  bottom->addWidget(revertButton);
  bottom->addWidget(applyButton);

  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(12, 12, 12, 10);
  layout->setSpacing(10);
  layout->addWidget(tabs, 1);
  layout->addLayout(bottom);
  setCentralWidget(central);

  jobDialog = new JobDialog(this);

  auto* quit = new QAction(QStringLiteral("Quit"), this);
  // Ctrl+Q also where the desktop's keyboard scheme has no key for Quit.
  QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
  if (!quitKeys.contains(QKeySequence(Qt::CTRL | Qt::Key_Q)))
    quitKeys << QKeySequence(Qt::CTRL | Qt::Key_Q);
  quit->setShortcuts(quitKeys);
  quit->setShortcutContext(Qt::WindowShortcut);
  // Quit goes through close(), so closeEvent() asks about unapplied changes and running jobs here
  // too.
  connect(quit, &QAction::triggered, this, &QWidget::close);
  addAction(quit);

  backend_->setChangeHandler([this](const std::string& name) { onChange(name); });
  restoreState();
  updateButtons();
}

SettingsWindow::~SettingsWindow() { saveState(); }

QWidget* SettingsWindow::makeJobsTab() {
  auto* tab = new QWidget(this);
  addButton = button(QStringLiteral("A&dd…"), QStringLiteral("Add a job"), tab);
  editButton = button(QStringLiteral("&Edit…"), QStringLiteral("Edit the selected job"), tab);
  duplicateButton =
      button(QStringLiteral("D&uplicate"), QStringLiteral("Duplicate the selected job"), tab);
  removeButton = button(QStringLiteral("Re&move"), QStringLiteral("Remove the selected job"), tab);
  runButton = button(QStringLiteral("Run &Now"), QStringLiteral("Run the selected job now"), tab);
  stopButton = button(QStringLiteral("S&top"), QStringLiteral("Stop the selected job, which runs now"),
                      tab);
  addButton->setObjectName(QStringLiteral("addButton"));
  editButton->setObjectName(QStringLiteral("editButton"));
  duplicateButton->setObjectName(QStringLiteral("duplicateButton"));
  removeButton->setObjectName(QStringLiteral("removeButton"));
  runButton->setObjectName(QStringLiteral("runButton"));
  stopButton->setObjectName(QStringLiteral("stopButton"));
  addButton->setShortcut(QKeySequence::New);
  removeButton->setShortcut(QKeySequence::Delete);
  runButton->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
  connect(addButton, &QPushButton::clicked, this, &SettingsWindow::addJob);
  connect(editButton, &QPushButton::clicked, this, &SettingsWindow::editJob);
  connect(duplicateButton, &QPushButton::clicked, this, &SettingsWindow::duplicateJob);
  connect(removeButton, &QPushButton::clicked, this, &SettingsWindow::removeJob);
  connect(runButton, &QPushButton::clicked, this, &SettingsWindow::runJobNow);
  connect(stopButton, &QPushButton::clicked, this, &SettingsWindow::stopJob);

  jobFilter = new QLineEdit(tab);
  jobFilter->setObjectName(QStringLiteral("jobFilter"));
  jobFilter->setAccessibleName(QStringLiteral("Show only the jobs that hold"));
  jobFilter->setPlaceholderText(QStringLiteral("Filter jobs"));
  jobFilter->setToolTip(QStringLiteral("Shows only the jobs whose name, schedule or command holds "
                                       "this text (Ctrl+F)"));
  jobFilter->setClearButtonEnabled(true);
  jobFilter->setMinimumWidth(jobFilter->fontMetrics().horizontalAdvance(jobFilter->placeholderText()) + 48);
  auto* find = new QAction(this);
  find->setShortcut(QKeySequence::Find);
  connect(find, &QAction::triggered, this, [this] {
    // The field can take the focus only on the tab in front, so Jobs is brought forward first.
    tabs->setCurrentIndex(0);
    jobFilter->setFocus(Qt::ShortcutFocusReason);
    jobFilter->selectAll();
  });
  // Added to the window and not to the tab, so that the shortcut also works while another tab is
  // shown.
  addAction(find);

  auto* actions = new QHBoxLayout;
  actions->setSpacing(6);
  for (QPushButton* b : {addButton, editButton, duplicateButton, removeButton}) actions->addWidget(b);
  actions->addSpacing(12);
  actions->addWidget(jobFilter, 1);
  actions->addSpacing(12);
  actions->addWidget(runButton);
  actions->addWidget(stopButton);

  jobModel = new JobTableModel(this);
  // The row comes from the model itself, not from the sorted and filtered view, so it is also the
  // index in jobs_. The model is given the changed list by markChanged().
  jobModel->setEnabledHandler([this](int row, bool on) {
    frontend::JobChanges changes;
    changes.enabled = on;
    std::string error;
    if (frontend::editJob(&jobs_, static_cast<size_t>(row), changes, &error)) {
      markChanged();
    } else {
      say(QString::fromStdString(error), true);
    }
  });
  jobTable = new QTableView(tab);
  jobTable->setObjectName(QStringLiteral("jobTable"));
  jobTable->setAccessibleName(QStringLiteral("Jobs"));
  // Sorted and filtered as the person asks, in the list's order before.
  jobRows = new JobSortFilter(jobModel, this);
  // From here on a row of the table need not be a row of jobs_. selectedRow() and selectJob()
  // translate between the two; code that indexes jobs_ must go through them.
  jobTable->setModel(jobRows);
  jobTable->horizontalHeader()->setSortIndicatorClearable(true);
  // Set before sorting is enabled, because setSortingEnabled(true) sorts at once by the column
  // marked in the header. Column -1 keeps the list's own order, and the clearable indicator lets a
  // person return to it.
  jobTable->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  jobTable->setSortingEnabled(true);
  connect(jobFilter, &QLineEdit::textChanged, this, [this](const QString& text) {
    // Read before the filter changes, since a job that the new filter hides drops out of the
    // selection.
    int row = selectedRow();
    jobRows->setFilterText(text.trimmed());
    // Checked first because selectJob() clears the filter to show a hidden job, which would undo
    // what was just typed. A job that no longer matches gives way to the first one shown.
    if (row >= 0 && jobRows->mapFromSource(jobModel->index(row, 0)).isValid()) {
      selectJob(row);
    } else {
      selectFirstShownJob();
    }
    updateButtons();
    refreshLog();
  });
  jobTable->setSelectionBehavior(QAbstractItemView::SelectRows);
  jobTable->setSelectionMode(QAbstractItemView::SingleSelection);
  jobTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
  jobTable->setAlternatingRowColors(true);
  jobTable->setWordWrap(false);
  // Tab then leaves the table for the next control instead of walking through every cell.
  jobTable->setTabKeyNavigation(false);
  jobTable->verticalHeader()->hide();
  jobTable->verticalHeader()->setDefaultSectionSize(jobTable->fontMetrics().height() + 10);
  jobTable->horizontalHeader()->setHighlightSections(false);
  // Each column as wide as its title and its texts need in the font in
  // use; the name and the schedule share what is left.
  new ColumnSizer(jobTable, {JobTableModel::Name, JobTableModel::Schedule});
  // Enter or a double click, as the platform has it.
  connect(jobTable, &QTableView::activated, this, [this] { editJob(); });
  // Connected after setModel(), which gives the table a new selection model; a connection to the
  // earlier one would hear nothing.
  connect(jobTable->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    updateButtons();
    refreshLog();
  });

  logTitle = new QLabel(QStringLiteral("Log"), tab);
  logTitle->setObjectName(QStringLiteral("logTitle"));
  logTitle->setTextInteractionFlags(Qt::TextSelectableByMouse);
  logView = new QPlainTextEdit(tab);
  logView->setObjectName(QStringLiteral("logView"));
  logView->setAccessibleName(QStringLiteral("Log of the selected job"));
  logView->setReadOnly(true);
  logView->setLineWrapMode(QPlainTextEdit::NoWrap);
  logView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  logView->setPlaceholderText(QStringLiteral("The selected job's log appears here."));
  auto* logBox = new QWidget(tab);
  auto* logLayout = new QVBoxLayout(logBox);
  logLayout->setContentsMargins(0, 6, 0, 0);
  logLayout->setSpacing(4);
  logLayout->addWidget(logTitle);
  logLayout->addWidget(logView, 1);

  splitter_ = new QSplitter(Qt::Vertical, tab);
  splitter_->setObjectName(QStringLiteral("jobsSplitter"));
  splitter_->setChildrenCollapsible(false);
  splitter_->addWidget(jobTable);
  splitter_->addWidget(logBox);
  splitter_->setStretchFactor(0, 3);
  splitter_->setStretchFactor(1, 2);

  // Said where the jobs are: with the service off, none runs by itself.
  serviceNotice = new QFrame(tab);
  serviceNotice->setObjectName(QStringLiteral("serviceNotice"));
  serviceNotice->setFrameShape(QFrame::StyledPanel);
  serviceNotice->setAutoFillBackground(true);
  serviceNotice->setBackgroundRole(QPalette::AlternateBase);
  auto* noticeIcon = new QLabel(serviceNotice);
  int iconSize = style()->pixelMetric(QStyle::PM_SmallIconSize);
  noticeIcon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(iconSize));
  serviceNoticeText = new QLabel(
      QStringLiteral("The background service is switched off, so no job runs on its schedule; "
                     "jobs run only when you run them."),
      serviceNotice);
  serviceNoticeText->setObjectName(QStringLiteral("serviceNoticeText"));
  serviceNoticeText->setWordWrap(true);
  switchOnButton = button(QStringLiteral("S&witch On…"),
                          QStringLiteral("Switch the background service on"), serviceNotice);
  switchOnButton->setObjectName(QStringLiteral("switchOnButton"));
  connect(switchOnButton, &QPushButton::clicked, this, &SettingsWindow::switchService);
  auto* notice = new QHBoxLayout(serviceNotice);
  notice->setContentsMargins(8, 6, 8, 6);
  notice->addWidget(noticeIcon, 0, Qt::AlignTop);
  notice->addWidget(serviceNoticeText, 1);
  notice->addWidget(switchOnButton, 0, Qt::AlignVCenter);
  // Hidden until reloadService() has an answer, so the window does not call the service switched
  // off before that is known.
  serviceNotice->hide();

  auto* layout = new QVBoxLayout(tab);
  layout->addWidget(serviceNotice);
  layout->addLayout(actions);
  layout->addWidget(splitter_, 1);
  return tab;
}

// The three state lines hold "…" until the first answer to reloadService(). The screenshot program
// waits for serviceLine to change from exactly that text, so a different placeholder here needs a
// change there.
QWidget* SettingsWindow::makeServiceTab() {
  auto* tab = new QWidget(this);
  serviceLine = new QLabel(QStringLiteral("…"), tab);
  serviceLine->setObjectName(QStringLiteral("serviceLine"));
  powerLine = new QLabel(QStringLiteral("…"), tab);
  powerLine->setObjectName(QStringLiteral("powerLine"));
  idleLine = new QLabel(QStringLiteral("…"), tab);
  idleLine->setObjectName(QStringLiteral("idleLine"));
  switchButton = button(QStringLiteral("S&witch On…"), QStringLiteral("Switch the service on or off"), tab);
  switchButton->setObjectName(QStringLiteral("switchButton"));
  connect(switchButton, &QPushButton::clicked, this, &SettingsWindow::switchService);

  auto* status = new QGroupBox(QStringLiteral("Background Service"), tab);
  auto* form = new QFormLayout(status);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setHorizontalSpacing(12);
  auto* serviceRow = new QHBoxLayout;
  serviceRow->addWidget(serviceLine, 1);
  serviceRow->addWidget(switchButton);
  form->addRow(QStringLiteral("Service:"), serviceRow);
  form->addRow(QStringLiteral("Power source:"), powerLine);
  form->addRow(QStringLiteral("Idle for:"), idleLine);
  // Stored with Apply, as the rest of the configuration.
  notifyBox = new QCheckBox(QStringLiteral("&Tell the people at a desktop when a job goes wrong"), tab);
  notifyBox->setObjectName(QStringLiteral("notifyBox"));
  notifyBox->setAccessibleName(QStringLiteral("Tell the people at a desktop when a job goes wrong"));
  notifyBox->setToolTip(QStringLiteral("A desktop notification for each run that fails, is killed or "
                                       "cannot start; a click on it shows the run here"));
  storedNotifyOnFailure_ = frontend::Frontend::readStoredSettings().notifyOnFailure;
  // Set before `toggled` is connected: the handler runs updateButtons(), which uses Apply and
  // Revert, and the constructor makes those after this tab.
  notifyBox->setChecked(storedNotifyOnFailure_);
  connect(notifyBox, &QCheckBox::toggled, this, [this] { updateButtons(); });
  form->addRow(QStringLiteral("Notices:"), notifyBox);

  reportButton = button(QStringLiteral("Show Re&port"), QStringLiteral("Show the status report"), tab);
  reportButton->setObjectName(QStringLiteral("reportButton"));
  copyButton = button(QStringLiteral("&Copy"), QStringLiteral("Copy the status report"), tab);
  copyButton->setToolTip(QStringLiteral("Copies the report as the tool writes it, for a report of "
                                        "a problem"));
  copyButton->setObjectName(QStringLiteral("copyButton"));
  // Enabled by showReport() once there are lines to copy.
  copyButton->setEnabled(false);
  repairButton = button(QStringLiteral("Repa&ir Installation…"), QStringLiteral("Repair the installation"), tab);
  repairButton->setObjectName(QStringLiteral("repairButton"));
  restoreButton =
      button(QStringLiteral("Restore &Built-in Jobs…"), QStringLiteral("Restore the built-in jobs"), tab);
  restoreButton->setObjectName(QStringLiteral("restoreButton"));
  connect(reportButton, &QPushButton::clicked, this, &SettingsWindow::showReport);
  connect(copyButton, &QPushButton::clicked, this, &SettingsWindow::copyReport);
  connect(repairButton, &QPushButton::clicked, this, &SettingsWindow::repair);
  connect(restoreButton, &QPushButton::clicked, this, &SettingsWindow::restoreBuiltInJobs);

  reportView = new QPlainTextEdit(tab);
  reportView->setObjectName(QStringLiteral("reportView"));
  reportView->setAccessibleName(QStringLiteral("Status report"));
  reportView->setReadOnly(true);
  reportView->setLineWrapMode(QPlainTextEdit::NoWrap);
  reportView->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  reportView->setPlaceholderText(
      QStringLiteral("Show Report asks the tool for its full status report."));
  auto* report = new QGroupBox(QStringLiteral("Status Report"), tab);
  auto* reportLayout = new QVBoxLayout(report);
  auto* reportButtons = new QHBoxLayout;
  reportButtons->addWidget(reportButton);
  reportButtons->addWidget(copyButton);
  reportButtons->addStretch(1);
  reportLayout->addLayout(reportButtons);
  reportLayout->addWidget(reportView, 1);

  auto* maintenance = new QHBoxLayout;
  maintenance->addWidget(repairButton);
  maintenance->addWidget(restoreButton);
  maintenance->addStretch(1);

  auto* layout = new QVBoxLayout(tab);
  layout->setSpacing(12);
  layout->addWidget(status);
  layout->addWidget(report, 1);
  layout->addLayout(maintenance);
  return tab;
}

// Called when a close is accepted and again from the destructor. It hides QMainWindow's method of
// the same name, so the calls for the toolbar and dock state name the base class. An unsorted
// table is stored as column -1.
void SettingsWindow::saveState() {
  settings_.setValue(QStringLiteral("window/geometry"), saveGeometry());
  settings_.setValue(QStringLiteral("window/state"), QMainWindow::saveState());
  settings_.setValue(QStringLiteral("window/splitter"), splitter_->saveState());
  settings_.setValue(QStringLiteral("window/tab"), tabs->currentIndex());
  settings_.setValue(QStringLiteral("window/jobSortColumn"),
                     jobTable->horizontalHeader()->sortIndicatorSection());
  settings_.setValue(QStringLiteral("window/jobSortDescending"),
                     jobTable->horizontalHeader()->sortIndicatorOrder() == Qt::DescendingOrder);
  settings_.sync();
}

void SettingsWindow::restoreState() {
  if (!settings_.contains(QStringLiteral("window/geometry")) ||
      !restoreGeometry(settings_.value(QStringLiteral("window/geometry")).toByteArray())) {
    // Room for the jobs' columns in the font in use.
    double scale = std::max(1.0, fontMetrics().height() / double(kPreferredFontHeight));
    // A font 34 pixels high gives a scale of 34 / 17 = 2 and a window of 1960 by 1280; one of 12
    // pixels stays at scale 1 and 980 by 640.
    resize(QSize(kPreferredSize.width() * scale, kPreferredSize.height() * scale));
  }
  // Needed for a restored geometry as well as for the computed size, since either can exceed the
  // screen in use now.
  fitIntoScreen();
  // On a first start the stored values are empty byte arrays, which Qt refuses without changing
  // the layout.
  QMainWindow::restoreState(settings_.value(QStringLiteral("window/state")).toByteArray());
  splitter_->restoreState(settings_.value(QStringLiteral("window/splitter")).toByteArray());
  // This can emit currentChanged, but loaded_ is still false and the window is not visible, so no
  // reload begins here.
  tabs->setCurrentIndex(settings_.value(QStringLiteral("window/tab"), 0).toInt());
  int sortColumn = settings_.value(QStringLiteral("window/jobSortColumn"), -1).toInt();
  // The range check passes over -1, which stands for the list's own order, and any stored number
  // that is no column of this table.
  if (sortColumn >= 0 && sortColumn < JobTableModel::ColumnCount)
    jobTable->sortByColumn(sortColumn,
                           settings_.value(QStringLiteral("window/jobSortDescending")).toBool()
                               ? Qt::DescendingOrder
                               : Qt::AscendingOrder);
}

// Shrinks the window to the free area, then raises it to its minimum size as far as that area
// allows. In a free area of 1024 by 768, a window of 300 by 200 with a minimum of 700 by 500
// becomes 700 by 500; a minimum larger than the area is cut to the area.
void SettingsWindow::fitIntoScreen() {
  QRect free = freeScreenArea(this);
  if (free.isEmpty()) return;
  resize(size().boundedTo(free.size()).expandedTo(minimumSizeHint().boundedTo(free.size())));
  moveIntoScreen(this);
}

// Call once after construction, and after showRunWhenLoaded() if a run is to be shown. The three
// loads are answered separately. Add and Restore stay disabled until a job list has arrived,
// because a successful load is what sets loaded_.
void SettingsWindow::start() {
  if (!backend_->followingChanges())
    say(QStringLiteral("Changes made elsewhere are not followed: the system bus cannot be reached."),
        true);
  reloadJobs();
  reloadHistory();
  reloadService();
}

// The run is looked up when the next history load is answered, so this belongs before start(). A
// call after that answer would wait for a later reload. The value 0 means that no run is wanted.
void SettingsWindow::showRunWhenLoaded(uint64_t runID) {
  runToShow_ = runID;
  tabs->setCurrentWidget(history);
}

// Every begin() needs one end() in the command's callback, on failure too, or Apply, Revert, the
// service switch, Repair and Show Report stay disabled. Runs, stops, history loads and service
// reads are not counted, so they do not block those buttons.
void SettingsWindow::begin() {
  ++pending_;
  updateButtons();
}

void SettingsWindow::end() {
  --pending_;
  updateButtons();
}

QString SettingsWindow::message() const { return message_->text(); }

void SettingsWindow::say(const QString& text, bool problem) {
  // What the tool and the library say comes with straight quotes.
  message_->setText(QString::fromStdString(curlyQuoted(text.toStdString())));
  showAsProblem(message_, problem);
}

// With a single answer, index 0 is yes and Cancel gives -1. When `yesIsDefault` is false, Enter
// presses Cancel, as for stopping a job and switching the service off.
bool SettingsWindow::confirm(const QString& title, const QString& text, const QString& yes,
                             bool yesIsDefault) {
  return question_(title, text, {yes}, yesIsDefault ? 0 : -1) == 0;
}

// May be called at any time and as often as wanted: a running timer is not started again, so
// repeated events do not put off its next tick.
void SettingsWindow::followServiceWhileShown() {
  // Qt counts a minimised window as visible, so that case is tested on its own.
  bool looked = tabs->currentWidget() == serviceTab_ && isVisible() && !isMinimized();
  if (looked && !serviceRefresh_->isActive()) {
    serviceRefresh_->start();
    // Reads at once instead of after the first interval. Before the jobs are loaded, the read made
    // by start() serves.
    if (loaded_ && !serviceLoading_) reloadService();
  } else if (!looked) {
    serviceRefresh_->stop();
  }
}

void SettingsWindow::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  followServiceWhileShown();
}

void SettingsWindow::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  followServiceWhileShown();
}

void SettingsWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange) followServiceWhileShown();
  // Once every widget has its new palette.
  if (event->type() == QEvent::PaletteChange)
    QTimer::singleShot(0, this, [this] { refreshProblemColors(this); });
}

bool SettingsWindow::hasChangesToApply() const {
  return jobsChanged_ || history->expiryChanged() || notifyChanged();
}

// Compares with the stored value rather than noting a click, so ticking the box and unticking it
// again leaves nothing to apply.
bool SettingsWindow::notifyChanged() const {
  return notifyBox->isChecked() != storedNotifyOnFailure_;
}

// One load runs at a time, and requests made meanwhile fold into a single further load. Three
// notifications during a load therefore cause one more, which starts after they came and so sees
// what they announced.
void SettingsWindow::reloadJobs() {
  if (loading_) {
    loadAgain_ = true;
    return;
  }
  loading_ = true;
  begin();
  backend_->loadJobs([this](Outcome outcome, Array jobs) {
    loading_ = false;
    end();
    // A failed load leaves the list on screen, the edits and loaded_ as they were.
    if (!outcome.ok) {
      say(QStringLiteral("The jobs could not be loaded: %1").arg(QString::fromStdString(outcome.error)),
          true);
    } else if (QString replaced = replacedSince(jobs); jobsChanged_) {
      // The edits stay in jobs_, and jobsAsRead_ stays the list they started from, so a later
      // store can still tell what was changed here. replacedSince() has already run in the
      // condition above and forgotten what it reports, so a lost change is told once.
      say(QStringLiteral("The stored jobs were changed elsewhere. Apply adds your changes to "
                         "them (yours count where you both changed the same setting); Revert "
                         "shows the stored ones.") +
              (replaced.isEmpty() ? QString() : QStringLiteral(" ") + replaced),
          !replaced.isEmpty());
    } else {
      // Reached only without unapplied edits, because showJobs() overwrites jobs_.
      loaded_ = true;
      showJobs(jobs);
      if (!replaced.isEmpty()) say(replaced, true);
    }
    if (loadAgain_) {
      // Cleared before the call, and loading_ is already false, so this call really loads instead
      // of noting another request. It happens after a failed load as well.
      loadAgain_ = false;
      reloadJobs();
    }
  });
}

// Loads may overlap here without harm: the answers come in order, so the latest one is what stays
// on screen.
void SettingsWindow::reloadHistory() {
  backend_->loadHistory([this](frontend::StoredHistory stored, std::vector<frontend::RunRow> runs) {
    history->setHistory(stored);
    history->setRuns(runs);
    // The jobs whose last try could not start them show so.
    jobModel->setLastTries(frontend::lastRunOfEachJob(runs));
    if (runToShow_ != 0) {
      if (!history->showRun(runToShow_)) say(QStringLiteral("That run is no longer in the history."));
      // Cleared whether or not the run was found, so later reloads neither jump back to it nor
      // repeat the message.
      runToShow_ = 0;
    }
  });
}

// serviceLoading_ holds back the timer and the tab switch, not this method: a caller that has just
// changed the service gets a fresh read even if an older one is still unanswered.
void SettingsWindow::reloadService() {
  serviceLoading_ = true;
  backend_->serviceState([this](ServiceState state) {
    serviceLoading_ = false;
    // From now on switchService() knows which way to switch; before the first answer it does
    // nothing.
    service_ = state;
    serviceNotice->setVisible(!state.switchedOn);
    QString service = state.switchedOn ? QStringLiteral("Switched on") : QStringLiteral("Switched off");
    service += state.daemonRunning ? QStringLiteral(", the daemon is running")
                                   : QStringLiteral(", the daemon is not running");
    serviceLine->setText(service);
    switchButton->setText(state.switchedOn ? QStringLiteral("S&witch Off…") : QStringLiteral("S&witch On…"));
    powerLine->setText(state.powerSource == 0   ? QStringLiteral("Mains power")
                       : state.powerSource == 1 ? QStringLiteral("Battery")
                                                : QStringLiteral("No battery information"));
    // Tests whether there is a value, not whether it is zero: an idle time of 0 seconds is shown
    // as a duration.
    idleLine->setText(state.idleSeconds
                          ? QString::fromStdString(durationText(*state.idleSeconds))
                          : QStringLiteral("Cannot be read"));
    updateButtons();
  });
}

// Sorts notifications by what they can have changed. News of a run touches the activity and the
// log, and the history when that tab is in front; other names reload the jobs and the history, and
// one of them the service too.
void SettingsWindow::onChange(const std::string& name) {
  if (name == pane::kToolNeedsUIUpdate) {
    refreshActivity();
    refreshLog();
    // A run began, paused or ended: the runs follow while they are shown.
    if (tabs->currentWidget() == history) reloadHistory();
    return;
  }
  reloadJobs();
  reloadHistory();
  if (name == pane::kUIUpdateNeeded) reloadService();
}

// Takes a loaded list as both the working copy and the base for later comparisons. The selection
// is carried over by id, because rows can shift: if job 1 was removed elsewhere, the job selected
// at row 4 is found again at row 3.
void SettingsWindow::showJobs(const Array& jobs) {
  std::string selected;
  if (int row = selectedRow(); row >= 0) selected = jobModel->summary(row).id;
  jobs_ = jobs;
  jobsAsRead_ = jobs;
  jobModel->setJobs(jobs_);
  refreshActivity();
  std::vector<std::string> names;
  // Stays -1 when nothing was selected, when the selected job has no id or when it is gone; the
  // first job shown is then selected.
  int again = -1;
  for (int row = 0; row < jobModel->rowCount(); ++row) {
    names.push_back(jobModel->summary(row).name);
    if (!selected.empty() && jobModel->summary(row).id == selected) again = row;
  }
  history->setJobNames(names);
  if (again >= 0) {
    selectJob(again);
  } else {
    selectFirstShownJob();
  }
  refreshLog();
  updateButtons();
}

// Has to follow every edit of jobs_: it raises the flag that Apply and Revert depend on and hands
// the list to the model and the history panel. jobsAsRead_ is left alone, since it is what the
// edits are measured against.
void SettingsWindow::markChanged() {
  jobsChanged_ = true;
  int row = selectedRow();
  std::string id = row >= 0 ? jobModel->summary(row).id : "";
  jobModel->setJobs(jobs_);
  refreshActivity();
  // A removed job's id is not found, and removeJob() then picks a neighbour itself. An edited job
  // that no longer passes the filter clears the filter through selectJob().
  for (int r = 0; r < jobModel->rowCount(); ++r)
    if (jobModel->summary(r).id == id) selectJob(r);
  std::vector<std::string> names;
  for (int r = 0; r < jobModel->rowCount(); ++r) names.push_back(jobModel->summary(r).name);
  history->setJobNames(names);
  say(QStringLiteral("Changes not applied yet."));
  updateButtons();
}

// Works out every button from the current state, so it has to be called after any change to the
// selection, the activity, the pending count or the edits. It changes nothing else, and extra
// calls do no harm.
void SettingsWindow::updateButtons() {
  bool selected = selectedRow() >= 0;
  bool free = pending_ == 0;
  // A job of configuration management is changed in its file only.
  bool changeable = selected && !jobModel->summary(selectedRow()).managedBy;
  editButton->setEnabled(changeable);
  duplicateButton->setEnabled(selected);
  removeButton->setEnabled(changeable);
  // A job runs once at a time: not again while it runs, whoever runs it.
  const JobActivity* activity = jobModel->activity(selectedRow());
  // pending_ is not asked here, because runs have a worker of their own and need not wait for
  // storing or reloading. runningJobId_ limits this window to one run at a time.
  runButton->setEnabled(selected && runningJobId_.empty() && !activity);
  stopButton->setEnabled(selected && activity && activity->state != JobActivity::State::Stopping &&
                         !stopping_);
  // Waits for the first loaded list rather than for idle commands, as Restore does below: both
  // build on jobs_, which is empty until then.
  addButton->setEnabled(loaded_);
  applyButton->setEnabled(hasChangesToApply() && free);
  revertButton->setEnabled(hasChangesToApply() && free);
  switchButton->setEnabled(free && service_.has_value());
  switchOnButton->setEnabled(free && service_.has_value() && !service_->switchedOn);
  repairButton->setEnabled(free);
  restoreButton->setEnabled(loaded_);
  reportButton->setEnabled(free);
}

void SettingsWindow::refreshActivity() {
  // What the runners publish; each change of it is announced, so nothing
  // here looks again by itself.
  jobModel->setActivity(frontend::runningJobs());
  updateButtons();
}

// Gives the index in jobs_, or -1 without a selection. If sorting puts job 5 at the top, a
// selection in the table's first line gives 5.
int SettingsWindow::selectedRow() const {
  QModelIndexList rows = jobTable->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : jobRows->mapToSource(rows.front()).row();
}

// Takes an index in jobs_. One outside the list leaves the selection as it is.
void SettingsWindow::selectJob(int row) {
  QModelIndex shown = jobRows->mapFromSource(jobModel->index(row, 0));
  if (!shown.isValid() && row >= 0 && row < jobModel->rowCount()) {
    // A job the filter hides (one just added, say) is shown, with all.
    jobFilter->clear();
    // clear() runs the filter field's handler before it returns, so the filter is already lifted
    // here and the row can be mapped. The index taken earlier stays invalid and has to be
    // replaced.
    shown = jobRows->mapFromSource(jobModel->index(row, 0));
  }
  if (!shown.isValid()) return;
  jobTable->selectionModel()->select(shown,
                                     QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  // Moves the keyboard position too, so the arrow keys go on from this job.
  jobTable->setCurrentIndex(shown);
  jobTable->scrollTo(shown);
}

void SettingsWindow::selectFirstShownJob() {
  // The filter may hide every job; the selection is then emptied, and the buttons that act on a
  // job go grey.
  if (jobRows->rowCount() == 0) {
    jobTable->selectionModel()->clearSelection();
    return;
  }
  selectJob(jobRows->mapToSource(jobRows->index(0, 0)).row());
}

// Reads the file each time it is called: on a new selection, on news of a run and during a run
// started here.
void SettingsWindow::refreshLog() {
  int row = selectedRow();
  if (row < 0) {
    logTitle->setText(QStringLiteral("Log"));
    logView->setPlaceholderText(QStringLiteral("The selected job's log appears here."));
    logView->clear();
    return;
  }
  const JobSummary& job = jobModel->summary(row);
  if (!job.logFile || job.logFile->empty()) {
    logTitle->setText(QStringLiteral("Log of %1: none").arg(QString::fromStdString(job.name)));
    logView->setPlaceholderText(QStringLiteral("This job keeps no log."));
    logView->clear();
    return;
  }
  logTitle->setText(QStringLiteral("Log of %1: %2")
                        .arg(QString::fromStdString(job.name), QString::fromStdString(*job.logFile)));
  QString problem;
  QString text = logText(*job.logFile, &problem);
  // Set before the comparison below can return, so a view that stays empty still gets the right
  // reason: no log, not readable or empty. Qt hides this text while there is a log to show.
  logView->setPlaceholderText(problem);
  // An unchanged log is not set again, which would lose the person's scroll position and selected
  // text.
  if (text == logView->toPlainText()) return;
  QScrollBar* bar = logView->verticalScrollBar();
  // Asked before setPlainText(), which moves the scroll bar. In an empty view both numbers are 0,
  // which counts as being at the end, so a first log opens at its last lines.
  bool atEnd = bar->value() == bar->maximum();
  logView->setPlainText(text);
  // Someone who has scrolled up is left out of the jump to the end, except during a run started
  // from this window, whose output is followed.
  if (atEnd || job.id == runningJobId_) bar->setValue(bar->maximum());
}

// With `index` the form changes that job of jobs_, without it a job is appended. The job and the
// index are captured by value, because open() returns at once and the handler runs later, when the
// dialog is accepted.
void SettingsWindow::openDialog(Dictionary job, const QString& title, std::optional<size_t> index) {
  jobDialog->edit(job, title, [this, job, index](const JobForm& form) {
    std::vector<FieldError> warnings;
    std::vector<FieldError> errors = applyForm(&jobs_, index, job, form, &warnings);
    // Errors go back to the dialog before the list is marked as changed.
    if (!errors.empty()) return errors;
    // Comes before the warnings because it writes "Changes not applied yet." to the same line; a
    // warning then replaces that text, and of several the last one stays.
    markChanged();
    if (!index) selectJob(jobModel->rowCount() - 1);
    // Kept all the same: the program may be installed before the run.
    for (const FieldError& warning : warnings)
      say(QStringLiteral("“%1”: %2").arg(QString::fromStdString(form.name),
                                          QString::fromStdString(warning.reason)),
          true);
    return errors;
  });
  jobDialog->open();
}

void SettingsWindow::addJob() {
  openDialog(frontend::newJobDictionary(), QStringLiteral("New Job"), std::nullopt);
}

void SettingsWindow::editJob() {
  int row = selectedRow();
  if (row < 0 || !jobs_[static_cast<size_t>(row)].isDictionary()) return;
  // Enter reaches here too, whatever the button shows.
  if (std::optional<std::string> why = frontend::whyNotChangeable(jobs_[static_cast<size_t>(row)])) {
    say(QString::fromStdString(*why), true);
    return;
  }
  openDialog(jobs_[static_cast<size_t>(row)].dictionary(),
             QStringLiteral("Edit “%1”").arg(QString::fromStdString(jobModel->summary(row).name)),
             static_cast<size_t>(row));
}

void SettingsWindow::duplicateJob() {
  int row = selectedRow();
  if (row < 0 || !jobs_[static_cast<size_t>(row)].isDictionary()) return;
  Dictionary copy = jobs_[static_cast<size_t>(row)].dictionary();
  // A new job: its own id, never run, a job of this list (a copy of a
  // managed job is no longer managed).
  copy.erase(kManagedByKey);
  Dictionary fresh = frontend::newJobDictionary();
  // These values are taken from a new job. Keeping the old id would make two jobs answer to one,
  // as selection, runs and stored changes all go by id.
  for (const char* key : {"id", "lastRunStartDate", "lastRunEndDate"}) copy.set(key, *fresh.find(key));
  copy.set("name", stringAt(jobs_[static_cast<size_t>(row)], "name") + " copy");
  // Without an index the copy reaches jobs_ only when the dialog is accepted; cancelling leaves
  // the list untouched.
  openDialog(copy, QStringLiteral("Duplicate Job"), std::nullopt);
}

void SettingsWindow::removeJob() {
  int row = selectedRow();
  if (row < 0) return;
  // The Delete key reaches here too.
  if (std::optional<std::string> why = frontend::whyNotChangeable(jobs_[static_cast<size_t>(row)])) {
    say(QString::fromStdString(*why), true);
    return;
  }
  QString name = QString::fromStdString(jobModel->summary(row).name);
  if (!confirm(QStringLiteral("Remove Job"),
               QStringLiteral("Remove the job “%1”? Its log file stays; Revert brings the job "
                              "back until you apply.")
                   .arg(name),
               QStringLiteral("Remove"), true))
    return;
  frontend::removeJob(&jobs_, static_cast<size_t>(row));
  markChanged();
  // The job that moved up into the gap is selected, or the new last one: removing row 4 of five
  // leaves rows 0 to 3, and min(4, 3) gives 3.
  if (jobModel->rowCount() > 0) selectJob(std::min(row, jobModel->rowCount() - 1));
}

void SettingsWindow::runJobNow() {
  int row = selectedRow();
  if (row < 0 || !runningJobId_.empty()) return;
  const JobSummary job = jobModel->summary(row);
  QString name = QString::fromStdString(job.name);
  if (jobsChanged_)
    say(QStringLiteral("Running “%1” as stored: changes not applied yet do not count.").arg(name));
  else
    say(QStringLiteral("Running “%1”…").arg(name));
  // Set before the command starts, so that Run Now is disabled at once and refreshLog() follows
  // this job's output. begin() is not used, so changes can still be applied during a long run.
  runningJobId_ = job.id;
  updateButtons();
  backend_->runJob(
      job.id,
      [this] {
        refreshActivity();
        refreshLog();
      },
      [this, name](Outcome outcome) {
        // Cleared first, since the refreshes below work out the Run Now button and would otherwise
        // find it still taken.
        runningJobId_.clear();
        if (outcome.ok) {
          say(QStringLiteral("“%1” has run.").arg(name));
        } else {
          say(QStringLiteral("“%1” could not run: %2").arg(name, QString::fromStdString(outcome.error)),
              true);
        }
        refreshActivity();
        refreshLog();
        // A run records its start and end dates in the stored job, so the list is read again,
        // after a failure too.
        reloadJobs();
        reloadHistory();
        updateButtons();
      });
}

void SettingsWindow::stopJob() {
  int row = selectedRow();
  const JobActivity* activity = jobModel->activity(row);
  if (!activity || stopping_) return;
  // A copy, because the question below lets reloads go on; the name and id stay those of the job
  // that was asked about.
  const JobSummary job = jobModel->summary(row);
  QString name = QString::fromStdString(job.name);
  if (!confirm(QStringLiteral("Stop Job"),
               QStringLiteral("Stop “%1” now? It is asked to end, with everything it started, "
                              "and the history records that it was stopped.")
                   .arg(name),
               QStringLiteral("Stop"), false))
    return;
  stopping_ = true;
  say(QStringLiteral("Stopping “%1”…").arg(name));
  updateButtons();
  backend_->stopJob(job.id, [this, name](Outcome outcome) {
    // Reset before refreshActivity(), which works out the Stop button again. Until the answer
    // comes, a second stop is refused, for other jobs as well.
    stopping_ = false;
    if (outcome.ok) {
      say(QStringLiteral("“%1” was stopped.").arg(name));
    } else {
      say(QStringLiteral("“%1” was not stopped: %2").arg(name, QString::fromStdString(outcome.error)),
          true);
    }
    refreshActivity();
    reloadHistory();
  });
}

void SettingsWindow::apply() {
  // Repeats the button's own conditions because closeEvent() calls this method directly.
  if (!hasChangesToApply() || pending_ > 0) return;
  frontend::Configuration configuration;
  configuration.jobs = jobs_;
  // Only what changed since the list was loaded is stored.
  if (loaded_) configuration.jobsAsRead = jobsAsRead_;
  // The expiry and the notice setting are filled in only when they were changed here, so an
  // untouched one is not sent back with an old value.
  if (history->expiryChanged()) {
    configuration.historyExpireEnabled = history->expireEnabled();
    configuration.historyExpireTime = history->expireDays();
  }
  if (notifyChanged()) configuration.settings = Dictionary{{kNotifyOnFailureKey, notifyBox->isChecked()}};
  begin();
  say(QStringLiteral("Storing…"));
  // The lists are copied as they are sent, so rememberApplied() compares what this command stored
  // even if the members have changed by the time it answers.
  backend_->store(std::move(configuration), [this, read = jobsAsRead_, sent = jobs_](Outcome outcome) {
    end();
    if (!outcome.ok) {
      // A failed store also calls off the quit that waited for it, so the window stays open with
      // the changes still in it.
      quitAfterApply_ = false;
      say(QStringLiteral("The changes were not stored: %1").arg(QString::fromStdString(outcome.error)),
          true);
      return;
    }
    if (loaded_) rememberApplied(read, sent);
    // Has to be false before reloadJobs() is answered, or the list just stored would be taken for
    // a conflict with unapplied edits.
    jobsChanged_ = false;
    history->forgetExpiryChange();
    storedNotifyOnFailure_ = frontend::Frontend::readStoredSettings().notifyOnFailure;
    say(QStringLiteral("The changes are stored."));
    if (quitAfterApply_) {
      quitAfterApply_ = false;
      // Closes on the next turn of the event loop, outside the backend's callback. The changes
      // count as applied by then, so closeEvent() does not ask about them again.
      QTimer::singleShot(0, this, [this] { close(); });
    }
    reloadJobs();
    reloadHistory();
    updateButtons();
  });
}

// Notes, for each job id, the values and removed keys this window has stored, so that
// replacedSince() can tell later whether they still stand. Successive applies add up: storing a
// new name and later a new log file leaves both under the job's entry.
void SettingsWindow::rememberApplied(const Array& read, const Array& applied) {
  for (const JobEdit& edit : jobListEdits(read, applied)) {
    // Without an id the job could not be found again in a later list.
    if (edit.jobId.empty()) continue;
    // After a removal made here there is nothing left to compare, and the missing job must not be
    // reported as someone else's doing.
    if (edit.kind == JobEdit::Kind::Removed) {
      applied_.erase(edit.jobId);
      continue;
    }
    if (!edit.now.isDictionary() || !edit.read.isDictionary()) continue;
    const Dictionary& before = edit.read.dictionary();
    const Dictionary& after = edit.now.dictionary();
    AppliedChange& change = applied_[edit.jobId];
    change.name = stringAt(edit.now, "name");
    for (const auto& [key, value] : after) {
      // Its id, and the dates its runs record, are nobody's setting.
      if (key == "id" || key == "lastRunStartDate" || key == "lastRunEndDate") continue;
      const Value* was = before.find(key);
      // Keys that were not changed here are left out, so another person's change to them is not
      // reported as a loss.
      if (was && *was == value) continue;
      change.set.set(key, value);
      // A key is kept either as a set value or as removed, not both: setting it again cancels an
      // earlier removal, and the loop below does the reverse.
      std::erase(change.removedKeys, key);
    }
    for (const auto& [key, value] : before) {
      if (after.contains(key)) continue;
      change.set.erase(key);
      change.removedKeys.push_back(key);
    }
  }
}

// Compares what was applied here with a freshly loaded list and gives a sentence about what no
// longer stands, or an empty string. Entries it reports are dropped from applied_, so the next
// load does not repeat them.
QString SettingsWindow::replacedSince(const Array& stored) {
  QStringList replaced, removed;
  for (auto it = applied_.begin(); it != applied_.end();) {
    const Dictionary* job = nullptr;
    // The recorded ids are not empty, and stringAt() gives "" for an entry that is no dictionary,
    // so dictionary() is reached only for real ones.
    for (const Value& entry : stored)
      if (stringAt(entry, "id") == it->first) job = &entry.dictionary();
    // A missing job counts as lost. For one still there, a single differing or missing value, or a
    // removed key that has come back, is enough.
    bool lost = !job;
    for (const auto& [key, value] : it->second.set)
      lost |= job && !(job->find(key) && *job->find(key) == value);
    for (const std::string& key : it->second.removedKeys) lost |= job && job->contains(key);
    if (!lost) {
      ++it;
      continue;
    }
    if (job) {
      // Prefers the name the list shows now, which may itself be what was changed, and falls back
      // on the name as it was applied.
      const Value* name = job->find("name");
      replaced << QStringLiteral("“%1”").arg(
          QString::fromStdString(name && name->isString() ? name->string() : it->second.name));
    } else {
      removed << QStringLiteral("“%1”").arg(QString::fromStdString(it->second.name));
    }
    it = applied_.erase(it);
  }
  QStringList text;
  if (!replaced.isEmpty())
    text << QStringLiteral("Someone else has since changed what you applied to %1: the list shows "
                           "their change.")
                .arg(replaced.join(QStringLiteral(", ")));
  if (!removed.isEmpty())
    text << QStringLiteral("Someone else has since removed %1, which you had changed.")
                .arg(removed.join(QStringLiteral(", ")));
  return text.join(QStringLiteral(" "));
}

void SettingsWindow::revert() {
  // Dropped before the reload, so that its answer replaces the edited list instead of being
  // reported as a conflict.
  jobsChanged_ = false;
  history->forgetExpiryChange();
  // The stored value is refreshed before the box is set, because the box's handler compares the
  // two at once.
  storedNotifyOnFailure_ = frontend::Frontend::readStoredSettings().notifyOnFailure;
  notifyBox->setChecked(storedNotifyOnFailure_);
  say(QString());
  reloadJobs();
  reloadHistory();
  updateButtons();
}

void SettingsWindow::switchService() {
  if (!service_) return;
  // The direction comes from the last state read, whichever of the two buttons was pressed. Only
  // switching off is confirmed.
  bool on = !service_->switchedOn;
  if (!on && !confirm(QStringLiteral("Switch Off"),
                      QStringLiteral("Switch the background service off? Jobs then run only "
                                     "when you run them, and the system's own periodic "
                                     "maintenance takes over again."),
                      QStringLiteral("Switch Off"), false))
    return;
  begin();
  backend_->setServiceState(on, [this, on](Outcome outcome) {
    end();
    if (outcome.ok) {
      say(on ? QStringLiteral("The service is switched on.") : QStringLiteral("The service is switched off."));
    } else {
      say(QStringLiteral("The service was not switched: %1").arg(QString::fromStdString(outcome.error)),
          true);
    }
    // Read again after a failure too, so the button and the notice show the state the service is
    // really in.
    reloadService();
  });
}

void SettingsWindow::showReport() {
  begin();
  backend_->statusReport([this](Outcome outcome, std::vector<std::string> lines) {
    end();
    // On failure the earlier report stays in view, and Copy still gives its lines.
    if (!outcome.ok) {
      say(QStringLiteral("No report: %1").arg(QString::fromStdString(outcome.error)), true);
      return;
    }
    // People read it in words; Copy gives the tool's own lines, for a
    // report of a problem.
    rawReport_.clear();
    for (const std::string& line : lines) rawReport_ += QString::fromStdString(line) + "\n";
    QString words;
    for (const std::string& line : statusReportInWords(lines)) words += QString::fromStdString(line) + "\n";
    reportView->setPlainText(words);
    copyButton->setEnabled(!rawReport_.isEmpty());
  });
}

void SettingsWindow::copyReport() { QApplication::clipboard()->setText(rawReport_); }

void SettingsWindow::repair() {
  if (!confirm(QStringLiteral("Repair Installation"),
               QStringLiteral("Repair the installation? The tool puts its own files, link and "
                              "service description back in order as an administrator."),
               QStringLiteral("Repair"), true))
    return;
  begin();
  say(QStringLiteral("Repairing…"));
  backend_->repair([this](Outcome outcome) {
    end();
    say(outcome.ok ? QStringLiteral("The installation is repaired.")
                   : QStringLiteral("The repair failed: %1").arg(QString::fromStdString(outcome.error)),
        !outcome.ok);
    reloadService();
  });
}

// Built-in jobs are matched by name. One that was given another name therefore counts as missing
// and is put back beside the renamed job. The result is an ordinary unapplied edit that Revert can
// undo.
void SettingsWindow::restoreBuiltInJobs() {
  if (!confirm(QStringLiteral("Restore Built-in Jobs"),
               QStringLiteral("Put the built-in jobs back as they ship? A built-in job you "
                              "changed gets its original settings again, one you removed comes "
                              "back, and your own jobs stay. Nothing is stored until you apply."),
               QStringLiteral("Restore"), true))
    return;
  for (const Value& builtIn : builtInDefaultJobs()) {
    std::unique_ptr<ComOrvaneScheduledJob> record = ComOrvaneScheduledJob::initFromDictionary(builtIn);
    // A built-in entry that cannot be read as a job is passed over, and the others are still
    // restored.
    if (!record) continue;
    Dictionary job = record->dictionaryRep();
    job.erase(kDefaultJobReleaseKey);
    std::string name = stringAt(builtIn, "name");
    bool replaced = false;
    for (Value& existing : jobs_) {
      if (!existing.isDictionary() || stringAt(existing, "name") != name) continue;
      // Same job: it keeps its id and the record of its last run.
      for (const char* key : {"id", "lastRunStartDate", "lastRunEndDate"})
        if (const Value* kept = existing.dictionary().find(key)) job.set(key, *kept);
      existing = Value(job);
      replaced = true;
      break;
    }
    // Reached when no job of that name is left: the built-in one goes to the end of the list.
    if (!replaced) jobs_.emplace_back(std::move(job));
  }
  markChanged();
}

// Asks about unapplied changes first and about a running job second; either answer can keep the
// window open. Ignoring the event is what stops the close.
void SettingsWindow::closeEvent(QCloseEvent* event) {
  if (hasChangesToApply()) {
    if (pending_ > 0 && quitAfterApply_) {
      event->ignore();  // the window closes once they are stored
      return;
    }
    int answer = question_(QStringLiteral("Changes Not Applied"),
                           QStringLiteral("Your changes are not applied yet. Apply them before "
                                          "you quit, or quit and lose them?"),
                           {QStringLiteral("Apply and Quit"), QStringLiteral("Quit Without Applying")},
                           -1);
    // Answer 1 goes on to quit and -1 just stays. Answer 0 also refuses this close, because
    // storing is not finished when apply() returns; its callback closes the window later.
    if (answer != 1) {
      event->ignore();
      if (answer == 0) {
        quitAfterApply_ = true;
        apply();
      }
      return;
    }
  }
  // Counts the runs started from this window; a job that the service runs does not hold up
  // quitting.
  if (backend_->running() &&
      !confirm(QStringLiteral("A Job Is Running"),
               QStringLiteral("Quit while the job runs? It goes on running, and its end is "
                              "recorded as usual."),
               QStringLiteral("Quit"), true)) {
    event->ignore();
    return;
  }
  // Saved here and not left to the destructor: when a job still runs, main() ends the process with
  // _exit(), which runs no destructors.
  saveState();
  event->accept();
}

}  // namespace tolvern::settings
