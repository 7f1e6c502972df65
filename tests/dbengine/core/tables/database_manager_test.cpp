// The database manager: transactions seen from another session and from
// another process, restricted transactions in opposite orders, a commit
// whose write fails, temporary names, the table list with its exclusive,
// use-count and keep-open rules, names that must stay inside the folder,
// progress names, the transaction trigger and the cursor and statement
// lists.
#include "dbengine/core/tables/database_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/text/field_types.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/core/tables/database_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::Column;
using test::ErrorOf;
using test::TDatabaseSide;

// One structure serves both the tables that are made and the creations that have to fail, so a
// refusal comes from the name or the folder and not from the fields.
TOVDBTableDefinition Definition() {
  TOVDBTableDefinition d;
  d.Fields = {Column(1, "ID", FIELD_INTEGER, 0, 25)};
  return d;
}

// Makes every write of this process fail while armed.
class TWriteFault final : public TOVDBFileSyncObserver {
 public:
  // Construction registers the object for the whole process and destruction clears the
  // registration, so the block around the object decides which writes it can reach. The destructor
  // sets nullptr and does not bring back an earlier observer, so two of these must not overlap.
  TWriteFault() { SetFileSyncObserver(this); }
  ~TWriteFault() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  void OnFlush(TOVDBFileHandle, bool) override {}
  void OnDirectorySync(const std::string&) override {}
  // Asked for each write; true makes that write fail. Because armed starts as false, creating the
  // object changes nothing until a test sets it.
  bool FailWrite(TOVDBFileHandle, int64_t, int32_t) override { return armed; }
  bool armed = false;
};

class DatabaseManagerTest : public ::testing::Test {
 protected:
  // Tests shorten the lock timeout and change the temporary extensions. This runs after the locals
  // of the test body are gone and before engine_ is destroyed.
  void TearDown() override { engine_.Settings = TOVDBEngineSettings(); }
  std::string Dir() const { return tmp_.path(); }
  // Closed tables of the folder, made through a session of their own.
  void MakeTables(std::initializer_list<const char*> names) {
    // The session is local, so it has ended before the test opens its own side, and nothing of it
    // remains in the table counts or locks that the test checks.
    TDatabaseSide maker(engine_, Dir());
    for (const char* n : names) {
      TOVDBTableManager* t = maker.Database().CreateTableFiles(n, false, Definition());
      maker.Database().CloseTable(t, false, false);
    }
  }
  // A read replies "=" and the value, as in "=7". Other commands reply "0" when they succeed and
  // the error number as text when they are refused, as in "10227" for a write.
  struct Step {
    const char* command;
    const char* reply;
  };
  // Runs the steps strictly in the order given, and a step may change what later ones see. A
  // mismatch is reported with the phase and the command, and the remaining steps still run. The
  // ask callable has to return a std::string, so that the comparison with the const char* reply
  // compares text and not pointers.
  template <class Ask>
  static void Expect(Ask&& ask, std::initializer_list<Step> steps, const char* when) {
    for (const Step& s : steps) EXPECT_EQ(ask(s.command), s.reply) << when << ": " << s.command;
  }

  // Sides made from this one engine are sessions of the same process; a side that must be another
  // process comes from StartSideProcess.
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
};

// ---- Transactions between sessions and processes ----

// The other side as a session of this process or as another process.
class TransactionMatrixTest : public DatabaseManagerTest, public ::testing::WithParamInterface<bool> {};

