// The engine instance and component: the settings with their defaults,
// rules and hand-over, start and stop, the session registry and numbers,
// and the transaction and SQL trigger relays.
#include "dbengine/components/engine/engine_instance.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/database_error.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/core/tables/database_manager.h"
#include "tests/dbengine/components/engine/components_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::RefusalOf;

// A fresh instance per test: the components' own engine component is
// released at the end, and with it the instance.
class EngineInstanceTest : public test::ComponentsTest {
 protected:
  // GetEngine makes the engine component on first use, so a test needs no setup of its own. Later
  // calls within the test reach the same instance.
  TOVDBEngineInstance& Instance() { return GetEngine()->Instance(); }
  // Gives the tests the engine's own copy of the settings, so they can tell a value stored in the
  // instance from one that was also handed on.
  TOVDBEngineManager& Manager() { return Instance().Manager(); }
};

TEST_F(EngineInstanceTest, StartsWithEveryDefault) {
  TOVDBEngineInstance& e = Instance();
  const TOVDBEngineSettings& t = e.TableSettings();
  const TOVDBServerSettings& s = e.ServerSettings();
  EXPECT_EQ(e.EngineType(), etClient);
  EXPECT_EQ(e.EngineSignature(), kDefaultEngineSignature);
  EXPECT_TRUE(e.FilterRecordCounts());
  EXPECT_EQ(t.LockFileName, "ovdb.lck");
  EXPECT_EQ(t.MaxTableDataBufferSize, 32768);
  EXPECT_EQ(t.MaxTableDataBufferCount, 8192);
  EXPECT_EQ(t.MaxTableIndexBufferSize, 65536);
  EXPECT_EQ(t.MaxTableIndexBufferCount, 8192);
  EXPECT_EQ(t.MaxTableBlobBufferSize, 32768);
  EXPECT_EQ(t.MaxTableBlobBufferCount, 8192);
  // Joining the three extensions checks them with one comparison and also fixes which is which: a
  // swap of data and index would give .idx.dat.blb.
  EXPECT_EQ(t.TableDataExtension + t.TableIndexExtension + t.TableBlobExtension, ".dat.idx.blb");
  EXPECT_EQ(t.TableDataBackupExtension + t.TableIndexBackupExtension + t.TableBlobBackupExtension, ".dbk.ibk.bbk");
  EXPECT_EQ(t.TableDataUpgradeExtension + t.TableIndexUpgradeExtension + t.TableBlobUpgradeExtension,
            ".dup.iup.bup");
  // Temporary tables start with the same extensions as ordinary ones, while backups and upgrades
  // have their own.
  EXPECT_EQ(t.TableDataTempExtension + t.TableIndexTempExtension + t.TableBlobTempExtension, ".dat.idx.blb");
  EXPECT_FALSE(t.CreateTempTablesInDatabase);
  EXPECT_EQ(t.TableFilterIndexThreshhold, 1);
  EXPECT_EQ(t.TableReadLockTimeout, 90);
  EXPECT_EQ(t.TableWriteLockTimeout, 90);
  EXPECT_EQ(t.TableTransLockTimeout, 90);
  EXPECT_EQ(t.TableMaxReadLockCount, 100);
  EXPECT_EQ(s.ServerName, "DBSRVR");
  EXPECT_EQ(s.ServerDescription, "OVDB Database Server");
  EXPECT_EQ(s.ServerMainAddress, "");
  EXPECT_EQ(s.ServerMainPort, 12005);
  EXPECT_EQ(s.ServerMainThreadCacheSize, 10);
  EXPECT_EQ(s.ServerAdminAddress, "");
  EXPECT_EQ(s.ServerAdminPort, 12006);
  EXPECT_EQ(s.ServerAdminThreadCacheSize, 1);
  EXPECT_FALSE(s.ServerEncryptedOnly);
  EXPECT_EQ(s.ServerConfigFileName, "ovdbsrvr.scf");
  EXPECT_EQ(GetEngine()->EngineVersion(), "4.45 Build 5");
}

