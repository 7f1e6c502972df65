// The data steps of the version-2 import, on old-format tables written by
// the old-format writer: what arrives in the live tables, the statuses of
// the plan rows and the per-modem counters.
#include "datastore/maintenance/prior_import.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "datastore/tables/data_folder_tables.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "platform/format.h"
#include "platform/registry.h"
#include "tests/datastore/datastore_support.h"

namespace ov::datastore {
namespace {

namespace fs = std::filesystem;

// Gives the tests their own data folder and their own copy of the version-2 folder, so a test can
// damage its source files without touching the tables in OV_PRIOR_TABLES. The tests run the import
// from prior_ to data_ and then read the live tables back through SQL, or the modem counters from
// the registry.
class PriorImportTest : public test::DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    Prepare("");
  }
  // A fresh data folder with empty live tables, a fresh copy of the
  // version-2 folder and the modem keys 1 to 3 without counters.
  void Prepare(const std::string& tag) {
    // The tag keeps repeated calls within one test apart: "1" gives Data1 and v2data1. Without it
    // the fs::copy below would throw on the second call, because by default it refuses to
    // overwrite existing files.
    data_ = tmp_ / ("Data" + tag);
    fs::create_directories(data_);
    // TMainDataFolderTables is given no folder, so the setting is stored before the object is
    // made.
    test::Put("General", "Data Path", data_);
    TMainDataFolderTables tables;
    for (auto t : {foundation::TDataTable::Jobs, foundation::TDataTable::InBox, foundation::TDataTable::OutBox,
                   foundation::TDataTable::Rejects, foundation::TDataTable::Stats})
      tables.CreateTable(t);
    // A fatal failure leaves Prepare alone, not its caller. When it happens during SetUp, gtest
    // skips the test body.
    ASSERT_TRUE(tables.Errors().empty());
    prior_ = tmp_ / ("v2data" + tag);
    fs::copy(OV_PRIOR_TABLES, prior_);
    platform::Registry reg;
    // Dropping the old keys first stops counters written by an earlier case from reaching the next
    // one.
    reg.DeleteKey(test::Key("Modems"));
    for (int n : {1, 2, 3}) test::MakeKey(test::Key("Modems\\Modem " + std::to_string(n)));
  }

  // The rows of a SELECT on the data folder, each as its fields joined by "|".
  std::vector<std::string> Rows(const std::string& sql) {
    // A session with an automatic name serves this one query, which is tied to it by that name. A
    // SELECT without hits gives an empty vector.
    dbengine::TOVDBSession s;
    s.SetAutoSessionName(true);
    s.SetSessionType(dbengine::stLocal);
    s.SetActive(true);
    dbengine::TOVDBQuery q;
    q.SetSessionName(s.SessionName());
    q.SetDatabaseName(data_);
    q.SQL.Add(sql);
    q.Open();
    std::vector<std::string> out;
    for (; !q.Eof(); q.Next()) {
      std::string row;
      // The fields PC-NEW, joe, 5 and 25 become "PC-NEW|joe|5|25". An empty field still leaves its
      // separator, so positions stay readable.
      for (int i = 0; i < q.FieldCount(); ++i) row += (i ? "|" : "") + q.Fields(i).AsString();
      out.push_back(row);
    }
    return out;
  }
  // The table name is quoted because it contains a dot. COUNT(*) gives one row with one field,
  // which stoi can convert directly.
  int Count(const std::string& table) { return std::stoi(Rows("SELECT COUNT(*) FROM \"" + table + "\"").at(0)); }

  // Builds a row for tests that import a single item; RunAll builds its rows itself.
  TImportPlanRow Row(const char* item, const char* file) {
    TImportPlanRow row;
    row.Item = item;
    row.SourcePath = prior_;
    row.DestinationPath = data_;
    row.File = file;
    return row;
  }

  // Every data item ticked, in index order; the rows by item.
  std::map<std::string, TImportPlanRow> RunAll(TPriorVersionImport& import) {
    std::map<std::string, TImportPlanRow> rows;
    for (const TPriorDataItem& item : kPriorDataItems) {
      // The reference points into the map, so the statuses set by ImportDataItem end up in the
      // returned rows. References into a std::map stay valid while later items are inserted.
      TImportPlanRow& row = rows[item.Item];
      row.Item = item.Item;
      row.SourcePath = import.PriorDataFolder;
      row.DestinationPath = data_;
      row.File = item.File;
      import.ImportDataItem(row, true);
    }
    return rows;
  }

  // The source folder of the latest Prepare call; the damage functions work on this copy.
  std::string prior_;
};

