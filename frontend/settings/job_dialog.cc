/*
 * Moves one job through a set of widgets that the constructor builds once. edit() turns the stored
 * job into a JobForm and fills the fields, form() reads them back into a JobForm, and accept()
 * hands that to the commit function, then either shows the refusals or closes. withError()
 * registers an error label and a focus target under a JobField, and showErrors() looks both up
 * there. What the widgets cannot show is set aside by edit() (the original configuration rows,
 * whether the wake and retry delay keys were present) and merged back by form(), so edit() has to
 * come first. The height is worked out again on each show and when errors change.
 */
#include "frontend/settings/job_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTableWidget>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <climits>
#include <string_view>

#include "frontend/settings/screen_fit.h"
#include "jobs/job_limits.h"
#include "frontend/settings/text_colors.h"

namespace tolvern::settings {
namespace {

// In the order of the kind box.
const char* const kKinds[] = {"Interval", "Weekly", "Monthly", "Wake"};
// Index for index with kKinds: one number picks the title, the editor page and the stored type
// name. A kind added here also needs an entry in kKinds, a page in the constructor and a higher
// loop bound in edit().
const char* const kKindTitles[] = {"Every few days", "On weekdays", "On days of the month",
                                   "After each wake from sleep"};
// Monday first, as calendars here show the week.
const int64_t kWeekOrder[] = {1, 2, 3, 4, 5, 6, 0};
// Indexed by the stored day number, where 0 is Sunday. kWeekOrder holds such numbers, so its first
// entry, 1, picks "Mon".
const char* const kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayFullNames[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};

// The item data role under which a row's key cell keeps its index into storedRows_. It moves with
// the cell when rows above are removed, which a row number would not.
constexpr int kOriginalIndexRole = Qt::UserRole + 1;

// The control that stands for `field` (itself, or the first of a row of
// controls): it takes the focus and tells the reason of a refusal.
QWidget* focusTarget(QWidget* field) {
  // TabFocus is a single bit that StrongFocus and WheelFocus contain too, so fields with those
  // policies pass this test.
  if (field->focusPolicy() & Qt::TabFocus) return field;
  // A plain container takes no focus itself, so its descendants are searched in the order they
  // were added: in the program row the text field comes before its button.
  for (QWidget* w : field->findChildren<QWidget*>())
    if (w->focusPolicy() & Qt::TabFocus) return w;
  // With nothing focusable inside, the field stands for itself, so fields_ gets no null pointer.
  return field;
}

// Lays the widgets side by side in a new box and makes them its children, which lets focusTarget()
// find them. With `stretch` the spare width stays empty at the right end; without it the widgets
// share it, as the path fields need.
QWidget* row(QWidget* parent, std::initializer_list<QWidget*> widgets, bool stretch = true) {
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  for (QWidget* w : widgets) layout->addWidget(w);
  if (stretch) layout->addStretch(1);
  return box;
}

QLabel* hint(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  // A palette role instead of a fixed colour, so the text follows a palette change without further
  // code.
  label->setForegroundRole(QPalette::PlaceholderText);
  label->setWordWrap(true);
  return label;
}

}  // namespace

JobDialog::JobDialog(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("jobDialog"));
  setWindowModality(Qt::WindowModal);

  nameField = new QLineEdit(this);
  nameField->setObjectName(QStringLiteral("nameField"));
  nameField->setAccessibleName(QStringLiteral("Name"));

  scheduleKind = new QComboBox(this);
  scheduleKind->setObjectName(QStringLiteral("scheduleKind"));
  scheduleKind->setAccessibleName(QStringLiteral("Schedule"));
  for (const char* title : kKindTitles) scheduleKind->addItem(QString(title));

