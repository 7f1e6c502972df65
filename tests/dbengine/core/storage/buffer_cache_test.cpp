// The buffer cache, through a table file of 16-byte units after a 64-byte
// header whose transfers are counted: probes, read-ahead, replacement with a
// dirty reserve, runs of writes.
#include "dbengine/core/storage/buffer_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/data_file.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::ErrorOf;

constexpr int32_t kUnit = 16;
constexpr int64_t kFirst = 64;

// A unit whose savepoint may keep its header alone, as index pages do: each
// write names the first byte it reaches.
class TTailUnit final : public TOVDBBuffer {
 public:
  using TOVDBBuffer::TOVDBBuffer;
  bool DefersSavepointImage() const override { return true; }
  void Write(int32_t at, uint8_t value, int32_t count = 1) {
    KeepBytesBelow(at);
    if (at + count > DataSize()) SetDataSize(at + count);
    std::memset(Data() + at, value, static_cast<size_t>(count));
    Modified = true;
  }
  // A counter's 4 bytes changed alone.
  void WriteWord(int32_t at, uint8_t value) {
    KeepWordAt(at);
    std::memset(Data() + at, value, 4);
    Modified = true;
  }
};

// Unit n holds 16 copies of the byte n on disk.
class TUnitFile final : public TOVDBBufferedFile {
 public:
  struct Transfer {
    bool write;
    int64_t offset;
    int32_t count;
    bool operator==(const Transfer&) const = default;
  };

  explicit TUnitFile(TOVDBFileTable* table) : TOVDBBufferedFile(table) {}

  std::unique_ptr<TOVDBBuffer> NewBuffer() override {
    if (tailUnits) return std::make_unique<TTailUnit>(*this);
    return std::make_unique<TOVDBBuffer>(*this);
  }
  [[noreturn]] void RaiseBuffersCorrupt() override { Raise(OVDB_FILECORRUPT); }
  void CheckCanGrow() override {}
  void IncBufferCount() override { ++count; }
  int32_t MaxBuffers() override { return maxBuffers; }
  int32_t DirtyReserveCount() override { return reserve; }
  int32_t BufferDiskSize() const override { return kUnit; }
  int32_t BufferDataSize() const override { return kUnit; }
  int64_t FirstBufferOffset() const override { return kFirst; }
  int32_t BufferCount() const override { return count; }
  int32_t ChangeCount() const override { return 0; }
  int32_t RecentProbeDepth() const override { return 2; }
  int32_t GrowthStep() const override { return 4; }
  int32_t ReadAheadCount(TOVDBFileCursor* cursor, int direction) override {
    return cursor ? cursor->RecordReadAheadCount(direction, 100) : 1;
  }
  void ReadHeader() override {}
  bool WriteHeader(bool) override { return false; }
  void MarkHeaderChanged() override {}
  void VerifyHeader() override {}
  bool CheckHeader(TOVDBFileCursor*, bool) override { return true; }
  bool ReadHeaderChanged() override { return false; }
  // The unit count is this file's header.
  void SaveHeaderState(std::vector<uint8_t>& state) const override { HeaderBytes(count, state); }
  void RestoreHeaderState(const std::vector<uint8_t>& state) override { TakeHeaderBytes(count, state); }

  // The instrument: every transfer of the cache passes these two slots.
  int32_t ReadAt(int64_t offset, void* buffer, int32_t n, bool shortAllowed) override {
    transfers.push_back({false, offset, n});
    return TOVDBBufferedFile::ReadAt(offset, buffer, n, shortAllowed);
  }
  void WriteAt(int64_t offset, const void* buffer, int32_t n) override {
    transfers.push_back({true, offset, n});
    if (failWrite > 0 && --failWrite == 0) Raise(OVDB_WRITEERR);  // a full device, say
    TOVDBBufferedFile::WriteAt(offset, buffer, n);
  }

  int32_t count = 0;
  int32_t maxBuffers = 8;
  int32_t reserve = 1;
  int failWrite = 0;  // the write that fails, counted from 1
  bool tailUnits = false;
  std::vector<Transfer> transfers;
};

class BufferCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string content(kFirst, 'H');
    for (int n = 1; n <= 20; ++n) content.append(kUnit, static_cast<char>(n));
    test::WriteFile(tmp_ / "units.dat", content);
    file_.FileName = tmp_ / "units.dat";
    file_.count = 20;
  }
  void Open(bool exclusive) {
    file_.Exclusive = exclusive;
    file_.Open();
    file_.transfers.clear();
  }
  TOVDBBuffer* Get(int32_t n, int direction = kDirectionNone, bool readAhead = false) {
    TOVDBBuffer* b = nullptr;
    EXPECT_TRUE(file_.GetBuffer(&cursor_, 0, b, direction, readAhead, n));
    return b;
  }
  // Fetch, change and release: the unit joins the write queue.
  void Change(int32_t n, uint8_t value) {
    TOVDBBuffer* b = Get(n);
    std::vector<uint8_t> data(kUnit, value);
    b->SetData(data.data());
    file_.ReleaseBuffer(b);
  }
  std::string OnDisk(int32_t n) { return test::ReadFile(tmp_ / "units.dat").substr(kFirst + (n - 1) * kUnit, kUnit); }
  // Unit n through a scan: its first byte, or -1 when the scan gives nothing.
  static int FirstByte(TOVDBUnitScan& scan, int32_t n) {
    const uint8_t* data = nullptr;
    int32_t size = 0;
    const bool read = scan.Read(n, data, size);
    EXPECT_TRUE(read) << n;
    EXPECT_EQ(size, kUnit) << n;
    return read && data ? data[0] : -1;
  }
  static bool Holds(const TOVDBBuffer* b, uint8_t value) {
    for (int i = 0; i < kUnit; ++i)
      if (b->Data()[i] != value) return false;
    return true;
  }
  // The file as new, shared, with a cache of MaxBuffers.
  void Reopen(int32_t maxBuffers) {
    file_.Close();
    SetUp();
    file_.maxBuffers = maxBuffers;
    Open(false);
  }
  // The cached units but Except, each checked to hold its own bytes.
  std::vector<int32_t> CachedUnits(int32_t except = 0) {
    std::vector<int32_t> cached;
    for (int32_t n = 1; n <= 20; ++n)
      if (n != except && file_.CachedBuffer(n)) {
        cached.push_back(n);
        EXPECT_TRUE(Holds(file_.CachedBuffer(n), static_cast<uint8_t>(n))) << n;
      }
    return cached;
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  test::TTestTable table_;
  test::TTestCursor cursor_;
  TUnitFile file_{&table_};
};

TEST_F(BufferCacheTest, AppendReadsNothingAndNumberZeroIsCorrupt) {
  Open(false);
  TOVDBBuffer* b = Get(21);
  EXPECT_EQ(file_.BufferCount(), 21);
  EXPECT_TRUE(Holds(b, 0));
  EXPECT_TRUE(file_.transfers.empty());
  EXPECT_EQ(b->PinCount, 1);
  file_.ReleaseBuffer(b);
  TOVDBBuffer* none = nullptr;
  std::string text;
  EXPECT_EQ(ErrorOf([&] { file_.GetBuffer(&cursor_, 0, none, 0, false, 0); }, &text), OVDB_FILECORRUPT);
  EXPECT_EQ(text, "Data record buffers corrupt in the table 'orders'");
  EXPECT_EQ(ErrorOf([&] { file_.GetBuffer(&cursor_, 0, none, 0, false, 23); }), OVDB_FILECORRUPT);
}

// A buffer grown one step at a time (an index page taking keys) keeps its
// bytes; every byte past its size reads zero once it grows again, also in
// the room it keeps ahead.
// The same for a buffer with a block of its own and for a record slot,
// whose first unit's worth of bytes lies in the object's block (kUnit here).
TEST_F(BufferCacheTest, AGrowingBufferKeepsItsBytesAndGrowsWithZeros) {
  const struct {
    const char* what;
    std::function<std::unique_ptr<TOVDBBuffer>()> make;
  } kinds[] = {
      {"own block", [&] { return std::make_unique<TOVDBBuffer>(file_, 0); }},
      {"record slot", [&] { return TOVDBRecordSlot::Make(file_); }},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.what);
    const std::unique_ptr<TOVDBBuffer> made = kind.make();
    TOVDBBuffer& b = *made;
    for (int32_t i = 0; i < b.DataSize(); ++i) ASSERT_EQ(b.Data()[i], 0) << "new, byte " << i;
    // Bytes written inline, dropped with the size and grown again: zeros.
    b.SetDataSize(kUnit);
    std::memset(b.Data(), 0x5a, static_cast<size_t>(kUnit));
    b.SetDataSize(0);
    b.SetDataSize(kUnit);
    for (int32_t i = 0; i < kUnit; ++i) ASSERT_EQ(b.Data()[i], 0) << "regrown, byte " << i;
    b.SetDataSize(0);
    std::vector<uint8_t> expected;
    for (int32_t size = 10; size <= 400; size += 10) {
      b.SetDataSize(size);
      for (int32_t i = size - 10; i < size; ++i) {
        EXPECT_EQ(b.Data()[i], 0) << "size " << size << " byte " << i;
        b.Data()[i] = static_cast<uint8_t>(i % 251 + 1);
        expected.push_back(b.Data()[i]);
      }
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), b.Data())) << "size " << size;
    }
    b.SetDataSize(5);
    b.SetDataSize(395);
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(b.Data()[i], expected[static_cast<size_t>(i)]);
    for (int32_t i = 5; i < 395; ++i) ASSERT_EQ(b.Data()[i], 0) << "byte " << i;
    b.SetDataSize(4000);
    for (int32_t i = 395; i < 4000; ++i) ASSERT_EQ(b.Data()[i], 0) << "byte " << i;
    // From a block of its own back to nothing and up again: zeros.
    b.SetDataSize(0);
    b.SetDataSize(kUnit);
    for (int32_t i = 0; i < kUnit; ++i) ASSERT_EQ(b.Data()[i], 0) << "after its own block, byte " << i;
  }
}

