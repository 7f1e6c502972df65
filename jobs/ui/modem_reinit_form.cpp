/*
 * Lets the operator pick modems by number and returns those numbers to the caller. The modem count
 * and names come from the registry on the first show, not in the constructor, so the list is still
 * empty while the form is being built. UpdateControls keeps the list and OK in step with the radio
 * buttons, and ChosenModems reads the widgets after exec has returned.
 */
#include "jobs/ui/modem_reinit_form.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

#include "foundation/settings/operator_windows.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/ui/operator_routines.h"
#include "jobs/ui/ui_text.h"
#include "platform/registry.h"

namespace ov::jobs::ui {

namespace {

// Each list entry carries its modem number under this role. The row cannot stand in for it,
// because modems without a key or name are skipped when the list is filled.
constexpr int kModemRole = Qt::UserRole;

}  // namespace

TFmModemReInit::TFmModemReInit(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Reinitialize Modems");
  auto* layout = new QVBoxLayout(this);
  rbAll = new QRadioButton("&Reinitialize All Modems", this);
  rbSelected = new QRadioButton("Reinitialize &Selected Modems", this);
  rbAll->setChecked(true);
  Label1 = new QLabel("Select Modems to Reinitialize", this);
  ModemList = new QListWidget(this);
  ModemList->setSelectionMode(QAbstractItemView::MultiSelection);
  btnOK = new QPushButton("OK", this);
  btnCancel = new QPushButton("Cancel", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  layout->addWidget(rbAll);
  layout->addWidget(rbSelected);
  layout->addWidget(Label1);
  layout->addWidget(ModemList);
  layout->addLayout(buttons);
  layout->setSizeConstraint(QLayout::SetFixedSize);  // not resizable

  connect(rbAll, &QRadioButton::clicked, this, [this] { UpdateControls(); });
  connect(rbSelected, &QRadioButton::clicked, this, [this] { UpdateControls(); });
  connect(ModemList, &QListWidget::itemSelectionChanged, this, [this] { UpdateControls(); });
  connect(btnOK, &QPushButton::clicked, this, [this] { accept(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
  // The clicked signal does not fire for setChecked, so the first state of the controls has to be
  // set by hand.
  UpdateControls();
}

// "All" enables OK by itself; "Selected" needs at least one marked entry, so OK never returns an
// empty choice in that mode.
void TFmModemReInit::UpdateControls() {
  const bool selected = rbSelected->isChecked();
  Label1->setEnabled(selected);
  ModemList->setEnabled(selected);
  btnOK->setEnabled(rbAll->isChecked() || (selected && !ModemList->selectedItems().isEmpty()));
}

void TFmModemReInit::FormActivate() {
  // showEvent calls this on each show; without the flag a second show would append every modem
  // again.
  if (activated_) return;
  activated_ = true;
  configured_ = 0;
  {
    // Opened for writing: a missing value is written back with its default.
    platform::Registry reg;
    if (reg.OpenKey(foundation::SettingsKey("Modems"), false))
      configured_ = foundation::ReadRegIntDef(reg, "Modems Configured", 0);
  }
  if (configured_ <= 0) {
    foundation::ServerMessageDlg("No Modems are configured !", foundation::mtWarning, {foundation::mbOK}, this);
    // Closed once the activation is over, as the form's own close would.
    QTimer::singleShot(0, this, [this] { reject(); });
    return;
  }
  // Modem numbers run from 1 to configured_. With three configured and the second unnamed, the
  // list holds modems 1 and 3, each labelled with its own number.
  for (int k = 1; k <= configured_; ++k) {
    platform::Registry reg;
    // A missing modem key is not created.
    if (!reg.OpenKey(foundation::SettingsKey("Modems\\" + foundation::ModemKeyName(k)), false)) continue;
    const std::string name = foundation::ReadRegStrDef(reg, "Modem Name", "");
    if (name.empty()) continue;
    auto* item = new QListWidgetItem(QString("Modem %1: %2").arg(k).arg(Q(name)), ModemList);
    item->setData(kModemRole, k);
  }
  UpdateControls();
}

void TFmModemReInit::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  foundation::ui::KeepFormOnScreen(this);
  FormActivate();
}

std::vector<int> TFmModemReInit::ChosenModems() const {
  std::vector<int> modems;
  if (rbAll->isChecked()) {
    // This counts up to configured_ instead of walking the list, so modems skipped there for want
    // of a name are included.
    for (int k = 1; k <= configured_; ++k) modems.push_back(k);
    return modems;
  }
  for (int i = 0; i < ModemList->count(); ++i)
    if (ModemList->item(i)->isSelected()) modems.push_back(ModemList->item(i)->data(kModemRole).toInt());
  return modems;
}

std::vector<int> ChooseModemsToReinitialize(QWidget* parent) {
  TFmModemReInit form(parent);
  // An empty result stands for Cancel and also for no configured modems, since that warning ends
  // in reject.
  if (form.exec() != QDialog::Accepted) return {};
  return form.ChosenModems();
}

}  // namespace ov::jobs::ui
