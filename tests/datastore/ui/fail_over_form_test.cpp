// The recovery dialog driven through its handlers: the grids and buttons
// as the failover tables stand, the replay behind each button with its
// progress and counter, a missing table, an unreadable row, and
// RecoverFailOverData's messages to the hub.
#include "datastore/ui/fail_over_form.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <filesystem>
#include <string>
#include <vector>

#include "datastore/access/sql_text.h"
#include "datastore/maintenance/failover_tables.h"
#include "datastore/tables/data_folder_tables.h"
#include "datastore/tables/inbox_table.h"
#include "datastore/tables/outbox_table.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/utils/text_utils.h"
#include "tests/datastore/ui/form_test_support.h"

namespace ov::datastore::ui {
namespace {

namespace fs = std::filesystem;

class FailOverFormTest : public test::FormTest {
 protected:
  void SetUp() override {
    test::FormTest::SetUp();
    TMainDataFolderTables tables;
    tables.CreateTable(foundation::TDataTable::InBox);
    tables.CreateTable(foundation::TDataTable::OutBox);
    std::string error;
    ASSERT_TRUE(PrepareFailoverTables(0, error)) << error;
  }
  std::string File(const std::string& name, const std::string& content) {
    const std::string file = tmp_ / ("src/" + name);
    test::WriteFile(file, content);
    return file;
  }
  void AddReceived(const std::string& from) {
    TInBoxRecord r;
    r.RecvFrom = from;
    r.Result = "OK";
    r.DocumentFile = File("in-" + from, "image of " + from);
    std::string error;
    ASSERT_TRUE(TInBoxClass::AddInBoxRecord(r, error, true)) << error;
  }
  void AddSent(const std::string& to) {
    TOutBoxRecord r;
    r.SentTo = to;
    r.Result = "OK";
    r.SubmitID = ParseGuidText(foundation::NewGuidString()).value();
    r.DocumentFile = File("out-" + to, "image of " + to);
    std::string error;
    ASSERT_TRUE(TOutBoxClass::AddOutBoxRecord(r, error, true)) << error;
  }
  static std::vector<std::string> Captions(const QTableWidget* grid) {
    std::vector<std::string> captions;
    for (int c = 0; c < grid->columnCount(); ++c)
      captions.push_back(grid->horizontalHeaderItem(c)->text().toStdString());
    return captions;
  }
  static int MainRows(const std::string& table) {
    dbengine::TOVDBTable t;
    t.SetDatabaseName(foundation::GetDataPath());
    t.SetTableName(table);
    t.Open();
    return t.RecordCount();
  }
};

TEST_F(FailOverFormTest, EachButtonMovesItsTableAndCountsTheRowsOfItsLastReplay) {
  AddReceived("Alpha");
  AddReceived("Beta");
  for (const char* to : {"One", "Two", "Three"}) AddSent(to);
  TFmFailOver form;
  EXPECT_EQ(form.windowTitle().toStdString(), "Recover Fail Over Data");
  EXPECT_NE(form.lblText->text().toStdString().find("This procedure will collect data from the fail over data tables"),
            std::string::npos);
  EXPECT_EQ(form.lblIn->text().toStdString(), "Faxes Received:");
  EXPECT_EQ(form.lblOut->text().toStdString(), "Faxes Sent:");
  EXPECT_EQ(form.btnIn->text().toStdString(), "Recover Now");
  EXPECT_EQ(form.btnOut->text().toStdString(), "Recover Now");
  const std::vector<std::string> in = Captions(form.InGrid);
  ASSERT_EQ(in.size(), 18u);
  EXPECT_EQ(in.front(), "Index");
  EXPECT_EQ(in[3], "From (Fax#)");
  EXPECT_EQ(in.back(), "Checked Out By");
  const std::vector<std::string> out = Captions(form.OutGrid);
  ASSERT_EQ(out.size(), 23u);
  EXPECT_EQ(out[16], "Modem #");
  EXPECT_EQ(out.back(), "Submit ID");
  EXPECT_EQ(form.InGrid->rowCount(), 2);
  EXPECT_EQ(form.InGrid->item(1, 3)->text().toStdString(), "Beta");
  EXPECT_EQ(form.OutGrid->rowCount(), 3);
  EXPECT_TRUE(form.btnIn->isEnabled());
  EXPECT_TRUE(form.btnOut->isEnabled());

  std::vector<int> progress;
  QObject::connect(form.ProgressBar, &QProgressBar::valueChanged, [&](int v) { progress.push_back(v); });
  form.btnIn->click();
  EXPECT_EQ(progress, (std::vector<int>{50, 100, 0}));
  EXPECT_EQ(form.InboxCopied(), 2);
  EXPECT_EQ(form.OutboxCopied(), 0);
  EXPECT_EQ(form.InGrid->rowCount(), 0);
  EXPECT_FALSE(form.btnIn->isEnabled());
  EXPECT_EQ(MainRows("ovsrecv"), 2);

  // A row stored while the dialog is open goes with the next replay, and
  // the counter is that replay's alone.
  form.btnOutClick();
  EXPECT_EQ(form.OutboxCopied(), 3);
  AddSent("Four");
  AddSent("Five");
  form.btnOutClick();  // the button is off, the call goes through
  EXPECT_EQ(form.OutboxCopied(), 2);
  EXPECT_EQ(MainRows("ovssent"), 5);
  EXPECT_EQ(TFailOVERTableManager::OutboxRecordCount(), 0);
}

TEST_F(FailOverFormTest, AMissingTableLeavesItsButtonOffAndCountsNothing) {
  AddSent("One");
  for (const char* ext : {".ovdata", ".ovidx", ".ovblb"})
    fs::remove(TFailOVERTableManager::FailoverPath() + "/ovsrecv" + ext);
  TFmFailOver form;
  EXPECT_FALSE(form.btnIn->isEnabled());
  EXPECT_EQ(form.InGrid->rowCount(), 0);
  EXPECT_TRUE(form.btnOut->isEnabled());
  int32_t inRows = -1, inCopied = -1, outRows = -1, outCopied = -1;
  SetFailOverDialogRunner({});
  TFailOVERTableManager::RecoverFailOverData(inRows, inCopied, outRows, outCopied);
  EXPECT_EQ(inRows, 0);
  EXPECT_EQ(outRows, 1);
}

// The image of the second received row made unreadable in the failover
// copy (its first block claims more bytes than a block holds).
TEST_F(FailOverFormTest, AnUnreadableRowKeepsTheButtonOnAndTheCounterAsItWas) {
  AddReceived("Alpha");
  AddReceived("Beta");
  ASSERT_TRUE(test::MakeBlobUnreadable(TFailOVERTableManager::FailoverPath() + "/ovsrecv.ovblb", "image of Beta"));
  TFmFailOver form;
  form.btnInClick();
  EXPECT_EQ(form.InboxCopied(), 0);
  EXPECT_NE(form.LastError().find("cannot be read"), std::string::npos) << form.LastError();
  EXPECT_EQ(form.InGrid->rowCount(), 1);
  EXPECT_TRUE(form.btnIn->isEnabled());
  EXPECT_EQ(MainRows("ovsrecv"), 1);
}

TEST_F(FailOverFormTest, RecoverFailOverDataPostsOnlyForATableThatGaveRowsBack) {
  for (const char* to : {"One", "Two"}) AddSent(to);
  std::vector<platform::UINT> posted;
  const platform::HWND hub = platform::CreateMessageWindow(
      [&](platform::HWND, platform::UINT message, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
        posted.push_back(message);
        return 0;
      });
  foundation::SetHubWindow(hub);
  // The operator presses both buttons; the received table is empty.
  SetFailOverDialogRunner([](int32_t& inCopied, int32_t& outCopied) {
    TFmFailOver form;
    EXPECT_FALSE(form.btnIn->isEnabled());
    form.btnInClick();
    form.btnOutClick();
    inCopied = form.InboxCopied();
    outCopied = form.OutboxCopied();
  });
  int32_t inRows = -1, inCopied = -1, outRows = -1, outCopied = -1;
  TFailOVERTableManager::RecoverFailOverData(inRows, inCopied, outRows, outCopied);
  SetFailOverDialogRunner({});
  EXPECT_EQ(inRows, 0);
  EXPECT_EQ(inCopied, 0);
  EXPECT_EQ(outRows, 2);
  EXPECT_EQ(outCopied, 2);
  platform::MSG m;
  while (platform::PeekMessage(m)) platform::DispatchMessage(m);
  EXPECT_EQ(posted, std::vector<platform::UINT>{WM_REFRESH_OUTBOX_VIEW});
  foundation::SetHubWindow(0);
  platform::DestroyMessageWindow(hub);
}

}  // namespace
}  // namespace ov::datastore::ui
