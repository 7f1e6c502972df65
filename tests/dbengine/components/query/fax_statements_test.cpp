// The fax server's own statements through the query component, on tables
// of its schema named by their files ("jobs.ovdata"): the job insert with
// parameters and a durable commit, the in-progress mark, the job read, the
// rejected-call insert, an IN list of parameters, the delete script and
// the archive script of INSERT ... SELECT, UPDATE and DELETE across
// folders; and a database's single statement.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "tests/dbengine/components/datasets/datasets_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

// Gives each test a data folder with the tables for jobs, sent faxes and rejected calls, and an
// archive folder whose table has the same columns as the sent one. Queries and tables are made
// fresh by the helpers and find the shared session by its automatic name and their database by its
// folder path. The tests then run statements through these queries and check the affected row
// counts and the rows read back. The index columns count up from 1 in a new table, so tests
// address rows by their order of insertion.
class FaxStatementsTest : public test::ComponentsTest {
 protected:
  void SetUp() override {
    TOVDBEngine* engine = GetEngine();
    // The extensions must be set before the first table is created, because the statements name
    // the tables by their files, such as "jobs.ovdata".
    engine->Instance().SetTableDataExtension(".ovdata");
    engine->Instance().SetTableIndexExtension(".ovidx");
    engine->Instance().SetTableBlobExtension(".ovblb");
    archive_ = data_.path() + "/Archive";
    std::filesystem::create_directories(archive_);
    session_ = std::make_unique<TOVDBSession>();
    // Queries and tables are tied to the session by name only, so it needs a name before the
    // helpers below use it.
    session_->SetAutoSessionName(true);
    CreateJobs(data_.path());
    CreateSent(data_.path(), "ovssent");
    CreateSent(archive_, "SentArchive");
    CreateRejects();
  }
  void TearDown() override {
    // The session goes before the base class tears down the rest, and also before the data folder
    // is removed with the fixture's members.
    session_.reset();
    ComponentsTest::TearDown();
  }

