// The tables of the main database as PrepareDataFolder makes them: their
// files against a schema written by hand, dumped by a script that reads
// the file layouts only; the engine's own verification of each table; a
// second preparation that makes nothing; iFaxJobs gaining its second index;
// the USINGIFAX row; and creators that fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "datastore/tables/data_folder_tables.h"
#include "datastore/tables/online_service_tables.h"
#include "datastore/tables/using_ifax_table.h"
#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "dbengine/cursor/cursor.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/settings/using_ifax_table.h"
#include "foundation/state/data_folder.h"
#include "tests/datastore/datastore_support.h"

namespace ov::datastore {
namespace {

namespace fs = std::filesystem;
using foundation::TDataTable;

// The tables in the order of the preparation (the archive's are not here).
const std::vector<TDataTable> kTables = {
    TDataTable::IFaxLog,   TDataTable::FaxAgeTracking,  TDataTable::RecvMemo, TDataTable::CallerID,
    TDataTable::IFaxJobs,  TDataTable::SRFaxOutTracking, TDataTable::UsingIFax, TDataTable::FailTable,
    TDataTable::JobDetails, TDataTable::ServerResubmits, TDataTable::InBox,   TDataTable::OutBox,
    TDataTable::Jobs,      TDataTable::Rejects,         TDataTable::Stats,    TDataTable::Clients,
    TDataTable::ClientObj, TDataTable::SRFaxInRetrieved};

// Blank lines are dropped on both sides of the comparison, so trailing newlines or spacing in the
// schema file make no difference. Positions in the result count only the lines that hold text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The script's dump of the named tables in `folder`.
std::vector<std::string> Dump(const std::string& folder, const std::vector<std::string>& tables) {
  // The interpreter, script and folder are quoted so that paths with spaces stay single arguments.
  // The table names go in bare.
  std::string command = std::string("\"") + OV_PYTHON + "\" \"" + OV_DUMP_SCHEMA + "\" \"" + folder + "\"";
  for (const std::string& t : tables) command += " " + t;
  return Lines(test::CommandOutput(command));
}

// The order of kTables is kept and it matters: the names go to the script in this order, and the
// dump is compared with the golden file line by line.
std::vector<std::string> AllTableNames() {
  std::vector<std::string> names;
  for (const TDataTable t : kTables) names.push_back(DataTableName(t));
  return names;
}

std::vector<std::string> Golden() { return Lines(test::ReadFile(OV_MAIN_SCHEMA)); }

// The golden lines of one table.
std::vector<std::string> GoldenOf(const std::string& table) {
  // The second word of a golden line is its table, whatever kind of line it is. The match is exact
  // and case-sensitive, and the lines keep their order.
  std::vector<std::string> lines;
  for (const std::string& line : Golden()) {
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    if (name == table) lines.push_back(line);
  }
  return lines;
}

// The table files of the folder.
std::vector<std::string> FileNames(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string ext = e.path().extension();
    if (ext == ".ovdata" || ext == ".ovidx" || ext == ".ovblb") names.push_back(e.path().filename());
  }
  // A directory is iterated in no defined order. Sorting lets two listings be compared as whole
  // vectors.
  std::sort(names.begin(), names.end());
  return names;
}

// The statement must name its result column N. It runs against the data path from the settings,
// not against data_, so it sees the folder that the table classes use.
int32_t Count(const std::string& sql) {
  dbengine::TOVDBQuery q;
  q.SetDatabaseName(foundation::GetDataPath());
  q.SQL.Add(sql);
  q.Open();
  const int32_t n = q.FieldByName("N").AsInteger();
  q.Close();
  return n;
}

// One TMainDataFolderTables serves both foundation hooks, which receive its address. The hooks are
// set after the base SetUp and cleared before tables_ goes away, so foundation keeps no pointer to
// a dead object between tests.
class MainTablesTest : public test::DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    foundation::SetDataFolderTables(&tables_);
    foundation::SetUsingIFaxTable(&tables_);
  }
  void TearDown() override {
    foundation::SetDataFolderTables(nullptr);
    foundation::SetUsingIFaxTable(nullptr);
    DataStoreTest::TearDown();
  }
  TMainDataFolderTables tables_;
};

