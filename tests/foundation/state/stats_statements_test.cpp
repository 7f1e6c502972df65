/*
 * Tests the statements that keep the fax counts per machine and the status of received faxes, run
 * against real tables in a temp data folder. The fixture installs session_ as the data module's
 * session, and the functions under test reach their tables through it. A test creates its table,
 * adds rows by SQL, calls the function and reads the rows back, in several tests through a second
 * session so that only what was really written counts. A second session that holds a table or a
 * record also provides the lock failures. The last tests cover the index lookup and the binding of
 * queries.
 */
#include "foundation/state/stats_statements.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "foundation/state/data_module_session.h"
#include "tests/dbengine/core/engine/engine_error_code.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

namespace fs = std::filesystem;
using namespace dbengine;

// A data folder with ovstats and ovsrecv as the data store makes them, and
// a local session installed as the data module's.
class StatsStatementsTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    data_ = test::MakeDataFolder(tmp_);
    TOVDBEngine* engine = GetEngine();
    // The three endings have to be set before the first table is made; the table names used
    // throughout these tests carry .ovdata.
    engine->Instance().SetTableDataExtension(".ovdata");
    engine->Instance().SetTableIndexExtension(".ovidx");
    engine->Instance().SetTableBlobExtension(".ovblb");
    session_ = NewSession("DataModule");
    // Only a raw pointer is handed over. The fixture owns the session and must take the pointer
    // back before destroying it.
    SetDataModuleSession(session_.get());
  }
  void TearDown() override {
    // The order matters: the installed pointer is cleared before its session is destroyed, the
    // session goes before the engine is shut down and released, and the base class cleans up last.
    SetDataModuleSession(nullptr);
    session_.reset();
    if (GetEngineInstance()) GetEngineInstance()->SetActive(false);
    ReleaseEngine();
    TempEnvTest::TearDown();
  }

  // Lock waits kept short: a locked table fails at once.
  static std::unique_ptr<TOVDBSession> NewSession(const std::string& name) {
    auto s = std::make_unique<TOVDBSession>();
    s->SetSessionName(name);
    s->SetLockRetryCount(1);
    s->SetLockWaitTime(10);
    return s;
  }
  std::unique_ptr<TOVDBTable> Table(TOVDBSession& session, const std::string& name) {
    auto t = std::make_unique<TOVDBTable>();
    // The table finds its session by name and not by pointer, so sessions that are alive together
    // need different names, such as DataModule and Other.
    t->SetSessionName(session.SessionName());
    t->SetDatabaseName(data_);
    t->SetTableName(name);
    return t;
  }
  std::unique_ptr<TOVDBQuery> Query(TOVDBSession& session, const std::string& sql) {
    auto q = std::make_unique<TOVDBQuery>();
    q->SetSessionName(session.SessionName());
    q->SetDatabaseName(data_);
    q->SQL.Add(sql);
    return q;
  }
  void CreateStats() {
    auto t = Table(*session_, "ovstats.ovdata");
    t->FieldDefs.Add("STATS_MACHINENAME", ftString, 100, false);
    t->FieldDefs.Add("STATS_SUBMITTEDBY", ftString, 60, false);
    t->FieldDefs.Add("STATS_FAXESSUBMITTED", ftInteger, 0, false);
    t->FieldDefs.Add("STATS_PERCENTSUBMITTED", ftFloat, 0, false);
    t->FieldDefs.Add("STATS_LASTFAXDATE", ftDate, 0, false);
    t->FieldDefs.Add("STATS_LASTFAXTIME", ftTime, 0, false);
    // The primary key puts the rows in machine order when the table is walked, which the record
    // lock test needs to find PC2 as the second row.
    t->IndexDefs.Add("", "STATS_MACHINENAME", ixPrimary | ixUnique);
    t->CreateTable(TOVDBCreateTableOptions{});
  }
  void CreateReceived() {
    auto t = Table(*session_, "ovsrecv.ovdata");
    // In a fresh table the rows get the indexes 1, 2, 3 and so on, which several tests below use
    // as literals.
    t->FieldDefs.Add("RF_INDEX", ftAutoInc, 0, false);
    t->FieldDefs.Add("RF_DATERECV", ftDate, 0, false);
    t->FieldDefs.Add("RF_TIMERECV", ftTime, 0, false);
    t->FieldDefs.Add("RF_RECVFROM", ftString, 60, false);
    t->FieldDefs.Add("RF_OVXBLOB", ftBlob, 0, false);
    t->FieldDefs.Add("RF_PAGESINFAX", ftInteger, 0, false);
    t->FieldDefs.Add("RF_RESULT", ftString, 60, false);
    t->FieldDefs.Add("RF_DURATION", ftTime, 0, false);
    t->FieldDefs.Add("RF_RECEIPTBLOB", ftBlob, 0, false);
    t->FieldDefs.Add("RF_RECEIPT", ftMemo, 0, false);
    t->FieldDefs.Add("RF_STATUS", ftString, 1, false);
    t->FieldDefs.Add("RF_FWD2EMAILLASTDATETIME", ftString, 40, false);
    t->FieldDefs.Add("RF_FWD2EMAIL", ftBoolean, 0, false);
    t->FieldDefs.Add("RF_FWD2EMAILRESULT", ftString, 40, false);
    t->FieldDefs.Add("RF_FWD2EMAILRECIPIENTLIST", ftMemo, 0, false);
    t->FieldDefs.Add("RF_MODEMRECEIVER", ftInteger, 0, false);
    t->FieldDefs.Add("RF_READBY", ftMemo, 0, false);
    t->FieldDefs.Add("RF_LOG", ftBlob, 0, false);
    t->FieldDefs.Add("FOLDER", ftString, 250, false);
    t->FieldDefs.Add("RF_UNIQUEID", ftGuid, 38, false);
    t->FieldDefs.Add("RF_CHECKEDOUT", ftBoolean, 0, false);
    t->FieldDefs.Add("RF_CHECKEDOUTBY", ftString, 40, false);
    t->IndexDefs.Add("", "RF_INDEX", ixPrimary | ixUnique);
    t->IndexDefs.Add("BYDATE", "RF_DATERECV;RF_TIMERECV", 0);
    t->IndexDefs.Add("BYFOLDER", "FOLDER", 0, {}, icFull);
    t->IndexDefs.Add("BYUNIQUEID", "RF_UNIQUEID", 0, {}, icDuplicateByte);
    t->IndexDefs.Add("BYCHECKEDOUT", "RF_CHECKEDOUT", 0);
    t->IndexDefs.Add("BYCHECKEDOUTBY", "RF_CHECKEDOUTBY", 0, {}, icDuplicateByte);
    TOVDBCreateTableOptions o;
    o.BlobBlockSize = 2048;
    t->CreateTable(o);
  }

  void AddStats(const std::string& machine, int count, double percent) {
    auto q = Query(*session_,
                   "INSERT INTO \"ovstats.ovdata\" (STATS_MACHINENAME, STATS_SUBMITTEDBY, STATS_FAXESSUBMITTED, "
                   "STATS_PERCENTSUBMITTED) VALUES (:m, 'someone', :c, :p)");
    q->ParamByName("m").SetAsString(machine);
    q->ParamByName("c").SetAsInteger(count);
    q->ParamByName("p").SetAsFloat(percent);
    q->ExecSQL();
  }
  // Machine name -> (count, percent), read through Session.
  std::map<std::string, std::pair<int, double>> Stats(TOVDBSession& session) {
    // The map sorts by machine name, so the percentages come out in machine order whatever order
    // the query returns.
    std::map<std::string, std::pair<int, double>> out;
    auto q = Query(session, "SELECT * FROM \"ovstats.ovdata\"");
    q->Open();
    for (q->First(); !q->Eof(); q->Next())
      out[q->FieldByName("STATS_MACHINENAME").AsString()] = {q->FieldByName("STATS_FAXESSUBMITTED").AsInteger(),
                                                             q->FieldByName("STATS_PERCENTSUBMITTED").AsFloat()};
    return out;
  }
  std::map<std::string, std::pair<int, double>> Stats() { return Stats(*session_); }

  // Rows 1 to Statuses.size(), each with its status (nullopt: NULL).
  void AddReceived(const std::vector<std::optional<std::string>>& statuses) {
    for (const auto& s : statuses) {
      // A missing status is written as a literal NULL. The text then has no :s, which is why the
      // parameter is set only for a real status.
      auto q = Query(*session_, std::string("INSERT INTO \"ovsrecv.ovdata\" (RF_RECVFROM, RF_STATUS) VALUES ('station', ") +
                                    (s ? ":s)" : "NULL)"));
      if (s) q->ParamByName("s").SetAsString(*s);
      q->ExecSQL();
    }
  }
  // RF_STATUS of each row in RF_INDEX order, "<null>" for none.
  std::vector<std::string> Statuses(TOVDBSession& session) {
    std::vector<std::string> out;
    auto q = Query(session, "SELECT RF_INDEX, RF_STATUS FROM \"ovsrecv.ovdata\" ORDER BY RF_INDEX");
    q->Open();
    // NULL gets a text of its own, so that it cannot be confused with an empty status.
    for (q->First(); !q->Eof(); q->Next())
      out.push_back(q->FieldByName("RF_STATUS").IsNull() ? "<null>" : q->FieldByName("RF_STATUS").AsString());
    return out;
  }
  std::vector<std::string> Statuses() { return Statuses(*session_); }

  std::string data_;
  std::unique_ptr<TOVDBSession> session_;
};