// The same script runs against both kinds of other side, so locking inside a process and locking
// between processes have to give identical replies.
TEST_P(TransactionMatrixTest, CommitsAreSeenRollbacksNotAndAWholeDatabaseTransactionBlocksOnlyWrites) {
  MakeTables({"a", "b", "c"});
  TDatabaseSide self(engine_, Dir(), false);
  // Just one of these two is set, depending on the parameter, and the ask lambda picks that one,
  // so the steps below need not know which side answers.
  std::unique_ptr<TDatabaseSide> session;
  std::unique_ptr<test::TProbeProcess> process;
  if (GetParam())
    process = test::StartSideProcess(Dir());
  else
    session = std::make_unique<TDatabaseSide>(engine_, Dir());
  const auto ask = [&](const std::string& c) { return process ? process->Ask(c) : session->Run(c); };
  TOVDBDatabaseManager& db = self.Database();
  self.Table("a");
  Expect(ask, {{"read a", "=0"}}, "before");

  // A null table list means the whole database. That is why the write to c is refused below,
  // although this side has not opened c.
  db.StartTransaction(false, nullptr);
  self.Change("a", 7);
  // Reads go on during the transaction and still give 0, since the 7 is not committed. Writes fail
  // with 10227 and starts of a transaction with 10229, even for c, which was not changed.
  Expect(ask,
         {{"read a", "=0"}, {"write a 9", "10227"}, {"write c 9", "10227"}, {"trans c", "10229"},
          {"transall", "10229"}},
         "whole-database transaction");
  db.Commit(false, true, false);
  EXPECT_FALSE(db.InTransaction());
  // The transall command has to end the transaction it starts, because the next StartTransaction
  // here needs the whole database again.
  Expect(ask, {{"read a", "=7"}, {"write c 5", "0"}, {"transall", "0"}}, "after the commit");

  db.StartTransaction(false, nullptr);
  self.Change("a", 11);
  db.Rollback(false);
  // The value returns to the committed 7, not to the 0 from before the first transaction.
  EXPECT_EQ(self.Value("a"), 7) << "the rollback drops the change here too";
  Expect(ask, {{"read a", "=7"}, {"write a 8", "0"}}, "after the rollback");
  // The other side wrote the 8, so this shows that a table already open here picks up changes made
  // elsewhere.
  EXPECT_EQ(self.Value("a"), 8);

  const std::vector<std::string> onlyA{"a"};
  db.StartTransaction(false, &onlyA);
  EXPECT_TRUE(db.RestrictedTransaction());
  self.Change("a", 21);
  // Only a is locked. "trans a,b" fails because it shares a, while "trans b,c" has no table in
  // common and succeeds. The write of 3 to b goes through during the transaction and is read back
  // at the end.
  Expect(ask,
         {{"read a", "=8"}, {"write a 1", "10227"}, {"trans a,b", "10229"}, {"write b 3", "0"}, {"trans b,c", "0"}},
         "restricted transaction over a");
  db.Commit(false, true, false);
  Expect(ask, {{"read a", "=21"}, {"transall", "0"}}, "after the restricted commit");
  EXPECT_EQ(self.Value("b"), 3);
}

// The generator in the parentheses gives the suffix of the test name: false becomes "Session" and
// true becomes "Process".
INSTANTIATE_TEST_SUITE_P(OtherSide, TransactionMatrixTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "Process" : "Session"; });

TEST_F(DatabaseManagerTest, RestrictedTransactionsInOppositeOrdersWaitForEachOtherWithoutDeadlock) {
  MakeTables({"a", "b"});
  TDatabaseSide one(engine_, Dir(), false), two(engine_, Dir(), false);
  // The same two tables in both orders: if locks were taken in the order listed, one side could
  // hold a and wait for b while the other holds b and waits for a.
  const std::vector<std::string> ab{"a", "b"}, ba{"b", "a"};

  // The second waits while the first holds both, then finishes.
  one.Database().StartTransaction(false, &ba);
  // The list passed was b, a, yet the tables stand in ascending slot order. With one common order,
  // nobody holds a later slot while waiting for an earlier one, which rules out the deadlock. The
  // size is asserted because the next check indexes both entries.
  ASSERT_EQ(one.Database().TransactionTables().size(), 2u);
  EXPECT_LT(one.Database().TransactionTables()[0]->TableLock()->Slot(),
            one.Database().TransactionTables()[1]->TableLock()->Slot());
  std::atomic<bool> started{false};
  // Starts at 1 so that a thread which never stored a result cannot pass for success. It is a
  // plain variable, so it may be read only after the join.
  uint16_t code = 1;
  std::thread second([&] {
    code = ErrorOf([&] { two.Database().StartTransaction(false, &ab); });
    // Set once the start has returned, whether it succeeded or failed; code tells the two apart.
    started = true;
  });
  // Gives the second thread time to reach the lock, so that the check finds it waiting there.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(started) << "the second transaction waits";
  // The commit has to come before the join: the second thread waits for this transaction, and the
  // join waits for that thread.
  one.Database().Commit(false, true, false);
  second.join();
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(two.Database().InTransaction());
  two.Database().Commit(false, true, false);

  // Both at once, many times: a deadlock would end a wait with 10229.
  engine_.Settings.TableTransLockTimeout = 3;
  std::atomic<int> failures{0};
  // One side writes 1000 to 1039 and the other 2000 to 2039. The ranges do not overlap, so equal
  // values in a and b at the end must come from the same commit, which is the last round of one of
  // the threads: 1039 or 2039.
  const auto loop = [&](TDatabaseSide& side, const std::vector<std::string>& order, int32_t value) {
    for (int i = 0; i < 40; ++i) {
      const uint16_t c = ErrorOf([&] {
        side.Database().StartTransaction(false, &order);
        side.Change("a", value + i);
        side.Change("b", value + i);
        side.Database().Commit(false, true, false);
      });
      // Both threads count here, hence the atomic. The check of the total waits until they are
      // joined.
      if (c != 0) ++failures;
    }
  };
  std::thread t1([&] { loop(one, ab, 1000); });
  std::thread t2([&] { loop(two, ba, 2000); });
  t1.join();
  t2.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(one.Value("a"), one.Value("b")) << "each commit wrote both tables";
}