TEST_F(BufferCacheTest, RecentUnitsAreFoundWithoutReadingAndMoveToTheFront) {
  Open(false);
  for (int n : {5, 6, 7}) file_.ReleaseBuffer(Get(n));
  EXPECT_EQ(file_.transfers.size(), 3u);
  EXPECT_EQ(file_.RecencyOrder(), (std::vector<int32_t>{7, 6, 5}));
  file_.ReleaseBuffer(Get(5));  // beyond the probe depth of 2: found by halving
  EXPECT_EQ(file_.RecencyOrder(), (std::vector<int32_t>{5, 7, 6}));
  file_.ReleaseBuffer(Get(7));
  EXPECT_EQ(file_.RecencyOrder(), (std::vector<int32_t>{7, 5, 6}));
  EXPECT_EQ(file_.transfers.size(), 3u);
  EXPECT_EQ(cursor_.changeChecks, 6) << "only a miss asks whether the table changed, before and after its read";
}

TEST_F(BufferCacheTest, AChangedTableReturnsNoBuffer) {
  Open(false);
  cursor_.changed = true;
  TOVDBBuffer* b = nullptr;
  EXPECT_FALSE(file_.GetBuffer(&cursor_, 0, b, 0, false, 3));
  EXPECT_EQ(b, nullptr);
  EXPECT_TRUE(file_.transfers.empty());
  table_.strict = true;  // strict detection checks elsewhere, not on a miss
  EXPECT_TRUE(file_.GetBuffer(&cursor_, 0, b, 0, false, 3));
  file_.ReleaseBuffer(b);
}

TEST_F(BufferCacheTest, ForwardReadAheadKeepsAModifiedUnitInTheWindow) {
  Open(false);
  Change(3, 0xEE);
  file_.transfers.clear();
  cursor_.readAhead = 5;
  TOVDBBuffer* b = Get(1, kDirectionForward, true);
  ASSERT_EQ(file_.transfers.size(), 1u);
  EXPECT_EQ(file_.transfers[0], (TUnitFile::Transfer{false, kFirst, 5 * kUnit}));
  EXPECT_TRUE(Holds(b, 1));
  EXPECT_TRUE(Holds(file_.CachedBuffer(3), 0xEE)) << "the modified unit keeps its content";
  EXPECT_TRUE(file_.CachedBuffer(3)->Modified);
  for (int n : {2, 4, 5}) EXPECT_TRUE(Holds(file_.CachedBuffer(n), static_cast<uint8_t>(n)));
  EXPECT_EQ(file_.RecencyOrder().front(), 1) << "the asked unit ends most recently used";
  file_.ReleaseBuffer(b);
}

TEST_F(BufferCacheTest, ReadAheadStopsAtCachedNeighboursAndTheEnd) {
  Open(false);
  file_.ReleaseBuffer(Get(2));
  file_.ReleaseBuffer(Get(9));
  file_.transfers.clear();
  cursor_.readAhead = 10;
  // Cached units below and above: forward up to the one above.
  file_.ReleaseBuffer(Get(5, kDirectionForward, true));
  EXPECT_EQ(file_.transfers.back(), (TUnitFile::Transfer{false, kFirst + 4 * kUnit, 4 * kUnit}));
  // Backward down to the cached one below; the window ends with the asked unit.
  file_.ReleaseBuffer(Get(12, kDirectionBackward, true));
  EXPECT_EQ(file_.transfers.back(), (TUnitFile::Transfer{false, kFirst + 9 * kUnit, 3 * kUnit}));
  EXPECT_EQ(file_.RecencyOrder().front(), 12);
  // Nothing cached above: up to the last unit.
  file_.ReleaseBuffer(Get(18, kDirectionForward, true));
  EXPECT_EQ(file_.transfers.back(), (TUnitFile::Transfer{false, kFirst + 17 * kUnit, 3 * kUnit}));
  // Without a direction one unit only.
  file_.ReleaseBuffer(Get(15, kDirectionNone, true));
  EXPECT_EQ(file_.transfers.back(), (TUnitFile::Transfer{false, kFirst + 14 * kUnit, kUnit}));
}

// Units come and go in any order: misses with read-ahead either way, hits,
// changes, appends, evictions, flushes and trims, in and out of a
// transaction. Each miss reads as far as the nearest cached units allow, the
// cache holds exactly the units of its recency list, each with its own
// content, and outside a transaction it keeps to its bound. The units used
// come to the front (those a miss read, the asked one first, then outwards
// in the window), and the others keep their order, less those replaced.
TEST_F(BufferCacheTest, UnitsComingAndGoingInAnyOrderAreFoundAndBoundTheirReads) {
  constexpr int32_t kUnits = 400;
  std::string content(kFirst, 'H');
  std::vector<uint8_t> value(1);
  for (int32_t n = 1; n <= kUnits; ++n) {
    content.append(kUnit, static_cast<char>(n));
    value.push_back(static_cast<uint8_t>(n));
  }
  test::WriteFile(tmp_ / "units.dat", content);
  file_.count = kUnits;
  file_.maxBuffers = 24;
  table_.written = true;  // units appended in a transaction may lie past the end
  Open(false);
  cursor_.readAhead = 7;
  std::mt19937 random(20261220);
  const auto pick = [&](int32_t most) { return static_cast<int32_t>(random() % static_cast<uint32_t>(most)) + 1; };
  int misses = 0;
  for (int step = 0; step < 1500; ++step) {
    SCOPED_TRACE(step);
    const std::vector<int32_t> recency = file_.RecencyOrder();
    const std::set<int32_t> cached(recency.begin(), recency.end());
    std::vector<int32_t> front;  // the units the step used, most recent first
    switch (random() % 10) {
      case 6: {
        const int32_t n = pick(file_.count);
        value[n] = static_cast<uint8_t>(random());
        Change(n, value[n]);
        front = {n};
        break;
      }
      case 7:
        if (table_.inTransaction) {
          value.push_back(static_cast<uint8_t>(random()));
          Change(file_.count + 1, value.back());
          front = {file_.count};
        } else {
          file_.EvictOne();
        }
        break;
      case 8:
        if (table_.inTransaction && random() % 3 == 0) {
          table_.inTransaction = false;
          file_.FlushWrites();
          file_.TrimCache();
        } else {
          table_.inTransaction = true;
        }
        break;
      case 9:
        file_.FlushWrites();
        break;
      default: {
        const int32_t n = pick(file_.count);
        const int direction = static_cast<int>(random() % 3);
        // The window the rules give: up to the nearest cached unit above
        // when cached units lie on both sides, else to the file's end;
        // backward down to the nearest below, else to unit 1.
        const auto above = cached.upper_bound(n);
        const bool below = above != cached.begin();
        int32_t units = direction == kDirectionNone ? 1 : cursor_.readAhead;
        int64_t first = n;
        if (direction == kDirectionBackward) {
          units = std::min(units, below ? n - *std::prev(above) : n);
          first = n - units + 1;
        } else {
          units = std::min(units, below && above != cached.end() ? *above - n : file_.count + 1 - n);
        }
        file_.transfers.clear();
        TOVDBBuffer* b = Get(n, direction, true);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->BufferNumber, n);
        EXPECT_TRUE(Holds(b, value[n])) << n;
        file_.ReleaseBuffer(b);
        if (cached.count(n)) {
          EXPECT_TRUE(file_.transfers.empty()) << n << " was cached";
          front = {n};
        } else {
          ++misses;
          EXPECT_EQ(file_.transfers, (std::vector<TUnitFile::Transfer>{
                                         {false, kFirst + (first - 1) * kUnit, units * kUnit}}))
              << n << " direction " << direction;
          // The units the read brought in, out from the asked one.
          for (int32_t k = 0; k < units; ++k) {
            const int32_t u = direction == kDirectionBackward ? n - k : n + k;
            if (!cached.count(u) && file_.CachedBuffer(u)) front.push_back(u);
          }
          EXPECT_EQ(front.front(), n);
        }
      }
    }
    const std::vector<int32_t> after = file_.RecencyOrder();
    ASSERT_GE(after.size(), front.size());
    EXPECT_EQ(std::vector<int32_t>(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(front.size())), front);
    // The rest in the order they had.
    auto older = recency.begin();
    for (auto u = after.begin() + static_cast<std::ptrdiff_t>(front.size()); u != after.end(); ++u) {
      older = std::find(older, recency.end(), *u);
      ASSERT_NE(older, recency.end()) << *u << " moved";
    }
    const std::set<int32_t> now(after.begin(), after.end());
    ASSERT_EQ(now.size(), after.size());
    EXPECT_EQ(file_.CachedCount(), static_cast<int32_t>(after.size()));
    for (int32_t n = 1; n <= file_.count; ++n) {
      const TOVDBBuffer* b = file_.CachedBuffer(n);
      ASSERT_EQ(b != nullptr, now.count(n) == 1) << n;
      if (b) {
        EXPECT_EQ(b->BufferNumber, n);
        EXPECT_TRUE(Holds(b, value[n])) << n;
      }
    }
    if (!table_.inTransaction) {
      EXPECT_LE(file_.CachedCount(), file_.maxBuffers + file_.reserve);
    }
  }
  EXPECT_GT(misses, 250);
  EXPECT_GT(file_.count, kUnits) << "units were appended";
  // Every unit as the changes left it, on disk after the last flush.
  table_.inTransaction = false;
  file_.FlushWrites();
  for (int32_t n = 1; n <= file_.count; ++n) EXPECT_EQ(OnDisk(n), std::string(kUnit, static_cast<char>(value[n]))) << n;
}

// The slots in front of the tree grow while units come in and units go:
// each unit is found with its own content, the evicted ones read again.
TEST_F(BufferCacheTest, ManyUnitsInALargeCacheAreFoundWithTheirContent) {
  std::string content(kFirst, 'H');
  for (int n = 1; n <= 300; ++n) content.append(kUnit, static_cast<char>(n));
  test::WriteFile(tmp_ / "units.dat", content);
  file_.count = 300;
  for (const int32_t buffers : {1000, 200}) {
    SCOPED_TRACE(buffers);
    file_.maxBuffers = buffers;
    Open(true);
    for (int n = 1; n <= 300; ++n) file_.ReleaseBuffer(Get(n));
    file_.transfers.clear();
    for (int n = 300; n >= 1; --n) {
      TOVDBBuffer* b = Get(n);
      EXPECT_EQ(b->BufferNumber, n);
      EXPECT_TRUE(Holds(b, static_cast<uint8_t>(n))) << n;
      file_.ReleaseBuffer(b);
    }
    EXPECT_EQ(file_.transfers.empty(), buffers >= 300) << "only evicted units are read again";
    file_.Close();
  }
}

