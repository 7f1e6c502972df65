// The rejects: a stored reject announced to the hub once, none announced
// when the table cannot take it, and the operator's deletion by list.
#include <gtest/gtest.h>

#include <string>

#include "datastore/access/sql_text.h"
#include "datastore/tables/reject_table.h"
#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/core/engine/engine_errors.h"
#include "foundation/settings/global_state.h"
#include "platform/messages.h"
#include "tests/datastore/tables/job_tables_support.h"

namespace ov::datastore {
namespace {

// A window in place of the hub that counts the refreshes of the rejects view.
class RejectsTest : public test::JobTablesTest {
 protected:
  void SetUp() override {
    JobTablesTest::SetUp();
    window_ = platform::CreateMessageWindow(
        [this](platform::HWND, platform::UINT msg, platform::WPARAM wp, platform::LPARAM lp) -> platform::LRESULT {
          if (msg == WM_REJECTS_CHANGED && wp == 0 && lp == 0) ++refreshes_;
          return 0;
        });
    saved_ = foundation::GetHubWindow();
    foundation::SetHubWindow(window_);
  }
  void TearDown() override {
    foundation::SetHubWindow(saved_);
    Pump();
    platform::DestroyMessageWindow(window_);
    JobTablesTest::TearDown();
  }
  int Refreshes() {
    Pump();
    return refreshes_;
  }
  static void Pump() {
    platform::MSG m;
    while (platform::PeekMessage(m)) platform::DispatchMessage(m);
  }
  static foundation::TRFaxUpdateRecord Call(const std::string& station) {
    foundation::TRFaxUpdateRecord fax;
    fax.Date = 46100;
    fax.Time = 0.5;
    fax.From = station;
    return fax;
  }
  platform::HWND window_ = 0, saved_ = 0;
  int refreshes_ = 0;
};

TEST_F(RejectsTest, AStoredRejectIsAnnouncedOnce) {
  TRejectTableClass::AddReject(Call(std::string(45, 'J')));
  EXPECT_EQ(Refreshes(), 1);
  EXPECT_EQ(TRejectTableClass::RecordCount(), 1);
  EXPECT_EQ(Count("rejects", "RJ_CSID = '" + std::string(40, 'J') + "' AND RJ_DATE = '2026-03-19' AND "
                             "RJ_TIME = '12:00:00.000 pm'"),
            1);
}

TEST_F(RejectsTest, ARejectThatCannotBeStoredIsNotAnnounced) {
  dbengine::TOVDBSession other;
  other.SetAutoSessionName(true);
  other.SetActive(true);
  dbengine::TOVDBTable held;
  held.SetSessionName(other.SessionName());
  held.SetDatabaseName(data_);
  held.SetTableName("rejects");
  held.SetExclusive(true);
  held.Open();
  try {
    TRejectTableClass::AddReject(Call("JUNK"));
    ADD_FAILURE() << "stored into a table another session holds";
  } catch (const dbengine::EOVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 11013) << e.what();  // access denied: held exclusively
  }
  EXPECT_EQ(Refreshes(), 0);
  held.Close();
  EXPECT_EQ(TRejectTableClass::RecordCount(), 0);
}

TEST_F(RejectsTest, DeleteRejectsRemovesTheListedRows) {
  for (const char* station : {"A", "B", "C"}) TRejectTableClass::AddReject(Call(station));
  EXPECT_THROW(TRejectTableClass::DeleteRejects({"1", "2) OR (1=1"}), ESqlValue);
  EXPECT_EQ(TRejectTableClass::DeleteRejects({"1", "3", "9"}), 2);
  EXPECT_EQ(TRejectTableClass::RecordCount(), 1);
  EXPECT_EQ(Count("rejects", "RJ_CSID = 'B'"), 1);
}

}  // namespace
}  // namespace ov::datastore
