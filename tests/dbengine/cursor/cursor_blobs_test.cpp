// BLOB columns through the cursor: open, read, write, truncate and free;
// the write-back of changed buffers; stale references after another
// session's change; damaged chains and compressed data.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/dbengine/cursor/table_definitions.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;
using test::TTestCursorDatabase;
namespace fs = std::filesystem;

// The cursor calls number columns from 1, so the memo, the small table's third column, is 3 here
// but Columns[2] in Create.
constexpr int kMemo = 3;
// Modes for OpenBlob: a buffer opened with kRead ignores writes and truncation, one opened with
// kWrite takes them.
constexpr uint8_t kRead = 1, kWrite = 2;

// Builds repeatable bytes: the same size and seed give the same vector, so a test can rebuild what
// it expects instead of keeping it. Of every 97 positions the first 60 are letters taken from i %
// 26 and the other 37 come from the generator, so the data compresses, but not to nothing. The
// seed shows in those 37 alone: two vectors of up to 60 bytes are equal whatever their seeds.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    // The arithmetic wraps modulo 2^32, where the lowest bits of such a generator repeat after a
    // few steps; the byte is therefore taken from bit 16 up.
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<uint8_t>((i % 97 < 60) ? 'a' + (i % 26) : (x >> 16));
  }
  return v;
}

// The memo's reference: after Title (1 + 21) and Count (1 + 4), its null byte.
int32_t MemoRef(const uint8_t* record) {
  // The reference starts at byte 25 + 22 + 5 + 1 = 53, which is not aligned for an int32_t, hence
  // the memcpy. While the BLOB is open the value is negative and its negation is the number for
  // GetBlobBuffer; otherwise it refers to the stored BLOB.
  int32_t v;
  std::memcpy(&v, record + 25 + 22 + 5 + 1, 4);
  return v;
}