  // A query as the data store makes one: the thread's session, the data
  // folder as its database.
  std::unique_ptr<TOVDBQuery> Query(const std::vector<std::string>& lines) {
    // No database component is needed, since the folder path serves as the database name. The
    // lines form one text, in which a semicolon separates the statements of a script.
    auto q = std::make_unique<TOVDBQuery>();
    q->SetSessionName(session_->SessionName());
    q->SetDatabaseName(data_.path());
    for (const std::string& line : lines) q->SQL.Add(line);
    return q;
  }
  // Three sent faxes, to the numbers "1", "2" and "3".
  void AddSentRows() {
    for (const char* phone : {"1", "2", "3"}) {
      // FS_INDEX is left out, so in the new table the three rows get 1, 2 and 3, the same as their
      // phone numbers.
      auto q = Query({"INSERT INTO \"ovssent.ovdata\" (FS_FAXPHONE, FS_DATESENT, FOLDER) VALUES (:p, :d, 'Sent')"});
      q->ParamByName("p").SetAsString(phone);
      q->ParamByName("d").SetAsDate(46023.0);
      q->ExecSQL();
    }
  }
  // Returns a table that is not open yet. The caller either adds field and index definitions and
  // creates it, or uses it as it is.
  std::unique_ptr<TOVDBTable> Table(const std::string& folder, const std::string& name) {
    auto t = std::make_unique<TOVDBTable>();
    t->SetSessionName(session_->SessionName());
    t->SetDatabaseName(folder);
    t->SetTableName(name);
    return t;
  }
  void CreateJobs(const std::string& folder) {
    auto t = Table(folder, "jobs.ovdata");
    // Filled by the engine when an insert leaves it out, which is how the tests know that the
    // second job added is job 2.
    t->FieldDefs.Add("JOB_INDEX", ftAutoInc, 0, false);
    t->FieldDefs.Add("JOB_SENDTO", ftString, 60, false);
    t->FieldDefs.Add("JOB_FAXPHONE", ftString, 40, false);
    t->FieldDefs.Add("JOB_PAGESINFAX", ftInteger, 0, false);
    t->FieldDefs.Add("JOB_SENDIMMEDIATELY", ftBoolean, 0, false);
    t->FieldDefs.Add("JOB_ISINPROGRESS", ftBoolean, 0, false);
    t->FieldDefs.Add("JOB_ONHOLD", ftBoolean, 0, false);
    t->FieldDefs.Add("JOB_DATETOSEND", ftDate, 0, false);
    t->FieldDefs.Add("JOB_TIMETOSEND", ftTime, 0, false);
    t->FieldDefs.Add("JOB_COVERMESSAGE", ftMemo, 0, false);
    t->FieldDefs.Add("JOB_OVXBLOB", ftBlob, 0, false);
    t->IndexDefs.Add("", "JOB_INDEX", ixPrimary | ixUnique);
    TOVDBCreateTableOptions o;
    // Set only for this table, the one with a memo and a blob column.
    o.BlobBlockSize = 2048;
    t->CreateTable(o);
  }
  // Serves both the sent table and its archive, so the two have the same columns and rows can be
  // copied between them by name. The extension is added here, so callers pass the bare name.
  void CreateSent(const std::string& folder, const std::string& name) {
    auto t = Table(folder, name + ".ovdata");
    t->FieldDefs.Add("FS_INDEX", ftAutoInc, 0, false);
    t->FieldDefs.Add("FS_FAXPHONE", ftString, 40, false);
    t->FieldDefs.Add("FS_DATESENT", ftDate, 0, false);
    t->FieldDefs.Add("FOLDER", ftString, 60, false);
    t->IndexDefs.Add("", "FS_INDEX", ixPrimary | ixUnique);
    t->CreateTable(TOVDBCreateTableOptions{});
  }
  void CreateRejects() {
    auto t = Table(data_.path(), "rejects.ovdata");
    t->FieldDefs.Add("RJ_INDEX", ftAutoInc, 0, false);
    t->FieldDefs.Add("RJ_DATE", ftDate, 0, false);
    t->FieldDefs.Add("RJ_TIME", ftTime, 0, false);
    t->FieldDefs.Add("RJ_CSID", ftString, 40, false);
    t->IndexDefs.Add("", "RJ_INDEX", ixPrimary | ixUnique);
    t->CreateTable(TOVDBCreateTableOptions{});
  }
  // The job insert: every value a parameter, the document from its file.
  int32_t AddJob(const std::string& sendTo, const std::string& phone, int pages, const std::string& document) {
    // The parameters come from the names in this text, so it has to be complete before any value
    // is bound.
    auto q = Query({"INSERT INTO \"jobs.ovdata\"",
                    "(JOB_SENDTO,JOB_FAXPHONE,JOB_PAGESINFAX,JOB_SENDIMMEDIATELY,JOB_ISINPROGRESS,JOB_ONHOLD,",
                    "JOB_DATETOSEND,JOB_TIMETOSEND,JOB_COVERMESSAGE,JOB_OVXBLOB)",
                    "VALUES(:pSendTo,:pFaxPhone,:pPages,:pNow,:pBusy,:pHold,:pDate,:pTime,:pCover,:pBlob)",
                    "COMMIT INTERVAL 1 FLUSH"});
    q->ParamByName("pSendTo").SetAsString(sendTo);
    q->ParamByName("pFaxPhone").SetAsString(phone);
    q->ParamByName("pPages").SetAsInteger(pages);
    q->ParamByName("pNow").SetAsBoolean(true);
    q->ParamByName("pBusy").SetAsBoolean(false);
    q->ParamByName("pHold").SetAsBoolean(false);
    q->ParamByName("pDate").SetAsDate(46023.0);
    q->ParamByName("pTime").SetAsTime(0.75);
    q->ParamByName("pCover").SetAsMemo(std::string(700, 'c'));
    q->ParamByName("pBlob").LoadFromFile(document, ftBlob);
    q->ExecSQL();
    // An insert yields no result set, so the query must be closed after running. The return value
    // is the number of affected rows, 1 for a job that was added.
    EXPECT_FALSE(q->Active());
    EXPECT_FALSE(q->Prepared()) << "a query not prepared explicitly frees its statement";
    return q->RowsAffected();
  }
  std::vector<std::string> Column(TOVDBQuery& q, const char* field) {
    std::vector<std::string> out;
    // Starts from the first row each time, so a test can read several columns of the same open
    // query one after the other. The query is left behind its last row.
    for (q.First(); !q.Eof(); q.Next()) out.push_back(q.FieldByName(field).AsString());
    return out;
  }
  using Strings = std::vector<std::string>;