  // One editor per kind, only the chosen one shown; the pages of a stack
  // all take the room of the largest, so the dialog keeps its height when
  // the kind changes.
  scheduleEditors_ = new QStackedWidget(this);
  QStackedWidget* editors = scheduleEditors_;
  // Pages have to be added in the order of kKinds, because showScheduleEditor() uses the kind's
  // index as the page number. The stretch below each editor keeps a short one at the top of a page
  // as tall as the largest.
  auto addEditor = [&](QWidget* editor) {
    auto* page = new QWidget(editors);
    auto* pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->addWidget(editor);
    pageLayout->addStretch(1);
    editors->addWidget(page);
  };
  intervalDays = new QSpinBox(this);
  intervalDays->setObjectName(QStringLiteral("intervalDays"));
  intervalDays->setAccessibleName(QStringLiteral("Days between runs"));
  // edit() clamps a stored interval to these same bounds, so 5000 shows as 3650 and form() then
  // returns 3650.
  intervalDays->setRange(1, 3650);
  auto* every = new QLabel(QStringLiteral("Every"), this);
  every->setBuddy(intervalDays);
  auto* daysWord = new QLabel(QStringLiteral("day"), this);
  // The label starts as "day" because setRange() has already moved the new box from 0 to 1. The
  // signal comes on a change only, so that first text has to fit the starting value.
  connect(intervalDays, &QSpinBox::valueChanged, daysWord,
          [daysWord](int n) { daysWord->setText(n == 1 ? QStringLiteral("day") : QStringLiteral("days")); });
  addEditor(withError(row(this, {every, intervalDays, daysWord}), JobField::Schedule));

  // Kept as a member because setWeekdays() adds and removes boxes in this row for each job shown.
  weekdayRow_ = new QWidget(this);
  auto* weekdays = new QHBoxLayout(weekdayRow_);
  weekdays->setContentsMargins(0, 0, 0, 0);
  weekdays->setSpacing(10);
  for (int64_t day : kWeekOrder) {
    auto* box = new QCheckBox(QString(kDayNames[day]), weekdayRow_);
    box->setObjectName(QStringLiteral("weekday%1").arg(day));
    box->setAccessibleName(QString(kDayFullNames[day]));
    weekdays->addWidget(box);
    // The map sorts by day number, so form() lists the ticked days from Sunday on although the row
    // begins with Monday: Monday and Sunday ticked give {0, 1}.
    weekdayBoxes[day] = box;
  }
  // This stretch has to stay the last item of the row: setWeekdays() inserts its extra boxes just
  // before it.
  weekdays->addStretch(1);
  addEditor(withError(weekdayRow_, JobField::Weekdays));

  monthDaysField = new QLineEdit(this);
  monthDaysField->setObjectName(QStringLiteral("monthDaysField"));
  monthDaysField->setAccessibleName(QStringLiteral("Days of the month"));
  monthDaysField->setPlaceholderText(QStringLiteral("for example 1, 15"));
  auto* monthly = new QWidget(this);
  auto* monthlyLayout = new QVBoxLayout(monthly);
  monthlyLayout->setContentsMargins(0, 0, 0, 0);
  monthlyLayout->addWidget(monthDaysField);
  monthlyLayout->addWidget(hint(
      QStringLiteral("Days 1 to 31, separated by commas. A day a month lacks (31 in April) "
                     "counts as that month's last day."),
      this));
  addEditor(withError(monthly, JobField::MonthDays));
  // Nothing can be filled in for this kind, so its page is bare text without an error label.
  addEditor(
      hint(QStringLiteral("Runs each time the computer wakes from sleep."), this));
  // Connected after the titles went in, since adding the first one already moves the index from -1
  // to 0. The wakeToRun box does not exist yet here, which is why showScheduleEditor() tests it
  // for null.
  connect(scheduleKind, &QComboBox::currentIndexChanged, this, [this](int kind) {
    showScheduleEditor(kind);
  });

  programField = new QLineEdit(this);
  programField->setObjectName(QStringLiteral("programField"));
  programField->setAccessibleName(QStringLiteral("Program"));
  programField->setPlaceholderText(QStringLiteral("for example /usr/local/sbin/backup"));
  chooseProgram = new QPushButton(QStringLiteral("Choose…"), this);
  chooseProgram->setAccessibleName(QStringLiteral("Choose the program"));
  connect(chooseProgram, &QPushButton::clicked, this, [this] {
    QString file = QFileDialog::getOpenFileName(this, QStringLiteral("Choose the Program"),
                                                programField->text());
    // A cancelled file dialog returns an empty string; the field then keeps what it had.
    if (!file.isEmpty()) programField->setText(file);
  });
  argumentsField = new QLineEdit(this);
  argumentsField->setObjectName(QStringLiteral("argumentsField"));
  argumentsField->setAccessibleName(QStringLiteral("Arguments"));
  argumentsField->setPlaceholderText(QStringLiteral("for example --quiet 'a name with spaces'"));
  logFileField = new QLineEdit(this);
  logFileField->setObjectName(QStringLiteral("logFileField"));
  logFileField->setAccessibleName(QStringLiteral("Log file"));
  logFileField->setPlaceholderText(QStringLiteral("for example /var/log/backup.out"));
  chooseLogFile = new QPushButton(QStringLiteral("Choose…"), this);
  chooseLogFile->setAccessibleName(QStringLiteral("Choose the log file"));
  connect(chooseLogFile, &QPushButton::clicked, this, [this] {
    // A save dialog, so a file that does not exist yet can be named. The question about
    // overwriting is turned off because choosing the path writes nothing.
    QString file = QFileDialog::getSaveFileName(this, QStringLiteral("Choose the Log File"),
                                                logFileField->text(), QString(), nullptr,
                                                QFileDialog::DontConfirmOverwrite);
    if (!file.isEmpty()) logFileField->setText(file);
  });

