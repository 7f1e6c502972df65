// Handle table. The used-handle bitmap decides which numbers are taken; the
// object array grows in steps of capacity/16 and never shrinks. SlotCount is
// one more than the highest number ever stored.
#include "dbengine/core/base/handle_objects.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace ov::dbengine {

// A step of at least 1 keeps GrowTo from rounding to a multiple of 0 when capacity is below 16; a
// capacity of 1000 gives steps of 62.
TOVDBHandleObjects::TOVDBHandleObjects(int32_t capacity, bool withLocks)
    : withLocks_(withLocks), growStep_(std::max(capacity / 16, 1)) {
  usedHandles_.SetSize(std::max(capacity, 0));
  if (withLocks_) {
    // One entry more than Capacity lets a handle index the array directly; entry 0 stays null, as
    // InRange turns 0 away before LockOf is reached.
    locks_ = std::make_unique<std::atomic<TOVDBReadWriteLock*>[]>(static_cast<size_t>(Capacity()) + 1);
    for (int32_t i = 0; i <= Capacity(); ++i) locks_[i].store(nullptr);
  }
}

TOVDBHandleObjects::~TOVDBHandleObjects() {
  // Objects go before the locks, since a destructor run by Clear may still call back into this
  // table.
  Clear();
  if (withLocks_) {
    std::lock_guard<TOVDBCriticalSection> guard(locksGuard_);
    for (int32_t i = 0; i <= Capacity(); ++i) delete locks_[i].exchange(nullptr);
  }
}

void TOVDBHandleObjects::GrowTo(int32_t length) {
  if (length <= static_cast<int32_t>(objects_.size())) return;
  objects_.resize(static_cast<size_t>(RoundUpToMultiple(length, growStep_)), nullptr);
}

void TOVDBHandleObjects::Add(TOVDBHandleObject* obj, bool lockIt) {
  int32_t n = 0;
  if (!usedHandles_.FindNextClear(n))
    throw std::runtime_error("Handle objects container capacity (" + std::to_string(Capacity()) + ") exceeded");
  usedHandles_.Include(n);
  GrowTo(n + 1);
  // Rises but is never lowered; being atomic, it lets UnlockObject test a number without reading
  // objects_, whose storage may move when GrowTo resizes it.
  if (slotCount_.load() < n + 1) slotCount_.store(n + 1);
  TOVDBHandleObject* old = objects_[n];
  objects_[n] = obj;
  if (old != nullptr && old != obj) delete old;
  obj->handle_ = n;
  if (lockIt && withLocks_ && !LockObject(obj, 1))
    throw std::runtime_error("Cannot lock new handle object (" + std::to_string(n) + ")");
}

bool TOVDBHandleObjects::Remove(TOVDBHandleObject* obj, bool unlock) {
  const int32_t n = obj->handle_;
  if (n == 0) return false;
  // Handle is cleared before the validity test, so a second Remove of the same object stops at the
  // zero check above.
  obj->handle_ = 0;
  if (!IsValidHandle(n)) return false;
  usedHandles_.Exclude(n);
  objects_[n] = nullptr;
  if (unlock && !clearing_ && withLocks_) {
    if (TOVDBReadWriteLock* lock = locks_[n].load()) lock->WriteUnlock();
  }
  return true;
}

void TOVDBHandleObjects::ClearHandle(TOVDBHandleObject* obj) {
  const int32_t n = obj->handle_;
  if (!InRange(n)) return;
  usedHandles_.Exclude(n);
  if (n < static_cast<int32_t>(objects_.size())) objects_[n] = nullptr;
}

bool TOVDBHandleObjects::IsValidHandle(int32_t n) const { return InRange(n) && usedHandles_.IsSet(n); }

TOVDBHandleObject* TOVDBHandleObjects::GetObject(int32_t n) const {
  return IsValidHandle(n) ? objects_[n] : nullptr;
}

bool TOVDBHandleObjects::FindNext(int32_t& n, TOVDBHandleObject*& obj) const {
  // Searching on a copy leaves n untouched when no higher handle is in use.
  int32_t next = n;
  if (!usedHandles_.FindNextSet(next)) {
    obj = nullptr;
    return false;
  }
  n = next;
  obj = objects_[next];
  return true;
}

TOVDBReadWriteLock* TOVDBHandleObjects::LockOf(int32_t n) {
  TOVDBReadWriteLock* lock = locks_[n].load();
  if (lock == nullptr) {
    std::lock_guard<TOVDBCriticalSection> guard(locksGuard_);
    // Another thread may have created the lock between the first load and the guard; without this
    // second look both would store one, and two threads could hold different locks for the same
    // handle.
    lock = locks_[n].load();
    if (lock == nullptr) {
      lock = new TOVDBReadWriteLock();
      locks_[n].store(lock);
    }
  }
  return lock;
}

bool TOVDBHandleObjects::LockObject(TOVDBHandleObject* obj, uint32_t timeoutMs) {
  const int32_t n = obj->handle_;
  if (!withLocks_ || !InRange(n)) return false;
  return LockOf(n)->WriteLock(timeoutMs);
}

bool TOVDBHandleObjects::UnlockObject(TOVDBHandleObject* obj) {
  const int32_t n = obj->handle_;
  if (!withLocks_ || !InRange(n) || n >= slotCount_.load()) return false;
  if (TOVDBReadWriteLock* lock = locks_[n].load()) lock->WriteUnlock();
  return true;
}

void TOVDBHandleObjects::Clear() {
  // Reset by a destructor, so the flag also drops when Clear is left by an exception; while it is
  // set, Remove leaves the handle's lock alone.
  struct ClearingFlag {
    bool& flag;
    explicit ClearingFlag(bool& f) : flag(f) { flag = true; }
    ~ClearingFlag() { flag = false; }
  } clearing(clearing_);
  int32_t n = 0;
  TOVDBHandleObject* obj = nullptr;
  while (FindNext(n, obj)) {
    // The bit goes before the delete: if the object's destructor calls Remove, IsValidHandle is
    // already false and Remove returns without touching the entry.
    usedHandles_.Exclude(n);  // ClearHandle by the number found
    objects_[n] = nullptr;
    delete obj;
  }
}

}  // namespace ov::dbengine
