// The BLOB file against the fixture a script wrote from the layout: its
// header and the blocks of one chain byte for byte, damaged chains, the free
// chain, the header checks; and open BLOB buffers.
#include "dbengine/core/storage/blob_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/storage/blob_buffer.h"
#include "dbengine/core/engine/engine_manager.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;

// A block is 512 bytes with an 18-byte header in front of its data, so it holds at most 494 bytes,
// the figure the tests below count with.
constexpr int32_t kBlock = 512;

std::string Fixture(const std::string& name = "orders.blb") {
  return test::ReadFile(std::string(OV_TABLE_FIXTURES) + "/" + name);
}

// The memo of the fixture's record 1 as stored: zlib data, since its column
// compresses, of three blocks' worth.
std::vector<uint8_t> Stored() {
  const std::string b = Fixture("note.zlib");
  return std::vector<uint8_t>(b.begin(), b.end());
}
int32_t StoredSize() { return static_cast<int32_t>(Stored().size()); }

// Offset of a field of block n's header.
size_t BlockAt(int n, size_t field) { return 512 + static_cast<size_t>(n - 1) * kBlock + field; }

// Overwrites four bytes in place, in the machine's own byte order, and never grows the string: at
// + 4 must lie within b.
void PutInt32(std::string& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }

class BlobFileTest : public ::testing::Test {
 protected:
  // Each call starts again from the untouched fixture and overwrites the copy in the temporary
  // directory, so the damage of one case does not carry over into the next.
  void Install(const std::function<void(std::string&)>& patch = nullptr) {
    std::string bytes = Fixture();
    if (patch) patch(bytes);
    test::WriteFile(tmp_ / "orders.blb", bytes);
  }
  // The block size comes from the caller and must be set before Open, which checks it along with
  // the header.
  void Open(TOVDBBlobFile& f) {
    f.FileName = tmp_ / "orders.blb";
    f.BlockSize = kBlock;
    f.Open();
  }
  // A new file holding the stored memo from block 1.
  void CreateWithMemo(TOVDBBlobFile& f) {
    f.FileName = tmp_ / "new.blb";
    f.BlockSize = kBlock;
    f.CreateFile();
    const std::vector<uint8_t> data = Stored();
    int32_t first = 0;
    // first goes in as 0, meaning no chain yet, and comes back as the number of the block the
    // chain starts at. The stamp 1 is the one the fixture carries; another would spoil the byte
    // comparison with it.
    ASSERT_TRUE(f.WriteChain(&cursor_, first, 1, data.data(), StoredSize()));
    EXPECT_EQ(first, 1);
  }

  // Declared first, so it is built before the table and the cursor and destroyed after them.
  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  test::TTestTable table_;
  test::TTestCursor cursor_;
};

TEST_F(BlobFileTest, TheStoredMemoFillsTwoBlocksAndPartOfAThird) {
  TOVDBBlobFile f(&table_);
  // Sizes from 989 to 1482 bytes need exactly three blocks; the block numbers and links expected
  // in the other chain tests rest on this.
  ASSERT_GT(StoredSize(), 2 * 494);
  ASSERT_LE(StoredSize(), 3 * 494);
  CreateWithMemo(f);
  EXPECT_EQ(f.BufferCount(), 3);
  const std::vector<int32_t> used = {494, 494, StoredSize() - 2 * 494};
  for (int n = 1; n <= 3; ++n) {
    auto* b = static_cast<TOVDBBlock*>(f.CachedBuffer(n));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->UsedBytes(), used[n - 1]);
    // Only the first block of a chain carries the size of the whole BLOB; the later ones hold 0
    // there.
    EXPECT_EQ(b->BlobSize(), n == 1 ? StoredSize() : 0);
    EXPECT_EQ(b->PriorBlock(), n - 1);
    EXPECT_EQ(b->NextBlock(), n < 3 ? n + 1 : 0);
  }
  // The blocks and the header are written separately, and both must be on disk before the file is
  // compared with the fixture.
  f.FlushWrites();
  f.WriteHeader(true);
  f.Close();
  // The same bytes as the script's reading of the layout.
  EXPECT_EQ(test::FirstDifference(test::ReadFile(tmp_ / "new.blb"), Fixture()), -1);
}

