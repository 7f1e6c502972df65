// Table streams: round trips in both modes, conversion between column
// types, every message of a bad block, and mutated and cut blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_stream.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::TTestCursorDatabase;

// Builds small Code/Name/Memo tables in a temporary folder, saves one cursor as a byte block with
// SaveToStream and loads the block into another with LoadFromStream. Rows turns a table into plain
// values, so results compare as vectors. Mode 0 gives loaded rows new RecordIDs, mode 1 keeps IDs
// and hashes, and mode 2 carries the changes of a cached-updates copy back to its source. Blocks
// put together by hand reach the error paths that a saved block would not. The cached-updates
// tests follow one order: fill the source, make and refresh the copy, edit the copy, then apply
// its change stream.
struct TRow {
  int32_t id = 0;
  std::string hash;
  std::string code;  // as text, whatever the column's type
  std::string name;
  bool memoNull = true;
  std::string memo;
  // Leaves out id and hash, because a load in mode 0 gives new ones; tests that expect identities
  // to be kept compare those two fields themselves.
  bool operator==(const TRow& o) const {
    return code == o.code && name == o.name && memoNull == o.memoNull && memo == o.memo;
  }
};

class CursorStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = std::make_unique<TTestCursorDatabase>(tmp_.path()); }
  // The cursors refer to the database, so they go first. The signature is put back because one
  // test changes it.
  void TearDown() override {
    cursors_.clear();
    db_.reset();
    engine_.SetEngineSignature(kDefaultEngineSignature);
  }
  // Code (of CodeType), Name string 20, Memo; with Indexed a secondary
  // index ByCode.
  static TOVDBCursorTableDefinition Definition(uint8_t codeType = FIELD_INTEGER, uint16_t codeSize = 0,
                                               bool indexed = false, bool unique = false) {
    TOVDBCursorTableDefinition d;
    d.Columns = test::Columns({{"Code", codeType, codeSize}, {"Name", FIELD_STRING, 20}, {"Memo", FIELD_BLOB, 0}});
    d.Columns[2].SubType = SUBTYPE_MEMO;
    if (indexed) {
      // Place 0 is left to the primary index, so the first secondary index goes in place 1. Key
      // field 1 is the column Code.
      d.Indexes[1] = test::IndexOn("ByCode", {1}, unique);
      d.SecondaryIndexCount = 1;
    }
    return d;
  }
  // The table made and opened shared.
  TOVDBCursor& Make(const char* name, uint8_t codeType = FIELD_INTEGER, uint16_t codeSize = 0, bool indexed = false,
                    bool unique = false) {
    TOVDBCursorTableDefinition d = Definition(codeType, codeSize, indexed, unique);
    // The vector holds pointers, so the returned reference stays valid when later tables make the
    // vector grow.
    cursors_.push_back(std::make_unique<TOVDBCursor>(*db_));
    TOVDBCursor& c = *cursors_.back();
    c.SetTableName(name);
    c.Exclusive = true;
    c.CreateTable(d, false, false);
    // The table is created exclusively but opened shared, because some tests open it a second time
    // through another database object.
    c.Exclusive = false;
    c.Open();
    return c;
  }
  // PutField takes the address of the value in the column's own type. With a text column the bytes
  // of code are therefore read as text, and 0 works there as an empty string. A null name or memo
  // leaves that column null.
  static void Add(TOVDBCursor& c, int32_t code, const char* name, const std::string* memo) {
    std::vector<uint8_t> r(c.GetRecordSize());
    c.InitRecord(r.data());
    c.PutField(1, r.data(), false, false, &code);
    c.PutField(2, r.data(), name == nullptr, false, name);
    if (memo) {
      c.OpenBlob(3, r.data(), false, false, 2);
      c.WriteBlob(3, r.data(), false, 0, static_cast<int32_t>(memo->size()), memo->data());
    }
    c.AppendRecord(r.data());
    // The memo was opened on the local buffer r, so it is released here, after the append has used
    // it and before r goes away.
    c.FreeAllBlobs(true);
  }
  // Reads what the cursor shows: the active index gives the order, and a range or filter hides
  // rows. Refresh comes first so that changes made through other cursors are seen. The cursor ends
  // up past the last row.
  static std::vector<TRow> Rows(TOVDBCursor& c) {
    std::vector<TRow> out;
    std::vector<uint8_t> r(c.GetRecordSize());
    std::vector<char> v(600);
    c.Refresh();
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) {
      TRow row;
      row.id = TOVDBCursor::GetRecordID(r.data());
      uint8_t h[16];
      TOVDBCursor::GetRecordHash(r.data(), h);
      row.hash.assign(reinterpret_cast<char*>(h), 16);
      bool isNull = true;
      // Cleared before each text column is read, so that nothing of the value read before it can
      // show up in this one.
      std::fill(v.begin(), v.end(), '\0');
      c.GetField(1, r.data(), isNull, v.data());
      const TOVDBFieldInfo& f = c.GetFieldDefinition(1);
      if (f.DataType == FIELD_INTEGER) {
        int32_t n = 0;
        std::memcpy(&n, v.data(), 4);
        // Integers become text so that a code compares equal across column types: 1 in an integer
        // column and "1" in a string column both give "1".
        row.code = std::to_string(n);
      } else {
        row.code = v.data();
      }
      std::fill(v.begin(), v.end(), '\0');
      c.GetField(2, r.data(), isNull, v.data());
      row.name = v.data();
      // Without a value buffer the call serves to fetch the null flag; the memo's bytes are read
      // through the BLOB calls below.
      c.GetField(3, r.data(), row.memoNull, nullptr);
      if (!row.memoNull) {
        const int32_t size = c.OpenBlob(3, r.data(), false, false, 1);
        row.memo.resize(static_cast<size_t>(size));
        c.ReadBlob(3, r.data(), false, 0, size, row.memo.data());
        // The next record is read into the same buffer, so this row's memo has to be let go first.
        c.FreeBlob(3, r.data(), false);
      }
      out.push_back(row);
    }
    return out;
  }
  // Three rows, one with a 3000-byte memo over several blocks.
  TOVDBCursor& Source() {
    TOVDBCursor& c = Make("src");
    const std::string big(3000, 'm'), small = "short memo";
    Add(c, 1, "one", &small);
    Add(c, 2, nullptr, nullptr);
    Add(c, 3, "three", &big);
    return c;
  }

  // Members are destroyed in reverse order, so the engine manager, declared first, outlives the
  // folder, the database and the cursors.
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::unique_ptr<TTestCursorDatabase> db_;
  std::vector<std::unique_ptr<TOVDBCursor>> cursors_;
};

