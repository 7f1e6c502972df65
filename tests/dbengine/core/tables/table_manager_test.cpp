// The table manager: opening with the index file remade, closing, creating,
// deleting and renaming files, change detection between sessions, the order
// and durability of flushes (seen through the file layer's observer), the
// record, table and semaphore locks, transactions and passwords.
#include "dbengine/core/tables/table_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/database_lock_manager.h"
#include "dbengine/core/tables/lock_file_layout.h"
#include "dbengine/core/text/field_types.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::Column;
using test::ErrorOf;
using test::TFakeClock;
using test::TSyncLog;
using test::TTestDatabase;

// One column, every other setting as a new definition has it.
TOVDBTableDefinition OneColumnDefinition() {
  TOVDBTableDefinition d;
  d.Fields = {Column(1, "ID", FIELD_INTEGER, 0, 25)};
  return d;
}

TOVDBTableDefinition Definition(bool withBlob) {
  TOVDBTableDefinition d;
  d.Description = "test table";
  d.Fields = {Column(1, "ID", FIELD_INTEGER, 0, 25), Column(2, "Name", FIELD_STRING, 20, 30)};
  if (withBlob) d.Fields.push_back(Column(3, "Note", FIELD_BLOB, 0, 52));
  return d;
}

class TableManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { engine_.Settings = TOVDBEngineSettings(); }
  std::string Path(const std::string& name) const { return tmp_ / name; }
  // The orders table's data and index files as they are now.
  struct TOrderFiles {
    std::string data, index;
  };
  TOrderFiles OrderFiles() const { return {test::ReadFile(Path("orders.dat")), test::ReadFile(Path("orders.idx"))}; }
  void ExpectOrderFilesAsBefore(const TOrderFiles& before) const {
    EXPECT_TRUE(test::ReadFile(Path("orders.dat")) == before.data) << "data file not as before";
    EXPECT_TRUE(test::ReadFile(Path("orders.idx")) == before.index) << "index file not as before";
  }
  TTestDatabase& NewDatabase() {
    databases_.push_back(std::make_unique<TTestDatabase>(tmp_.path()));
    databases_.back()->settings.LockRetryCount = 2;
    return databases_.back()->Open(&clock_);
  }
  // A closed table "orders" with Records records.
  void MakeTable(int records, bool withBlob = false, const std::string& name = "orders") {
    TOVDBTableManager t(NewDatabase(), name);
    t.CreateFiles(Definition(withBlob));
    for (int i = 1; i <= records; ++i) AppendRecord(t, i);
    t.FlushBuffers({});
    t.Close(false, false);
  }
  static void AppendRecord(TOVDBTableManager& t, int32_t id) { test::AppendIdRecord(t, id); }
  // Our change of record 1 to the next id, then Between's record with the one
  // after (when given); Ids follows what the table holds.
  static void OwnChangeThen(TOVDBTableManager& ours, const std::function<void(int32_t id)>& between, int32_t& id,
                            std::vector<int32_t>& ids) {
    ChangeId(ours, 1, ++id);
    ids[0] = id;
    if (!between) return;
    between(++id);
    ids.push_back(id);
  }
  // One change appending a record with the id, under the write lock.
  static void AppendFlushed(TOVDBTableManager& t, int32_t id) {
    t.WriteLockRefresh();
    AppendRecord(t, id);
    t.FlushBuffers({});
    t.WriteUnlock();
  }
  static int32_t ReadId(TOVDBTableManager& t, int32_t n) {
    TOVDBBuffer* r = nullptr;
    EXPECT_TRUE(t.DataFile().GetBuffer(nullptr, 0, r, kDirectionNone, false, n));
    int32_t id = 0;
    if (r) std::memcpy(&id, r->Data() + 26, 4);
    t.DataFile().ReleaseBuffer(r);
    return id;
  }
  static void WriteId(TOVDBTableManager& t, int32_t n, int32_t id) {
    TOVDBBuffer* r = nullptr;
    ASSERT_TRUE(t.DataFile().GetBuffer(nullptr, 0, r, kDirectionNone, false, n));
    std::memcpy(r->Data() + 26, &id, 4);
    r->Modified = true;
    t.DataFile().ReleaseBuffer(r);
  }
  // One change of another session: record N's id under the write lock.
  static void ChangeId(TOVDBTableManager& t, int32_t n, int32_t id) {
    t.WriteLockRefresh();
    WriteId(t, n, id);
    t.FlushBuffers({});
    t.WriteUnlock();
  }

  TOVDBEngineManager engine_;
  test::TempDir tmp_;
  TFakeClock clock_;
  std::vector<std::unique_ptr<TTestDatabase>> databases_;
};

// The change check of a cursor, as a cursor makes it at a cache miss and
// after the miss's read; Between runs once, after the first check.
class TSequenceCheck final : public TOVDBFileCursor {
 public:
  explicit TSequenceCheck(TOVDBTableManager& table) : table_(table) {}
  bool TableChanged() override {
    const bool changed = table_.RefreshIfChanged();
    if (std::function<void()> run = std::exchange(Between, nullptr)) run();
    return changed;
  }
  int32_t RecordReadAheadCount(int /*direction*/, int32_t limit) override { return std::min(4, limit); }
  int32_t BlobBlocksToRead() override { return 1; }
  void LogLine(const std::string& /*line*/) override {}
  std::function<void()> Between;

 private:
  TOVDBTableManager& table_;
};

bool ReadLocked(const TOVDBTableManager& t) { return (t.TableLock()->LockFlags & kSlotReadLocked) != 0; }

uint64_t SequenceOf(const TOVDBTableManager& t) {
  uint64_t v = 0;
  EXPECT_TRUE(t.TableLock()->Owner().Sequences().Read(t.TableLock()->Slot(), v));
  return v;
}

// Id of record N read through the check; none when the check found the
// table changed (the caches dropped: what was read before counts no more).
std::optional<int32_t> TryCheckedId(TOVDBTableManager& t, TSequenceCheck& check, int32_t n) {
  TOVDBBuffer* r = nullptr;
  if (!t.DataFile().GetBuffer(&check, 0, r, kDirectionNone, false, n)) return std::nullopt;
  int32_t id = 0;
  std::memcpy(&id, r->Data() + 26, 4);
  t.DataFile().ReleaseBuffer(r);
  return id;
}

// The same, asked again while the check says the table changed.
int32_t CheckedId(TOVDBTableManager& t, TSequenceCheck& check, int32_t n) {
  TOVDBBuffer* r = nullptr;
  for (int tries = 0; !t.DataFile().GetBuffer(&check, 0, r, kDirectionNone, false, n); ++tries)
    if (tries > 3) return -1;
  int32_t id = 0;
  std::memcpy(&id, r->Data() + 26, 4);
  t.DataFile().ReleaseBuffer(r);
  return id;
}

TEST_F(TableManagerTest, NamesReachPathsOnlyAsTheirFileNamePart) {
  struct Case {
    const char* given;
    const char* name;
  } cases[] = {{"../x", "x"}, {"..\\..\\y", "y"}, {"/etc/z.dat", "z"}, {"orders.DAT", "orders"}, {"a.b", "a.b"}};
  for (const Case& c : cases) {
    TOVDBTableManager t(NewDatabase(), c.given);
    EXPECT_EQ(t.Name(), c.name) << c.given;
  }
  TOVDBTableManager t(NewDatabase(), "../x");
  t.CreateFiles(Definition(false));
  t.Close(false, false);
  EXPECT_TRUE(FileExistsText(Path("x.dat")));
  EXPECT_TRUE(FileExistsText(Path("x.idx")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(tmp_.path()).parent_path() / "x.dat"));
}

