// The query component: SQL lines and their parameters, Open and ExecSQL of
// statements and scripts, live results, error actions, plans and the
// statement's life, on a session's database with the jobs table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "dbengine/components/query/query.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/dbengine/components/datasets/datasets_support.h"
#include "tests/dbengine/core/tables/table_support.h"

namespace ov::dbengine {
namespace {

using test::RefusalOf;

class QueryTest : public test::DataSetTest {
 protected:
  void SetUp() override {
    DataSetTest::SetUp();
    CreateJobs();
    FillJobs(6);  // ID 1..6, Pages 10..60
    q_.SetSessionName("data");
    q_.SetDatabaseName("data");
  }
  void TearDown() override {
    q_.CloseDataSet();
    DataSetTest::TearDown();
  }
  void SetSQL(const std::string& text) { q_.SQL.SetText(text); }
  // The values of one field over the open result.
  std::vector<std::string> Column(const char* field) {
    std::vector<std::string> out;
    for (q_.First(); !q_.Eof(); q_.Next()) out.push_back(q_.FieldByName(field).AsString());
    return out;
  }
  using Strings = std::vector<std::string>;
  TOVDBQuery q_;
};

TEST_F(QueryTest, OpenRunsASelectWithParametersInAnInList) {
  q_.SQL.Add("SELECT ID, Name FROM jobs");
  q_.SQL.Add("WHERE ID IN (:a, :b, :c) AND Name <> :skip");
  q_.SQL.Add("ORDER BY ID");
  ASSERT_EQ(q_.Params.Count(), 4);
  EXPECT_EQ(q_.StatementText(), "SELECT ID, Name FROM jobs\r\nWHERE ID IN (?, ?, ?) AND Name <> ?\r\nORDER BY ID\r\n");
  q_.ParamByName("a").SetAsInteger(5);
  q_.ParamByName("b").SetAsInteger(2);
  q_.ParamByName("c").SetAsInteger(3);
  // A value with a quote travels as a value, never as SQL.
  q_.ParamByName("skip").SetAsString("job3' OR 'x' = 'x");
  q_.Open();
  EXPECT_EQ(Column("ID"), (Strings{"2", "3", "5"}));
  EXPECT_EQ(q_.RecordCount(), 3);
  EXPECT_FALSE(q_.GetResultIsLive());
  q_.Close();
  q_.ParamByName("skip").SetAsString("job3");
  q_.Open();
  EXPECT_EQ(Column("ID"), (Strings{"2", "5"}));
}

TEST_F(QueryTest, TypedParametersCompareWithTheirColumns) {
  SetSQL("SELECT ID FROM jobs WHERE IFT_DATE >= :from AND Pages < :most AND (ID = :id OR ID > :f) ORDER BY ID");
  q_.ParamByName("from").SetAsDate(46023.0 + 2);  // 2026-01-03
  q_.ParamByName("most").SetAsFloat(55.5);
  q_.ParamByName("id").SetAsInteger(3);
  q_.ParamByName("f").SetAsInteger(4);
  q_.Open();
  EXPECT_EQ(Column("ID"), (Strings{"3", "5"}));
}

// Every Add scans the text again; a parameter that keeps its name keeps
// its value, one the statement no longer names goes.
TEST_F(QueryTest, AddingLinesKeepsValuesByName) {
  q_.SQL.Add("SELECT ID FROM jobs WHERE Pages > :p");
  q_.ParamByName("p").SetAsInteger(40);
  q_.SQL.Add("AND ID <> :not ORDER BY ID");
  ASSERT_EQ(q_.Params.Count(), 2);
  EXPECT_EQ(q_.ParamByName("p").AsInteger(), 40);
  q_.ParamByName("not").SetAsInteger(6);
  q_.Open();
  EXPECT_EQ(Column("ID"), (Strings{"5"}));
  // Changing SQL closes the open query.
  q_.SQL.Clear();
  EXPECT_FALSE(q_.Active());
  EXPECT_FALSE(q_.Prepared());
  EXPECT_EQ(q_.Params.Count(), 0);
  q_.SQL.Add("SELECT ID FROM jobs WHERE Pages > :p");
  EXPECT_EQ(q_.Params.Count(), 1);
  EXPECT_TRUE(q_.ParamByName("p").IsNull());
  EXPECT_EQ(RefusalOf([&] { q_.ParamByName("not"); }), "Parameter 'not' not found");
}

TEST_F(QueryTest, WithParamCheckOffParametersBindByPosition) {
  q_.ParamCheck = false;
  q_.Params.Add("first").SetAsInteger(2);
  SetSQL("SELECT ID FROM jobs WHERE ID = :whatever");
  ASSERT_EQ(q_.Params.Count(), 1);
  EXPECT_EQ(q_.Params.Items(0).Name(), "first");
  q_.Open();
  EXPECT_EQ(Column("ID"), (Strings{"2"}));
}

TEST_F(QueryTest, ALiveResultIsEditedThroughTheQuery) {
  q_.RequestLive = true;
  SetSQL("SELECT * FROM jobs WHERE ID = :id");
  q_.ParamByName("id").SetAsInteger(4);
  q_.ExecSQL();
  ASSERT_TRUE(q_.Active());
  EXPECT_TRUE(q_.GetResultIsLive());
  EXPECT_FALSE(q_.ReadOnly());
  ASSERT_EQ(q_.RecordCount(), 1);
  q_.Edit();
  q_.FieldByName("Name").SetAsString("renamed");
  q_.Post();
  q_.Close();

  TOVDBQuery check;
  check.SetSessionName("data");
  check.SetDatabaseName("data");
  check.SQL.Add("SELECT Name FROM jobs WHERE ID = 4");
  check.Open();
  EXPECT_EQ(check.FieldByName("Name").AsString(), "renamed");
  EXPECT_FALSE(check.GetResultIsLive());
}

TEST_F(QueryTest, NoRowLimitByDefaultAndALimitTakesEffectAtOnce) {
  SetSQL("SELECT ID FROM jobs");
  EXPECT_EQ(q_.MaxRowCount(), -1);
  q_.Prepare();
  q_.SetMaxRowCount(2);
  q_.Open();
  EXPECT_EQ(q_.RecordCount(), 2);
  q_.Close();
  q_.SetMaxRowCount(-1);
  q_.Open();
  EXPECT_EQ(q_.RecordCount(), 6);
}

TEST_F(QueryTest, AScriptRunsEveryStatementAndSumsItsRows) {
  int executed = 0;
  q_.BeforeExecute = [&](TOVDBQuery&) { ++executed; };
  q_.GeneratePlan = true;
  // Each statement has its own parameters, filled when it is about to run.
  q_.OnGetParams = [](TOVDBQuery& q) { q.ParamByName("low").SetAsInteger(4); };
  SetSQL("SELECT ID FROM jobs WHERE ID < 3;\r\nSELECT ID, Pages FROM jobs WHERE ID > :low ORDER BY ID;");
  EXPECT_EQ(q_.Params.Count(), 0);
  q_.ExecSQL();
  EXPECT_EQ(executed, 2);
  EXPECT_EQ(q_.RowsAffected(), 2 + 2);
  ASSERT_TRUE(q_.Active());
  EXPECT_EQ(Column("Pages"), (Strings{"50", "60"}));
  // The plan of the last statement.
  std::string plan;
  for (const std::string& line : q_.Plan()) plan += line + "\n";
  EXPECT_NE(plan.find("ID > ?"), std::string::npos) << plan;
  // The script is back at its first statement, with its parameters.
  EXPECT_EQ(q_.StatementText(), "SELECT ID FROM jobs WHERE ID < 3\r\n");
  EXPECT_EQ(q_.Params.Count(), 0);
}

// Blanks and comments after the last ";" run nothing; an empty statement
// in the middle is passed over and the statements after it still run.
TEST_F(QueryTest, EmptyStatementsAreSkippedAndTrailingCommentsRunNothing) {
  struct TCase {
    const char* Name;
    const char* Sql;
    int Executed;
  };
  const TCase cases[] = {
      {"a trailing semicolon with a comment", "SELECT ID FROM jobs WHERE ID = 1; -- the end\r\n", 1},
      {"an empty statement in the middle", "SELECT ID FROM jobs WHERE ID = 1;;SELECT ID FROM jobs WHERE ID = 2", 2},
      {"an empty statement with a comment", "SELECT ID FROM jobs WHERE ID = 1;\r\n; /* none */ ;\r\nSELECT ID FROM jobs", 2},
      {"an empty first statement", ";SELECT ID FROM jobs WHERE ID = 2;", 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    int executed = 0;
    q_.BeforeExecute = [&](TOVDBQuery&) { ++executed; };
    SetSQL(c.Sql);
    q_.ExecSQL();
    EXPECT_EQ(executed, c.Executed);
    q_.CloseDataSet();
  }
}

TEST_F(QueryTest, ErrorActionsContinueRetryAndAbort) {
  const std::string script =
      "START TRANSACTION;\r\nSELECT ID FROM jobs;\r\nSELECT Nope FROM jobs;\r\nSELECT ID FROM jobs WHERE ID = 6";
  int errors = 0;
  std::vector<std::string> texts;
  q_.BeforeExecute = [&](TOVDBQuery& q) { texts.push_back(q.StatementText()); };

  // Continue: the failing statement is skipped.
  q_.OnQueryError = [&](TOVDBQuery&, const std::exception&, TAbortAction& action) {
    ++errors;
    action = aaContinue;
  };
  SetSQL(script);
  q_.ExecSQL();
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(q_.RowsAffected(), 6 + 1);
  EXPECT_TRUE(q_.Active());
  EXPECT_TRUE(db_->InTransaction());
  db_->Rollback();
  q_.CloseDataSet();

  // Retry: the failed statement is scanned and prepared again.
  errors = 0;
  texts.clear();
  int retried = 0;
  q_.OnQueryError = [&](TOVDBQuery&, const std::exception&, TAbortAction& action) {
    ++errors;
    action = ++retried < 3 ? aaRetry : aaContinue;
  };
  SetSQL(script);
  q_.ExecSQL();
  EXPECT_EQ(errors, 3);
  // The failing statement was tried three times; the others ran once.
  EXPECT_EQ(texts.size(), 3u);
  EXPECT_TRUE(db_->InTransaction());
  db_->Rollback();
  q_.CloseDataSet();

  // Abort: the script's transaction is rolled back and the run ends quietly.
  q_.OnQueryError = [&](TOVDBQuery&, const std::exception&, TAbortAction& action) { action = aaAbort; };
  SetSQL(script);
  EXPECT_THROW(q_.ExecSQL(), EOVDBAbort);
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_FALSE(q_.Active());
  EXPECT_EQ(q_.Database(), nullptr);
}

TEST_F(QueryTest, WithoutAHandlerTheScriptsTransactionIsRolledBack) {
  SetSQL("START TRANSACTION;\r\nSELECT Nope FROM jobs;\r\nSELECT ID FROM jobs");
  EXPECT_EQ(test::EngineCodeOf([&] { q_.ExecSQL(); }), OVDB_SQLPARSE);
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_FALSE(q_.Active());
  // Back at the script's start.
  EXPECT_EQ(q_.StatementText(), "START TRANSACTION\r\n");
  // A transaction the script did not start stays.
  db_->StartTransaction();
  SetSQL("SELECT Nope FROM jobs");
  EXPECT_EQ(test::EngineCodeOf([&] { q_.ExecSQL(); }), OVDB_SQLPARSE);
  EXPECT_TRUE(db_->InTransaction());
  db_->Rollback();
}

TEST_F(QueryTest, PreparedStatementsAndTheirLife) {
  EXPECT_EQ(RefusalOf([&] { q_.ExecSQL(); }), "No SQL statement available");
  SetSQL("-- nothing but a comment");
  EXPECT_EQ(RefusalOf([&] { q_.Prepare(); }), "No SQL statement available");
  // The explicit use stays until UnPrepare.
  EXPECT_NE(q_.Database(), nullptr);
  q_.UnPrepare();
  EXPECT_EQ(q_.Database(), nullptr);

  // Not prepared explicitly: the statement goes with its result.
  SetSQL("SELECT ID FROM jobs");
  q_.Open();
  EXPECT_TRUE(q_.Prepared());
  EXPECT_EQ(RefusalOf([&] { q_.SetPrepared(false); }), "Cannot perform this operation on an open dataset");
  EXPECT_EQ(RefusalOf([&] { q_.ExecSQL(); }), "Cannot perform this operation on an open dataset");
  EXPECT_EQ(RefusalOf([&] { q_.SetReadOnly(true); }), "Cannot perform this operation on an open dataset");
  q_.Close();
  EXPECT_FALSE(q_.Prepared());
  EXPECT_EQ(q_.Database(), nullptr);

  // Prepared explicitly: kept until UnPrepare.
  q_.Prepare();
  TOVDBStatementManager* statement = q_.Statement();
  q_.Open();
  q_.Close();
  EXPECT_TRUE(q_.Prepared());
  EXPECT_EQ(q_.Statement(), statement);
  EXPECT_NE(q_.Database(), nullptr);
  q_.UnPrepare();
  EXPECT_FALSE(q_.Prepared());
  EXPECT_EQ(q_.Database(), nullptr);

  // A script whose last statement yields no cursor does not open.
  SetSQL("START TRANSACTION");
  EXPECT_EQ(RefusalOf([&] { q_.Open(); }), "Error creating table handle");
  EXPECT_FALSE(q_.Active());
  db_->Rollback();
}

TEST_F(QueryTest, ReadOnlyIsStickyAfterAReadOnlyResult) {
  SetSQL("SELECT ID, Name FROM jobs");
  q_.Open();
  const bool resultReadOnly = q_.Cursor()->ReadOnly;
  EXPECT_EQ(q_.ReadOnly(), resultReadOnly);
  EXPECT_EQ(q_.CanModify(), !resultReadOnly);
  q_.Close();
  q_.RequestLive = true;
  SetSQL("SELECT * FROM jobs");
  q_.Open();
  ASSERT_TRUE(q_.GetResultIsLive());
  // Set by the earlier result, never reset by a run.
  EXPECT_EQ(q_.ReadOnly(), resultReadOnly);
  q_.Close();
  q_.SetReadOnly(false);
  q_.Open();
  EXPECT_TRUE(q_.CanModify());
}

TEST_F(QueryTest, QueryProgressReachesTheEvent) {
  int calls = 0;
  q_.OnQueryProgress = [&](TOVDBQuery&, uint16_t, bool& abort) {
    ++calls;
    abort = false;
  };
  SetSQL("SELECT ID FROM jobs WHERE Pages + 0 > 0");
  q_.Open();
  EXPECT_GT(calls, 0);
  EXPECT_EQ(q_.RecordCount(), 6);
}

TEST_F(QueryTest, ADatabaseRunsOneTextThroughAQuery) {
  TOVDBParams params;
  params.Add("id").SetAsInteger(2);
  EXPECT_EQ(ExecuteSQL(*db_, "SELECT ID FROM jobs WHERE ID >= :id", &params), 5);
  // Through a given query, left open on its result.
  EXPECT_EQ(ExecuteSQL(*db_, "SELECT ID FROM jobs WHERE ID >= 5", nullptr, &q_), 2);
  EXPECT_TRUE(q_.Active());
  EXPECT_EQ(q_.RecordCount(), 2);
}

// The fax server's path for one change: an auto-named session, a query with
// parameters, ExecSQL, everything freed. With FLUSH each of the table's
// files that the change wrote reaches the device once, after the change (the
// BLOB file only with a memo); the session makes no private folder for it
// and no folder is flushed.
TEST_F(QueryTest, ADurableInsertFlushesEachTableFileOnceAndNothingElse) {
  const struct {
    const char* note;  // the memo, kept in the BLOB file; null for none
    const char* tail;
    Strings flushes;
  } cases[] = {
      {nullptr, " COMMIT INTERVAL 1 FLUSH", {"fdatasync jobs.dat", "fdatasync jobs.idx"}},
      {nullptr, " COMMIT FLUSH", {"fdatasync jobs.dat", "fdatasync jobs.idx"}},
      {"call before sending", " COMMIT FLUSH", {"fdatasync jobs.dat", "fdatasync jobs.idx", "fdatasync jobs.blb"}},
      {nullptr, "", {}},
  };
  int id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tail);
    test::TempDir temp;
    test::TSyncLog log;
    {
      TOVDBSession session;
      session.SetAutoSessionName(true);
      session.SetTempDirectory(temp.path());
      TOVDBQuery q;
      q.SetSessionName(session.SessionName());
      q.SetDatabaseName(dir_.path());
      q.SQL.Add(std::string("INSERT INTO jobs (ID, Name, Pages") + (c.note ? ", Note" : "") +
                ") VALUES (:id, :name, :pages" + (c.note ? ", :note" : "") + ")" + c.tail);
      q.ParamByName("id").SetAsInteger(++id);
      q.ParamByName("name").SetAsString("fax to 0123");
      q.ParamByName("pages").SetAsInteger(3);
      if (c.note) q.ParamByName("note").SetAsString(c.note);
      q.ExecSQL();
      EXPECT_EQ(q.RowsAffected(), 1);
      EXPECT_TRUE(std::filesystem::is_empty(temp.path())) << "no private folder for a change";
    }
    Strings flushes = log.Only("fdatasync ");
    const Strings fsyncs = log.Only("fsync ");
    flushes.insert(flushes.end(), fsyncs.begin(), fsyncs.end());
    EXPECT_EQ(flushes, c.flushes);
    EXPECT_EQ(log.Only("dirsync "), Strings{});
    // Each file's header is written once for the one change.
    for (const char* file : {"jobs.dat", "jobs.idx"}) {
      const Strings all = log.Only(std::string("write ") + file + " 0 ");
      EXPECT_EQ(all.size(), 1u) << file;
    }
  }
  SetSQL("SELECT ID FROM jobs WHERE ID > 100");
  q_.Open();
  EXPECT_EQ(Column("ID"), (Strings{"101", "102", "103", "104"}));
}

// A canned result lives in the session's own folder, which nothing reads
// after a crash: neither the result table nor the folder's lock file is
// flushed, and the folder goes with the session.
TEST_F(QueryTest, ACannedSelectFlushesNothing) {
  test::TempDir temp;
  test::TSyncLog log;
  {
    TOVDBSession session;
    session.SetAutoSessionName(true);
    session.SetTempDirectory(temp.path());
    TOVDBQuery q;
    q.SetSessionName(session.SessionName());
    q.SetDatabaseName(dir_.path());
    q.SQL.Add("SELECT Pages FROM jobs WHERE ID = :id");
    q.ParamByName("id").SetAsInteger(4);
    q.Open();
    ASSERT_FALSE(q.GetResultIsLive());
    EXPECT_EQ(q.FieldByName("Pages").AsInteger(), 40);
    EXPECT_FALSE(std::filesystem::is_empty(temp.path())) << "the result table's folder";
  }
  EXPECT_EQ(log.Only("fdatasync "), Strings{});
  EXPECT_EQ(log.Only("fsync "), Strings{});
  EXPECT_EQ(log.Only("dirsync "), Strings{});
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

}  // namespace
}  // namespace ov::dbengine