using Strings = std::vector<std::string>;

// A share is the count times 100 divided by the total: 3 of 4 faxes is 75. With a total of 0 there
// is nothing to divide by, so the old shares 12.5 and 87.5 have to stay.
TEST_F(StatsStatementsTest, PercentagesFromTheCounts) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> rows;  // count, old percent
    int total;
    std::vector<double> percents;  // afterwards, in machine order
  };
  const Case cases[] = {
      {"three, one and none", {{3, 9.0}, {1, 9.0}, {0, 9.0}}, 4, {75.0, 25.0, 0.0}},
      {"all counts 0 keep the old shares", {{0, 12.5}, {0, 87.5}}, 0, {12.5, 87.5}},
      {"one machine has them all", {{7, 0.0}}, 7, {100.0}},
      {"an empty table", {}, 0, {}},
  };
  CreateStats();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one table, so the rows of the case before must go first, or they would enter
    // the total.
    Query(*session_, "DELETE FROM \"ovstats.ovdata\"")->ExecSQL();
    // The names run from PC0 to PC2 at most, so their text order is the order of the rows in the
    // case. From PC10 on this would no longer hold.
    for (size_t i = 0; i < c.rows.size(); ++i)
      AddStats("PC" + std::to_string(i), c.rows[i].first, c.rows[i].second);
    EXPECT_EQ(TotalFaxesSubmitted(), c.total);
    EXPECT_NO_THROW(UpdateClientStatsPercentages());
    std::vector<double> percents;
    for (const auto& [machine, row] : Stats()) percents.push_back(row.second);
    // Stops the test on a wrong row count, because the loop below reads both lists with the same
    // index.
    ASSERT_EQ(percents.size(), c.percents.size());
    for (size_t i = 0; i < percents.size(); ++i) EXPECT_DOUBLE_EQ(percents[i], c.percents[i]) << i;
  }
}