  waitForIdle = new QCheckBox(QStringLiteral("Wait until the computer has been idle for"), this);
  waitForIdle->setObjectName(QStringLiteral("waitForIdle"));
  idleSeconds = new QSpinBox(this);
  idleSeconds->setObjectName(QStringLiteral("idleSeconds"));
  idleSeconds->setAccessibleName(QStringLiteral("Idle seconds"));
  // The spin box holds an int while the form carries 64 bits; edit() clamps to these bounds before
  // it sets the value.
  idleSeconds->setRange(0, INT_MAX);
  idleSeconds->setSuffix(QStringLiteral(" seconds"));
  // Left to itself the box would ask for room for its ten-digit maximum; this fixes it at seven
  // digits, the suffix and 40 pixels for frame and arrows.
  idleSeconds->setFixedWidth(idleSeconds->fontMetrics().horizontalAdvance("0000000 seconds") + 40);
  // No signal comes when the tick stays as it was, so edit() sets the enabled state directly as
  // well.
  connect(waitForIdle, &QCheckBox::toggled, idleSeconds, &QSpinBox::setEnabled);
  runOnBattery = new QCheckBox(QStringLiteral("Run while on battery power"), this);
  runOnBattery->setObjectName(QStringLiteral("runOnBattery"));
  wakeToRun = new QCheckBox(QStringLiteral("Wake the computer from sleep for it"), this);
  wakeToRun->setObjectName(QStringLiteral("wakeToRun"));
  wakeToRun->setToolTip(QStringLiteral("At the start of each day it is due, on mains power only; "
                                       "afterwards the computer goes back to sleep by its own "
                                       "settings. Not for a job run after each wake."));
  enabled = new QCheckBox(QStringLiteral("Run on its schedule (enabled)"), this);
  enabled->setObjectName(QStringLiteral("enabled"));

  // The limits: 0 stands for none, shown as "None".
  auto limitBox = [this](const char* name, const char* accessible, int most, const char* suffix,
                         const char* tip) {
    auto* box = new QSpinBox(this);
    box->setObjectName(QString::fromUtf8(name));
    box->setAccessibleName(QString::fromUtf8(accessible));
    box->setRange(0, most);
    // Qt shows this text in place of the number at the box's minimum, so it depends on the range
    // beginning at 0. form() turns that 0 into an absent value.
    box->setSpecialValueText(QStringLiteral("None"));
    box->setSuffix(QString::fromUtf8(suffix));
    box->setToolTip(QString::fromUtf8(tip));
    box->setFixedWidth(box->fontMetrics().horizontalAdvance("00000000 seconds") + 40);
    return box;
  };
  deadlineDays = limitBox("deadlineDays", "Deadline in days", static_cast<int>(kMaxDeadlineDays),
                          " days",
                          "Once the job has been due this many days it no longer waits for an "
                          "idle computer (it still waits for mains power unless it may run on "
                          "battery)");
  timeLimitSeconds = limitBox("timeLimitSeconds", "Time limit in seconds",
                              static_cast<int>(kMaxTimeLimitSeconds), " seconds",
                              "A run that has run this long (time paused or asleep does not count) is "
                              "stopped, with everything it started");
  retryCount = limitBox("retryCount", "Retries", static_cast<int>(kMaxRetryCount), " times",
                        "A run that fails (or cannot start) is tried again up to this many "
                        "times before the job waits for its next scheduled day");
  retryDelaySeconds = limitBox("retryDelaySeconds", "Retry delay in seconds",
                               static_cast<int>(kMaxRetryDelaySeconds), " seconds",
                               "How long after a failed try the next one starts");
  // An empty special text switches limitBox()'s "None" off again, so 0 reads as a number: no delay
  // is a real setting here, not a missing one.
  retryDelaySeconds->setSpecialValueText(QString());  // 0: at once
  auto* retryAfter = new QLabel(QStringLiteral("each after"), this);
  // As with the idle time, edit() sets this state itself, because an unchanged count sends no
  // signal. A disabled delay keeps its number and form() still reads it.
  connect(retryCount, &QSpinBox::valueChanged, retryDelaySeconds,
          [this](int count) { retryDelaySeconds->setEnabled(count > 0); });