// A captured flush fills a block that an earlier one gave back without
// zeroing it first: a unit whose data ends short of the unit still has
// zeros past it, not the earlier flush's bytes.
TEST_F(BufferCacheTest, ACapturedRunInAKeptBlockHoldsZerosPastAShortUnit) {
  Open(true);
  TOVDBCaptureSpares spares;
  std::vector<TOVDBCapturedWrite> captured;
  file_.Capture = &captured;
  file_.CaptureSpares = &spares;
  Change(3, 0x77);
  ASSERT_TRUE(file_.FlushWrites());
  ASSERT_EQ(captured.size(), 1u);
  const uint8_t* const kept = captured[0].Bytes.data();
  spares.Keep(std::move(captured));
  captured = spares.List();
  TOVDBBuffer* b = Get(5);
  b->SetDataSize(5);
  std::memset(b->Data(), 0x11, 5);
  b->Modified = true;
  file_.ReleaseBuffer(b);
  ASSERT_TRUE(file_.FlushWrites());
  file_.Capture = nullptr;
  file_.CaptureSpares = nullptr;
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0].Bytes.data(), kept) << "the kept block is filled again";
  EXPECT_EQ(captured[0].Offset, kFirst + 4 * kUnit);
  std::string expected(5, '\x11');
  expected.append(kUnit - 5, '\0');
  EXPECT_EQ(std::string(captured[0].Bytes.begin(), captured[0].Bytes.end()), expected);
}

TEST_F(BufferCacheTest, ExclusiveFlushWritesRunsOfConsecutiveUnits) {
  file_.maxBuffers = 16;
  Open(true);
  for (int n : {9, 4, 3, 5}) Change(n, static_cast<uint8_t>(0xA0 + n));
  file_.transfers.clear();
  EXPECT_TRUE(file_.FlushWrites());
  ASSERT_EQ(file_.transfers.size(), 2u);
  EXPECT_EQ(file_.transfers[0], (TUnitFile::Transfer{true, kFirst + 2 * kUnit, 3 * kUnit}));
  EXPECT_EQ(file_.transfers[1], (TUnitFile::Transfer{true, kFirst + 8 * kUnit, kUnit}));
  for (int n : {3, 4, 5, 9}) EXPECT_EQ(OnDisk(n), std::string(kUnit, static_cast<char>(0xA0 + n)));
  EXPECT_EQ(OnDisk(6), std::string(kUnit, 6));
  EXPECT_FALSE(file_.CachedBuffer(4)->Modified);
  EXPECT_TRUE(table_.written);
  EXPECT_FALSE(file_.FlushWrites()) << "nothing left to write";
}

TEST_F(BufferCacheTest, SharedFlushKeepsTheOrderOfRelease) {
  Open(false);
  for (int n : {7, 8, 3, 4}) Change(n, 0x55);
  file_.transfers.clear();
  EXPECT_TRUE(file_.FlushWrites());
  ASSERT_EQ(file_.transfers.size(), 2u);
  EXPECT_EQ(file_.transfers[0], (TUnitFile::Transfer{true, kFirst + 6 * kUnit, 2 * kUnit}));
  EXPECT_EQ(file_.transfers[1], (TUnitFile::Transfer{true, kFirst + 2 * kUnit, 2 * kUnit}));
  // A pinned unit inside a run is a broken cache.
  Change(10, 1);
  TOVDBBuffer* pinned = Get(10);
  EXPECT_EQ(ErrorOf([&] { file_.FlushWrites(); }), OVDB_FILECORRUPT);
  EXPECT_EQ(file_.QueuedCount(), 1) << "the unit stays queued";
  file_.ReleaseBuffer(pinned);
  EXPECT_TRUE(file_.FlushWrites());
  EXPECT_EQ(OnDisk(10), std::string(kUnit, 1));
}

// A pinned unit anywhere in a run of the shared write queue is a broken
// cache: the flush writes nothing of the run, which stays queued for the
// next flush.
TEST_F(BufferCacheTest, APinnedUnitAnywhereInARunStopsTheRunsWrite) {
  struct TCase {
    int32_t Units;   // queued, from unit 1 on
    int32_t Pinned;  // one of them
  };
  for (const TCase c : {TCase{3, 1}, TCase{3, 2}, TCase{3, 3}, TCase{12, 10}, TCase{12, 12}}) {
    {
      SCOPED_TRACE(std::to_string(c.Units) + " units, pinned " + std::to_string(c.Pinned));
      Reopen(32);
      for (int32_t n = 1; n <= c.Units; ++n) Change(n, static_cast<uint8_t>(0x40 + n));
      TOVDBBuffer* pinned = Get(c.Pinned);
      file_.transfers.clear();
      EXPECT_EQ(ErrorOf([&] { file_.FlushWrites(); }), OVDB_FILECORRUPT);
      EXPECT_TRUE(file_.transfers.empty());
      EXPECT_EQ(file_.QueuedCount(), c.Units);
      file_.ReleaseBuffer(pinned);
      EXPECT_TRUE(file_.FlushWrites());
      ASSERT_EQ(file_.transfers.size(), 1u);
      EXPECT_EQ(file_.transfers[0], (TUnitFile::Transfer{true, kFirst, c.Units * kUnit}));
      for (int32_t n = 1; n <= c.Units; ++n) EXPECT_EQ(OnDisk(n), std::string(kUnit, static_cast<char>(0x40 + n)));
    }
  }
}

// A write that fails loses nothing: what it and the writes after it held is
// written by the next flush, in either mode.
TEST_F(BufferCacheTest, AFailedWriteKeepsItsUnitsForTheNextFlush) {
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive);
    SetUp();
    file_.maxBuffers = 16;
    Open(exclusive);
    for (int n : {2, 3, 6, 9}) Change(n, static_cast<uint8_t>(0xB0 + n));
    file_.failWrite = 2;  // runs 2-3, 6, 9: the write of 6 fails
    EXPECT_EQ(ErrorOf([&] { file_.FlushWrites(); }), OVDB_WRITEERR);
    EXPECT_EQ(OnDisk(2), std::string(kUnit, static_cast<char>(0xB2)));
    EXPECT_EQ(OnDisk(6), std::string(kUnit, 6));
    EXPECT_TRUE(file_.CachedBuffer(6)->Modified);
    EXPECT_FALSE(file_.CachedBuffer(2)->Modified);
    Change(9, 0xC9);  // changed again while queued: written once, new data
    file_.transfers.clear();
    EXPECT_TRUE(file_.FlushWrites());
    EXPECT_EQ(file_.transfers.size(), 2u);
    for (int n : {6, 9}) EXPECT_FALSE(file_.CachedBuffer(n)->Modified);
    EXPECT_EQ(OnDisk(6), std::string(kUnit, static_cast<char>(0xB6)));
    EXPECT_EQ(OnDisk(9), std::string(kUnit, static_cast<char>(0xC9)));
    EXPECT_FALSE(file_.FlushWrites()) << "nothing left to write";
    file_.Close();
  }
}

// A queued unit that is cleared for reuse and changed again keeps its one
// place in the queue and goes to disk once, with its new data.
TEST_F(BufferCacheTest, AClearedQueuedUnitIsWrittenOnce) {
  Open(false);
  Change(4, 0x33);
  TOVDBBuffer* b = Get(4);
  b->Clear(0);
  b->SetData(std::vector<uint8_t>(kUnit, 0x44).data());
  file_.ReleaseBuffer(b);
  EXPECT_EQ(file_.QueuedCount(), 1);
  file_.transfers.clear();
  EXPECT_TRUE(file_.FlushWrites());
  ASSERT_EQ(file_.transfers.size(), 1u);
  EXPECT_EQ(OnDisk(4), std::string(kUnit, static_cast<char>(0x44)));
}

TEST_F(BufferCacheTest, FullCacheReplacesTheLeastRecentlyUsedCleanUnit) {
  file_.maxBuffers = 3;
  Open(false);
  for (int n : {1, 2, 3}) file_.ReleaseBuffer(Get(n));
  file_.ReleaseBuffer(Get(1));  // 2 is now the least recently used
  file_.ReleaseBuffer(Get(4));
  EXPECT_EQ(file_.CachedCount(), 3);
  EXPECT_EQ(file_.CachedBuffer(2), nullptr);
  EXPECT_TRUE(Holds(file_.CachedBuffer(4), 4));
  EXPECT_EQ(file_.RecencyOrder(), (std::vector<int32_t>{4, 1, 3}));
}

TEST_F(BufferCacheTest, SharedFileWithEveryUnitQueuedGrowsInsteadOfEvicting) {
  file_.maxBuffers = 3;
  Open(false);
  for (int n : {1, 2, 3}) Change(n, 0x33);
  file_.ReleaseBuffer(Get(4));
  EXPECT_EQ(file_.CachedCount(), 4);
  EXPECT_EQ(file_.CacheCapacity(), 3 + file_.GrowthStep());
  for (int n : {1, 2, 3}) EXPECT_NE(file_.CachedBuffer(n), nullptr);
  // Once written, the cache shrinks back to its limit.
  file_.FlushWrites();
  file_.TrimCache();
  EXPECT_EQ(file_.CachedCount(), 3);
  EXPECT_EQ(file_.CacheCapacity(), 3);
}

TEST_F(BufferCacheTest, SharedFileKeepsItsDirtyReserve) {
  file_.maxBuffers = 4;
  file_.reserve = 2;
  Open(false);
  Change(1, 0x11);
  for (int n : {2, 3, 4}) file_.ReleaseBuffer(Get(n));
  // 4 cached, 1 queued: 4 > 1 + 2, so a clean unit is replaced.
  file_.ReleaseBuffer(Get(5));
  EXPECT_EQ(file_.CachedCount(), 4);
  Change(5, 0x55);
  // 4 cached, 2 queued: 4 is not above 2 + 2, so the cache grows.
  file_.ReleaseBuffer(Get(6));
  EXPECT_EQ(file_.CachedCount(), 5);
}

