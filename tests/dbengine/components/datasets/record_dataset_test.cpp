// The handlers' record object: the one-record dataset over engine buffers,
// and the record-trigger and record-error relays that hand it to the
// engine component's events.
#include "dbengine/components/datasets/record_dataset.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "dbengine/components/engine/engine_instance.h"
#include "dbengine/core/engine/engine_errors.h"
#include "tests/dbengine/components/datasets/datasets_support.h"

namespace ov::dbengine {
namespace {

using test::RefusalOf;
using test::TTableDataSet;

// Gives each test a jobs table with two rows and a bare engine cursor open on it, so that record
// buffers can be filled by hand and bound to a record object without a dataset in between.
class RecordDataSetTest : public test::DataSetTest {
 protected:
  // The order matters: the base makes db_, the table has to exist before a cursor can open it by
  // name, and the rows go in before the cursor is opened.
  void SetUp() override {
    test::DataSetTest::SetUp();
    CreateJobs();
    FillJobs(2);
    cursor_ = std::make_unique<TOVDBCursor>(*db_->EngineDatabase());
    cursor_->SetTableName("jobs");
    cursor_->Open();
  }
  void TearDown() override {
    // The cursor was built on db_'s engine database, so it is released before the base tears the
    // rest down.
    cursor_.reset();
    test::DataSetTest::TearDown();
  }
  std::unique_ptr<TOVDBCursor> cursor_;
};

TEST_F(RecordDataSetTest, ShowsOneRecordAndItsOldValues) {
  // Two buffers of one record each. Column 1 gets 5 in the current one and 4 in the old one, so a
  // value read from the wrong buffer shows at once.
  std::vector<uint8_t> current(cursor_->GetRecordSize()), old(cursor_->GetRecordSize());
  cursor_->InitRecord(current.data());
  cursor_->InitRecord(old.data());
  int32_t n = 5, m = 4;
  cursor_->PutTableField(1, current.data(), false, &n);
  cursor_->PutTableField(1, old.data(), false, &m);
  TOVDBRecord& r = RecordObjectOf(*cursor_);
  EXPECT_EQ(&RecordObjectOf(*cursor_), &r) << "one per cursor";
  // The record number 9 is made up: the table has two rows, so the RecNo of 9 checked below can
  // come from this call and not from the cursor's position.
  r.Bind(cursor_.get(), 9, current.data(), old.data(), true);
  TOVDBRecordDataSet& d = r.DataSet();
  int visits = 0;
  // The walk ends after one step although the table has two rows, because the dataset shows the
  // bound record and does not move the cursor.
  for (d.First(); !d.Eof(); d.Next()) ++visits;
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(d.RecordCount(), 1);
  EXPECT_EQ(d.RecNo(), 9);
  EXPECT_EQ(r.FieldByName("ID").AsInteger(), 5);
  EXPECT_EQ(std::get<int32_t>(r.FieldByName("ID").OldValue()), 4);
  EXPECT_TRUE(r.FieldByName("Image").AsBytes().empty()) << "an empty BLOB";

  r.FieldByName("Pages").SetAsInteger(1);
  EXPECT_TRUE(r.FieldByName("Pages").IsNull()) << "outside edit a write does nothing";
  r.Edit();
  EXPECT_TRUE(r.IsEditing());
  r.FieldByName("Pages").SetAsInteger(77);
  r.Finish();
  EXPECT_FALSE(r.IsEditing());
  bool isNull = true;
  int32_t pages = 0;
  // Reads column 3, Pages, through the cursor from the raw buffer. Nothing was posted, so 77 is
  // there because the field wrote into the buffer that was passed to Bind.
  cursor_->GetTableField(3, current.data(), isNull, &pages);
  EXPECT_EQ(pages, 77) << "the value went straight into the engine's buffer";
}

// Both columns are defined as required, yet the record object reports this for Text alone: the
// engine numbers N itself, so a handler need not fill it.
TEST_F(RecordDataSetTest, AnAutoIncrementColumnIsNeverRequired) {
  TOVDBFieldDefs f("counted");
  f.Add("N", ftAutoInc, 0, true);
  f.Add("Text", ftString, 10, true);
  test::CreateTable(*db_, "counted", f, TOVDBIndexDefs());
  TOVDBCursor c(*db_->EngineDatabase());
  c.SetTableName("counted");
  c.Open();
  std::vector<uint8_t> buffer(c.GetRecordSize());
  TOVDBRecord r;
  // The test asks about column definitions and not about values, so one zeroed buffer can serve as
  // both the current and the old record.
  r.Bind(&c, 1, buffer.data(), buffer.data(), true);
  EXPECT_FALSE(r.FieldByName("N").Required());
  EXPECT_TRUE(r.FieldByName("Text").Required());
}

// Adds the relays to the engine instance, so that posts and deletes made through an ordinary table
// dataset reach the handlers a test assigns to E().
class RecordRelayTest : public RecordDataSetTest {
 protected:
  void SetUp() override {
    RecordDataSetTest::SetUp();
    InstallRecordRelays(*GetEngineInstance());
  }
  TOVDBEngineInstance& E() { return *GetEngineInstance(); }
};

TEST_F(RecordRelayTest, ABeforeUpdateTriggerChangesTheRecordAndReadsItsBlob) {
  {
    // This post runs before any handler is assigned. It stores the BLOB that the update trigger
    // later finds as both the current and the old value of Image.
    TTableDataSet t(*db_, "jobs");
    t.Open();
    t.Edit();
    t.FieldByName("Image").SetAsString("scan");
    t.Post();
  }
  std::string seen;
  std::string blob;
  E().BeforeUpdateTrigger = [&](TOVDBEngineInstance&, TOVDBSession& s, TOVDBDatabase& d, const std::string& table,
                                TOVDBRecord& r) {
    // An empty session name would give "?", so the expected text "jobs data session" also shows
    // that the handler received a named session.
    seen = table + " " + d.DatabaseName() + " " + (s.SessionName().empty() ? "?" : "session");
    blob = r.FieldByName("Image").AsString();
    EXPECT_EQ(std::get<TBytes>(r.FieldByName("Image").OldValue()), (TBytes{'s', 'c', 'a', 'n'}));
    r.FieldByName("Name").SetAsString("by trigger");
  };
  int after = 0;
  E().AfterUpdateTrigger = [&](TOVDBEngineInstance&, TOVDBSession&, TOVDBDatabase&, const std::string&,
                               TOVDBRecord& r) {
    // After the update the record is no longer in edit state, and it already shows the name that
    // the before trigger wrote.
    ++after;
    EXPECT_FALSE(r.IsEditing());
    EXPECT_EQ(r.FieldByName("Name").AsString(), "by trigger");
  };
  TTableDataSet t(*db_, "jobs");
  t.Open();
  t.Edit();
  t.FieldByName("Pages").SetAsInteger(5);
  t.Post();
  EXPECT_EQ(t.Cursor()->OpenBlobCount(), 0) << "the handlers' BLOBs went with the change";
  EXPECT_EQ(seen, "jobs data session");
  EXPECT_EQ(blob, "scan") << "update handlers may read the BLOBs";
  EXPECT_EQ(after, 1);
  EXPECT_EQ(t.FieldByName("Name").AsString(), "by trigger");
  // A second dataset reads the row afresh, so these checks prove what was stored and not what t
  // still holds. Image was not touched by the second post and must survive it.
  TTableDataSet check(*db_, "jobs");
  check.Open();
  EXPECT_EQ(check.FieldByName("Name").AsString(), "by trigger");
  EXPECT_EQ(check.FieldByName("Pages").AsInteger(), 5);
  EXPECT_EQ(check.FieldByName("Image").AsString(), "scan");
}

// Uses up both rows: the first is deleted with no trigger set, the second with one, and the count
// of open BLOBs must be zero each time.
TEST_F(RecordRelayTest, NoBlobStaysOpenAfterAPostOrADeleteWithOrWithoutTriggers) {
  TTableDataSet t(*db_, "jobs");
  t.Open();
  t.Edit();
  t.FieldByName("Image").SetAsString("first");
  t.Post();
  EXPECT_EQ(t.Cursor()->OpenBlobCount(), 0) << "after the post";
  t.Delete();
  EXPECT_EQ(t.Cursor()->OpenBlobCount(), 0) << "after a delete";
  // Any delete trigger opens the record's BLOBs for its handlers.
  E().AfterDeleteTrigger = [&](TOVDBEngineInstance&, TOVDBSession&, TOVDBDatabase&, const std::string&, TOVDBRecord&) {
  };
  t.Delete();
  EXPECT_EQ(t.Cursor()->OpenBlobCount(), 0) << "after a delete with a trigger";
  EXPECT_TRUE(t.IsEmpty());
}

TEST_F(RecordRelayTest, ADeleteTriggerReadsTheBlobOfTheRecordThatGoes) {
  TTableDataSet t(*db_, "jobs");
  t.Open();
  t.Edit();
  t.FieldByName("Image").SetAsString("gone soon");
  t.Post();
  std::string seen;
  E().BeforeDeleteTrigger = [&](TOVDBEngineInstance&, TOVDBSession&, TOVDBDatabase&, const std::string&,
                                TOVDBRecord& r) { seen = r.FieldByName("Image").AsString(); };
  t.Delete();
  EXPECT_EQ(t.Cursor()->OpenBlobCount(), 0);
  EXPECT_EQ(seen, "gone soon");
  EXPECT_EQ(t.RecordCount(), 1);
  // Writes a BLOB to the remaining row, ID 2, to show that reading the deleted record's BLOB in
  // the trigger did not disturb later BLOB writes.
  t.Edit();
  t.FieldByName("Image").SetAsString("next");
  t.Post();
  TTableDataSet check(*db_, "jobs");
  check.Open();
  EXPECT_EQ(check.FieldByName("ID").AsInteger(), 2);
  EXPECT_EQ(check.FieldByName("Image").AsString(), "next");
}

TEST_F(RecordRelayTest, AHandlersPlainExceptionBecomes11314NamingTheTable) {
  E().BeforeInsertTrigger = [](TOVDBEngineInstance&, TOVDBSession&, TOVDBDatabase&, const std::string&, TOVDBRecord&) {
    throw std::runtime_error("no inserts today");
  };
  TTableDataSet t(*db_, "jobs");
  t.Open();
  t.Append();
  t.FieldByName("ID").SetAsInteger(3);
  // The exception is caught by hand because its parts are checked: the handler's text arrives as
  // the details, and the relay adds the error code and the table name.
  try {
    t.Post();
    FAIL() << "the trigger's refusal must reach the caller";
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), OVDB_TRIGGERERROR);
    EXPECT_EQ(e.TableName(), "jobs");
    EXPECT_EQ(e.Details(), "no inserts today");
  }
  EXPECT_EQ(t.State(), dsInsert) << "the post failed; the insert goes on";
  t.Cancel();
  EXPECT_EQ(t.RecordCount(), 2);
}

