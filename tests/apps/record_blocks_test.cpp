// Record blocks on a real session: local on the test's folder, or remote to
// the database server program run as a child on that same folder. The
// edge cases and a model-based run hold on both with one expectation; the
// request counts hold for the remote form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <signal.h>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/server/server_config.h"
#include "tests/apps/ovdbsrvr_child.h"
#include "tests/apps/remote_clients.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/dbengine/server/server_client.h"

namespace ov::dbengine {
namespace {

using TClient = ov::test::TTestClient;

// The columns: Key (integer, unique index byKey), Name (string 20, unique
// index byName), Note (BLOB).
class RecordBlocksTest : public ov::test::OvdbsrvrChild, public ::testing::WithParamInterface<bool> {
 protected:
  // Both forms write the "Shared" entry into the configuration, but just the remote one starts the
  // server. The start comes last, once the folder exists and the configuration is saved.
  void SetUp() override {
    OvdbsrvrChild::SetUp();
    shared_ = tmp_ / "shared";
    ::mkdir(shared_.c_str(), 0700);
    // The ASSERT leaves only this lambda when it fails: Save is then skipped, while SetUp itself
    // goes on.
    EditConfiguration([&](TOVDBServerConfiguration& c) {
      bool failed = false;
      ASSERT_TRUE(c.AddDatabase("Shared", "", shared_, failed));
      c.Save();
    });
    if (GetParam()) server_ = Start();
  }
  // In the local form server_ stays null and nothing is stopped here. Otherwise the child gets
  // SIGTERM and up to ten seconds to end.
  void TearDown() override {
    if (server_) {
      ::kill(server_->Pid(), SIGTERM);
      server_->Wait(std::chrono::seconds(10));
    }
  }

  // Opens the folder by its path, with no server between. Remote runs use it too, to make tables
  // and to check the files afterwards.
  TClient Local() {
    TClient c;
    c.Session = std::make_unique<TOVDBSessionManager>(engine_);
    c.Database = c.Session->OpenDatabase("", shared_, false, false, false);
    return c;
  }
  // The remote form has a fixed order: the port and user first, then SetRemote, after which
  // RequestFrame is taken as a remote exchange, then Connect and RemoteLogin, and the database
  // last. It is opened by its configured name with an empty path, where Local gives the path and
  // no name.
  TClient Client() {
    if (!GetParam()) return Local();
    TClient c;
    c.Session = std::make_unique<TOVDBSessionManager>(engine_);
    c.Session->Remote.Port = mainPort_;
    c.Session->Remote.User = "Admin";
    c.Session->Remote.Password = Secret("admin");
    c.Session->SetRemote(true);
    c.Session->SetRemoteEncryptionPassword(Secret("encryption"));
    auto& x = *static_cast<TOVDBRemoteExchange*>(c.Session->RequestFrame());
    x.Connect();
    x.RemoteLogin();
    c.Session->SetLockProtocol(lpPessimistic);
    c.Database = c.Session->OpenDatabase("Shared", "", false, false, false);
    return c;
  }

  // Rows with keys 1..Rows named "n<key>".
  void MakeRows(const std::string& table, int rows) {
    // Tables are made through a local session in both forms, so the table under test does not
    // depend on the remote path. The cursor is exclusive and closed at the end, before a test
    // opens the table through its own client.
    TClient local = Local();
    TOVDBCursorTableDefinition d;
    d.Columns = ov::test::Columns({{"Key", FIELD_INTEGER, 0}, {"Name", FIELD_STRING, 20}, {"Note", FIELD_BLOB, 0}});
    // The two definitions go into slots 1 and 2, and SecondaryIndexCount has to agree with them.
    // Slot 0 is left as it was.
    d.Indexes[1] = ov::test::IndexOn("byKey", {1}, true);
    d.Indexes[2] = ov::test::IndexOn("byName", {2}, true);
    d.SecondaryIndexCount = 2;
    d.IndexPageSize = 1024;
    TOVDBCursor c(*local.Database);
    c.SetTableName(table);
    c.Exclusive = true;
    c.CreateTable(d, true, true);
    // Note is not put, so it stays as InitRecord leaves it. Both unique indexes are satisfied
    // because key and name come from the same counter.
    for (int k = 1; k <= rows; ++k) {
      std::vector<uint8_t> r(c.GetRecordSize());
      c.InitRecord(r.data());
      const std::string name = "n" + std::to_string(k);
      c.PutField(1, r.data(), false, false, &k);
      c.PutField(2, r.data(), false, false, name.c_str());
      c.AppendRecord(r.data());
    }
    c.Close(false);
  }