TEST_F(EngineInstanceTest, ServerPasswordsComeFromTheEnginesDefaultPasswordSetting) {
  TOVDBEngineInstance& e = Instance();
  EXPECT_EQ(e.ServerSettings().ServerEncryptionPassword, Manager().Settings.DefaultEncryptionPassword);
  // Changing the manager's setting does not by itself alter the server passwords. ResetSettings
  // has to run for both of them to take it over.
  Manager().Settings.DefaultEncryptionPassword = "site secret 42";
  e.ResetSettings();
  EXPECT_EQ(e.ServerSettings().ServerEncryptionPassword, "site secret 42");
  EXPECT_EQ(e.ServerSettings().ServerConfigPassword, "site secret 42");
  // The session is built after the change, because its remote password is read here as an initial
  // value.
  TOVDBSession session(e);
  EXPECT_EQ(session.RemoteEncryptionPassword(), "site secret 42");
}

// Each row: a setter, the value given, the value stored, and where the
// engine manager keeps it (nullptr: only at start).
struct NumberRow {
  const char* name;
  // Takes the value as int whatever the width of the real setter. The lambdas in the table narrow
  // it where the setter wants fewer bits.
  std::function<void(TOVDBEngineInstance&, int)> set;
  // The settings have three widths, so a row has three member pointers, of which exactly one is
  // set. Value reads through that one.
  int32_t TOVDBEngineSettings::*field32;
  uint16_t TOVDBEngineSettings::*field16;
  uint8_t TOVDBEngineSettings::*field8;
  int given;
  // The expected result, which differs from the given value where a minimum applies or the value
  // is ignored. It is compared with the instance and with the manager.
  int stored;
};

// Tries the pointers in turn and widens the result to int, so one comparison serves all widths.
// The 8-bit pointer is used without a test, so a row that leaves all three null would read through
// a null member pointer.
int Value(const TOVDBEngineSettings& s, const NumberRow& r) {
  if (r.field32) return s.*r.field32;
  if (r.field16) return s.*r.field16;
  return s.*r.field8;
}