TEST_F(TableManagerTest, CreateOpenCloseKeepsCountsAndFiles) {
  MakeTable(3, true);
  TTestDatabase& db = NewDatabase();
  TOVDBTableManager t(db, "Orders");
  t.Open(false, true);
  t.Open(false, true);
  EXPECT_EQ(t.OpenCount(), 2);
  EXPECT_TRUE(t.IsOpen());
  EXPECT_FALSE(t.IndexRebuilt());
  EXPECT_EQ(t.RecordCount(), 3);
  EXPECT_TRUE(t.HasBlobFields());
  EXPECT_TRUE(t.BlobFile().Opened());
  ASSERT_NE(t.TableLock(), nullptr);
  EXPECT_EQ(t.TableLock()->LockFlags, 0);  // the headers were read under a read lock, since released
  EXPECT_EQ(ReadId(t, 2), 2);
  t.Close(false, false);
  EXPECT_TRUE(t.IsOpen());
  t.Close(false, false);
  EXPECT_FALSE(t.IsOpen());
  EXPECT_FALSE(t.DataFile().Opened());

  db.keepTablesOpen = true;
  t.Open(false, false);
  t.Close(false, false);
  EXPECT_TRUE(t.IsOpen()) << "a database that keeps tables open keeps their files";
  EXPECT_TRUE(t.DataFile().Opened());
  EXPECT_EQ(t.OpenCount(), 0);
}

// A definition left at its defaults is keyed by the RecordID, and the
// table made from it opens with that primary index.
TEST_F(TableManagerTest, ADefaultDefinitionMakesATableKeyedByTheRecordId) {
  const TOVDBTableDefinition d = OneColumnDefinition();
  ASSERT_EQ(d.Indexes.size(), 1u);
  // Packed: the members are read as values.
  const TOVDBIndexDescriptor& p = d.Indexes[0];
  EXPECT_EQ(int{p.KeyFieldCount}, 1);
  EXPECT_EQ(int{p.KeyFields[0]}, kRecordIdField);
  EXPECT_EQ(int{p.KeyLength}, 5);
  EXPECT_EQ(int{p.Unique}, 1);

  TOVDBTableManager t(NewDatabase(), "plain");
  t.CreateFiles(d);
  t.Close(false, false);
  EXPECT_NO_THROW(t.Open(false, false));
  ASSERT_TRUE(t.IndexFile().Opened());
  EXPECT_TRUE(t.IndexFile().PrimaryIsDefault());
  EXPECT_EQ(int{t.IndexFile().Descriptor(0).KeyLength}, 5);
  t.Close(false, false);
}

TEST_F(TableManagerTest, MissingOrShortIndexFilesAreRemadeEmptyForeignOnesRefused) {
  MakeTable(2);
  struct Case {
    const char* what;
    std::function<void()> damage;
    uint16_t error;
  } cases[] = {
      {"missing", [&] { ::unlink(Path("orders.idx").c_str()); }, 0},
      {"cut short", [&] { ASSERT_EQ(::truncate(Path("orders.idx").c_str(), 100), 0); }, 0},
      {"foreign signature",
       [&] {
         std::string bytes = test::ReadFile(Path("orders.idx"));
         bytes[12] ^= 0x55;
         test::WriteFile(Path("orders.idx"), bytes);
       },
       OVDB_BADSIGNATURE},
  };
  for (const Case& c : cases) {
    c.damage();
    TOVDBTableManager t(NewDatabase(), "orders");
    EXPECT_EQ(ErrorOf([&] { t.Open(false, true); }), c.error) << c.what;
    if (c.error == 0) {
      EXPECT_TRUE(t.IndexRebuilt()) << c.what;
      EXPECT_EQ(t.IndexFile().BufferCount(), 0) << c.what;
      EXPECT_TRUE(t.IndexFile().PrimaryIsDefault()) << c.what;
      EXPECT_EQ(IndexName(t.IndexFile().Descriptor(kTextIndex)), kTextIndexName) << c.what;
      EXPECT_EQ(t.RecordCount(), 2) << c.what;
      t.Close(false, false);
    } else {
      EXPECT_FALSE(t.IsOpen()) << c.what;
      EXPECT_EQ(t.OpenCount(), 0) << c.what;
    }
  }
}

TEST_F(TableManagerTest, TruncatedDataFileFailsTheOpenAndHoldsNoLock) {
  MakeTable(2);
  ASSERT_EQ(::truncate(Path("orders.dat").c_str(), 300), 0);
  TTestDatabase& db = NewDatabase();
  db.keepTablesOpen = true;
  TOVDBTableManager t(db, "orders");
  EXPECT_EQ(ErrorOf([&] { t.Open(false, true); }), OVDB_READERR);
  EXPECT_FALSE(t.IsOpen());
  EXPECT_EQ(t.OpenCount(), 0);
  EXPECT_FALSE(t.DataFile().Opened());
  EXPECT_FALSE(t.IndexFile().Opened());
  // Another session can take the table's write lock at once.
  TOVDBTableLockManager* other = NewDatabase().Locks().GetTableLockManager("orders");
  engine_.Settings.TableWriteLockTimeout = 1;
  EXPECT_TRUE(other->WriteLock(true));
  other->WriteUnlock(true);
}

TEST_F(TableManagerTest, AnotherSessionsCommitDropsTheCachesNoChangeKeepsThem) {
  MakeTable(3);
  TOVDBTableManager reader(NewDatabase(), "orders");
  TOVDBTableManager writer(NewDatabase(), "orders");
  reader.Open(false, false);
  writer.Open(false, false);

  EXPECT_FALSE(reader.ReadLockRefresh());
  EXPECT_EQ(ReadId(reader, 1), 1);
  reader.ReadUnlock();
  EXPECT_GT(reader.DataFile().CachedCount(), 0);
  EXPECT_FALSE(reader.ReadLockRefresh()) << "no change: the caches stay";
  EXPECT_GT(reader.DataFile().CachedCount(), 0);
  reader.ReadUnlock();

  ChangeId(writer, 1, 41);

  EXPECT_TRUE(reader.ReadLockRefresh());
  EXPECT_EQ(reader.DataFile().CachedCount(), 0);
  EXPECT_EQ(reader.IndexFile().CachedCount(), 0);
  EXPECT_EQ(ReadId(reader, 1), 41);
  reader.ReadUnlock();
}