// Fixture for tests on one table "t" in a temporary directory. Several database objects may stand
// on that directory at once and play separate sessions. The helpers spell out the BLOB steps of an
// append and a modify one by one, so that a test can look between them.
class CursorBlobsTest : public ::testing::Test {
 protected:
  TTestCursorDatabase& NewDatabase() {
    // The vector holds pointers, so references handed out earlier stay valid when it grows; they
    // end with databases_.clear(), before which the cursors on them must be gone.
    databases_.push_back(std::make_unique<TTestCursorDatabase>(tmp_.path()));
    return *databases_.back();
  }
  // The small table with the memo at Level, open on the cursor.
  std::unique_ptr<TOVDBCursor> Create(TTestCursorDatabase& db, uint8_t level, int32_t block = 512,
                                      bool exclusive = true) {
    auto c = std::make_unique<TOVDBCursor>(db);
    c->SetTableName("t");
    c->Exclusive = true;
    TOVDBCursorTableDefinition d = test::SmallDefinition();
    // The level applies to the memo alone: 0 stores plain bytes, 6 is the compressed case of these
    // tests.
    d.Columns[2].Compression = level;
    d.BlobBlockSize = block;
    c->CreateTable(d, exclusive, true);
    // A table to be shared is opened again with Exclusive off, so that a cursor on a second
    // database object can open it as well.
    if (!exclusive) {
      c->Exclusive = false;
      c->Open();
    }
    return c;
  }
  // Opens a table that Create has already put on disk, usually through another database object
  // than the one that wrote it.
  std::unique_ptr<TOVDBCursor> OpenOn(TTestCursorDatabase& db) {
    auto c = std::make_unique<TOVDBCursor>(db);
    c->SetTableName("t");
    c->Open();
    return c;
  }
  // Writes the record's changed BLOBs and appends it, as an append does.
  static int32_t Append(TOVDBCursor& c, std::vector<uint8_t>& record) {
    // The order matters. The stamps are assigned before the buffers are written, and the record
    // gets its stored reference back before the buffers are freed; otherwise it would keep the
    // negative number of a buffer that no longer exists.
    c.AssignBlobStamps(record.data(), false);
    c.WriteBlobs();
    c.UpdateBlobReferences(record.data(), false, false);
    c.FreeAllBlobs(true);
    // The first 9 bytes are left as the append has set them in the new slot; the rest, from byte 9
    // to the end, comes from the caller's record.
    const int32_t n = test::AppendThrough(c, [&](uint8_t* r) { std::memcpy(r + 9, record.data() + 9, record.size() - 9); });
    TOVDBBuffer* slot = nullptr;
    // GetRecordSlot may return false before it has the slot, so it is called until it returns
    // true. Each slot obtained this way is given back with ReleaseRecordSlot.
    while (!c.GetRecordSlot(n, false, false, slot, 0)) {
    }
    // Copies the stored record back, so the caller also holds the 9 bytes that were not taken from
    // it and can open the BLOB from this record later.
    std::memcpy(record.data(), slot->Data(), record.size());
    c.ReleaseRecordSlot(slot);
    return n;
  }
  // Rewrites record N's memo with Data in place, under the write lock.
  static void ModifyMemo(TOVDBCursor& c, int32_t n, const std::vector<uint8_t>& data) {
    TOVDBTableManager& t = *c.TableManager();
    // The lock is held from the first read of the slot to the flush, so the record and its BLOB
    // change as one step for other sessions.
    t.WriteLockRefresh();
    std::vector<uint8_t> record(c.GetRecordSize());
    TOVDBBuffer* slot = nullptr;
    while (!c.GetRecordSlot(n, false, false, slot, 0)) {
    }
    // Works on a private copy: opening the BLOB puts a buffer number into the record, which must
    // not end up in the shared slot.
    std::memcpy(record.data(), slot->Data(), record.size());
    c.ReleaseRecordSlot(slot);
    c.OpenBlob(kMemo, record.data(), false, false, kWrite);
    // Empties the buffer first, since a write replaces just the bytes it covers; new data shorter
    // than the old would otherwise keep the old tail.
    c.TruncateBlob(kMemo, record.data(), false, 0);
    c.WriteBlob(kMemo, record.data(), false, 0, static_cast<int32_t>(data.size()), data.data());
    c.AssignBlobStamps(record.data(), false);
    c.WriteBlobs();
    c.UpdateBlobReferences(record.data(), false, false);
    c.FreeAllBlobs(true);
    // The slot was released before the BLOB work, so the earlier pointer is not used again; the
    // slot is fetched a second time to take the finished record.
    while (!c.GetRecordSlot(n, false, false, slot, 0)) {
    }
    std::memcpy(slot->Data(), record.data(), record.size());
    // Marks the slot as changed, so that the flush below writes it out.
    slot->Modified = true;
    c.ReleaseRecordSlot(slot);
    // Flushes before unlocking: a session that takes its turn after the unlock must find both the
    // record and the BLOB in the files.
    t.FlushBuffers({});
    t.WriteUnlock();
  }
  // Takes the record by value, because the open writes a buffer number, and perhaps a newer stamp,
  // into it. The caller's record stays as it was, and the buffer is freed before the return, so
  // the count of open BLOBs does not change.
  std::vector<uint8_t> ReadAll(TOVDBCursor& c, std::vector<uint8_t> record) {
    const int32_t size = c.OpenBlob(kMemo, record.data(), false, false, kRead);
    std::vector<uint8_t> out(static_cast<size_t>(size));
    EXPECT_EQ(c.ReadBlob(kMemo, record.data(), false, 0, size, out.data()), size);
    c.FreeBlob(kMemo, record.data(), false);
    return out;
  }
  std::string Path(const std::string& f) const { return tmp_ / f; }

  // Members are destroyed from the bottom up: the databases go first, then the directory they have
  // files in, and the engine manager last.
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  std::vector<std::unique_ptr<TTestCursorDatabase>> databases_;
};