TEST_F(EngineInstanceTest, NumberSettersApplyTheirMinimumsAndIgnoredValuesAndHandThemOn) {
  using S = TOVDBEngineSettings;
  using I = TOVDBEngineInstance;
  // Two kinds of limit occur. A buffer size or count below its minimum is raised to it, as 1000
  // becomes 8192 for the data buffer size, but a value above is not rounded: 33 BLOB buffers stay
  // 33. A threshold of 150 or a read lock count of 0 is ignored, so the defaults 1 and 100 remain.
  // A time-out has no such limit here, and 0 is stored as given.
  const NumberRow rows[] = {
      {"data buffer size below", [](I& e, int v) { e.SetMaxTableDataBufferSize(v); }, &S::MaxTableDataBufferSize,
       nullptr, nullptr, 1000, 8192},
      {"data buffer size", [](I& e, int v) { e.SetMaxTableDataBufferSize(v); }, &S::MaxTableDataBufferSize, nullptr,
       nullptr, 65536, 65536},
      {"data buffer count", [](I& e, int v) { e.SetMaxTableDataBufferCount(v); }, &S::MaxTableDataBufferCount,
       nullptr, nullptr, 1, 16},
      {"index buffer size", [](I& e, int v) { e.SetMaxTableIndexBufferSize(v); }, &S::MaxTableIndexBufferSize,
       nullptr, nullptr, 1000, 32768},
      {"index buffer count", [](I& e, int v) { e.SetMaxTableIndexBufferCount(v); }, &S::MaxTableIndexBufferCount,
       nullptr, nullptr, 7, 8},
      {"BLOB buffer size", [](I& e, int v) { e.SetMaxTableBlobBufferSize(v); }, &S::MaxTableBlobBufferSize,
       nullptr, nullptr, 8191, 8192},
      {"BLOB buffer count", [](I& e, int v) { e.SetMaxTableBlobBufferCount(v); }, &S::MaxTableBlobBufferCount,
       nullptr, nullptr, 31, 32},
      {"BLOB buffer count kept", [](I& e, int v) { e.SetMaxTableBlobBufferCount(v); }, &S::MaxTableBlobBufferCount,
       nullptr, nullptr, 33, 33},
      {"threshold 150 ignored", [](I& e, int v) { e.SetTableFilterIndexThreshhold(static_cast<uint8_t>(v)); },
       nullptr, nullptr, &S::TableFilterIndexThreshhold, 150, 1},
      {"threshold 100", [](I& e, int v) { e.SetTableFilterIndexThreshhold(static_cast<uint8_t>(v)); }, nullptr,
       nullptr, &S::TableFilterIndexThreshhold, 100, 100},
      {"read lock count 0 ignored", [](I& e, int v) { e.SetTableMaxReadLockCount(static_cast<uint16_t>(v)); },
       nullptr, &S::TableMaxReadLockCount, nullptr, 0, 100},
      {"read lock count", [](I& e, int v) { e.SetTableMaxReadLockCount(static_cast<uint16_t>(v)); }, nullptr,
       &S::TableMaxReadLockCount, nullptr, 5, 5},
      {"read lock time-out", [](I& e, int v) { e.SetTableReadLockTimeout(static_cast<uint16_t>(v)); }, nullptr,
       &S::TableReadLockTimeout, nullptr, 3, 3},
      {"write lock time-out", [](I& e, int v) { e.SetTableWriteLockTimeout(static_cast<uint16_t>(v)); }, nullptr,
       &S::TableWriteLockTimeout, nullptr, 4, 4},
      {"transaction lock time-out", [](I& e, int v) { e.SetTableTransLockTimeout(static_cast<uint16_t>(v)); },
       nullptr, &S::TableTransLockTimeout, nullptr, 0, 0},
  };
  for (const NumberRow& r : rows) {
    SCOPED_TRACE(r.name);
    // Both copies go back to their defaults before each row. The rows with an ignored value expect
    // the default, and a value left by the row before would make them fail.
    Instance().ResetSettings();
    Manager().Settings = TOVDBEngineSettings();
    r.set(Instance(), r.given);
    EXPECT_EQ(Value(Instance().TableSettings(), r), r.stored);
    EXPECT_EQ(Value(Manager().Settings, r), r.stored) << "handed to the engine at once";
  }
}

TEST_F(EngineInstanceTest, ExtensionsGetALeadingPointAndReachTheEngineAtOnce) {
  using S = TOVDBEngineSettings;
  using I = TOVDBEngineInstance;
  // Pairs each setter with the field it must fill, so one loop covers all twelve. A new extension
  // needs just one more row.
  const struct {
    void (I::*set)(std::string_view);
    std::string S::*field;
  } rows[] = {
      {&I::SetTableDataExtension, &S::TableDataExtension},
      {&I::SetTableIndexExtension, &S::TableIndexExtension},
      {&I::SetTableBlobExtension, &S::TableBlobExtension},
      {&I::SetTableDataBackupExtension, &S::TableDataBackupExtension},
      {&I::SetTableIndexBackupExtension, &S::TableIndexBackupExtension},
      {&I::SetTableBlobBackupExtension, &S::TableBlobBackupExtension},
      {&I::SetTableDataUpgradeExtension, &S::TableDataUpgradeExtension},
      {&I::SetTableIndexUpgradeExtension, &S::TableIndexUpgradeExtension},
      {&I::SetTableBlobUpgradeExtension, &S::TableBlobUpgradeExtension},
      {&I::SetTableDataTempExtension, &S::TableDataTempExtension},
      {&I::SetTableIndexTempExtension, &S::TableIndexTempExtension},
      {&I::SetTableBlobTempExtension, &S::TableBlobTempExtension},
  };
  // The counter gives each row its own name, from ov0 to ov11, so a value written by an earlier
  // row cannot pass for the current one.
  int n = 0;
  for (const auto& r : rows) {
    const std::string name = "ov" + std::to_string(n++);
    (Instance().*r.set)(name);
    EXPECT_EQ(Instance().TableSettings().*r.field, "." + name);
    EXPECT_EQ(Manager().Settings.*r.field, "." + name);
    (Instance().*r.set)(".x" + name);
    EXPECT_EQ(Instance().TableSettings().*r.field, ".x" + name) << "a point is not doubled";
  }
}

