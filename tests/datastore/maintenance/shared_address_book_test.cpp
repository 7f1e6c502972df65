// The shared address books in the data folder, without the database
// server: the table against a schema written by hand from the book's
// layout, the creation command for a new, a taken and a prepared folder,
// the names that may never become a folder, and dropping a book while
// another session holds it. The server's side is a recorder here.
#include "datastore/maintenance/shared_address_book.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "tests/datastore/datastore_support.h"

namespace ov::datastore {
namespace {

namespace fs = std::filesystem;
using Book = TSharedClientAddressBookClass;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Everything below a folder, as relative paths.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> all;
  if (!fs::exists(root)) return all;
  for (const auto& e : fs::recursive_directory_iterator(root)) all.push_back(fs::relative(e.path(), root).string());
  std::sort(all.begin(), all.end());
  return all;
}

class SharedAddressBookTest : public test::DataStoreTest {
 protected:
  TAddressBookServer Recorder() {
    return {[this](const std::string& b, const std::string& f) {
              calls_.push_back("register " + b + " " + f);
              return true;
            },
            [this](const std::string& b, const std::string& f) {
              calls_.push_back("unregister " + b + " " + f);
              if (serverDown_) throw std::runtime_error("no server");
              return true;
            }};
  }
  std::string Books() { return data_ + "/SHARED ADDRESS BOOKS"; }
  std::vector<std::string> calls_;
  bool serverDown_ = false;
};

TEST_F(SharedAddressBookTest, TheTableHasTheBooksColumnsIndexesAndTextIndex) {
  const TCreateBookResult r = CreateSharedAddressBook("Sales", Recorder());
  ASSERT_EQ(r.Outcome, TCreateBookOutcome::Created) << r.Message;
  EXPECT_EQ(r.Message, "The Address book was created");
  const std::string folder = Books() + "/Sales";
  EXPECT_EQ(Book::BookFolder("Sales"), folder);
  EXPECT_EQ(calls_, std::vector<std::string>{"register Sales " + folder});
  const std::string dump = test::CommandOutput(std::string("\"") + OV_PYTHON + "\" \"" + OV_DUMP_SCHEMA + "\" \"" +
                                               folder + "\" Table_AddressBook");
  EXPECT_EQ(dump, Slurp(OV_ADDRESS_BOOK_SCHEMA));
}

TEST_F(SharedAddressBookTest, TheCreationCommandForNewTakenAndPreparedFolders) {
  ASSERT_EQ(CreateSharedAddressBook("Sales", Recorder()).Outcome, TCreateBookOutcome::Created);

  const TCreateBookResult again = CreateSharedAddressBook("Sales", Recorder());
  EXPECT_EQ(again.Outcome, TCreateBookOutcome::AskAgain);
  EXPECT_EQ(again.Message, "That address book already exists, choose another name");
  EXPECT_EQ(calls_.size(), 1u) << "a taken name registers nothing";
  // Names do not differ by case, on the server as here.
  EXPECT_EQ(CreateSharedAddressBook("SALES", Recorder()).Message, again.Message);
  EXPECT_FALSE(fs::exists(Books() + "/SALES"));

  // A folder that is there without the table's files gets the table.
  const std::string prepared = Books() + "/Support";
  fs::create_directories(prepared);
  test::WriteFile(prepared + "/readme.txt", "kept");
  const TCreateBookResult made = CreateSharedAddressBook("Support", Recorder());
  EXPECT_EQ(made.Outcome, TCreateBookOutcome::Created) << made.Message;
  EXPECT_TRUE(Book::HoldsAddressBook(prepared));
  EXPECT_TRUE(fs::exists(prepared + "/readme.txt"));

  // A table made by someone else between the check and the creation: no
  // message and no registration.
  std::string error;
  EXPECT_FALSE(Book::CreateAddressBook("Support", prepared, error, Recorder()));
  EXPECT_EQ(error, "");
  EXPECT_EQ(calls_.size(), 2u);
}

TEST_F(SharedAddressBookTest, ANameOutsideTheRuleMakesNothing) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"../x", false}, {"a/b", false},          {"x\"y", false}, {".", false},       {"..", false},
      {"", false},     {"a\\b", false},         {"tab\tx", false}, {"new\nline", false}, {"caf\xE9", false},
      {"Sales Team-2_v.1", true}, {std::string(63, 'a'), true}, {std::string(64, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Book::IsAddressBookName(c.name), c.ok) << c.name;

  const std::vector<std::string> before = Tree(tmp_.path());
  for (const Case& c : cases) {
    if (c.ok) continue;
    const TCreateBookResult r = CreateSharedAddressBook(c.name, Recorder());
    EXPECT_EQ(r.Outcome, TCreateBookOutcome::AskAgain) << c.name;
    EXPECT_NE(r.Message.find("letters, digits"), std::string::npos) << r.Message;
    std::string error;
    EXPECT_FALSE(Book::DropAddressBook(c.name, Books(), error, Recorder())) << c.name;
    EXPECT_EQ(error, r.Message);
  }
  EXPECT_EQ(Tree(tmp_.path()), before) << "nothing made anywhere";
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SharedAddressBookTest, DroppingWhileAnotherSessionHoldsTheTable) {
  ASSERT_EQ(CreateSharedAddressBook("Sales", Recorder()).Outcome, TCreateBookOutcome::Created);
  const std::string folder = Book::BookFolder("Sales");
  test::WriteFile(folder + "/notes.txt", "other file");
  {
    dbengine::TOVDBSession other;
    other.SetAutoSessionName(true);
    other.SetActive(true);
    dbengine::TOVDBTable held;
    held.SetSessionName(other.SessionName());
    held.SetDatabaseName(folder);
    held.SetTableName(kAddressBookTableName);
    held.SetExclusive(true);
    held.Open();
    std::string error;
    EXPECT_FALSE(Book::DropAddressBook("Sales", folder, error, Recorder()));
    EXPECT_NE(error, "") << "the engine's message";
    EXPECT_TRUE(Book::HoldsAddressBook(folder));
  }
  calls_.clear();
  std::string error;
  EXPECT_TRUE(Book::DropAddressBook("Sales", folder, error, Recorder())) << error;
  EXPECT_EQ(error, "");
  EXPECT_FALSE(Book::HoldsAddressBook(folder));
  EXPECT_EQ(calls_, std::vector<std::string>{"unregister Sales " + folder});
  EXPECT_TRUE(fs::exists(folder + "/notes.txt")) << "a folder that holds other files stays";

  // An unregistration that fails still leaves a dropped table.
  ASSERT_EQ(CreateSharedAddressBook("Support", Recorder()).Outcome, TCreateBookOutcome::Created);
  serverDown_ = true;
  error.clear();
  EXPECT_TRUE(Book::DropAddressBook("Support", Book::BookFolder("Support"), error, Recorder()));
  EXPECT_EQ(error, "no server");
}

}  // namespace
}  // namespace ov::datastore