// A block changed since its last write, taken back by a savepoint: its
// links and sizes go back with its bytes.
TEST_F(BlobFileTest, ASavepointTakesBackABlockNotYetWritten) {
  TOVDBBlobFile f(&table_);
  CreateWithMemo(f);
  const std::vector<uint8_t> data = Stored();
  // CreateWithMemo does not flush, so the contents of block 1 that the rollback must restore exist
  // only in memory and cannot be read back from the file.
  f.BeginSavepoint();
  TOVDBBuffer* b = nullptr;
  ASSERT_TRUE(f.GetBuffer(&cursor_, 0, b, kDirectionNone, false, 1));
  auto* block = static_cast<TOVDBBlock*>(b);
  block->SetNextBlock(0);
  block->SetBlobSize(7);
  block->SetUsedBytes(7);
  f.ReleaseBuffer(b);
  f.RollbackSavepoint();
  // Looked up afresh, since the earlier pointer was given up with ReleaseBuffer and the rollback
  // came after that.
  block = static_cast<TOVDBBlock*>(f.CachedBuffer(1));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->NextBlock(), 2);
  EXPECT_EQ(block->BlobSize(), StoredSize());
  EXPECT_EQ(block->UsedBytes(), 494);
  EXPECT_EQ(block->DataSize(), 494);
  EXPECT_EQ(std::memcmp(block->Data(), data.data(), 494), 0);
}

TEST_F(BlobFileTest, ReadsTheFixtureChain) {
  Install();
  TOVDBBlobFile f(&table_);
  Open(f);
  EXPECT_EQ(f.BufferCount(), 3);
  // With no free block to reuse, the answer is the number that follows the last of the three
  // blocks.
  EXPECT_EQ(f.FirstFreeOrNextBlock(), 4);
  std::vector<uint8_t> stored;
  int32_t change = 0;
  cursor_.blobBlocks = 3;
  ASSERT_TRUE(f.ReadChain(&cursor_, 1, stored, change));
  EXPECT_EQ(stored, Stored());
  // ReadChain hands back the stamp stored with the chain, here the 1 that CreateWithMemo also
  // writes.
  EXPECT_EQ(change, 1);
  EXPECT_NO_THROW(f.VerifyHeader());
  EXPECT_TRUE(f.CheckHeader(&cursor_, true));

  // The column compresses at level 6: the chain expands to the memo.
  TOVDBFieldDescriptor column{};
  column.Compression = 6;
  TOVDBBlobBuffer memo(nullptr);
  memo.Column = &column;
  memo.Data = stored;
  memo.Decompress();
  EXPECT_EQ(std::string(memo.Data.begin(), memo.Data.end()), Fixture("note.txt"));
}

TEST_F(BlobFileTest, DamagedChainsGiveTheirErrors) {
  // Each patch breaks one rule of the chain. Bytes FF 01 make a used count of 511, above the 494
  // that fit. Ending the chain at block 2 leaves 988 bytes, fewer than the recorded size, which is
  // a premature end and not corruption. Cutting the file at offset 1536 removes block 3 while the
  // header still counts it, so the read itself fails.
  struct Case {
    const char* what;
    std::function<void(std::string&)> patch;
    uint16_t code;
  } cases[] = {
      {"a chain that loops back", [](std::string& b) { PutInt32(b, BlockAt(2, 4), 1); }, OVDB_MEMOCORRUPT},
      {"a link that skips a block",
       [](std::string& b) {
         PutInt32(b, BlockAt(1, 4), 3);  // 1 -> 3, but 3 says its prior is 2
       },
       OVDB_MEMOCORRUPT},
      {"a link outside the file", [](std::string& b) { PutInt32(b, BlockAt(2, 4), 9); }, OVDB_MEMOCORRUPT},
      {"a chain shorter than its size", [](std::string& b) { PutInt32(b, BlockAt(2, 4), 0); }, OVDB_ENDOFBLOB},
      {"a block fuller than it can be", [](std::string& b) { b[BlockAt(1, 8)] = '\xFF'; b[BlockAt(1, 9)] = 0x01; },
       OVDB_MEMOCORRUPT},
      {"a middle block not full", [](std::string& b) { b[BlockAt(2, 8)] = 100; b[BlockAt(2, 9)] = 0; },
       OVDB_MEMOCORRUPT},
      {"a size beyond the file", [](std::string& b) { PutInt32(b, BlockAt(1, 14), 2000000000); }, OVDB_MEMOCORRUPT},
      {"a file cut inside the chain", [](std::string& b) { b.resize(BlockAt(3, 0)); }, OVDB_READERR},
  };
  for (const Case& c : cases) {
    Install(c.patch);
    TOVDBBlobFile f(&table_);
    // Open accepts all of these files, for it does not walk the chains; the damage comes to light
    // in ReadChain.
    Open(f);
    std::vector<uint8_t> stored;
    int32_t change = 0;
    std::string text;
    EXPECT_EQ(ErrorOf([&] { f.ReadChain(&cursor_, 1, stored, change); }, &text), c.code) << c.what;
    if (c.code == OVDB_MEMOCORRUPT) {
      EXPECT_EQ(text, "BLOB block buffers corrupt in the table 'orders'") << c.what;
    }
  }
}

