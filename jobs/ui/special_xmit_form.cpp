/*
 * Edits a table of fax numbers and speeds in memory and writes it to the registry only on Ok. The
 * constructor builds the widgets and ends with FormCreate, which loads one row per subkey; adding
 * and deleting then touch the tree alone, so Cancel leaves the stored rules as they were. Ok
 * checks all rows first and then replaces the whole key, which is how deleted rules disappear from
 * the store. The number field is filtered key by key through eventFilter.
 */
#include "jobs/ui/special_xmit_form.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "foundation/settings/operator_windows.h"
#include "foundation/settings/registry_utils.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/ui/operator_routines.h"
#include "jobs/modem/special_transmit_rules.h"
#include "jobs/ui/ui_text.h"
#include "platform/registry.h"

namespace ov::jobs::ui {

namespace {

constexpr int colPhone = 0;
constexpr int colSpeed = 1;

// Parent key of all rules; a rule's own key is this path, a backslash and the fax number.
std::string RulesKey() { return foundation::SettingsKey(kSpecialTransmitRulesSection); }

}  // namespace

TFmSpecialXmit::TFmSpecialXmit(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Special Transmit Rules");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Fax numbers that are always sent at a fixed transmission speed.", this));
  Tree = new QTreeWidget(this);
  Tree->setColumnCount(2);
  Tree->setHeaderLabels({"Fax Number", "Baud Rate"});
  Tree->setRootIsDecorated(false);
  Tree->setSelectionMode(QAbstractItemView::ExtendedSelection);
  Tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
  ebFaxNumber = new QLineEdit(this);
  // Routes the field's events through eventFilter before the line edit sees them.
  ebFaxNumber->installEventFilter(this);
  cbSpeed = new QComboBox(this);
  cbSpeed->addItems({"12000", "9600", "4800", "2400"});
  cbSpeed->setCurrentText("4800");
  btnAdd = new QPushButton("+", this);
  btnDelete = new QPushButton("Delete Selected Entries", this);
  btnOk = new QPushButton("Ok", this);
  btnCancel = new QPushButton("Cancel", this);

  auto* entry = new QGridLayout;
  auto* numberLabel = new QLabel("&Fax Number:", this);
  numberLabel->setBuddy(ebFaxNumber);
  entry->addWidget(numberLabel, 0, 0);
  entry->addWidget(ebFaxNumber, 0, 1);
  entry->addWidget(new QLabel("Baud Rate:", this), 0, 2);
  entry->addWidget(cbSpeed, 0, 3);
  entry->addWidget(btnAdd, 0, 4);
  layout->addLayout(entry);
  layout->addWidget(Tree);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnDelete);
  buttons->addStretch();
  buttons->addWidget(btnOk);
  buttons->addWidget(btnCancel);
  layout->addLayout(buttons);

  connect(ebFaxNumber, &QLineEdit::textChanged, this, [this] { UpdateButtons(); });
  // Choosing a speed (a click or a closed drop-down) sets "Ok" by the same rule as "+".
  connect(cbSpeed, &QComboBox::activated, this, [this] { btnOk->setEnabled(EntryComplete()); });
  connect(Tree, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateButtons(); });
  connect(btnAdd, &QPushButton::clicked, this, [this] { btnAddClick(); });
  connect(btnDelete, &QPushButton::clicked, this, [this] { btnDeleteClick(); });
  connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { reject(); });
  // This has to come last, as it fills Tree and sets the state of buttons created above.
  FormCreate();
}

void TFmSpecialXmit::FormCreate() {
  platform::Registry reg;
  // When the key does not exist the list just stays empty; it is not created here.
  if (reg.OpenKey(RulesKey(), false)) {
    Tree->clear();
    for (const std::string& number : reg.GetKeyNames()) {
      // A second registry object opens the rule, so reg stays on the parent key. A rule whose key
      // or "Baud Rate" value cannot be found is shown with 4800.
      platform::Registry rule;
      std::string rate = "4800";
      if (rule.OpenKey(RulesKey() + "\\" + number, false)) rate = foundation::ReadRegStrDef(rule, "Baud Rate", "4800");
      // Constructing the item with Tree as its parent appends it and gives the tree ownership.
      auto* item = new QTreeWidgetItem(Tree);
      item->setText(colPhone, Q(number));
      item->setText(colSpeed, Q(rate));
    }
  }
  UpdateButtons();
}