TEST_F(StatsStatementsTest, AMissingStatsFileChangesNothing) {
  EXPECT_EQ(TotalFaxesSubmitted(), 0);
  EXPECT_NO_THROW(UpdateClientStatsPercentages());
  EXPECT_NO_THROW(ResetClientStats());
  // Asking for counts or resetting them must not create the table as a side effect.
  EXPECT_FALSE(fs::exists(data_ + "/ovstats.ovdata"));
}

TEST_F(StatsStatementsTest, ResetAndRecomputeAreSeenByAnotherSession) {
  CreateStats();
  AddStats("PC1", 3, 0.0);
  AddStats("PC2", 1, 0.0);
  // The second session reads the table on its own, so it sees what was written and not what
  // session_ may still hold.
  auto other = NewSession("Other");
  UpdateClientStatsPercentages();
  EXPECT_DOUBLE_EQ(Stats(*other)["PC1"].second, 75.0);
  EXPECT_DOUBLE_EQ(Stats(*other)["PC2"].second, 25.0);
  ResetClientStats();
  const auto after = Stats(*other);
  // A reset keeps the rows: both machines are still listed, with count and share back at 0.
  ASSERT_EQ(after.size(), 2U);
  for (const auto& [machine, row] : after) {
    EXPECT_EQ(row.first, 0) << machine;
    EXPECT_EQ(row.second, 0.0) << machine;
  }
  EXPECT_EQ(TotalFaxesSubmitted(), 0);
}

