// Database components: name, folder and remote-name rules, connecting,
// transactions seen from a second session, the messages, KeepConnection
// and duplicate names.
#include "dbengine/components/engine/database.h"

#include <gtest/gtest.h>

#include <string>

#include "dbengine/components/engine/database_error.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_types.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/components/engine/components_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::RefusalOf;

// Drives database components against a temporary folder: first the rules for names, folders and
// sessions, then opening and closing, then transactions. Refusals are compared by their text,
// where an empty text means that the call was accepted. Several tests look past the component into
// its engine database or engine session, to see that a setting or a close arrived there. The
// transaction tests put two sessions on the same folder, one that changes a table header and one
// that reads it, so visibility is tested between sessions and not within one.
class DatabaseTest : public test::ComponentsTest {
 protected:
  test::TempDir dir_;
};

TEST_F(DatabaseTest, NamesAreNamesNotPaths) {
  const struct {
    const char* given;
    const char* stored;
    const char* refusal;
  } rows[] = {
      {"FaxData", "FaxData", ""},
      {"Memory", "Memory", ""},
      {"C:\\Fax\\Data", "", "Database name 'C:\\Fax\\Data' is not valid"},
      {"fax\\data", "", "Database name 'fax\\data' is not valid"},
      {"fax/data", "", "Database name 'fax\\data' is not valid"},
      {"/srv/fax/Data", "", "Database name '\\srv\\fax\\Data' is not valid"},
  };
  // Slashes become backslashes before the name is judged, so the refusal for fax/data quotes
  // fax\data. A refused name is not stored, and the component keeps the empty name it started
  // with.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.given);
    TOVDBDatabase db;
    EXPECT_EQ(RefusalOf([&] { db.SetDatabaseName(r.given); }), r.refusal);
    EXPECT_EQ(db.DatabaseName(), r.stored);
  }
  // The mark has to come before the name, since it is what lets a path through. The slashes are
  // still turned into backslashes.
  TOVDBDatabase temporary;
  temporary.MarkTemporary();
  temporary.SetDatabaseName("/srv/fax/Data");
  EXPECT_EQ(temporary.DatabaseName(), "\\srv\\fax\\Data") << "a temporary database may be named by its folder";
}

TEST_F(DatabaseTest, FoldersTakePosixAndBackslashPathsAndRemoteNamesLoseTheirDelimiters) {
  const struct {
    const char* given;
    const char* stored;
  } folders[] = {
      {"/srv/fax/Data", "/srv/fax/Data"},
      {"/srv/fax/Data/", "/srv/fax/Data"},
      {"\\srv\\fax\\Data\\", "/srv/fax/Data"},
      {"  /srv/fax/Data//  ", "/srv/fax/Data"},
      {"Data\\Archive", "Data/Archive"},
      {"/", "/"},
      {"", ""},
  };
  // Blanks around the path and slashes at its end are dropped, and backslashes become slashes. The
  // root folder keeps its single slash, as it would otherwise turn into the empty path.
  for (const auto& f : folders) {
    TOVDBDatabase db;
    db.SetDirectory(f.given);
    EXPECT_EQ(db.Directory(), f.stored) << f.given;
  }
  const struct {
    const char* given;
    const char* stored;
  } remotes[] = {{"\\FaxMain\\", "FaxMain"}, {"/FaxMain/", "FaxMain"}, {"Fax/Main", "Fax\\Main"}};
  // Remote names go the opposite way to folders: an inner slash becomes a backslash, and
  // delimiters at both ends are removed.
  for (const auto& r : remotes) {
    TOVDBDatabase db;
    db.SetRemoteDatabase(r.given);
    EXPECT_EQ(db.RemoteDatabase(), r.stored) << r.given;
  }
}