TEST_F(CursorStreamsTest, RoundTripsNewAndKeptIdentities) {
  TOVDBCursor& src = Source();
  const std::vector<TRow> want = Rows(src);
  for (const uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Mode 0: a row of the target's own first, so that new RecordIDs
    // differ; mode 1 into an empty table (RecordIDs are its primary keys).
    TOVDBCursor& dst = Make(mode == 0 ? "dst0" : "dst1");
    if (mode == 0) Add(dst, 99, "other", nullptr);
    std::vector<uint8_t> block = src.SaveToStream(mode);
    std::vector<uint16_t> progress;
    dst.SetProgressCallback(nullptr, [&](void*, uint16_t p) { progress.push_back(p); });
    dst.LoadFromStream(block.data(), block.size(), 0, mode);
    EXPECT_EQ(progress.back(), 100);
    std::vector<TRow> got = Rows(dst);
    ASSERT_EQ(got.size(), want.size() + (mode == 0 ? 1 : 0));
    // Row 99 was appended before the load, so it comes first in primary key order; without it the
    // remaining rows line up with want by position.
    if (mode == 0) got.erase(got.begin());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i], want[i]) << i;
      if (mode == 1) {
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].hash, want[i].hash);
      } else {
        // Row 99 took an ID in the target before the load, so the loaded rows are numbered further
        // on than in the source.
        EXPECT_NE(got[i].id, want[i].id);
      }
    }
    // The flag has to be off after a load in either mode, mode 1 included, where the IDs of the
    // stream were kept.
    EXPECT_FALSE(dst.KeepRecordIDs);
  }
}

TEST_F(CursorStreamsTest, ColumnsOfAnotherTypeAreConverted) {
  TOVDBCursor& src = Source();
  std::vector<uint8_t> block = src.SaveToStream(0);
  TOVDBCursor& text = Make("text", FIELD_STRING, 10);
  text.LoadFromStream(block.data(), block.size(), 0, 0);
  std::vector<TRow> got = Rows(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].code, "1");
  EXPECT_EQ(got[2].code, "3");
  // Text that is no number stops the load inside 11312.
  Add(text, 0, "x", nullptr);
  std::vector<uint8_t> r(text.GetRecordSize());
  // The loop body runs at most once: it moves to the first row, replaces its code "1" by text that
  // is no number, and leaves. The block saved next therefore fails at its first record when it
  // meets an integer column.
  text.SetToBegin();
  while (text.GetNextRecord(r.data()) == 0) {
    text.PutField(1, r.data(), false, false, "not a number");
    text.ModifyRecord(r.data());
    break;
  }
  block = text.SaveToStream(0);
  TOVDBCursor& numbers = Make("numbers");
  std::string message;
  // The outer error is the load error, while its message carries both the inner reason and the
  // name of the target table.
  EXPECT_EQ(ErrorOf([&] { numbers.LoadFromStream(block.data(), block.size(), 0, 0); }, &message),
            OVDB_LOADSTREAMERROR);
  EXPECT_NE(message.find("Invalid data value in stream data"), std::string::npos) << message;
  EXPECT_NE(message.find("'numbers'"), std::string::npos) << message;
}

// Little-endian pieces of a hand-made block.
std::string Le(int64_t v, int n) {
  std::string s;
  // Writes the low byte first, so Le(5, 4) gives 05 00 00 00. The unsigned cast keeps the shift
  // well defined for negative values, and n must not exceed 8. A smaller n than the field needs
  // makes a cut field, as Le(44500, 7) does for the eight-byte version.
  for (int i = 0; i < n; ++i) s += static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  return s;
}

