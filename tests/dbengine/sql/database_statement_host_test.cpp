// The statement host of a session's database: the names and folder a
// statement reads, the progress step, rights on a server engine only, the
// release of a database, and statements that join the database's list.
#include "dbengine/sql/database_statement_host.h"

#include <gtest/gtest.h>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

// The empty overrides do nothing, so whatever the tests observe comes from the base class. The
// inherited constructors let a host be built straight from a database reference.
class THost final : public TOVDBDatabaseStatementHost {
 public:
  using TOVDBDatabaseStatementHost::TOVDBDatabaseStatementHost;
  void CloseCursor(TOVDBCursor*) override {}
  void DropFilter(TOVDBCursor*, int32_t) override {}
};

class DatabaseStatementHostTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = engine_.CreateSession(); }
  // Runs while engine_ and tmp_ still exist, because gtest destroys the fixture's members only
  // after TearDown.
  void TearDown() override { engine_.RemoveSession(session_); }
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  TOVDBSessionManager* session_ = nullptr;
};

TEST_F(DatabaseStatementHostTest, NamesFolderStepAndRights) {
  // Opened by folder with an empty name, so the host reports the path as the name too; the second
  // database has a name and no folder.
  TOVDBDatabaseManager* dir = session_->OpenDatabase("", tmp_.path(), false, false, false);
  TOVDBDatabaseManager* memory = session_->OpenDatabase("memory", "", false, false, false);
  THost d(*dir), m(*memory);
  EXPECT_EQ(d.DatabaseName(), tmp_.path());
  EXPECT_EQ(d.DatabaseDirectory(), tmp_.path());
  EXPECT_EQ(m.DatabaseName(), "memory");
  EXPECT_EQ(d.Session(), session_);
  // Four steps over 100 percent give 25 percent a step.
  session_->SetProgressSteps(4);
  EXPECT_EQ(d.ProgressStepPercent(), 25);

  std::vector<int> checked;
  session_->RightCheckHandler = {[&](void*, TOVDBDatabaseManager* db, uint8_t right) {
                                   EXPECT_EQ(db, dir);
                                   checked.push_back(right);
                                 },
                                 nullptr};
  d.CheckRight(dir, RIGHT_DROP);
  EXPECT_TRUE(checked.empty()) << "a local engine enforces no rights";
  engine_.IsServerEngine = true;
  // The handler still expects dir here: given a null database, the host checks the right against
  // its own.
  d.CheckRight(nullptr, RIGHT_DROP);
  engine_.IsServerEngine = false;
  EXPECT_EQ(checked, std::vector<int>{RIGHT_DROP});

  // A second open of the folder raises the use count to 2. Releasing it through the host brings
  // the count read through dir back to 1, so both opens share one count.
  TOVDBDatabaseManager* again = session_->OpenDatabase("", tmp_.path(), false, false, false);
  EXPECT_EQ(again->UseCount(), 2);
  d.ReleaseDatabase(again);
  EXPECT_EQ(dir->UseCount(), 1);
  session_->CloseDatabase(memory, false);
  session_->CloseDatabase(dir, false);
}

TEST_F(DatabaseStatementHostTest, StatementsJoinTheDatabaseWhichReleasesAndFreesThem) {
  TOVDBDatabaseManager* db = session_->OpenDatabase("", tmp_.path(), false, false, false);
  THost host(*db);
  auto* kept = new TOVDBStatementManager(host);
  auto* dropped = new TOVDBStatementManager(host);
  EXPECT_EQ(db->Statements().size(), 2u);
  delete dropped;
  ASSERT_EQ(db->Statements().size(), 1u) << "a statement freed by its user leaves the list";
  EXPECT_EQ(db->Statements()[0], kept);
  // Static because a lambda without captures can write to it; the two ints below serve only as
  // distinct addresses.
  static void* receiver = nullptr;
  int thread = 0, before = 0;
  kept->SetLogCallback(&before, [](void* r, const std::string&) { receiver = r; });
  db->RebindToThread(&thread);
  kept->DoLog("line");
  EXPECT_EQ(receiver, &thread) << "rebound with the database";
  EXPECT_NE(kept->QueryManager(), nullptr);
  // After this the statement object still exists and can be asked for its query manager; it is
  // freed by CloseDatabase, so the test must not delete it.
  db->Close(false);
  EXPECT_EQ(kept->QueryManager(), nullptr) << "the close releases its machinery";
  session_->CloseDatabase(db, false);  // frees it: the sanitizer reports a leak otherwise
}

}  // namespace
}  // namespace ov::dbengine