  // addConfigRow() and form() use the column numbers directly: 0 is the key, 1 the label, 2 the
  // value.
  configValues = new QTableWidget(0, 3, this);
  configValues->setObjectName(QStringLiteral("configValues"));
  configValues->setAccessibleName(QStringLiteral("Configuration values"));
  configValues->setHorizontalHeaderLabels({QStringLiteral("Key"), QStringLiteral("Label"),
                                           QStringLiteral("Value")});
  configValues->horizontalHeader()->setStretchLastSection(true);
  configValues->verticalHeader()->hide();
  // The fixed height keeps the dialog from growing with the number of values; the table scrolls
  // instead.
  configValues->setFixedHeight(configValues->fontMetrics().height() * 6 + 16);
  configValues->setSelectionBehavior(QAbstractItemView::SelectRows);
  configValues->setTabKeyNavigation(false);  // Tab leaves; the arrows move between cells
  addValue = new QPushButton(QStringLiteral("Add Value"), this);
  addValue->setAccessibleName(QStringLiteral("Add a configuration value"));
  removeValue = new QPushButton(QStringLiteral("Remove Value"), this);
  removeValue->setAccessibleName(QStringLiteral("Remove the selected configuration value"));
  connect(addValue, &QPushButton::clicked, this, [this] {
    // An empty row takes the same path as a stored one and so gets its own entry in storedRows_.
    // Its key cell is opened for typing at once; if all three cells stay empty, form() leaves the
    // row out.
    addConfigRow({});
    configValues->setCurrentCell(configValues->rowCount() - 1, 0);
    configValues->editItem(configValues->item(configValues->rowCount() - 1, 0));
  });
  connect(removeValue, &QPushButton::clicked, this, [this] {
    // currentRow() is -1 when no cell is current. storedRows_ is not shortened here, because the
    // remaining rows find their entries by the index in their key cells.
    if (configValues->currentRow() >= 0) configValues->removeRow(configValues->currentRow());
  });
  auto* valuesBox = new QWidget(this);
  auto* valuesLayout = new QVBoxLayout(valuesBox);
  valuesLayout->setContentsMargins(0, 0, 0, 0);
  valuesLayout->addWidget(configValues);
  valuesLayout->addWidget(row(this, {addValue, removeValue}));

  // Made without a parent: addLayout() below gives it to the scrolled body, and the widgets in it
  // become the body's children.
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  form->setHorizontalSpacing(12);
  form->setVerticalSpacing(8);
  form->addRow(QStringLiteral("&Name:"), withError(nameField, JobField::Name));
  form->addRow(QStringLiteral("&Schedule:"), scheduleKind);
  form->addRow(QString(), editors);
  form->addRow(QStringLiteral("&Program:"),
               withError(row(this, {programField, chooseProgram}, false), JobField::Program));
  form->addRow(QStringLiteral("&Arguments:"), withError(argumentsField, JobField::Arguments));
  form->addRow(QStringLiteral("&Log file:"),
               withError(row(this, {logFileField, chooseLogFile}, false), JobField::LogFile));
  form->addRow(QStringLiteral("Conditions:"),
               withError(row(this, {waitForIdle, idleSeconds}), JobField::IdleSeconds));
  form->addRow(QString(), runOnBattery);
  form->addRow(QString(), wakeToRun);
  form->addRow(QString(), enabled);
  form->addRow(QStringLiteral("&Deadline:"), withError(deadlineDays, JobField::Deadline));
  form->addRow(QStringLiteral("&Time limit:"), withError(timeLimitSeconds, JobField::TimeLimit));
  form->addRow(QStringLiteral("&Retries:"),
               withError(row(this, {retryCount, retryAfter, retryDelaySeconds}), JobField::Retries));
  form->addRow(QStringLiteral("&Values:"), withError(valuesBox, JobField::ConfigValues));
  // The mnemonics move the focus to each row's field.
  for (int i = 0; i < form->rowCount(); ++i) {
    // itemAt() returns null for a cell that has no item, as in the rows whose title is empty, so
    // it is tested before widget() is called.
    auto* label = qobject_cast<QLabel*>(form->itemAt(i, QFormLayout::LabelRole)
                                            ? form->itemAt(i, QFormLayout::LabelRole)->widget()
                                            : nullptr);
    if (!label || label->text().isEmpty()) continue;
    // addRow() makes the whole right-hand widget the label's buddy, which for a wrapped field is a
    // box that takes no focus; the real control replaces it here. The comparison needs the exact
    // title passed to addRow(), ampersand included, or the mnemonic leads to the box.
    if (label->text() == "&Name:") label->setBuddy(nameField);
    if (label->text() == "&Schedule:") label->setBuddy(scheduleKind);
    if (label->text() == "&Program:") label->setBuddy(programField);
    if (label->text() == "&Arguments:") label->setBuddy(argumentsField);
    if (label->text() == "&Log file:") label->setBuddy(logFileField);
    if (label->text() == "&Values:") label->setBuddy(configValues);
    if (label->text() == "&Deadline:") label->setBuddy(deadlineDays);
    if (label->text() == "&Time limit:") label->setBuddy(timeLimitSeconds);
    if (label->text() == "&Retries:") label->setBuddy(retryCount);
  }

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  okButton = buttons->button(QDialogButtonBox::Ok);
  okButton->setObjectName(QStringLiteral("okButton"));
  // Clears the icon that some desktop styles put on standard buttons.
  okButton->setIcon(QIcon());
  buttons->button(QDialogButtonBox::Cancel)->setIcon(QIcon());
  // Leads to the override below, which keeps the dialog open while there are refusals.
  connect(buttons, &QDialogButtonBox::accepted, this, &JobDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &JobDialog::reject);