TEST_F(CursorStreamsTest, EveryMessageOfABadBlock) {
  TOVDBCursor& dst = Make("dst");
  const TOVDBDigest& d = engine_.SignatureDigest();
  // Copied out now, because the test changes the engine's signature further down while its blocks
  // must go on bearing the first digest.
  const std::string sig(reinterpret_cast<const char*>(d.data()), 16);
  const std::string head = sig + Le(44500, 8);
  // A column is its type, a two-byte size, a zero byte, the length of the name and the name: nine
  // bytes for "Code". Cutting it to six bytes leaves just the "C" of the name.
  auto col = [](uint8_t type, uint16_t size, const std::string& name) {
    return std::string(1, static_cast<char>(type)) + Le(size, 2) + std::string(1, '\0') +
           std::string(1, static_cast<char>(name.size())) + name;
  };
  const std::string codeOnly = head + Le(1, 2) + col(FIELD_INTEGER, 4, "Code");
  const std::string memoOnly = head + Le(1, 2) + col(FIELD_BLOB, 4, "Memo");
  std::string otherSig = sig;
  otherSig[3] = static_cast<char>(otherSig[3] ^ 1);
  // The message is looked for as a part of the raised text, while the code must match exactly.
  // what names the case in a failure report.
  struct Case {
    const char* what;
    std::string block;
    uint8_t mode;
    uint16_t code;
    const char* message;
  };
  // A block is a 16-byte digest, an 8-byte version, a 2-byte column count, the columns and then
  // the records. In modes 1 and 2 a record starts with 25 bytes: slot link 4, RecordID 4, hash 16,
  // status 1. Then each column has a presence byte and, if that is 1, its value; a BLOB puts a
  // 4-byte size before its bytes. So "value cut" holds two of an integer's four bytes, and
  // "changes: header cut" holds 18 of the 25.
  const Case cases[] = {
      {"short", sig.substr(0, 10), 0, OVDB_LOADSTREAMERROR, "Invalid signature in stream data"},
      {"signature", otherSig + Le(44500, 8) + Le(0, 2), 0, OVDB_LOADSTREAMERROR, "Invalid signature in stream data"},
      {"version", sig + Le(44500, 7), 0, OVDB_LOADSTREAMERROR, "Invalid engine version number in stream data"},
      {"count cut", head + Le(1, 1), 0, OVDB_LOADSTREAMERROR, "Invalid field count in stream data"},
      {"count too big", head + Le(1025, 2), 0, OVDB_LOADSTREAMERROR, "Invalid field count in stream data"},
      {"column cut", head + Le(1, 2) + col(FIELD_INTEGER, 4, "Code").substr(0, 6), 0, OVDB_LOADSTREAMERROR,
       "Invalid field definitions in stream data"},
      {"unknown column", head + Le(1, 2) + col(FIELD_INTEGER, 4, "Nope"), 0, OVDB_OUTOFRANGE, "Nope"},
      {"value cut", codeOnly + "\x01" + Le(7, 2), 0, OVDB_LOADSTREAMERROR, "Invalid data value in stream data"},
      {"header cut", codeOnly + Le(1, 4) + Le(5, 4), 1, OVDB_LOADSTREAMERROR,
       "Invalid record header in stream data"},
      {"presence missing", codeOnly + Le(0, 4) + Le(5, 4) + std::string(16, 'h') + std::string(1, '\0'), 1,
       OVDB_LOADSTREAMERROR, "Invalid NULL byte in stream data"},
      {"BLOB size cut", memoOnly + "\x01" + Le(3, 3), 0, OVDB_LOADSTREAMERROR,
       "Invalid BLOB field size in stream data"},
      {"BLOB bytes cut", memoOnly + "\x01" + Le(10, 4) + "abc", 0, OVDB_LOADSTREAMERROR,
       "Invalid BLOB data value in stream data"},
      {"BLOB into integer", head + Le(1, 2) + col(FIELD_BLOB, 4, "Code") + "\x01" + Le(1, 4) + "a", 0,
       OVDB_LOADSTREAMERROR, "Invalid data value in stream data"},
      {"changes: header cut", codeOnly + Le(0, 4) + Le(5, 4) + std::string(10, 'h'), 2, OVDB_LOADSTREAMERROR,
       "Invalid record header in stream data"},
      // A record inserted and deleted in a copy is skipped, but read whole.
      {"changes: skipped BLOB cut", memoOnly + Le(0, 4) + Le(5, 4) + std::string(16, 'h') + "\x01\x01" + Le(10, 4) + "abc",
       2, OVDB_LOADSTREAMERROR, "Invalid BLOB data value in stream data"},
      {"mode 3", codeOnly, 3, OVDB_LOADSTREAMERROR, "Invalid stream mode"},
      // Records of no bytes at all would be appended without end.
      {"no columns, bytes after", head + Le(0, 2) + "\x01", 0, OVDB_LOADSTREAMERROR,
       "Invalid data value in stream data"},
  };
  // The cases share one target table, so a row left behind by one of them would show in the check
  // for an empty table after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message;
    EXPECT_EQ(ErrorOf([&] {
                dst.LoadFromStream(reinterpret_cast<const uint8_t*>(c.block.data()), c.block.size(), 0, c.mode);
              },
              &message),
              c.code);
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
  EXPECT_TRUE(Rows(dst).empty());
  EXPECT_FALSE(dst.KeepRecordIDs);
  // A whole record before the cut stays.
  const std::string one = codeOnly + "\x01" + Le(7, 4) + "\x01" + Le(8, 2);
  // The block holds a whole record with 7, then a presence byte and two of the four bytes of 8.
  // The error comes from the second record, and the first one stays in the table.
  EXPECT_EQ(ErrorOf([&] { dst.LoadFromStream(reinterpret_cast<const uint8_t*>(one.data()), one.size(), 0, 0); }),
            OVDB_LOADSTREAMERROR);
  std::vector<TRow> rows = Rows(dst);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].code, "7");
  // An empty block loads nothing and reports 100; the default signature's
  // digest is accepted under another signature.
  std::vector<uint16_t> progress;
  dst.SetProgressCallback(nullptr, [&](void*, uint16_t p) { progress.push_back(p); });
  dst.LoadFromStream(nullptr, 0, 0, 0);
  // Comparing the whole vector also proves that the callback ran exactly once.
  EXPECT_EQ(progress, std::vector<uint16_t>{100});
  engine_.SetEngineSignature("our own signature");
  // Dropping the last 3 bytes removes the cut record, its presence byte and two value bytes, which
  // leaves a valid block with the one row 7. The table had one such row already, hence two.
  EXPECT_EQ(ErrorOf([&] { dst.LoadFromStream(reinterpret_cast<const uint8_t*>(one.data()), one.size() - 3, 0, 0); }),
            0);
  EXPECT_EQ(Rows(dst).size(), 2u);
}

