/*
 * Shows the outcome of a COM port check row by row and turns the operator's answer into the yes or
 * no that decides whether the modems start. CheckComPortsBeforeStart passes RunComPortCheck a
 * callback, which builds the form, fills it from the check's records and blocks in exec until the
 * dialog closes. The answer travels in ContinueFlag, not in the dialog's result code.
 */
#include "jobs/ui/com_status_form.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "foundation/settings/global_state.h"
#include "foundation/ui/operator_routines.h"
#include "jobs/ui/ui_text.h"
#include "platform/messages.h"

namespace ov::jobs::ui {

// Asks the main window to restart the program.
inline constexpr platform::UINT WM_RESTART_PROGRAM = 34831;

TFmComStatus::TFmComStatus(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Com Port Errors Detected");
  setWindowFlag(Qt::WindowStaysOnTopHint, true);
  auto* layout = new QVBoxLayout(this);
  Label1 = new QLabel("One or more modem com ports are unavailable", this);
  Label2 = new QLabel("You will need to resolve the com port issue and then restart the fax server", this);
  StatusList = new QTreeWidget(this);
  StatusList->setColumnCount(4);
  StatusList->setHeaderLabels({"Modem", "Com #", "Status", "Error Description"});
  StatusList->setRootIsDecorated(false);
  StatusList->setEditTriggers(QAbstractItemView::NoEditTriggers);
  StatusList->setSelectionMode(QAbstractItemView::NoSelection);
  btnCancel = new QPushButton("Cancel", this);
  btnRestart = new QPushButton("Restart/Try Again", this);
  btnContinue = new QPushButton("Continue", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnCancel);
  buttons->addWidget(btnRestart);
  buttons->addWidget(btnContinue);
  layout->addWidget(Label1);
  layout->addWidget(Label2);
  layout->addWidget(StatusList);
  layout->addLayout(buttons);

  // The flag must be set here because the callback reads nothing else after exec. Cancel, or
  // closing the window, leaves it false.
  connect(btnContinue, &QPushButton::clicked, this, [this] {
    ContinueFlag = true;
    accept();
  });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
  // The dialog stays: the main window closes itself and starts again.
  connect(btnRestart, &QPushButton::clicked, this,
          [] { platform::PostMessage(foundation::GetHubWindow(), WM_RESTART_PROGRAM, 0, 0); });
}

void TFmComStatus::ShowStatus(const TComStatusMan& man) {
  StatusList->clear();
  int row = 0;
  // Rows are numbered by their position in Records, so the second record reads "Modem 2" whatever
  // its ComPort is.
  for (const TComStatusRecord& r : man.Records) {
    auto* item = new QTreeWidgetItem(StatusList);
    item->setText(0, QString("Modem %1").arg(++row));
    item->setText(1, QString::number(r.ComPort));
    if (r.Available) {
      item->setText(2, Q(r.StatusText));
    } else {
      item->setText(2, "NOT AVAILABLE");
      item->setText(3, Q(r.StatusText));
    }
  }
  // With no port available there is nothing to continue with, which leaves only Cancel and
  // Restart.
  btnContinue->setVisible(man.AvailableCount > 0);
}

void TFmComStatus::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  foundation::ui::KeepFormOnScreen(this);
}

bool CheckComPortsBeforeStart(QWidget* mainForm) {
  // The form lives on the callback's stack, so the flag is read before the return destroys it.
  return RunComPortCheck([mainForm](const TComStatusMan& man) {
    TFmComStatus form(mainForm);
    form.ShowStatus(man);
    form.exec();
    return form.ContinueFlag;
  });
}

}  // namespace ov::jobs::ui
