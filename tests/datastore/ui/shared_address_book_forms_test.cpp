// The shared address books through the database server program itself:
// the creation command asking until a name is taken, the book registered
// for the fax server and the clients, and the deletion dialog listing the
// server's books and dropping the selected ones, one of them held open by
// another session.
#include "datastore/ui/shared_address_book_forms.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datastore/access/db_binding.h"
#include "datastore/access/db_server_login.h"
#include "datastore/server/db_server_handler.h"
#include "datastore/server/db_server_procs.h"
#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "tests/datastore/ui/form_test_support.h"

namespace ov::datastore::ui {
namespace {

namespace fs = std::filesystem;
using Book = TSharedClientAddressBookClass;
using Names = std::vector<std::string>;

// Books are made through the creation command, with Typed standing in for the operator, and
// removed through the dialog. ServerBooks and Holders then ask the server what it has registered,
// so the checks do not rest on what the dialog says about itself. Message texts come from the
// fixture's boxes, and the folders are looked at on disk.
class SharedAddressBookFormsTest : public test::DBServerFormTest {
 protected:
  // The names the prompt answers in turn; cancels when they run out.
  TAskBookName Typed(std::deque<std::string> names) {
    // The lambda owns its copy of the names and takes one off at each call, hence mutable. It also
    // holds this for the counter, so it must not outlive the fixture.
    return [this, names](std::string& name) mutable {
      ++asked_;
      if (names.empty()) return false;
      name = names.front();
      names.pop_front();
      return true;
    };
  }
  static Names ServerBooks() {
    std::vector<TDBServerDatabaseRecord> dbs;
    EXPECT_TRUE(GetDBServerDatabases(dbs));
    Names books;
    // rfind with position 0 tests only the start of the name, so databases that merely contain the
    // prefix further on are left out.
    for (const auto& db : dbs)
      if (db.Name.rfind(kAddressBookDatabasePrefix, 0) == 0)
        books.push_back(db.Name + " | " + db.Description + " | " + db.Folder);
    return books;
  }
  static Names Holders(const std::string& database) {
    Names users;
    EXPECT_TRUE(GetDBServerDatabaseUsers(database, users));
    // Sorted so that the comparison does not hang on the order in which the server lists its
    // users.
    std::sort(users.begin(), users.end());
    return users;
  }
  // Gives null for a name that is not listed; the test asserts both rows before using them.
  static QTreeWidgetItem* Row(TFmDeleteSharedAB& form, const std::string& name) {
    for (int i = 0; i < form.Tree1->topLevelItemCount(); ++i)
      if (form.Tree1->topLevelItem(i)->text(0).toStdString() == name) return form.Tree1->topLevelItem(i);
    return nullptr;
  }
  // Counts every prompt, including the one that is answered by cancelling.
  int asked_ = 0;
};

TEST_F(SharedAddressBookFormsTest, CreatedBooksAreRegisteredAndDroppedUnlessHeld) {
  // A refused name and a taken one are asked again; cancelling ends.
  EXPECT_TRUE(CreateSharedAddressBookCommand(nullptr, Typed({"a/b", "Sales"})));
  EXPECT_TRUE(CreateSharedAddressBookCommand(nullptr, Typed({"Support"})));
  // Sales is taken, so the command asks again; the queue is then empty, the prompt cancels and the
  // command returns false.
  EXPECT_FALSE(CreateSharedAddressBookCommand(nullptr, Typed({"Sales"})));
  // Two prompts for "a/b" and "Sales", one for "Support", and two for the taken "Sales" and the
  // cancel after it.
  EXPECT_EQ(asked_, 5);
  EXPECT_EQ(boxes_.texts, (Names{kAddressBookNameRuleText, "The Address book was created", "The Address book was created",
                                 "That address book already exists, choose another name"}));
  // The refused name contains a slash; it must be turned down before any folder is made from it.
  EXPECT_FALSE(fs::exists(data_ + "/SHARED ADDRESS BOOKS/a"));
  const std::string sales = Book::BookFolder("Sales"), support = Book::BookFolder("Support");
  EXPECT_EQ(ServerBooks(), (Names{"OVServerAB Sales | Fax Server Central Address Book | " + sales,
                                  "OVServerAB Support | Fax Server Central Address Book | " + support}));
  EXPECT_EQ(Holders("OVServerAB Sales"), (Names{"FAX CLIENT ON FRONT", ServerDBUserName()}));
  // A file that is no part of the book, used at the end to show that dropping the book does not
  // clear out its folder.
  test::WriteFile(support + "/notes.txt", "kept");

  // Another session holds Support open through the server.
  dbengine::TOVDBSession other;
  other.SetAutoSessionName(true);
  OpenDBSession(other, false);
  // The table must be held through the server: a local session would not test the refusal meant
  // here.
  ASSERT_EQ(other.SessionType(), dbengine::stRemote);
  // On the heap so that it can be released in mid-test. Declared after its session, it is also
  // destroyed first if an assertion ends the test early.
  auto held = std::make_unique<dbengine::TOVDBTable>();
  held->SetSessionName(other.SessionName());
  held->SetDatabaseName("OVServerAB Support");
  held->SetTableName(kAddressBookTableName);
  held->Open();

  boxes_.texts.clear();
  {
    TFmDeleteSharedAB form;
    form.FormActivate();
    ASSERT_EQ(form.Tree1->topLevelItemCount(), 2);
    // These pointers are used again after the deletion, which works because dropped rows stay in
    // the tree and show their result in the third column.
    QTreeWidgetItem* salesRow = Row(form, "Sales");
    QTreeWidgetItem* supportRow = Row(form, "Support");
    ASSERT_TRUE(salesRow && supportRow);
    EXPECT_EQ(salesRow->text(1), "Fax Server Central Address Book");
    EXPECT_EQ(salesRow->text(2).toStdString(), sales);
    EXPECT_FALSE(form.btnDelete->isEnabled()) << "nothing selected";
    salesRow->setSelected(true);
    supportRow->setSelected(true);
    EXPECT_TRUE(form.btnDelete->isEnabled());

    boxes_.answers = {foundation::mrNo};
    form.btnDeleteClick();
    EXPECT_EQ(boxes_.texts, Names{"Are you sure you want to delete the selected address book(s) ?"});
    EXPECT_EQ(ServerBooks().size(), 2u) << "No drops nothing";

    boxes_.texts.clear();
    boxes_.answers = {foundation::mrYes};
    form.btnDeleteClick();
    // One book of the two is held: the closing text counts the failures, and Sales is dropped all
    // the same.
    EXPECT_EQ(boxes_.texts, (Names{"Are you sure you want to delete the selected address book(s) ?",
                                   "Operation Failed on 1 address books"}));
    EXPECT_EQ(salesRow->text(2), "Dropped");
    EXPECT_TRUE(supportRow->text(2).startsWith("NOT Dropped: ")) << supportRow->text(2).toStdString();
    EXPECT_GT(supportRow->text(2).size(), QString("NOT Dropped: ").size()) << "with the engine's message";
  }
  EXPECT_EQ(ServerBooks(), (Names{"OVServerAB Support | Fax Server Central Address Book | " + support}));
  EXPECT_FALSE(Book::HoldsAddressBook(sales));
  EXPECT_TRUE(Book::HoldsAddressBook(support));

  // Released, it drops; its folder keeps the other file.
  held.reset();
  boxes_.texts.clear();
  TFmDeleteSharedAB form;
  form.FormActivate();
  // A new form reads the server's list again, so the dropped Sales is gone and only Support is
  // left.
  ASSERT_EQ(form.Tree1->topLevelItemCount(), 1);
  form.Tree1->topLevelItem(0)->setSelected(true);
  boxes_.answers = {foundation::mrYes};
  form.btnDeleteClick();
  EXPECT_EQ(boxes_.texts.back(), "1 Address books were deleted");
  EXPECT_EQ(form.Tree1->topLevelItem(0)->text(2), "Dropped");
  EXPECT_TRUE(ServerBooks().empty());
  EXPECT_FALSE(Book::HoldsAddressBook(support));
  EXPECT_TRUE(fs::exists(support + "/notes.txt"));
}

TEST_F(SharedAddressBookFormsTest, WithoutAnAnsweringServerTheListStaysEmpty) {
  // Stopped only after the fixture has started it, so the dialog meets a server that is configured
  // but does not answer.
  TDBServerHandlerClass::KillDBServer();
  TFmDeleteSharedAB form;
  form.FormActivate();
  EXPECT_EQ(form.Tree1->topLevelItemCount(), 0);
  EXPECT_FALSE(form.btnDelete->isEnabled());
}

}  // namespace
}  // namespace ov::datastore::ui