TEST_F(CursorBlobsTest, RoundTripsBySizeAndLevel) {
  // A block of 512 bytes has an 18-byte header, which leaves 494 for data. The sizes below are
  // thus an empty BLOB, one byte, exactly one full block, one byte into a second block, and 1 MB
  // over a long chain.
  const size_t usable = 512 - 18;
  for (uint8_t level : {uint8_t{0}, uint8_t{6}}) {
    TTestCursorDatabase& db = NewDatabase();
    auto c = Create(db, level);
    const std::vector<size_t> sizes{0, 1, usable, usable + 1, 1u << 20};
    std::vector<int32_t> numbers;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::vector<uint8_t> record(c->GetRecordSize(), 0);
      c->OpenBlob(kMemo, record.data(), false, false, kWrite);
      const std::vector<uint8_t> data = Pattern(sizes[i], static_cast<uint32_t>(i));
      c->WriteBlob(kMemo, record.data(), false, 0, static_cast<int32_t>(data.size()), data.data());
      // The null byte follows the size: writing zero bytes leaves the column null, one byte is
      // enough to set it.
      EXPECT_EQ(record[25 + 22 + 5], sizes[i] > 0 ? 1 : 0) << sizes[i];
      numbers.push_back(Append(*c, record));
    }
    c->Close(false);
    // Measured after the close, when the cursor has finished with the file.
    const auto blobFile = fs::file_size(Path("t.blb"));
    c->Open();
    std::vector<uint8_t> record(c->GetRecordSize());
    for (size_t i = 0; i < sizes.size(); ++i) {
      ASSERT_EQ(c->GetNextRecord(record.data()), 0);
      EXPECT_EQ(record[25 + 22 + 5], sizes[i] > 0 ? 1 : 0) << sizes[i];
      EXPECT_EQ(ReadAll(*c, record), Pattern(sizes[i], static_cast<uint32_t>(i)))
          << "size " << sizes[i] << " level " << int(level);
    }
    EXPECT_EQ(c->OpenBlobCount(), 0);
    c->Close(false);
    if (level == 0) {
      // Plain storage needs at least the data itself plus the 512 bytes in front of the first
      // block; the block headers come on top, as 1 MB takes 2123 blocks of 494 bytes.
      EXPECT_GE(blobFile, (1u << 20) + 512u);
    } else {
      EXPECT_LT(blobFile, (1u << 20) / 2) << "level 6 stores the MB compressed";
    }
    // Cursor first, then the databases, then the files: the next level creates the same table name
    // again and must not meet open handles or old data.
    c.reset();
    databases_.clear();
    fs::remove(Path("t.dat"));
    fs::remove(Path("t.idx"));
    fs::remove(Path("t.blb"));
  }
}

TEST_F(CursorBlobsTest, BufferOperationsOnOneRecord) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = Create(db, 0);
  std::vector<uint8_t> record(c->GetRecordSize(), 0);
  // 10 bytes at offset 100 of an empty BLOB.
  c->OpenBlob(kMemo, record.data(), false, false, kWrite);
  // The array also holds a closing zero, so the length of 10 is passed by hand.
  const char ten[] = "0123456789";
  c->WriteBlob(kMemo, record.data(), false, 100, 10, ten);
  // The size is the end of the write, 100 + 10 = 110, and the checks below show the 100 bytes in
  // front filled with zeros.
  ASSERT_EQ(c->GetBlobSize(kMemo, record.data(), false), 110);
  // Filled with 0xEE, so that zeros found in it must come from the read.
  std::vector<uint8_t> got(200, 0xEE);
  EXPECT_EQ(c->ReadBlob(kMemo, record.data(), false, 0, 200, got.data()), 110);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 100), std::vector<uint8_t>(100, 0));
  EXPECT_EQ(std::string(got.begin() + 100, got.begin() + 110), "0123456789");
  // A read is cut at the end of the BLOB: from 105 there are 5 bytes left of the 10 asked for. At
  // 110 and beyond the result is 0, not an error.
  EXPECT_EQ(c->ReadBlob(kMemo, record.data(), false, 105, 10, got.data()), 5);
  EXPECT_EQ(c->ReadBlob(kMemo, record.data(), false, 110, 10, got.data()), 0);
  EXPECT_EQ(c->ReadBlob(kMemo, record.data(), false, 500, 10, got.data()), 0);
  // A second open shares the buffer; one free leaves it open.
  EXPECT_EQ(c->OpenBlob(kMemo, record.data(), false, false, kRead), 110);
  EXPECT_EQ(c->OpenBlobCount(), 1);
  // The open record holds the negated buffer number, so it is negated again for GetBlobBuffer. Two
  // opens give one buffer with a count of 2, and each needs its own FreeBlob.
  EXPECT_EQ(c->GetBlobBuffer(-MemoRef(record.data())).OpenCount, 2);
  c->FreeBlob(kMemo, record.data(), false);
  EXPECT_EQ(c->OpenBlobCount(), 1);
  EXPECT_EQ(c->GetBlobSize(kMemo, record.data(), false), 110);
  // Truncation to 0 makes the column null; the stored BLOB is empty.
  c->TruncateBlob(kMemo, record.data(), false, 0);
  EXPECT_EQ(record[25 + 22 + 5], 0);
  // Append takes the null column through the normal write steps and leaves the stored record in
  // the buffer for the opens below.
  const int32_t n = Append(*c, record);
  EXPECT_EQ(ReadAll(*c, record).size(), 0u);
  (void)n;
  // Changes that are not written go with the free.
  c->OpenBlob(kMemo, record.data(), false, false, kWrite);
  c->WriteBlob(kMemo, record.data(), false, 0, 3, "abc");
  // The free comes without WriteBlobs before it, so "abc" is dropped and the stored BLOB stays
  // empty.
  c->FreeBlob(kMemo, record.data(), false);
  EXPECT_EQ(ReadAll(*c, record).size(), 0u);
  EXPECT_EQ(c->OpenBlobCount(), 0);
}