// A change stream as a cached-updates copy of the table would save it:
// the second row modified, the third deleted, a row inserted, one
// inserted and deleted again.
std::vector<uint8_t> CraftedChanges(TOVDBCursor& c) {
  std::vector<uint8_t> block;
  TOVDBStreamWriter w(block);
  std::vector<TOVDBStreamColumn> list;
  for (int n = 1; n <= c.GetFieldCount(); ++n) {
    const TOVDBFieldInfo& f = c.GetFieldDefinition(n);
    // The names are set by position and must match Definition, because a load finds the target
    // column by its name.
    list.push_back({f.DataType, f.StoredSize, f.StoredScale, n == 1 ? "Code" : n == 2 ? "Name" : "Memo"});
  }
  w.Header(GetEngineManager()->SignatureDigest().data(), list);
  std::vector<TOVDBStreamRecordHeader> rows;
  std::vector<uint8_t> r(c.GetRecordSize());
  c.SetToBegin();
  // Takes slot, RecordID and hash from the live rows, so that the records built below name rows
  // that really exist in the table and match them.
  while (c.GetNextRecord(r.data()) == 0) {
    TOVDBStreamRecordHeader h;
    h.SlotLink = TOVDBCursor::GetSlotLink(r.data());
    h.RecordID = TOVDBCursor::GetRecordID(r.data());
    TOVDBCursor::GetRecordHash(r.data(), h.Hash);
    rows.push_back(h);
  }
  // Writes a header and then the three values in column order. The header is taken by value, so
  // setting the status leaves the collected one alone. Status 3 marks a changed or new row, 1 a
  // deleted one. Deleted rows carry their values too, since the reader goes through the whole
  // record even if it skips it.
  auto record = [&](TOVDBStreamRecordHeader h, uint8_t status, int32_t code, const std::string& name,
                    const std::string& memo) {
    h.Status = status;
    w.RecordHeader(h);
    w.Presence(true);
    w.Bytes(&code, 4);
    std::string stored = name;
    // A string takes its full stored width in the stream, filled up with zero bytes; a shorter
    // value would shift whatever follows it.
    stored.resize(list[1].StoredSize, '\0');
    w.Presence(true);
    w.Bytes(stored.data(), stored.size());
    w.Presence(true);
    w.BlobSize(static_cast<int32_t>(memo.size()));
    w.Bytes(memo.data(), memo.size());
  };
  // The modified and the deleted row are the second and third of the table; with fewer rows the
  // stream holds just the two inserted records.
  if (rows.size() >= 3) {
    record(rows[1], 3, 2, "changed", "changed memo");
    record(rows[2], 1, 3, "three", "");
  }
  record({}, 3, 4, "inserted", "a new memo");
  // Inserted and deleted in the copy, so it has no slot in the source and is skipped; its 600 memo
  // bytes must still be read past.
  record({}, 1, 5, "gone again", std::string(600, 'g'));
  return block;
}

TEST_F(CursorStreamsTest, MutatedAndCutBlocksFailCleanly) {
  TOVDBCursor& src = Source();
  TOVDBCursor& dst = Make("dst");
  // A fixed seed gives the same sequence of mutations on each run, so a failure can be repeated.
  std::mt19937 random(46);
  // A few rounds of each form; the stream fuzz target mutates further.
  constexpr int kRounds = 40;
  int loaded = 0, refused = 0, refused11312 = 0;
  for (const uint8_t mode : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    const std::vector<uint8_t> block = mode == 2 ? CraftedChanges(src) : src.SaveToStream(mode);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<uint8_t> b = block;
      const int flips = 1 + static_cast<int>(random() % 4);
      // Overwrites one to four bytes. A new byte may equal the old one, so a round can leave the
      // block as it was.
      for (int i = 0; i < flips; ++i) b[random() % b.size()] = static_cast<uint8_t>(random());
      // About half of the blocks are also cut, to a length from 0 up to one byte less than the
      // whole. A length of 0 is a valid empty block and loads nothing.
      if (random() % 2) b.resize(random() % b.size());
      // Mode 1 may repeat a RecordID already loaded: any engine error is a
      // clean end, a crash or a sanitizer report is not.
      const uint16_t code = ErrorOf([&] { dst.LoadFromStream(b.data(), b.size(), 0, mode); });
      ++(code == 0 ? loaded : refused);
      if (code == OVDB_LOADSTREAMERROR) ++refused11312;
    }
  }
  // Both counts must be above zero; otherwise the mutations would have tried just one of the two
  // outcomes.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused11312, 0);
  EXPECT_EQ(loaded + refused, 3 * kRounds);
  // The table still reads whole.
  for (const TRow& r : Rows(dst)) EXPECT_LE(r.name.size(), 19u);
}