TEST_F(DatabaseManagerTest, FailedCommitFreesTheWriteLockKeepsTheTransactionAndRollbackFreesEveryByte) {
  MakeTables({"a", "b"});
  TDatabaseSide self(engine_, Dir(), false);
  // The replies come from another process, so they show what this one still holds outside its own
  // memory.
  auto other = test::StartSideProcess(Dir());
  TOVDBDatabaseManager& db = self.Database();
  self.Table("a");
  self.Table("b");
  db.StartTransaction(false, nullptr);
  self.Change("a", 5);
  {
    // The block ends the fault before the rollback and the later checks. Only the commit runs with
    // failing writes, and the other process is not affected at any point.
    TWriteFault fault;
    fault.armed = true;
    EXPECT_EQ(ErrorOf([&] { db.Commit(true, true, false); }), OVDB_WRITEERR);
  }
  EXPECT_TRUE(db.InTransaction());
  // The reads succeed, so the failed commit no longer keeps readers out. The transaction itself
  // still holds the database: a new transaction gets 10229, and a write to b is refused although
  // only a was changed.
  Expect([&](const std::string& c) { return other->Ask(c); },
         {{"read a", "=0"}, {"read b", "=0"}, {"transall", "10229"}, {"write b 1", "10227"}},
         "after the failed commit");
  db.Rollback(false);
  EXPECT_FALSE(db.InTransaction());
  EXPECT_EQ(self.Value("a"), 0) << "the change that was never written is dropped";
  // Starting a transaction over the whole database succeeds only if nothing at all is still held,
  // so "transall" comes first. The 3 written next must then show up on this side.
  Expect([&](const std::string& c) { return other->Ask(c); }, {{"transall", "0"}, {"write a 3", "0"}},
         "after the rollback");
  EXPECT_EQ(self.Value("a"), 3);
}

TEST_F(DatabaseManagerTest, FailedStartsLeaveNoTableInTheTransactionAndNoByteHeld) {
  MakeTables({"a", "b"});
  TDatabaseSide self(engine_, Dir(), false), other(engine_, Dir());
  TOVDBDatabaseManager& db = self.Database();
  struct Case {
    const char* name;
    // An empty list is turned into a null pointer at the call, which selects the whole database.
    std::vector<std::string> tables;  // empty: the whole database
    bool triggerFails;
  };
  // The first case lists an existing table beside the missing one, so there can be something to
  // undo when the start fails. In the other two the tables are fine and the trigger does the
  // failing.
  const Case cases[] = {
      {"a listed table is missing", {"a", "missing"}, false},
      {"the trigger fails, restricted", {"a", "b"}, true},
      {"the trigger fails, whole database", {}, true},
  };
  for (const Case& c : cases) {
    // The other session belongs to the same engine, so its "transall" can reach this hook too.
    // Comparing with &db keeps the throw to the side under test.
    engine_.Hooks.TransactionTrigger = [&](int, TOVDBSessionManager*, const std::vector<std::string>&,
                                           TOVDBDatabaseManager* on) {
      if (c.triggerFails && on == &db) throw std::runtime_error("trigger");
    };
    self.Table("a");
    // Accepts any exception type, since the trigger throws a std::runtime_error and not an error
    // of the engine.
    EXPECT_ANY_THROW(db.StartTransaction(false, c.tables.empty() ? nullptr : &c.tables)) << c.name;
    EXPECT_FALSE(db.InTransaction()) << c.name;
    EXPECT_TRUE(db.TransactionTables().empty()) << c.name;
    for (int i = 0; i < db.TableCount(); ++i) EXPECT_FALSE(db.Table(i)->InTransaction()) << c.name;
    // The other session can start and write only if the failed start gave back its locks. This
    // runs in each pass, so one case cannot hide behind the next.
    EXPECT_EQ(other.Run("transall"), "0") << c.name;
    EXPECT_EQ(other.Run("write a 4"), "0") << c.name;
  }
  // The hook captures locals of this test by reference while engine_ outlives them, so it is
  // removed before they go.
  engine_.Hooks.TransactionTrigger = nullptr;
}

