// The repair dialog driven through its handlers on tables that the test
// writes and then damages (an index file cut short): the tree of the main
// database, the failover folder and the archives that exist, what Start
// repairs, the log, a table whose repair fails, and Start pressed twice.
#include "datastore/ui/repair_database_form.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTreeWidget>
#include <filesystem>
#include <string>
#include <vector>

#include "datastore/tables/data_folder_tables.h"
#include "datastore/tables/main_tables.h"
#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/query.h"
#include "foundation/state/data_folder.h"
#include "platform/text.h"
#include "tests/datastore/ui/form_test_support.h"

namespace ov::datastore::ui {
namespace {

namespace fs = std::filesystem;
using foundation::TDataTable;

// Each test drives the form's handlers directly and judges the run by the texts the message boxes
// received, the lines in the form's log and a row count read back through an index. WriteTables,
// CutIndexFile and RowsByIndex write, damage and verify the tables, while CheckOnly sets what
// Start will work on. Every test calls FormActivate before it touches the tree. The value here is
// the number of rows put into rejects and into ovsrecv, so a count of 12 through an index means
// that the index reaches them all.
constexpr int kRows = 12;

// Empty parts are dropped, so a cleared or untouched log gives an empty vector and not one empty
// line; NothingToDo relies on that.
std::vector<std::string> LinesOf(const QPlainTextEdit* log) {
  std::vector<std::string> lines;
  for (const QString& l : log->toPlainText().split('\n', Qt::SkipEmptyParts)) lines.push_back(l.toStdString());
  return lines;
}

// Counts lines, not occurrences: each comparison adds 0 or 1, so a line that holds the text twice
// still counts once.
int Count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// Runs one statement in a session of its own, with the folder path as the database name. The query
// finds its session by name, so the session must have its automatic name before SessionName is
// read. Declared after the session, the query is destroyed before it.
void Exec(const std::string& folder, const std::string& sql) {
  dbengine::TOVDBSession s;
  s.SetAutoSessionName(true);
  s.SetActive(true);
  dbengine::TOVDBQuery q;
  q.SetSessionName(s.SessionName());
  q.SetDatabaseName(folder);
  q.SQL.Add(sql);
  q.ExecSQL();
}

// Every main table but callerid, whose repair then fails, and the failover
// tables; rows in rejects and in the failover's ovsrecv.
void WriteTables(const std::string& data, const std::string& failover) {
  // CreateTable is given no folder here, so data must name the data folder already in force, or
  // the inserts into rejects below would look in the wrong place.
  TMainDataFolderTables tables;
  for (TDataTable t : {TDataTable::InBox, TDataTable::OutBox, TDataTable::Jobs, TDataTable::JobDetails,
                       TDataTable::Rejects, TDataTable::Stats, TDataTable::IFaxJobs, TDataTable::IFaxLog,
                       TDataTable::RecvMemo, TDataTable::ClientObj, TDataTable::FailTable, TDataTable::Clients})
    tables.CreateTable(t);
  TInBoxClass::CreateTable(failover);
  TOutBoxClass::CreateTable(failover);
  // The number at the end keeps the values distinct, from "caller 0" to "caller 11" and likewise
  // for the stations.
  for (int i = 0; i < kRows; ++i) {
    Exec(data, "INSERT INTO \"rejects\" (RJ_CSID) VALUES ('caller " + std::to_string(i) + "')");
    Exec(failover, "INSERT INTO \"ovsrecv\" (RF_RECVFROM) VALUES ('station " + std::to_string(i) + "')");
  }
}

// The rows read through the index named, or -1 when the table cannot be read.
int RowsByIndex(const std::string& folder, const std::string& table, const std::string& index) {
  // Damage may show as an exception on opening or stepping, or as a wrong number of rows. Both
  // must differ from kRows, which is why the callers compare with kRows and not with one fixed
  // failure value.
  try {
    dbengine::TOVDBSession s;
    s.SetAutoSessionName(true);
    s.SetActive(true);
    dbengine::TOVDBTable t;
    t.SetSessionName(s.SessionName());
    t.SetDatabaseName(folder);
    t.SetTableName(table);
    // Set before Open, so the walk below follows this index and counts what can be reached through
    // it.
    t.SetIndexName(index);
    t.Open();
    int n = 0;
    for (t.First(); !t.Eof(); t.Next()) ++n;
    return n;
  } catch (const std::exception&) {
    return -1;
  }
}

// Cuts the index file after its header (512 bytes and 32 index
// descriptors of 768): its pages are gone.
void CutIndexFile(const std::string& file) {
  // 32 * 768 is 24576, and with the 512 bytes in front the file keeps 25088 bytes.
  constexpr uintmax_t kHeader = 512 + 32 * 768;
  const uintmax_t size = fs::file_size(file);
  // resize_file would lengthen a shorter file instead of cutting it, so the size is checked first.
  // A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_GT(size, kHeader) << file;
  fs::resize_file(file, kHeader);
}

// Checks only the leaves given as (group, leaf) texts.
void CheckOnly(TFmRepairDatabase& form, const std::vector<std::pair<std::string, std::string>>& leaves) {
  // Visits every leaf and clears those not listed, so nothing stays checked from an earlier call
  // or from the form's own presets, and an empty list clears the whole tree. A pair that matches
  // no leaf is passed over silently, so the texts must be exactly those the tree shows.
  for (int g = 0; g < form.TableTree->topLevelItemCount(); ++g) {
    QTreeWidgetItem* group = form.TableTree->topLevelItem(g);
    for (int i = 0; i < group->childCount(); ++i) {
      QTreeWidgetItem* leaf = group->child(i);
      // Group and leaf must both match, so a leaf text shared by two groups would still pick only
      // the one asked for.
      bool on = false;
      for (const auto& [groupText, leafText] : leaves)
        on = on || (group->text(0).toStdString() == groupText && leaf->text(0).toStdString() == leafText);
      leaf->setCheckState(0, on ? Qt::Checked : Qt::Unchecked);
    }
  }
}

class RepairDatabaseFormTest : public test::FormTest {
 protected:
  // The base fixture comes first because tmp_ and data_ are its members. The failover path is put
  // into the settings before a test builds its form.
  void SetUp() override {
    FormTest::SetUp();
    failover_ = tmp_ / "failover";
    fs::create_directories(failover_);
    test::Put("General", "Failover Path", failover_);
    WriteTables(data_, failover_);
  }
  // Kept without a trailing slash; the tests add "/" and the file name themselves.
  std::string failover_;
};

TEST_F(RepairDatabaseFormTest, TheTreeShowsArchivesOnlyWhenTheirFolderExists) {
  {
    // Built without archives, the form shows two groups and no empty "Archives" group.
    TFmRepairDatabase form;
    form.FormActivate();
    ASSERT_EQ(form.TableTree->topLevelItemCount(), 2);
    EXPECT_EQ(form.TableTree->topLevelItem(0)->text(0), "Main Database");
    // The 12 tables made by WriteTables plus callerid, which has a leaf although WriteTables never
    // creates it.
    EXPECT_EQ(form.TableTree->topLevelItem(0)->childCount(), 13);
    EXPECT_EQ(form.TableTree->topLevelItem(1)->text(0), "FailOver Database");
    EXPECT_EQ(form.TableTree->topLevelItem(1)->childCount(), 2);
  }
  const std::string y2025 = tmp_ / "archives/2025";
  fs::create_directories(y2025);
  // One archive whose folder exists, one whose folder does not and one with an empty path: only
  // the first may get a leaf.
  TFmRepairDatabase form(nullptr, {{"2025", y2025}, {"Gone", tmp_ / "archives/gone"}, {"NoFolder", ""}});
  form.FormActivate();
  ASSERT_EQ(form.TableTree->topLevelItemCount(), 3);
  QTreeWidgetItem* archives = form.TableTree->topLevelItem(2);
  EXPECT_EQ(archives->text(0), "Archives");
  ASSERT_EQ(archives->childCount(), 1);
  EXPECT_EQ(archives->child(0)->text(0), "2025");
  EXPECT_EQ(archives->child(0)->checkState(0), Qt::Unchecked);
  // Checked alone, an archive gives both its tables.
  CheckOnly(form, {{"Archives", "2025"}});
  boxes_.answers = {foundation::mrOk, foundation::mrOk};
  form.btnStartClick();
  // The test writes no tables into the archive folder, so this checks the selection and its order,
  // received before sent, and not the outcome of a repair.
  EXPECT_EQ(form.ChosenFiles(),
            (std::vector<std::string>{y2025 + "/RecvArchive.ovdata", y2025 + "/SentArchive.ovdata"}));
}

TEST_F(RepairDatabaseFormTest, RepairMendsCutIndexesLogsEachTableAndGoesOnAfterAFailure) {
  const std::string rejects = data_ + "/rejects.ovidx";
  const std::string recv = failover_ + "/ovsrecv.ovidx";
  // Taken before the cut, so that a different count afterwards can only come from the damage.
  ASSERT_EQ(RowsByIndex(data_, "rejects", "BYCSID"), kRows);
  ASSERT_EQ(RowsByIndex(failover_, "ovsrecv", "BYDATE"), kRows);
  CutIndexFile(rejects);
  CutIndexFile(recv);
  ASSERT_NE(RowsByIndex(data_, "rejects", "BYCSID"), kRows) << "the damage shows";
  ASSERT_NE(RowsByIndex(failover_, "ovsrecv", "BYDATE"), kRows);

  TFmRepairDatabase form;
  form.FormActivate();
  // The presets matter here: the test leaves both boxes alone, so Start runs the repair pass only.
  EXPECT_TRUE(form.cbRepair->isChecked());
  EXPECT_FALSE(form.cbOptimize->isChecked());
  CheckOnly(form, {{"Main Database", "Fax Rejects Data"},
                   {"Main Database", "Caller Id Data"},
                   {"FailOver Database", "Incoming Fax Data"}});
  form.btnStartClick();

  // The closing text is the same although callerid failed; that failure is told in the log alone,
  // and no second box appears.
  EXPECT_EQ(boxes_.texts, std::vector<std::string>{"Repair Database Complete"});
  const std::vector<std::string> log = LinesOf(form.Log);
  EXPECT_EQ(RowsByIndex(data_, "rejects", "BYCSID"), kRows);
  EXPECT_EQ(RowsByIndex(failover_, "ovsrecv", "BYDATE"), kRows);
  EXPECT_EQ(Count(log, "Repair of table rejects"), 2) << "started and completed";
  EXPECT_EQ(Count(log, "Repair of table ovsrecv"), 2);
  EXPECT_EQ(Count(log, "Repair of Table: callerid.ovdata failed, OVDBError: "), 1);
  // The failed table is in the middle of the pass: the one after it ran.
  size_t failed = 0, afterwards = 0;
  // Keeps the last line that matches each text. With neither found both stay 0, and the strict
  // comparison below fails.
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].find("callerid.ovdata failed") != std::string::npos) failed = i;
    if (log[i].find("Repair of table ovsrecv") != std::string::npos) afterwards = i;
  }
  EXPECT_LT(failed, afterwards);
  EXPECT_EQ(form.Label4->text(), "Current Table: Finished");
  EXPECT_EQ(form.StatusBar1->currentMessage(), "Finished");
  // A table that failed must not leave the buttons disabled when the run is over.
  EXPECT_TRUE(form.btnStart->isEnabled());
  EXPECT_TRUE(form.btnClose->isEnabled());
}