TEST_F(BlobFileTest, RewritingReusesTheChainAndTakesFreeBlocksFirst) {
  Install([](std::string& b) {
    // Blocks 2 and 3 are free (3 -> 2); the BLOB is block 1 alone.
    PutInt32(b, 25, 3);
    // Block 1 becomes a complete BLOB of 10 bytes: no next block, and a used count equal to the
    // total size.
    PutInt32(b, BlockAt(1, 4), 0);
    b[BlockAt(1, 8)] = 10;
    b[BlockAt(1, 9)] = 0;
    PutInt32(b, BlockAt(1, 14), 10);
    // A free block keeps 0 as its prior and uses its next link for the free chain, which ends at
    // 0.
    PutInt32(b, BlockAt(3, 0), 0);
    PutInt32(b, BlockAt(3, 4), 2);
    PutInt32(b, BlockAt(2, 0), 0);
    PutInt32(b, BlockAt(2, 4), 0);
  });
  TOVDBBlobFile f(&table_);
  Open(f);
  const std::vector<uint8_t> data = Stored();
  int32_t first = 1;
  // Block 1 is kept, then blocks come off the head of the free chain, 3 before 2, so the BLOB runs
  // 1, 3, 2 and the free chain ends up empty.
  ASSERT_TRUE(f.WriteChain(&cursor_, first, 7, data.data(), StoredSize()));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(f.BufferCount(), 3) << "the file did not grow";
  // The plus sign makes a copy of the value. The field lies at the odd offset 25, and the macro
  // would otherwise bind a reference to it.
  EXPECT_EQ(+f.Header().FirstFreeBlock, 0);
  EXPECT_EQ(static_cast<TOVDBBlock*>(f.CachedBuffer(1))->NextBlock(), 3);
  EXPECT_EQ(static_cast<TOVDBBlock*>(f.CachedBuffer(3))->NextBlock(), 2);
  std::vector<uint8_t> back;
  int32_t change = 0;
  ASSERT_TRUE(f.ReadChain(&cursor_, 1, back, change));
  EXPECT_EQ(back, data);
  EXPECT_EQ(change, 7);
  // An emptied BLOB keeps its first block, with size 0 and the new stamp.
  ASSERT_TRUE(f.WriteChain(&cursor_, first, 8, nullptr, 0));
  ASSERT_TRUE(f.ReadChain(&cursor_, 1, back, change));
  EXPECT_TRUE(back.empty());
  EXPECT_EQ(change, 8);
}

TEST_F(BlobFileTest, BlockDataStaysInsideTheBlock) {
  TOVDBBlobFile f(&table_);
  f.FileName = tmp_ / "b.blb";
  f.BlockSize = kBlock;
  f.CreateFile();
  TOVDBBlock* b = nullptr;
  ASSERT_TRUE(f.TakeBlock(&cursor_, b));
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // 490 + 4 is 494, so the write ends exactly at the block's capacity and raises the used count to
  // it.
  EXPECT_EQ(b->WriteBlockData(490, 4, bytes), 4);
  EXPECT_EQ(b->UsedBytes(), 494);
  uint8_t out[8] = {};
  // A read is cut off at the used bytes: from 492 only two of the eight are left, the 3 and the 4
  // written above. Starting at 494 gives 0 bytes and no error.
  EXPECT_EQ(b->ReadBlockData(492, 8, out), 2);
  EXPECT_EQ(out[1], 4);
  EXPECT_EQ(b->ReadBlockData(494, 8, out), 0);
  // Here 491 + 4 is 495, one byte too many, and a write is refused, not shortened.
  EXPECT_EQ(ErrorOf([&] { b->WriteBlockData(491, 4, bytes); }), OVDB_INVALIDBLOBLEN);
  // A count above a block's capacity is an error even for a read. The check must come before the
  // copy, as out has room for only 8 bytes.
  EXPECT_EQ(ErrorOf([&] { b->ReadBlockData(0, 495, out); }), OVDB_INVALIDBLOBLEN);
  const bool before = b->Modified;
  // Setting a link to the value it already has must not mark the block as changed.
  b->SetNextBlock(b->NextBlock());
  EXPECT_EQ(b->Modified, before);
  f.ReleaseBuffer(b);
}

