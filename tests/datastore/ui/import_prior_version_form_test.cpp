// The import dialog driven through its handlers: the first activation with
// and without a version-2 installation, browsing, the item rules, the
// question before the run and what the run imports.
#include "datastore/ui/import_prior_version_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDateEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "datastore/tables/data_folder_tables.h"
#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "foundation/settings/operator_windows.h"
#include "platform/registry.h"
#include "tests/datastore/ui/ui_support.h"

namespace ov::datastore::ui {
namespace {

namespace fs = std::filesystem;

// The tests compare these texts whole with what boxes_ recorded, so the bare \r breaks and the
// space before the question mark count too.
constexpr const char* kQuestion =
    "Once the import process is started, it cannot be interrupted.\r\rDo you want to start the import now ?";
constexpr const char* kNotFound =
    "No Orvane Fax Server version 2 data was found.\r\rUse the Browse button to select the location of\ryour version 2 "
    "data files.";
constexpr const char* kNoSettings = "Settings cannot be imported since Version 2 is not installed on this computer";
constexpr const char* kDone = "Import of the selected items is complete";

class ImportPriorVersionFormTest : public DataStoreWindowTest {
 protected:
  // The base fixture goes first because tmp_ and data_ come from it. The version-2 tables are
  // copied into tmp_, so a run reads a private copy and not the shared sample folder.
  void SetUp() override {
    DataStoreWindowTest::SetUp();
    TMainDataFolderTables tables;
    for (auto t : {foundation::TDataTable::Jobs, foundation::TDataTable::InBox, foundation::TDataTable::OutBox,
                   foundation::TDataTable::Rejects, foundation::TDataTable::Stats})
      tables.CreateTable(t);
    prior_ = tmp_ / "v2data";
    fs::copy(OV_PRIOR_TABLES, prior_);
    share_ = tmp_ / "share";
    // InstallIni writes the settings file below this folder. A test that does not call it starts
    // with no version-2 settings there, and XDG_DATA_HOME is moved as well so that the user's own
    // folder plays no part.
    env_ = std::make_unique<test::ScopedEnv>("XDG_DATA_DIRS", share_.c_str());
    dataHome_ = std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", (tmp_ / "home").c_str());
  }
  // Undoes SetUp in reverse: the environment overrides end first, the base fixture last.
  void TearDown() override {
    env_.reset();
    dataHome_.reset();
    DataStoreWindowTest::TearDown();
  }
  // The version-2 settings file naming `dataPath`.
  void InstallIni(const std::string& dataPath) {
    test::WriteFile(share_ + "/Orvane Fax Server/ovserver2.ini",
                    "[settings]\r\nDataPath=" + dataPath + "\r\nNoSetPermissions=1\r\n");
  }
  // Counts on a local session with a name of its own, apart from the dialog's. The session is
  // declared before the table, so the table is destroyed while its session still exists.
  int CountRows(const std::string& table) {
    dbengine::TOVDBSession s;
    s.SetAutoSessionName(true);
    s.SetSessionType(dbengine::stLocal);
    s.SetActive(true);
    dbengine::TOVDBTable t;
    t.SetSessionName(s.SessionName());
    t.SetDatabaseName(data_);
    t.SetTableName(table);
    t.Open();
    return t.RecordCount();
  }
  // The marker for a missing row keeps it apart from the empty status of an item that has not run.
  static std::string Status(const TFmImportPriorVersion& form, const std::string& item) {
    for (const TImportPlanRow& row : form.Plan())
      if (row.Item == item) return row.Status;
    return "<no row>";
  }

