// The dialog that adds, edits or duplicates one job: a field for each part
// of the job, each with the reason it was refused shown beneath it.
//
// OK checks the form (frontend/settings/job_form.h) and hands the change to
// the commit function, which applies it to the window's job list through
// the library and answers the library's refusal, if any; the dialog closes
// only once a change went through, so nothing half-valid reaches the list.
#pragma once

#include <QDialog>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frontend/settings/job_form.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QDialogButtonBox;
class QPushButton;
class QScrollArea;
class QSpinBox;
class QStackedWidget;
class QTableWidget;

namespace tolvern::settings {

class JobDialog : public QDialog {
 public:
  /// Applies the form (frontend/settings/job_form.h's applyForm); the
  /// refusals, none when it went through.
  using Commit = std::function<std::vector<FieldError>(const JobForm&)>;

  explicit JobDialog(QWidget* parent = nullptr);

  /// Fills the fields from `job`; `commit` decides on OK.
  void edit(const Dictionary& job, const QString& title, Commit commit);
  JobForm form() const;

  /// The reason shown at `field` ("" when none).
  QString errorAt(JobField field) const;

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void changeEvent(QEvent* event) override;

 public:

  QLineEdit* nameField;
  QComboBox* scheduleKind;
  QSpinBox* intervalDays;
  /// Monday first; a stored day outside 0 .. 6 gets a box of its own.
  std::map<int64_t, QCheckBox*> weekdayBoxes;
  QLineEdit* monthDaysField;
  QLineEdit* programField;
  QPushButton* chooseProgram;
  QLineEdit* argumentsField;
  QLineEdit* logFileField;
  QPushButton* chooseLogFile;
  QCheckBox* waitForIdle;
  QSpinBox* idleSeconds;
  QCheckBox* runOnBattery;
  QCheckBox* wakeToRun = nullptr;  // made after the schedule editors
  QCheckBox* enabled;
  /// The limits; each shows "None" at 0 (the retry delay: 0 is no wait).
  QSpinBox* deadlineDays;
  QSpinBox* timeLimitSeconds;
  QSpinBox* retryCount;
  QSpinBox* retryDelaySeconds;
  QTableWidget* configValues;
  QPushButton* addValue;
  QPushButton* removeValue;
  QPushButton* okButton;

 private:
  bool wakeToRunStored_ = false;  ///< the job shown has "wakeToRun"
  QWidget* withError(QWidget* field, JobField which);
  void showErrors(const std::vector<FieldError>& errors);
  void showScheduleEditor(int kind);
  void fitHeight();
  void setWeekdays(const std::vector<int64_t>& days);
  void addConfigRow(const ConfigValueRow& row);

  QStackedWidget* scheduleEditors_;  // a page by kind
  QScrollArea* scroll_;
  QDialogButtonBox* buttons_;
  QWidget* weekdayRow_;
  std::map<JobField, QLabel*> errors_;
  std::map<JobField, QWidget*> fields_;
  std::vector<ConfigValueRow> storedRows_;  // by row, for what the table does not show
  bool retryDelayStored_ = false;  // the job has a retry delay of its own
  Commit commit_;
};

}  // namespace tolvern::settings
