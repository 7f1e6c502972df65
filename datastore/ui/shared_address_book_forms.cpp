/*
 * Creates shared address books from a typed name and deletes the ones selected in a list. Creation
 * is a loop around CreateSharedAddressBook, whose outcome decides between asking again, reporting
 * and giving up. The delete dialog fills its list once, from the server's databases whose names
 * begin with the address book prefix, and writes the result of each drop into the row itself. Both
 * work through a TAddressBookServer, a pair of functions that a caller can replace.
 */
#include "datastore/ui/shared_address_book_forms.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>
#include <utility>

#include "datastore/server/db_server_procs.h"
#include "datastore/ui/ui_text.h"
#include "foundation/settings/operator_windows.h"
#include "foundation/ui/operator_routines.h"
#include "platform/format.h"
#include "platform/text.h"

namespace ov::datastore::ui {

namespace {

constexpr const char* kDeleteQuestion = "Are you sure you want to delete the selected address book(s) ?";

}  // namespace

// The braces fill the structure by position: the function that adds a book comes first, the one
// that removes it second.
TAddressBookServer DBServerAddressBooks() {
  return {[](const std::string& book, const std::string& folder) { return AddAddressBookToDBServer(book, folder); },
          [](const std::string& book, const std::string& folder) {
            return RemoveAddressBookFromDBServer(book, folder);
          }};
}

// The returned function keeps the bare owner pointer, so it must not be called after that widget
// is gone. The name passed in is the prompt's starting text and stays unchanged on cancel.
TAskBookName AskBookNameDialog(QWidget* owner) {
  return [owner](std::string& name) {
    bool ok = false;
    const QString text =
        QInputDialog::getText(owner, "Create Address Book", "Address Book Name:", QLineEdit::Normal, Q(name), &ok);
    if (ok) name = S(text);
    return ok;
  };
}

bool CreateSharedAddressBookCommand(QWidget* owner, const TAskBookName& ask, const TAddressBookServer& server) {
  // Declared outside the loop, so after a refusal the next prompt starts from the name of the last
  // attempt instead of an empty box.
  std::string name;
  for (;;) {
    if (!ask(name)) return false;
    const TCreateBookResult r = CreateSharedAddressBook(name, server);
    switch (r.Outcome) {
      case TCreateBookOutcome::AskAgain:
        foundation::ServerMessageDlg(r.Message, foundation::mtWarning, {foundation::mbOK}, owner);
        // Inside the switch, continue goes on with the for loop, which is what brings the prompt
        // back.
        continue;
      case TCreateBookOutcome::Created:
        foundation::ServerMessageDlg(r.Message, foundation::mtInformation, {foundation::mbOK}, owner);
        return true;
      case TCreateBookOutcome::Failed:
        foundation::ServerMessageDlg(r.Message, foundation::mtError, {foundation::mbOK}, owner);
        return false;
      // Ends the command as not created without showing a box of its own.
      case TCreateBookOutcome::NoMessage: return false;
    }
  }
}

TFmDeleteSharedAB::TFmDeleteSharedAB(QWidget* parent, TAddressBookServer server)
    : QDialog(parent), server_(std::move(server)) {
  setWindowTitle("Delete Shared Address Book");
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Shared Address books", this));
  auto* note = new QLabel(
      "Select the address books you want to delete.  Note that this will delete all data files associated with the "
      "address book.",
      this);
  note->setWordWrap(true);
  layout->addWidget(note);
  Tree1 = new QTreeWidget(this);
  Tree1->setColumnCount(3);
  Tree1->setHeaderLabels({"Name", "Description", "Location"});
  Tree1->setRootIsDecorated(false);
  Tree1->setSelectionMode(QAbstractItemView::ExtendedSelection);
  Tree1->setSelectionBehavior(QAbstractItemView::SelectRows);
  layout->addWidget(Tree1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  btnDelete = new QPushButton("Delete Now", this);
  btnClose = new QPushButton("Close", this);
  buttons->addWidget(btnDelete);
  buttons->addWidget(btnClose);
  layout->addLayout(buttons);
  connect(Tree1, &QTreeWidget::itemSelectionChanged, this, [this] { Tree1SelectionChanged(); });
  connect(btnDelete, &QPushButton::clicked, this, [this] { btnDeleteClick(); });
  connect(btnClose, &QPushButton::clicked, this, [this] { reject(); });
  // Nothing is selected yet, so this call makes Delete Now start out disabled.
  Tree1SelectionChanged();
}

TFmDeleteSharedAB::~TFmDeleteSharedAB() = default;

void TFmDeleteSharedAB::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  foundation::ui::KeepFormOnScreen(this);
  // Runs at each show; activated_ makes the second and later calls return at once, so the rows are
  // not added twice.
  FormActivate();
}

void TFmDeleteSharedAB::FormActivate() {
  if (activated_) return;
  activated_ = true;
  std::vector<TDBServerDatabaseRecord> databases;
  GetDBServerDatabases(databases);  // an unanswered server leaves the list empty
  const std::string prefix = kAddressBookDatabasePrefix;
  for (const TDBServerDatabaseRecord& db : databases) {
    // The length test comes first, so a name shorter than the prefix is passed over. The
    // comparison ignores case.
    if (db.Name.size() < prefix.size() || !platform::SameTextCp1252(db.Name.substr(0, prefix.size()), prefix))
      continue;
    std::string name = db.Name;
    // Removes the prefix wherever it occurs, not only in front: were it "P_", then "p_SalesP_East"
    // would become "SalesEast". The position is found in an upper-cased copy and used on the
    // original, which relies on upper-casing keeping the length. An empty prefix would be found at
    // 0 forever.
    for (size_t at; (at = platform::UpperCp1252(name).find(platform::UpperCp1252(prefix))) !=
                    std::string::npos;)
      name.erase(at, prefix.size());
    auto* item = new QTreeWidgetItem({Q(name), Q(db.Description), Q(db.Folder)});
    // The folder is stored a second time as item data because btnDeleteClick overwrites the
    // visible Location text with the result.
    item->setData(kLocationColumn, Qt::UserRole, Q(db.Folder));
    Tree1->addTopLevelItem(item);
  }
  Tree1SelectionChanged();
}

void TFmDeleteSharedAB::Tree1SelectionChanged() { btnDelete->setEnabled(!Tree1->selectedItems().isEmpty()); }

void TFmDeleteSharedAB::btnDeleteClick() {
  if (foundation::ServerMessageDlg(kDeleteQuestion, foundation::mtConfirmation,
                                   {foundation::mbYes, foundation::mbNo, foundation::mbCancel},
                                   this) != foundation::mrYes)
    return;
  int deleted = 0, failed = 0;
  // Rows are not removed while the loop runs, so the indexes stay valid and each result can be
  // read beside its book.
  for (int i = 0; i < Tree1->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = Tree1->topLevelItem(i);
    if (!item->isSelected()) continue;
    std::string error;
    const std::string folder = S(item->data(kLocationColumn, Qt::UserRole).toString());
    // The name passed on is the one shown, without the database prefix.
    if (TSharedClientAddressBookClass::DropAddressBook(S(item->text(kNameColumn)), folder, error, server_)) {
      item->setText(kLocationColumn, "Dropped");
      ++deleted;
    } else {
      item->setText(kLocationColumn, Q("NOT Dropped: " + error));
      ++failed;
    }
  }
  // One failure is enough for the warning, which counts only the failures: with three books
  // selected and one refused it reports 1, and the Location column tells which one and why.
  if (failed == 0)
    foundation::ServerMessageDlg(platform::Format("%d Address books were deleted", {deleted}),
                                 foundation::mtInformation, {foundation::mbOK}, this);
  else
    foundation::ServerMessageDlg(platform::Format("Operation Failed on %d address books", {failed}),
                                 foundation::mtWarning, {foundation::mbOK}, this);
}

void ShowDeleteSharedABForm(QWidget* parent) {
  TFmDeleteSharedAB form(parent);
  form.exec();
}

}  // namespace ov::datastore::ui