// Each kind of writer, on a table whose slot is new to both sessions: the
// reader's unchanged table costs no lock, and each change is seen at the
// next check, for a record in the cache and for one read after it.
TEST_F(TableManagerTest, AnUnchangedTableNeedsNoLockAndEveryChangeIsSeen) {
  TTestDatabase& readerDb = NewDatabase();
  TTestDatabase& writerDb = NewDatabase();
  // Each writer changes record 1 and adds one between its begin and end.
  using TStep = std::function<void(TTestDatabase&, TOVDBTableManager&)>;
  struct Case {
    const char* writer;
    TStep begin, end;
  } cases[] = {
      {"a change outside a transaction", [](TTestDatabase&, TOVDBTableManager& w) { w.WriteLockRefresh(); },
       [](TTestDatabase&, TOVDBTableManager& w) {
         w.FlushBuffers({});
         w.WriteUnlock();
       }},
      {"a transaction's commit",
       [](TTestDatabase& db, TOVDBTableManager& w) {
         db.transaction = TOVDBTransactionKind::Restricted;
         w.StartTransaction();
       },
       [](TTestDatabase& db, TOVDBTableManager& w) {
         w.Commit(false, true);
         db.transaction = TOVDBTransactionKind::None;
       }},
      {"a change under the table lock", [](TTestDatabase&, TOVDBTableManager& w) { w.LockTable(); },
       [](TTestDatabase&, TOVDBTableManager& w) {
         w.FlushBuffers({});
         w.UnlockTable();
       }},
      {"a change under the database's write lock", [](TTestDatabase& db, TOVDBTableManager&) { db.Locks().WriteLockAll(); },
       [](TTestDatabase& db, TOVDBTableManager& w) {
         w.FlushBuffers({});
         db.Locks().WriteUnlockAll();
       }},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    const std::string name = "t" + std::to_string(++k);
    MakeTable(3, false, name);
    TOVDBTableManager reader(readerDb, name), writer(writerDb, name);
    reader.Open(false, false);
    writer.Open(false, false);
    TSequenceCheck check(reader);
    ASSERT_TRUE(reader.TableLock()->Owner().Sequences().Mapped());
    EXPECT_FALSE(reader.RefreshIfChanged());
    EXPECT_TRUE(ReadLocked(reader)) << "the first check is made under the lock";
    EXPECT_EQ(CheckedId(reader, check, 1), 1);
    reader.ReadUnlock();
    EXPECT_FALSE(reader.RefreshIfChanged());
    EXPECT_FALSE(ReadLocked(reader)) << "unchanged: no lock";
    EXPECT_EQ(CheckedId(reader, check, 2), 2) << "a miss on the unlocked ground";
    EXPECT_FALSE(ReadLocked(reader));

    const uint64_t before = SequenceOf(reader);
    c.begin(writerDb, writer);
    WriteId(writer, 1, 100 * k);
    AppendRecord(writer, 100 * k + 1);
    c.end(writerDb, writer);
    EXPECT_EQ(SequenceOf(reader) % 2, 0u);
    EXPECT_GT(SequenceOf(reader), before);

    EXPECT_TRUE(reader.RefreshIfChanged());
    EXPECT_TRUE(ReadLocked(reader));
    EXPECT_EQ(reader.RecordCount(), 4);
    EXPECT_EQ(CheckedId(reader, check, 1), 100 * k) << "the cached record";
    EXPECT_EQ(CheckedId(reader, check, 4), 100 * k + 1) << "the new one";
    reader.ReadUnlock();
    EXPECT_FALSE(reader.RefreshIfChanged());
    EXPECT_FALSE(ReadLocked(reader));
  }
}

// A writer that takes its lock between a reader's check and the reader's
// read: what was read goes, with the caches, and is read again.
TEST_F(TableManagerTest, AWriterThatBeginsDuringAReadSendsItBackUnderTheLock) {
  MakeTable(20);
  TOVDBTableManager reader(NewDatabase(), "orders"), writer(NewDatabase(), "orders");
  reader.Open(false, false);
  writer.Open(false, false);
  TSequenceCheck check(reader);
  reader.RefreshIfChanged();
  EXPECT_EQ(CheckedId(reader, check, 1), 1);
  reader.ReadUnlock();
  const auto change = [&] {
    writer.WriteLockRefresh();
    for (int32_t n = 1; n <= 20; ++n) WriteId(writer, n, 1000 + n);
    AppendRecord(writer, 21);
    writer.FlushBuffers({});
    writer.WriteUnlock();
  };
  struct Case {
    const char* read;
    std::function<bool()> attempt;  // false: asked to read again
    int32_t record;
  } cases[] = {
      {"a record's miss",
       [&] {
         TOVDBBuffer* r = nullptr;
         const bool got = reader.DataFile().GetBuffer(&check, 0, r, kDirectionNone, false, 9);
         if (got) reader.DataFile().ReleaseBuffer(r);
         return got;
       },
       9},
      {"a scan's window",
       [&] {
         TOVDBUnitScan scan(reader.DataFile(), &check, 4);
         const uint8_t* data = nullptr;
         int32_t size = 0;
         return scan.Read(13, data, size);
       },
       13},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    EXPECT_FALSE(reader.RefreshIfChanged());
    ASSERT_FALSE(ReadLocked(reader));
    const int32_t before = reader.RecordCount();
    check.Between = change;
    EXPECT_FALSE(c.attempt()) << "kept a read made while the table changed";
    EXPECT_TRUE(ReadLocked(reader));
    EXPECT_EQ(reader.RecordCount(), before + 1) << "the headers were read again";
    EXPECT_EQ(CheckedId(reader, check, c.record), 1000 + c.record);
    reader.ReadUnlock();
    ++round;
  }
  EXPECT_EQ(round, 2);
}

// A writer killed between its odd and even marks leaves the sequence odd:
// readers check under the lock until the next writer's change ends, which
// makes it odd again while it writes and even after.
TEST_F(TableManagerTest, AWriterKilledInItsChangeLeavesReadersOnTheLockedCheck) {
  MakeTable(3);
  TOVDBTableManager reader(NewDatabase(), "orders"), writer(NewDatabase(), "orders");
  reader.Open(false, false);
  writer.Open(false, false);
  reader.RefreshIfChanged();
  reader.ReadUnlock();
  const uint64_t start = SequenceOf(reader);
  const std::string dir = tmp_.path();
  {
    test::TProbeProcess child([dir]() -> test::TProbeProcess::THandler {
      auto db = std::make_shared<TTestDatabase>(dir);
      db->Open();
      auto t = std::make_shared<TOVDBTableManager>(*db, "orders");
      t->Open(false, false);
      return [db, t](const std::string&) -> std::string { return t->WriteLockRefresh() ? "changed" : "locked"; };
    });
    ASSERT_EQ(child.Ask("w"), "locked");
  }  // killed holding the write lock
  const uint64_t left = SequenceOf(reader);
  EXPECT_EQ(left % 2, 1u);
  EXPECT_GT(left, start);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(reader.RefreshIfChanged());
    EXPECT_TRUE(ReadLocked(reader)) << "an odd sequence is never trusted";
    reader.ReadUnlock();
  }
  writer.WriteLockRefresh();
  const uint64_t during = SequenceOf(reader);
  EXPECT_EQ(during % 2, 1u);
  EXPECT_GT(during, left);
  WriteId(writer, 2, 77);
  writer.FlushBuffers({});
  writer.WriteUnlock();
  EXPECT_EQ(SequenceOf(reader) % 2, 0u);
  EXPECT_TRUE(reader.RefreshIfChanged());
  EXPECT_EQ(ReadId(reader, 2), 77);
  reader.ReadUnlock();
  EXPECT_FALSE(reader.RefreshIfChanged());
  EXPECT_FALSE(ReadLocked(reader)) << "even again: the lock-free check is back";
}