// Runs the full import once per case and checks that a damaged table spoils its own item while the
// other items still report completion.
TEST_F(PriorImportTest, DataItemsAsCases) {
  struct Case {
    const char* name;
    // Receives the version-2 folder before the import starts; null leaves the tables intact.
    std::function<void(const std::string& folder)> damage;
    // Switches ImportAll off, so that the ImportAfter date takes effect.
    bool dated;
    std::map<std::string, int> counts;      // live table: rows after the run
    std::map<std::string, std::string> status;  // item: last status; others "Import Complete"
  };
  // Row counts of a complete run, the yardstick for the cases below.
  const std::map<std::string, int> all = {
      {"jobs.ovdata", 2}, {"ovsrecv.ovdata", 6}, {"ovssent.ovdata", 3}, {"rejects.ovdata", 2}, {"ovstats.ovdata", 2}};
  // The date cuts received rows from 6 to 4, sent rows from 3 to 2 and rejects from 2 to 1, but
  // leaves jobs and statistics at 2. A missing jobs.idx fails the jobs item, whereas a missing
  // rejects.blb costs no rows. A table left out of a case's counts is not checked in that case.
  const std::vector<Case> cases = {
      {"all rows", nullptr, false, all, {}},
      {"dated 2024-03-10", nullptr, true,
       {{"jobs.ovdata", 2}, {"ovsrecv.ovdata", 4}, {"ovssent.ovdata", 2}, {"rejects.ovdata", 1}, {"ovstats.ovdata", 2}},
       {}},
      {"jobs without .idx", [](const std::string& f) { fs::remove(fs::path(f) / "jobs.idx"); }, false,
       {{"jobs.ovdata", 0}, {"ovsrecv.ovdata", 6}, {"ovssent.ovdata", 3}, {"rejects.ovdata", 2}},
       {{kPendingJobsItem, "Copy Fail: "}}},
      {"rejects without .blb", [](const std::string& f) { fs::remove(fs::path(f) / "rejects.blb"); }, false, all, {}},
      {"sent table cut short",
       [](const std::string& f) { fs::resize_file(fs::path(f) / "ovssent.dat", fs::file_size(fs::path(f) / "ovssent.dat") - 40); },
       false, {{"jobs.ovdata", 2}, {"ovsrecv.ovdata", 6}, {"ovssent.ovdata", 0}, {"rejects.ovdata", 2}},
       {{kOutgoingItem, "Fail: "}}},
      {"received table not of the older format",
       [](const std::string& f) { std::vector<char> junk(300, 'x');
                                  // Mode "wb" empties the file first, so the 300 junk bytes are
                                  // its whole content. The .idx and .blb files beside it stay as
                                  // they were.
                                  FILE* out = std::fopen((fs::path(f) / "ovsrecv.dat").c_str(), "wb");
                                  std::fwrite(junk.data(), 1, junk.size(), out);
                                  std::fclose(out); },
       false, {{"jobs.ovdata", 2}, {"ovsrecv.ovdata", 0}, {"ovssent.ovdata", 3}},
       {{kIncomingItem, "Import Failed [in ImportTableAtNode]: OVDB Engine Error # 9217"}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbers start at 1; SetUp has already used the empty tag.
    Prepare(std::to_string(++n));
    if (c.damage) c.damage(prior_);
    bool dataImported = false;
    {
      // The block destroys the import before the folder check below. ImportAfter is set in all
      // cases, which differ in ImportAll alone.
      TPriorVersionImport import(tmp_ / "import");
      import.PriorDataFolder = prior_;
      import.ImportAll = !c.dated;
      import.ImportAfter = platform::EncodeDate(2024, 3, 10);
      const auto rows = RunAll(import);
      for (const auto& [item, row] : rows) {
        // Items without an entry must end in exactly "Import Complete". For the others a prefix is
        // compared, since the rest of the message is left open.
        const auto expected = c.status.find(item);
        if (expected == c.status.end())
          EXPECT_EQ(row.Status, "Import Complete") << item;
        else
          EXPECT_EQ(row.Status.rfind(expected->second, 0), 0u) << item << ": " << row.Status;
      }
      // Copied out because the import is gone once the block ends.
      dataImported = import.DataImported;
    }
    // Holds in the failing cases too: one failed item does not clear the flag.
    EXPECT_TRUE(dataImported);
    // The working folder must remain but be empty; is_empty throws when the path does not exist.
    EXPECT_TRUE(fs::is_empty(tmp_ / "import"));
    for (const auto& [table, rows] : c.counts) EXPECT_EQ(Count(table), rows) << table;
  }
}

// The received and sent rows as they arrive, and the counters of modems 1 to 32.
TEST_F(PriorImportTest, ResultsFoldersAndModemCounters) {
  // A stale count that the import must replace rather than add to: the check below expects 1, not
  // 100.
  test::PutInt("Modems\\Modem 3", "Sent Fax Count", 99);
  {
    TPriorVersionImport import(tmp_ / "import");
    import.PriorDataFolder = prior_;
    const auto rows = RunAll(import);
    // The history shows the order of the steps, which the last status alone would hide. Its total
    // of 8 records is not the row count of ovsrecv.ovdata, which is 6 after the same run.
    const TImportPlanRow& in = rows.at(kIncomingItem);
    EXPECT_EQ(in.StatusHistory,
              (std::vector<std::string>{"Copying...", "Copy Complete", "Upgrading Table...", "Table Upgraded", "Importing...",
                                        "Import Complete (8 Records)", "Import Complete"}));
    EXPECT_EQ(rows.at(kRejectsItem).StatusHistory,
              (std::vector<std::string>{"Copying...", "Copy Complete", "Upgrading Table...", "Table Upgraded", "Importing...",
                                        "Reject Table Copied", "Reject Table Upgraded", "Import Complete (2 Records)",
                                        "Import Complete"}));
  }
  EXPECT_EQ(Rows("SELECT RF_RECVFROM,RF_RESULT,FOLDER FROM \"ovsrecv.ovdata\" WHERE RF_RECVFROM IN ('on-d','late1')"),
            (std::vector<std::string>{"on-d|Fatal time out|Inbox", "late1|ok|Trash"}));
  EXPECT_EQ(Rows("SELECT FS_SENTTO,FS_RESULT,FOLDER FROM \"ovssent.ovdata\" WHERE FS_SENTTO='late1'"),
            (std::vector<std::string>{"late1|Fatal time out|Trash"}));
  // Modem 1: "OK" and a time-out; modem 2: "ok" and a busy line; modem 40 and
  // the row without a modem are not counted; modem 33's sent row neither.
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 1"), "Received Fax Count"), "1");
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 1"), "Received Fax Error Count"), "1");
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 2"), "Received Fax Count"), "1");
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 2"), "Received Fax Error Count"), "1");
  // No received fax belongs to modem 3, yet a "0" is written rather than the value being left out.
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 3"), "Received Fax Count"), "0");
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 3"), "Sent Fax Count"), "1");
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 3"), "Sent Fax Error Count"), "1");
  // Modem 4 lies within the counted range but has no key, and counting must not create one.
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 4"), "Sent Fax Count"), "<no key>");
  EXPECT_EQ(test::SubKeys(test::Key("Modems")), (foundation::StringList{"Modem 1", "Modem 2", "Modem 3"}));
}

// A machine already counted gets the version-2 faxes added, a new one is
// inserted, and the shares are recomputed over both.
TEST_F(PriorImportTest, StatisticsMergeIntoExistingMachines) {
  {
    TPriorVersionImport import(tmp_ / "import");
    // The starting state is one machine with 5 faxes and therefore a share of 100 percent.
    EXPECT_EQ(import.Execute({"INSERT INTO \"ovstats.ovdata\" VALUES('PC-OLD','ann',5,100.0,'2024-01-01','08:00:00')"}), 1);
    import.PriorDataFolder = prior_;
    TImportPlanRow row = Row(kStatsItem, "ovstats.dat");
    import.ImportDataItem(row, true);
    EXPECT_EQ(row.Status, "Import Complete");
    // Statistics alone do not set DataImported, although the item itself completes.
    EXPECT_FALSE(import.DataImported);
  }
  // PC-OLD goes from 5 to 15 and PC-NEW arrives with 5. Of 20 faxes together that makes 75 and 25
  // percent, so the old share of 100 has to be rewritten.
  EXPECT_EQ(Rows("SELECT STATS_MACHINENAME,STATS_SUBMITTEDBY,STATS_FAXESSUBMITTED,STATS_PERCENTSUBMITTED FROM "
                 "\"ovstats.ovdata\" ORDER BY STATS_MACHINENAME"),
            (std::vector<std::string>{"PC-NEW|joe|5|25", "PC-OLD|ann|15|75"}));
}

// With the tick off, the row gets a single status and the live table stays empty, even though the
// source folder holds jobs.
TEST_F(PriorImportTest, UntickedItemIsNotSelected) {
  TPriorVersionImport import(tmp_ / "import");
  TImportPlanRow row = Row(kPendingJobsItem, "jobs.dat");
  import.ImportDataItem(row, false);
  EXPECT_EQ(row.StatusHistory, (std::vector<std::string>{"Not Selected"}));
  EXPECT_EQ(Count("jobs.ovdata"), 0);
}

// Empty files are enough for a positive answer, so the check rests on the presence of the files
// and not on their content.
TEST(PriorVersionData, NeedsTheThreeReceivedFiles) {
  test::TempDir dir;
  // Each file is created and closed at once; two of the three are not enough.
  for (const char* name : {"ovsrecv.dat", "ovsrecv.idx"}) std::fclose(std::fopen((dir / name).c_str(), "w"));
  EXPECT_FALSE(HoldsPriorVersionData(dir.path()));
  std::fclose(std::fopen((dir / "ovsrecv.blb").c_str(), "w"));
  EXPECT_TRUE(HoldsPriorVersionData(dir.path()));
}

}  // namespace
}  // namespace ov::datastore