  // Declared before the session and therefore destroyed after it, so the folder exists for as long
  // as the session does.
  test::TempDir data_;
  std::string archive_;
  std::unique_ptr<TOVDBSession> session_;
};

TEST_F(FaxStatementsTest, JobsAreAddedMarkedAndRead) {
  const std::string document = data_.path() + "/doc.zip";
  // The length of 15 takes in the literal's closing zero: 4 bytes, then the 10 of " page data",
  // then the zero. The comparison further down thus also shows that a zero byte survives in the
  // blob.
  std::ofstream(document, std::ios::binary) << std::string("PK\x03\x04 page data", 15);
  // The apostrophe needs no doubling because the name is passed as a parameter and never becomes
  // part of the SQL text.
  EXPECT_EQ(AddJob("O'Brien", "0123 456", 3, document), 1);
  EXPECT_EQ(AddJob("Smith", "0987", 1, document), 1);
  EXPECT_EQ(AddJob("Jones", "555", 2, document), 1);

  // SetInProgress: one job's mark, forced to disk.
  auto mark = Query({"UPDATE \"jobs.ovdata\"", "SET JOB_ISINPROGRESS = :flag", "WHERE JOB_INDEX = :job",
                     "COMMIT INTERVAL 1 FLUSH"});
  // Prepared by hand, the statement stays after ExecSQL until UnPrepare, in contrast to the insert
  // in AddJob, which frees its statement by itself.
  mark->Prepare();
  mark->ParamByName("flag").SetAsBoolean(true);
  mark->ParamByName("job").SetAsInteger(2);
  mark->ExecSQL();
  EXPECT_EQ(mark->RowsAffected(), 1);
  EXPECT_TRUE(mark->Prepared()) << "an explicitly prepared query keeps its statement";
  mark->UnPrepare();

  // GetJobRecord: SELECT * of one job, read back with its blobs.
  auto read = Query({"SELECT * FROM \"jobs.ovdata\"", "WHERE JOB_INDEX = :job"});
  read->RequestLive = true;
  read->ParamByName("job").SetAsInteger(1);
  read->Open();
  // The field checks below need a current row, so the test stops here if the job was not found.
  ASSERT_EQ(read->RecordCount(), 1);
  EXPECT_EQ(read->FieldByName("JOB_SENDTO").AsString(), "O'Brien");
  EXPECT_EQ(read->FieldByName("JOB_PAGESINFAX").AsInteger(), 3);
  EXPECT_DOUBLE_EQ(read->FieldByName("JOB_TIMETOSEND").AsDateTime(), 0.75);
  EXPECT_EQ(read->FieldByName("JOB_COVERMESSAGE").AsString(), std::string(700, 'c'));
  EXPECT_EQ(read->FieldByName("JOB_OVXBLOB").AsString(), std::string("PK\x03\x04 page data", 15));
  read->Close();

  // An IN list of parameters.
  auto busy = Query({"SELECT JOB_INDEX, JOB_ISINPROGRESS FROM \"jobs.ovdata\"",
                     "WHERE JOB_INDEX IN (:a, :b) ORDER BY JOB_INDEX"});
  busy->ParamByName("a").SetAsInteger(2);
  busy->ParamByName("b").SetAsInteger(3);
  busy->Open();
  // Only job 2 was marked, so in index order the two jobs read "True" and "False". Boolean fields
  // give these words when read as strings.
  EXPECT_EQ(Column(*busy, "JOB_ISINPROGRESS"), (Strings{"True", "False"}));
  busy->Close();

  // The delete script: blobs cleared, then the row; 2 rows affected.
  auto remove = Query({"UPDATE \"jobs.ovdata\" SET JOB_OVXBLOB = NULL, JOB_COVERMESSAGE = '' WHERE JOB_INDEX = :job;",
                       "DELETE FROM \"jobs.ovdata\" WHERE JOB_INDEX = :job"});
  // Both statements of the script use the same parameter, so its value is supplied by the event
  // while the script runs instead of being bound once beforehand.
  remove->OnGetParams = [](TOVDBQuery& q) { q.ParamByName("job").SetAsInteger(3); };
  remove->ExecSQL();
  // The count is the sum over the script: one row updated and one deleted.
  EXPECT_EQ(remove->RowsAffected(), 2);
  auto count = Query({"SELECT COUNT(*) AS N FROM \"jobs.ovdata\""});
  count->Open();
  // Three jobs were added and job 3 was deleted.
  EXPECT_EQ(count->FieldByName("N").AsInteger(), 2);
}