  // The fields scroll where the screen is too short for all of them.
  auto* body = new QWidget(this);
  auto* bodyLayout = new QVBoxLayout(body);
  bodyLayout->setContentsMargins(20, 18, 20, 0);
  bodyLayout->addLayout(form);
  bodyLayout->addStretch(1);
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName(QStringLiteral("jobFields"));
  scroll_->setFrameShape(QFrame::NoFrame);
  // The body follows the width of the scroll area, so long hints and error texts wrap instead of
  // running out of sight, there being no horizontal scroll bar.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Scroll areas accept focus by default, which would add a stop without a field to the Tab order.
  scroll_->setFocusPolicy(Qt::NoFocus);
  scroll_->setWidget(body);
  // The least the scrolled part may shrink to, about eight lines of text; it enters the minimum
  // height that fitHeight() respects.
  scroll_->setMinimumHeight(fontMetrics().height() * 8);
  buttons_ = buttons;

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 14);
  layout->setSpacing(14);
  layout->addWidget(scroll_, 1);
  auto* buttonRow = new QHBoxLayout;
  buttonRow->setContentsMargins(20, 0, 20, 0);
  buttonRow->addWidget(buttons);
  layout->addLayout(buttonRow);
  // Just the width counts here; fitHeight() sets the real height when the dialog is shown.
  resize(620, 0);
}

// The height is worked out at each show, not in the constructor, because it depends on the texts
// edit() has filled in and on the screen the dialog is on.
void JobDialog::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  fitHeight();
}

void JobDialog::fitHeight() {
  // As tall as the fields need at this width, no taller, and no taller than
  // the screen leaves free (the fields scroll then).
  QLayout* fields = scroll_->widget()->layout();
  // Carries out layout changes still waiting in the event queue, such as an error label shown a
  // moment ago, before the height is read.
  fields->activate();
  // Wrapped labels make the height depend on the width; a layout without any answers with its
  // plain size hint.
  int fieldsHeight = fields->hasHeightForWidth() ? fields->totalHeightForWidth(width())
                                                 : fields->totalSizeHint().height();
  QMargins margins = layout()->contentsMargins();
  // With the constructor's margins (0 above, 14 below) and spacing of 14, fields of 500 and
  // buttons of 32 give 500 + 0 + 14 + 14 + 32 = 560.
  int height = fieldsHeight + margins.top() + margins.bottom() + layout()->spacing() +
               buttons_->sizeHint().height();
  QRect free = freeScreenArea(this);
  // An empty rectangle sets no cap.
  if (!free.isEmpty()) height = std::min(height, free.height());
  // The minimum is applied after the screen's cap and so wins over it: 150 free and a minimum of
  // 200 give 200.
  resize(width(), std::max(height, minimumSizeHint().height()));
  // Growing in place can push the lower edge off the screen.
  if (isVisible()) moveIntoScreen(this);
}