  std::string shared_;
  std::unique_ptr<ov::test::ChildProcess> server_;
};

// A cursor on a table in key order with its block buffers.
struct TBlock {
  // Rs and Bs are read once, after the table is open and byKey is chosen. The slot arithmetic
  // below rests on them, so a change of index on C would need Bs read again.
  explicit TBlock(TOVDBDatabaseManager& db, const std::string& table) : C(db) {
    C.SetTableName(table);
    C.Open();
    C.SetIndexName("byKey");
    Rs = C.GetRecordSize();
    Bs = static_cast<size_t>(C.GetBookmarkSize());
  }
  // The first N rows into slots 1..N; the count read.
  int32_t First(int32_t n) {
    Size(n);
    // The count goes in as the slots wanted and comes back as the rows read. The result code is
    // dropped, so a caller sees a short table only by the returned count.
    C.ReadFirstRecordBlock(n, Records.data(), Bookmarks.data());
    return n;
  }
  // The fill is 0xCC rather than zero, so zeros found in a slot afterwards were written by the
  // block call. Assigning may move the buffers, which ends pointers taken earlier from Row or
  // Mark.
  void Size(int32_t n) {
    Records.assign(static_cast<size_t>(n) * Rs, 0xCC);
    Bookmarks.assign(static_cast<size_t>(n) * Bs, 0xCC);
  }
  // Slots count from 0 here: Row(2) is the third row, at byte 2 * Rs, and Mark(2) is its bookmark
  // at 2 * Bs.
  uint8_t* Row(int i) { return Records.data() + static_cast<size_t>(i) * Rs; }
  uint8_t* Mark(int i) { return Bookmarks.data() + static_cast<size_t>(i) * Bs; }
  // A null key reads as -1, which cannot be mistaken for a row of these tests, whose keys start at
  // 1.
  int32_t Key(int i) {
    int32_t k = -1;
    bool isNull = false;
    C.GetField(1, Row(i), isNull, &k);
    return isNull ? -1 : k;
  }
  // Takes the count that a block call gave back, not the slots asked for, as slots past it hold no
  // row.
  std::vector<int32_t> Keys(int32_t count) {
    std::vector<int32_t> out;
    for (int i = 0; i < count; ++i) out.push_back(Key(i));
    return out;
  }
  // The bookmark of a key in byKey: the key itself.
  std::vector<uint8_t> MarkOf(int32_t key) {
    // The row need not exist, which is how the tests get bookmarks of missing rows. Only column 1
    // is set since byKey has no other column. The key is built in a buffer of the full key size
    // and then cut to Bs, so it compares equal to a bookmark copied from a slot.
    std::vector<uint8_t> r(Rs), m(kKeyBufferSize, 0);
    C.InitRecord(r.data());
    C.PutField(1, r.data(), false, false, &key);
    C.BuildKey(r.data(), m.data());
    m.resize(Bs);
    return m;
  }
  // Packed values: Key, Name (null when empty), Note (null when empty; its
  // bytes stay the caller's).
  std::vector<uint8_t> Values(int32_t key, const std::string& name, std::string_view note) {
    // Each value is a flag byte, 1 for present and 0 for null, followed by its data. The start of
    // the next value comes from PackedValueSize, not from the length of the data. The zero fill
    // ends the name and clears what is not written.
    std::vector<uint8_t> v(C.PackedValuesSize(), 0);
    uint8_t* at = v.data();
    at[0] = 1;
    std::memcpy(at + 1, &key, 4);
    at += C.PackedValueSize(1);
    at[0] = name.empty() ? 0 : 1;
    // Two bytes are kept back, one for the flag and one for the closing zero. With a packed size
    // of 22, at most 20 characters are copied and a longer name is cut.
    std::memcpy(at + 1, name.c_str(), std::min<size_t>(name.size(), C.PackedValueSize(2) - 2));
    at += C.PackedValueSize(2);
    at[0] = note.empty() ? 0 : 1;
    const auto length = static_cast<int32_t>(note.size());
    const char* data = note.data();
    std::memcpy(at + 1, &length, 4);
    // What is stored is the address of the text, after the flag and the four length bytes. A
    // temporary string passed as the note would leave it dangling once the call's full expression
    // ends. The copy by memcpy is needed because at + 5 need not be aligned for a pointer.
    std::memcpy(at + 5, &data, sizeof data);
    return v;
  }
  std::string Name(const uint8_t* r) {
    // The buffer has room for the 20 characters of the column and a closing zero. Null and an
    // empty name both come back as "".
    char text[32] = {};
    bool isNull = false;
    C.GetField(2, r, isNull, text);
    return isNull ? "" : text;
  }
  std::string Note(uint8_t* r) {
    // Opening and freeing the BLOB work on a copy of the record, so the caller's row keeps its
    // bytes and can still be handed to a later update or delete. FreeBlob must follow OpenBlob,
    // since the tests expect OpenBlobCount to be back at 0.
    std::vector<uint8_t> copy(r, r + Rs);
    const int32_t size = C.OpenBlob(3, copy.data(), false, false, 1);
    std::string text(static_cast<size_t>(size), '\0');
    if (size > 0) C.ReadBlob(3, copy.data(), false, 0, size, text.data());
    C.FreeBlob(3, copy.data(), false);
    return text;
  }
  TOVDBCursor C;
  size_t Rs = 0, Bs = 0;
  std::vector<uint8_t> Records, Bookmarks;
};

// Meaningful once the row's first byte says failed or gone. That byte is the outcome, and this is
// the reason that goes with it.
int32_t CodeOf(const uint8_t* r) { return TOVDBCursor::RowCode(r); }

// Another cursor of the database deletes the row at Mark, or renames it.
void ChangeElsewhere(TOVDBDatabaseManager& db, const std::string& table, const uint8_t* mark,
                     const char* newName = nullptr) {
  // The change is made through a cursor of its own, so the caller's cursor keeps its position and
  // its buffers keep the row as it was before the change.
  TBlock other(db, table);
  std::vector<uint8_t> r(other.Rs);
  ASSERT_TRUE(other.C.SetToBookmark(mark, false));
  other.C.GetCurrentRecord(r.data());
  if (!newName) return other.C.DeleteRecord(r.data());
  // Reads the row again with the lock flag set, since a change has to hold the row lock before
  // ModifyRecord. The delete above goes without this step.
  other.C.GetCurrentRecord(r.data(), true);
  other.C.PutField(2, r.data(), false, false, newName);
  other.C.ModifyRecord(r.data());
}

TEST_P(RecordBlocksTest, EdgeCases) {
  struct Case {
    const char* Name;
    int Rows;
    std::function<void(TBlock& b, TOVDBDatabaseManager& db, const std::string& table)> Check;
  };
  const std::vector<Case> cases = {
      {"first of 10 on 3 rows", 3,
       [](TBlock& b, TOVDBDatabaseManager&, const std::string&) {
         // Ten slots are asked of three rows. The call returns OVDB_EOF and brings n down from 10
         // to 3, so a nonzero result does not mean that nothing was read.
         b.Size(10);
         int32_t n = 10;
         EXPECT_EQ(b.C.ReadFirstRecordBlock(n, b.Records.data(), b.Bookmarks.data()), OVDB_EOF);
         EXPECT_EQ(n, 3);
         EXPECT_EQ(b.Keys(3), (std::vector<int32_t>{1, 2, 3}));
         // Slot 2 must carry the bookmark of key 3, which ties the bookmark buffer to the same
         // slots as the rows.
         EXPECT_EQ(std::vector<uint8_t>(b.Mark(2), b.Mark(2) + b.Bs), b.MarkOf(3));
         // Nothing stays in the slots past the count.
         EXPECT_TRUE(std::all_of(b.Row(3), b.Row(10), [](uint8_t x) { return x == 0; }));
       }},
      {"last of 10 in ascending order", 3,
       [](TBlock& b, TOVDBDatabaseManager&, const std::string&) {
         // The block runs out at the start of the table, hence OVDB_BOF, yet the rows still lie in
         // ascending order from slot 0: keys 1, 2, 3 and not 3, 2, 1.
         b.Size(10);
         int32_t n = 10;
         EXPECT_EQ(b.C.ReadLastRecordBlock(n, b.Records.data(), b.Bookmarks.data()), OVDB_BOF);
         EXPECT_EQ(n, 3);
         EXPECT_EQ(b.Keys(3), (std::vector<int32_t>{1, 2, 3}));
         EXPECT_EQ(std::vector<uint8_t>(b.Mark(0), b.Mark(0) + b.Bs), b.MarkOf(1));
       }},
      {"next and prior blocks from the position", 7,
       [](TBlock& b, TOVDBDatabaseManager&, const std::string&) {
         // A block starts beside the position and leaves the cursor on the last row it reached.
         // The first block ends on 3, so next gives 4, 5, 6 and ends on 6. Prior from 6 gives 3,
         // 4, 5 and ends on 3, so the second prior finds just 1 and 2 and returns OVDB_BOF. n is
         // set again before each call because the call overwrites it.
         b.Size(3);
         int32_t n = 3;
         EXPECT_EQ(b.C.ReadFirstRecordBlock(n, b.Records.data(), b.Bookmarks.data()), 0);
         n = 3;
         EXPECT_EQ(b.C.ReadNextRecordBlock(n, b.Records.data(), b.Bookmarks.data()), 0);
         EXPECT_EQ(b.Keys(n), (std::vector<int32_t>{4, 5, 6}));
         n = 3;
         EXPECT_EQ(b.C.ReadPriorRecordBlock(n, b.Records.data(), b.Bookmarks.data()), 0);
         EXPECT_EQ(b.Keys(n), (std::vector<int32_t>{3, 4, 5}));
         n = 3;
         EXPECT_EQ(b.C.ReadPriorRecordBlock(n, b.Records.data(), b.Bookmarks.data()), OVDB_BOF);
         EXPECT_EQ(b.Keys(n), (std::vector<int32_t>{1, 2}));
       }},
      {"delete with one row gone meanwhile", 4,
       [](TBlock& b, TOVDBDatabaseManager& db, const std::string& table) {
         // Keys 1, 2 and 3 are read, then key 2 goes elsewhere. The count covers what this call
         // removed, 1 and 3, so it is 2. All three rows are marked gone, and the code in the
         // middle one tells that it was missing already.
         int32_t n = b.First(3);
         ChangeElsewhere(db, table, b.Mark(1));
         int32_t deleted = 0;
         b.C.DeleteRecordBlock(3, deleted, b.Bookmarks.data(), b.Records.data());
         EXPECT_EQ(deleted, 2);
         for (int i : {0, 1, 2}) EXPECT_EQ(b.Row(i)[0], TOVDBCursor::kRowGone) << i;
         EXPECT_EQ(CodeOf(b.Row(1)), OVDB_KEYORRECDELETED);
         EXPECT_EQ(b.C.GetTotalRecordCount(), 1);
         b.Size(5);
         n = 5;
         b.C.ReadFirstRecordBlock(n, b.Records.data(), b.Bookmarks.data());
         EXPECT_EQ(b.Keys(n), (std::vector<int32_t>{4}));
       }},
      {"delete of a row changed since it was read", 2,
       [](TBlock& b, TOVDBDatabaseManager& db, const std::string& table) {
         // The delete compares the row as it was read with the row as stored. Key 1 was renamed in
         // between, so it is kept and marked failed, with the same code a missing row gets; the
         // first byte tells the two apart. The refusal does not stop key 2 from being deleted.
         b.First(2);
         ChangeElsewhere(db, table, b.Mark(0), "changed");
         int32_t deleted = 0;
         b.C.DeleteRecordBlock(2, deleted, b.Bookmarks.data(), b.Records.data());
         EXPECT_EQ(deleted, 1);
         EXPECT_EQ(b.Row(0)[0], TOVDBCursor::kRowFailed);
         EXPECT_EQ(CodeOf(b.Row(0)), OVDB_KEYORRECDELETED);
         EXPECT_EQ(b.Row(1)[0], TOVDBCursor::kRowGone);
         EXPECT_EQ(b.C.GetTotalRecordCount(), 1);
       }},
      {"update that breaks a unique key", 3,
       [](TBlock& b, TOVDBDatabaseManager& db, const std::string& table) {
         b.Size(3);
         int32_t n = 3;
         b.C.ReadFirstRecordBlock(n, b.Records.data(), b.Bookmarks.data());
         // Works on copies because the update writes its outcome into the row. The original in
         // slot 0 is needed again below for the second attempt.
         std::vector<uint8_t> row(b.Row(0), b.Row(0) + b.Rs), mark(b.Mark(0), b.Mark(0) + b.Bs);
         // The name "n2" belongs to key 2 and byName is unique, so this change to key 1 has to be
         // refused.
         const std::vector<uint8_t> values = b.Values(1, "n2", "");
         // Starting from -1 shows that the 0 expected below was written by the call and not left
         // over.
         int32_t count = -1;
         b.C.UpdateRecordBlock(count, values.data(), mark.data(), row.data());
         EXPECT_EQ(count, 0);
         EXPECT_EQ(row[0], TOVDBCursor::kRowFailed);
         EXPECT_EQ(CodeOf(row.data()), 9729);
         // Unchanged, and another session may take its lock.
         TBlock other(db, table);
         std::vector<uint8_t> r(other.Rs);
         ASSERT_TRUE(other.C.SetToBookmark(b.Mark(0), false));
         other.C.GetCurrentRecord(r.data());
         EXPECT_EQ(other.C.GetCurrentRecord(r.data(), true), 0);
         EXPECT_EQ(other.Name(r.data()), "n1");
         // Gives back the lock taken by the read just above, so that it does not stand in the way
         // of the next update of this row through b.
         other.C.CancelRecord();
         // A good update of the same row then goes through.
         std::vector<uint8_t> again(b.Row(0), b.Row(0) + b.Rs);
         // The first attempt changed nothing, so the row as first read still matches the stored
         // one, and the key is the same, so the bookmark still finds it.
         const std::vector<uint8_t> good = b.Values(1, "renamed", "a note");
         b.C.UpdateRecordBlock(count, good.data(), mark.data(), again.data());
         EXPECT_EQ(count, 1);
         EXPECT_EQ(again[0], TOVDBCursor::kRowDone);
         EXPECT_EQ(b.Name(again.data()), "renamed");
         EXPECT_EQ(b.Note(again.data()), "a note");
         EXPECT_EQ(b.C.OpenBlobCount(), 0);
       }},
      {"update of a row gone", 2,
       [](TBlock& b, TOVDBDatabaseManager&, const std::string&) {
         // The bookmark is of a key that no row has, and the row is filled with 0x55 so that bytes
         // left untouched would show.
         std::vector<uint8_t> mark = b.MarkOf(9), row(b.Rs, 0x55);
         const std::vector<uint8_t> values = b.Values(9, "x", "");
         int32_t count = -1;
         b.C.UpdateRecordBlock(count, values.data(), mark.data(), row.data());
         EXPECT_EQ(count, 0);
         EXPECT_EQ(row[0], TOVDBCursor::kRowGone);
         EXPECT_EQ(CodeOf(row.data()), OVDB_KEYORRECDELETED);
         // The first five bytes are left to the outcome and its code. From there on the row must
         // be cleared, with nothing of the 0x55 fill remaining.
         EXPECT_TRUE(std::all_of(row.begin() + 5, row.end(), [](uint8_t x) { return x == 0; }));
       }},
      {"add with a BLOB, and a duplicate", 2,
       [](TBlock& b, TOVDBDatabaseManager&, const std::string&) {
         // The bookmark starts as zeros and is filled by the add, which is checked against
         // MarkOf(7) below.
         std::vector<uint8_t> row(b.Rs), mark(b.Bs);
         b.C.InitRecord(row.data());
         const std::string note(3000, 'q');
         // The note is a named string that outlives the call, as the packed values hold its
         // address.
         std::vector<uint8_t> values = b.Values(7, "seven", note);
         int32_t count = 0;
         b.C.AddRecordBlock(count, values.data(), mark.data(), row.data());
         EXPECT_EQ(count, 1);
         EXPECT_EQ(row[0], TOVDBCursor::kRowDone);
         EXPECT_EQ(mark, b.MarkOf(7));
         EXPECT_EQ(b.Note(row.data()), note);
         // The row as stored: a delete with it goes through.
         std::vector<uint8_t> copy = row;
         int32_t deleted = 0;
         b.C.DeleteRecordBlock(1, deleted, mark.data(), copy.data());
         EXPECT_EQ(deleted, 1);
         b.C.InitRecord(row.data());
         // The name "other" is free, so it is key 2 that collides, this time in byKey. The total
         // is then 2: two rows made, one added and deleted, one refused. The refused add also
         // carried a BLOB, and none may stay open for it.
         values = b.Values(2, "other", "x");
         b.C.AddRecordBlock(count, values.data(), mark.data(), row.data());
         EXPECT_EQ(count, 0);
         EXPECT_EQ(row[0], TOVDBCursor::kRowFailed);
         EXPECT_EQ(CodeOf(row.data()), 9729);
         EXPECT_EQ(b.C.GetTotalRecordCount(), 2);
         EXPECT_EQ(b.C.OpenBlobCount(), 0);
       }},
      {"absolute blocks and past the end", 5,
       [](TBlock& b, TOVDBDatabaseManager&, const std::string&) {
         b.Size(2);
         int32_t n = 2;
         // Positions count from 1, so 3 starts at the third row. The call does not depend on where
         // the cursor stood: the next one goes back to row 1.
         EXPECT_EQ(b.C.ReadAbsoluteRecordBlock(3, n, b.Records.data(), b.Bookmarks.data()), 0);
         EXPECT_EQ(b.Keys(n), (std::vector<int32_t>{3, 4}));
         n = 2;
         EXPECT_EQ(b.C.ReadAbsoluteRecordBlock(1, n, b.Records.data(), b.Bookmarks.data()), 0);
         EXPECT_EQ(b.Keys(n), (std::vector<int32_t>{1, 2}));
         n = 2;
         EXPECT_NE(b.C.ReadAbsoluteRecordBlock(9, n, b.Records.data(), b.Bookmarks.data()), 0);
         EXPECT_EQ(n, 0);
         // A result cursor that is also a source cursor goes there from
         // the nearer end, and its blocks start with the same record.
         if (b.C.IsRemote()) return;
         // Goes past both ends of the five rows: 0 lies before the first, 6 and 7 after the last.
         // The plain read sets the expectation for the same position, so the two ways must agree
         // on result, count and keys even there.
         for (int32_t at = 0; at <= 7; ++at) {
           SCOPED_TRACE(at);
           n = 2;
           const uint16_t plain = b.C.ReadAbsoluteRecordBlock(at, n, b.Records.data(), b.Bookmarks.data());
           // Copied out now, because the second read uses the same buffers.
           const std::vector<int32_t> keys = b.Keys(n);
           // Both flags are set for the second read alone and cleared after it, otherwise the next
           // round's plain read would not be plain.
           b.C.ResultTable = b.C.SourceTableCursor = true;
           n = 2;
           EXPECT_EQ(b.C.ReadAbsoluteRecordBlock(at, n, b.Records.data(), b.Bookmarks.data()), plain);
           EXPECT_EQ(b.Keys(n), keys);
           b.C.ResultTable = b.C.SourceTableCursor = false;
         }
       }},
      {"bookmark with and without restore", 6,
       [](TBlock& b, TOVDBDatabaseManager&, const std::string&) {
         b.Size(2);
         // The offset is counted from the bookmarked row. From key 3, offset 1 with restore reads
         // 4 and 5 and puts the cursor back on 3. Offset 0 without restore reads 3 and 4 and
         // leaves it on 4.
         const std::vector<uint8_t> mark = b.MarkOf(3);
         int32_t n = 2;
         EXPECT_EQ(b.C.ReadBookmarkRecordBlock(1, mark.data(), true, n, b.Records.data(), b.Bookmarks.data()), 0);
         EXPECT_EQ(b.Keys(n), (std::vector<int32_t>{4, 5}));
         std::vector<uint8_t> at(b.Bs), r(b.Rs);
         b.C.GetBookmark(at.data());
         EXPECT_EQ(at, mark);
         // The restored position is a real one: the row under it can be read.
         EXPECT_EQ(b.C.GetCurrentRecord(r.data()), 0);
         n = 2;
         EXPECT_EQ(b.C.ReadBookmarkRecordBlock(0, mark.data(), false, n, b.Records.data(), b.Bookmarks.data()), 0);
         EXPECT_EQ(b.Keys(n), (std::vector<int32_t>{3, 4}));
         b.C.GetBookmark(at.data());
         EXPECT_EQ(at, b.MarkOf(4));
         // Restored also when the block runs out.
         n = 2;
         // Three rows on from key 3 is key 6, the last, so one of the two slots is filled and the
         // result is OVDB_EOF.
         EXPECT_EQ(b.C.ReadBookmarkRecordBlock(3, mark.data(), true, n, b.Records.data(), b.Bookmarks.data()),
                   OVDB_EOF);
         EXPECT_EQ(b.Keys(n), (std::vector<int32_t>{6}));
         b.C.GetBookmark(at.data());
         EXPECT_EQ(at, mark);
         // A bookmarked row that is gone.
         n = 2;
         EXPECT_EQ(b.C.ReadBookmarkRecordBlock(1, b.MarkOf(99).data(), true, n, b.Records.data(),
                                               b.Bookmarks.data()),
                   OVDB_EOF);
         EXPECT_EQ(n, 0);
       }},
      {"refresh by bookmarks", 3,
       [](TBlock& b, TOVDBDatabaseManager& db, const std::string& table) {
         // Key 3 is deleted and key 1 renamed after the read. Refresh goes by the bookmarks, so a
         // row that is gone keeps its slot with a mark, and the others do not move up.
         b.First(3);
         ChangeElsewhere(db, table, b.Mark(2));
         ChangeElsewhere(db, table, b.Mark(0), "fresh");
         b.C.RefreshRecordBlock(3, b.Records.data(), b.Bookmarks.data());
         EXPECT_EQ(b.Row(0)[0], TOVDBCursor::kRowDone);
         EXPECT_EQ(b.Name(b.Row(0)), "fresh");
         EXPECT_EQ(b.Row(1)[0], TOVDBCursor::kRowDone);
         EXPECT_EQ(b.Key(1), 2);
         EXPECT_EQ(b.Row(2)[0], TOVDBCursor::kRowGone);
         EXPECT_EQ(CodeOf(b.Row(2)), OVDB_KEYORRECDELETED);
       }},
  };
  // One client serves the whole list, so a remote run logs in once. Each case gets a fresh table,
  // edge0, edge1 and so on, so the rows one case changes do not reach the next.
  TClient client = Client();
  int t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string table = "edge" + std::to_string(t++);
    MakeRows(table, c.Rows);
    // Made inside the loop, so its cursor is gone before the next table is made and before the
    // client ends.
    TBlock b(*client.Database, table);
    c.Check(b, *client.Database, table);
  }
}

// Reading ahead leaves the server's cursor past the record the client
// shows; a block from the position starts after the client's record.
TEST_P(RecordBlocksTest, ABlockAfterReadingAheadStartsAtTheClientsRecord) {
  MakeRows("ahead", 30);
  TClient client = Client();
  TBlock b(*client.Database, "ahead");
  // With ten records fetched at a time, three single reads can leave the server on record 10 while
  // the client shows 3. The block must then be 4 to 7 and not start at 11. The 30 rows keep the
  // end of the table out of it.
  b.C.RemoteReadSize = 10;
  b.C.SetToBegin();
  std::vector<uint8_t> r(b.Rs);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.C.GetNextRecord(r.data()), 0);
  b.Size(4);
  int32_t n = 4;
  EXPECT_EQ(b.C.ReadNextRecordBlock(n, b.Records.data(), b.Bookmarks.data()), 0);
  EXPECT_EQ(b.Keys(n), (std::vector<int32_t>{4, 5, 6, 7}));
  // The block ended on 7, so two single steps back lead to 6 and 5, and the two rows before 5 are
  // 3 and 4.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(b.C.GetPriorRecord(r.data()), 0);
  n = 2;
  EXPECT_EQ(b.C.ReadPriorRecordBlock(n, b.Records.data(), b.Bookmarks.data()), 0);
  EXPECT_EQ(b.Keys(n), (std::vector<int32_t>{3, 4}));
}

