// The cursor's locks and flushes: record, table and semaphore locks, the
// table's write access, and writing buffered changes. Each forwards to the
// table manager, which owns the lock state; a cursor that has its table
// exclusively, or that takes no locks, takes none of them (semaphores and
// flushes apply to every cursor). Whoever finds the table changed by
// another session resynchronises the cursor.
#include "dbengine/core/tables/database_lock_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

// An exclusive table is written only with Force or at close, except that a
// session that forces every flush gets its changes on disk before the call
// returns on an exclusive table too.
void TOVDBCursor::FlushBuffers(const TOVDBCursorFlushOptions& o) {
  if (remote_) {
    // The wire's order of the flags.
    return RemoteCall(REQUEST_FLUSHBUFFERS, [&] {
      TOVDBRemoteRequestFrame& f = Frame();
      PutRemoteValue<int32_t>(f, remote_->Handle);
      for (bool flag : {o.Force, o.TrimCache, o.ForceData, o.ForceIndex, o.ForceBlob}) PutRemoteValue<uint8_t>(f, flag);
    });
  }
  TOVDBTableManager& t = Table();
  if (!Exclusive || o.Force || t.ForceBufferFlush())
    t.FlushBuffers({.TrimCache = o.TrimCache, .ForceData = o.ForceData, .ForceBlob = o.ForceBlob,
                    .ForceIndex = o.ForceIndex});
  else {
    t.MarkHeadersDirty(o.ForceData, o.ForceIndex, o.ForceBlob);
    // An exclusive table is written whole between changes once its caches
    // fill, never a unit at a time to make room.
    if (t.CachesOverLimit())
      t.FlushBuffers({.TrimCache = true, .ForceData = o.ForceData, .ForceBlob = o.ForceBlob, .ForceIndex = o.ForceIndex});
  }
  // The cursor's own change is not another session's.
  TakeChangeSnapshot();
}

void TOVDBCursor::FlushOSBuffers() {
  if (remote_) return RemoteCall(REQUEST_FLUSHOSBUFFERS, [&] { PutRemoteValue<int32_t>(Frame(), remote_->Handle); });
  Table().FlushOSBuffers();
}

void TOVDBCursor::LockCurrentRecord(int32_t n) {
  // The server locks records inside the record requests.
  if (Exclusive || NoLocks || remote_) return;
  if (n == 0) n = records_[0]->BufferNumber;
  // The table manager looks for changes under a read lock, which it keeps.
  const bool changed = Table().LockRecord(n);
  readLocked_ = true;
  try {
    if (changed || HasTableChanged()) Resynchronize();
  } catch (...) {
    EndRead();
    throw;
  }
  EndRead();
}

void TOVDBCursor::UnlockRecord(int32_t n, bool localOnly) {
  if (Exclusive || NoLocks) return;
  if (remote_) {
    if (!localOnly)
      RemoteCall(REQUEST_UNLOCKRECORD, [&] {
        PutPositionPrefix();
        PutRemoteValue<int32_t>(Frame(), n);
      });
    NoteRemoteRecordLock(n != 0 ? n : GetPhysicalRecordNumber(), false);
    return;
  }
  Table().UnlockRecord(n);
}

void TOVDBCursor::LockTable() {
  if (Exclusive || NoLocks) return;
  if (remote_) return RemoteLockTable();
  const bool changed = Table().LockTable();
  if (changed || HasTableChanged()) Resynchronize();
}

void TOVDBCursor::UnlockTable() {
  if (Exclusive || NoLocks) return;
  if (remote_) {
    RemoteCall(REQUEST_UNLOCKTABLE, [&] { PutRemoteValue<int32_t>(Frame(), remote_->Handle); });
    if (remote_->Table) remote_->Table->TableLocked = false;
    return;
  }
  Table().UnlockTable();
}

void TOVDBCursor::BeginWrite() {
  PlaceListStep();
  if (Exclusive || NoLocks) return;
  const bool changed = Table().WriteLockRefresh();
  if (changed || HasTableChanged()) Resynchronize();
}

void TOVDBCursor::EndWrite() {
  if (Exclusive || NoLocks) return;
  Table().WriteUnlock();
}

bool TOVDBCursor::LockSemaphore(int32_t n) {
  return remote_ ? RemoteSemaphore(REQUEST_LOCKSEMAPHORE, n) : Table().LockSemaphore(n);
}

bool TOVDBCursor::UnlockSemaphore(int32_t n) {
  return remote_ ? RemoteSemaphore(REQUEST_UNLOCKSEMAPHORE, n) : Table().UnlockSemaphore(n);
}

bool TOVDBCursor::IsRecordLocked(int32_t n) const {
  if (remote_) return remote_->Table && remote_->Table->RecordLocks.count(n) != 0;
  return table_ && table_->IsRecordLocked(n);
}

bool TOVDBCursor::IsTableLocked() const {
  if (remote_) return remote_->Table && remote_->Table->TableLocked;
  return table_ && table_->TableLocked();
}

// The write access of one record change. A read lock that a cache miss
// left is given back first (the write lock waits for every reader). Inside
// a transaction that keeps the other writers out, the change stays in the
// caches and the commit takes the write lock once.
bool TOVDBCursor::TakeChangeWriteLock() {
  PlaceListStep();
  EndRead();
  if (Exclusive || NoLocks) return false;
  TOVDBTableManager& t = Table();
  const TOVDBTableLockManager* lock = t.TableLock();
  const bool held =
      t.TableLocked() || (lock && (lock->LockFlags & kSlotWriteLocked) != 0) || t.WritersKeptOut();
  if (held) {
    if (HasTableChanged()) Resynchronize();
    return false;
  }
  const bool changed = t.WriteLockRefresh();
  try {
    if (changed || HasTableChanged()) Resynchronize();
  } catch (...) {
    t.WriteUnlock();
    throw;
  }
  return true;
}

}  // namespace ov::dbengine