// `kind` is the index of both the page and the kKinds entry, so it has to be from 0 to 3.
// Disabling the wake box leaves its tick alone, and form() goes on reading it.
void JobDialog::showScheduleEditor(int kind) {
  scheduleEditors_->setCurrentIndex(kind);
  // A job run after each wake has no day to wake the computer for.
  if (wakeToRun) wakeToRun->setEnabled(std::string_view(kKinds[kind]) != "Wake");
}

// The zero timer lets the event loop finish the pending palette events first. With `this` as its
// context, the call is dropped if the dialog is destroyed before then.
void JobDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Once every widget has its new palette.
  if (event->type() == QEvent::PaletteChange)
    QTimer::singleShot(0, this, [this] { refreshProblemColors(this); });
}

// Puts `field` above a hidden label and records the label and the focus target under `which`. Use
// each JobField for one field: a second call would replace both entries, and the first label would
// never be filled. showErrors() looks fields up with at(), so a JobField that can be refused needs
// a call here.
QWidget* JobDialog::withError(QWidget* field, JobField which) {
  auto* box = new QWidget(this);
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(field);
  auto* error = new QLabel(box);
  error->setObjectName(QStringLiteral("fieldError"));
  error->setWordWrap(true);
  showAsProblem(error, true);
  error->hide();
  layout->addWidget(error);
  errors_[which] = error;
  fields_[which] = focusTarget(field);
  return box;
}

// Brings the row back to its seven boxes, then ticks `days` and adds a box for each number outside
// 0 to 6. For {1, 8} it ticks Mon and adds a ticked "day 8", which form() reports like the others
// and changesFromForm() refuses until it is unticked.
void JobDialog::setWeekdays(const std::vector<int64_t>& days) {
  for (auto it = weekdayBoxes.begin(); it != weekdayBoxes.end();) {
    if (it->first < 0 || it->first > 6) {
      // Deleting the widget takes it out of the layout as well. Its map entry has to go with it,
      // or form() would read a dead pointer; erase() returns the next entry to go on from.
      delete it->second;
      it = weekdayBoxes.erase(it);
    } else {
      it->second->setChecked(false);
      ++it;
    }
  }
  auto* layout = static_cast<QHBoxLayout*>(weekdayRow_->layout());
  // The last box in shown order is Sunday's. It is there in any case, since the loop above removes
  // none from 0 to 6, and the extra boxes follow it in the Tab order.
  QWidget* before = weekdayBoxes.at(kWeekOrder[std::size(kWeekOrder) - 1]);
  for (int64_t day : days) {
    // A repeated day finds the box made for it the first time, so {8, 8} adds a single box.
    if (!weekdayBoxes.count(day)) {
      // A stored day that is no weekday: shown, so it can be seen and
      // cleared, and refused while it is ticked.
      auto* box = new QCheckBox(QStringLiteral("day %1").arg(day), weekdayRow_);
      box->setAccessibleName(QStringLiteral("Stored day %1, not a weekday").arg(day));
      // With seven boxes and the stretch the count is 8, so the first extra box goes in at
      // position 7, after Sunday.
      layout->insertWidget(layout->count() - 1, box);
      QWidget::setTabOrder(before, box);  // Tab goes along the row
      before = box;
      weekdayBoxes[day] = box;
    }
    weekdayBoxes[day]->setChecked(true);
  }
}

// Appends a table row and keeps a copy of `value` in storedRows_, tied together by the index in
// the key cell. Through it form() gets the stored value back and sees whether the text was edited.
void JobDialog::addConfigRow(const ConfigValueRow& value) {
  int r = configValues->rowCount();
  configValues->insertRow(r);
  auto* key = new QTableWidgetItem(QString::fromStdString(value.key));
  // Read before the push_back() below, so it is the index the copy is about to get: 2 when two
  // rows are there already.
  key->setData(kOriginalIndexRole, static_cast<int>(storedRows_.size()));
  storedRows_.push_back(value);
  configValues->setItem(r, 0, key);
  configValues->setItem(r, 1, new QTableWidgetItem(QString::fromStdString(value.label)));
  auto* text = new QTableWidgetItem(QString::fromStdString(value.text));
  // Stays true for a row without a stored dictionary, so a new value can be typed in. The call
  // below is made for this flag alone; its text is not used.
  bool plain = true;
  if (value.stored && value.stored->isDictionary())
    configValueText(value.stored->dictionary().find("varString"), &plain);
  if (!plain) {
    // Flattened text cannot be turned back into the value it came from. In a read-only cell it
    // stays equal to the original, so form() reports it as unedited and configValuesFromForm()
    // keeps the stored value.
    text->setFlags(text->flags() & ~Qt::ItemIsEditable);
    text->setToolTip(QStringLiteral("A list or dictionary value: it is kept as stored."));
  }
  configValues->setItem(r, 2, text);
}