// Where the lock file gives no sequences every check is made under the
// read lock, and changes are seen as ever.
TEST_F(TableManagerTest, WithoutSequencesEveryCheckTakesTheReadLock) {
  struct TRefuseMaps final : TOVDBFileSyncObserver {
    TRefuseMaps() { SetFileSyncObserver(this); }
    ~TRefuseMaps() override { SetFileSyncObserver(nullptr); }
    void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
    void OnFlush(TOVDBFileHandle, bool) override {}
    void OnDirectorySync(const std::string&) override {}
    bool FailMap(TOVDBFileHandle) override { return true; }
  };
  enum TKind { kOlderLayout, kNoMappings, kReadOnly };
  struct Case {
    const char* what;
    TKind kind;
  } cases[] = {{"a lock file of the older layout", kOlderLayout},
               {"a file system without shared mappings", kNoMappings},
               {"a read-only lock file", kReadOnly}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string lockPath = dir / "ovdb.lck";
    {
      TTestDatabase maker(dir.path());
      maker.Open(&clock_);
      TOVDBTableManager t(maker, "orders");
      t.CreateFiles(Definition(false));
      for (int i = 1; i <= 3; ++i) AppendRecord(t, i);
      t.FlushBuffers({});
      t.Close(false, false);
    }
    GetEngineManager()->Files().Clear();
    if (c.kind == kOlderLayout) {
      const std::vector<uint8_t> list = EncodeSlotList(1, {"orders"});
      test::WriteFile(lockPath, std::string(list.begin(), list.end()));
    }
    if (c.kind == kReadOnly) {
      ASSERT_EQ(::chmod(lockPath.c_str(), 0444), 0);
    }
    const uintmax_t size = std::filesystem::file_size(lockPath);
    std::optional<TRefuseMaps> refuse;
    if (c.kind == kNoMappings) refuse.emplace();
    {
      TTestDatabase readerDb(dir.path()), writerDb(dir.path());
      readerDb.Open(&clock_);
      writerDb.Open(&clock_);
      TOVDBTableManager reader(readerDb, "orders"), writer(writerDb, "orders");
      reader.Open(false, false);
      writer.Open(false, false);
      EXPECT_FALSE(readerDb.Locks().Sequences().Mapped());
      for (int i = 0; i < 2; ++i) {
        reader.RefreshIfChanged();
        EXPECT_TRUE(ReadLocked(reader));
        reader.ReadUnlock();
      }
      ChangeId(writer, 3, 33);
      EXPECT_TRUE(reader.RefreshIfChanged());
      EXPECT_EQ(ReadId(reader, 3), 33);
      reader.ReadUnlock();
    }
    refuse.reset();
    EXPECT_EQ(std::filesystem::file_size(lockPath), size) << "the file keeps its layout";
    ::chmod(lockPath.c_str(), 0644);
  }
}

// Readers and a writer on their own threads: the writer keeps the ids of
// records 1 and 2 summing to 3 with each change, and a reader whose misses
// run on the lock-free ground never sees a change half made.
TEST_F(TableManagerTest, ReadersOnTheLockFreeGroundNeverSeeAHalfMadeChange) {
  MakeTable(3);
  TTestDatabase readerDb(tmp_.path()), writerDb(tmp_.path());
  readerDb.Open();
  writerDb.Open();
  TOVDBTableManager reader(readerDb, "orders"), writer(writerDb, "orders");
  reader.Open(false, false);
  writer.Open(false, false);
  std::atomic<bool> done{false};
  std::thread writing([&] {
    for (int32_t k = 1; k <= 150; ++k) {
      writer.WriteLockRefresh();
      WriteId(writer, 1, k);
      WriteId(writer, 2, 3 - k);
      writer.FlushBuffers({});
      writer.WriteUnlock();
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // room for lock-free reads
    }
    done = true;
  });
  TSequenceCheck check(reader);
  int torn = 0, rounds = 0, unlocked = 0;
  while (!done || rounds == 0) {
    reader.RefreshIfChanged();
    unlocked += ReadLocked(reader) ? 0 : 1;
    reader.DataFile().DropAllBuffers();  // every read a miss
    // A change found at any read sends the whole read back, as a cursor's
    // step goes back; the second attempt runs under the lock.
    std::optional<int32_t> a, b;
    for (int attempt = 0; attempt < 3 && !(a && b); ++attempt) {
      a = TryCheckedId(reader, check, 1);
      b = a ? TryCheckedId(reader, check, 2) : std::nullopt;
    }
    if (!a || !b || *a + *b != 3) ++torn;
    reader.ReadUnlock();
    ++rounds;
  }
  writing.join();
  EXPECT_EQ(torn, 0) << "of " << rounds << " reads, " << unlocked << " without the lock";
  // The last round may have begun before the last change: the file has it.
  reader.DataFile().DropAllBuffers();
  EXPECT_EQ(ReadId(reader, 1), 150);
}

// The reads of the first bytes of each file, by file name (the data header,
// the journal's head); optionally a kill, or a failure, at the first write
// to one file.
class TFileHeads final : public TOVDBFileSyncObserver {
 public:
  // kFailHead: only a write of the file's head (offset 0) fails.
  enum TAtWrite { kNothing, kKill, kFail, kFailHead };
  explicit TFileHeads(std::string name = {}, TAtWrite at = kNothing) : name_(std::move(name)), at_(at) {
    SetFileSyncObserver(this);
  }
  ~TFileHeads() override { SetFileSyncObserver(nullptr); }
  void OnWrite(TOVDBFileHandle, int64_t, int32_t) override {}
  void OnFlush(TOVDBFileHandle, bool) override {}
  void OnDirectorySync(const std::string&) override {}
  void OnRead(TOVDBFileHandle h, int64_t offset, int32_t) override {
    if (offset == 0) ++heads[NameOf(h)];
  }
  bool FailWrite(TOVDBFileHandle h, int64_t offset, int32_t) override {
    if (at_ == kNothing || NameOf(h) != name_ || (at_ == kFailHead && offset != 0)) return false;
    if (at_ == kKill) ::raise(SIGKILL);
    at_ = kNothing;
    return true;
  }
  std::map<std::string, int> heads;

 private:
  static std::string NameOf(TOVDBFileHandle h) {
    char target[4096];
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(h)).c_str(), target, sizeof target - 1);
    return n < 0 ? std::string() : std::filesystem::path(std::string(target, static_cast<size_t>(n))).filename().string();
  }
  std::string name_;
  TAtWrite at_;
};

// The ids of every record, as a new session finds them.
std::vector<int32_t> IdsOnDisk(TTestDatabase& db, const std::string& name) {
  TOVDBTableManager t(db, name);
  t.Open(false, false);
  t.ReadLockRefresh();
  std::vector<int32_t> ids;
  for (int32_t n = 1; n <= t.RecordCount(); ++n) {
    TOVDBBuffer* r = nullptr;
    if (!t.DataFile().GetBuffer(nullptr, 0, r, kDirectionNone, false, n)) break;
    int32_t id = 0;
    std::memcpy(&id, r->Data() + 26, 4);
    t.DataFile().ReleaseBuffer(r);
    ids.push_back(id);
  }
  t.ReadUnlock();
  t.Close(false, false);
  return ids;
}

// A process of its own on "orders" in Dir that appends each id it is asked
// for as one change; with Kill it dies at its first write of the data file.
std::unique_ptr<test::TProbeProcess> AppendingProcess(const std::string& dir, bool kill) {
  return std::make_unique<test::TProbeProcess>([dir, kill]() -> test::TProbeProcess::THandler {
    auto db = std::make_shared<TTestDatabase>(dir);
    db->Open();
    auto t = std::make_shared<TOVDBTableManager>(*db, "orders");
    t->Open(false, false);
    return [db, t, kill](const std::string& id) -> std::string {
      auto heads = std::make_shared<TFileHeads>("orders.dat", kill ? TFileHeads::kKill : TFileHeads::kNothing);
      t->WriteLockRefresh();
      test::AppendIdRecord(*t, std::stoi(id));
      t->FlushBuffers({});
      t->WriteUnlock();
      return "done";
    };
  });
}

