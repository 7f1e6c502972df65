// The lock file of one open database and the table slots it knows: every
// table read, write and transaction lock between sessions and processes.
//
// Each TOVDBDatabaseManager has one TOVDBDatabaseLockManager; the table
// managers drive it through their TOVDBTableLockManager (one per slot).
// Locks are exclusive byte ranges of the lock file far beyond its end
// (E = LockFileTop = 2^63 - 1, T0 = TableLockAreaTop, R0 = ReadLockAreaTop,
// s the slot, 1 to 4096):
//   slot list lock       E - 65535 .. E - 1: a reader one random byte, the writer all
//   transaction byte     T0 - s; all of them T0 - 4096 .. T0 - 1
//   read/write range     R0 - 65535 s .. + 65534: a reader one random byte, a writer all
//   all ranges           R0 - 268,431,360 .. R0 - 1
// Byte E itself is never locked. Lock order: the slot list, then a table's
// transaction byte, then its range.
//
// A lock manager is used by one thread at a time (its session's). Waits for
// the lock file's locks follow lock_wait.h with the engine's time-outs.
//
// The slots' change sequences (lock_file_layout.h) are mapped from the file
// when it has them: a write lock makes its slot's sequence odd, its unlock
// makes it even again, so a reader can tell without a lock or a read that
// no writer began since it last looked.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/storage/engine_file.h"

namespace ov::dbengine {

class TOVDBDatabaseLockManager;
class TOVDBLockClock;
class TOVDBTableDatabase;

// Flags of a slot: what this database manager holds.
enum : uint8_t {
  kSlotReadLocked = 1,
  kSlotWriteLocked = 2,
  kSlotTransLocked = 4,
};

// Byte positions in the lock file.
int64_t SlotListLockBase();
int64_t TransLockByte(int32_t slot);
int64_t TableRangeBase(int32_t slot);

// The change sequences of a lock file's slots, in a shared mapping of the
// file; unmapped where it has none or the system gives no mapping. Values
// are read and written atomically: other sessions and processes map the
// same bytes.
class TOVDBChangeSequences {
 public:
  TOVDBChangeSequences() = default;
  ~TOVDBChangeSequences() { Unmap(); }
  TOVDBChangeSequences(const TOVDBChangeSequences&) = delete;
  TOVDBChangeSequences& operator=(const TOVDBChangeSequences&) = delete;

  // The area of an open lock file that has one; false (unmapped) otherwise.
  bool Map(TOVDBEngineFile& file);
  void Unmap();
  bool Mapped() const { return area_ != nullptr; }
  // The slot's value now; false when unmapped.
  bool Read(int32_t slot, uint64_t& value) const;
  // Odd: a writer holds the slot's write lock and may be writing. Called
  // before its first write to a table file; an odd value left by a writer
  // that was killed stays odd, and moves on. The value before; odd when
  // unmapped.
  uint64_t BeginChange(int32_t slot);
  // Even and larger: called after the last write, before the unlock. The
  // value after; odd when unmapped.
  uint64_t EndChange(int32_t slot);
  // Moved on by two, its oddness kept: a table's files written without its
  // write lock (a cut commit of several tables finished by one of them).
  void Bump(int32_t slot);
  // Slots From to To (at most every slot the file can hold).
  void BeginChangeAll(int32_t from, int32_t to);
  void EndChangeAll(int32_t from, int32_t to);
  void BumpAll();

 private:
  uint64_t* At(int32_t slot) const;

  uint8_t* area_ = nullptr;
};

class TOVDBTableLockManager : public TOVDBBaseObject {
 public:
  TOVDBTableLockManager(TOVDBDatabaseLockManager& owner, int32_t slot, std::string tableName);

  // True when newly locked; false (nothing done) when any flag is held.
  // Raises 10225.
  bool ReadLock();
  // Raises 10226, keeping the flag.
  void ReadUnlock();
  // True when the transaction byte was newly locked (WithTrans); false when
  // the write lock was held already. Raises 10227, holding nothing new.
  bool WriteLock(bool withTrans);
  // Raises 10228.
  void WriteUnlock(bool withTrans);
  // The slot's sequence just before the write lock that WriteLock took
  // began its change; odd when unknown.
  uint64_t SequenceAtLock() const { return sequenceAtLock_; }
  // The sequence the last WriteUnlock left, when it is exactly the one that
  // lock and unlock make of SequenceAtLock (no other change of the slot came
  // between them); odd otherwise.
  uint64_t SequenceAtUnlock() const { return sequenceAtUnlock_; }
  // The marks of the database's write lock of all on this slot, noted as
  // WriteLock and WriteUnlock note theirs.
  void BeginChangeOfAll();
  void EndChangeOfAll();
  // True when newly locked. Raises 10229.
  bool TransLock();
  // Raises 10230.
  void TransUnlock();

  TOVDBDatabaseLockManager& Owner() const { return owner_; }
  int32_t Slot() const { return slot_; }
  const std::string& TableName() const { return tableName_; }
  uint8_t LockFlags = 0;
  uint16_t ReadByte = 0;

 private:
  [[noreturn]] void Raise(uint16_t code) const;