// ---- Cached-updates copies and change streams ----

class CachedUpdatesTest : public CursorStreamsTest {
 protected:
  // The copy of Source's table in a private session and folder, open
  // exclusively with NoFreeChain, given to Source and refreshed from it.
  TOVDBCursor& MakeCopy(TOVDBCursor& source, const std::string& name) {
    TOVDBSessionManager* session = engine_.CreateSession();
    TOVDBDatabaseManager* db = session->OpenDatabase("", copies_.path(), false, false, false);
    // Not put into cursors_: SetCachedCopy hands session, database and cursor to the source, which
    // frees them when it closes.
    auto* copy = new TOVDBCursor(*db);
    copy->SetTableName(name);
    copy->Exclusive = true;
    // The copy has the plain definition whatever indexes the source has, so a unique index of the
    // source does not hold on the copy.
    TOVDBCursorTableDefinition d = Definition();
    copy->CreateTable(d, false, false);
    copy->Open();
    // Set before the first refresh and edits, so that a deleted slot stays in place with its
    // status and link, from which the change stream learns of the deletion.
    copy->NoFreeChain = true;
    source.SetCachedCopy(session, db, copy);
    source.RefreshCachedCopy();
    return *copy;
  }
  // Rows by code.
  static std::vector<TRow> Sorted(std::vector<TRow> rows) {
    // Compares codes as numbers, so 10 sorts after 9. The code must be numeric text, since
    // std::stoi throws on anything else.
    std::sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return std::stoi(a.code) < std::stoi(b.code); });
    return rows;
  }
  // The row of the code, read for change (no row: false).
  static bool Find(TOVDBCursor& c, int32_t code, std::vector<uint8_t>& r) {
    r.assign(c.GetRecordSize(), 0);
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) {
      bool isNull = true;
      int32_t v = 0;
      c.GetField(1, r.data(), isNull, &v);
      // The scan finds the row; the second read fetches the same current row again, this time for
      // change. The cursor stays on it, as the callers need for their modify or delete.
      if (v == code) return c.GetCurrentRecord(r.data(), true) == 0;
    }
    return false;
  }
  static void Rename(TOVDBCursor& c, int32_t code, const char* name, const std::string* memo = nullptr) {
    std::vector<uint8_t> r;
    // A failed assertion leaves just this helper, not the calling test, which goes on with the row
    // unchanged.
    ASSERT_TRUE(Find(c, code, r)) << code;
    c.PutField(2, r.data(), false, false, name);
    if (memo) {
      c.OpenBlob(3, r.data(), false, false, 2);
      // Emptied first, because writing from position 0 does not shorten a value: 2500 new bytes
      // over 3000 old ones would keep 500 of the old at the end.
      c.TruncateBlob(3, r.data(), false, 0);
      c.WriteBlob(3, r.data(), false, 0, static_cast<int32_t>(memo->size()), memo->data());
    }
    c.ModifyRecord(r.data());
    c.FreeAllBlobs(true);
  }
  static void Remove(TOVDBCursor& c, int32_t code) {
    std::vector<uint8_t> r;
    ASSERT_TRUE(Find(c, code, r)) << code;
    c.DeleteRecord(r.data());
  }
  // Status and link of every slot of the data file.
  static std::vector<std::pair<int, int32_t>> Slots(TOVDBCursor& c) {
    std::vector<std::pair<int, int32_t>> out;
    for (int32_t n = 1; n <= c.GetPhysicalRecordCount(); ++n) {
      TOVDBBuffer* b = nullptr;
      // A false result means the slot was not obtained yet, so the empty loop asks again until the
      // buffer is there.
      while (!c.GetRecordSlot(n, false, false, b, kDirectionNone)) {
      }
      out.emplace_back(TOVDBCursor::GetRecordStatus(b->Data()), TOVDBCursor::GetSlotLink(b->Data()));
      c.ReleaseRecordSlot(b);
    }
    return out;
  }
  static void Apply(TOVDBCursor& source, TOVDBCursor& copy) {
    // Mode 2 saves the copy's changes instead of its rows. A test that applies twice refreshes the
    // copy in between, so that the second stream holds just the newer changes.
    const std::vector<uint8_t> block = copy.SaveToStream(2);
    source.LoadFromStream(block.data(), block.size(), 0, 2);
  }
  // The size of a stream with signature, version and columns but no records, the same as that of a
  // change stream without changes. Each call creates the table "empty", so a test calls it once
  // and keeps the number.
  size_t EmptyStreamSize() { return Make("empty").SaveToStream(0).size(); }

  test::TempDir copies_;
};