TEST_F(DatabaseManagerTest, TriggerRunsForStartCommitAndRollbackWithTheSessionMarked) {
  MakeTables({"a"});
  TDatabaseSide self(engine_, Dir(), false);
  std::vector<std::string> seen;
  engine_.Hooks.TransactionTrigger = [&](int kind, TOVDBSessionManager* s, const std::vector<std::string>& tables,
                                         TOVDBDatabaseManager* db) {
    // Builds one line per call from the kind, the mark and the table names, such as "0 marked a".
    // A call for some other database would add words and so break the comparison at the end.
    std::string line = std::to_string(kind) + (s && s->IsComponentSession() ? " marked" : " unmarked");
    for (const std::string& t : tables) line += " " + t;
    if (db != &self.Database()) line += " other database";
    seen.push_back(line);
  };
  const std::vector<std::string> list{"a"};
  self.Database().StartTransaction(false, &list);
  self.Database().StartTransaction(false, nullptr);  // running: nothing
  self.Database().Commit(false, true, false);
  self.Database().StartTransaction(false, nullptr);
  self.Database().Rollback(false);
  self.Database().Rollback(false);  // none running: nothing
  engine_.Hooks.TransactionTrigger = nullptr;
  // Kind 0 is a start, 1 a commit and 2 a rollback. Six calls give four lines, because the start
  // inside a running transaction and the rollback without one do not reach the trigger. Only the
  // restricted start passes table names; its commit does not.
  EXPECT_EQ(seen, (std::vector<std::string>{"0 marked a", "1 marked", "0 marked", "2 marked"}));
  EXPECT_FALSE(self.Session().IsComponentSession()) << "the mark goes with the hook";
}

TEST_F(DatabaseManagerTest, TablesARestrictedTransactionOpenedGoWithItsEnd) {
  MakeTables({"a", "b"});
  TDatabaseSide self(engine_, Dir(), false);
  TOVDBDatabaseManager& db = self.Database();
  // This open is counted and belongs to the test, while b is opened by the transaction alone. The
  // difference decides which of them stays in the list afterwards.
  TOVDBTableManager& a = self.Table("a");
  const std::vector<std::string> both{"a", "b"};
  // The second pass also relies on the first: b must have been freed by the commit, so that the
  // next start opens it again.
  for (const bool commit : {true, false}) {
    db.StartTransaction(false, &both);
    ASSERT_NE(db.FindTable("b"), nullptr) << "opened uncounted for the transaction";
    EXPECT_EQ(db.FindTable("b")->OpenCount(), 0);
    if (commit)
      db.CommitIfActive();
    else
      db.Rollback(false);
    EXPECT_FALSE(db.InTransaction());
    EXPECT_EQ(db.FindTable("b"), nullptr) << (commit ? "commit" : "rollback") << " frees it";
    EXPECT_EQ(db.FindTable("a"), &a) << "a cursor's table stays";
  }
  db.CommitIfActive();  // none running: nothing
  EXPECT_FALSE(db.InTransaction());
}

// ---- Temporary names ----