  std::string prior_, share_;
  std::unique_ptr<test::ScopedEnv> env_, dataHome_;
};

TEST_F(ImportPriorVersionFormTest, WithoutVersionTwoTheDataIsFoundByBrowsing) {
  // Both variables live outside the block because the last two checks come after the form is gone:
  // the working folder still holds files while the form lives and must be empty once it is
  // destroyed.
  bool imported = false;
  std::string work;
  {
    TFmImportPriorVersion form;
    form.FormActivate();
    EXPECT_EQ(boxes_.texts, std::vector<std::string>{kNotFound});
    EXPECT_FALSE(form.btnBrowse->isHidden());
    EXPECT_FALSE(form.ItemList->isEnabled());
    EXPECT_FALSE(form.PriorVersionFound());

    // A folder without version-2 data brings a second message and leaves the item list disabled.
    form.BrowseTo(tmp_ / "nothing");
    EXPECT_EQ(boxes_.texts.size(), 2u);
    EXPECT_FALSE(form.ItemList->isEnabled());
    form.BrowseTo(prior_);
    EXPECT_TRUE(form.ItemList->isEnabled());

    form.SetItemTicked(TFmImportPriorVersion::kSettings, true);  // no settings file
    // The tick is taken back at once, so nothing is ticked and Begin stays disabled.
    EXPECT_FALSE(form.ItemTicked(TFmImportPriorVersion::kSettings));
    EXPECT_EQ(boxes_.texts.back(), kNoSettings);
    EXPECT_FALSE(form.btnBegin->isEnabled());

    // The group item ticks the data items from kFirstDataItem up to, but not including, kArchives,
    // which has to be ticked by itself.
    form.SetItemTicked(TFmImportPriorVersion::kFaxData, true);
    for (int i = TFmImportPriorVersion::kFirstDataItem; i < TFmImportPriorVersion::kArchives; ++i)
      EXPECT_TRUE(form.ItemTicked(i)) << i;
    EXPECT_FALSE(form.ItemTicked(TFmImportPriorVersion::kArchives));
    EXPECT_TRUE(form.btnBegin->isEnabled());
    EXPECT_FALSE(form.edAfter->isEnabled());
    // The date counts only when not all items are wanted, so clearing the box is what enables it.
    form.cbAllItems->setChecked(false);
    EXPECT_TRUE(form.edAfter->isEnabled());
    form.edAfter->setDate(QDate(2024, 3, 10));
    EXPECT_EQ(form.PlanList->topLevelItem(0)->text(0), "Data Tables");
    EXPECT_EQ(form.PlanList->topLevelItem(0)->childCount(), 5);

    // Answering No must leave the plan untouched, which shows as an empty status.
    boxes_.answers = {foundation::mrNo};
    form.BeginImport();
    EXPECT_EQ(Status(form, kPendingJobsItem), "");
    // Forgets the earlier messages so that the comparison below sees just the question and the
    // closing text of this run.
    boxes_.texts.clear();
    boxes_.answers = {foundation::mrYes};
    form.BeginImport();
    EXPECT_EQ(boxes_.texts, (std::vector<std::string>{kQuestion, kDone}));
    for (const TPriorDataItem& item : kPriorDataItems) EXPECT_EQ(Status(form, item.Item), "Import Complete") << item.Item;
    EXPECT_EQ(CountRows("ovsrecv.ovdata"), 4);  // those after the date
    EXPECT_EQ(CountRows("jobs.ovdata"), 2);
    EXPECT_TRUE(form.btnBegin->isEnabled());
    EXPECT_TRUE(form.btnClose->isEnabled());
    imported = form.DataImported();
    work = DefaultImportFolder();
    EXPECT_FALSE(fs::is_empty(work));
  }
  EXPECT_TRUE(imported);
  EXPECT_TRUE(fs::is_empty(work));
}

// With the settings file the folder is found and the settings steps run
// before the data; when the data had to be browsed for, they do not.
TEST_F(ImportPriorVersionFormTest, SettingsRunOnlyForTheInstalledVersion) {
  struct Case {
    const char* name;
    bool installed;  // the settings file names the data folder
    std::string settingsStatus;
  };
  for (const Case& c : {Case{"installed", true, "Importing Junk Fax Filters..."}, Case{"browsed", false, ""}}) {
    SCOPED_TRACE(c.name);
    // Both cases write a settings file. The browsed one names a folder that does not exist, so the
    // version counts as not found although its settings can be read.
    InstallIni(c.installed ? prior_ : tmp_ / "gone");
    // The first case stores a value under this key. Without the deletion the second would find it
    // and seem to have imported settings.
    platform::Registry().DeleteKey(test::Key("Permissions"));
    boxes_.texts.clear();
    TFmImportPriorVersion form;
    form.FormActivate();
    EXPECT_EQ(form.PriorVersionFound(), c.installed);
    EXPECT_EQ(form.btnBrowse->isHidden(), c.installed);
    if (!c.installed) form.BrowseTo(prior_);
    form.SetItemTicked(TFmImportPriorVersion::kSettings, true);
    form.SetItemTicked(TFmImportPriorVersion::kFirstDataItem, true);
    // The tick is accepted in both cases because the file exists; the difference shows only when
    // the run starts.
    EXPECT_TRUE(form.ItemTicked(TFmImportPriorVersion::kSettings));
    boxes_.answers = {foundation::mrYes};
    form.BeginImport();
    // The settings row keeps the text of a step after the run, where a data row changes to "Import
    // Complete".
    EXPECT_EQ(Status(form, "Settings"), c.settingsStatus);
    EXPECT_EQ(Status(form, kPendingJobsItem), "Import Complete");
    // InstallIni sets NoSetPermissions=1, so a stored "1" proves that the settings steps reached
    // the registry.
    EXPECT_EQ(test::Stored(test::Key("Permissions"), "No Set Permissions"), c.installed ? "1" : "<no key>");
  }
}

// An exception in a settings step (a colour that is no colour) ends the
// run before the data items; the buttons are enabled again.
TEST_F(ImportPriorVersionFormTest, ExceptionInASettingsStepEndsTheRun) {
  // Written here and not through InstallIni because the file needs a second section with the bad
  // colour.
  test::WriteFile(share_ + "/Orvane Fax Server/ovserver2.ini",
                  "[settings]\r\nDataPath=" + prior_ + "\r\n[Remote Assistant]\r\nHTMLColor=red\r\n");
  TFmImportPriorVersion form;
  form.FormActivate();
  form.SetItemTicked(TFmImportPriorVersion::kSettings, true);
  form.SetItemTicked(TFmImportPriorVersion::kFirstDataItem, true);
  boxes_.answers = {foundation::mrYes};
  // The exception passes through BeginImport to the caller. The settings row then still names the
  // step that failed, and the data row stays empty because its turn did not come.
  EXPECT_ANY_THROW(form.BeginImport());
  EXPECT_EQ(Status(form, "Settings"), "Importing Ini file settings...");
  EXPECT_EQ(Status(form, kPendingJobsItem), "");
  EXPECT_TRUE(form.btnBegin->isEnabled());
  EXPECT_TRUE(form.btnClose->isEnabled());
  // The comparison is exact: mode 0700, with no bit for group or others, also after a failed run.
  EXPECT_EQ(fs::status(DefaultImportFolder()).permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace ov::datastore::ui