TEST_F(CachedUpdatesTest, RefreshMakesTheCopyEqualWithIdentities) {
  TOVDBCursor& src = Source();
  Add(src, 4, "four", nullptr);
  Remove(src, 2);  // a free slot: the copy's slots are numbered otherwise
  src.SetLastAutoIncValue(41);
  TOVDBCursor& copy = MakeCopy(src, "copy");
  const size_t noChanges = EmptyStreamSize();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::vector<TRow> want = Rows(src), got = Rows(copy);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i], want[i]) << i;
      EXPECT_EQ(got[i].id, want[i].id) << i;
      EXPECT_EQ(got[i].hash, want[i].hash) << i;
    }
    EXPECT_EQ(copy.GetLastAutoIncValue(), round == 0 ? 41 : 57);
    EXPECT_TRUE(copy.NoFreeChain);
    EXPECT_EQ(copy.SaveToStream(2).size(), noChanges) << "a fresh copy has no changes";
    // Each slot of the copy names the source's slot of its row.
    std::vector<int32_t> links;
    for (const auto& [status, link] : Slots(copy)) links.push_back(link);
    // The source's rows stand in slots 1, 3 and 4 after row 2 is removed. Row 5, added at the end
    // of the first round, takes the freed slot 2 but has the newest RecordID, so it comes last: 1,
    // 3, 4, 2.
    EXPECT_EQ(links, round == 0 ? (std::vector<int32_t>{1, 3, 4}) : (std::vector<int32_t>{1, 3, 4, 2}));
    // The source changes and the copy follows at the next refresh.
    Rename(copy, 1, "stale");
    Add(src, 5, "five", nullptr);
    src.SetLastAutoIncValue(57);
    src.RefreshCachedCopy();
  }
  // Closing the source frees the copy, its database and its session.
  const int sessions = engine_.SessionCount();
  src.Close(false);
  EXPECT_EQ(src.CachedCopy(), nullptr);
  EXPECT_EQ(engine_.SessionCount(), sessions - 1);
}

TEST_F(CachedUpdatesTest, ChangesMadeOnTheCopyApplyToTheSource) {
  TOVDBCursor& src = Make("src", FIELD_INTEGER, 0, true);
  const std::string small = "short memo", big(3000, 'm');
  Add(src, 1, "one", &small);
  Add(src, 2, "two", nullptr);
  Add(src, 3, "three", &big);
  Add(src, 4, "four", nullptr);
  Add(src, 7, "seven", nullptr);
  Remove(src, 2);
  TOVDBCursor& copy = MakeCopy(src, "copy");
  const std::vector<TRow> before = Rows(src);

  // A new memo value goes into the chain the row holds.
  const int32_t blocks = src.GetBlobBlockCount();
  const std::string other(2500, 'n');
  Rename(copy, 3, "three", &other);
  Apply(src, copy);
  EXPECT_EQ(Sorted(Rows(src)), Sorted(Rows(copy)));
  // The new memo of 2500 bytes replaced one of 3000 without adding a block to the source's BLOB
  // file.
  EXPECT_EQ(src.GetBlobBlockCount(), blocks);
  src.RefreshCachedCopy();

  // Deletions first: a freed slot of the copy is neither chained nor reused.
  Remove(copy, 1);
  Rename(copy, 3, "THREE");
  const std::string fresh = "a new memo";
  Add(copy, 5, "five", &fresh);
  Add(copy, 6, "six", nullptr);
  Remove(copy, 6);
  Rename(copy, 4, "FOUR");
  Remove(copy, 4);
  // Pairs of status and source slot. Rows 1, 3, 4 and 7 came from source slots 1, 3, 4 and 5,
  // since slot 2 was freed. Row 1 is deleted, 3 changed, 4 changed and then deleted, 7 untouched.
  // The last two were added on the copy and have link 0: row 5 stays, row 6 is deleted again.
  EXPECT_EQ(Slots(copy), (std::vector<std::pair<int, int32_t>>{{1, 1}, {3, 3}, {1, 4}, {0, 5}, {3, 0}, {1, 0}}));
  const int32_t chain = copy.TableManager()->DataFile().Header().NextFreeRecord;
  EXPECT_EQ(chain, 0);

  // The source on another index with a range and a filter that hide rows
  // the stream changes.
  src.SetIndexName("ByCode");
  std::vector<uint8_t> lo(src.GetRecordSize()), hi(src.GetRecordSize());
  const int32_t three = 3, five = 5;
  src.InitRecord(lo.data());
  src.PutField(1, lo.data(), false, false, &three);
  src.InitRecord(hi.data());
  src.PutField(1, hi.data(), false, false, &five);
  // The range 3 to 5 hides rows 1 and 7, and the filter hides row 4. The stream deletes 1 and 4,
  // so the load has to reach rows that this cursor does not show.
  src.SetRange(false, lo.data(), 1, hi.data(), 1);
  src.ActivateFilter(src.AddFilter(nullptr, "Code <> 4", false, false, true, false));
  Apply(src, copy);
  // The load must put back the index and the range it found, so the rows read next are still
  // limited to codes 3 to 5.
  EXPECT_EQ(src.ActiveIndex(), 1);
  EXPECT_TRUE(src.Tree().Position.RangeActive);
  std::vector<std::string> visible;
  for (const TRow& r : Rows(src)) visible.push_back(r.code + " " + r.name);
  EXPECT_EQ(visible, (std::vector<std::string>{"3 THREE", "5 five"}));
  EXPECT_FALSE(src.KeepRecordIDs);

  src.DropFilter(0);
  src.ResetRange();
  const std::vector<TRow> after = Sorted(Rows(src));
  EXPECT_EQ(after, Sorted(Rows(copy)));
  // Changed rows keep their identity; the inserted one is the source's own.
  for (const TRow& r : after) {
    // Row 5 has no partner in before, so its ID is not compared; rows 3 and 7 must keep theirs.
    for (const TRow& b : before)
      if (b.code == r.code) {
        EXPECT_EQ(r.id, b.id) << r.code;
      }
  }
}