TEST_F(BufferCacheTest, ExclusiveFileFlushesToMakeRoom) {
  file_.maxBuffers = 2;
  Open(true);
  Change(1, 0x10);
  Change(2, 0x20);
  file_.transfers.clear();
  file_.ReleaseBuffer(Get(3));
  EXPECT_EQ(file_.CachedCount(), 2);
  ASSERT_EQ(file_.transfers.size(), 2u);
  EXPECT_EQ(file_.transfers[0], (TUnitFile::Transfer{false, kFirst + 2 * kUnit, kUnit}));
  EXPECT_EQ(file_.transfers[1], (TUnitFile::Transfer{true, kFirst, 2 * kUnit})) << "both written in one run";
  EXPECT_EQ(OnDisk(2), std::string(kUnit, 0x20));
  EXPECT_TRUE(Holds(file_.CachedBuffer(3), 3));
  EXPECT_EQ(file_.CachedBuffer(1), nullptr) << "the least recently used unit made room once written";
}

// A change under a savepoint: a unit dirty before it gets its data back and
// stays dirty, a clean one is read again, an appended one goes, the count
// is restored; nothing was written, not even to make room in a full cache.
TEST_F(BufferCacheTest, ASavepointTakesBackItsChangesAndWritesNothingToMakeRoom) {
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    file_.Close();
    file_.maxBuffers = 2;
    Open(exclusive);
    Change(1, 0x10);
    file_.transfers.clear();
    file_.BeginSavepoint();
    Change(1, 0x11);
    Change(2, 0x22);
    TOVDBBuffer* added = Get(21);
    added->Modified = true;
    file_.ReleaseBuffer(added);
    Change(3, 0x33);
    Change(4, 0x44);
    file_.RollbackSavepoint();
    for (const TUnitFile::Transfer& t : file_.transfers) EXPECT_FALSE(t.write) << "written at " << t.offset;
    EXPECT_EQ(file_.BufferCount(), 20);
    EXPECT_EQ(file_.CachedBuffer(21), nullptr);
    ASSERT_NE(file_.CachedBuffer(1), nullptr);
    EXPECT_TRUE(Holds(file_.CachedBuffer(1), 0x10));
    EXPECT_TRUE(file_.CachedBuffer(1)->Modified);
    for (int32_t n : {2, 3, 4})
      if (TOVDBBuffer* b = file_.CachedBuffer(n)) {
        EXPECT_TRUE(Holds(b, static_cast<uint8_t>(n))) << n;
        EXPECT_FALSE(b->Modified) << n;
      }
    EXPECT_EQ(file_.QueuedCount(), 1);
    file_.FlushWrites();
    EXPECT_EQ(OnDisk(1), std::string(kUnit, 0x10));
    for (int32_t n : {2, 3, 4}) EXPECT_EQ(OnDisk(n), std::string(kUnit, static_cast<char>(n)));
    // Back as it was for the next pass.
    Change(1, 1);
    file_.FlushWrites();
  }
}

// A savepoint that kept only a unit's header: a change past the unit's old
// size needs nothing more, a change below it takes the old bytes first, and
// so does the unit's leaving the cache (made room for, or trimmed) after a
// flush. A change in the middle takes the old bytes from its place on, the
// ones below later when a change reaches them. A counter's word changed
// alone keeps only its own bytes, before the old bytes are taken or after.
// The rollback gives back the data (every byte different before), its size
// and the unit's dirt.
TEST_F(BufferCacheTest, ASavepointThatKeptAHeaderAloneTakesTheBytesBeforeTheyChange) {
  struct TCase {
    const char* what;
    std::function<void(TTailUnit&)> change;  // the unit pinned
    bool leaveCache;
    bool trim;
  };
  const TCase cases[] = {
      {"past the old size", [](TTailUnit& u) { u.Write(16, 0x77, 8); }, false, false},
      {"past it, then inside", [](TTailUnit& u) { u.Write(16, 0x77, 8); u.Write(3, 0x55); }, false, false},
      {"shrunk", [](TTailUnit& u) { u.SetDataSize(4); u.Write(4, 0x66, 12); }, false, false},
      {"past it, written, replaced, read again and changed inside",
       [](TTailUnit& u) { u.Write(16, 0x77, 8); }, true, false},
      {"past it, written, trimmed, read again and changed inside",
       [](TTailUnit& u) { u.Write(16, 0x77, 8); }, true, true},
      {"a word inside, twice, and one beside it",
       [](TTailUnit& u) { u.WriteWord(4, 0x66); u.WriteWord(4, 0x67); u.WriteWord(12, 0x68); }, false, false},
      {"a word, past the old size, then inside",
       [](TTailUnit& u) { u.WriteWord(4, 0x66); u.Write(16, 0x77, 8); u.Write(3, 0x55); }, false, false},
      {"inside, then a word over it", [](TTailUnit& u) { u.Write(3, 0x55); u.WriteWord(2, 0x66); }, false, false},
      {"a word reaching past the old size", [](TTailUnit& u) { u.Write(16, 0x77, 8); u.WriteWord(14, 0x66); }, false,
       false},
      {"a word, written, replaced, read again and changed inside", [](TTailUnit& u) { u.WriteWord(8, 0x66); }, true,
       false},
      {"inside, then lower", [](TTailUnit& u) { u.Write(10, 0x55, 2); u.Write(3, 0x56); }, false, false},
      {"inside, then lower again and past the old size",
       [](TTailUnit& u) { u.Write(10, 0x55); u.Write(6, 0x56); u.Write(12, 0x57, 8); u.Write(1, 0x58); }, false, false},
      {"inside, then a word reaching over it", [](TTailUnit& u) { u.Write(10, 0x55); u.WriteWord(8, 0x66); }, false,
       false},
      {"inside, a word below it, then a change below the word",
       [](TTailUnit& u) { u.Write(10, 0x55); u.WriteWord(4, 0x66); u.Write(2, 0x57); }, false, false},
      {"inside, shrunk below it and grown again",
       [](TTailUnit& u) { u.Write(10, 0x55); u.SetDataSize(6); u.Write(6, 0x66, 12); }, false, false},
      {"inside, written, replaced, read again and changed inside", [](TTailUnit& u) { u.Write(10, 0x55); }, true,
       false},
  };
  // Unit 1 before the savepoint, dirty: a different byte at each place.
  std::vector<uint8_t> before(kUnit);
  std::iota(before.begin(), before.end(), uint8_t{0x10});
  const std::string onDisk(before.begin(), before.end());
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    file_.Close();
    file_.tailUnits = true;
    file_.maxBuffers = 2;
    Open(true);
    TOVDBBuffer* first = Get(1);
    first->SetData(before.data());
    file_.ReleaseBuffer(first);
    file_.BeginSavepoint();
    auto* u = static_cast<TTailUnit*>(Get(1));
    c.change(*u);
    file_.ReleaseBuffer(u);
    if (c.leaveCache) {
      file_.FlushWrites();
      if (c.trim) {
        file_.maxBuffers = 0;
        file_.TrimCache();
        file_.maxBuffers = 2;
      } else {
        for (int32_t n : {2, 3, 4}) file_.ReleaseBuffer(Get(n));
      }
      ASSERT_EQ(file_.CachedBuffer(1), nullptr) << "unit 1 left the cache";
      u = static_cast<TTailUnit*>(Get(1));
      u->Write(2, 0x44);
      file_.ReleaseBuffer(u);
    }
    file_.RollbackSavepoint();
    TOVDBBuffer* b = file_.CachedBuffer(1);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->DataSize(), kUnit);
    EXPECT_EQ(std::vector<uint8_t>(b->Data(), b->Data() + kUnit), before);
    EXPECT_TRUE(b->Modified);
    file_.FlushWrites();
    EXPECT_EQ(OnDisk(1), onDisk);
    Change(1, 1);
    file_.FlushWrites();
  }
  file_.tailUnits = false;
}

// A unit can be met twice by one savepoint: written by a flush inside it,
// replaced and read again; the rollback gives it the state it had when first
// met. A replaced buffer that comes back under another number is met anew.
TEST_F(BufferCacheTest, ASavepointTakesBackUnitsMetAgainAsFirstMet) {
  file_.maxBuffers = 2;
  Open(false);
  Change(1, 0x10);
  file_.BeginSavepoint();
  Change(1, 0x11);
  file_.FlushWrites();
  for (int32_t n : {2, 3}) file_.ReleaseBuffer(Get(n));
  ASSERT_EQ(file_.CachedBuffer(1), nullptr) << "the written unit was replaced";
  Change(4, 0x44);  // in the buffer that held unit 2
  Change(1, 0x12);
  file_.RollbackSavepoint();
  ASSERT_NE(file_.CachedBuffer(1), nullptr);
  EXPECT_TRUE(Holds(file_.CachedBuffer(1), 0x10));
  EXPECT_TRUE(file_.CachedBuffer(1)->Modified);
  if (TOVDBBuffer* b = file_.CachedBuffer(4)) {
    EXPECT_TRUE(Holds(b, 4));
    EXPECT_FALSE(b->Modified);
  }
  EXPECT_EQ(OnDisk(4), std::string(kUnit, 4));
}