TEST_F(DatabaseTest, ConnectingOpensTheFolderOrMemoryAndRefusesChangesWhileOpen) {
  TOVDBSession session;
  session.SetSessionName("connect");
  TOVDBDatabase db(&session);
  // A session alone is not enough to connect: the name is required, and the refusal comes before
  // any folder has been set.
  EXPECT_EQ(RefusalOf([&] { db.Open(); }), "Database name is missing");
  db.SetDatabaseName("data");
  db.SetDirectory(dir_.path() + "/");
  db.SetKeepTablesOpen(true);
  std::string events;
  db.BeforeConnect = [&](TOVDBDatabase&) { events += "before "; };
  // Asks the component for its state inside the event, so the expected text also shows that
  // AfterConnect runs when the connection is already up.
  db.AfterConnect = [&](TOVDBDatabase& d) { events += d.Connected() ? "after" : "not"; };
  db.Open();
  EXPECT_EQ(events, "before after");
  EXPECT_TRUE(session.Active()) << "connecting opens the session";
  ASSERT_NE(db.EngineDatabase(), nullptr);
  // The engine database holds its folder with a closing slash, while the component stores it
  // without one.
  EXPECT_EQ(db.EngineDatabase()->Directory(), dir_.path() + "/");
  EXPECT_TRUE(db.EngineDatabase()->KeepTablesOpenFlag);
  // The setters below get a value that differs from the stored one. Giving the stored value again
  // is no change and passes, as the last call with the folder shows.
  const std::string open = "Cannot perform this operation on an open database";
  EXPECT_EQ(RefusalOf([&] { db.SetDatabaseName("other"); }), open);
  EXPECT_EQ(RefusalOf([&] { db.SetDirectory("/tmp"); }), open);
  EXPECT_EQ(RefusalOf([&] { db.SetRemoteDatabase("x"); }), open);
  EXPECT_EQ(RefusalOf([&] { db.SetKeepTablesOpen(false); }), open);
  EXPECT_EQ(RefusalOf([&] { db.SetSessionName("Default"); }), open);
  EXPECT_EQ(RefusalOf([&] { db.SetDirectory(dir_.path()); }), "") << "the same folder";
  db.Close();
  EXPECT_FALSE(db.Connected());
  // Closing takes the database off the engine session's list but leaves that session usable, and
  // the memory database below opens on it.
  EXPECT_TRUE(session.EngineSession()->OpenDatabases().empty());

  TOVDBDatabase memory(&session);
  // No folder is set here: the name alone makes the engine open an in-memory database.
  memory.SetDatabaseName("MEMORY");
  memory.Open();
  EXPECT_TRUE(memory.EngineDatabase()->IsMemory());
}

TEST_F(DatabaseTest, AnUnknownSessionNameRefusesTheConnect) {
  TOVDBDatabase db;
  db.SetDatabaseName("data");
  db.SetDirectory(dir_.path());
  // Setting the name only tries to find the session and keeps the current one if it fails. Open
  // needs the named session, so the refusal comes there.
  db.SetSessionName("nobody");
  EXPECT_EQ(db.Session(), GetDefaultSession()) << "not required: the old session stays";
  EXPECT_EQ(RefusalOf([&] { db.Open(); }), "Session name 'nobody' is not valid");
  // The empty name stands for the default session, which clears the bad name and lets the same
  // component open.
  db.SetSessionName("");
  db.Open();
  EXPECT_EQ(db.Session(), GetDefaultSession());
}

TEST_F(DatabaseTest, DuplicateNamesAreRefusedButAnUnusedTemporaryGivesWay) {
  TOVDBSession session;
  session.SetSessionName("dups");
  TOVDBDatabase first(&session);
  first.SetDatabaseName("jobs");
  TOVDBDatabase second(&session);
  // Names are compared without regard to case, so JOBS collides with jobs in the same session.
  EXPECT_EQ(RefusalOf([&] { second.SetDatabaseName("JOBS"); }), "Database name 'JOBS' already exists");
  TOVDBDatabase& temporary = session.OpenDatabase(dir_.path());
  session.CloseDatabase(temporary);
  // The three are first, second, which counts although it has no name, and the temporary one.
  ASSERT_EQ(session.Databases().size(), 3u) << "a temporary one stays while KeepConnections";
  TOVDBDatabase third(&session);
  third.MarkTemporary();
  // With third added there would be four databases. The temporary one holding this name has no
  // user and is freed, which brings the count back to three, so the reference to it must not be
  // used from here on.
  third.SetDatabaseName(dir_.path());
  EXPECT_EQ(session.Databases().size(), 3u) << "the unused temporary database was freed for the name";
}

TEST_F(DatabaseTest, KeepConnectionOffClosesAnUnusedDatabaseAtOnce) {
  TOVDBDatabase db;
  db.SetDatabaseName("data");
  db.SetDirectory(dir_.path());
  db.Open();
  // Counts one user by hand in place of a dataset. While the count is above zero, switching
  // KeepConnection off does not close the database.
  db.AddUser();
  db.SetKeepConnection(false);
  EXPECT_TRUE(db.Connected()) << "a dataset still uses it";
  db.RemoveUser();
  // Switching the setting on and off again runs the setter with no user left, after which the
  // database must be closed.
  db.SetKeepConnection(true);
  db.SetKeepConnection(false);
  EXPECT_FALSE(db.Connected());
}

// ---- Transactions ----