TEST_F(CachedUpdatesTest, TheErrorCallbackDecidesAboutARowDeletedMeanwhile) {
  struct Case {
    const char* what;
    bool callback;
    uint8_t answer;
    uint16_t error;  // of the load
    bool aborted;
    bool applied;    // the other changes
  };
  // The answers are 0 to fail, 1 to abort and 3 to skip the change; 2, used in the retry tests,
  // tries again. Without a callback the load ends as with answer 0.
  const Case cases[] = {
      {"skip", true, 3, 0, false, true},
      {"fail", true, 0, OVDB_KEYORRECDELETED, false, false},
      {"abort", true, 1, 0, true, false},
      {"no callback", false, 0, OVDB_KEYORRECDELETED, false, false},
  };
  // A second database object on the same folder has table managers of its own, so it acts like
  // another session on the same files.
  TTestCursorDatabase other(tmp_.path());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The first letter keeps apart the two cases that share answer 0: "src_f0" for "fail" and
    // "src_n0" for "no callback".
    const std::string name = std::string("src_") + k.what[0] + std::to_string(k.answer);
    TOVDBCursor& src = Make(name.c_str());
    Add(src, 1, "one", nullptr);
    Add(src, 2, "two", nullptr);
    Add(src, 3, "three", nullptr);
    TOVDBCursor& copy = MakeCopy(src, "copy_" + name);
    Remove(copy, 1);
    Rename(copy, 3, "THREE");
    Add(copy, 4, "four", nullptr);
    {
      // Another session deletes the row the copy deleted too.
      TOVDBCursor elsewhere(other);
      elsewhere.SetTableName(name);
      elsewhere.Open();
      Remove(elsewhere, 1);
      elsewhere.Close(false);
    }
    struct Call {
      int32_t number;
      uint8_t type;
      bool retrying;
      uint16_t code;
    };
    std::vector<Call> calls;
    if (k.callback)
      src.SetCachedUpdateErrorCallback(nullptr, [&](void*, int32_t number, uint16_t size, uint8_t& action,
                                                    bool retrying, uint8_t type, const std::exception& e, uint8_t*,
                                                    uint8_t*) {
        EXPECT_EQ(size, src.GetRecordSize());
        // The action arrives as 0, so a callback that leaves it alone makes the load fail.
        EXPECT_EQ(action, 0);
        calls.push_back({number, type, retrying, ErrorCodeOf(e)});
        action = k.answer;
      });
    bool aborted = false;
    const uint16_t error = ErrorOf([&] {
      // The abort is caught inside ErrorOf, so it leaves the error code at 0 and is told from a
      // success by the flag.
      try {
        Apply(src, copy);
      } catch (const EOVDBAbort&) {
        aborted = true;
      }
    });
    EXPECT_EQ(error, k.error);
    EXPECT_EQ(aborted, k.aborted);
    if (k.callback) {
      ASSERT_EQ(calls.size(), 1u);
      // The number is the row's slot in the source. Row 1 was the first row appended and has slot
      // 1.
      EXPECT_EQ(calls[0].number, 1);
      EXPECT_EQ(calls[0].type, 2) << "a deletion";
      EXPECT_FALSE(calls[0].retrying);
      EXPECT_EQ(calls[0].code, OVDB_KEYORRECDELETED);
    }
    std::vector<std::string> rows;
    for (const TRow& r : Sorted(Rows(src))) rows.push_back(r.code + " " + r.name);
    // With "skip" the other two changes go through; in the other three cases "three" keeps its old
    // name and row 4 is not added.
    EXPECT_EQ(rows, k.applied ? (std::vector<std::string>{"2 two", "3 THREE", "4 four"})
                              : (std::vector<std::string>{"2 two", "3 three"}));
    EXPECT_EQ(src.ActiveIndex(), 0);
    EXPECT_FALSE(src.KeepRecordIDs);
  }
}