TEST_F(EngineInstanceTest, WhileRunningAChangeIsRefusedAndTheSameValueAccepted) {
  TOVDBEngineInstance& e = Instance();
  // Stored as .ovdata with the point added. The test relies on that form further down, both for
  // the unchanged value and for the call that counts as no change.
  e.SetTableDataExtension("ovdata");
  e.SetLockFileName("fax.lck");
  e.SetServerMainPort(13000);
  EXPECT_EQ(Manager().Settings.LockFileName, "ovdb.lck") << "the lock file name waits for the start";
  // Starting is the moment when settings that were held back reach the manager. From here on most
  // setters compare the given value with the stored one and refuse a difference.
  GetEngine()->SetActive(true);
  EXPECT_TRUE(GetEngine()->Active());
  EXPECT_EQ(Manager().Settings.LockFileName, "fax.lck");

  const std::string active = "Cannot perform this operation when the engine is active";
  // The refusal depends on the raw value, before minimums and ignored values are considered. The
  // threshold 150 and the read lock count 0 would leave a stopped engine unchanged, yet a running
  // one refuses them.
  const std::function<void()> changes[] = {
      [&] { e.SetTableDataExtension("other"); },
      [&] { e.SetMaxTableDataBufferSize(1000); },  // a minimum does not make it a non-change
      [&] { e.SetTableFilterIndexThreshhold(150); },
      [&] { e.SetTableMaxReadLockCount(0); },
      [&] { e.SetLockFileName("x.lck"); },
      [&] { e.SetServerMainPort(1); },
      [&] { e.SetServerEncryptionPassword("other"); },
      [&] { e.SetEngineType(etServer); },
      [&] { e.SetEngineSignature("other"); },
      [&] { e.SetCreateTempTablesInDatabase(true); },
  };
  for (const auto& change : changes) EXPECT_EQ(RefusalOf(change), active);
  // A refused call must leave the stored value alone, so a sample of the settings is read back
  // after all the attempts.
  EXPECT_EQ(e.TableSettings().TableDataExtension, ".ovdata");
  EXPECT_EQ(e.TableSettings().TableMaxReadLockCount, 100);
  EXPECT_EQ(e.ServerSettings().ServerMainPort, 13000);
  EXPECT_EQ(e.EngineType(), etClient);

  // The first four calls repeat what is stored: the extension with its point, the default buffer
  // size of 32768, and the lock file name and port set above. The last one is a real change, from
  // true to false.
  const std::function<void()> same[] = {
      [&] { e.SetTableDataExtension(".ovdata"); },
      [&] { e.SetMaxTableDataBufferSize(32768); },
      [&] { e.SetLockFileName("fax.lck"); },
      [&] { e.SetServerMainPort(13000); },
      [&] { e.SetFilterRecordCounts(false); },  // may change while running
  };
  for (const auto& call : same) EXPECT_EQ(RefusalOf(call), "");
  EXPECT_FALSE(e.FilterRecordCounts());
}

TEST_F(EngineInstanceTest, StartAndStopRaiseTheirEventsAndAFailingStartLeavesTheEngineStopped) {
  TOVDBEngineInstance& e = Instance();
  std::string seen;
  e.OnStartup = [&](TOVDBEngineInstance& sender) { seen += &sender == &e ? "start " : "wrong "; };
  e.OnShutdown = [&](TOVDBEngineInstance&) { seen += "stop "; };
  GetEngine()->SetActive(true);
  // Starting a running engine does nothing, so the expected text has a single start.
  GetEngine()->SetActive(true);
  GetEngine()->SetActive(false);
  EXPECT_EQ(seen, "start stop ");
  // The exception of the handler passes through SetActive to the caller, and the engine must not
  // count as active afterwards.
  e.OnStartup = [](TOVDBEngineInstance&) { throw std::runtime_error("no"); };
  EXPECT_THROW(GetEngine()->SetActive(true), std::runtime_error);
  EXPECT_FALSE(GetEngine()->Active());
}