// After its own change a writer's next write lock reads neither the data
// header nor the journal's head: nobody took the lock since.
// Any other writer in between (another session, another process, the
// database's write lock, a table lock, one killed with its journal record
// written) is seen: the header is read again and the killed change
// finished first.
TEST_F(TableManagerTest, AWriterTrustsItsOwnLastChangeAndSeesEveryOtherOne) {
  MakeTable(3);
  TTestDatabase& ourDb = NewDatabase();
  TTestDatabase& otherDb = NewDatabase();
  TOVDBTableManager ours(ourDb, "orders"), other(otherDb, "orders");
  ours.Open(false, false);
  other.Open(false, false);
  const std::string dir = tmp_.path();
  auto child = [dir](bool kill) { return AppendingProcess(dir, kill); };
  auto otherAppends = [&](int32_t id) { AppendFlushed(other, id); };
  struct Case {
    const char* between;
    std::function<void(int32_t id)> change;  // null: nothing
    int dataHeads;                            // the check's, the undo image's (none after our own)
    int journalHeads;                         // the check's, the recovery's, the record's
  } cases[] = {
      {"nothing", nullptr, 0, 0},
      {"another session's change", otherAppends, 2, 2},
      {"another process's change", [&](int32_t id) { EXPECT_EQ(child(false)->Ask(std::to_string(id)), "done"); }, 2,
       2},
      {"a change under the database's write lock",
       [&](int32_t id) {
         otherDb.Locks().WriteLockAll();
         other.CheckHeadersChanged();
         AppendRecord(other, id);
         other.FlushBuffers({});
         otherDb.Locks().WriteUnlockAll();
       },
       2, 2},
      {"another session's change under its table lock",
       [&](int32_t id) {
         other.LockTable();
         AppendRecord(other, id);
         other.FlushBuffers({});
         other.UnlockTable();
       },
       2, 2},
      {"a writer killed after its journal record",
       [&](int32_t id) { EXPECT_EQ(child(true)->Ask(std::to_string(id)), "closed"); }, 2, 3},
      // The header is known again, but the journal was last written by another.
      {"another session's change that a read check saw",
       [&](int32_t id) {
         otherAppends(id);
         EXPECT_TRUE(ours.ReadLockRefresh());
         ours.ReadUnlock();
       },
       1, 1},
  };
  std::vector<int32_t> ids = {1, 2, 3};
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.between);
    OwnChangeThen(ours, c.change, id, ids);
    TFileHeads heads;
    ours.WriteLockRefresh();
    AppendRecord(ours, ++id);
    ids.push_back(id);
    ours.FlushBuffers({});
    ours.WriteUnlock();
    EXPECT_EQ(heads.heads["orders.dat"], c.dataHeads) << "data header reads";
    EXPECT_EQ(heads.heads["orders.jnl"], c.journalHeads) << "journal head reads";
    EXPECT_EQ(ours.RecordCount(), static_cast<int32_t>(ids.size()));
    EXPECT_EQ(IdsOnDisk(NewDatabase(), "orders"), ids);
  }
}

// A change whose last write (the data header) fails after its record and
// index header were written puts back what the files held, whoever wrote
// it: the failed change never shows, the one before it stays, and the next
// change goes on from there. After the session's own change the images of
// what it put back come from that change, after any other from the files.
TEST_F(TableManagerTest, AFailedWritePutsBackWhatTheFilesHeldWhoeverWroteThem) {
  MakeTable(3);
  TTestDatabase& ourDb = NewDatabase();
  TTestDatabase& otherDb = NewDatabase();
  TOVDBTableManager ours(ourDb, "orders"), other(otherDb, "orders");
  ours.Open(false, false);
  other.Open(false, false);
  const std::string dir = tmp_.path();
  struct Case {
    const char* between;
    std::function<void(int32_t id)> change;  // null: nothing
  } cases[] = {
      {"nothing", nullptr},
      {"another session's change", [&](int32_t id) { AppendFlushed(other, id); }},
      {"another process's change",
       [&](int32_t id) { EXPECT_EQ(AppendingProcess(dir, false)->Ask(std::to_string(id)), "done"); }},
  };
  std::vector<int32_t> ids = {1, 2, 3};
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.between);
    OwnChangeThen(ours, c.change, id, ids);
    const TOrderFiles before = OrderFiles();
    {
      TFileHeads fail("orders.dat", TFileHeads::kFailHead);
      ours.WriteLockRefresh();
      AppendRecord(ours, ++id);
      EXPECT_EQ(ErrorOf([&] { ours.FlushBuffers({}); }), OVDB_WRITEERR);
      ours.WriteUnlock();
      EXPECT_EQ(fail.heads["orders.dat"], c.change ? 2 : 0) << "data header reads";
    }
    ExpectOrderFilesAsBefore(before);
    EXPECT_EQ(IdsOnDisk(NewDatabase(), "orders"), ids);
    AppendFlushed(ours, ++id);
    ids.push_back(id);
    EXPECT_EQ(IdsOnDisk(NewDatabase(), "orders"), ids);
  }
}

// One append in a transaction of its own, whole-database or restricted,
// committed or rolled back as the database manager does it; the commit's
// error.
uint16_t AppendInTransaction(TTestDatabase& db, TOVDBTableManager& t, int32_t id, bool whole, bool commit) {
  db.transaction = whole ? TOVDBTransactionKind::WholeDatabase : TOVDBTransactionKind::Restricted;
  if (whole) db.Locks().TransLockAll();
  t.StartTransaction();
  test::AppendIdRecord(t, id);
  uint16_t error = 0;
  if (commit) {
    if (whole) db.Locks().WriteLockAll(true);
    error = ErrorOf([&] { t.Commit(false, true); });
    if (whole) db.Locks().WriteUnlockAll();
    if (error == 0) t.CommitUnlocked();
  } else {
    t.Rollback();
  }
  if (whole) db.Locks().TransUnlockAll();
  db.transaction = TOVDBTransactionKind::None;
  return error;
}

// A transaction after the session's own last commit reads no data header,
// at its start nor for the undo of a failed commit; after any other writer
// it reads both. A failed commit leaves the files as they were, the other
// writer's row kept; a rollback between changes nothing of that.
TEST_F(TableManagerTest, AOneChangeTransactionTrustsItsOwnLastCommitAndSeesEveryOtherChange) {
  MakeTable(3);
  TTestDatabase& ourDb = NewDatabase();
  TTestDatabase& otherDb = NewDatabase();
  TOVDBTableManager ours(ourDb, "orders"), other(otherDb, "orders");
  ours.Open(false, false);
  other.Open(false, false);
  const std::string dir = tmp_.path();
  struct Case {
    const char* between;
    std::function<void(int32_t id)> change;  // null: nothing
    int dataHeads;  // the start's check, the undo image's, the failed commit's own re-read
  } cases[] = {
      {"nothing", nullptr, 1},
      {"another session's change", [&](int32_t id) { AppendFlushed(other, id); }, 3},
      {"another session's transaction", [&](int32_t id) { AppendInTransaction(otherDb, other, id, true, true); }, 3},
      {"another process's change",
       [&](int32_t id) { EXPECT_EQ(AppendingProcess(dir, false)->Ask(std::to_string(id)), "done"); }, 3},
  };
  std::vector<int32_t> ids = {1, 2, 3};
  int32_t id = 100;
  for (const bool whole : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(whole ? "whole database, " : "restricted, ") + c.between);
      ASSERT_EQ(AppendInTransaction(ourDb, ours, ++id, whole, true), 0);
      ids.push_back(id);
      EXPECT_EQ(AppendInTransaction(ourDb, ours, ++id, whole, false), 0);
      if (c.change) {
        c.change(++id);
        ids.push_back(id);
      }
      const TOrderFiles before = OrderFiles();
      {
        TFileHeads fail("orders.dat", TFileHeads::kFailHead);
        EXPECT_EQ(AppendInTransaction(ourDb, ours, ++id, whole, true), OVDB_WRITEERR);
        EXPECT_EQ(fail.heads["orders.dat"], c.dataHeads) << "data header reads";
      }
      ExpectOrderFilesAsBefore(before);
      EXPECT_EQ(IdsOnDisk(NewDatabase(), "orders"), ids);
      ASSERT_EQ(AppendInTransaction(ourDb, ours, ++id, whole, true), 0);
      ids.push_back(id);
      EXPECT_EQ(IdsOnDisk(NewDatabase(), "orders"), ids);
    }
  }
}