TEST_F(FaxStatementsTest, ARejectedCallIsAdded) {
  auto q = Query({"INSERT INTO \"rejects.ovdata\" (RJ_DATE,RJ_TIME,RJ_CSID) VALUES(:RDate,:RTime,:RCSID)",
                  "COMMIT INTERVAL 1 FLUSH"});
  // Bound as a date with time here but looked up as a plain date below. Both carry the same whole
  // number, so they must match the same row.
  q->ParamByName("RDate").SetAsDateTime(46023.0);
  q->ParamByName("RTime").SetAsTime(0.5);
  q->ParamByName("RCSID").SetAsString("+49 30 1234");
  q->ExecSQL();
  EXPECT_EQ(q->RowsAffected(), 1);
  auto read = Query({"SELECT RJ_CSID FROM \"rejects.ovdata\" WHERE RJ_DATE = :d"});
  read->ParamByName("d").SetAsDate(46023.0);
  read->Open();
  EXPECT_EQ(Column(*read, "RJ_CSID"), (Strings{"+49 30 1234"}));
}

TEST_F(FaxStatementsTest, TheArchiveScriptMovesRowsAcrossFolders) {
  AddSentRows();
  // Full paths in quotes let a single script work on tables in two folders, although the query
  // itself has only the data folder as its database.
  const std::string from = "\"" + data_.path() + "/ovssent.ovdata\"";
  const std::string to = "\"" + archive_ + "/SentArchive.ovdata\"";
  // FS_INDEX is copied explicitly, so the value comes from the source row instead of being counted
  // anew in the archive.
  auto q = Query({"INSERT INTO " + to + " (FS_INDEX, FS_FAXPHONE, FS_DATESENT, FOLDER)",
                  "SELECT FS_INDEX, FS_FAXPHONE, FS_DATESENT, FOLDER FROM " + from + " WHERE FS_INDEX IN (:a, :b);",
                  "UPDATE " + to + " SET FOLDER = 'Archived' COMMIT INTERVAL 100 FLUSH;",
                  "DELETE FROM " + from + " WHERE FS_INDEX IN (:a, :b)"});
  q->OnGetParams = [](TOVDBQuery& s) {
    s.ParamByName("a").SetAsInteger(1);
    s.ParamByName("b").SetAsInteger(3);
  };
  q->ExecSQL();
  // Two rows are inserted, two updated and two deleted. The update has no condition, but the
  // archive was empty before, so it meets just the two copied rows.
  EXPECT_EQ(q->RowsAffected(), 2 + 2 + 2);
  auto left = Query({"SELECT FS_FAXPHONE FROM " + from});
  left->Open();
  // Rows 1 and 3 were moved, which leaves the fax to number "2" in the source.
  EXPECT_EQ(Column(*left, "FS_FAXPHONE"), (Strings{"2"}));
  auto archived = Query({"SELECT FS_FAXPHONE, FOLDER FROM " + to + " ORDER BY FS_FAXPHONE"});
  archived->Open();
  EXPECT_EQ(Column(*archived, "FS_FAXPHONE"), (Strings{"1", "3"}));
  EXPECT_EQ(Column(*archived, "FOLDER"), (Strings{"Archived", "Archived"}));
}

