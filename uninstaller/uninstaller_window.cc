/*
 * Builds the uninstaller's two windows from plain Qt widgets and ties them to an
 * UninstallController. Until connectTo() has run, the buttons do nothing; it hands the controller
 * the sheet's widgets and routes the three clicks to it. The main window watches the sheet being
 * shown and hidden and turns its own buttons off and on to match. Close requests are ignored by
 * both windows and turned into an OK click or the controller's cancel(), so the controller decides
 * when anything ends.
 */
#include "uninstaller/uninstaller_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace tolvern {
namespace {

QLabel* headingLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  QFont font = label->font();
  font.setBold(true);
  // Scales the inherited size, so the heading follows the user's font: 10 pt becomes 12.5 pt,
  // which is why the fractional setter is used.
  font.setPointSizeF(font.pointSizeF() * 1.25);
  label->setFont(font);
  return label;
}

QLabel* wrappedLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::NoTextInteraction);
  return label;
}

QLabel* iconLabel(QWidget* parent) {
  auto* label = new QLabel(parent);
  // The style's own trash icon steps in where the icon theme has no "edit-delete".
  QIcon icon = QIcon::fromTheme(QStringLiteral("edit-delete"),
                                parent->style()->standardIcon(QStyle::SP_TrashIcon));
  label->setPixmap(icon.pixmap(64, 64));
  label->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
  label->setFixedWidth(80);
  return label;
}

}  // namespace

ProgressSheet::ProgressSheet(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Uninstalling Tolvern"));
  setWindowModality(Qt::WindowModal);
  setWindowFlag(Qt::WindowCloseButtonHint, false);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 20, 24, 16);
  layout->setSpacing(12);
  layout->addWidget(headingLabel(QStringLiteral("Uninstalling Tolvern"), this));
  statusField = new QLabel(this);
  statusField->setObjectName(QStringLiteral("statusField"));
  statusField->setWordWrap(true);
  // Room for two lines from the start, so a message that wraps once does not push the bar down.
  statusField->setMinimumHeight(statusField->fontMetrics().lineSpacing() * 2);
  statusField->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  layout->addWidget(statusField);
  progressBar = new QProgressBar(this);
  progressBar->setObjectName(QStringLiteral("progressBar"));
  progressBar->setRange(0, 100);
  progressBar->setValue(0);
  progressBar->setTextVisible(false);
  layout->addWidget(progressBar);
  auto* buttons = new QDialogButtonBox(this);
  OKButton = buttons->addButton(QDialogButtonBox::Ok);
  OKButton->setIcon(QIcon());
  OKButton->setObjectName(QStringLiteral("OKButton"));
  // The enabled state doubles as the sign that the tool has ended; closeEvent() reads it.
  OKButton->setEnabled(false);
  layout->addWidget(buttons);
  // Drawn as a panel of its own over the main window, also where no window
  // manager frames it.
  setObjectName(QStringLiteral("progressPanel"));
  // The selector limits the border to the panel; a bare rule would also frame the labels and the
  // bar inside it.
  setStyleSheet(QStringLiteral("#progressPanel { border: 1px solid palette(dark); }"));
}

// QDialog calls this for Escape and would hide the sheet; the empty body prevents that.
void ProgressSheet::reject() {
  // Escape: the sheet ends only through OK.
}

// Once OK is enabled, a close request takes the same path as a click on it. The event is ignored
// either way, so hiding the sheet stays with the controller.
void ProgressSheet::closeEvent(QCloseEvent* event) {
  if (OKButton->isEnabled()) {
    OKButton->click();
  }
  event->ignore();
}

void ProgressSheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Over the middle of the window, as a window manager places a dialog of
  // its window.
  if (QWidget* window = parentWidget()) {
    QRect frame = window->geometry();
    // The width is fixed before adjustSize(), because the height of the wrapped text depends on
    // it. For the 520 wide window the sheet is 472 wide and starts 24 in from the left. A sheet
    // taller than the window starts at its top edge, not above it.
    setFixedWidth(frame.width() - 48);
    adjustSize();
    move(frame.x() + (frame.width() - width()) / 2,
         frame.y() + std::max(0, (frame.height() - height()) / 2));
  }
}

UninstallerWindow::UninstallerWindow() {
  setWindowTitle(QStringLiteral("Tolvern Uninstaller"));
  setObjectName(QStringLiteral("myWindow"));

  auto* text = new QVBoxLayout;
  text->setSpacing(10);
  text->addWidget(headingLabel(QStringLiteral("Uninstall Tolvern"), this));
  text->addWidget(wrappedLabel(
      QStringLiteral("This removes Tolvern from this computer: its tool, its background "
                     "service, its helpers and its settings pane. The system's own "
                     "maintenance jobs are switched back on."),
      this));
  QLabel* keep = wrappedLabel(
      QStringLiteral("Your job list, job history and logs are kept."), this);
  keep->setForegroundRole(QPalette::PlaceholderText);
  text->addWidget(keep);
  text->addStretch(1);

  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  top->addWidget(iconLabel(this));
  top->addLayout(text, 1);

  auto* buttons = new QDialogButtonBox(this);
  cancelButton = buttons->addButton(QDialogButtonBox::Cancel);
  cancelButton->setIcon(QIcon());
  cancelButton->setObjectName(QStringLiteral("cancelButton"));
  uninstallButton = buttons->addButton(QStringLiteral("Uninstall…"), QDialogButtonBox::AcceptRole);
  uninstallButton->setObjectName(QStringLiteral("uninstallButton"));
  uninstallButton->setDefault(true);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(20, 20, 20, 16);
  layout->setSpacing(16);
  layout->addLayout(top, 1);
  layout->addWidget(buttons);
  setFixedSize(520, 200);

  sheet = new ProgressSheet(this);
  sheet->installEventFilter(this);
}

bool UninstallerWindow::eventFilter(QObject* watched, QEvent* event) {
  // The window's own buttons look as unusable as they are while the sheet
  // is up.
  if (watched == sheet && (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
    // Returning the base result below lets the event go on to the sheet, so its showEvent() still
    // runs.
    bool idle = event->type() == QEvent::Hide;
    uninstallButton->setEnabled(idle);
    cancelButton->setEnabled(idle);
  }
  return QWidget::eventFilter(watched, event);
}

void UninstallerWindow::connectTo(UninstallController& controller) {
  // The window borrows the controller, which must outlive any use of it here. Call this once: a
  // second call would connect each button twice.
  controller_ = &controller;
  controller.setOutlets({this, sheet, sheet->statusField, sheet->progressBar, sheet->OKButton});
  connect(uninstallButton, &QPushButton::clicked, &controller, &UninstallController::uninstall);
  connect(cancelButton, &QPushButton::clicked, &controller, &UninstallController::cancel);
  connect(sheet->OKButton, &QPushButton::clicked, &controller, &UninstallController::OK);
}

void UninstallerWindow::closeEvent(QCloseEvent* event) {
  event->ignore();
  if (!controller_) return;
  // After the tool has ended, the visible sheet still blocks closing, so the outcome has to be
  // acknowledged with OK.
  if (controller_->toolRunning() || sheet->isVisible()) return;
  controller_->cancel();
}

}  // namespace tolvern