// A record's lock after the session's own change takes no read lock and
// reads no header; after another session's change it reads the record as
// that change left it.
TEST_F(TableManagerTest, ARecordLockTrustsTheCachesOnlyWhileTheSequenceHolds) {
  MakeTable(3);
  TOVDBTableManager ours(NewDatabase(), "orders"), other(NewDatabase(), "orders");
  ours.Open(false, false);
  other.Open(false, false);
  ChangeId(ours, 2, 20);
  EXPECT_EQ(ReadId(ours, 2), 20);
  {
    TFileHeads heads;
    EXPECT_FALSE(ours.LockRecord(2));
    EXPECT_FALSE(ReadLocked(ours));
    EXPECT_EQ(heads.heads["orders.dat"], 0);
  }
  EXPECT_EQ(ReadId(ours, 2), 20);
  ours.UnlockRecord(2);
  ChangeId(other, 2, 21);
  EXPECT_TRUE(ours.LockRecord(2)) << "the change is seen";
  EXPECT_EQ(ReadId(ours, 2), 21);
  ours.ReadUnlock();
  ours.UnlockRecord(2);
  // Another session's record lock keeps the byte: the fast way gives it up.
  EXPECT_FALSE(ours.LockRecord(3));
  ours.ReadUnlock();
  EXPECT_EQ(ErrorOf([&] { other.LockRecord(3); }), OVDB_RECLOCKFAILED);
  EXPECT_FALSE(other.IsRecordLocked(3));
  ours.UnlockRecord(3);
}

// A change whose write to the table files failed leaves files that are not
// what the caches say: the next write lock reads the header again.
TEST_F(TableManagerTest, AFailedWriteSendsTheNextChangeBackToTheHeader) {
  MakeTable(3);
  TOVDBTableManager ours(NewDatabase(), "orders");
  ours.Open(false, false);
  ChangeId(ours, 1, 10);
  {
    TFileHeads fail("orders.dat", TFileHeads::kFail);
    ours.WriteLockRefresh();
    AppendRecord(ours, 4);
    EXPECT_EQ(ErrorOf([&] { ours.FlushBuffers({}); }), OVDB_WRITEERR);
    ours.WriteUnlock();
  }
  TFileHeads heads;
  ours.WriteLockRefresh();
  EXPECT_EQ(heads.heads["orders.dat"], 1);
  AppendRecord(ours, 5);
  ours.FlushBuffers({});
  ours.WriteUnlock();
  EXPECT_EQ(IdsOnDisk(NewDatabase(), "orders"), (std::vector<int32_t>{10, 2, 3, 5}));
}

// A flush is one record of the table's journal (flushed first when it must
// be durable), then the BLOB blocks, the records and the index pages, then
// the headers with the data header last, then the journal's mark.
TEST_F(TableManagerTest, FlushWritesBlobDataIndexThenTheHeadersWithTheDataHeaderLast) {
  MakeTable(3, true);
  TTestDatabase& db = NewDatabase();
  TOVDBTableManager t(db, "orders");
  t.Open(false, false);
  t.WriteLockRefresh();
  WriteId(t, 2, 20);
  TOVDBBuffer* page = nullptr;
  ASSERT_TRUE(t.IndexFile().GetBuffer(nullptr, 0, page, kDirectionNone, false, 1));
  page->Modified = true;
  t.IndexFile().ReleaseBuffer(page);
  int32_t first = 0;
  const uint8_t note[10] = {'n', 'o', 't', 'e'};
  ASSERT_TRUE(t.BlobFile().WriteChain(nullptr, first, 1, note, sizeof note));
  {
    TSyncLog log;
    t.FlushBuffers({.OSFlush = true});
    std::vector<std::string> files;
    for (const std::string& e : log.events) {
      const std::string kind = e.substr(0, e.find(' '));
      const std::string rest = e.substr(e.find(' ') + 1);
      files.push_back(kind + " " + rest.substr(0, rest.find(' ')));
    }
    // The journal stays from the rows MakeTable wrote: the record goes at
    // its end, after its header.
    EXPECT_EQ(files, std::vector<std::string>({"write orders.jnl", "fdatasync orders.jnl", "write orders.blb",
                                               "write orders.dat", "write orders.idx", "write orders.idx",
                                               "write orders.blb", "write orders.dat", "write orders.jnl"}));
    EXPECT_EQ(log.Only("write orders.dat")[1], "write orders.dat 0 512") << "buffers first, then the header";
    EXPECT_EQ(log.Only("write orders.idx")[1], "write orders.idx 0 512");
  }
  // Only an index page: the data header follows the index header, so that
  // its counter tells the other sessions.
  const int32_t before = t.GetDataChangeCount();
  ASSERT_TRUE(t.IndexFile().GetBuffer(nullptr, 0, page, kDirectionNone, false, 1));
  page->Modified = true;
  t.IndexFile().ReleaseBuffer(page);
  {
    TSyncLog log;
    db.settings.ForceBufferFlush = true;
    t.FlushBuffers({});
    db.settings.ForceBufferFlush = false;
    ASSERT_EQ(log.events.size(), 6u);
    std::vector<std::string> expected = {"fdatasync orders.jnl",
                                         "write orders.idx " + std::to_string(kFirstPageOffset) + " 1024",
                                         "write orders.idx 0 512", "write orders.dat 0 512"};
    EXPECT_EQ(std::vector<std::string>(log.events.begin() + 1, log.events.end() - 1), expected);
    EXPECT_EQ(log.events.front().rfind("write orders.jnl ", 0), 0u);
    EXPECT_EQ(log.events.back().rfind("write orders.jnl 48 8", 0), 0u) << "the journal's mark";
  }
  EXPECT_EQ(t.GetDataChangeCount(), before + 1);
  t.WriteUnlock();
  // Nothing to write: nothing written, nothing flushed.
  TSyncLog log;
  t.FlushBuffers({.OSFlush = true});
  EXPECT_TRUE(log.events.empty());
}

TEST_F(TableManagerTest, CreationFlushesItsFilesAndTheirFolder) {
  TTestDatabase& db = NewDatabase();
  db.settings.ForceBufferFlush = true;
  TSyncLog log;
  TOVDBTableManager t(db, "fresh");
  t.CreateFiles(Definition(true));
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events.back(), "dirsync " + tmp_.path());
  for (const char* f : {"fresh.dat", "fresh.idx"})
    EXPECT_NE(std::find(log.events.begin(), log.events.end(), std::string("fsync ") + f), log.events.end())
        << "a new file's flush takes its inode: " << f;
  t.Close(false, false);
  log.events.clear();
  t.DeleteFiles();
  EXPECT_EQ(log.events, std::vector<std::string>({"dirsync " + tmp_.path()}));
  EXPECT_FALSE(FileExistsText(Path("fresh.dat")));
  EXPECT_FALSE(FileExistsText(Path("fresh.blb")));
}