TEST_F(MainTablesTest, EveryTableIsMadeAsItsSchemaSaysAndPassesTheEnginesCheck) {
  ASSERT_TRUE(foundation::PrepareDataFolder(data_));
  // PrepareDataFolder answers true even when creators fail, as the last test shows, so Errors has
  // to be checked separately. The streamed front() is evaluated only when the expectation fails,
  // when the list isn't empty.
  EXPECT_TRUE(tables_.Errors().empty()) << tables_.Errors().front();

  const std::vector<std::string> dump = Dump(data_, AllTableNames());
  const std::vector<std::string> golden = Golden();
  // On a mismatch the whole dump is printed first, then the first differing line. The loop stops
  // at the shorter list, so when one list is merely a prefix of the other only the full dump is
  // printed.
  if (dump != golden) {
    std::string text;
    for (const std::string& line : dump) text += line + "\n";
    ADD_FAILURE() << "the dump differs from the schema; it reads:\n" << text;
    for (size_t i = 0; i < std::min(dump.size(), golden.size()); ++i)
      if (dump[i] != golden[i]) {
        ADD_FAILURE() << "first difference at line " << i + 1 << ":\n" << dump[i] << "\nexpected\n" << golden[i];
        break;
      }
  }

  for (const std::string& name : FileNames(data_)) {
    // Table names are mixed case, such as iFaxJobs, while their files must be all lower case. The
    // cast to unsigned char keeps tolower defined for bytes above 127.
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(name, lower);
  }

  dbengine::TOVDBDatabase db;
  db.SetDatabaseName("check");
  db.SetDirectory(data_);
  db.Open();
  for (const std::string& table : AllTableNames()) {
    dbengine::TOVDBCursor c(*db.EngineDatabase());
    c.SetTableName(table);
    c.Exclusive = true;
    // The log callback collects what the engine reports, so a result other than 1 fails with the
    // first finding beside the table's name. Each cursor is destroyed at the end of its turn,
    // before the database is closed.
    std::vector<std::string> findings;
    c.SetLogCallback(nullptr, [&](void*, const std::string& line) { findings.push_back(line); });
    dbengine::TOVDBCursor::TRepairOptions verify;
    verify.VerifyOnly = true;
    EXPECT_EQ(c.RepairTable(verify), 1) << table << (findings.empty() ? "" : ": " + findings.front());
  }
  db.Close();

  // The second preparation makes nothing and changes no schema.
  const std::vector<std::string> files = FileNames(data_);
  ASSERT_TRUE(foundation::PrepareDataFolder(data_));
  EXPECT_TRUE(tables_.Errors().empty());
  EXPECT_EQ(FileNames(data_), files);
  EXPECT_EQ(Dump(data_, AllTableNames()), dump);

  // The archive's tables are not made here yet, and that is said once.
  const auto& lines = hub_.Lines();
  // The count is taken after both preparations, so a message repeated by the second one would make
  // it 2.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("archive tables are not made") != std::string::npos; }),
            1);
}

