// The device selection dialog (see device_selection_form.h).
#include "faxengine/ui/device_selection_form.h"

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "faxengine/serial/port_availability.h"
#include "platform/tapi.h"

namespace ov::faxengine::ui {
namespace {

// The prefix has 13 characters, and dsfOkBitBtnClick reads the number from index 13. Changing this
// text means changing that offset too.
const QString kDirectToCom = QStringLiteral("Direct to COM");

}  // namespace

TDeviceSelectionForm::TDeviceSelectionForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle("Device Selection");
  setModal(true);

  dsfComboBox = new QComboBox(this);
  dsfComboBox->setEditable(false);
  dsfOkBitBtn = new QPushButton("OK", this);
  dsfOkBitBtn->setDefault(true);
  dsfCancelBitBtn = new QPushButton("Cancel", this);
  connect(dsfOkBitBtn, &QPushButton::clicked, this, [this] { dsfOkBitBtnClick(); });
  connect(dsfCancelBitBtn, &QPushButton::clicked, this, [this] { dsfCancelBitBtnClick(); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(dsfOkBitBtn);
  buttons->addWidget(dsfCancelBitBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(dsfComboBox);
  layout->addLayout(buttons);
  // The layout keeps the dialog at its size hint, so the window follows the width of the combo box
  // and the operator cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  dsfOkBitBtn->setFocus();
}

void TDeviceSelectionForm::showEvent(QShowEvent* event) {
  if (!filled_) {
    // Set before filling, because AddComPorts processes events: a show event delivered in the
    // middle of the scan would otherwise start a second fill and append the ports twice.
    filled_ = true;
    FillEntries();
  }
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  QDialog::showEvent(event);
  dsfOkBitBtn->setFocus();
}

void TDeviceSelectionForm::FillEntries() {
  QApplication::setOverrideCursor(Qt::WaitCursor);
  if (ShowTapiDevices) AddTapiLines();
  if (ShowPorts) AddComPorts();
  QApplication::restoreOverrideCursor();

  dsfComboBox->clear();
  dsfComboBox->addItems(entries_);
  // With kind 3 and number 5 the text looked for is "Direct to COM5". The match must be exact, or
  // COM1 could select COM12.
  const QString wanted =
      selectedKind_ == kKindComPort ? kDirectToCom + QString::number(selectedComNumber_) : QString::fromStdString(selectedName_);
  const int index = dsfComboBox->findText(wanted, Qt::MatchExactly);
  // An unknown selection falls back to the first entry; -1 leaves an empty list without a current
  // item.
  dsfComboBox->setCurrentIndex(index >= 0 ? index : (entries_.isEmpty() ? -1 : 0));
}

void TDeviceSelectionForm::AddTapiLines() {
  // A TAPI application of the dialog's own lists the lines; without the
  // telephony library it cannot start, and there are none.
  platform::HLINEAPP app = 0;
  uint32_t count = 0;
  if (platform::TapiLineInitialize(&app, 0, nullptr, "", &count) != 0) return;
  platform::TapiLineShutdown(app);
}

void TDeviceSelectionForm::AddComPorts() {
  for (int n = 1; n <= 50; ++n) {
    if (IsPortAvailable(n)) entries_.append(kDirectToCom + QString::number(n));
    // Probing 50 ports can take a while, so pending events are served after each one to keep the
    // windows painted. Their handlers run inside this loop, before the combo box has received its
    // entries.
    QCoreApplication::processEvents();
  }
}

// Stores the choice in the three selected values before closing, so the caller reads them after
// the dialog has ended. "Direct to COM12" gives kind 3 and number 12; the whole entry text is kept
// as the name in both cases.
void TDeviceSelectionForm::dsfOkBitBtnClick() {
  const QString entry = dsfComboBox->currentText();
  selectedName_ = entry.toStdString();
  if (entry.contains(kDirectToCom)) {
    selectedKind_ = kKindComPort;
    // The number from the entry's 14th character on.
    selectedComNumber_ = static_cast<uint16_t>(entry.mid(13).toUInt());
  } else {
    selectedKind_ = kKindTapiLine;
    selectedComNumber_ = 0;
  }
  done(kOk);
}

void TDeviceSelectionForm::dsfCancelBitBtnClick() { done(kCancel); }

// QDialog calls this for Escape and for closing the window. Ending with kCancel instead of the
// inherited result 0 leaves callers a single value for every way of cancelling.
void TDeviceSelectionForm::reject() { done(kCancel); }

}  // namespace ov::faxengine::ui