TEST_F(CursorBlobsTest, ReadModeBuffersAreNotWritten) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = Create(db, 0);
  std::vector<uint8_t> record(c->GetRecordSize(), 0);
  c->OpenBlob(kMemo, record.data(), false, false, kWrite);
  c->WriteBlob(kMemo, record.data(), false, 0, 5, "hello");
  Append(*c, record);
  const std::vector<uint8_t> before = record;
  c->OpenBlob(kMemo, record.data(), false, false, kRead);
  // Neither the write nor the truncation raises an error in read mode; they have no effect, and
  // the size stays 5 instead of becoming 1.
  c->WriteBlob(kMemo, record.data(), false, 0, 5, "HELLO");
  c->TruncateBlob(kMemo, record.data(), false, 1);
  EXPECT_EQ(c->GetBlobSize(kMemo, record.data(), false), 5);
  EXPECT_FALSE(c->GetBlobBuffer(-MemoRef(record.data())).Modified);
  // WriteBlobs reports whether it had something to write; with an unmodified buffer it returns
  // false.
  EXPECT_FALSE(c->WriteBlobs());
  c->FreeBlob(kMemo, record.data(), false);
  // The free puts the stored reference back, so the record equals its earlier copy byte for byte.
  EXPECT_EQ(record, before);
  const std::vector<uint8_t> text = ReadAll(*c, record);
  EXPECT_EQ(std::string(text.begin(), text.end()), "hello");
}

TEST_F(CursorBlobsTest, HandleErrors) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = Create(db, 0);
  std::vector<uint8_t> record(c->GetRecordSize(), 0);
  // A negative reference claims an open buffer, but no BLOB is open here. The open rejects it as a
  // bad offset, the free as a bad handle.
  int32_t bogus = -7;
  std::memcpy(record.data() + 25 + 22 + 5 + 1, &bogus, 4);
  EXPECT_EQ(ErrorOf([&] { c->OpenBlob(kMemo, record.data(), false, false, kRead); }), OVDB_INVALIDBLOBOFFSET);
  EXPECT_EQ(ErrorOf([&] { c->FreeBlob(kMemo, record.data(), false); }), OVDB_INVALIDBLOBHANDLE);
  // A zeroed record was never opened, so it has no buffer to free or to ask for a size.
  std::vector<uint8_t> fresh(c->GetRecordSize(), 0);
  EXPECT_EQ(ErrorOf([&] { c->FreeBlob(kMemo, fresh.data(), false); }), OVDB_INVALIDBLOBHANDLE);
  EXPECT_EQ(ErrorOf([&] { c->GetBlobSize(kMemo, fresh.data(), false); }), OVDB_INVALIDBLOBHANDLE);
  EXPECT_EQ(ErrorOf([&] { c->GetBlobBuffer(5); }), OVDB_INVALIDBLOBHANDLE);
  EXPECT_NE(ErrorOf([&] { c->OpenBlob(1, fresh.data(), false, false, kRead); }), 0);  // not a BLOB column
}