// The same form runs twice without a new FormActivate, so a list of files carried over from the
// first run would show up as jobs in the second.
TEST_F(RepairDatabaseFormTest, StartTwiceRepairsOnlyTheTablesCheckedTheSecondTime) {
  TFmRepairDatabase form;
  form.FormActivate();
  CheckOnly(form, {{"Main Database", "Pending Jobs Data"}});
  form.btnStartClick();
  // Without this the lines of the first run would still be counted, and the check for no jobs
  // lines would fail.
  form.Log->clear();
  CheckOnly(form, {{"Main Database", "Fail Data"}, {"FailOver Database", "Outgoing Fax Data"}});
  form.btnStartClick();
  EXPECT_EQ(form.ChosenFiles(),
            (std::vector<std::string>{data_ + "/Table_FailTable.ovdata", failover_ + "/ovssent.ovdata"}));
  const std::vector<std::string> log = LinesOf(form.Log);
  EXPECT_EQ(Count(log, "Repair of table jobs"), 0);
  EXPECT_EQ(Count(log, "Repair of table Table_FailTable"), 2);
  EXPECT_EQ(Count(log, "Repair of table ovssent"), 2);
}

TEST_F(RepairDatabaseFormTest, TheClosingTextFollowsThePassesChosen) {
  struct Case {
    const char* name;
    bool repair, optimize;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"repair only", true, false, {"Repair Database Complete"}},
      {"optimise only", false, true, {"Optimize Database Complete"}},
      {"both", true, true, {"Repair and Optimize Database Complete"}},
  };
  for (const Case& c : cases) {
    // The boxes belong to the fixture and outlive each form, so texts from the case before must
    // go.
    boxes_.texts.clear();
    TFmRepairDatabase form;
    form.FormActivate();
    CheckOnly(form, {{"Main Database", "Fax Rejects Data"}});
    form.cbRepair->setChecked(c.repair);
    form.cbOptimize->setChecked(c.optimize);
    // setChecked emits toggled but not clicked, so the click handler is called by hand.
    form.cbRepairClick();
    form.btnStartClick();
    EXPECT_EQ(boxes_.texts, c.texts) << c.name;
    const std::vector<std::string> log = LinesOf(form.Log);
    EXPECT_EQ(Count(log, "Optimize rejects.ovdata Started at: "), c.optimize ? 1 : 0) << c.name;
    EXPECT_EQ(Count(log, "Optimize rejects.ovdata Finished at: "), c.optimize ? 1 : 0) << c.name;
    // Nothing is damaged in this test: whichever passes run, the index must still reach all 12
    // rows.
    EXPECT_EQ(RowsByIndex(data_, "rejects", "BYCSID"), kRows) << c.name;
  }
}