// Inside a transaction the cache grows far past its limit; every unit is
// found in memory, and the cache trims back once the units are written.
// The cache's slots grow with it several times over, while units are
// changed and appended; numbers that share a slot while it is small (16
// apart) are met first in one order, so the slots placed again on growth
// start out with buffers lost to collisions.
TEST_F(BufferCacheTest, ACacheGrownInATransactionFindsEveryUnitAndTrimsBack) {
  std::vector<int32_t> ascending(20);
  std::iota(ascending.begin(), ascending.end(), 1);
  std::vector<int32_t> sharing;
  for (int32_t r = 1; r <= 16; ++r)
    for (int32_t n = r; n <= 20; n += 16) sharing.push_back(n);
  const auto value = [](int32_t n) { return static_cast<uint8_t>(n <= 20 ? n + 100 : n); };
  for (const auto& order : {ascending, sharing}) {
    SCOPED_TRACE(order == ascending ? "ascending" : "sharing slots first");
    file_.count = 20;
    file_.maxBuffers = 4;
    table_.inTransaction = true;
    Open(false);
    for (int32_t n : order) Change(n, value(n));
    for (int32_t n = 21; n <= 150; ++n) Change(n, value(n));  // appended
    EXPECT_EQ(file_.CachedCount(), 150);
    file_.transfers.clear();
    for (int32_t n = 150; n >= 1; --n) {
      TOVDBBuffer* b = Get(n);
      EXPECT_TRUE(Holds(b, value(n))) << n;
      file_.ReleaseBuffer(b);
    }
    EXPECT_TRUE(file_.transfers.empty()) << "every unit came from the cache";
    table_.inTransaction = false;
    file_.FlushWrites();
    file_.TrimCache();
    EXPECT_EQ(file_.CachedCount(), 4);
    for (int32_t n : {1, 17, 60, 150}) {
      TOVDBBuffer* b = Get(n);
      EXPECT_TRUE(Holds(b, value(n))) << n;
      file_.ReleaseBuffer(b);
    }
    file_.Close();
  }
}

// A trim drops the least recently used clean, unpinned units, one at a time
// or, when most of the cache goes, all at once; either way the units kept,
// their order and their changes are the same.
TEST_F(BufferCacheTest, ATrimDropsTheLeastRecentCleanUnitsAndKeepsTheOthersInOrder) {
  struct Case {
    const char* what;
    int32_t units;  // cached before the trim, 4 of them kept at most
    std::set<int32_t> dirty, pinned;
  } cases[] = {
      {"a few over", 7, {}, {}},
      {"a few over, one changed and one pinned", 7, {2}, {3}},
      {"most of a grown cache", 150, {}, {}},
      {"most of a grown cache, changed and pinned ones among the oldest", 150, {1, 40, 41}, {2, 90}},
  };
  const auto value = [](int32_t n) { return static_cast<uint8_t>(n * 5 + 3); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    file_.count = 20;
    file_.maxBuffers = 4;
    table_.inTransaction = true;
    Open(false);
    for (int32_t n = 1; n <= c.units; ++n) Change(n, value(n));
    table_.inTransaction = false;
    file_.FlushWrites();
    table_.inTransaction = true;
    // The changed and pinned units first, so that they are the oldest.
    for (int32_t n : c.dirty) Change(n, static_cast<uint8_t>(value(n) + 1));
    std::vector<TOVDBBuffer*> pins;
    for (int32_t n : c.pinned) pins.push_back(Get(n));
    for (int32_t n = 1; n <= c.units; ++n)
      if (!c.dirty.count(n) && !c.pinned.count(n)) file_.ReleaseBuffer(Get(n));
    const std::vector<int32_t> before = file_.RecencyOrder();
    ASSERT_EQ(before.size(), static_cast<size_t>(c.units));
    std::set<int32_t> dropped;
    for (auto it = before.rbegin(); it != before.rend() && before.size() - dropped.size() > 4; ++it)
      if (!c.dirty.count(*it) && !c.pinned.count(*it)) dropped.insert(*it);
    std::vector<int32_t> kept;
    for (int32_t n : before)
      if (!dropped.count(n)) kept.push_back(n);
    const uint64_t generation = file_.CacheGeneration();
    table_.inTransaction = false;
    file_.TrimCache();
    EXPECT_EQ(file_.RecencyOrder(), kept);
    EXPECT_NE(file_.CacheGeneration(), generation);
    for (TOVDBBuffer* b : pins) file_.ReleaseBuffer(b);
    file_.transfers.clear();
    for (int32_t n : kept) file_.ReleaseBuffer(Get(n));
    EXPECT_TRUE(file_.transfers.empty()) << "the kept units are cached";
    const int32_t gone = *dropped.begin();
    TOVDBBuffer* b = Get(gone);
    EXPECT_TRUE(Holds(b, value(gone)));
    file_.ReleaseBuffer(b);
    EXPECT_EQ(file_.transfers.size(), 1u) << "a dropped unit is read again";
    file_.FlushWrites();
    for (int32_t n : c.dirty) EXPECT_EQ(OnDisk(n), std::string(kUnit, static_cast<char>(value(n) + 1))) << n;
    file_.Close();
  }
}

TEST_F(BufferCacheTest, NoEvictionKeepsEveryUnit) {
  file_.maxBuffers = 2;
  Open(true);
  file_.NoEviction = true;
  for (int n = 1; n <= 9; ++n) file_.ReleaseBuffer(Get(n));
  EXPECT_EQ(file_.CachedCount(), 9);
  file_.NoEviction = false;
  file_.TrimCache();
  EXPECT_EQ(file_.CachedCount(), 2);
}

TEST_F(BufferCacheTest, ShortReadsRaiseUnlessTheTableWroteThem) {
  Open(false);
  file_.count = 25;  // the header claims more units than the file holds
  std::string text;
  EXPECT_EQ(ErrorOf([&] { Get(22); }, &text), OVDB_READERR);
  EXPECT_EQ(text, "Error reading from the table or backup file 'orders'");
  EXPECT_EQ(file_.CachedCount(), 0);
  TOVDBBuffer* appended = nullptr;
  EXPECT_EQ(ErrorOf([&] { appended = Get(26); }), 0) << "the next number appends";
  EXPECT_EQ(file_.BufferCount(), 26);
  file_.ReleaseBuffer(appended);
}

TEST_F(BufferCacheTest, DropAllBuffersForgetsChanges) {
  Open(false);
  Change(2, 0x99);
  file_.DropAllBuffers();
  EXPECT_EQ(file_.CachedCount(), 0);
  EXPECT_EQ(file_.QueuedCount(), 0);
  EXPECT_FALSE(file_.FlushWrites());
  EXPECT_TRUE(Holds(Get(2), 2));
}

// Scans past the cache: one transfer per window after the change check,
// cached units (changed or not) from their buffers, the window read again
// when a buffer entered or left the cache meanwhile, and the cache left as
// it was.
TEST_F(BufferCacheTest, UnitScansReadPastTheCacheAndSeeItsChanges) {
  Open(false);
  Change(4, 0xE4);  // not yet written
  file_.ReleaseBuffer(Get(6));
  file_.transfers.clear();
  cursor_.changeChecks = 0;
  cursor_.readAhead = 8;
  TOVDBUnitScan scan(file_, &cursor_, 5);
  auto first = [&](int32_t n) { return FirstByte(scan, n); };
  for (int n = 1; n <= 5; ++n) EXPECT_EQ(first(n), n == 4 ? 0xE4 : n);
  ASSERT_EQ(file_.transfers.size(), 1u);
  EXPECT_EQ(file_.transfers[0], (TUnitFile::Transfer{false, kFirst, 5 * kUnit})) << "at most the window's units";
  EXPECT_EQ(cursor_.changeChecks, 2) << "before and after the window's read";
  // A cached unit changed in place after the window was read.
  EXPECT_EQ(first(6), 6);
  Change(7, 0x77);  // enters the cache
  Change(6, 0x66);  // cached: changed in place
  EXPECT_EQ(first(6), 0x66);
  EXPECT_EQ(first(7), 0x77);
  // A changed unit written and then dropped: the disk has it now.
  Change(9, 0x99);
  file_.FlushWrites();
  file_.DropAllBuffers();
  file_.transfers.clear();
  EXPECT_EQ(first(8), 8);
  EXPECT_EQ(first(9), 0x99);
  EXPECT_EQ(file_.transfers.size(), 1u) << "read again once";
  EXPECT_EQ(file_.CachedCount(), 0) << "nothing enters the cache";
  // A changed table: no unit, then the next try reads.
  cursor_.changed = true;
  const uint8_t* data = nullptr;
  int32_t size = 0;
  EXPECT_FALSE(scan.Read(14, data, size));
  cursor_.changed = false;
  EXPECT_EQ(first(14), 14);
  EXPECT_EQ(first(20), 20);
  EXPECT_EQ(file_.transfers.back(), (TUnitFile::Transfer{false, kFirst + 19 * kUnit, kUnit})) << "up to the last unit";
  EXPECT_EQ(ErrorOf([&] { scan.Read(21, data, size); }), OVDB_FILECORRUPT);
  EXPECT_EQ(ErrorOf([&] { scan.Read(0, data, size); }), OVDB_FILECORRUPT);
}

// A shared file's cached units that nothing pins or queues are served from
// the window's images, without a look at their buffers; a unit pinned when
// the window was read, or changed in its buffer after, is read from it.
TEST_F(BufferCacheTest, AScanTakesUnchangedCachedUnitsFromItsWindowAndChangedOnesFromTheirBuffers) {
  Open(false);
  cursor_.readAhead = 8;
  for (int32_t n : {2, 3}) file_.ReleaseBuffer(Get(n));  // cached, unchanged
  Change(4, 0xE4);                                        // queued
  TOVDBBuffer* pinned = Get(5);
  const uint8_t* data = nullptr;
  int32_t stride = 0, size = 0;
  auto readsBuffer = [&](TOVDBUnitScan& scan, int32_t n) {
    EXPECT_TRUE(scan.Read(n, data, size)) << n;
    return data == file_.CachedBuffer(n)->Data();
  };
  {
    SCOPED_TRACE("a unit pinned");
    TOVDBUnitScan scan(file_, &cursor_, 8);
    EXPECT_TRUE(readsBuffer(scan, 2)) << "every cached unit from its buffer";
    std::vector<uint8_t> bytes(kUnit, 0x55);
    pinned->SetData(bytes.data());
    EXPECT_EQ(FirstByte(scan, 5), 0x55) << "changed before it is let go";
    EXPECT_EQ(FirstByte(scan, 4), 0xE4);
  }
  file_.ReleaseBuffer(pinned);
  file_.transfers.clear();
  TOVDBUnitScan scan(file_, &cursor_, 8);
  EXPECT_EQ(FirstByte(scan, 1), 1);
  EXPECT_FALSE(readsBuffer(scan, 2));
  EXPECT_EQ(data[0], 2);
  EXPECT_FALSE(readsBuffer(scan, 3));
  EXPECT_TRUE(readsBuffer(scan, 4)) << "queued";
  EXPECT_TRUE(readsBuffer(scan, 5)) << "queued since";
  EXPECT_EQ(FirstByte(scan, 4), 0xE4);
  EXPECT_EQ(FirstByte(scan, 5), 0x55);
  EXPECT_EQ(scan.Span(1, 8, data, stride, size), 3) << "up to the first queued unit";
  // Unit 3 changed in its buffer: no unit entered or left the cache.
  Change(3, 0x33);
  EXPECT_EQ(scan.Span(1, 8, data, stride, size), 0) << "Read must look again";
  EXPECT_EQ(FirstByte(scan, 3), 0x33);
  EXPECT_TRUE(readsBuffer(scan, 2)) << "once a unit was pinned, every cached one from its buffer";
  EXPECT_EQ(scan.Span(1, 8, data, stride, size), 1);
  EXPECT_EQ(FirstByte(scan, 6), 6);
  EXPECT_EQ(file_.transfers.size(), 1u) << "the window is read once";
}