// Random block reads and row operations against a map of the rows: the
// rows, counts, results and per-row outcomes are the model's.
TEST_P(RecordBlocksTest, BlocksFollowAMapModel) {
  MakeRows("model", 40);
  std::map<int32_t, std::string> model;
  for (int k = 1; k <= 40; ++k) model[k] = "n" + std::to_string(k);
  TClient client = Client();
  TBlock b(*client.Database, "model");
  // The seed is fixed, so a failing step number can be run again with the same library. The
  // standard leaves the distribution's algorithm open, so another library may draw other steps.
  std::mt19937 random(75);
  const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  const auto keysFrom = [&](std::map<int32_t, std::string>::const_iterator it, int32_t n) {
    std::vector<int32_t> out;
    for (; it != model.end() && static_cast<int32_t>(out.size()) < n; ++it) out.push_back(it->first);
    return out;
  };
  // Plays the part of the unique byName index, at the price of a walk over the map.
  const auto nameTaken = [&](const std::string& name) {
    return std::any_of(model.begin(), model.end(), [&](const auto& e) { return e.second == name; });
  };
  for (int step = 0; step < 150; ++step) {
    SCOPED_TRACE(step);
    const int op = pick(0, 6);
    const int32_t wanted = pick(1, 8);
    // Sized to the rows wanted before the operation is chosen. The add, update and delete branches
    // bring their own buffers.
    b.Size(wanted);
    int32_t n = wanted;
    if (op == 0) {
      const uint16_t result = b.C.ReadFirstRecordBlock(n, b.Records.data(), b.Bookmarks.data());
      const std::vector<int32_t> expected = keysFrom(model.begin(), wanted);
      EXPECT_EQ(b.Keys(n), expected);
      // The end is reported only when slots stay empty: with 8 rows left and 8 wanted the result
      // is 0, with 7 left it is OVDB_EOF.
      EXPECT_EQ(result, static_cast<int32_t>(expected.size()) < wanted ? OVDB_EOF : 0);
    } else if (op == 1) {
      const uint16_t result = b.C.ReadLastRecordBlock(n, b.Records.data(), b.Bookmarks.data());
      std::vector<int32_t> expected;
      // Walks back from the end and puts each key in front, which gives the ascending order that a
      // last block has.
      for (auto it = model.rbegin(); it != model.rend() && static_cast<int32_t>(expected.size()) < wanted; ++it)
        expected.insert(expected.begin(), it->first);
      EXPECT_EQ(b.Keys(n), expected);
      EXPECT_EQ(result, static_cast<int32_t>(expected.size()) < wanted ? OVDB_BOF : 0);
    } else if (op == 2) {
      // Goes up to two past the last row, which also keeps the range valid when the map is empty.
      const int32_t at = pick(1, static_cast<int>(model.size()) + 2);
      const uint16_t result = b.C.ReadAbsoluteRecordBlock(at, n, b.Records.data(), b.Bookmarks.data());
      auto it = model.begin();
      // Held to the size, as an iterator must not go past the end. With 40 rows and at = 42,
      // min(41, 40) gives 40, so the expected block is empty and the result OVDB_EOF.
      std::advance(it, std::min<size_t>(static_cast<size_t>(at - 1), model.size()));
      const std::vector<int32_t> expected = keysFrom(it, wanted);
      EXPECT_EQ(b.Keys(n), expected);
      EXPECT_EQ(result, static_cast<int32_t>(expected.size()) < wanted ? OVDB_EOF : 0);
    } else if (op == 3) {
      // Bookmarks of rows that exist and of rows that do not, deleted.
      std::vector<int32_t> keys;
      std::vector<uint8_t> rows, marks;
      for (int i = 0; i < wanted; ++i) {
        const int32_t k = pick(1, 70);
        // A key drawn twice is left out, so fewer than wanted may be sent. A second delete of it
        // would find its row gone, while the model is asked about each key once.
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) continue;
        keys.push_back(k);
        const std::vector<uint8_t> m = b.MarkOf(k);
        marks.insert(marks.end(), m.begin(), m.end());
        std::vector<uint8_t> r(b.Rs, 0);
        // For a row that exists the current record is needed, as the delete compares it with the
        // stored one. A missing key keeps a row of zeros.
        if (model.count(k) && b.C.SetToBookmark(m.data(), false)) b.C.GetCurrentRecord(r.data());
        rows.insert(rows.end(), r.begin(), r.end());
      }
      int32_t deleted = -1;
      b.C.DeleteRecordBlock(static_cast<int32_t>(keys.size()), deleted, marks.data(), rows.data());
      int32_t gone = 0;
      for (size_t i = 0; i < keys.size(); ++i) {
        const uint8_t* r = rows.data() + i * b.Rs;
        EXPECT_EQ(r[0], TOVDBCursor::kRowGone) << keys[i];
        // The erase both updates the model and tells whether the row existed. Both kinds are
        // marked gone, and the code is checked only for rows that were not there.
        if (model.erase(keys[i])) {
          ++gone;
        } else {
          EXPECT_EQ(CodeOf(r), OVDB_KEYORRECDELETED) << keys[i];
        }
      }
      EXPECT_EQ(deleted, gone);
    } else if (op == 4) {
      const int32_t k = pick(1, 70);
      // Sixty names over seventy keys let an add collide in either unique index, as the table
      // fills, or in both.
      const std::string name = "a" + std::to_string(pick(1, 60));
      std::vector<uint8_t> row(b.Rs), mark(b.Bs);
      b.C.InitRecord(row.data());
      const std::string note = step % 3 == 0 ? "note" + name : "";
      const std::vector<uint8_t> values = b.Values(k, name, note);
      int32_t count = -1;
      b.C.AddRecordBlock(count, values.data(), mark.data(), row.data());
      // Worked out after the call but before the map changes, so it describes the table as the add
      // found it.
      const bool fits = !model.count(k) && !nameTaken(name);
      EXPECT_EQ(count, fits ? 1 : 0);
      EXPECT_EQ(row[0], fits ? TOVDBCursor::kRowDone : TOVDBCursor::kRowFailed);
      if (fits) {
        model[k] = name;
        EXPECT_EQ(mark, b.MarkOf(k));
      } else {
        EXPECT_EQ(CodeOf(row.data()), 9729);
      }
    } else if (op == 5) {
      const int32_t k = pick(1, 70);
      const std::string name = "u" + std::to_string(pick(1, 60));
      std::vector<uint8_t> mark = b.MarkOf(k), row(b.Rs, 0);
      if (model.count(k) && b.C.SetToBookmark(mark.data(), false)) b.C.GetCurrentRecord(row.data());
      // The note is null here, and the model keeps names only, so notes are not compared in this
      // run.
      const std::vector<uint8_t> values = b.Values(k, name, "");
      int32_t count = -1;
      b.C.UpdateRecordBlock(count, values.data(), mark.data(), row.data());
      const bool exists = model.count(k) != 0;
      // The order of the tests matters: model[k] would insert a missing key, and exists comes
      // first to prevent that. A row given the name it already has still fits.
      const bool fits = exists && (!nameTaken(name) || model[k] == name);
      EXPECT_EQ(count, fits ? 1 : 0);
      EXPECT_EQ(row[0], !exists ? TOVDBCursor::kRowGone : fits ? TOVDBCursor::kRowDone : TOVDBCursor::kRowFailed);
      if (!fits) {
        EXPECT_EQ(CodeOf(row.data()), exists ? 9729 : OVDB_KEYORRECDELETED);
      }
      if (fits) model[k] = name;
    } else {
      // Refresh of what a first block read shows.
      b.C.ReadFirstRecordBlock(n, b.Records.data(), b.Bookmarks.data());
      b.C.RefreshRecordBlock(n, b.Records.data(), b.Bookmarks.data());
      auto it = model.begin();
      for (int i = 0; i < n; ++i, ++it) {
        EXPECT_EQ(b.Row(i)[0], TOVDBCursor::kRowDone);
        EXPECT_EQ(b.Key(i), it->first);
        EXPECT_EQ(b.Name(b.Row(i)), it->second);
      }
    }
    // Stops the run at the first step where the counts part, since later steps would fail only as
    // a consequence.
    ASSERT_EQ(b.C.GetTotalRecordCount(), static_cast<int32_t>(model.size()));
  }
  // The whole table in key order with its names.
  b.Size(100);
  // Keys come from 1 to 70, so 100 slots hold the whole table whatever the run did.
  int32_t n = 100;
  b.C.ReadFirstRecordBlock(n, b.Records.data(), b.Bookmarks.data());
  ASSERT_EQ(n, static_cast<int32_t>(model.size()));
  auto it = model.begin();
  for (int i = 0; i < n; ++i, ++it) {
    EXPECT_EQ(b.Key(i), it->first);
    EXPECT_EQ(b.Name(b.Row(i)), it->second);
  }
  EXPECT_EQ(b.C.OpenBlobCount(), 0);
  // The cursor is closed first because the check below opens the table exclusively. That check is
  // local in both forms, so it looks at the files the server has written too.
  b.C.Close(false);
  TClient local = Local();
  TOVDBCursor v(*local.Database);
  v.SetTableName("model");
  v.Exclusive = true;
  EXPECT_EQ(v.RepairTable({.VerifyOnly = true}), 1);
}