TEST_F(CachedUpdatesTest, ARetryUsesTheValuesNowInTheRecord) {
  TOVDBCursor& src = Source();
  TOVDBCursor& copy = MakeCopy(src, "copy");
  Rename(copy, 3, "mine");
  const std::string memo = "the copy's memo";
  Add(copy, 4, "four", &memo);
  {
    TTestCursorDatabase other(tmp_.path());
    TOVDBCursor elsewhere(other);
    elsewhere.SetTableName("src");
    elsewhere.Open();
    // Changes the row after the copy was refreshed, so the hash that the copy's record carries no
    // longer matches the source's row.
    Rename(elsewhere, 3, "theirs");
    elsewhere.Close(false);
  }
  // First a retry that changes nothing fails again; then the record takes
  // the row's current hash and the retry goes through.
  std::vector<bool> retries;
  std::vector<std::string> seen;
  src.SetCachedUpdateErrorCallback(nullptr, [&](void*, int32_t, uint16_t, uint8_t& action, bool retrying,
                                                uint8_t type, const std::exception&, uint8_t* errorRecord,
                                                uint8_t* record) {
    EXPECT_EQ(type, 1) << "a modification";
    retries.push_back(retrying);
    char name[32] = {};
    bool isNull = true;
    src.GetField(2, errorRecord, isNull, name);
    seen.push_back(name);
    // The first call leaves the record as it is, so the retry fails in the same way. The second
    // call gives it the hash of the current row, and the next attempt is accepted.
    if (retrying) {
      uint8_t hash[16];
      TOVDBCursor::GetRecordHash(errorRecord, hash);
      TOVDBCursor::SetRecordHash(hash, record);
    }
    // Answers retry on the first two calls and fail on a third, which keeps a broken retry from
    // looping for ever.
    action = retries.size() < 3 ? 2 : 0;
  });
  Apply(src, copy);
  EXPECT_EQ(retries, (std::vector<bool>{false, true}));
  EXPECT_EQ(seen, (std::vector<std::string>{"theirs", "theirs"})) << "the error record is the row as it is now";
  const std::vector<TRow> rows = Sorted(Rows(src));
  ASSERT_EQ(rows.size(), 4u);
  // The copy's name wins over "theirs", and the memo it did not touch is still the 3000 bytes from
  // the source.
  EXPECT_EQ(rows[2].name, "mine");
  EXPECT_EQ(rows[2].memo, std::string(3000, 'm'));
  EXPECT_EQ(rows[3].memo, memo);
}

TEST_F(CachedUpdatesTest, ARetriedInsertKeepsItsMemo) {
  // The source's codes are unique; the copy's are not.
  TOVDBCursor& src = Make("src", FIELD_INTEGER, 0, true, true);
  Add(src, 1, "one", nullptr);
  TOVDBCursor& copy = MakeCopy(src, "copy");
  const std::string memo(1500, 'q');
  Add(copy, 2, "two", &memo);
  // Added after the copy was refreshed, so the copy knows nothing of it. The two rows with code 2
  // meet when the stream is applied, and the unique index refuses the insert.
  Add(src, 2, "taken", nullptr);
  int calls = 0;
  src.SetCachedUpdateErrorCallback(nullptr, [&](void*, int32_t number, uint16_t, uint8_t& action, bool,
                                                uint8_t type, const std::exception& e, uint8_t* errorRecord,
                                                uint8_t* record) {
    ++calls;
    // An inserted row has no slot in the source yet, so its number is 0.
    EXPECT_EQ(number, 0);
    EXPECT_EQ(type, 0) << "an insert";
    EXPECT_EQ(ErrorCodeOf(e), OVDB_KEYVIOL);
    EXPECT_EQ(errorRecord, record) << "the new record";
    const int32_t other = 20;
    // Changes the code from 2 to 20 in the very record that the retry inserts, which clears the
    // clash. The first attempt must not have used up the memo.
    src.PutField(1, record, false, false, &other);
    action = calls == 1 ? 2 : 0;
  });
  Apply(src, copy);
  EXPECT_EQ(calls, 1);
  const std::vector<TRow> rows = Sorted(Rows(src));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].code, "20");
  EXPECT_EQ(rows[2].name, "two");
  EXPECT_EQ(rows[2].memo, memo);
}

TEST_F(CachedUpdatesTest, ChangesNamingNoSlotOfTheTableChangeNothing) {
  TOVDBCursor& src = Source();
  const std::vector<TRow> before = Rows(src);
  std::vector<uint8_t> block = CraftedChanges(src);
  // The links of the modified and the deleted row (at fixed places: the
  // column list, then the first record's header, then that record).
  const size_t head = 16 + 8 + 2 + 3 * 5 + 4 + 4 + 4;
  // Steps over the first record: header 25, presence and code 1 + 4, presence and name 1 + its
  // stored width, presence and memo size 1 + 4, and the 12 bytes of "changed memo".
  const size_t second = head + 25 + 1 + 4 + 1 + src.GetFieldDefinition(2).StoredSize + 1 + 4 + 12;
  // 999 lies past the last slot and -5 is no slot number. Slot 4 took the inserted row in the two
  // rounds before and was freed again, so it exists but holds no row.
  for (const int32_t link : {999, -5, 4}) {
    SCOPED_TRACE(link);
    std::vector<uint8_t> b = block;
    std::memcpy(b.data() + head, &link, 4);
    std::memcpy(b.data() + second, &link, 4);
    std::vector<std::pair<int32_t, uint8_t>> calls;
    src.SetCachedUpdateErrorCallback(nullptr, [&](void*, int32_t number, uint16_t, uint8_t& action, bool,
                                                  uint8_t type, const std::exception&, uint8_t*, uint8_t*) {
      calls.emplace_back(number, type);
      action = 3;
    });
    // Only the insert goes through.
    src.LoadFromStream(b.data(), b.size(), 0, 2);
    EXPECT_EQ(calls, (std::vector<std::pair<int32_t, uint8_t>>{{link, 1}, {link, 2}}));
    std::vector<TRow> rows = Rows(src);
    ASSERT_EQ(rows.size(), before.size() + 1);
    EXPECT_EQ(rows.back().name, "inserted");
    rows.pop_back();
    EXPECT_EQ(rows, before);
    // Takes the inserted row out again, so that the next round starts from the rows in before.
    Remove(src, 4);
  }
}

}  // namespace
}  // namespace ov::dbengine
