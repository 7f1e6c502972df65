/*
 * Builds the purge dialog and turns its boxes into a fax type and a number of days. The toggles
 * and the spin box run handlers that copy the widget states into faxType_ and days_, so the
 * getters can be read after the dialog has ended. SelectPurge is the whole round trip: it
 * constructs the form, presets it, runs it modally and hands the two values out only after Ok.
 */
#include "datastore/ui/select_purge_form.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QVBoxLayout>


namespace ov::datastore::ui {

TFmSelectPurge::TFmSelectPurge(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Purge Fax Records");
  auto* layout = new QVBoxLayout(this);
  auto* note =
      new QLabel("Note: Qualifying fax records will be permanently deleted from the fax server's database", this);
  note->setWordWrap(true);
  layout->addWidget(note);

  auto* selection = new QGroupBox("  Purge Selection  ", this);
  auto* selectionRow = new QHBoxLayout(selection);
  rbPurgeByDate = new QRadioButton("Purge Fax Records older than:", selection);
  rbPurgeByDate->setChecked(true);
  seDays = new QSpinBox(selection);
  // The spin box holds its value within this range, so an age of 0 days, which would take in every
  // record, cannot be chosen here.
  seDays->setRange(1, 1000);
  lblDays = new QLabel("Days", selection);
  selectionRow->addWidget(rbPurgeByDate);
  selectionRow->addWidget(seDays);
  selectionRow->addWidget(lblDays);
  layout->addWidget(selection);

  auto* type = new QGroupBox("  Fax Type  ", this);
  auto* typeRow = new QHBoxLayout(type);
  cbIn = new QCheckBox("Incoming Faxes", type);
  cbOut = new QCheckBox("Outgoing Faxes", type);
  typeRow->addWidget(cbIn);
  typeRow->addWidget(cbOut);
  layout->addWidget(type);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnOk = new QPushButton("Ok", this);
  btnCancel = new QPushButton("Cancel", this);
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);
  layout->addLayout(buttons);

  // FormCreate: 30 days.
  days_ = 30;
  // Set before the connections below, so seDaysChange does not run for it; days_ is therefore
  // given the same number by hand.
  seDays->setValue(30);
  connect(cbIn, &QCheckBox::toggled, this, [this] { cbInClick(); });
  connect(cbOut, &QCheckBox::toggled, this, [this] { cbInClick(); });
  connect(rbPurgeByDate, &QRadioButton::toggled, this, [this] { rbPurgeByDateClick(); });
  connect(seDays, &QSpinBox::valueChanged, this, [this] { seDaysChange(); });
  connect(btnOk, &QPushButton::clicked, this, [this] { accept(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
  // Leaves a state that is complete without a further call; SelectPurge presets again for its own
  // opener.
  Preset(ptBoth);
}

TFmSelectPurge::~TFmSelectPurge() = default;

void TFmSelectPurge::Preset(TPurgeFaxType openedFor) {
  // For ptIncoming, cbIn becomes enabled and checked, and cbOut disabled and unchecked; for ptBoth
  // both are enabled and checked.
  cbIn->setEnabled(openedFor != ptOutgoing);
  cbOut->setEnabled(openedFor != ptIncoming);
  cbIn->setChecked(openedFor != ptOutgoing);
  cbOut->setChecked(openedFor != ptIncoming);
  // setChecked emits toggled only when the state changes, so the call is made here to bring
  // faxType_ and Ok up to date in any case.
  cbInClick();
}

// With neither box checked faxType_ keeps its last value; Ok is disabled at that moment, so that
// value cannot be accepted.
void TFmSelectPurge::cbInClick() {
  const bool in = cbIn->isChecked(), out = cbOut->isChecked();
  btnOk->setEnabled(in || out);
  if (in && out)
    faxType_ = ptBoth;
  else if (in)
    faxType_ = ptIncoming;
  else if (out)
    faxType_ = ptOutgoing;
}

void TFmSelectPurge::rbPurgeByDateClick() {
  const bool on = rbPurgeByDate->isChecked();
  seDays->setEnabled(on);
  lblDays->setEnabled(on);
  days_ = seDays->value();
}

void TFmSelectPurge::seDaysChange() { days_ = seDays->value(); }

bool SelectPurge(QWidget* parent, TPurgeFaxType openedFor, int& faxType, int& days) {
  TFmSelectPurge form(parent);
  form.Preset(openedFor);
  // After a cancel the caller's faxType and days are left as they were.
  if (form.exec() != QDialog::Accepted) return false;
  faxType = form.FaxType();
  days = form.Days();
  return true;
}

}  // namespace ov::datastore::ui