TEST_F(EngineInstanceTest, EngineComponentsShareOneInstanceFreedWithTheLast) {
  {
    // Nothing in this test has called GetEngine yet, so these two are the only engine components.
    // That is why the count is 2 and why the instance is gone after the block.
    TOVDBEngine one;
    TOVDBEngine two;
    EXPECT_EQ(&one.Instance(), &two.Instance());
    // The arrow operator leads to the shared instance, so what is set through one component is
    // read back through the other.
    one->SetLockFileName("shared.lck");
    EXPECT_EQ(two->TableSettings().LockFileName, "shared.lck");
    EXPECT_EQ(TOVDBEngine::Count(), 2);
  }
  EXPECT_EQ(GetEngineInstance(), nullptr);
  // Asking for the default session brings up a new instance, after the check above has shown that
  // there was none.
  TOVDBSession* standard = GetDefaultSession();
  EXPECT_EQ(standard->SessionName(), "Default");
  {
    // This component joins the instance that the default session lives in. Its end lowers the
    // count but not to zero, so the session pointer must still be the same afterwards.
    TOVDBEngine another;
    EXPECT_EQ(&another.Instance(), &GetEngine()->Instance());
  }
  EXPECT_EQ(GetDefaultSession(), standard) << "freeing one of two components leaves the instance and its sessions";
}

// With 0, 1 and 2 taken and 1 given back, the next number is 1 again. After that 0 to 2 are all in
// use, so 3 follows.
TEST_F(EngineInstanceTest, SessionNumbersReuseTheLowestFreeOne) {
  TOVDBEngineInstance& e = Instance();
  EXPECT_EQ(e.AllocSessionNumber(), 0);
  EXPECT_EQ(e.AllocSessionNumber(), 1);
  EXPECT_EQ(e.AllocSessionNumber(), 2);
  e.FreeSessionNumber(1);
  // Minus one was not handed out by the allocator. Giving it back has no effect on the numbers
  // that follow.
  e.FreeSessionNumber(-1);
  EXPECT_EQ(e.AllocSessionNumber(), 1);
  EXPECT_EQ(e.AllocSessionNumber(), 3);
}

TEST_F(EngineInstanceTest, FindSessionIgnoresCaseAndTakesEmptyForTheDefault) {
  TOVDBEngineInstance& e = Instance();
  TOVDBSession worker;
  // Setting the name is all that is needed to make the session findable; it has not been opened.
  worker.SetSessionName("Worker");
  EXPECT_EQ(e.FindSession(""), GetDefaultSession());
  EXPECT_EQ(e.FindSession("dEfAuLt"), GetDefaultSession());
  EXPECT_EQ(e.FindSession("WORKER"), &worker);
  // The two lookups differ on an unknown name: FindSession answers with a null pointer, while
  // GetSession raises and so spares its callers the check.
  EXPECT_EQ(e.FindSession("none"), nullptr);
  EXPECT_EQ(RefusalOf([&] { e.GetSession("none"); }), "Session name 'none' is not valid");
}

// ---- Trigger relays ----

class TriggerRelayTest : public EngineInstanceTest {
 protected:
  // Opening the database also opens its session, so the tests can take the engine session and the
  // engine database from the components without a null check.
  void SetUp() override {
    session_ = std::make_unique<TOVDBSession>();
    session_->SetSessionName("Triggers");
    database_ = std::make_unique<TOVDBDatabase>(session_.get());
    database_->SetDatabaseName("data");
    database_->SetDirectory(dir_.path());
    database_->Open();
  }
  // The database goes first because it holds a pointer to the session. Both must be gone before
  // the base class releases the instance they belong to.
  void TearDown() override {
    database_.reset();
    session_.reset();
    test::ComponentsTest::TearDown();
  }
  // The engine error of Call, or 0.
  template <class F>
  static EOVDBEngineError ErrorOf(F&& call) {
    // Only engine errors are caught. Any other exception leaves the helper and fails the test, so
    // a relay that let a plain exception through would be noticed.
    try {
      call();
    } catch (const EOVDBEngineError& e) {
      return e;
    }
    return EOVDBEngineError(TOVDBErrorContext{});
  }
  // Outlives the database opened in it, since TearDown destroys that one before the members go.
  test::TempDir dir_;
  std::unique_ptr<TOVDBSession> session_;
  std::unique_ptr<TOVDBDatabase> database_;
};