TEST_F(RecordRelayTest, AnErrorHandlerAnsweringRetryOnceAndNoHandler) {
  TTableDataSet t(*db_, "jobs");
  t.Open();
  // No handler: the engine's own error.
  t.Append();
  // The fixture's rows already use IDs 1 and 2, so this insert is refused. The catch does not
  // cancel it, and the same pending record is posted again below.
  t.FieldByName("ID").SetAsInteger(1);
  try {
    t.Post();
    FAIL();
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), 9729);
  }
  int calls = 0;
  E().OnInsertError = [&](TOVDBEngineInstance&, TOVDBSession&, TOVDBDatabase&, const std::string& table, TOVDBRecord& r,
                          const std::exception& error, TOVDBErrorAction& action) {
    ++calls;
    EXPECT_EQ(table, "jobs");
    EXPECT_EQ(ErrorCodeOf(error), 9729);
    EXPECT_TRUE(r.IsEditing());
    // Changing the ID from 1 to 10 removes the clash, so the retry succeeds and the handler is
    // called just once. With the ID left alone the retry would meet the same error.
    r.FieldByName("ID").SetAsInteger(10);
    action = daRetry;
  };
  t.Post();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(t.State(), dsBrowse);
  EXPECT_EQ(t.FieldByName("ID").AsInteger(), 10) << "the retry wrote the record as the handler left it";
  // A handler that answers fail: the error goes on.
  E().OnInsertError = [&](TOVDBEngineInstance&, TOVDBSession&, TOVDBDatabase&, const std::string&, TOVDBRecord&,
                          const std::exception&, TOVDBErrorAction& action) { action = daFail; };
  t.Append();
  // ID 2 belongs to the fixture's second row. The handler answers daFail, so the error leaves Post
  // and the insert has to be cancelled.
  t.FieldByName("ID").SetAsInteger(2);
  EXPECT_THROW(t.Post(), EOVDBEngineError);
  t.Cancel();
}

}  // namespace
}  // namespace ov::dbengine