// The write-back compresses into a copy: the buffer keeps the plain bytes.
TEST_F(CursorBlobsTest, AnOpenBufferStaysPlainAfterTheWrite) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = Create(db, 6);
  std::vector<uint8_t> record(c->GetRecordSize(), 0);
  // 5000 bytes at level 6 span several blocks when plain, so compressed bytes left in the buffer
  // would show in the comparison below.
  const std::vector<uint8_t> data = Pattern(5000, 1);
  c->OpenBlob(kMemo, record.data(), false, false, kWrite);
  c->WriteBlob(kMemo, record.data(), false, 0, 5000, data.data());
  c->AssignBlobStamps(record.data(), false);
  EXPECT_TRUE(c->WriteBlobs());
  std::vector<uint8_t> got(5000);
  ASSERT_EQ(c->ReadBlob(kMemo, record.data(), false, 0, 5000, got.data()), 5000);
  EXPECT_EQ(got, data);
  // Overwrites 3 bytes inside the data of a buffer that has already been written once. The size
  // stays 5000, and the buffer must count as changed again for the second write to store it.
  c->WriteBlob(kMemo, record.data(), false, 10, 3, "XYZ");
  std::vector<uint8_t> want = data;
  std::memcpy(want.data() + 10, "XYZ", 3);
  ASSERT_EQ(c->GetBlobSize(kMemo, record.data(), false), 5000);
  // Runs the write steps by hand and frees the buffer, so the Append that follows finds nothing
  // open and stores the reference already in the record.
  c->AssignBlobStamps(record.data(), false);
  c->WriteBlobs();
  c->UpdateBlobReferences(record.data(), false, false);
  c->FreeAllBlobs(true);
  Append(*c, record);
  EXPECT_EQ(ReadAll(*c, record), want);
}

TEST_F(CursorBlobsTest, AnotherSessionsChangeIsReloaded) {
  TTestCursorDatabase& db = NewDatabase();
  // Not exclusive, since the reader below opens the same table while the writer keeps it open.
  auto writer = Create(db, 0, 512, false);
  std::vector<uint8_t> record(writer->GetRecordSize(), 0);
  writer->OpenBlob(kMemo, record.data(), false, false, kWrite);
  writer->WriteBlob(kMemo, record.data(), false, 0, 3, "old");
  // The text so far lives in the writer's buffer; the lock is needed from here, where Append
  // writes to the shared files.
  writer->TableManager()->WriteLockRefresh();
  const int32_t n = Append(*writer, record);
  writer->TableManager()->FlushBuffers({});
  writer->TableManager()->WriteUnlock();

  // A second database object on the same directory acts as the other session.
  TTestCursorDatabase& other = NewDatabase();
  auto reader = OpenOn(other);
  std::vector<uint8_t> seen(reader->GetRecordSize());
  ASSERT_EQ(reader->GetNextRecord(seen.data()), 0);
  // 2000 bytes against the 3 of "old": the reader cannot answer from the size or the single block
  // it might expect.
  const std::vector<uint8_t> longer = Pattern(2000, 9);
  ModifyMemo(*writer, n, longer);
  // The reader's record still names the old stamp: the open reloads and
  // updates the record buffer.
  std::vector<uint8_t> mine = seen;
  EXPECT_EQ(reader->OpenBlob(kMemo, mine.data(), false, false, kRead), 2000);
  std::vector<uint8_t> got(2000);
  reader->ReadBlob(kMemo, mine.data(), false, 0, 2000, got.data());
  EXPECT_EQ(got, longer);
  reader->FreeBlob(kMemo, mine.data(), false);
  // The stamp lies behind the 4-byte reference, at byte 57. "seen" was copied before the open and
  // keeps the old stamp, which the deletion case below relies on.
  EXPECT_NE(std::memcmp(mine.data() + 25 + 22 + 5 + 5, seen.data() + 25 + 22 + 5 + 5, 4), 0) << "stamp taken over";

  // The owner deleted meanwhile: 8708.
  writer->TableManager()->WriteLockRefresh();
  TOVDBBuffer* slot = nullptr;
  while (!writer->GetRecordSlot(n, false, false, slot, 0)) {
  }
  // Frees the slot directly, under the write lock, so the reader's copy now names a record that is
  // gone.
  writer->FreeRecordSlot(*slot);
  writer->ReleaseRecordSlot(slot);
  writer->TableManager()->FlushBuffers({});
  writer->TableManager()->WriteUnlock();
  EXPECT_EQ(ErrorOf([&] { reader->OpenBlob(kMemo, seen.data(), false, false, kRead); }), OVDB_KEYORRECDELETED);
  // A failed open leaves no buffer behind.
  EXPECT_EQ(reader->OpenBlobCount(), 0);
}