// Sets the fields anew, so nothing stays from a job shown before. `commit` is kept and called at
// each OK, possibly several times after refusals, so whatever it refers to has to outlive the
// editing.
void JobDialog::edit(const Dictionary& job, const QString& title, Commit commit) {
  setWindowTitle(title);
  commit_ = std::move(commit);
  JobForm f = formFromJob(job);
  nameField->setText(QString::fromStdString(f.name));
  // Interval, the first kind, is what shows if no name matches.
  int kind = 0;
  for (int i = 0; i < 4; ++i)
    if (f.scheduleType == kKinds[i]) kind = i;
  scheduleKind->setCurrentIndex(kind);
  // setCurrentIndex() sends no signal when the index stays the same, so the page and the wake
  // box's state are also set directly.
  showScheduleEditor(kind);
  intervalDays->setValue(static_cast<int>(std::clamp<int64_t>(f.intervalDays, 1, 3650)));
  setWeekdays(f.weekdays);
  monthDaysField->setText(QString::fromStdString(f.monthDays));
  programField->setText(QString::fromStdString(f.program));
  argumentsField->setText(QString::fromStdString(f.arguments));
  logFileField->setText(QString::fromStdString(f.logFile));
  waitForIdle->setChecked(f.waitForIdle);
  idleSeconds->setValue(static_cast<int>(std::clamp<int64_t>(f.idleSeconds, 0, INT_MAX)));
  idleSeconds->setEnabled(f.waitForIdle);
  runOnBattery->setChecked(f.runOnBattery);
  wakeToRun->setChecked(f.wakeToRun.value_or(false));
  // Lets form() tell a job that has the key, where an unticked box means false, from one without
  // it, where the key stays out.
  wakeToRunStored_ = f.wakeToRun.has_value();
  enabled->setChecked(f.enabled);
  // An absent limit becomes 0, which the box shows as "None"; others are held within the box's
  // range.
  auto shown = [](const std::optional<int64_t>& value, int64_t most) {
    return static_cast<int>(std::clamp<int64_t>(value.value_or(0), 0, most));
  };
  deadlineDays->setValue(shown(f.deadlineDays, kMaxDeadlineDays));
  timeLimitSeconds->setValue(shown(f.timeLimitSeconds, kMaxTimeLimitSeconds));
  retryCount->setValue(shown(f.retryCount, kMaxRetryCount));
  // An absent delay shows the default number, so the number alone cannot tell it from a stored
  // delay of the same length.
  retryDelayStored_ = f.retryDelaySeconds.has_value();
  retryDelaySeconds->setValue(
      shown(f.retryDelaySeconds.value_or(kDefaultRetryDelaySeconds), kMaxRetryDelaySeconds));
  retryDelaySeconds->setEnabled(retryCount->value() > 0);
  configValues->setRowCount(0);
  // Cleared together with the table rows, since addConfigRow() takes its indexes from this
  // vector's size and they have to begin at 0 again.
  storedRows_.clear();
  for (const ConfigValueRow& value : f.configValues) addConfigRow(value);
  configValues->resizeColumnsToContents();
  if (configValues->columnWidth(0) < 120) configValues->setColumnWidth(0, 120);
  if (configValues->columnWidth(1) < 160) configValues->setColumnWidth(1, 160);
  // Removes the refusals of an earlier edit. An empty list moves no focus, so the name field can
  // take it next.
  showErrors({});
  nameField->setFocus();
  nameField->selectAll();
}