TEST_F(BlobFileTest, HeaderChecks) {
  // Seven stray bytes make the file 2055 long, so what follows the 512-byte header is no whole
  // number of blocks.
  Install([](std::string& b) { b.append(7, 'x'); });
  TOVDBBlobFile f(&table_);
  Open(f);
  // With true the check only reports, which is why the next call, with false, still finds the
  // fault and repairs it.
  EXPECT_FALSE(f.CheckHeader(&cursor_, true));
  EXPECT_EQ(cursor_.lines, std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries"});
  cursor_.lines.clear();
  EXPECT_FALSE(f.CheckHeader(&cursor_, false));
  EXPECT_EQ(cursor_.lines,
            std::vector<std::string>{"BLOB blocks not aligned on even block size boundaries, error fixed"});
  // The repair cuts the tail off, leaving the header and three blocks, 4 times 512.
  EXPECT_EQ(f.GetFileSize(), 2048);
  // The same path is overwritten next, so this file object has to let go of it first.
  f.Close();

  Install([](std::string& b) {
    PutInt32(b, 29, 6);  // NextBlockNumber
    PutInt32(b, 25, 5);  // FirstFreeBlock
  });
  TOVDBBlobFile g(&table_);
  Open(g);
  EXPECT_NO_THROW(g.VerifyHeader()) << "5 lies below the claimed block count";
  cursor_.lines.clear();
  // The order matters: the next block number 6 claims five blocks, and only once the count is
  // corrected to 3 does the free pointer 5 fall outside the file and get reset to 0.
  EXPECT_FALSE(g.CheckHeader(&cursor_, false));
  EXPECT_EQ(cursor_.lines, (std::vector<std::string>{"Physical BLOB block count not correct, error fixed",
                                                     "Invalid free BLOB block pointer in header, error fixed"}));
  EXPECT_EQ(g.BufferCount(), 3);
  EXPECT_EQ(+g.Header().FirstFreeBlock, 0);
  EXPECT_TRUE(g.HeaderChanged());
  // Block 4 is one past the last of the three, the nearest value that VerifyHeader must reject.
  g.SetFirstFreeBlock(4);
  EXPECT_EQ(ErrorOf([&] { g.VerifyHeader(); }), OVDB_HEADERCORRUPT);
}

TEST_F(BlobFileTest, OpeningChecksVersionSignatureAndGeometry) {
  // The version is the byte at offset 8, and 6 is the one accepted: 5 is reported as an old
  // version, while 7 counts as a bad signature. The case with block size 32 leaves the file
  // intact, so the caller's value alone causes the failure.
  struct Case {
    const char* what;
    std::function<void(std::string&)> patch;
    int32_t blockSize;
    uint16_t code;
  } cases[] = {
      {"version 5", [](std::string& b) { b[8] = 5; }, kBlock, OVDB_OLDVERSION},
      {"version 7", [](std::string& b) { b[8] = 7; }, kBlock, OVDB_BADSIGNATURE},
      {"another signature", [](std::string& b) { b[20] ^= 0x40; }, kBlock, OVDB_BADSIGNATURE},
      {"a block size below 64", nullptr, 32, OVDB_HEADERCORRUPT},
      {"no block count", [](std::string& b) { PutInt32(b, 29, 0); }, kBlock, OVDB_HEADERCORRUPT},
  };
  for (const Case& c : cases) {
    Install(c.patch);
    TOVDBBlobFile f(&table_);
    f.FileName = tmp_ / "orders.blb";
    f.BlockSize = c.blockSize;
    EXPECT_EQ(ErrorOf([&] { f.Open(); }), c.code) << c.what;
    // A failed Open must not leave the file marked as open.
    EXPECT_FALSE(f.Opened()) << c.what;
  }
}

TEST_F(BlobFileTest, EncryptedBlocksAndHeaderReadBack) {
  // The password belongs to the table, so it is set before the file is created, and the second
  // file object below deciphers with it through the same table.
  table_.UsePassword("secret");
  const std::vector<uint8_t> data = Stored();
  {
    TOVDBBlobFile f(&table_);
    f.FileName = tmp_ / "s.blb";
    f.BlockSize = kBlock;
    f.CreateFile();
    int32_t first = 0;
    ASSERT_TRUE(f.WriteChain(&cursor_, first, 3, data.data(), StoredSize()));
    f.FlushWrites();
    f.WriteHeader(true);
  }
  // The first file object is gone by now; what follows works from the bytes on disk and not from
  // its cached blocks.
  const std::string bytes = test::ReadFile(tmp_ / "s.blb");
  EXPECT_NE(bytes[8], 6) << "the header is enciphered";
  // The first 16 stored bytes must not appear in the file in plain form.
  EXPECT_EQ(bytes.find(std::string(reinterpret_cast<const char*>(data.data()), 16)), std::string::npos);
  TOVDBBlobFile f(&table_);
  f.FileName = tmp_ / "s.blb";
  f.BlockSize = kBlock;
  f.Open();
  std::vector<uint8_t> back;
  int32_t change = 0;
  ASSERT_TRUE(f.ReadChain(&cursor_, 1, back, change));
  EXPECT_EQ(back, data);
}

// ---- Open BLOB buffers ----

TEST(BlobBuffer, SizesCopiesAndOpenCounts) {
  TOVDBEngineManager engine;
  TOVDBBlobBuffer b(nullptr);
  b.SetSize(0);
  EXPECT_FALSE(b.Modified) << "the same size changes nothing";
  b.SetSize(10);
  EXPECT_TRUE(b.Modified);
  EXPECT_EQ(b.Data, std::vector<uint8_t>(10, 0));
  b.Data[3] = 7;
  // The saved copy is separate from Data: shrinking the buffer to 4 afterwards leaves its 10 bytes
  // and the 7 at index 3 as they were.
  b.SaveCopy();
  b.SetSize(4);
  EXPECT_EQ(b.SavedSize(), 10);
  EXPECT_EQ(b.SavedData[3], 7);
  // The count stops at 0, so one close too many cannot make it negative and throw off later opens.
  b.DecOpenCount();
  EXPECT_EQ(b.OpenCount, 0);
  b.IncOpenCount();
  b.IncOpenCount();
  b.DecOpenCount();
  EXPECT_EQ(b.OpenCount, 1);
}

TEST(BlobBuffer, CompressedColumnsStoreTheZlibForm) {
  TOVDBEngineManager engine;
  TOVDBFieldDescriptor column{};
  column.Compression = 6;
  TOVDBBlobBuffer b(nullptr);
  b.Column = &column;
  const std::string memo(5000, 'm');
  b.Data.assign(memo.begin(), memo.end());
  b.Compress();
  // Stops the test before Data[0] is read from a buffer that could be empty.
  ASSERT_GT(b.Size(), 2);
  EXPECT_EQ(b.Data[0], 0x78) << "a zlib stream";
  EXPECT_LT(b.Size(), 100);
  b.Decompress();
  EXPECT_EQ(std::string(b.Data.begin(), b.Data.end()), memo);
  // These bytes are no zlib stream, so expanding them fails, and Data must be replaced only after
  // success.
  b.Data = {1, 2, 3};
  EXPECT_EQ(ErrorOf([&] { b.Decompress(); }), OVDB_UNCOMPRESS);
  EXPECT_EQ(b.Data, (std::vector<uint8_t>{1, 2, 3})) << "a failure keeps the data";
  // The buffer holds a pointer to the column, so the change takes effect at the next Compress.
  column.Compression = 0;
  b.Compress();
  EXPECT_EQ(b.Data, (std::vector<uint8_t>{1, 2, 3})) << "an uncompressed column stays plain";
}

TEST(BlobBuffer, AnEmptyBlobNeverReachesTheCompressor) {
  TOVDBEngineManager engine;
  int calls = 0;
  // Both hooks return their input unchanged and count the call, so the test sees whether they were
  // reached without depending on zlib.
  engine.Hooks.Compress = [&](const void* data, size_t length, int) {
    ++calls;
    return std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  };
  engine.Hooks.Decompress = [&](const void* data, size_t length) {
    ++calls;
    return std::vector<uint8_t>(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + length);
  };
  TOVDBFieldDescriptor column{};
  column.Compression = 9;
  TOVDBBlobBuffer b(nullptr);
  b.Column = &column;
  b.Compress();
  b.Decompress();
  EXPECT_EQ(calls, 0);
  // A single byte is enough to reach both hooks. This shows that the 0 above came from the empty
  // data and not from hooks that are never used.
  b.Data = {5};
  b.Compress();
  b.Decompress();
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ov::dbengine