TEST_F(CursorBlobsTest, DamagedChainsAndDataGiveTheEnginesErrors) {
  // One kind of damage: the compression level of the table, the edit made to the closed BLOB file,
  // and the error the next open must give.
  struct Case {
    const char* what;
    uint8_t level;
    std::function<void(std::fstream&)> damage;
    uint16_t code;
  };
  // Block n of the file at 512 + (n - 1) * 512: prior (4), next (4), used (2), ...
  auto putInt = [](std::fstream& f, long at, int32_t v) {
    // Overwrites 4 bytes in place. With blocks starting at 512, the next link of block 1 is at 516
    // and that of block 2 at 512 + 512 + 4 = 1028.
    f.seekp(at);
    f.write(reinterpret_cast<const char*>(&v), 4);
  };
  // Block 2 pointing back to 1 would never end, and 999 is beyond the file: both count as
  // corruption. A 0 in block 2 is a valid end, but just 2 * 494 = 988 of the 1500 bytes have been
  // read by then, hence the different code. The last case leaves the links alone and spoils the
  // data behind the 18-byte block header, so the failure comes from decompression.
  const Case cases[] = {
      {"a chain that loops", 0, [&](std::fstream& f) { putInt(f, 512 + 512 + 4, 1); }, OVDB_MEMOCORRUPT},
      {"a link outside the file", 0, [&](std::fstream& f) { putInt(f, 512 + 4, 999); }, OVDB_MEMOCORRUPT},
      {"a chain cut short", 0, [&](std::fstream& f) { putInt(f, 512 + 512 + 4, 0); }, OVDB_ENDOFBLOB},
      {"compressed bytes damaged", 6,
       [&](std::fstream& f) {
         f.seekp(512 + 18 + 2);
         f.write("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
       },
       OVDB_UNCOMPRESS},
  };
  for (const Case& k : cases) {
    {
      TTestCursorDatabase& db = NewDatabase();
      auto c = Create(db, k.level);
      std::vector<uint8_t> record(c->GetRecordSize(), 0);
      c->OpenBlob(kMemo, record.data(), false, false, kWrite);
      const std::vector<uint8_t> data = Pattern(1500, 4);  // three blocks plain
      c->WriteBlob(kMemo, record.data(), false, 0, 1500, data.data());
      Append(*c, record);
      // Closes the cursor and database before the file is edited, so that the bytes are on disk
      // and the next open reads them from there, not from a buffer in memory.
      c.reset();
      databases_.clear();
    }
    {
      // Opening for both input and output keeps the existing content; output alone would empty the
      // file. The block closes the stream before the table is opened again.
      std::fstream f(Path("t.blb"), std::ios::in | std::ios::out | std::ios::binary);
      k.damage(f);
    }
    TTestCursorDatabase& db = NewDatabase();
    auto c = OpenOn(db);
    std::vector<uint8_t> record(c->GetRecordSize());
    ASSERT_EQ(c->GetNextRecord(record.data()), 0);
    // The error comes from OpenBlob, before a read is asked for, since the open already loads the
    // whole BLOB.
    EXPECT_EQ(ErrorOf([&] { c->OpenBlob(kMemo, record.data(), false, false, kRead); }), k.code) << k.what;
    EXPECT_EQ(c->OpenBlobCount(), 0) << k.what;
    c.reset();
    databases_.clear();
  }
}

}  // namespace
}  // namespace ov::dbengine