TEST_F(TableManagerTest, FailedCreationDeletesOnlyWhatItMade) {
  // Another opener holds an index file of that name: it cannot be replaced.
  test::WriteFile(Path("busy.idx"), "someone else's");
  TOVDBEngineFile holder;
  holder.FileName = Path("busy.idx");
  holder.Open();
  TOVDBTableManager t(NewDatabase(), "busy");
  EXPECT_EQ(ErrorOf([&] { t.CreateFiles(Definition(false)); }), OVDB_OSEACCES);
  EXPECT_FALSE(t.IsOpen());
  EXPECT_EQ(t.OpenCount(), 0);
  EXPECT_FALSE(FileExistsText(Path("busy.dat")));
  holder.Close();
  EXPECT_EQ(test::ReadFile(Path("busy.idx")), "someone else's");
}

TEST_F(TableManagerTest, RenamesIntoBackupsAndAcrossFileSystems) {
  MakeTable(1, true);
  TOVDBTableManager t(NewDatabase(), "orders");
  test::WriteFile(Path("saved.dbk"), "old backup");
  t.RenameFiles(t.Database(), "saved", true);
  EXPECT_FALSE(FileExistsText(Path("orders.dat")));
  EXPECT_FALSE(FileExistsText(Path("saved.idx")));
  for (const char* f : {"saved.dbk", "saved.ibk", "saved.bbk"}) EXPECT_TRUE(FileExistsText(Path(f))) << f;
  EXPECT_NE(test::ReadFile(Path("saved.dbk")), "old backup");

  if (!std::filesystem::is_directory("/dev/shm") || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second file system to rename into";
  const std::string original = test::ReadFile(Path("saved.dbk"));
  TOVDBTableManager backup(NewDatabase(), "saved");
  std::filesystem::rename(Path("saved.dbk"), Path("saved.dat"));
  std::filesystem::rename(Path("saved.ibk"), Path("saved.idx"));
  std::filesystem::rename(Path("saved.bbk"), Path("saved.blb"));
  const std::string shm = "/dev/shm/ovdb-rename-" + std::to_string(::getpid());
  std::filesystem::create_directory(shm);
  TTestDatabase elsewhere(shm);
  {
    TSyncLog log;
    backup.RenameFiles(elsewhere, "moved", false);
    EXPECT_FALSE(log.Only("fsync").empty()) << "the copies are flushed before the originals go";
  }
  EXPECT_EQ(test::ReadFile(shm + "/moved.dat"), original);
  EXPECT_TRUE(FileExistsText(shm + "/moved.blb"));
  EXPECT_FALSE(FileExistsText(Path("saved.dat")));
  std::filesystem::remove_all(shm);
}

TEST_F(TableManagerTest, LockCases) {
  MakeTable(10);
  TOVDBTableManager t(NewDatabase(), "orders");
  t.Open(false, false);
  struct Case {
    const char* what;
    std::function<void()> call;
    uint16_t error;
  } cases[] = {
      {"record 0", [&] { t.LockRecord(0); }, OVDB_RECLOCKFAILED},
      {"record 5", [&] { t.LockRecord(5); }, 0},
      {"record 5 again", [&] { t.LockRecord(5); }, OVDB_RECLOCKFAILED},
      {"table while a record is locked", [&] { t.LockTable(); }, OVDB_LOCKED},
      {"unlock record 6, never locked", [&] { t.UnlockRecord(6); }, OVDB_UNLOCKFAILED},
      {"unlock record 5", [&] { t.UnlockRecord(5); }, 0},
      {"unlock record 5 again", [&] { t.UnlockRecord(5); }, OVDB_UNLOCKFAILED},
      {"unlock the table, not locked", [&] { t.UnlockTable(); }, OVDB_UNLOCKFAILED},
      {"table", [&] { t.LockTable(); }, 0},
      {"table again", [&] { t.LockTable(); }, OVDB_LOCKED},
      {"record under the table lock", [&] { EXPECT_FALSE(t.LockRecord(7)); }, 0},
      {"unlock the table", [&] { t.UnlockTable(); }, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf(c.call), c.error) << c.what;
  EXPECT_FALSE(t.IsRecordLocked(7));

  struct SemaphoreCase {
    int32_t n;
    bool locks;
  } semaphores[] = {{0, false}, {1025, false}, {-1, false}, {1, true}, {1024, true}};
  for (const SemaphoreCase& c : semaphores) EXPECT_EQ(t.LockSemaphore(c.n), c.locks) << c.n;
  EXPECT_FALSE(t.LockSemaphore(1)) << "held already";
  EXPECT_TRUE(t.UnlockSemaphore(1));
  EXPECT_FALSE(t.UnlockSemaphore(1));
  EXPECT_FALSE(t.UnlockSemaphore(1025));
}

TEST_F(TableManagerTest, RecordLocksOfAnotherSessionRetryThenFail) {
  MakeTable(10);
  TTestDatabase& db = NewDatabase();
  TOVDBTableManager a(db, "orders"), b(NewDatabase(), "orders");
  a.Open(false, false);
  b.Open(false, false);
  a.LockRecord(3);
  const int64_t start = clock_.now;
  EXPECT_EQ(ErrorOf([&] { b.LockRecord(3); }), OVDB_RECLOCKFAILED);
  EXPECT_EQ(clock_.now - start, 2 * 100) << "LockRetryCount sleeps of LockWaitTime";
  EXPECT_EQ(b.TableLock()->LockFlags, 0) << "the read lock went with the failure";
  EXPECT_EQ(ErrorOf([&] { b.LockTable(); }), OVDB_LOCKED);
  a.UnlockRecord(3);
  EXPECT_FALSE(b.LockRecord(3));
  b.ReadUnlock();
  b.UnlockRecord(3);
}

TEST_F(TableManagerTest, RecordUnlockedInATransactionStaysLockedForAnotherProcessUntilCommit) {
  MakeTable(10);
  TTestDatabase& db = NewDatabase();
  db.transaction = TOVDBTransactionKind::Restricted;
  TOVDBTableManager t(db, "orders");
  t.Open(false, false);
  const std::string dir = tmp_.path();
  test::TProbeProcess child([dir]() -> test::TProbeProcess::THandler {
    auto childDb = std::make_shared<TTestDatabase>(dir);
    childDb->settings.LockRetryCount = 0;
    auto clock = std::make_shared<TFakeClock>();
    childDb->Open(clock.get());
    auto table = std::make_shared<TOVDBTableManager>(*childDb, "orders");
    table->Open(false, false);
    return [childDb, clock, table](const std::string& command) -> std::string {
      const uint16_t code = ErrorOf([&] {
        table->LockRecord(std::stoi(command));
        table->ReadUnlock();
        table->UnlockRecord(std::stoi(command));
      });
      return std::to_string(code);
    };
  });
  t.StartTransaction();
  EXPECT_EQ(t.TableLock()->LockFlags, kSlotTransLocked);
  // Runs of deferred records (2-5, 8) beside records still held (1, 9).
  const std::vector<int32_t> deferred{2, 3, 4, 5, 8}, held{1, 9};
  for (const int32_t n : {1, 2, 3, 4, 5, 8, 9}) t.LockRecord(n);
  for (const int32_t n : deferred) t.UnlockRecord(n);
  EXPECT_FALSE(t.IsRecordLocked(5));
  EXPECT_TRUE(t.IsUnlockDeferred(5));
  for (const int32_t n : {1, 2, 3, 4, 5, 8, 9}) EXPECT_EQ(child.Ask(std::to_string(n)), "10258") << n;
  EXPECT_EQ(child.Ask("6"), "0");
  // A record past the end takes the bytes of the next appends with it, as
  // one run held as deferred unlocks.
  t.LockRecord(11);
  t.UnlockRecord(11);
  int32_t end = 11;
  while (t.IsUnlockDeferred(end + 1)) ++end;
  EXPECT_GT(end, 12);
  for (const int32_t n : {11, 12, end}) EXPECT_EQ(child.Ask(std::to_string(n)), "10258") << n;
  EXPECT_EQ(child.Ask(std::to_string(end + 1)), "0");
  t.Commit(false, true);
  for (const int32_t n : {2, 3, 4, 5, 8, 11, 12, end}) {
    EXPECT_FALSE(t.IsUnlockDeferred(n)) << n;
    EXPECT_EQ(child.Ask(std::to_string(n)), "0") << n;
  }
  for (const int32_t n : held) {
    EXPECT_TRUE(t.IsRecordLocked(n)) << n;
    EXPECT_EQ(child.Ask(std::to_string(n)), "10258") << "still held: " << n;
    t.UnlockRecord(n);
    EXPECT_EQ(child.Ask(std::to_string(n)), "0") << n;
  }
  EXPECT_EQ(t.TableLock()->LockFlags, 0);
}

TEST_F(TableManagerTest, TransactionsKeepChangesInBuffersUntilCommitAndDropThemOnRollback) {
  MakeTable(3);
  TTestDatabase& db = NewDatabase();
  db.transaction = TOVDBTransactionKind::Restricted;
  TOVDBTableManager t(db, "orders"), other(NewDatabase(), "orders");
  t.Open(false, false);
  other.Open(false, false);
  t.StartTransaction();
  WriteId(t, 1, 100);
  {
    TSyncLog log;
    t.FlushBuffers({.ForceData = true});
    EXPECT_TRUE(log.events.empty()) << "in a transaction only the headers are marked";
  }
  t.Rollback();
  EXPECT_EQ(ReadId(t, 1), 1);
  t.StartTransaction();
  WriteId(t, 2, 200);
  t.Commit(true, true);
  EXPECT_TRUE(other.ReadLockRefresh());
  EXPECT_EQ(ReadId(other, 2), 200);
  other.ReadUnlock();
}

TEST_F(TableManagerTest, EncryptedTablesNeedTheSessionsPassword) {
  {
    TTestDatabase& db = NewDatabase();
    TOVDBTableManager t(db, "secret");
    TOVDBTableDefinition d = Definition(false);
    d.Encrypted = true;
    d.Password = "letmein";
    t.CreateFiles(d);
    AppendRecord(t, 9);
    t.FlushBuffers({});
    t.Close(false, false);
    EXPECT_EQ(db.passwordRequests, 0) << "the creator's password joined the session";
  }
  EXPECT_EQ(test::ReadFile(Path("secret.dat")).find("Name"), std::string::npos);
  TTestDatabase& stranger = NewDatabase();
  TOVDBTableManager refused(stranger, "secret");
  std::string text;
  EXPECT_EQ(ErrorOf([&] { refused.Open(false, false); }, &text), OVDB_NOTSUFFTABLERIGHTS);
  EXPECT_NE(text.find("'secret'"), std::string::npos) << text;
  EXPECT_EQ(stranger.passwordRequests, 1);
  EXPECT_FALSE(refused.IsOpen());

  stranger.handlerAnswers = {"wrong", "letmein"};
  TOVDBTableManager t(stranger, "secret");
  t.Open(false, true);
  EXPECT_EQ(stranger.passwordRequests, 3);
  EXPECT_TRUE(t.IsEncrypted());
  EXPECT_EQ(t.GetPasswordText(), "letmein");
  EXPECT_EQ(ReadId(t, 1), 9);
}

TEST_F(TableManagerTest, ExclusiveTablesTakeNoSlotAndWriteAtClose) {
  MakeTable(2);
  TTestDatabase& db = NewDatabase();
  TOVDBTableManager t(db, "orders");
  t.Exclusive = true;
  t.Open(false, false);
  EXPECT_EQ(t.TableLock(), nullptr);
  WriteId(t, 1, 11);
  t.Close(false, false);
  TOVDBTableManager again(db, "orders");
  again.Open(false, false);
  EXPECT_EQ(ReadId(again, 1), 11);
}

TEST_F(TableManagerTest, ReadOnlyFilesMeanNoLocks) {
  MakeTable(2);
  for (const char* f : {"orders.dat", "orders.idx"}) ASSERT_EQ(::chmod(Path(f).c_str(), 0444), 0);
  TOVDBTableManager t(NewDatabase(), "orders");
  t.Open(false, true);
  EXPECT_TRUE(t.NoLocks());
  EXPECT_TRUE(t.ReadOnly());
  EXPECT_EQ(t.TableLock(), nullptr);
  EXPECT_FALSE(t.ReadLockRefresh());
  EXPECT_EQ(ReadId(t, 2), 2);
}

TEST_F(TableManagerTest, IndexCopiesComeBackOverTheIndexFile) {
  MakeTable(2);
  TOVDBTableManager t(NewDatabase(), "orders");
  t.Open(false, false);
  const std::string saved = test::ReadFile(Path("orders.idx"));
  t.SaveIndexCopy(t.Database());
  EXPECT_EQ(test::ReadFile(Path("orders.ibk")), saved);
  t.WriteLockRefresh();
  TOVDBBuffer* page = nullptr;
  ASSERT_TRUE(t.IndexFile().GetBuffer(nullptr, 0, page, kDirectionNone, false, 1));
  page->Modified = true;
  t.IndexFile().ReleaseBuffer(page);
  t.FlushBuffers({});
  EXPECT_EQ(t.IndexFile().BufferCount(), 1);
  t.RestoreIndexCopy(t.Database(), false, true);
  t.WriteUnlock();
  EXPECT_EQ(t.IndexFile().BufferCount(), 0);
  EXPECT_EQ(test::ReadFile(Path("orders.idx")), saved);
  EXPECT_FALSE(FileExistsText(Path("orders.ibk")));
  const TOVDBVerifyResult verified = t.VerifyFiles(nullptr, false);
  EXPECT_TRUE(verified.Data && verified.Index && verified.Blob);
}

TEST_F(TableManagerTest, EmptyFilesCutsBackToTheHeaders) {
  MakeTable(5, true);
  TOVDBTableManager t(NewDatabase(), "orders");
  t.Open(false, false);
  t.WriteLockRefresh();
  t.EmptyFiles();
  t.FlushBuffers({});
  t.WriteUnlock();
  EXPECT_EQ(t.RecordCount(), 0);
  EXPECT_EQ(t.DataFile().BufferCount(), 0);
  EXPECT_EQ(std::filesystem::file_size(Path("orders.dat")), static_cast<uintmax_t>(t.DataFile().FirstBufferOffset()));
  EXPECT_EQ(std::filesystem::file_size(Path("orders.idx")), static_cast<uintmax_t>(kFirstPageOffset));
}

}  // namespace
}  // namespace ov::dbengine