TEST_F(StatsStatementsTest, ALockedStatsTableIsPassedOverQuietly) {
  CreateStats();
  AddStats("PC1", 3, 50.0);
  auto other = NewSession("Other");
  auto lock = Table(*other, "ovstats.ovdata");
  // An exclusive open shuts session_ out of the whole table, so each of the three calls below runs
  // into the lock.
  lock->SetExclusive(true);
  lock->Open();
  EXPECT_NO_THROW(ResetClientStats());
  EXPECT_EQ(TotalFaxesSubmitted(), 0) << "an error counts as no fax";
  EXPECT_NO_THROW(UpdateClientStatsPercentages());
  // The lock has to go before session_ can read again. Count 3 and share 50.0 then show that
  // neither the reset nor the new shares got through.
  lock->Close();
  EXPECT_EQ(Stats()["PC1"], std::make_pair(3, 50.0));
}

// The counts 1, 1 and 2 make a total of 4, so the shares would be 25, 25 and 50. PC2 is locked and
// keeps 0.0, while PC3, which comes after it, must still get its 50.
TEST_F(StatsStatementsTest, ARowWhoseUpdateFailsDoesNotStopTheOthers) {
  CreateStats();
  AddStats("PC1", 1, 0.0);
  AddStats("PC2", 1, 0.0);
  AddStats("PC3", 2, 0.0);
  auto other = NewSession("Other");
  auto holder = Table(*other, "ovstats.ovdata");
  holder->Open();
  holder->First();
  holder->Next();
  ASSERT_EQ(holder->FieldByName("STATS_MACHINENAME").AsString(), "PC2");
  holder->Edit();  // holds PC2's record
  UpdateClientStatsPercentages();
  // Cancel gives up the edit without writing, so the values checked below come from the update
  // alone.
  holder->Cancel();
  holder->Close();
  const auto after = Stats();
  EXPECT_DOUBLE_EQ(after.at("PC1").second, 25.0);
  EXPECT_DOUBLE_EQ(after.at("PC2").second, 0.0) << "the locked row kept its share";
  EXPECT_DOUBLE_EQ(after.at("PC3").second, 50.0);
}

// Viewing turns R into V and P into Q; printing turns R into P and V into Q. So Q is reached by
// doing both in either order, and neither step changes it again. An unknown letter and NULL are
// left as they are.
TEST_F(StatsStatementsTest, StatusTransitionsOfViewingAndPrinting) {
  CreateReceived();
  // R, V, P, Q, an unknown letter, NULL.
  const std::vector<std::optional<std::string>> start = {"R", "V", "P", "Q", "X", std::nullopt};
  struct Case {
    const char* name;
    void (*mark)(int32_t);
    Strings after;
  };
  const Case cases[] = {
      {"viewed", MarkReceivedFaxViewed, {"V", "V", "Q", "Q", "X", "<null>"}},
      {"printed", MarkReceivedFaxPrinted, {"P", "Q", "P", "Q", "X", "<null>"}},
  };
  auto other = NewSession("Other");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Query(*session_, "DELETE FROM \"ovsrecv.ovdata\"")->ExecSQL();
    AddReceived(start);
    auto q = Query(*session_, "SELECT RF_INDEX FROM \"ovsrecv.ovdata\" ORDER BY RF_INDEX");
    q->Open();
    // The indexes are read back instead of assumed, because the numbering may go on after the
    // DELETE and the second case need not start at 1.
    std::vector<int32_t> indexes;
    for (q->First(); !q->Eof(); q->Next()) indexes.push_back(q->FieldByName("RF_INDEX").AsInteger());
    q->Close();
    ASSERT_EQ(indexes.size(), start.size());
    for (int32_t index : indexes) c.mark(index);
    EXPECT_EQ(Statuses(*other), c.after) << "seen by a second session";
  }
}

TEST_F(StatsStatementsTest, PrintingAListChangesExactlyThoseRows) {
  CreateReceived();
  AddReceived(std::vector<std::optional<std::string>>(10, "R"));
  // The gaps show that rows are picked one by one: a range from 5 to 9 would also have changed
  // rows 6 and 8.
  MarkReceivedFaxesPrinted({"5", "7", "9"});
  EXPECT_EQ(Statuses(), (Strings{"R", "R", "R", "R", "P", "R", "P", "R", "P", "R"}));
  MarkReceivedFaxesPrinted({});
  EXPECT_EQ(Statuses()[0], "R") << "an empty list runs nothing";
}