// Random pins, changes, releases, flushes and drops of a shared file
// between the reads and runs of scans: every unit a scan gives is the unit
// as last changed, in its buffer or on disk.
TEST_F(BufferCacheTest, ScansBetweenRandomChangesGiveEveryUnitAsLastChanged) {
  // A cache of most units (hits that move nothing) and one of a few.
  for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Reopen(seed % 2 ? 16 : 8);
    std::mt19937 random(seed);
    auto pick = [&](int32_t n) { return static_cast<int32_t>(random() % static_cast<uint32_t>(n)); };
    std::vector<uint8_t> model(21);
    std::iota(model.begin(), model.end(), 0);
    std::vector<TOVDBBuffer*> held;
    auto scan = std::make_unique<TOVDBUnitScan>(file_, &cursor_, 6);
    uint8_t next = 0x80;
    cursor_.readAhead = 6;
    int32_t around = 1;  // where the scan last read: most steps land near it
    for (int step = 0; step < 3000; ++step) {
      const int32_t n = pick(4) > 0 ? std::min(around + pick(6), 20) : 1 + pick(20);
      const std::vector<uint8_t> bytes(kUnit, next);
      // Flushes, drops and new scans (which start the windows anew) are rare.
      const int32_t op = pick(40);
      if (op < 6) {
        file_.ReleaseBuffer(Get(n));
      } else if (op < 12) {
        Change(n, next);
        model[static_cast<size_t>(n)] = next++;
      } else if (op < 15) {
        if (held.size() < 2) held.push_back(Get(n));
      } else if (op < 18) {
        if (!held.empty()) {
          TOVDBBuffer* b = held[static_cast<size_t>(pick(static_cast<int32_t>(held.size())))];
          b->SetData(bytes.data());
          model[static_cast<size_t>(b->BufferNumber)] = next++;
        }
      } else if (op < 22) {
        if (!held.empty()) {
          file_.ReleaseBuffer(held.back());
          held.pop_back();
        }
      } else if (op < 24) {
        if (held.empty()) file_.FlushWrites();  // a flush waits for the changes under way
      } else if (op < 25) {
        if (held.empty()) {
          file_.FlushWrites();
          file_.DropAllBuffers();
        }
      } else if (op < 27) {
        cursor_.readAhead = 2 + pick(5);
        scan = std::make_unique<TOVDBUnitScan>(file_, &cursor_, 6);
      } else if (op < 32) {
        const uint8_t* data = nullptr;
        int32_t stride = 0, size = 0;
        const int32_t count = scan->Span(n, 6, data, stride, size);
        for (int32_t i = 0; i < count; ++i)
          ASSERT_EQ(data[static_cast<size_t>(i) * static_cast<size_t>(stride)], model[static_cast<size_t>(n + i)])
              << "step " << step << ", unit " << n + i << " of a run";
      } else {
        ASSERT_EQ(FirstByte(*scan, n), model[static_cast<size_t>(n)]) << "step " << step << ", unit " << n;
        if (pick(4) == 0) around = n;
      }
    }
    for (TOVDBBuffer* b : held) file_.ReleaseBuffer(b);
    file_.FlushWrites();
    for (int32_t n = 1; n <= 20; ++n) EXPECT_EQ(static_cast<uint8_t>(OnDisk(n)[0]), model[static_cast<size_t>(n)]) << n;
  }
}

// Named units: one change check, close ones in one transfer (never past
// the window, and the units between cost at most the named ones' bytes),
// cached ones from their buffers; a unit between two named ones is not
// taken from the transfer that carried it.
TEST_F(BufferCacheTest, NamedUnitsAreReadTogetherWhereTheyAreClose) {
  struct TCase {
    const char* what;
    int32_t window;
    std::vector<int32_t> names;
    std::vector<TUnitFile::Transfer> transfers;
  };
  const auto at = [](int32_t unit, int32_t units) {
    return TUnitFile::Transfer{false, kFirst + (unit - 1) * kUnit, units * kUnit};
  };
  const TCase cases[] = {
      {"runs up to the window, cached 3 left out, 25 past the end", 5, {9, 2, 3, 17, 3, 20, 25},
       {at(2, 1), at(9, 1), at(17, 4)}},
      {"a gap wider than the named units' bytes", 300, {1, 12}, {at(1, 1), at(12, 1)}},
      {"a gap the named units pay for", 300, {1, 3, 5, 6}, {at(1, 6)}},
  };
  Open(false);
  Change(3, 0xE3);  // cached, not written
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    file_.transfers.clear();
    cursor_.changeChecks = 0;
    TOVDBUnitScan scan(file_, &cursor_, k.window);
    ASSERT_TRUE(scan.ReadUnits(k.names));
    EXPECT_EQ(file_.transfers, k.transfers);
    EXPECT_EQ(cursor_.changeChecks, 2) << "before and after the reads";
    file_.transfers.clear();
    for (const int32_t n : k.names) {
      if (n > file_.count) continue;
      EXPECT_EQ(FirstByte(scan, n), n == 3 ? 0xE3 : n) << n;
    }
    EXPECT_TRUE(file_.transfers.empty()) << "the named units are held";
    const int32_t between = k.names == std::vector<int32_t>{1, 3, 5, 6} ? 4 : 18;
    EXPECT_FALSE(scan.Holds(between));
  }
  // A unit that enters the cache afterwards is read again.
  TOVDBUnitScan scan(file_, &cursor_, 5);
  ASSERT_TRUE(scan.ReadUnits({7, 8}));
  Change(8, 0x88);
  EXPECT_FALSE(scan.Holds(7));
  EXPECT_EQ(FirstByte(scan, 8), 0x88);
  // A changed table gives nothing, as Read does.
  cursor_.changed = true;
  EXPECT_FALSE(scan.ReadUnits({1, 2}));
  cursor_.changed = false;
}