TEST_F(DatabaseManagerTest, TempNamesFromTwoProcessesAtOnceNeverMeet) {
  TDatabaseSide self(engine_, Dir());
  auto other = test::StartSideProcess(Dir());
  std::string theirs;
  // Asking from a thread lets both processes claim names at the same time. The reply may be read
  // only after the join.
  std::thread asker([&] { theirs = other->Ask("temp 200"); });
  std::vector<std::string> ours;
  for (int i = 0; i < 200; ++i) ours.push_back(self.Database().GetTempTableName());
  asker.join();
  // Both lists go into one set, where an insert that reports false is a duplicate. 200 names from
  // each process must therefore give 400 entries.
  std::set<std::string> all(ours.begin(), ours.end());
  std::istringstream in(theirs);
  int count = 0;
  for (std::string n; in >> n; ++count) EXPECT_TRUE(all.insert(n).second) << n << " given twice";
  EXPECT_EQ(count, 200) << theirs;
  EXPECT_EQ(all.size(), 400u);
  for (const std::string& n : all) {
    // Cuts off the four characters of ".dat"; what is left must be digits only and not empty.
    const std::string stem = n.substr(0, n.size() - 4);
    EXPECT_EQ(n.substr(n.size() - 4), ".dat");
    EXPECT_TRUE(!stem.empty() && stem.find_first_not_of("0123456789") == std::string::npos) << n;
    // The file is there although no table was created: handing out a name already claims it on
    // disk, and that is how the other process learns it is taken.
    EXPECT_TRUE(std::filesystem::exists(tmp_ / (stem + ".dat"))) << "claimed: " << n;
  }
}

TEST_F(DatabaseManagerTest, TempNamesSkipTakenNumbersAndTheirCreatorReplacesTheClaim) {
  TDatabaseSide self(engine_, Dir());
  TOVDBDatabaseManager& db = self.Database();
  const std::string first = db.GetTempTableName();
  // Removes the five characters "0.dat", so a first name of "1230.dat" would leave "123". The
  // later numbers are appended to this prefix.
  const std::string prefix = first.substr(0, first.size() - 5);
  EXPECT_EQ(first, prefix + "0.dat");
  EXPECT_EQ(db.GetTempTableName(), prefix + "1.dat") << "the first is claimed";
  test::WriteFile(tmp_ / (prefix + "2.dat"), "");
  EXPECT_EQ(db.GetTempTableName(), prefix + "3.dat") << "a file of that name is skipped";
  // The two leftovers use different numbers, so each must cause a skip of its own: 4 has only an
  // index file, 5 only a BLOB file, and 6 is the first free number.
  test::WriteFile(tmp_ / (prefix + "4.idx"), "");
  test::WriteFile(tmp_ / (prefix + "5.blb"), "");
  EXPECT_EQ(db.GetTempTableName(), prefix + "6.dat") << "so is a name whose index or BLOB file is left";
  // Temporary extensions of their own: files under either kind are left overs.
  engine_.Settings.TableIndexTempExtension = ".itx";
  // Once temporary tables have extensions of their own, both sets count as taken: 7 and 9 are
  // blocked by the new extensions, 8 and 10 by the usual ones, which leaves 11.
  engine_.Settings.TableBlobTempExtension = ".btx";
  for (const char* left : {"7.itx", "8.idx", "9.btx", "10.blb"}) test::WriteFile(tmp_ / (prefix + left), "");
  EXPECT_EQ(db.GetTempTableName(), prefix + "11.dat");
  // A file left in another case is found without regard to it.
  test::WriteFile(tmp_ / (prefix + "12.IDX"), "");
  EXPECT_EQ(db.GetTempTableName(), prefix + "13.dat");
  // The name was claimed at the start of the test, so its file already exists. Creation has to
  // accept the claim instead of refusing the name as taken.
  TOVDBTableManager* t = db.CreateTableFiles(first, false, Definition());
  EXPECT_GT(std::filesystem::file_size(tmp_ / first), 0u);
  db.CloseTable(t, false, false);

  TOVDBSessionManager* memory = engine_.CreateSession();
  TOVDBDatabaseManager& m = *memory->OpenDatabase("Memory", "", false, false, false);
  const std::string a = m.GetTempTableName(), b = m.GetTempTableName();
  EXPECT_NE(a, b);
  EXPECT_TRUE(m.TableExists(a, false, true)) << "claimed in memory";
  EXPECT_FALSE(std::filesystem::exists(a)) << "nothing on disk";
  // The database reference m ends with its session, so this comes after the last use of it.
  engine_.RemoveSession(memory);
}

// ---- The table list ----