// The value is what GetParam returns: false for the local form, true for the one with a server.
INSTANTIATE_TEST_SUITE_P(LocalAndRemote, RecordBlocksTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Remote" : "Local"; });

// A suite of its own lets these tests run with the remote parameter alone. The tests of the base
// suite are not repeated under it.
class RemoteRecordBlocksTest : public RecordBlocksTest {};

TEST_P(RemoteRecordBlocksTest, AThousandRowsByAHundredTakeTenRequests) {
  MakeRows("many", 1000);
  TClient client = Client();
  TBlock b(*client.Database, "many");
  // Done before tracing starts, so its requests are not in the counts.
  b.C.SetToBegin();
  std::map<uint16_t, int> requests;
  // Counts requests by code and leaves out other trace events. The map is declared after the
  // client and goes first, so tracing has to be off again before the client's logout at the end of
  // the test.
  client.Session->RemoteTraceHandler.Callback = [&](void*, const void* record) {
    TTraceRecord t;
    std::memcpy(&t, record, sizeof t);
    const uint16_t code = t.RequestCode;
    if (t.Event == TRACE_REQUEST) ++requests[code];
  };
  client.Session->Remote.Trace = true;
  std::vector<int32_t> keys;
  b.Size(100);
  // Ten blocks of 100 use up the 1000 rows exactly. The last one is full as well, so it too
  // returns 0 rather than OVDB_EOF.
  for (int i = 0; i < 10; ++i) {
    int32_t n = 100;
    ASSERT_EQ(b.C.ReadNextRecordBlock(n, b.Records.data(), b.Bookmarks.data()), 0);
    ASSERT_EQ(n, 100);
    for (int32_t k : b.Keys(n)) keys.push_back(k);
  }
  client.Session->Remote.Trace = false;
  // Comparing the whole map also shows that no other kind of request was sent. Reading the keys
  // out of the buffers costs none.
  EXPECT_EQ(requests, (std::map<uint16_t, int>{{REQUEST_READNEXTRECORDBLOCK, 10}}));
  ASSERT_EQ(keys.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(keys[static_cast<size_t>(i)], i + 1);
  EXPECT_TRUE(b.C.EOF_() || b.C.GetRecordNumber() == 1000);
}

// Block requests by hand: counts the cap cannot hold and column values
// that are not what the message holds are refused before anything is
// made or written.
TEST_P(RemoteRecordBlocksTest, HostileBlockRequests) {
  MakeRows("raw", 2);
  test::RawClient raw(engine_, mainPort_, Secret("encryption"));
  ASSERT_EQ(raw.Connect(44500), 0);
  ASSERT_EQ(raw.Login("Admin", Secret("admin")), 0);
  const auto ask = [&](uint16_t code, const std::function<void(TOVDBMessageWriter&)>& put) {
    return ov::test::Ask(raw, code, put);
  };
  const int32_t cursor = ov::test::RawSharedCursor(raw);
  ASSERT_EQ(ask(REQUEST_OPENCURSOR,
                [&](TOVDBMessageWriter& w) {
                  w.PutValue<int32_t>(cursor);
                  w.PutString("raw");
                  w.PutValue<uint8_t>(0);
                  w.PutValue<uint8_t>(0);
                })
                .Code(),
            0);
  // One count is the largest a 32-bit integer holds and the other is negative.
  for (int32_t count : {0x7fffffff, -1})
    EXPECT_EQ(ask(REQUEST_READNEXTRECORDBLOCK,
                  [&](TOVDBMessageWriter& w) {
                    w.PutValue<int32_t>(cursor);
                    w.PutValue<int32_t>(count);
                  })
                  .Code(),
              OVDB_REMOTEINVREQUEST)
        << count;
  // The message names 1,073,741,824 rows and carries none. Times a row size of four bytes or more,
  // the count no longer fits in 32 bits.
  EXPECT_EQ(ask(REQUEST_DELETERECORDBLOCK,
                [&](TOVDBMessageWriter& w) {
                  w.PutValue<int32_t>(cursor);
                  w.PutValue<int32_t>(0x40000000);
                })
                .Code(),
            OVDB_REMOTEINVREQUEST);
  // An add: record, bookmark, Key, Name, then the BLOB's head and bytes.
  uint32_t recordSize = 0, markSize = 0;
  {
    // The record and bookmark sizes are needed to lay out the message by hand. The inner scope
    // ends this session before the adds are sent.
    TClient local = Local();
    TOVDBCursor c(*local.Database);
    c.SetTableName("raw");
    c.Open();
    recordSize = c.GetRecordSize();
    markSize = static_cast<uint32_t>(c.GetBookmarkSize());
  }
  const auto add = [&](int32_t key, int32_t length, const std::string& data) {
    return ask(REQUEST_ADDRECORDBLOCK, [&](TOVDBMessageWriter& w) {
      w.PutValue<int32_t>(cursor);
      const std::vector<uint8_t> record(recordSize, 0), mark(markSize, 0);
      w.PutBuffer(record.data(), recordSize);
      w.PutBuffer(mark.data(), markSize);
      uint8_t k[5] = {1};
      std::memcpy(k + 1, &key, 4);
      w.PutBuffer(k, 5);
      // A flag byte, the text and zeros up to 22 bytes. Key 5 gives "rk5"; the single digit means
      // the helper suits keys 0 to 9.
      uint8_t name[22] = {1, 'r', 'k'};
      name[3] = static_cast<uint8_t>('0' + key);
      w.PutBuffer(name, 22);
      // The flag, then the stated length in four bytes, then four zeros. The length is given apart
      // from the data so that the two can disagree.
      uint8_t head[9] = {1};
      std::memcpy(head + 1, &length, 4);
      w.PutBuffer(head, 9);
      w.PutBuffer(data.data(), static_cast<uint32_t>(data.size()));
    });
  };
  // The stated lengths are far too long, too short, too long by two, and negative. Each attempt
  // uses key 5, as does the good add after them, which could not succeed if one of these had left
  // a row.
  for (const auto& [length, data] : std::vector<std::pair<int32_t, std::string>>{
           {0x7ffffff0, "x"}, {3, "hello"}, {7, "hello"}, {-4, ""}})
    EXPECT_EQ(add(5, length, data).Code(), OVDB_UNCOMPRESS) << length;
  TOVDBMessageReader added = add(5, 5, "hello");
  ASSERT_EQ(added.Code(), 0);
  // The state, then the count.
  uint8_t scratch[16];
  // Skips ten times 16, so 160 bytes, to reach the count.
  for (int i = 0; i < 10; ++i) added.GetBuffer(scratch, sizeof scratch);
  EXPECT_EQ(added.GetValue<int32_t>(), 1);
  raw.Close();
  TClient local = Local();
  TBlock b(*local.Database, "raw");
  // The two rows made at the start and the one good add.
  EXPECT_EQ(b.C.GetTotalRecordCount(), 3);
  std::vector<uint8_t> mark = b.MarkOf(5), r(b.Rs);
  ASSERT_TRUE(b.C.SetToBookmark(mark.data(), false));
  b.C.GetCurrentRecord(r.data());
  EXPECT_EQ(b.Note(r.data()), "hello");
}

// The name is a constant, which works while there is a single parameter value, as test names
// within a suite must differ.
INSTANTIATE_TEST_SUITE_P(Remote, RemoteRecordBlocksTest, ::testing::Values(true),
                         [](const auto&) { return "Remote"; });

}  // namespace
}  // namespace ov::dbengine