// Units one reader met and handed to another are served by it without a
// transfer while the cache stays as it was: cached ones from their buffers
// (a later change shows), the others as read; nothing is held once the
// generation moved, and a changed table holds nothing current.
TEST_F(BufferCacheTest, UnitsKeptFromAnotherReaderAreServedWhileCurrent) {
  Open(false);
  Change(3, 0xE3);  // cached, not written
  TOVDBUnitScan reader(file_, &cursor_, 5);
  auto keep = [&](const std::vector<int32_t>& numbers, int64_t maxBytes) {
    TOVDBUnitScan::TKeptUnits kept;
    for (const int32_t n : numbers) {
      const uint8_t* data = nullptr;
      int32_t size = 0;
      EXPECT_TRUE(reader.Read(n, data, size)) << n;
      TOVDBBuffer* cached = file_.CachedBuffer(n);
      if (!kept.Add(n, data, size, cached && cached->Data() == data ? cached : nullptr, kUnit, maxBytes)) return kept;
    }
    return kept;
  };
  struct TCase {
    const char* what;
    std::vector<int32_t> numbers;
    int64_t maxBytes;
    std::vector<int32_t> held;
  };
  const TCase cases[] = {
      {"ascending, one of them cached", {2, 3, 9, 17}, 1024, {2, 3, 9, 17}},
      {"out of order", {2, 9, 4}, 1024, {}},
      {"past the bytes allowed", {2, 9, 17}, 2 * kUnit, {}},
      {"a cached one needs no bytes", {3, 9}, kUnit, {3, 9}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    TOVDBUnitScan scan(file_, &cursor_, 5);
    scan.KeepUnits(keep(k.numbers, k.maxBytes), file_.CacheGeneration());
    file_.transfers.clear();
    cursor_.changeChecks = 0;
    EXPECT_EQ(scan.HoldsCurrent(k.numbers), !k.held.empty());
    EXPECT_EQ(cursor_.changeChecks, k.held.empty() ? 0 : 1);
    for (const int32_t n : k.held) {
      EXPECT_TRUE(scan.Holds(n)) << n;
      EXPECT_EQ(FirstByte(scan, n), n == 3 ? 0xE3 : n) << n;
    }
    EXPECT_TRUE(file_.transfers.empty()) << "the kept units are served";
    if (!k.held.empty()) {
      EXPECT_FALSE(scan.HoldsCurrent({k.held.front(), 5})) << "5 was not kept";
    }
  }
  TOVDBUnitScan scan(file_, &cursor_, 5);
  scan.KeepUnits(keep({2, 3, 9}, 1024), file_.CacheGeneration());
  // The cached unit changes again in its buffer: the change shows.
  TOVDBBuffer* b = Get(3);
  std::vector<uint8_t> again(kUnit, 0xF3);
  b->SetData(again.data());
  file_.ReleaseBuffer(b);
  EXPECT_EQ(FirstByte(scan, 3), 0xF3);
  // Another session changed the table: not current.
  cursor_.changed = true;
  EXPECT_FALSE(scan.HoldsCurrent({2, 9}));
  cursor_.changed = false;
  // Kept at a generation the cache has left: nothing held.
  TOVDBUnitScan::TKeptUnits late = keep({2, 9}, 1024);
  const uint64_t before = file_.CacheGeneration();
  Change(8, 0x88);
  ASSERT_NE(file_.CacheGeneration(), before);
  scan.KeepUnits(std::move(late), before);
  EXPECT_FALSE(scan.Holds(2));
  EXPECT_FALSE(scan.HoldsCurrent({2, 9}));
}

// A scan takes over the units another reader of the file holds, after one
// change check: it serves them without a transfer and the giver holds them
// no longer. Another session's change or a move of the cache generation
// leaves them where they were.
TEST_F(BufferCacheTest, HeldUnitsAreTakenOverWhileCurrent) {
  Open(false);
  Change(3, 0xE3);  // cached, not written
  TOVDBUnitScan giver(file_, &cursor_, 5);
  ASSERT_TRUE(giver.ReadUnits({2, 3, 9}));
  file_.transfers.clear();
  cursor_.changeChecks = 0;
  TOVDBUnitScan taker(file_, &cursor_, 5);
  ASSERT_TRUE(taker.TakeHeldUnits(giver));
  EXPECT_EQ(cursor_.changeChecks, 1);
  for (const int32_t n : {2, 3, 9}) {
    EXPECT_TRUE(taker.Holds(n)) << n;
    EXPECT_FALSE(giver.Holds(n)) << n;
    EXPECT_EQ(FirstByte(taker, n), n == 3 ? 0xE3 : n) << n;
  }
  EXPECT_FALSE(taker.Holds(4));
  EXPECT_TRUE(file_.transfers.empty()) << "the units taken are served";
  EXPECT_FALSE(TOVDBUnitScan(file_, &cursor_, 5).TakeHeldUnits(giver)) << "nothing left to take";

  struct TCase {
    const char* what;
    std::function<void()> between;
    bool giverHolds;  // the giver's units still current
  };
  const TCase cases[] = {
      {"another session changed the table", [&] { cursor_.changed = true; }, true},
      {"a unit entered the cache", [&] { Change(8, 0x88); }, false},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    TOVDBUnitScan from(file_, &cursor_, 5);
    ASSERT_TRUE(from.ReadUnits({2, 9}));
    k.between();
    TOVDBUnitScan to(file_, &cursor_, 5);
    EXPECT_FALSE(to.TakeHeldUnits(from));
    cursor_.changed = false;
    EXPECT_FALSE(to.Holds(2));
    EXPECT_EQ(from.Holds(2), k.giverHolds);
  }
}

// A whole scan leaves its windows in the cache's free room (here 12 units'
// worth: two windows of 5), and the next scan takes them after a change
// check and reads only the others. They never take room a buffer needs, and
// they are given back when this file writes, when another opener of the
// file wrote it, and when a change check finds the table changed.
TEST_F(BufferCacheTest, AWholeScanKeepsWhatFitsInTheFreeRoomForTheNext) {
  Reopen(12);
  cursor_.readAhead = 5;
  std::vector<int> expected(21);
  std::iota(expected.begin(), expected.end(), 0);
  // Each scan from unit 1 to 20; the units read from the file.
  auto scanAll = [&](const char* what) {
    SCOPED_TRACE(what);
    file_.transfers.clear();
    TOVDBUnitScan scan(file_, &cursor_, 5);
    scan.HoldWindows(true);
    std::vector<int32_t> read;
    for (int32_t n = 1; n <= 20; ++n) {
      EXPECT_EQ(FirstByte(scan, n), expected[static_cast<size_t>(n)]) << n;
      EXPECT_LE(file_.CachedCount() * kUnit + file_.HeldBytes(), 12 * kUnit) << "within the cache's memory";
    }
    for (const TUnitFile::Transfer& t : file_.transfers) {
      EXPECT_FALSE(t.write);
      for (int64_t at = t.offset; at < t.offset + t.count; at += kUnit)
        read.push_back(static_cast<int32_t>((at - kFirst) / kUnit + 1));
    }
    return read;
  };
  auto units = [](int32_t from, int32_t to) {
    std::vector<int32_t> v(static_cast<size_t>(to - from + 1));
    std::iota(v.begin(), v.end(), from);
    return v;
  };
  EXPECT_EQ(scanAll("first"), units(1, 20));
  EXPECT_EQ(file_.HeldBytes(), 10 * kUnit);
  EXPECT_EQ(file_.CachedCount(), 0) << "nothing enters the cache";
  cursor_.changeChecks = 0;
  EXPECT_EQ(scanAll("again"), units(11, 20)) << "what did not fit";
  EXPECT_EQ(cursor_.changeChecks, 2 + 2 * 2) << "one for each window held";
  // A cache miss with read-ahead copies what the windows hold and reads
  // the rest.
  {
    file_.transfers.clear();
    TOVDBBuffer* b = Get(8, kDirectionForward, true);
    EXPECT_TRUE(Holds(b, 8));
    file_.ReleaseBuffer(b);
    EXPECT_EQ(file_.transfers, (std::vector<TUnitFile::Transfer>{{false, kFirst + 10 * kUnit, 2 * kUnit}}));
    EXPECT_EQ(CachedUnits(), units(8, 12));
    file_.DropAllBuffers();
    EXPECT_EQ(file_.HeldBytes(), 0) << "dropped with the buffers";
    EXPECT_EQ(scanAll("refilled"), units(1, 20));
  }
  // A scan that does not hold windows (a walk) reads its own and leaves
  // the held ones alone.
  {
    file_.transfers.clear();
    TOVDBUnitScan plain(file_, &cursor_, 5);
    for (int32_t n = 1; n <= 20; ++n) EXPECT_EQ(FirstByte(plain, n), n);
    EXPECT_EQ(file_.transfers.size(), 4u);
    EXPECT_EQ(file_.HeldBytes(), 10 * kUnit);
  }
  // A unit changed in its buffer and not written shows through its window.
  Change(3, 0xC3);
  expected[3] = 0xC3;
  EXPECT_EQ(scanAll("a cached change"), units(11, 20));
  // Written: this file's transfer gives the windows back.
  file_.FlushWrites();
  EXPECT_EQ(file_.HeldBytes(), 0);
  EXPECT_EQ(scanAll("after a write"), units(1, 20));
  EXPECT_EQ(file_.HeldBytes(), 10 * kUnit) << "the buffer of 3 leaves room for two windows";
  // Another opener of the file writes unit 7.
  {
    TUnitFile other{&table_};
    other.FileName = file_.FileName;
    other.count = 20;
    other.Open();
    const std::string seven(kUnit, static_cast<char>(0xA7));
    other.WriteAt(kFirst + 6 * kUnit, seven.data(), kUnit);
    other.Close();
  }
  expected[7] = 0xA7;
  EXPECT_EQ(scanAll("another opener wrote"), units(1, 20));
  // Another process changes unit 12 and unit 2 behind the file's back; the
  // change check finds the table changed.
  std::string content = test::ReadFile(tmp_ / "units.dat");
  content[kFirst + 1 * kUnit] = static_cast<char>(0xB2);
  content[kFirst + 11 * kUnit] = static_cast<char>(0xBC);
  test::WriteFile(tmp_ / "units.dat", content);
  expected[2] = 0xB2;
  expected[12] = 0xBC;
  cursor_.changed = true;
  {
    TOVDBUnitScan scan(file_, &cursor_, 5);
    scan.HoldWindows(true);
    const uint8_t* data = nullptr;
    int32_t size = 0;
    EXPECT_FALSE(scan.Read(1, data, size));
  }
  cursor_.changed = false;
  EXPECT_EQ(file_.HeldBytes(), 0) << "a changed table keeps none";
  EXPECT_EQ(scanAll("after another's change"), units(1, 20));
  // Buffers take the room back, the last window first; a scan reading a
  // window given back keeps its bytes until it moves on.
  ASSERT_EQ(file_.HeldBytes(), 10 * kUnit);
  TOVDBUnitScan scan(file_, &cursor_, 5);
  scan.HoldWindows(true);
  const uint8_t* data = nullptr;
  int32_t size = 0;
  ASSERT_TRUE(scan.Read(7, data, size));
  for (int32_t n = 11; n <= 20; ++n) {
    file_.ReleaseBuffer(Get(n));
    EXPECT_LE(file_.CachedCount() * kUnit + file_.HeldBytes(), 12 * kUnit) << n;
  }
  EXPECT_EQ(file_.HeldBytes(), 0);
  EXPECT_EQ(file_.CachedCount(), 11);
  EXPECT_EQ(data[0], expected[7]);
  EXPECT_EQ(FirstByte(scan, 8), 8);
}

// An enciphered table's windows are deciphered in place by each scan: none
// is held for the next.
TEST_F(BufferCacheTest, AnEncipheredScanHoldsNothing) {
  Reopen(12);
  cursor_.readAhead = 5;
  table_.UsePassword("secret");
  auto scanAll = [&] {
    TOVDBUnitScan scan(file_, &cursor_, 5);
    scan.HoldWindows(true);
    std::vector<uint8_t> bytes;
    for (int32_t n = 1; n <= 20; ++n) {
      const uint8_t* data = nullptr;
      int32_t size = 0;
      EXPECT_TRUE(scan.Read(n, data, size));
      bytes.insert(bytes.end(), data, data + size);
    }
    return bytes;
  };
  const std::vector<uint8_t> first = scanAll();
  EXPECT_EQ(file_.HeldBytes(), 0);
  EXPECT_EQ(scanAll(), first);
}

// A linked miss: one transfer of the window, and of it the asked unit and
// the units linked after it in turn (each linking back) enter the cache;
// the chain ends at a cached unit, at the window's end, or at a unit that
// does not link back, which is left out.
TEST_F(BufferCacheTest, ALinkedMissCachesTheUnitsLinkedAfterIt) {
  // Unit n links to n + 2 and back to n - 2.
  const TOVDBBufferedFile::TUnitLink byTwo = [](const TOVDBBuffer& b, bool forward) -> int32_t {
    return b.Data()[0] + (forward ? 2 : -2);
  };
  // The same, but 7 names no unit before it.
  const TOVDBBufferedFile::TUnitLink brokenAt7 = [](const TOVDBBuffer& b, bool forward) -> int32_t {
    return !forward && b.Data()[0] == 7 ? 0 : b.Data()[0] + (forward ? 2 : -2);
  };
  struct TCase {
    const char* what;
    int32_t cached;  // a unit cached before, or 0
    TOVDBBufferedFile::TUnitLink link;
    std::vector<int32_t> entered;
  };
  const TCase cases[] = {
      {"up to the window's end", 0, byTwo, {3, 5, 7}},
      {"up to a cached unit", 7, byTwo, {3, 5}},
      {"up to a unit that does not link back", 0, brokenAt7, {3, 5}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    Reopen(16);
    if (k.cached) file_.ReleaseBuffer(Get(k.cached));
    file_.transfers.clear();
    cursor_.changeChecks = 0;
    TOVDBBuffer* b = nullptr;
    ASSERT_TRUE(file_.GetLinkedBuffer(&cursor_, 0, b, 3, 6, k.link));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(Holds(b, 3));
    EXPECT_EQ(b->PinCount, 1);
    file_.ReleaseBuffer(b);
    ASSERT_EQ(file_.transfers.size(), 1u);
    EXPECT_EQ(file_.transfers[0], (TUnitFile::Transfer{false, kFirst + 2 * kUnit, 6 * kUnit}));
    EXPECT_EQ(cursor_.changeChecks, 2) << "before and after the read";
    EXPECT_EQ(CachedUnits(k.cached), k.entered);
    EXPECT_EQ(file_.RecencyOrder().front(), 3) << "the asked unit ends most recently used";
    EXPECT_EQ(file_.CachedBuffer(5)->PinCount, 0);
  }
  // A hit reads nothing; a changed table gives no buffer.
  file_.transfers.clear();
  TOVDBBuffer* b = nullptr;
  ASSERT_TRUE(file_.GetLinkedBuffer(&cursor_, 0, b, 5, 6, byTwo));
  file_.ReleaseBuffer(b);
  EXPECT_TRUE(file_.transfers.empty());
  cursor_.changed = true;
  EXPECT_FALSE(file_.GetLinkedBuffer(&cursor_, 0, b, 11, 6, byTwo));
  EXPECT_EQ(b, nullptr);
  cursor_.changed = false;
}

// A walk's units, each let go of before the next (GetWalkedBuffer), are
// replaced first at its next miss: the units cached before stay, in their
// order. A walked unit that a plain read used since is replaced as any.
TEST_F(BufferCacheTest, AWalkPastTheCacheReplacesTheUnitsItPassed) {
  struct TCase {
    const char* what;
    int32_t plainAfter;            // a walked unit read plainly next, or 0
    std::vector<int32_t> recency;  // of units 1..9 after the walk
  };
  const TCase cases[] = {
      {"a walk alone", 0, {7, 6, 5, 4, 3, 2, 1}},
      {"a walked unit read plainly", 9, {9, 7, 6, 5, 4, 3, 2}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    Reopen(8);
    for (int32_t n = 1; n <= 7; ++n) file_.ReleaseBuffer(Get(n));
    for (int32_t n = 9; n <= 20; ++n) {
      TOVDBBuffer* b = nullptr;
      ASSERT_TRUE(file_.GetWalkedBuffer(&cursor_, 0, b, n));
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(Holds(b, static_cast<uint8_t>(n)));
      file_.ReleaseBuffer(b);
      if (n == k.plainAfter) file_.ReleaseBuffer(Get(n));
    }
    EXPECT_LE(file_.CachedCount(), 8);
    std::vector<int32_t> recency = file_.RecencyOrder();
    EXPECT_EQ(recency.front(), 20) << "the unit asked last is the most recent";
    std::erase_if(recency, [](int32_t n) { return n > 9; });
    EXPECT_EQ(recency, k.recency);
    for (const int32_t n : k.recency) EXPECT_TRUE(Holds(file_.CachedBuffer(n), static_cast<uint8_t>(n))) << n;
  }
}

// The links of units 1..20 for the next test: unit n links forward to
// gNext[n] and back to gPrior[n] (0: none).
int32_t gNext[21], gPrior[21];
int32_t TableLink(const TOVDBBuffer& b, bool forward) { return (forward ? gNext : gPrior)[b.Data()[0]]; }
void LinkChain(const std::vector<int32_t>& units) {
  std::fill(std::begin(gNext), std::end(gNext), 0);
  std::fill(std::begin(gPrior), std::end(gPrior), 0);
  for (auto u = units.begin(); u + 1 < units.end(); ++u) {
    gNext[*u] = *(u + 1);
    gPrior[*(u + 1)] = *u;
  }
}

// A linked miss of a unit an earlier one met reads as far as the links met
// then go from it (past the window, up to half the cache), a unit with no
// link ahead alone; the units read are still taken only while they link
// back, so links changed since cost a read, never a wrong unit.
TEST_F(BufferCacheTest, ALinkedMissReadsAsFarAsTheLinksMetBefore) {
  struct TCase {
    const char* what;
    std::vector<int32_t> chain, changed;  // the links at the first miss and at the second
    int32_t units;                        // the second miss's transfer
    std::vector<int32_t> entered;         // by the second miss
  };
  const TCase cases[] = {
      // Met 3 to 6 and that 6 links to 7.
      {"neighbours, past the window", {3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {}, 5, {3, 4, 5, 6, 7}},
      {"every second unit", {3, 5, 7, 9, 11, 13}, {}, 5, {3, 5, 7}},
      {"no link ahead", {1, 3}, {}, 1, {3}},
      {"a unit left the chain since", {3, 4, 5, 6, 7, 8}, {3, 5, 6, 7, 8}, 5, {3, 5, 6, 7}},
      {"the chain goes elsewhere since", {3, 4, 5, 6, 7}, {3, 12, 13}, 5, {3}},
  };
  for (const TCase& k : cases) {
    SCOPED_TRACE(k.what);
    Reopen(16);
    LinkChain(k.chain);
    TOVDBBuffer* b = nullptr;
    ASSERT_TRUE(file_.GetLinkedBuffer(&cursor_, 0, b, 3, 4, TableLink));
    file_.ReleaseBuffer(b);
    file_.DropAllBuffers();
    if (!k.changed.empty()) LinkChain(k.changed);
    file_.transfers.clear();
    ASSERT_TRUE(file_.GetLinkedBuffer(&cursor_, 0, b, 3, 4, TableLink));
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(Holds(b, 3));
    file_.ReleaseBuffer(b);
    ASSERT_EQ(file_.transfers.size(), 1u);
    EXPECT_EQ(file_.transfers[0], (TUnitFile::Transfer{false, kFirst + 2 * kUnit, k.units * kUnit}));
    EXPECT_EQ(CachedUnits(), k.entered);
  }
  // Half the cache bounds the reach: a chain of neighbours met from 3 to 20.
  Reopen(8);
  LinkChain({3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
  TOVDBBuffer* b = nullptr;
  for (const int32_t from : {3, 5, 7, 9}) {
    file_.DropAllBuffers();
    ASSERT_TRUE(file_.GetLinkedBuffer(&cursor_, 0, b, from, 2, TableLink));
    file_.ReleaseBuffer(b);
  }
  file_.DropAllBuffers();
  file_.transfers.clear();
  ASSERT_TRUE(file_.GetLinkedBuffer(&cursor_, 0, b, 3, 2, TableLink));
  file_.ReleaseBuffer(b);
  ASSERT_EQ(file_.transfers.size(), 1u);
  EXPECT_EQ(file_.transfers[0].count, 4 * kUnit);
}

// Appending far past the cache: outside a transaction a shared file holds at
// most MaxBuffers + DirtyReserve buffers and writes its queue in runs when it
// is full; inside one nothing reaches the file and the cache grows.
TEST_F(BufferCacheTest, SharedAppendsAreBoundedOutsideATransaction) {
  for (const bool inTransaction : {false, true}) {
    SCOPED_TRACE(inTransaction ? "in a transaction" : "outside a transaction");
    file_.Close();
    SetUp();
    file_.maxBuffers = 8;
    file_.reserve = 2;
    table_.inTransaction = inTransaction;
    Open(false);
    int32_t peak = 0;
    for (int32_t n = 21; n <= 80; ++n) {
      Change(n, static_cast<uint8_t>(n));
      peak = std::max(peak, file_.CachedCount());
    }
    if (inTransaction) {
      EXPECT_EQ(peak, 60);
      EXPECT_TRUE(file_.transfers.empty()) << "nothing uncommitted is written";
      continue;
    }
    EXPECT_LE(peak, 8 + 2);
    ASSERT_FALSE(file_.transfers.empty());
    for (const TUnitFile::Transfer& t : file_.transfers) {
      EXPECT_TRUE(t.write);
      EXPECT_GT(t.count, kUnit) << "the queue goes out in runs, not unit by unit";
    }
    file_.FlushWrites();
    for (int32_t n = 21; n <= 80; ++n) EXPECT_EQ(OnDisk(n), std::string(kUnit, static_cast<char>(n))) << n;
  }
}

// The cache asserts its invariants after every operation (debug builds): a
// caller that breaks one through a buffer's public fields is stopped at once.
TEST_F(BufferCacheTest, BrokenInvariantsStopTheProcess) {
#ifdef NDEBUG
  GTEST_SKIP() << "the invariant checks are compiled out";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Open(false);
  file_.ReleaseBuffer(Get(5));
  EXPECT_DEATH(
      {
        TOVDBBuffer* b = Get(3);
        b->BufferNumber = 9;  // now stands before 5 with a higher number
        file_.ReleaseBuffer(b);
      },
      "cached buffers sorted without repeats");
  EXPECT_DEATH(
      {
        Change(2, 0x11);
        TOVDBBuffer* b = Get(2);
        b->Queued = false;  // so that releasing queues it a second time
        b->SetData(std::vector<uint8_t>(kUnit, 0x22).data());
        file_.ReleaseBuffer(b);
      },
      "every queued buffer stands in the queue once");
  // The parent's cache was never touched.
  EXPECT_EQ(file_.RecencyOrder(), std::vector<int32_t>{5});
#endif
}

}  // namespace
}  // namespace ov::dbengine
