// The lock file: its open (made whole under another name and renamed into
// place by exactly one opener, or made again when a damaged file is shorter
// than its list), the slot list read and written under the slot-list locks,
// and the table and database locks.
#include "dbengine/core/tables/database_lock_manager.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/file_objects.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/lock_file_layout.h"
#include "dbengine/core/tables/lock_wait.h"
#include "dbengine/core/tables/table_database.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/number_utils.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {
namespace {

TOVDBEngineManager& Engine() { return *GetEngineManager(); }

// b of a random byte: 1 to 65534.
uint16_t DrawByte() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::uniform_int_distribution<int> draw(0, 65534);
  return static_cast<uint16_t>(std::max(1, draw(generator)));
}

// Failures of the create that no retry mends: no folder, no right to write.
bool PermanentCreateFailure(uint32_t osNumber) {
  return osNumber == ENOENT || osNumber == ENOTDIR || osNumber == EROFS || osNumber == EACCES ||
         osNumber == EPERM;
}

uint32_t Seconds(uint16_t timeout) { return timeout; }

// Orders the sequence's marks against the table files' reads and writes,
// which are system calls. ThreadSanitizer models no fences: its build
// relies on the marks' own sequentially consistent operations.
void FullFence() {
#if !defined(__SANITIZE_THREAD__)
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace

static_assert(kSequenceSlots == MaxTableSlots);

// ---- TOVDBChangeSequences ----

bool TOVDBChangeSequences::Map(TOVDBEngineFile& file) {
  Unmap();
  if (file.InMemory || !file.Opened()) return false;
  char signature[sizeof kSequenceAreaSignature] = {};
  {
    std::lock_guard<TOVDBFile> guard(*file.File());
    if (file.GetFileSize() < kSequenceAreaOffset + kSequenceAreaSize) return false;
    file.ReadAt(kSequenceAreaOffset, signature, sizeof signature, false);
  }
  if (std::memcmp(signature, kSequenceAreaSignature, sizeof signature) != 0) return false;
  area_ = static_cast<uint8_t*>(file.File()->MapShared(kSequenceAreaOffset, kSequenceAreaSize));
  return area_ != nullptr;
}

void TOVDBChangeSequences::Unmap() {
  UnmapFileShared(area_, kSequenceAreaSize);
  area_ = nullptr;
}

uint64_t* TOVDBChangeSequences::At(int32_t slot) const {
  if (!area_ || slot < 1 || slot > kSequenceSlots) return nullptr;
  // 8-aligned: the mapping starts on a page.
  return reinterpret_cast<uint64_t*>(area_ + kSequenceSlotsOffset + 8 * int64_t{slot - 1});
}

bool TOVDBChangeSequences::Read(int32_t slot, uint64_t& value) const {
  uint64_t* at = At(slot);
  if (!at) return false;
  FullFence();  // after the reads that the value must confirm
  value = std::atomic_ref<uint64_t>(*at).load();
  return true;
}

uint64_t TOVDBChangeSequences::BeginChange(int32_t slot) {
  uint64_t* at = At(slot);
  if (!at) return 1;
  std::atomic_ref<uint64_t> v(*at);
  // A bump between the load and the add keeps the oddness.
  const uint64_t before = v.fetch_add((v.load() & 1) ? 2 : 1);
  FullFence();  // seen by every reader before any write to the table's files
  return before;
}

uint64_t TOVDBChangeSequences::EndChange(int32_t slot) {
  uint64_t* at = At(slot);
  if (!at) return 1;
  FullFence();
  std::atomic_ref<uint64_t> v(*at);
  const uint64_t step = (v.load() & 1) ? 1 : 2;
  return v.fetch_add(step) + step;
}

void TOVDBChangeSequences::Bump(int32_t slot) {
  if (uint64_t* at = At(slot)) {
    FullFence();
    std::atomic_ref<uint64_t>(*at).fetch_add(2);
    FullFence();
  }
}

void TOVDBChangeSequences::BeginChangeAll(int32_t from, int32_t to) {
  for (int32_t s = std::max(from, 1); area_ && s <= std::min(to, kSequenceSlots); ++s) BeginChange(s);
}

void TOVDBChangeSequences::EndChangeAll(int32_t from, int32_t to) {
  for (int32_t s = std::max(from, 1); area_ && s <= std::min(to, kSequenceSlots); ++s) EndChange(s);
}

void TOVDBChangeSequences::BumpAll() {
  for (int32_t s = 1; area_ && s <= kSequenceSlots; ++s) Bump(s);
}

int64_t SlotListLockBase() { return LockFileTop - LockFileTopGap; }
int64_t TransLockByte(int32_t slot) { return TableLockAreaTop - slot; }
int64_t TableRangeBase(int32_t slot) { return ReadLockAreaTop - ReadLockSlotSize * slot; }

// ---- TOVDBTableLockManager ----

TOVDBTableLockManager::TOVDBTableLockManager(TOVDBDatabaseLockManager& owner, int32_t slot, std::string tableName)
    : owner_(owner), slot_(slot), tableName_(std::move(tableName)) {}

void TOVDBTableLockManager::Raise(uint16_t code) const { owner_.RaiseDatabaseError(code, tableName_); }

bool TOVDBTableLockManager::ReadLock() {
  if (LockFlags & (kSlotReadLocked | kSlotWriteLocked | kSlotTransLocked)) return false;
  if (!owner_.LockRandomByte(ReadByte, Seconds(Engine().Settings.TableReadLockTimeout), TableRangeBase(slot_)))
    Raise(OVDB_READLOCK);
  LockFlags |= kSlotReadLocked;
  return true;
}

void TOVDBTableLockManager::ReadUnlock() {
  if (!(LockFlags & kSlotReadLocked)) return;
  if (!owner_.UnlockByte(ReadByte, TableRangeBase(slot_))) Raise(OVDB_READUNLOCK);
  LockFlags &= ~kSlotReadLocked;
}

bool TOVDBTableLockManager::WriteLock(bool withTrans) {
  if (LockFlags & kSlotWriteLocked) return false;
  const uint32_t timeout = Seconds(Engine().Settings.TableWriteLockTimeout);
  bool result = false;
  if (withTrans && !(LockFlags & kSlotTransLocked)) {
    if (!owner_.LockRange(timeout, 1, TransLockByte(slot_))) Raise(OVDB_WRITELOCK);
    LockFlags |= kSlotTransLocked;
    result = true;
  }
  if (!owner_.LockRange(timeout, WriteLockSlotSize, TableRangeBase(slot_))) {
    if (withTrans && (LockFlags & kSlotTransLocked)) {
      owner_.UnlockRange(1, TransLockByte(slot_));
      LockFlags &= ~kSlotTransLocked;
    }
    Raise(OVDB_WRITELOCK);
  }
  LockFlags |= kSlotWriteLocked;
  sequenceAtLock_ = owner_.Sequences().BeginChange(slot_);
  return result;
}

void TOVDBTableLockManager::WriteUnlock(bool withTrans) {
  // A flag that stands for the whole database's lock stays until that ends.
  sequenceAtUnlock_ = 1;
  if ((LockFlags & kSlotWriteLocked) && !owner_.WriteLockedAll()) {
    const uint64_t after = owner_.Sequences().EndChange(slot_);
    // Odd before: a killed writer's value, which the lock moved by two.
    const uint64_t own = sequenceAtLock_ + ((sequenceAtLock_ & 1) ? 3 : 2);
    if (owner_.Sequences().Mapped() && after == own) sequenceAtUnlock_ = after;
    sequenceAtLock_ = 1;
    if (!owner_.UnlockRange(WriteLockSlotSize, TableRangeBase(slot_))) {
      sequenceAtUnlock_ = 1;
      owner_.Sequences().BeginChange(slot_);  // still held: writes may follow
      Raise(OVDB_WRITEUNLOCK);
    }
    LockFlags &= ~kSlotWriteLocked;
  }
  if (withTrans && (LockFlags & kSlotTransLocked) && !owner_.TransLockedAll()) {
    if (!owner_.UnlockRange(1, TransLockByte(slot_))) Raise(OVDB_WRITEUNLOCK);
    LockFlags &= ~kSlotTransLocked;
  }
}

void TOVDBTableLockManager::BeginChangeOfAll() {
  sequenceAtUnlock_ = 1;
  sequenceAtLock_ = owner_.Sequences().BeginChange(slot_);
}

void TOVDBTableLockManager::EndChangeOfAll() {
  const uint64_t after = owner_.Sequences().EndChange(slot_);
  const uint64_t own = sequenceAtLock_ + ((sequenceAtLock_ & 1) ? 3 : 2);
  sequenceAtUnlock_ = owner_.Sequences().Mapped() && after == own ? after : 1;
  sequenceAtLock_ = 1;
}

bool TOVDBTableLockManager::TransLock() {
  if (LockFlags & kSlotTransLocked) return false;
  if (!owner_.LockRange(Seconds(Engine().Settings.TableTransLockTimeout), 1, TransLockByte(slot_)))
    owner_.RaiseDatabaseError(OVDB_TRANSLOCK);
  LockFlags |= kSlotTransLocked;
  return true;
}

void TOVDBTableLockManager::TransUnlock() {
  if (!(LockFlags & kSlotTransLocked) || owner_.TransLockedAll()) return;
  if (!owner_.UnlockRange(1, TransLockByte(slot_))) owner_.RaiseDatabaseError(OVDB_TRANSUNLOCK);
  LockFlags &= ~kSlotTransLocked;
}

// ---- TOVDBDatabaseLockManager ----

TOVDBDatabaseLockManager::TOVDBDatabaseLockManager(TOVDBTableDatabase& database)
    : database_(database), clock_(&SystemLockClock()) {}

TOVDBDatabaseLockManager::~TOVDBDatabaseLockManager() {
  sequences_.Unmap();
  byName_.clear();
  tableLocks_.clear();
  try {
    lockFile_.Close();
  } catch (...) {
    // Nothing to report to in a destructor; the registry keeps its state.
  }
}

bool TOVDBDatabaseLockManager::TNameLess::operator()(const std::string& a, const std::string& b) const {
  return CompareTextIgnoreCase(a, b) < 0;
}

void TOVDBDatabaseLockManager::AddSlot(std::string name) {
  tableLocks_.push_back(
      std::make_unique<TOVDBTableLockManager>(*this, static_cast<int32_t>(tableLocks_.size() + 1), std::move(name)));
  byName_.emplace(tableLocks_.back()->TableName(), tableLocks_.back().get());
  tableLocks_.back()->LockFlags =
      static_cast<uint8_t>((transAll_ ? kSlotTransLocked : 0) | (writeAll_ ? kSlotWriteLocked : 0));
  // Its table may be written before the write lock of all ends (which,
  // marking every slot, marked this one already).
  if (writeAll_ && !otherMarked_) {
    tableLocks_.back()->BeginChangeOfAll();
    knownMarked_ = tableLocks_.size();
  }
}

void TOVDBDatabaseLockManager::SetClock(TOVDBLockClock* clock) { clock_ = clock ? clock : &SystemLockClock(); }

std::string TOVDBDatabaseLockManager::GetDatabaseName() const { return database_.DatabaseName(); }

void TOVDBDatabaseLockManager::RaiseDatabaseError(uint16_t code, std::string_view tableName) const {
  TOVDBErrorContext context;
  context.DatabaseName = GetDatabaseName();
  context.TableName = std::string(tableName);
  Engine().RaiseError(code, context);
}

void TOVDBDatabaseLockManager::ForgetList() {
  tableLocks_.clear();
  byName_.clear();
  changeCount_ = 0;
  listKnown_ = false;
  fileSlotCount_ = 0;
  fileListSize_ = 4;
}

void TOVDBDatabaseLockManager::ListFolderTables() {
  ForgetList();
  std::vector<std::string> names;
  Engine().Files().GetFileNames(lockFile_.InMemory,
                                AddTrailingPathDelimiter(database_.Directory()) + "*" +
                                    Engine().Settings.TableDataExtension,
                                names, false, false);
  // A folder of more tables than slots gives the first 4096 their slots.
  if (names.size() > static_cast<size_t>(MaxTableSlots)) names.resize(MaxTableSlots);
  for (std::string& name : names) AddSlot(std::move(name));
}

bool TOVDBDatabaseLockManager::TryCreateAt(uint32_t& osError, bool syncFolder) {
  osError = 0;
  lockFile_.CreateNew = true;
  try {
    lockFile_.CreateFile();
  } catch (const EOVDBEngineError& e) {
    lockFile_.CreateNew = false;
    osError = e.Context().OSErrorNumber;
    return false;
  }
  lockFile_.CreateNew = false;
  bool written = false;
  try {
    ListFolderTables();
    WriteSequenceArea();
    WriteList();
    written = true;
  } catch (const EOVDBEngineError&) {
  }
  lockFile_.Close();
  if (!written) {
    // No file without its first list: the next opener makes it again.
    try {
      lockFile_.Delete();
    } catch (const EOVDBEngineError&) {
    }
    ForgetList();
    return false;
  }
  if (syncFolder && !lockFile_.InMemory && !Scratch) SyncDirectoryOf(lockFile_.FileName);
  return true;
}

// On disk the file is written whole under a name of this opener's own and
// then renamed into place, never replacing one: between the create and the
// maker's lock another opener could otherwise open the still empty file.
// (The in-memory registry creates and locks in one step.)
bool TOVDBDatabaseLockManager::TryCreate(uint32_t& osError) {
  if (lockFile_.InMemory) return TryCreateAt(osError, false);
  const std::string target = lockFile_.FileName;
  lockFile_.FileName = target + "." + std::to_string(GetProcessIdValue()) + "-" + std::to_string(DrawByte()) + ".new";
  const std::string made = lockFile_.FileName;
  const bool written = TryCreateAt(osError, false);
  lockFile_.FileName = target;
  if (!written) return false;
  if (Engine().Files().RenameFile(made, false, target) == 0) {
    if (!Scratch) SyncDirectoryOf(target);
    return true;
  }
  Engine().Files().DeleteFile(made, false);
  ForgetList();
  if (lockFile_.Exists()) return false;  // another opener's came first
  // A file system that renames nothing without replacing: made in place.
  return TryCreateAt(osError, true);
}

bool TOVDBDatabaseLockManager::ListCutShort() {
  std::lock_guard<TOVDBFile> guard(*lockFile_.File());
  const int64_t size = lockFile_.GetFileSize();
  if (size < kLockFileHeaderSize) return true;
  TOVDBLockFileHeader header{};
  lockFile_.ReadAt(0, &header, sizeof header, false);
  return header.ListSize >= 4 && int64_t{4} + header.ListSize > size;
}

// Made again in place under an exclusive open, which no other opener can
// share meanwhile and which fails while anyone holds the file.
bool TOVDBDatabaseLockManager::TryRemakeShortFile() {
  lockFile_.Close();
  lockFile_.Exclusive = true;
  bool remade = false;
  try {
    lockFile_.Open();
    if (ListCutShort()) {
      ListFolderTables();
      WriteList();
      remade = true;
    }
  } catch (const EOVDBEngineError&) {
  }
  lockFile_.Exclusive = false;
  try {
    lockFile_.Close();
  } catch (const EOVDBEngineError&) {
  }
  if (!remade) ForgetList();
  return remade;
}

void TOVDBDatabaseLockManager::WriteSequenceArea() {
  if (lockFile_.InMemory || Scratch) return;
  lockFile_.WriteAt(kSequenceAreaOffset, kSequenceAreaSignature, sizeof kSequenceAreaSignature);
  // The file reaches the area's end; what lies between stays a hole.
  const uint64_t zero = 0;
  lockFile_.WriteAt(kSequenceAreaOffset + kSequenceAreaSize - 8, &zero, sizeof zero);
}

void TOVDBDatabaseLockManager::MapSequences() {
  sequences_.Unmap();
  if (LockingDisabled || Scratch || lockFile_.InMemory || !lockFile_.Opened()) return;
  try {
    sequences_.Map(lockFile_);
  } catch (const EOVDBEngineError&) {
    sequences_.Unmap();  // checked under the read lock, as without an area
  }
}

void TOVDBDatabaseLockManager::Open() {
  sequences_.Unmap();
  lockFile_.Close();
  lockFile_.FileName = AddTrailingPathDelimiter(database_.Directory()) + Engine().Settings.LockFileName;
  lockFile_.InMemory = database_.InMemory();
  lockFile_.Hidden = true;
  lockFile_.Exclusive = false;
  lockFile_.ReadOnly = false;
  LockingDisabled = false;
  TOVDBLockClock& clock = *clock_;
  const int64_t limit = lockFile_.InMemory ? kMemoryOpenLimitMs : kOpenLimitMs;
  const int64_t start = clock.NowMs();
  // Bounded by time and by attempts, so that a process the machine did not
  // run for a while still tries before it gives up.
  for (int attempt = 0; attempt < kOpenMinAttempts || clock.NowMs() - start < limit; ++attempt) {
    if (!lockFile_.Opened()) {
      if (!lockFile_.Exists()) {
        uint32_t osError = 0;
        if (TryCreate(osError)) continue;
        if (lockFile_.Exists()) continue;
        if (PermanentCreateFailure(osError)) break;
        clock.SleepMs(1);
        continue;
      }
      try {
        lockFile_.ReadOnly = false;
        lockFile_.Open();
      } catch (const EOVDBEngineError&) {
        clock.SleepMs(1);  // held exclusively while it is made again, or it went away
        continue;
      }
      LockingDisabled = lockFile_.ReadOnlyAttribute;
      if (LockingDisabled) break;
    }
    if (listKnown_) break;  // this opener wrote the list
    try {
      ReadLockList();
      try {
        ReadList();
      } catch (const EOVDBEngineError&) {
        ReadUnlockList();
        throw;
      }
      ReadUnlockList();
      break;
    } catch (const EOVDBEngineError& e) {
      // Only a damaged file is shorter than its list (the list is read and
      // written under its locks): one that no one holds is made again.
      if (e.Code() == OVDB_HEADERCORRUPT && ListCutShort() && TryRemakeShortFile()) continue;
      clock.SleepMs(1);
    }
  }
  if (!lockFile_.Opened() && lockFile_.Exists() && !LockingDisabled) {
    try {
      lockFile_.Open();  // so that a damaged list is reported as such
    } catch (const EOVDBEngineError&) {
    }
  }
  // Locks are off only where the file can be neither made nor opened. A
  // file that exists but stayed held by another opener leaves them on: every
  // lock then fails with its error instead of the database running unlocked.
  if (!lockFile_.Opened() && !lockFile_.Exists()) LockingDisabled = true;
  MapSequences();
}

void TOVDBDatabaseLockManager::ReadList() {
  if (LockingDisabled) return;
  if (!lockFile_.Opened()) RaiseDatabaseError(OVDB_READERR, lockFile_.FileName);
  std::lock_guard<TOVDBFile> guard(*lockFile_.File());
  const int64_t size = lockFile_.GetFileSize();
  if (size < kLockFileHeaderSize) RaiseDatabaseError(OVDB_HEADERCORRUPT, lockFile_.FileName);
  TOVDBLockFileHeader header{};
  lockFile_.ReadAt(0, &header, sizeof header, false);
  if (listKnown_ && header.ChangeCount == changeCount_) return;
  if (!ValidSlotListSize(header.ListSize, size)) RaiseDatabaseError(OVDB_HEADERCORRUPT, lockFile_.FileName);
  std::vector<uint8_t> entries(static_cast<size_t>(header.ListSize) - 4);
  if (!entries.empty())
    lockFile_.ReadAt(kLockFileHeaderSize, entries.data(), static_cast<int32_t>(entries.size()), false);
  std::vector<std::string> names;
  if (!ParseSlotEntries(entries.data(), entries.size(), MaxTableSlots, names) || names.size() < tableLocks_.size())
    RaiseDatabaseError(OVDB_HEADERCORRUPT, lockFile_.FileName);
  for (size_t i = tableLocks_.size(); i < names.size(); ++i) AddSlot(std::move(names[i]));
  changeCount_ = header.ChangeCount;
  fileSlotCount_ = names.size();
  fileListSize_ = header.ListSize;
  listKnown_ = true;
}

// The list in the file is what ReadList saw under the same write lock, so
// only the new entries go after it, then the header that counts them: a
// write cut short leaves the old list whole.
void TOVDBDatabaseLockManager::WriteList() {
  if (LockingDisabled) return;
  const int32_t next = IncCounterWrap(changeCount_);
  std::vector<uint8_t> entries;
  for (size_t i = fileSlotCount_; i < tableLocks_.size(); ++i) AppendSlotEntry(entries, tableLocks_[i]->TableName());
  const int32_t listSize = fileListSize_ + static_cast<int32_t>(entries.size());
  if (!entries.empty())
    lockFile_.WriteAt(int64_t{4} + fileListSize_, entries.data(), static_cast<int32_t>(entries.size()));
  const TOVDBLockFileHeader header{next, listSize};
  lockFile_.WriteAt(0, &header, sizeof header);
  if (!Scratch) lockFile_.FlushToOS();
  changeCount_ = next;
  fileSlotCount_ = tableLocks_.size();
  fileListSize_ = listSize;
  listKnown_ = true;
}

void TOVDBDatabaseLockManager::ReadLockList() {
  if (!LockRandomByte(headerReadByte_, kSlotListLockTimeout, SlotListLockBase())) RaiseDatabaseError(OVDB_LOCKREADLOCK);
}

void TOVDBDatabaseLockManager::ReadUnlockList() {
  if (!UnlockByte(headerReadByte_, SlotListLockBase())) RaiseDatabaseError(OVDB_LOCKREADUNLOCK);
}

void TOVDBDatabaseLockManager::WriteLockList() {
  if (!LockRange(kSlotListLockTimeout, LockFileTopGap, SlotListLockBase())) RaiseDatabaseError(OVDB_LOCKWRITELOCK);
}

void TOVDBDatabaseLockManager::WriteUnlockList() {
  if (!UnlockRange(LockFileTopGap, SlotListLockBase())) RaiseDatabaseError(OVDB_LOCKWRITEUNLOCK);
}

TOVDBTableLockManager* TOVDBDatabaseLockManager::GetTableLockManager(std::string_view tableName) {
  const std::string_view name = tableName.substr(0, kMaxSlotNameLength);
  WriteLockList();
  TOVDBTableLockManager* found = nullptr;
  try {
    ReadList();
    const std::string key(name);
    const auto it = byName_.find(key);
    if (it != byName_.end()) found = it->second;
    if (!found) {
      if (tableLocks_.size() >= static_cast<size_t>(MaxTableSlots)) RaiseDatabaseError(OVDB_DATABASEFULL);
      AddSlot(key);
      try {
        WriteList();
      } catch (...) {
        byName_.erase(key);  // not in the file: no slot
        if (writeAll_ && !otherMarked_ && knownMarked_ == tableLocks_.size()) {
          tableLocks_.back()->EndChangeOfAll();
          --knownMarked_;
        }
        tableLocks_.pop_back();
        throw;
      }
      found = tableLocks_.back().get();
    }
  } catch (...) {
    try {
      WriteUnlockList();
    } catch (const EOVDBEngineError&) {
      // The first error is the one to report.
    }
    throw;
  }
  WriteUnlockList();
  return found;
}

void TOVDBDatabaseLockManager::SetFlagOnAll(uint8_t flag, bool on) {
  for (const auto& slot : tableLocks_) {
    if (on)
      slot->LockFlags |= flag;
    else
      slot->LockFlags &= static_cast<uint8_t>(~flag);
  }
}

void TOVDBDatabaseLockManager::TransLockAll() {
  if (!LockRange(Seconds(Engine().Settings.TableTransLockTimeout), MaxTableSlots, TableLockAreaTop - MaxTableSlots))
    RaiseDatabaseError(OVDB_TRANSLOCK);
  transAll_ = true;
  SetFlagOnAll(kSlotTransLocked, true);
}

void TOVDBDatabaseLockManager::TransUnlockAll() {
  if (!UnlockRange(MaxTableSlots, TableLockAreaTop - MaxTableSlots)) RaiseDatabaseError(OVDB_TRANSUNLOCK);
  transAll_ = false;
  SetFlagOnAll(kSlotTransLocked, false);
}

void TOVDBDatabaseLockManager::WriteLockAll(bool knownOnly) {
  if (!LockRange(Seconds(Engine().Settings.TableWriteLockTimeout), WriteLockAreaSize,
                 WriteLockAreaTop - WriteLockAreaSize))
    RaiseDatabaseError(OVDB_TRANSLOCK);
  writeAll_ = true;
  SetFlagOnAll(kSlotWriteLocked, true);
  // Slots are numbered by their place in the list.
  knownMarked_ = tableLocks_.size();
  for (const auto& slot : tableLocks_) slot->BeginChangeOfAll();
  otherMarked_ = !knownOnly;
  if (otherMarked_) sequences_.BeginChangeAll(static_cast<int32_t>(knownMarked_) + 1, kSequenceSlots);
}

void TOVDBDatabaseLockManager::WriteUnlockAll() {
  knownMarked_ = std::min(knownMarked_, tableLocks_.size());
  for (size_t i = 0; i < knownMarked_; ++i) tableLocks_[i]->EndChangeOfAll();
  if (otherMarked_) sequences_.EndChangeAll(static_cast<int32_t>(knownMarked_) + 1, kSequenceSlots);
  if (!UnlockRange(WriteLockAreaSize, WriteLockAreaTop - WriteLockAreaSize)) {
    for (size_t i = 0; i < knownMarked_; ++i) tableLocks_[i]->BeginChangeOfAll();
    if (otherMarked_) sequences_.BeginChangeAll(static_cast<int32_t>(knownMarked_) + 1, kSequenceSlots);
    RaiseDatabaseError(OVDB_TRANSUNLOCK);
  }
  writeAll_ = false;
  knownMarked_ = 0;
  otherMarked_ = false;
  SetFlagOnAll(kSlotWriteLocked, false);
}

bool TOVDBDatabaseLockManager::LockRandomByte(uint16_t& b, uint32_t timeoutSeconds, int64_t base) {
  b = DrawByte();
  if (LockingDisabled) return true;
  if (!lockFile_.Opened()) return false;
  return WaitForLock(*clock_, int64_t{timeoutSeconds} * 1000, [&] {
    if (lockFile_.LockRange(true, 1, base + b - 1)) return true;
    b = DrawByte();
    return false;
  });
}

bool TOVDBDatabaseLockManager::UnlockByte(uint16_t b, int64_t base) {
  if (LockingDisabled) return true;
  return lockFile_.LockRange(false, 1, base + b - 1);
}

bool TOVDBDatabaseLockManager::LockRange(uint32_t timeoutSeconds, int64_t length, int64_t base) {
  if (LockingDisabled) return true;
  if (!lockFile_.Opened()) return false;
  return WaitForLock(*clock_, int64_t{timeoutSeconds} * 1000,
                     [&] { return lockFile_.LockRange(true, length, base); });
}

bool TOVDBDatabaseLockManager::UnlockRange(int64_t length, int64_t base) {
  if (LockingDisabled) return true;
  return lockFile_.LockRange(false, length, base);
}

}  // namespace ov::dbengine