namespace ov::dbengine {
namespace {

// Reads the memo as text through the caller's own record, unlike ReadAll, which works on a copy; a
// reference updated by the open therefore stays in the record.
std::string Text(TOVDBCursor& c, uint8_t* record) {
  const int32_t size = c.OpenBlob(kMemo, record, false, false, kRead);
  std::string s(static_cast<size_t>(size), '\0');
  c.ReadBlob(kMemo, record, false, 0, size, s.data());
  c.FreeBlob(kMemo, record, false);
  return s;
}

// Leaves the buffer open: the append or modify that follows writes it. With releaseAfterWrite the
// buffer goes away with that write, otherwise the caller has to free it, for example with
// FreeUnchangedBlobs.
void SetText(TOVDBCursor& c, uint8_t* record, const std::string& s, bool releaseAfterWrite = false) {
  c.OpenBlob(kMemo, record, false, releaseAfterWrite, kWrite);
  c.TruncateBlob(kMemo, record, false, 0);
  c.WriteBlob(kMemo, record, false, 0, static_cast<int32_t>(s.size()), s.data());
}

// The BLOB steps of append, modify and delete, and of the record copy.
TEST_F(CursorBlobsTest, RecordChangesWriteTheirBlobs) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = Create(db, 6);
  std::vector<uint8_t> r(c->GetRecordSize(), 0);
  c->InitRecord(r.data());
  const std::string first(3000, 'f');
  SetText(*c, r.data(), first, true);
  c->AppendRecord(r.data(), {});
  EXPECT_EQ(c->OpenBlobCount(), 0) << "a release-after-write buffer goes with the write";
  std::vector<uint8_t> cur(c->GetRecordSize());
  ASSERT_EQ(c->GetCurrentRecord(cur.data()), 0);
  EXPECT_EQ(Text(*c, cur.data()), first);

  // Modify: the new text replaces the old one in the same chain.
  ASSERT_EQ(c->GetCurrentRecord(cur.data(), true), 0);
  // Taken before SetText, because the open replaces the reference with a negative buffer number.
  const int32_t firstBlock = MemoRef(cur.data());
  SetText(*c, cur.data(), "second");
  c->ModifyRecord(cur.data(), {});
  // This buffer was opened without release-after-write, so it is still open after the modify and
  // is closed here.
  c->FreeUnchangedBlobs(cur.data());
  EXPECT_EQ(c->OpenBlobCount(), 0);
  ASSERT_EQ(c->GetCurrentRecord(cur.data()), 0);
  EXPECT_EQ(MemoRef(cur.data()), firstBlock);
  EXPECT_EQ(Text(*c, cur.data()), "second");

  // A copy of the record owns a copy of the BLOB.
  std::vector<uint8_t> copy(c->GetRecordSize());
  ASSERT_EQ(c->CloneCurrentRecord(copy.data()), 0);
  EXPECT_LT(MemoRef(copy.data()), 0) << "an open buffer";
  // The clone's buffer already holds the 6 bytes of "second", before the copy is stored.
  EXPECT_EQ(c->GetBlobSize(kMemo, copy.data(), false), 6);
  c->AppendRecord(copy.data(), {});
  c->FreeUnchangedBlobs(copy.data());
  ASSERT_EQ(c->GetCurrentRecord(copy.data()), 0);
  // A different first block shows that the two rows do not share a chain; otherwise deleting the
  // copy below would empty the first row's text as well.
  EXPECT_NE(MemoRef(copy.data()), firstBlock);
  EXPECT_EQ(Text(*c, copy.data()), "second");