TEST_F(DatabaseManagerTest, OpenAndCloseFollowTheExclusiveCountAndKeepOpenRules) {
  MakeTables({"a", "b"});
  TDatabaseSide self(engine_, Dir());
  TOVDBDatabaseManager& db = self.Database();
  // In these calls the fourth argument asks for an uncounted open and the last one for an
  // exclusive open.
  TOVDBTableManager* a = db.OpenTable("a", "a", true, false, false, false, false);
  // Letter case and the .dat extension do not make another table, so this raises the count of the
  // same manager to 2.
  EXPECT_EQ(db.OpenTable("A.dat", "a", true, false, false, false, false), a) << "one manager per table";
  EXPECT_EQ(a->OpenCount(), 2);
  EXPECT_EQ(ErrorOf([&] { db.OpenTable("a", "a", true, false, false, false, true); }), OVDB_OSEACCES)
      << "exclusive while the session holds it open";
  EXPECT_EQ(db.OpenTable("a", "a", true, true, false, false, true), a) << "uncounted returns it unchanged";
  // The count is 2: the refused exclusive open and the uncounted open did not raise it. The first
  // close leaves 1 and the table listed; the second reaches 0 and frees it, so a must not be used
  // until it is assigned again.
  db.CloseTable(a, false, false);
  EXPECT_EQ(db.TableCount(), 1);
  db.CloseTable(a, false, false);
  EXPECT_EQ(db.TableCount(), 0) << "freed with its last close";
  TOVDBTableManager* b = db.OpenTable("b", "b", true, false, false, false, true);
  EXPECT_EQ(ErrorOf([&] { db.OpenTable("b", "b", true, false, false, false, false); }), OVDB_OSEACCES)
      << "any open of a table held exclusively";
  EXPECT_EQ(b->TableLock(), nullptr) << "exclusive tables take no slot";
  db.CloseTable(b, false, false);
  // This manager was not handed out by OpenTable and is not in the list. It lives on the stack, so
  // CloseTable must refuse it and not free it.
  TOVDBTableManager stranger(db, "b");
  EXPECT_EQ(ErrorOf([&] { db.CloseTable(&stranger, false, false); }), OVDB_OSENOENT);

  // With the flag set, a last close leaves the manager in the list with its files open, and the
  // next open returns the same object.
  db.KeepTablesOpenFlag = true;
  a = db.OpenTable("a", "a", true, false, false, false, false);
  db.CloseTable(a, false, false);
  EXPECT_EQ(db.FindTable("a"), a) << "kept with its files open";
  EXPECT_TRUE(a->IsOpen());
  EXPECT_EQ(db.OpenTable("a", "a", true, false, false, false, false), a);
  db.CloseTable(a, false, false);
  // Renaming works on a table that is kept open but no longer in use. The manager stays the same
  // object, so the pointer a remains valid under the new name.
  db.RenameTable("a", db, false, "renamed");
  EXPECT_EQ(db.FindTable("a"), nullptr);
  EXPECT_EQ(db.FindTable("renamed"), a) << "the entry moves to the new name";
  EXPECT_FALSE(a->IsOpen()) << "its kept-open files were closed first";
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "renamed.dat"));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "a.dat"));
  EXPECT_EQ(db.OpenTable("renamed", "renamed", true, false, false, false, false), a);
  EXPECT_TRUE(a->IsOpen());
  // The count is 1 here, so the delete is refused. After the close below only the kept-open entry
  // remains, and that does not prevent the delete; it disappears together with the files.
  EXPECT_EQ(ErrorOf([&] { db.DeleteTable("renamed"); }), OVDB_OSEACCES) << "open tables stay";
  db.CloseTable(a, false, false);
  db.DeleteTable("renamed");
  EXPECT_EQ(db.FindTable("renamed"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "renamed.dat"));
}