TEST_F(TriggerRelayTest, TransactionTriggersGetTheComponentsAndTheirPlainExceptionsBecome11315) {
  std::string seen;
  // The addresses are compared, so the trigger must receive the very components the test made and
  // not new ones for the same engine objects. The list is empty because the transaction is started
  // without naming tables.
  Instance().StartTransactionTrigger = [&](TOVDBEngineInstance&, TOVDBSession& s, TOVDBDatabase& d,
                                           const std::vector<std::string>& tables) {
    seen += (&s == session_.get() && &d == database_.get() ? "start:" : "wrong:") + std::to_string(tables.size());
  };
  Instance().CommitTrigger = [&](TOVDBEngineInstance&, TOVDBSession&, TOVDBDatabase&) { seen += " commit"; };
  database_->OnStartTransaction = [&](TOVDBDatabase&) { seen += "event "; };
  database_->OnCommit = [&](TOVDBDatabase&) { seen += " event"; };
  database_->StartTransaction();
  database_->Commit();
  // The component event comes before the trigger on a start and after it on a commit, so the two
  // events enclose the two triggers.
  EXPECT_EQ(seen, "event start:0 commit event") << "triggers run inside the engine calls";

  Instance().RollbackTrigger = [](TOVDBEngineInstance&, TOVDBSession&, TOVDBDatabase&) {
    throw std::runtime_error("x");
  };
  // The start trigger set above is still in place and adds to the text again, which has already
  // been compared by now.
  database_->StartTransaction();
  const EOVDBEngineError e = ErrorOf([&] { database_->Rollback(); });
  EXPECT_EQ(e.ErrorCode(), 11315);
  // The expected name is taken from the engine database and not written out, since the error
  // reports the engine's name for it.
  EXPECT_EQ(e.DatabaseName(), database_->EngineDatabase()->GetDatabaseName());
  EXPECT_EQ(e.Details(), "x");
  EXPECT_NE(e.Message().find("'" + e.DatabaseName() + "' - x"), std::string::npos) << e.Message();

  // Replaces the commit trigger with one that raises an engine error itself, to tell this case
  // from the plain exception above.
  Instance().CommitTrigger = [&](TOVDBEngineInstance&, TOVDBSession&, TOVDBDatabase&) {
    Manager().RaiseError(OVDB_RECLOCKFAILED, "jobs");
  };
  // The test does not assume what the failed rollback left behind. It starts a transaction only if
  // none is active, because a second start would be refused.
  if (!database_->InTransaction()) database_->StartTransaction();
  const EOVDBEngineError passed = ErrorOf([&] { database_->Commit(); });
  EXPECT_EQ(passed.ErrorCode(), OVDB_RECLOCKFAILED) << "an engine error passes unchanged";
  EXPECT_EQ(passed.TableName(), "jobs");
}

