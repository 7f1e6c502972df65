// The port selection dialog (see com_select_form.h).
#include "faxengine/ui/com_select_form.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "faxengine/serial/port_availability.h"

namespace ov::faxengine::ui {

TComSelectForm::TComSelectForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle("Select Port");
  setModal(true);

  auto* bevel = new QFrame(this);
  bevel->setFrameShape(QFrame::StyledPanel);
  bevel->setFrameShadow(QFrame::Sunken);
  auto* texts = new QVBoxLayout(bevel);
  texts->addWidget(new QLabel("The configured serial port is not valid.", bevel));
  texts->addWidget(new QLabel("Please choose another port.", bevel));

  PortsComboBox = new QComboBox(this);
  PortsComboBox->setEditable(false);

  OkBtn = new QPushButton("OK", this);
  OkBtn->setDefault(true);
  AbortBtn = new QPushButton("Cancel", this);
  connect(OkBtn, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  // The cancel result is 3, neither QDialog::Accepted (1) nor QDialog::Rejected (0);
  // ShowComSelectForm tests only for Accepted, so this button, Escape and closing the window give
  // 0 there alike.
  connect(AbortBtn, &QPushButton::clicked, this, [this] { done(kAbort); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(OkBtn);
  buttons->addWidget(AbortBtn);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(bevel);
  layout->addWidget(PortsComboBox);
  layout->addLayout(buttons);

  // The item text must keep exactly three characters before the number, because SelectedComNumber
  // cuts them off by position.
  for (int n : AvailableComPorts(50)) PortsComboBox->addItem(QString("COM%1").arg(n));
  if (PortsComboBox->count() > 0) PortsComboBox->setCurrentIndex(0);
}

int TComSelectForm::SelectedComNumber() const {
  // The item text from its fourth character on.
  bool ok = false;
  // For "COM12" the part from index 3 is "12", giving 12. An empty list has an empty current text,
  // so the conversion fails, ok becomes false and the method returns 0.
  int n = PortsComboBox->currentText().mid(3).toInt(&ok, 10);
  return ok ? n : 0;
}

void TComSelectForm::showEvent(QShowEvent* event) {
  // Subtracting the dialog's own centre turns the screen's centre into a top-left corner: in an
  // area of 1920 x 1040 at the origin, a 300 x 160 dialog goes to (959 - 149, 519 - 79) = (810,
  // 440).
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  QDialog::showEvent(event);
}

int ShowComSelectForm() {
  TComSelectForm form;
  if (form.exec() != QDialog::Accepted) return 0;
  // The form is still alive after exec returns, so its combo box can be read here.
  return form.SelectedComNumber();
}

void InstallComSelectForm() { SetPortSelector(&ShowComSelectForm); }

}  // namespace ov::faxengine::ui
