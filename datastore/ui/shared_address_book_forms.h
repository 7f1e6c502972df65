// The shared address books as the operator handles them: the command
// "Create Shared Address Book" (asks for the name until one is made or the
// operator cancels) and the dialog "Delete Shared Address Book", which
// lists the books the database server serves and drops the selected ones.
// Both reach the database server through its administration. Main thread.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "datastore/maintenance/shared_address_book.h"

class QPushButton;
class QTreeWidget;

namespace ov::datastore::ui {

// Registration and unregistration through the database server's
// administration (AddAddressBookToDBServer, RemoveAddressBookFromDBServer).
TAddressBookServer DBServerAddressBooks();

// Asks for a name: true with the name typed, false when cancelled.
using TAskBookName = std::function<bool(std::string& name)>;
// The prompt "Create Address Book", "Address Book Name:".
TAskBookName AskBookNameDialog(QWidget* owner);

// The creation command: asks, creates, tells the operator; asks again
// after a refused or taken name. True when a book was created.
bool CreateSharedAddressBookCommand(QWidget* owner, const TAskBookName& ask,
                                    const TAddressBookServer& server = DBServerAddressBooks());
// The menu command: the prompt of AskBookNameDialog over `owner`.
inline bool CreateSharedAddressBookCommand(QWidget* owner) {
  return CreateSharedAddressBookCommand(owner, AskBookNameDialog(owner));
}

class TFmDeleteSharedAB : public QDialog {
 public:
  explicit TFmDeleteSharedAB(QWidget* parent = nullptr, TAddressBookServer server = DBServerAddressBooks());
  ~TFmDeleteSharedAB() override;

  enum { kNameColumn = 0, kDescriptionColumn = 1, kLocationColumn = 2 };

  QTreeWidget* Tree1 = nullptr;
  QPushButton* btnDelete = nullptr;
  QPushButton* btnClose = nullptr;

  // The first activation: the books the database server lists.
  void FormActivate();
  // "Delete Now": asks, then drops each selected book in list order.
  void btnDeleteClick();
  void Tree1SelectionChanged();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  TAddressBookServer server_;
  bool activated_ = false;
};

// Creates the dialog, shows it modally and frees it.
void ShowDeleteSharedABForm(QWidget* parent = nullptr);

}  // namespace ov::datastore::ui
