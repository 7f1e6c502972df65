// The session's databases: "Memory" in any case, directory databases shared
// by use count, matching by name, the handle table's limit, and the facts
// that the table layer reads through a database of the session.
#include <gtest/gtest.h>

#include <filesystem>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_types.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

// Each test gets a fresh engine with one session, made in SetUp and removed in TearDown, so use
// counts and the list of open databases start from nothing. The tests open databases through that
// session and compare the returned pointers: the same pointer means a shared database whose use
// count rose, another pointer means a new entry. Each open therefore needs its own close before
// the database leaves the session's list. The later tests go through such a database to its
// tables, to the session's settings and passwords, and to the limit on open databases.
class SessionDatabasesTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = engine_.CreateSession(); }
  void TearDown() override { engine_.RemoveSession(session_); }
  TOVDBDatabaseManager* Open(const std::string& name, const std::string& dir, bool matchName = false) {
    return session_->OpenDatabase(name, dir, matchName, false, false);
  }
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  TOVDBSessionManager* session_ = nullptr;
};

TEST_F(SessionDatabasesTest, OpenCases) {
  std::filesystem::create_directory(tmp_ / "other");
  TOVDBDatabaseManager* memory = Open("Memory", "");
  struct Case {
    const char* name;
    std::string dir;
    bool matchName;
    // Decides which branch of the loop checks the returned pointer; "new" means neither of the two
    // databases opened beforehand.
    const char* expected;  // "memory", "dir", "new"
  };
  // Blanks around a directory and a trailing slash make no difference to the match. The two
  // "Orders" rows differ only in matchName: without it the directory alone finds the open
  // database, with it the differing name forces a second one on the same folder.
  const Case cases[] = {
      {"memory", "", false, "memory"},
      {"MEMORY", "  ", false, "memory"},
      {"", tmp_.path(), false, "dir"},
      {"", "  " + tmp_.path() + "/  ", false, "dir"},
      {"Orders", tmp_.path(), false, "dir"},
      {"Orders", tmp_.path(), true, "new"},
      {"", tmp_ / "other", false, "new"},
  };
  // Opened before the loop so that the "dir" rows have something to match. The empty name is
  // replaced by the directory as given, while Directory() adds the closing slash.
  TOVDBDatabaseManager* dir = Open("", tmp_.path());
  EXPECT_EQ(dir->Directory(), tmp_.path() + "/");
  EXPECT_EQ(dir->GetDatabaseName(), tmp_.path());
  EXPECT_TRUE(memory->IsMemory());
  EXPECT_EQ(memory->Directory(), "");
  std::vector<TOVDBDatabaseManager*> made;
  for (const Case& c : cases) {
    TOVDBDatabaseManager* db = Open(c.name, c.dir, c.matchName);
    // A std::string, so that == below compares the text and not two pointers.
    const std::string e = c.expected;
    if (e == "memory")
      EXPECT_EQ(db, memory) << c.name;
    else if (e == "dir")
      EXPECT_EQ(db, dir) << c.name << " " << c.dir;
    else
      EXPECT_TRUE(db != memory && db != dir) << c.name << " " << c.dir;
    // Shared databases are kept once per open, since the loop of closes must undo each use.
    made.push_back(db);
  }
  // One open before the loop plus two "memory" rows make 3; one plus three "dir" rows make 4. With
  // the two "new" rows the session lists 4 databases.
  EXPECT_EQ(memory->UseCount(), 3);
  EXPECT_EQ(dir->UseCount(), 4);
  EXPECT_EQ(session_->OpenDatabases().size(), 4u);
  // Takes back only the uses of the loop: dir falls from 4 to 1 and stays open until its own
  // close.
  for (TOVDBDatabaseManager* db : made) session_->CloseDatabase(db, false);
  EXPECT_EQ(dir->UseCount(), 1);
  session_->CloseDatabase(dir, false);
  session_->CloseDatabase(memory, false);
  EXPECT_TRUE(session_->OpenDatabases().empty()) << "each freed with its last close";
  session_->CloseDatabase(nullptr, false);
}