TEST_F(DatabaseManagerTest, TableExistsLooksAtTheFileNamePartOnly) {
  MakeTables({"a"});
  TDatabaseSide self(engine_, Dir());
  TOVDBDatabaseManager& db = self.Database();
  // Keeps a in the list for the cases that ask about open tables only.
  db.OpenTable("a", "a", true, false, false, false, false);
  struct Case {
    const char* name;
    bool openOnly;
    bool expected;
  };
  // Both kinds of slash separate folders, and the folder part is ignored along with the case and
  // the extension, so "c:\x\A.DAT" and "../a" both mean a. The names ".." and "" leave no table
  // name and are not found.
  const Case cases[] = {
      {"a", true, true},          {"/elsewhere/dir/a.dat", true, true}, {"c:\\x\\A.DAT", true, true},
      {"b", false, false},        {"b", true, false},                   {"../a", true, true},
      {"..", false, false},       {"", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(db.TableExists(c.name, c.openOnly, false), c.expected) << c.name;
  db.CloseTable(db.FindTable("a"), false, false);
  EXPECT_FALSE(db.TableExists("/elsewhere/a.dat", true, false)) << "closed: not among the open ones";
  EXPECT_TRUE(db.TableExists("/elsewhere/a.dat", false, false)) << "but its file is in this folder";
  std::vector<std::string> names;
  db.GetTableNames(names);
  // Names come without the extension, and the lock file in the same folder is not listed.
  EXPECT_EQ(names, std::vector<std::string>{"a"});
}

TEST_F(DatabaseManagerTest, NamesNeverLeaveTheFolder) {
  // The table victim lies in the outer folder and the database opens the inner one, so a name that
  // could climb out would hit a real file.
  std::filesystem::create_directory(tmp_ / "db");
  MakeTables({"victim"});
  TDatabaseSide self(engine_, tmp_ / "db");
  TOVDBDatabaseManager& db = self.Database();
  // The folder part is dropped, so "../victim" becomes victim inside db. The delete below reduces
  // the name in the same way and removes that table.
  TOVDBTableManager* t = db.CreateTableFiles("../victim", false, Definition());
  db.CloseTable(t, false, false);
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "db/victim.dat")) << "made inside";
  db.DeleteTable("../victim");
  EXPECT_TRUE(std::filesystem::exists(tmp_ / "victim.dat")) << "the one outside stays";
  // These names are refused, not reduced, because no usable table name remains in them; the last
  // one contains a line break.
  for (const char* bad : {"..", ".", "", "a\nb"}) {
    EXPECT_EQ(ErrorOf([&] { db.CreateTableFiles(bad, false, Definition()); }), OVDB_OSEACCES) << bad;
    EXPECT_EQ(ErrorOf([&] { db.DeleteTable(bad); }), OVDB_OSEACCES) << bad;
    EXPECT_EQ(ErrorOf([&] { db.RenameTable("x", db, false, bad); }), OVDB_OSEACCES) << bad;
  }
}

TEST_F(DatabaseManagerTest, ReadOnlyDatabasesRefuseChangesAndTransactions) {
  MakeTables({"a"});
  ::chmod((tmp_ / "ovdb.lck").c_str(), 0444);
  // Opened after the lock file lost its write permission, which is what makes the database
  // read-only. The tables had to be made before that.
  TDatabaseSide self(engine_, Dir());
  TOVDBDatabaseManager& db = self.Database();
  // An assertion, because on a writable database the calls below would really create, delete and
  // rename tables.
  ASSERT_TRUE(db.ReadOnlyDatabase);
  std::string text;
  EXPECT_EQ(ErrorOf([&] { db.CreateTableFiles("n", false, Definition()); }, &text), OVDB_OSEACCES);
  EXPECT_NE(text.find("'n'"), std::string::npos) << text;
  EXPECT_EQ(ErrorOf([&] { db.DeleteTable("a"); }), OVDB_OSEACCES);
  EXPECT_EQ(ErrorOf([&] { db.RenameTable("a", db, false, "b"); }), OVDB_OSEACCES);
  db.StartTransaction(false, nullptr);
  EXPECT_FALSE(db.InTransaction()) << "nothing, without an error";
  // Opening for reading still works; the table takes over the read-only state.
  EXPECT_TRUE(db.OpenTable("a", "a", true, false, false, false, false)->ReadOnly());
  ::chmod((tmp_ / "ovdb.lck").c_str(), 0644);
}