TEST_F(FaxStatementsTest, ScriptsOfSelectsAndUpdates) {
  const std::string document = data_.path() + "/doc.zip";
  std::ofstream(document, std::ios::binary) << "zip";
  // The jobs get the indexes 1 to 3 and the page counts 0 to 2, so none of them has the 9 pages
  // used below.
  for (int i = 0; i < 3; ++i) AddJob("x", std::to_string(i), i, document);

  // SELECT then UPDATE: both run, the query ends closed, the rows add up.
  auto q = Query({"SELECT JOB_INDEX FROM \"jobs.ovdata\";",
                  "UPDATE \"jobs.ovdata\" SET JOB_ONHOLD = NOT JOB_ONHOLD WHERE JOB_INDEX IN (1, 2)"});
  q->ExecSQL();
  EXPECT_FALSE(q->Active());
  // Rows returned by a SELECT count as well: 3 read and 2 updated.
  EXPECT_EQ(q->RowsAffected(), 3 + 2);

  // UPDATE then SELECT: open on the SELECT's result, with its plan.
  q = Query({"UPDATE \"jobs.ovdata\" SET JOB_PAGESINFAX = 9 WHERE JOB_ONHOLD = True COMMIT FLUSH;",
             "SELECT JOB_INDEX, JOB_PAGESINFAX FROM \"jobs.ovdata\" WHERE JOB_PAGESINFAX = 9 ORDER BY JOB_INDEX"});
  q->GeneratePlan = true;
  q->ExecSQL();
  // Reading the column below needs an open result, so the test stops here if the query ended
  // closed.
  ASSERT_TRUE(q->Active());
  EXPECT_EQ(Column(*q, "JOB_INDEX"), (Strings{"1", "2"}));
  EXPECT_EQ(q->RowsAffected(), 2 + 2);
  std::string plan;
  // The plan is joined into one text for searching. It must describe the final SELECT and contain
  // nothing of the UPDATE that ran before it.
  for (const std::string& line : q->Plan()) plan += line + "\n";
  EXPECT_NE(plan.find("SELECT"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("UPDATE"), std::string::npos) << plan;
  q->Close();

  // Abort rolls back what the script's transaction inserted.
  q = Query({"START TRANSACTION;", "INSERT INTO \"rejects.ovdata\" (RJ_CSID) VALUES ('x');",
             "UPDATE \"rejects.ovdata\" SET Nope = 1;", "INSERT INTO \"rejects.ovdata\" (RJ_CSID) VALUES ('y')"});
  // The update fails because the table has no column Nope. By then 'x' has been inserted, so the
  // abort has a row to take back.
  q->OnQueryError = [](TOVDBQuery&, const std::exception&, TAbortAction& action) { action = aaAbort; };
  EXPECT_THROW(q->ExecSQL(), EOVDBAbort);
  // Continue skips the failing statement; the transaction is the script's to end.
  std::vector<std::string> errors;
  q->OnQueryError = [&](TOVDBQuery&, const std::exception& e, TAbortAction& action) {
    errors.push_back(e.what());
    action = aaContinue;
  };
  // The last insert ends without a semicolon, so the added line supplies it before COMMIT. The
  // commit is needed because the script opened the transaction itself.
  q->SQL.Add(";COMMIT");
  q->ExecSQL();
  EXPECT_EQ(errors.size(), 1u);
  auto count = Query({"SELECT RJ_CSID FROM \"rejects.ovdata\" ORDER BY RJ_CSID"});
  count->Open();
  // A single 'x' shows that the aborted first run left no row behind, and the 'y' shows that the
  // second run went on after the error.
  EXPECT_EQ(Column(*count, "RJ_CSID"), (Strings{"x", "y"}));
}

// A failure after START TRANSACTION and an insert, without a handler,
// leaves no transaction and no inserted row.
TEST_F(FaxStatementsTest, AFailedScriptRollsBackItsTransaction) {
  // The third statement reads a column that does not exist, so it fails while the transaction
  // holds an uncommitted row.
  auto q = Query({"START TRANSACTION;", "INSERT INTO \"rejects.ovdata\" (RJ_CSID) VALUES ('x');",
                  "SELECT Nope FROM \"rejects.ovdata\""});
  // With no handler to choose an action, the engine's own error reaches the caller, not the abort
  // exception of the test above.
  EXPECT_THROW(q->ExecSQL(), EOVDBEngineError);
  auto count = Query({"SELECT COUNT(*) AS N FROM \"rejects.ovdata\""});
  count->Open();
  EXPECT_EQ(count->FieldByName("N").AsInteger(), 0);
}

TEST_F(FaxStatementsTest, MaintenanceStatementsReachTheirEvents) {
  const std::string document = data_.path() + "/doc.zip";
  std::ofstream(document, std::ios::binary) << "zip";
  for (int i = 0; i < 20; ++i) AddJob("x", std::to_string(i), 1, document);
  int repairSteps = 0;
  int repairLines = 0;
  int optimized = 0;
  auto q = Query({"REPAIR TABLE \"jobs.ovdata\" FORCEINDEXREBUILD;", "OPTIMIZE TABLE \"jobs.ovdata\" NOBACKUP"});
  // The handlers only count their calls. How often they are called is left open, so the checks
  // just ask for more than zero.
  q->OnRepairProgress = [&](TOVDBQuery&, const std::string&, uint16_t) { ++repairSteps; };
  q->OnRepairLog = [&](TOVDBQuery&, const std::string&) { ++repairLines; };
  q->OnOptimizeProgress = [&](TOVDBQuery&, uint16_t) { ++optimized; };
  q->ExecSQL();
  EXPECT_GT(repairSteps, 0);
  EXPECT_GT(repairLines, 0);
  EXPECT_GT(optimized, 0);
}

// ExecuteSQL runs a statement directly on a database and returns the number of affected rows. The
// parameter list is optional and is passed by pointer.
TEST_F(FaxStatementsTest, ADatabaseExecutesOneStatement) {
  TOVDBDatabase db(session_.get());
  db.SetDatabaseName("fax");
  db.SetDirectory(data_.path());
  TOVDBParams params;
  params.Add("csid").SetAsString("abc");
  EXPECT_EQ(ExecuteSQL(db, "INSERT INTO \"rejects.ovdata\" (RJ_CSID) VALUES (:csid)", &params), 1);
  // Each statement works on what the previous one left: the single row inserted as 'abc' becomes
  // 'def' here and is deleted under that value next.
  EXPECT_EQ(ExecuteSQL(db, "UPDATE \"rejects.ovdata\" SET RJ_CSID = 'def'"), 1);
  EXPECT_EQ(ExecuteSQL(db, "DELETE FROM \"rejects.ovdata\" WHERE RJ_CSID = 'def'"), 1);
}

TEST_F(FaxStatementsTest, TheArchiveCopyFiltersOnColumnsItDoesNotCopy) {
  AddSentRows();
  const std::string from = "\"" + data_.path() + "/ovssent.ovdata\"";
  const std::string to = "\"" + archive_ + "/SentArchive.ovdata\"";
  // The condition uses FS_INDEX, which is neither selected nor copied, so the archive gives its
  // rows their own index values.
  auto q = Query({"INSERT INTO " + to + " (FS_FAXPHONE, FS_DATESENT, FOLDER)",
                  "SELECT FS_FAXPHONE, FS_DATESENT, FOLDER FROM " + from + " WHERE FS_INDEX IN (1, 3)"});
  q->ExecSQL();
  EXPECT_EQ(q->RowsAffected(), 2);
  // Here the filter is on FOLDER while only the phone number is copied. The first copy left the
  // source as it was, so all three rows still have 'Sent' and match.
  auto q2 = Query({"INSERT INTO " + to + " (FS_FAXPHONE)",
                  "SELECT FS_FAXPHONE FROM " + from + " WHERE FOLDER = 'Sent'"});
  q2->ExecSQL();
  EXPECT_EQ(q2->RowsAffected(), 3);
}

}  // namespace
}  // namespace ov::dbengine