TEST_F(SessionDatabasesTest, MemoryDatabasesKeepTheirFilesOutOfTheFileSystem) {
  TOVDBDatabaseManager* db = Open("Memory", "");
  TOVDBTableDefinition d;
  d.Fields = {test::Column(1, "ID", FIELD_INTEGER, 0, 25)};
  db->CloseTable(db->CreateTableFiles("work", false, d), false, false);
  std::vector<std::string> names;
  db->GetTableNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"work"});
  EXPECT_TRUE(db->TableExists("work", false, false));
  // A relative path, because a memory database has an empty directory: a file written by mistake
  // would land in the working directory.
  EXPECT_FALSE(std::filesystem::exists("work.dat"));
  EXPECT_FALSE(db->ReadOnlyDatabase);
  session_->CloseDatabase(db, false);
}

TEST_F(SessionDatabasesTest, TablesReadTheSessionsSettingsAndPasswords) {
  TOVDBDatabaseManager* db = session_->OpenDatabase("", tmp_.path(), false, false, true);
  EXPECT_TRUE(db->KeepTablesOpen()) << "copied from the open";
  // Set after the open, so the values read below must follow the session and not a copy made when
  // the database was opened.
  session_->SetForceBufferFlush(true);
  session_->SetLockRetryCount(2);
  session_->SetLockWaitTime(7);
  const TOVDBTableSessionSettings& s = db->SessionSettings();
  EXPECT_TRUE(s.ForceBufferFlush);
  EXPECT_EQ(s.LockRetryCount, 2);
  EXPECT_EQ(s.LockWaitTime, 7);
  int asked = 0;
  session_->PasswordHandler = {[&](void*, TOVDBSessionManager& s2, const std::string&) {
                                 ++asked;
                                 s2.AddPassword("pw");
                                 return true;
                               },
                               nullptr};
  EXPECT_TRUE(db->AskForPassword("t"));
  EXPECT_EQ(asked, 1);
  ASSERT_EQ(db->Passwords().size(), 1u);
  EXPECT_EQ(db->Passwords()[0]->Text(), "pw");

  TOVDBTableDefinition d;
  d.Fields = {test::Column(1, "ID", FIELD_INTEGER, 0, 25)};
  d.Encrypted = true;
  d.Password = "table secret";
  db->CloseTable(db->CreateTableFiles("locked", false, d), false, false);
  EXPECT_TRUE(session_->HasPassword("table secret")) << "the creator's password joins the session";
  // Both the stored passwords and the handler must go, so that the open below has no source for
  // the password.
  session_->RemoveAllPasswords();
  session_->PasswordHandler = {};
  EXPECT_EQ(test::ErrorOf([&] { db->OpenTable("locked", "locked", true, false, false, false, false); }),
            OVDB_NOTSUFFTABLERIGHTS);
  session_->AddPassword("table secret");
  // The same arguments as the refused open; only the added password differs.
  TOVDBTableManager* t = db->OpenTable("locked", "locked", true, false, false, false, false);
  EXPECT_TRUE(t->IsEncrypted());
  db->CloseTable(t, false, false);
  session_->CloseDatabase(db, false);
}

TEST_F(SessionDatabasesTest, TheHandleTableHoldsAtMost512Databases) {
  std::vector<TOVDBDatabaseManager*> open;
  for (int i = 0; i < TOVDBSessionManager::kDatabaseCapacity; ++i) {
    // Each database needs its own folder, since a repeated one would only raise a use count and
    // take no new entry.
    const std::string dir = tmp_ / std::to_string(i);
    std::filesystem::create_directory(dir);
    open.push_back(Open("", dir));
  }
  std::filesystem::create_directory(tmp_ / "one more");
  EXPECT_ANY_THROW(Open("", tmp_ / "one more"));
  // Still 512: the refused open left no entry behind.
  EXPECT_EQ(session_->OpenDatabases().size(), 512u);
  // The only use of that database, so its close frees one entry, enough for the open that was
  // refused.
  session_->CloseDatabase(open.back(), false);
  EXPECT_NO_THROW(session_->CloseDatabase(Open("", tmp_ / "one more"), false));
}

}  // namespace
}  // namespace ov::dbengine