TEST_F(RepairDatabaseFormTest, NothingToDo) {
  TFmRepairDatabase form;
  form.FormActivate();
  // Neither pass: Start is disabled.
  form.cbRepair->setChecked(false);
  // Optimise is off by preset, so clearing repair leaves no pass chosen.
  form.cbRepairClick();
  EXPECT_FALSE(form.btnStart->isEnabled());
  form.cbOptimize->setChecked(true);
  form.cbRepairClick();
  EXPECT_TRUE(form.btnStart->isEnabled());
  // No table: the warning, nothing runs.
  CheckOnly(form, {});
  form.btnStartClick();
  EXPECT_EQ(boxes_.texts, std::vector<std::string>{"No Tables selected to repair or optimize"});
  EXPECT_TRUE(LinesOf(form.Log).empty());
  // A failing optimisation ends the run with its message.
  boxes_.texts.clear();
  boxes_.icons.clear();
  // Repair was cleared and optimise set above, so only the optimise pass runs. Unlike the repair
  // pass, which logs a failed table and goes on, it ends at callerid and never reaches the iFax
  // table.
  CheckOnly(form, {{"Main Database", "Caller Id Data"}, {"Main Database", "iFax Data"}});
  form.btnStartClick();
  // Exactly one box: the error is not followed by a closing text.
  ASSERT_EQ(boxes_.texts.size(), 1u);
  EXPECT_EQ(boxes_.icons[0], foundation::MessageIcon::Error);
  const std::vector<std::string> log = LinesOf(form.Log);
  EXPECT_EQ(Count(log, "Optimize callerid.ovdata Started at: "), 1);
  // A start line without its finish line marks the table at which the run ended.
  EXPECT_EQ(Count(log, "Optimize callerid.ovdata Finished at: "), 0);
  EXPECT_EQ(Count(log, "Optimize iFaxJobs.ovdata"), 0) << "the pass stopped at callerid";
  EXPECT_TRUE(form.btnStart->isEnabled());
  EXPECT_TRUE(form.btnClose->isEnabled());
}