  TOVDBDatabaseLockManager& owner_;
  int32_t slot_;
  std::string tableName_;
  uint64_t sequenceAtLock_ = 1;
  uint64_t sequenceAtUnlock_ = 1;
};

class TOVDBDatabaseLockManager : public TOVDBBaseObject {
 public:
  explicit TOVDBDatabaseLockManager(TOVDBTableDatabase& database);
  ~TOVDBDatabaseLockManager() override;

  // Opens the lock file, making it when the folder has none; never raises.
  // Where no file can be made, or with a read-only one, LockingDisabled is
  // set. A file held by its maker past the limit stays unopened and every
  // lock fails.
  void Open();

  // The slot of a table, appended when the name is new (names are matched
  // ignoring case). Raises 9480 beyond 4096 slots, 10223 / 10224 for the
  // slot list's lock, 8961 for a damaged slot list.
  TOVDBTableLockManager* GetTableLockManager(std::string_view tableName);

  // Transaction over the whole database: every transaction byte (10229,
  // 10230); flag 4 on every known slot.
  void TransLockAll();
  void TransUnlockAll();
  // Write lock of every table range (10229, 10230); flag 2 on every known slot.
  // Every slot's sequence is marked, or with KnownOnly only those of the
  // slots this manager knows (and any it learns while held): for a holder
  // that writes no other table's files.
  void WriteLockAll(bool knownOnly = false);
  void WriteUnlockAll();
  // While one of those holds its whole area, every slot's flag (new slots'
  // too) stands for it, and a slot's own unlock leaves it held.
  bool TransLockedAll() const { return transAll_; }
  bool WriteLockedAll() const { return writeAll_; }

  // A shared lock of one byte Base + B - 1, B drawn from 1 to 65534 (again
  // after each clash); B is the byte locked.
  bool LockRandomByte(uint16_t& b, uint32_t timeoutSeconds, int64_t base);
  bool UnlockByte(uint16_t b, int64_t base);
  bool LockRange(uint32_t timeoutSeconds, int64_t length, int64_t base);
  bool UnlockRange(int64_t length, int64_t base);

  std::string GetDatabaseName() const;
  TOVDBTableDatabase& Database() const { return database_; }
  TOVDBEngineFile& LockFile() { return lockFile_; }
  TOVDBChangeSequences& Sequences() { return sequences_; }
  int32_t ChangeCount() const { return changeCount_; }
  const std::vector<std::unique_ptr<TOVDBTableLockManager>>& TableLocks() const { return tableLocks_; }
  bool LockingDisabled = false;
  // The file of a session's own private folder, which nothing reads after
  // a crash: made and written without flushes. Set before Open.
  bool Scratch = false;

  // The wait's clock; the system's unless a test sets another.
  void SetClock(TOVDBLockClock* clock);
  TOVDBLockClock& Clock() const { return *clock_; }
  // How long, and at least how many times, Open keeps trying while the
  // file is held exclusively (made again after damage) or its list unread.
  static constexpr int64_t kOpenLimitMs = 3;
  static constexpr int64_t kMemoryOpenLimitMs = 130;
  static constexpr int kOpenMinAttempts = 20;
  static constexpr uint32_t kSlotListLockTimeout = 90;

  [[noreturn]] void RaiseDatabaseError(uint16_t code, std::string_view tableName = {}) const;

 private:
  // One attempt at making the file with the folder's tables as its first
  // list; false when it exists or cannot be made (OsError: the system's
  // number of a failed create, else 0).
  bool TryCreate(uint32_t& osError);
  // The same at the file name as it stands; SyncFolder makes the name durable.
  bool TryCreateAt(uint32_t& osError, bool syncFolder);
  // Whether the open file is shorter than its header or its list.
  bool ListCutShort();
  // A short file that no one else holds made again with the folder's
  // tables; false when it is held or no longer short. The file is closed.
  bool TryRemakeShortFile();
  // The folder's tables as the slots of a new list.
  void ListFolderTables();
  void ForgetList();
  void ReadList();
  void WriteList();
  void ReadLockList();
  void ReadUnlockList();
  void WriteLockList();
  void WriteUnlockList();
  void SetFlagOnAll(uint8_t flag, bool on);
  // Appends a slot numbered by its place in the list.
  void AddSlot(std::string name);
  // The change sequence area of a file being made.
  void WriteSequenceArea();
  void MapSequences();

  struct TNameLess {
    bool operator()(const std::string& a, const std::string& b) const;
  };

  TOVDBTableDatabase& database_;
  TOVDBEngineFile lockFile_;
  TOVDBChangeSequences sequences_;
  int32_t changeCount_ = 0;
  bool listKnown_ = false;     // the list was read or written once
  size_t fileSlotCount_ = 0;   // entries the file held when last read or written
  int32_t fileListSize_ = 4;   // and its N
  uint16_t headerReadByte_ = 0;
  bool transAll_ = false;
  bool writeAll_ = false;
  // Marked by the write lock of all: the first known slots, and the slots
  // past them.
  size_t knownMarked_ = 0;
  bool otherMarked_ = false;
  std::vector<std::unique_ptr<TOVDBTableLockManager>> tableLocks_;
  // The slots by name, case ignored; the first of equal names.
  std::map<std::string, TOVDBTableLockManager*, TNameLess> byName_;
  TOVDBLockClock* clock_;
};

}  // namespace ov::dbengine