  // Delete empties the BLOB; its blocks stay with the slot, and the next
  // record in the slot writes over them instead of growing the file.
  c->DeleteRecord(copy.data(), true);
  EXPECT_EQ(c->OpenBlobCount(), 0);
  // Counted after the delete, so that an equal count after the next append shows the blocks being
  // used again.
  const int32_t blocks = c->GetBlobBlockCount();
  std::vector<uint8_t> again(c->GetRecordSize(), 0);
  c->InitRecord(again.data());
  SetText(*c, again.data(), "third", true);
  c->AppendRecord(again.data(), {});
  EXPECT_EQ(c->GetBlobBlockCount(), blocks);
  ASSERT_EQ(c->GetCurrentRecord(again.data()), 0);
  EXPECT_EQ(Text(*c, again.data()), "third");
  c->SetToBegin();
  ASSERT_EQ(c->GetNextRecord(cur.data()), 0);
  EXPECT_EQ(Text(*c, cur.data()), "second") << "the first row keeps its own BLOB";
}

// PutField without a value lets go of the column's open buffer, however it
// was opened: the null is what the append or modify stores, and no data of
// the buffer reaches the BLOB file.
TEST_F(CursorBlobsTest, ANullPutReleasesTheOpenBuffer) {
  // One way the buffer can be open when the null arrives; each case runs against the same table,
  // one after the other.
  struct Case {
    const char* what;
    bool modify;    // else a new record is appended
    uint8_t mode;   // of the open
    int opens;
  };
  const Case cases[] = {{"append, written", false, kWrite, 1},  {"append, opened twice", false, kWrite, 2},
                        {"modify, written", true, kWrite, 1},   {"modify, opened twice", true, kWrite, 2},
                        {"modify, read only", true, kRead, 1}};
  TTestCursorDatabase& db = NewDatabase();
  auto c = Create(db, 0);
  std::vector<uint8_t> r(c->GetRecordSize(), 0);
  c->InitRecord(r.data());
  SetText(*c, r.data(), "stored", true);
  c->AppendRecord(r.data(), {});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<uint8_t> rec(c->GetRecordSize(), 0);
    if (k.modify) {
      c->SetToBegin();
      ASSERT_EQ(c->GetNextRecord(rec.data()), 0);
      ASSERT_EQ(c->GetCurrentRecord(rec.data(), true), 0);
    } else {
      c->InitRecord(rec.data());
    }
    const int32_t opened = MemoRef(rec.data());
    // Repeated opens raise the count of one buffer, so a single buffer is expected even for two
    // opens.
    for (int i = 0; i < k.opens; ++i) c->OpenBlob(kMemo, rec.data(), false, false, k.mode);
    // In the read-only case this write has no effect; in the others it makes the buffer differ
    // from what is stored.
    c->WriteBlob(kMemo, rec.data(), false, 0, 11, "new content");
    ASSERT_EQ(c->OpenBlobCount(), 1);
    const int32_t blocks = c->GetBlobBlockCount();
    // The third argument makes the value null, so no data pointer is needed. One call closes the
    // buffer even when it was opened twice, where FreeBlob would have to be called twice.
    c->PutField(kMemo, rec.data(), true, false, nullptr);
    EXPECT_EQ(c->OpenBlobCount(), 0);
    EXPECT_EQ(MemoRef(rec.data()), opened) << "the reference it was opened from";
    if (k.modify)
      c->ModifyRecord(rec.data(), {});
    else
      c->AppendRecord(rec.data(), {});
    EXPECT_EQ(c->OpenBlobCount(), 0);
    // The block count was taken before the null, so a buffer that was written after all would show
    // as growth in the append cases.
    EXPECT_EQ(c->GetBlobBlockCount(), blocks);
    std::vector<uint8_t> cur(c->GetRecordSize());
    ASSERT_EQ(c->GetCurrentRecord(cur.data()), 0);
    bool isNull = false;
    // Asks for the null flag alone; without a target no value is copied.
    c->GetField(kMemo, cur.data(), isNull, nullptr);
    EXPECT_TRUE(isNull);
    EXPECT_NE(Text(*c, cur.data()), "new content");
  }
}

// A buffer left open on another record takes no part in a change.
TEST_F(CursorBlobsTest, ABufferOpenOnAnotherRecordStaysOutOfAnAppend) {
  TTestCursorDatabase& db = NewDatabase();
  auto c = Create(db, 0);
  std::vector<uint8_t> a(c->GetRecordSize(), 0);
  c->InitRecord(a.data());
  SetText(*c, a.data(), "row a", true);
  c->AppendRecord(a.data(), {});
  ASSERT_EQ(c->GetCurrentRecord(a.data()), 0);
  // Text opens and frees, so the BLOB is closed again before the open that is meant to stay.
  ASSERT_EQ(Text(*c, a.data()), "row a");
  c->OpenBlob(kMemo, a.data(), false, false, kRead);  // left open on row a
  std::vector<uint8_t> b(c->GetRecordSize(), 0);
  c->InitRecord(b.data());
  c->AppendRecord(b.data(), {});
  ASSERT_EQ(c->GetCurrentRecord(b.data()), 0);
  EXPECT_EQ(b[25 + 22 + 5], 0) << "row b's BLOB stays null";
  // The append must pass over the open buffer: taking it for its own would give row b the
  // reference of row a, and two rows would then own one chain.
  EXPECT_EQ(MemoRef(b.data()), 0) << "row b does not share row a's chain";
  // Row a's buffer has survived the append, and its record can still free it.
  c->FreeBlob(kMemo, a.data(), false);
}

}  // namespace
}  // namespace ov::dbengine
