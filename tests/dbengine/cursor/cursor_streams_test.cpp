// Table streams: round trips in both modes, conversion between column
// types, every message of a bad block, and mutated and cut blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::TTestCursorDatabase;

struct TRow {
  int32_t id = 0;
  std::string hash;
  std::string code;  // as text, whatever the column's type
  std::string name;
  bool memoNull = true;
  std::string memo;
  bool operator==(const TRow& o) const {
    return code == o.code && name == o.name && memoNull == o.memoNull && memo == o.memo;
  }
};

class CursorStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = std::make_unique<TTestCursorDatabase>(tmp_.path()); }
  void TearDown() override {
    cursors_.clear();
    db_.reset();
    engine_.SetEngineSignature(kDefaultEngineSignature);
  }
  // Code (of CodeType), Name string 20, Memo; open shared.
  TOVDBCursor& Make(const char* name, uint8_t codeType = FIELD_INTEGER, uint16_t codeSize = 0) {
    TOVDBCursorTableDefinition d;
    d.Columns = test::Columns({{"Code", codeType, codeSize}, {"Name", FIELD_STRING, 20}, {"Memo", FIELD_BLOB, 0}});
    d.Columns[2].SubType = SUBTYPE_MEMO;
    cursors_.push_back(std::make_unique<TOVDBCursor>(*db_));
    TOVDBCursor& c = *cursors_.back();
    c.SetTableName(name);
    c.Exclusive = true;
    c.CreateTable(d, false, false);
    c.Exclusive = false;
    c.Open();
    return c;
  }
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
    c.FreeAllBlobs(true);
  }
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
      std::fill(v.begin(), v.end(), '\0');
      c.GetField(1, r.data(), isNull, v.data());
      const TOVDBFieldInfo& f = c.GetFieldDefinition(1);
      if (f.DataType == FIELD_INTEGER) {
        int32_t n = 0;
        std::memcpy(&n, v.data(), 4);
        row.code = std::to_string(n);
      } else {
        row.code = v.data();
      }
      std::fill(v.begin(), v.end(), '\0');
      c.GetField(2, r.data(), isNull, v.data());
      row.name = v.data();
      c.GetField(3, r.data(), row.memoNull, nullptr);
      if (!row.memoNull) {
        const int32_t size = c.OpenBlob(3, r.data(), false, false, 1);
        row.memo.resize(static_cast<size_t>(size));
        c.ReadBlob(3, r.data(), false, 0, size, row.memo.data());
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
    if (mode == 0) got.erase(got.begin());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i], want[i]) << i;
      if (mode == 1) {
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].hash, want[i].hash);
      } else {
        EXPECT_NE(got[i].id, want[i].id);
      }
    }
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
  text.SetToBegin();
  while (text.GetNextRecord(r.data()) == 0) {
    text.PutField(1, r.data(), false, false, "not a number");
    text.ModifyRecord(r.data());
    break;
  }
  block = text.SaveToStream(0);
  TOVDBCursor& numbers = Make("numbers");
  std::string message;
  EXPECT_EQ(ErrorOf([&] { numbers.LoadFromStream(block.data(), block.size(), 0, 0); }, &message),
            OVDB_LOADSTREAMERROR);
  EXPECT_NE(message.find("Invalid data value in stream data"), std::string::npos) << message;
  EXPECT_NE(message.find("'numbers'"), std::string::npos) << message;
}

// Little-endian pieces of a hand-made block.
std::string Le(int64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>(static_cast<uint64_t>(v) >> (8 * i));
  return s;
}

TEST_F(CursorStreamsTest, EveryMessageOfABadBlock) {
  TOVDBCursor& dst = Make("dst");
  const TOVDBDigest& d = engine_.SignatureDigest();
  const std::string sig(reinterpret_cast<const char*>(d.data()), 16);
  const std::string head = sig + Le(44500, 8);
  auto col = [](uint8_t type, uint16_t size, const std::string& name) {
    return std::string(1, static_cast<char>(type)) + Le(size, 2) + std::string(1, '\0') +
           std::string(1, static_cast<char>(name.size())) + name;
  };
  const std::string codeOnly = head + Le(1, 2) + col(FIELD_INTEGER, 4, "Code");
  const std::string memoOnly = head + Le(1, 2) + col(FIELD_BLOB, 4, "Memo");
  std::string otherSig = sig;
  otherSig[3] = static_cast<char>(otherSig[3] ^ 1);
  struct Case {
    const char* what;
    std::string block;
    uint8_t mode;
    uint16_t code;
    const char* message;
  };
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
  };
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
  EXPECT_EQ(progress, std::vector<uint16_t>{100});
  engine_.SetEngineSignature("our own signature");
  EXPECT_EQ(ErrorOf([&] { dst.LoadFromStream(reinterpret_cast<const uint8_t*>(one.data()), one.size() - 3, 0, 0); }),
            0);
  EXPECT_EQ(Rows(dst).size(), 2u);
}

TEST_F(CursorStreamsTest, MutatedAndCutBlocksFailCleanly) {
  TOVDBCursor& src = Source();
  TOVDBCursor& dst = Make("dst");
  std::mt19937 random(46);
  int loaded = 0, refused = 0, refused11312 = 0;
  for (const uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
    const std::vector<uint8_t> block = src.SaveToStream(mode);
    for (int round = 0; round < 150; ++round) {
      std::vector<uint8_t> b = block;
      const int flips = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < flips; ++i) b[random() % b.size()] = static_cast<uint8_t>(random());
      if (random() % 2) b.resize(random() % b.size());
      // Mode 1 may repeat a RecordID already loaded: any engine error is a
      // clean end, a crash or a sanitizer report is not.
      const uint16_t code = ErrorOf([&] { dst.LoadFromStream(b.data(), b.size(), 0, mode); });
      ++(code == 0 ? loaded : refused);
      if (code == OVDB_LOADSTREAMERROR) ++refused11312;
    }
  }
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused11312, 0);
  EXPECT_EQ(loaded + refused, 300);
  // The table still reads whole.
  for (const TRow& r : Rows(dst)) EXPECT_LE(r.name.size(), 19u);
}

}  // namespace
}  // namespace ov::dbengine