TEST_F(StatsStatementsTest, AListEntryThatIsNoIndexIsRefused) {
  CreateReceived();
  AddReceived({"R", "V", "R"});
  // Each entry fails in its own way: text that would alter the condition of the statement, no
  // digits, a leading blank, a trailing letter, and a number above 2147483647, the largest 32-bit
  // index.
  for (const char* bad : {"1) OR (1=1", "", " 2", "2x", "99999999999"}) {
    SCOPED_TRACE(bad);
    // The valid "1" stands first on purpose of the check: the whole list must be examined before a
    // statement runs, or row 1 would already be P when the exception comes.
    EXPECT_THROW(MarkReceivedFaxesPrinted({"1", bad}), std::invalid_argument);
    EXPECT_EQ(Statuses(), (Strings{"R", "V", "R"})) << "no row changes, not even the valid entry's";
  }
}

TEST_F(StatsStatementsTest, ALockedReceivedTableRaisesTheEnginesError) {
  CreateReceived();
  AddReceived({"R"});
  auto other = NewSession("Other");
  auto lock = Table(*other, "ovsrecv.ovdata");
  lock->SetExclusive(true);
  lock->Open();
  // Unlike the stats functions, which pass over a locked table, these let the engine's exception
  // out. The test sees it as a code other than 0.
  EXPECT_NE(test::EngineCodeOf([] { MarkReceivedFaxViewed(1); }), 0);
  EXPECT_NE(test::EngineCodeOf([] { MarkReceivedFaxesPrinted({"1"}); }), 0);
  lock->Close();
  EXPECT_EQ(Statuses(), (Strings{"R"}));
}

TEST_F(StatsStatementsTest, TableHasIndexComparesNamesWithoutCase) {
  CreateReceived();
  // The table object is neither opened nor given index definitions here, so TableHasIndex has to
  // get them from the table on disk.
  auto inbox = Table(*session_, "ovsrecv.ovdata");
  EXPECT_TRUE(TableHasIndex(*inbox, "bydate"));
  EXPECT_TRUE(TableHasIndex(*inbox, "ByCheckedOutBy"));
  EXPECT_FALSE(TableHasIndex(*inbox, "BYSTATUS"));

  auto t = Table(*session_, "faxes.ovdata");
  t->FieldDefs.Add("RF_INDEX", ftInteger, 0, false);
  t->FieldDefs.Add("RF_STATUS", ftString, 1, false);
  t->IndexDefs.Add("", "RF_STATUS", ixPrimary);
  t->IndexDefs.Add("RF_INDEX", "RF_INDEX", ixUnique);
  t->CreateTable(TOVDBCreateTableOptions{});
  // A new object without the definitions added above, so the answer comes from the created table
  // and not from what t still holds. The longer name rf_indexes shows that whole names are
  // compared, not beginnings.
  auto faxes = Table(*session_, "faxes.ovdata");
  EXPECT_TRUE(TableHasIndex(*faxes, "rf_index"));
  EXPECT_FALSE(TableHasIndex(*faxes, "rf_indexes"));

  auto missing = Table(*session_, "nosuch.ovdata");
  EXPECT_NE(test::EngineCodeOf([&] { TableHasIndex(*missing, "x"); }), 0) << "the engine's error reaches the caller";
}

TEST_F(StatsStatementsTest, QueriesBindToTheDataModuleSession) {
  // The query starts unbound. One call has to set the session name, the database and RequestLive,
  // which asks for a result that can be edited.
  TOVDBQuery local;
  BindToDataModule(local);
  EXPECT_EQ(local.SessionName(), "DataModule");
  std::string folder = data_;
  std::replace(folder.begin(), folder.end(), '/', '\\');  // as the dataset keeps a folder
  EXPECT_EQ(local.DatabaseName(), folder);
  EXPECT_TRUE(local.RequestLive);

  // A session on the database server: bound by name, never connected.
  auto remote = std::make_unique<TOVDBSession>();
  remote->SetSessionName("RemoteModule");
  // The session type decides the database: a local session leads to the data folder, a remote one
  // to the database name OVServerDB.
  remote->SetSessionType(stRemote);
  SetDataModuleSession(remote.get());
  TOVDBQuery q;
  BindToDataModule(q);
  EXPECT_EQ(q.SessionName(), "RemoteModule");
  EXPECT_EQ(q.DatabaseName(), "OVServerDB");
  EXPECT_TRUE(q.RequestLive);
  EXPECT_FALSE(remote->Active());
  // remote is destroyed when the test body ends, before TearDown runs, so the fixture's own
  // session is put back first.
  SetDataModuleSession(session_.get());
}

}  // namespace
}  // namespace ov::foundation