TEST_F(DatabaseManagerTest, ProgressNamesFollowTheExtensions) {
  TDatabaseSide self(engine_, Dir());
  std::vector<std::string> seen;
  int context = 0;
  self.Database().SetProgressHandler(&context, [&](void* c, const std::string& name, uint16_t percent) {
    EXPECT_EQ(c, &context);
    seen.push_back(name + " " + std::to_string(percent));
  });
  // Five calls give three lines. The extension selects the label in either case, so
  // "/d/orders.IDX" with 50 becomes "orders (indexes) 50". The last two have no table file
  // extension and are not reported.
  const std::pair<const char*, uint16_t> cases[] = {
      {"/d/orders.dat", 0}, {"/d/orders.IDX", 50}, {"orders.blb", 100}, {"/d/orders.txt", 7}, {"/d/orders", 8}};
  for (const auto& [file, percent] : cases) self.Database().DoProgress(file, percent);
  EXPECT_EQ(seen, (std::vector<std::string>{"orders (data) 0", "orders (indexes) 50", "orders (BLOBs) 100"}));
  std::vector<std::string> log;
  // Without a handler the text is dropped and not kept for later, so the log below holds only
  // "line".
  self.Database().DoLog("no handler yet");
  self.Database().SetLogHandler(nullptr, [&](void*, const std::string& text) { log.push_back(text); });
  self.Database().DoLog("line");
  EXPECT_EQ(log, std::vector<std::string>{"line"});
}

// ---- Cursors and statements ----

struct TCalls {
  // The fakes write here from their destructors too, so this object has to outlive them.
  std::vector<std::string> lines;
};

class TFakeCursor final : public TOVDBDatabaseCursor {
 public:
  TFakeCursor(TCalls& calls, int32_t remote) : calls_(calls), remote_(remote) {}
  // Logged with the handle, so the order of the lines shows which cursor was freed and when.
  ~TFakeCursor() override { calls_.lines.push_back("free cursor " + std::to_string(remote_)); }
  int32_t RemoteCursorHandle() const override { return remote_; }
  // Turns the flag into "1" or "0", so the log also shows whether the database asked for a
  // release.
  void Close(bool release) override { calls_.lines.push_back("close " + std::to_string(release)); }
  void SetCallbackThread(void* thread) override { Thread = thread; }
  void* Thread = nullptr;

 private:
  TCalls& calls_;
  int32_t remote_;
};

// Releasing and destroying are logged separately, since the database does both and their order
// matters.
class TFakeStatement final : public TOVDBDatabaseStatement {
 public:
  explicit TFakeStatement(TCalls& calls) : calls_(calls) {}
  ~TFakeStatement() override { calls_.lines.push_back("free statement"); }
  void FreeStatement() override { calls_.lines.push_back("release statement"); }
  void RebindCallbacks(void* thread) override { Thread = thread; }
  void* Thread = nullptr;

 private:
  TCalls& calls_;
};

TEST_F(DatabaseManagerTest, TheDatabaseClosesRebindsAndFreesItsCursorsAndStatements) {
  TCalls calls;
  TOVDBSessionManager* session = engine_.CreateSession();
  TOVDBDatabaseManager* db = session->OpenDatabase("", Dir(), false, false, false);
  // The cursors and the statement are made with new because the database deletes those still in
  // its lists when it closes.
  auto* c1 = new TFakeCursor(calls, 11);
  auto* c2 = new TFakeCursor(calls, 12);
  auto* s = new TFakeStatement(calls);
  db->AddCursor(c1);
  db->AddCursor(c2);
  db->AddStatement(s);
  EXPECT_EQ(db->FindCursor(12), c2);
  EXPECT_EQ(db->FindCursor(13), nullptr);
  int thread = 0;
  db->SetProgressHandler(nullptr, [](void*, const std::string&, uint16_t) {});
  // Only the address of the local matters: the session has to pass it on through the database to
  // each cursor and statement.
  session->RebindHandlers(&thread);
  EXPECT_EQ(c1->Thread, &thread);
  EXPECT_EQ(s->Thread, &thread);
  // Removing takes the cursor off the list without freeing it, so the test owns it again and
  // deletes it. Left in the list, it would be deleted a second time on closing.
  db->RemoveCursor(c2);
  delete c2;
  session->CloseDatabase(db, false);
  // The first line comes from the delete above, the rest from closing. The statement is released
  // both before and after the cursor is closed, so FreeStatement must tolerate a second call. The
  // objects are freed only after that, the statement before the cursor.
  EXPECT_EQ(calls.lines, (std::vector<std::string>{"free cursor 12", "release statement", "close 1",
                                                    "release statement", "free statement", "free cursor 11"}));
  engine_.RemoveSession(session);
}

}  // namespace
}  // namespace ov::dbengine