bool TFmSpecialXmit::EntryComplete() const {
  return !ebFaxNumber->text().isEmpty() && !cbSpeed->currentText().isEmpty();
}

void TFmSpecialXmit::UpdateButtons() {
  btnAdd->setEnabled(EntryComplete());
  // Also runs on each selection change, so Delete follows the selection.
  btnDelete->setEnabled(Tree->topLevelItemCount() > 0 && !Tree->selectedItems().isEmpty());
}

void TFmSpecialXmit::btnAddClick() {
  const QString number = ebFaxNumber->text();
  for (int i = 0; i < Tree->topLevelItemCount(); ++i) {
    // Numbers are compared as text, ignoring case only: "555-1234" and "5551234" count as two
    // entries. A duplicate is refused because the number names the subkey, and two rows with one
    // name would write to the same key.
    if (Tree->topLevelItem(i)->text(colPhone).compare(number, Qt::CaseInsensitive) == 0) {
      const std::string text = S(number) + " is already in the list";
      foundation::ServerMessageDlg(text, foundation::mtWarning, {foundation::mbOK}, this);
      return;
    }
  }
  auto* item = new QTreeWidgetItem(Tree);
  item->setText(colPhone, number);
  item->setText(colSpeed, cbSpeed->currentText());
  // Clearing the field fires textChanged, which disables "+" until the next number is typed; the
  // chosen speed stays for the next entry.
  ebFaxNumber->clear();
  ebFaxNumber->setFocus();
  UpdateButtons();
}

void TFmSpecialXmit::btnDeleteClick() {
  // selectedItems returns a list of its own, so the loop is not disturbed when each deleted item
  // takes itself out of the tree.
  qDeleteAll(Tree->selectedItems());
  UpdateButtons();
}

void TFmSpecialXmit::btnOkClick() {
  // All rows are checked before the registry is touched, so a refusal leaves the stored rules
  // unchanged and the dialog open.
  for (int i = 0; i < Tree->topLevelItemCount(); ++i) {
    const QTreeWidgetItem* item = Tree->topLevelItem(i);
    if (item->text(colPhone).isEmpty() || item->text(colSpeed).isEmpty()) {
      foundation::ServerMessageDlg("Blank fields are not allowed", foundation::mtWarning, {foundation::mbOK}, this);
      return;
    }
  }
  platform::Registry reg;
  // An empty list removes the key itself, and the next FormCreate then finds nothing to load.
  if (Tree->topLevelItemCount() == 0) {
    reg.DeleteKey(RulesKey());
  } else if (foundation::RecreateKey(reg, RulesKey())) {
    // Every rule reaches the store with the delete, in one save.
    for (int i = 0; i < Tree->topLevelItemCount(); ++i) {
      const QTreeWidgetItem* item = Tree->topLevelItem(i);
      // The true creates the subkey. The number is stored only as the key's name, the speed as its
      // single value.
      reg.OpenKey(RulesKey() + "\\" + S(item->text(colPhone)), true);
      reg.WriteString("Baud Rate", S(item->text(colSpeed)));
    }
  }
  reg.CloseKey();
  accept();
}

void TFmSpecialXmit::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  foundation::ui::KeepFormOnScreen(this);
}

// Returning true swallows the key, so the line edit never receives it. "7" passes as a digit, the
// left arrow passes because its text is empty, and "-" is refused with a beep and counted in
// Beeps.
bool TFmSpecialXmit::eventFilter(QObject* watched, QEvent* event) {
  if (watched == ebFaxNumber && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    const QString text = key->text();
    const bool digit = text.size() == 1 && text[0] >= '0' && text[0] <= '9';
    const bool editing = key->key() == Qt::Key_Backspace || text.isEmpty();  // backspace, arrows, modifiers
    if (!digit && !editing) {
      ++Beeps;
      QApplication::beep();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void ShowSpecialTransmitRules(QWidget* parent) {
  TFmSpecialXmit form(parent);
  form.exec();
}

}  // namespace ov::jobs::ui