// Reads the fields without judging them; applyForm() does the checking. The editors of the kinds
// not chosen are read too, and changesFromForm() takes the one that fits scheduleType.
JobForm JobDialog::form() const {
  JobForm f;
  f.name = nameField->text().toStdString();
  // currentIndex() is -1 when nothing is chosen; that counts as the first kind.
  f.scheduleType = kKinds[std::max(0, scheduleKind->currentIndex())];
  f.intervalDays = intervalDays->value();
  for (const auto& [day, box] : weekdayBoxes)
    if (box->isChecked()) f.weekdays.push_back(day);
  f.monthDays = monthDaysField->text().toStdString();
  f.program = programField->text().toStdString();
  f.arguments = argumentsField->text().toStdString();
  f.logFile = logFileField->text().toStdString();
  f.waitForIdle = waitForIdle->isChecked();
  f.idleSeconds = idleSeconds->value();
  f.runOnBattery = runOnBattery->isChecked();
  // A job gets the key only once it is ticked.
  if (wakeToRun->isChecked() || wakeToRunStored_) f.wakeToRun = wakeToRun->isChecked();
  f.enabled = enabled->isChecked();
  // The reverse of shown() in edit(): 0 goes back to no value.
  auto limit = [](const QSpinBox* box) {
    return box->value() > 0 ? std::optional<int64_t>(box->value()) : std::nullopt;
  };
  f.deadlineDays = limit(deadlineDays);
  f.timeLimitSeconds = limit(timeLimitSeconds);
  f.retryCount = limit(retryCount);
  // The default stays the default until the delay is changed.
  if (retryDelayStored_ || retryDelaySeconds->value() != kDefaultRetryDelaySeconds)
    f.retryDelaySeconds = retryDelaySeconds->value();
  for (int r = 0; r < configValues->rowCount(); ++r) {
    auto text = [&](int column) {
      // item() is null for a cell that was never given one; it reads as empty.
      QTableWidgetItem* item = configValues->item(r, column);
      return item ? item->text().trimmed().toStdString() : std::string();
    };
    ConfigValueRow value;
    QTableWidgetItem* key = configValues->item(r, 0);
    // The index in the cell finds the original, not the row number: once row 0 is removed, the new
    // row 0 carries index 1 and gets storedRows_[1].
    if (key && key->data(kOriginalIndexRole).isValid()) {
      const ConfigValueRow& original =
          storedRows_.at(static_cast<size_t>(key->data(kOriginalIndexRole).toInt()));
      value.stored = original.stored;
      // Compared untrimmed, so a blank added at the end counts as an edit.
      value.textEdited = configValues->item(r, 2) &&
                         configValues->item(r, 2)->text().toStdString() != original.text;
    }
    value.key = text(0);
    value.label = text(1);
    QTableWidgetItem* item = configValues->item(r, 2);
    // Unlike the key and the label, the value keeps its leading and trailing blanks, so text(2)
    // would not do.
    value.text = item ? item->text().toStdString() : "";
    // A row left wholly empty is no value.
    if (value.key.empty() && value.label.empty() && value.text.empty()) continue;
    f.configValues.push_back(std::move(value));
  }
  return f;
}

// Asks isHidden() and not isVisible(): a label that holds a reason is still not visible while the
// dialog is closed or its schedule page is behind another.
QString JobDialog::errorAt(JobField field) const {
  auto it = errors_.find(field);
  return it != errors_.end() && !it->second->isHidden() ? it->second->text() : QString();
}

// Replaces the reasons shown by those in `errors`. The first entry gets the focus, so the caller's
// order matters; applyForm() returns them in the order of JobField.
void JobDialog::showErrors(const std::vector<FieldError>& errors) {
  for (auto& [field, label] : errors_) {
    label->clear();
    label->hide();
    // Screen readers speak the description along with the field, so an old reason has to be
    // cleared here as well as in the label.
    fields_.at(field)->setAccessibleDescription(QString());
  }
  for (const FieldError& e : errors) {
    QLabel* label = errors_.at(e.field);
    if (!label->isHidden()) continue;  // the first reason for a field
    label->setText(QString::fromStdString(e.reason));
    label->show();
    fields_.at(e.field)->setAccessibleDescription(label->text());
  }
  // Labels that appear or go change the height needed. While the dialog is not shown, showEvent()
  // takes care of it.
  if (isVisible()) fitHeight();
  if (!errors.empty()) {
    QWidget* first = fields_.at(errors.front().field);
    first->setFocus(Qt::OtherFocusReason);
    // Comes after fitHeight(), because how far to scroll depends on the final height.
    scroll_->ensureWidgetVisible(first);
  }
}

// Closing hangs on the commit function's answer: an empty list means the change went through, and
// any refusal keeps the dialog open with the input intact. Without a commit function it closes at
// once.
void JobDialog::accept() {
  std::vector<FieldError> errors = commit_ ? commit_(form()) : std::vector<FieldError>{};
  showErrors(errors);
  if (errors.empty()) QDialog::accept();
}

}  // namespace tolvern::settings