TEST_F(TriggerRelayTest, TheSQLTriggerGetsTheStatementTypeAndItsPlainExceptionsBecome11316) {
  TSQLStatementType type = stUnknown;
  std::string sql;
  int32_t rows = 0;
  TOVDBSession* sender = nullptr;
  // The handler copies the values out, since the text is a reference that need not outlive the
  // call. The sender is kept as an address to compare with the component.
  Instance().SQLTrigger = [&](TOVDBEngineInstance&, TOVDBSession& s, TOVDBDatabase&, TSQLStatementType t,
                              const std::string& text, double, int32_t n) {
    type = t;
    sql = text;
    rows = n;
    sender = &s;
  };
  TOVDBSessionManager* engineSession = session_->EngineSession();
  TOVDBDatabaseManager* engineDatabase = database_->EngineDatabase();
  // The trigger is called straight on the manager, with engine objects and the engine's number 16.
  // The relay has to find the components for both objects and turn 16 into stCreateIndex.
  Manager().DoSQLTrigger(engineSession, engineDatabase, 16, "CREATE INDEX i ON t (a)", 0.25, 7);
  EXPECT_EQ(type, stCreateIndex);
  EXPECT_EQ(sql, "CREATE INDEX i ON t (a)");
  EXPECT_EQ(rows, 7);
  EXPECT_EQ(sender, session_.get());

  Instance().SQLTrigger = [](TOVDBEngineInstance&, TOVDBSession&, TOVDBDatabase&, TSQLStatementType,
                             const std::string&, double, int32_t) { throw std::runtime_error("handler failed"); };
  const EOVDBEngineError e =
      ErrorOf([&] { Manager().DoSQLTrigger(engineSession, engineDatabase, 2, "INSERT", 0, 1); });
  EXPECT_EQ(e.ErrorCode(), 11316);
  // The message for this code is the general one and does not contain the handler's text, so the
  // cause has to be read from Details.
  EXPECT_EQ(e.Message(), "OVDB Engine Error # 11316 An unknown error occurred");
  EXPECT_EQ(e.DatabaseName(), engineDatabase->GetDatabaseName());
  EXPECT_EQ(e.Details(), "handler failed");

  Instance().SQLTrigger = [](TOVDBEngineInstance&, TOVDBSession&, TOVDBDatabase&, TSQLStatementType,
                             const std::string&, double, int32_t) { DatabaseError("refused"); };
  EXPECT_EQ(ErrorOf([&] { Manager().DoSQLTrigger(engineSession, engineDatabase, 2, "INSERT", 0, 1); }).ErrorCode(),
            11316)
      << "a component refusal is no engine error either";
}

TEST_F(TriggerRelayTest, EngineWorkWithoutComponentsGetsAdoptedOnesThatTheEngineFrees) {
  // A session made directly by the manager has no component of its own. The same goes for the
  // database opened on it, so the relay finds nothing to pass to the trigger.
  TOVDBSessionManager* bare = Manager().CreateSession();
  bare->SessionName = "server_7";
  TOVDBDatabaseManager* db = bare->OpenDatabase("", dir_.path(), false, false, false);
  TOVDBSession* adoptedSession = nullptr;
  TOVDBDatabase* adoptedDatabase = nullptr;
  Instance().SQLTrigger = [&](TOVDBEngineInstance&, TOVDBSession& s, TOVDBDatabase& d, TSQLStatementType,
                              const std::string&, double, int32_t) {
    adoptedSession = &s;
    adoptedDatabase = &d;
  };
  // The handler takes references, so the relay must supply components and makes them here. They
  // are marked as adopted and point to the existing engine objects without replacing them.
  Manager().DoSQLTrigger(bare, db, 1, "SELECT 1", 0, 0);
  ASSERT_NE(adoptedSession, nullptr);
  EXPECT_TRUE(adoptedSession->Adopted());
  EXPECT_EQ(adoptedSession->SessionName(), "server_7");
  EXPECT_EQ(adoptedSession->EngineSession(), bare);
  EXPECT_TRUE(adoptedDatabase->Adopted());
  EXPECT_EQ(adoptedDatabase->EngineDatabase(), db);
  // Saves the address, because the handler overwrites adoptedSession in the next call. Equal
  // addresses afterwards show that no second component was made.
  TOVDBSession* first = adoptedSession;
  Manager().DoSQLTrigger(bare, db, 1, "SELECT 1", 0, 0);
  EXPECT_EQ(adoptedSession, first) << "made once and kept";
  // The adopted session is registered under the engine session's name and can be looked up like
  // any other.
  EXPECT_EQ(Instance().FindSession("server_7"), first);
  // Removing the engine session also frees the component adopted for it. From here on the saved
  // pointers are dangling, so the check goes by name and does not touch them.
  Manager().RemoveSession(bare);
  EXPECT_EQ(Instance().FindSession("server_7"), nullptr) << "freed with the engine session";
}

}  // namespace
}  // namespace ov::dbengine