class DatabaseTransactionTest : public DatabaseTest {
 protected:
  void SetUp() override {
    TOVDBTableDefinition d;
    d.Fields = {test::Column(1, "ID", FIELD_INTEGER, 0, 25)};
    writer_.SetSessionName("writer");
    reader_.SetSessionName("reader");
    // Both components may have the same name because duplicates are refused within one session,
    // and these belong to two.
    for (TOVDBDatabase* db : {&writerDb_, &readerDb_}) {
      db->SetDatabaseName("data");
      db->SetDirectory(dir_.path());
    }
    writerDb_.Open();
    readerDb_.Open();
    // The new table comes back open, so it is closed again here. Each session then opens it for
    // itself through Table.
    TOVDBTableManager* t = writerDb_.EngineDatabase()->CreateTableFiles("jobs", false, d);
    writerDb_.EngineDatabase()->CloseTable(t, false, false);
  }
  // The databases are closed by hand because the base TearDown stops and releases the engine,
  // while the members of the fixture are destroyed only after TearDown has ended.
  void TearDown() override {
    writerDb_.Close();
    readerDb_.Close();
    test::ComponentsTest::TearDown();
  }
  // Looks for an already open table first, so that repeated calls within a test work on the same
  // table manager. Only the first call per database opens it.
  static TOVDBTableManager& Table(TOVDBDatabase& db) {
    TOVDBDatabaseManager& e = *db.EngineDatabase();
    if (TOVDBTableManager* t = e.FindTable("jobs")) return *t;
    return *e.OpenTable("jobs", "jobs", false, false, false, false, false);
  }
  // A header value as the database's session sees it now.
  static int32_t Seen(TOVDBDatabase& db) {
    // The value is read between ReadLockRefresh and ReadUnlock, so that a commit by the other
    // session is taken in, and it is copied before the lock is given back.
    TOVDBTableManager& t = Table(db);
    t.ReadLockRefresh();
    const int32_t v = t.DataFile().LastAutoIncValue();
    t.ReadUnlock();
    return v;
  }
  // A change inside the writer's transaction.
  void Change(int32_t v) {
    // The new value and the dirty mark belong together: the first changes the header held by this
    // table manager, the second tells it that the headers have to be written.
    TOVDBTableManager& t = Table(writerDb_);
    t.DataFile().SetLastAutoIncValue(v);
    t.MarkHeadersDirty(true, false, false);
  }
  // The sessions are declared before the databases, which take their addresses when they are
  // built. Destruction runs in reverse, so a database goes before its session.
  TOVDBSession writer_;
  TOVDBSession reader_;
  TOVDBDatabase writerDb_{&writer_};
  TOVDBDatabase readerDb_{&reader_};
};

TEST_F(DatabaseTransactionTest, ACommitIsSeenByASecondSessionAndARollbackIsNot) {
  // Opens the reader's table while the value is still 0. The 7 seen later must therefore come from
  // a refresh and not from a first open.
  EXPECT_EQ(Seen(readerDb_), 0);
  // Opens the writer's table before the transaction begins, and Change then finds this same table
  // manager.
  Table(writerDb_);
  writerDb_.StartTransaction();
  EXPECT_TRUE(writerDb_.InTransaction());
  Change(7);
  EXPECT_EQ(Seen(readerDb_), 0) << "not before the commit";
  writerDb_.Commit();
  EXPECT_FALSE(writerDb_.InTransaction());
  EXPECT_EQ(Seen(readerDb_), 7);

  // A list of tables makes the transaction a restricted one. The list is passed by address and
  // lives until the end of the test, well past the rollback.
  const std::vector<std::string> onlyJobs{"jobs"};
  writerDb_.StartTransaction(&onlyJobs);
  EXPECT_TRUE(writerDb_.EngineDatabase()->RestrictedTransaction());
  Change(11);
  writerDb_.Rollback();
  EXPECT_FALSE(writerDb_.InTransaction());
  EXPECT_EQ(Seen(readerDb_), 7);
  // The writer must also be back at 7, so the rollback has undone the 11 in its own table manager
  // as well as keeping it from the reader.
  EXPECT_EQ(Seen(writerDb_), 7);
}

TEST_F(DatabaseTransactionTest, TransactionMessagesAndEvents) {
  int commits = 0, rollbacks = 0;
  writerDb_.OnCommit = [&](TOVDBDatabase&) { ++commits; };
  writerDb_.OnRollback = [&](TOVDBDatabase&) { ++rollbacks; };
  EXPECT_EQ(RefusalOf([&] { writerDb_.Commit(); }), "Database 'data' has no active transaction");
  EXPECT_EQ(RefusalOf([&] { writerDb_.Rollback(); }), "Database 'data' has no active transaction");
  EXPECT_EQ(commits + rollbacks, 0) << "no event without a transaction";
  writerDb_.StartTransaction();
  EXPECT_EQ(RefusalOf([&] { writerDb_.StartTransaction(); }), "Database 'data' already has an active transaction");
  writerDb_.Commit(false);
  EXPECT_EQ(commits, 1);
  // On a closed database the closed refusal comes first, even though Commit and Rollback would
  // also lack a transaction.
  writerDb_.Close();
  const std::string closed = "Cannot perform this operation on a closed database";
  EXPECT_EQ(RefusalOf([&] { writerDb_.StartTransaction(); }), closed);
  EXPECT_EQ(RefusalOf([&] { writerDb_.Commit(); }), closed);
  EXPECT_EQ(RefusalOf([&] { writerDb_.Rollback(); }), closed);
  // Asking for the state does not raise on a closed database, unlike the three calls above.
  EXPECT_FALSE(writerDb_.InTransaction());
}

}  // namespace
}  // namespace ov::dbengine