TEST_F(MainTablesTest, AnIFaxJobsTableWithoutBySubmitIDGainsItWithItsRows) {
  // This imitates an older table by dropping the last index, which works only while BySubmitID
  // stays last in the schema. A new index must go before it, or this test would remove the wrong
  // one.
  TTableSchema old = TIFaxClass::Schema();
  old.Indexes.pop_back();
  old.Description = "";
  ASSERT_TRUE(CreateTableIfMissing(old, data_));
  {
    dbengine::TOVDBQuery q;
    q.SetDatabaseName(data_);
    // Two statements, parted by the semicolon line, run in one ExecSQL, and RowsAffected gives
    // their sum, 1 + 1. J2 has no SUBMIT_ID, so the new index must also cope with a row lacking a
    // value.
    q.SQL.Add("INSERT INTO \"ifaxjobs.ovdata\" (iFax_JOBID, SUBMIT_ID) VALUES "
              "('J1', '{11111111-2222-3333-4444-555555555555}')");
    q.SQL.Add(";");
    q.SQL.Add("INSERT INTO \"ifaxjobs.ovdata\" (iFax_JOBID) VALUES ('J2')");
    q.ExecSQL();
    ASSERT_EQ(q.RowsAffected(), 2);
  }
  // An index takes one line in the dump, so the old table must be exactly one line short. Without
  // this check the test could pass on a table that had the index all along.
  ASSERT_EQ(Dump(data_, {"iFaxJobs"}).size(), GoldenOf("iFaxJobs").size() - 1);

  TIFaxClass::CreateTable();
  EXPECT_EQ(Dump(data_, {"iFaxJobs"}), GoldenOf("iFaxJobs"));
  EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM \"ifaxjobs.ovdata\""), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM \"ifaxjobs.ovdata\" WHERE SUBMIT_ID = "
                  "'{11111111-2222-3333-4444-555555555555}' AND iFax_JOBID = 'J1'"),
            1);

  // Once it has the index the table is left alone.
  const auto before = fs::last_write_time(data_ + "/ifaxjobs.ovidx");
  TIFaxClass::CreateTable();
  EXPECT_EQ(fs::last_write_time(data_ + "/ifaxjobs.ovidx"), before);
}

TEST_F(MainTablesTest, UsingIFaxHoldsOneRowWithTheLastValue) {
  TUsingIFaxTableClass::CreateTable();
  // Going to false and back to true shows that the value is overwritten. A setter that appended
  // rows would give a total of 2 by the second turn.
  for (const bool enabled : {true, false, true}) {
    TUsingIFaxTableClass::SetIFaxEnabled(enabled);
    EXPECT_EQ(Count("SELECT COUNT(*) AS N FROM \"usingifax.ovdata\""), 1);
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) AS N FROM \"usingifax.ovdata\" WHERE IFAX_ENABLED = ") +
                    (enabled ? "True" : "False")),
              1);
  }
}

TEST_F(MainTablesTest, AFailingCreatorIsLoggedWithItsTableAndTheOthersStay) {
  // An index file that cannot be made: only ovsrecv fails.
  fs::create_directories(data_ + "/ovsrecv.ovidx");
  ASSERT_TRUE(foundation::PrepareDataFolder(data_));
  const std::vector<std::string> errors = tables_.Errors();
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(errors[0].rfind("ovsrecv: ", 0), 0u) << errors[0];
  EXPECT_FALSE(fs::exists(data_ + "/ovsrecv.ovdata")) << "nothing is left of the failed table";
  for (const std::string& table : AllTableNames()) {
    if (table == "ovsrecv") continue;
    std::string file = table + ".ovdata";
    std::transform(file.begin(), file.end(), file.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_TRUE(fs::exists(data_ + "/" + file)) << file;
  }
  bool logged = false;
  // The log line may carry more text around it, but must contain the entire error, table name
  // included.
  for (const std::string& line : hub_.Lines()) logged = logged || line.find(errors[0]) != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(MainTablesTest, ADataFolderThatCannotBeMadeGivesEveryCreatorsError) {
  // A plain file stands where the parent folder should be, so creating Data beneath it fails even
  // for root, which a permission bit would not ensure.
  test::WriteFile(tmp_ / "plain", "not a folder");
  const std::string folder = tmp_ / "plain/Data";
  // The setting must name the same folder, because creators such as TIFaxClass::CreateTable take
  // no folder argument.
  test::Put("General", "Data Path", folder);
  ASSERT_TRUE(foundation::PrepareDataFolder(folder));
  const std::vector<std::string> errors = tables_.Errors();
  // One failure doesn't stop the rest: each creator leaves one error, in the order of kTables.
  ASSERT_EQ(errors.size(), kTables.size());
  for (size_t i = 0; i < kTables.size(); ++i)
    EXPECT_EQ(errors[i].rfind(std::string(DataTableName(kTables[i])) + ": ", 0), 0u) << errors[i];
  EXPECT_NE(errors[0].find("OVDB Engine Error #"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace ov::datastore