// Through the database server, each table is reached by its folder's
// server database.
class RepairThroughServerTest : public test::DBServerFormTest {
 protected:
  // data_ and failover_ are both set up by the base fixture, so the tables can be written only
  // after it.
  void SetUp() override {
    DBServerFormTest::SetUp();
    WriteTables(data_, failover_);
  }
};

TEST_F(RepairThroughServerTest, EachFolderByItsServerDatabase) {
  CutIndexFile(data_ + "/rejects.ovidx");
  CutIndexFile(failover_ + "/ovsrecv.ovidx");
  TFmRepairDatabase form;
  form.FormActivate();
  CheckOnly(form, {{"Main Database", "Fax Rejects Data"}, {"FailOver Database", "Incoming Fax Data"}});
  form.cbOptimize->setChecked(true);
  form.btnStartClick();
  EXPECT_EQ(boxes_.texts, std::vector<std::string>{"Repair and Optimize Database Complete"});
  const std::vector<std::string> log = LinesOf(form.Log);
  // Looks for the word in any line, so a failure of either table in either pass is caught, and the
  // whole log is printed with it.
  EXPECT_EQ(Count(log, "failed"), 0) << form.Log->toPlainText().toStdString();
  EXPECT_EQ(Count(log, "Repair of table rejects"), 2);
  EXPECT_EQ(Count(log, "Repair of table ovsrecv"), 2);
  EXPECT_EQ(RowsByIndex(data_, "rejects", "BYCSID"), kRows);
  EXPECT_EQ(RowsByIndex(failover_, "ovsrecv", "BYDATE"), kRows);

  const std::string archive = tmp_ / "archives/2025";
  fs::create_directories(archive);
  // Uses the repair object without the form. The pass gets no files, so it has nothing to repair,
  // and the names are asked for after it.
  TDatabaseRepair repair({{"2025", archive}});
  repair.RepairPass({});
  EXPECT_EQ(repair.DatabaseOfFolder(data_ + "/"), "OVServerDB");
  // The folder is given in upper case and with a trailing slash and must still be recognised, so
  // the lookup may not depend on case.
  EXPECT_EQ(repair.DatabaseOfFolder(platform::UpperCp1252(failover_) + "/"), "OVFaileOverDB");
  // An archive's database is named after the archive, here "2025", and not after its folder path.
  EXPECT_EQ(repair.DatabaseOfFolder(archive + "/"), "OVServerArchiveDB 2025");
}

}  // namespace
}  // namespace ov::datastore::ui
