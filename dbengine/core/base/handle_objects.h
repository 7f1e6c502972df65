// The handle table: registers engine objects under small numbers (1..capacity)
// by which callers and remote requests name them.
//
// Add always takes the lowest free number, so a freed number is reused first.
// A table made WithLocks keeps one read/write lock per handle, created on
// first use and kept until the table is destroyed; the server holds a handle's
// write lock while it works for that object.
//
// Ownership: Clear and the destructor free the objects still registered; a
// registered object's destructor may call Remove on the same table meanwhile.
// Thread safety: the owner serialises Add, Remove, ClearHandle and iteration;
// LockObject and UnlockObject may run on several threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/base/bitmap.h"
#include "dbengine/core/base/synchronisation.h"

namespace ov::dbengine {

class TOVDBHandleObjects : public TOVDBBaseObject {
 public:
  TOVDBHandleObjects(int32_t capacity, bool withLocks);
  ~TOVDBHandleObjects() override;

  int32_t Capacity() const { return usedHandles_.Size(); }
  bool WithLocks() const { return withLocks_; }

  // Registers obj under the lowest free number and sets its Handle; with
  // lockIt (and locks) takes that handle's write lock within 1 ms. Raises
  // "Handle objects container capacity (%s) exceeded" when the table is full
  // and "Cannot lock new handle object (%s)" when the lock is not obtained (the
  // object then stays registered).
  void Add(TOVDBHandleObject* obj, bool lockIt);
  // Unregisters obj; whether its handle's bit was set. Handle becomes 0 in
  // every case. With unlock (and locks, and not while clearing) the handle's
  // write lock is released.
  bool Remove(TOVDBHandleObject* obj, bool unlock);
  // Takes obj out of the table without unlocking and without resetting its
  // Handle (for an object freed right afterwards).
  void ClearHandle(TOVDBHandleObject* obj);

  bool IsValidHandle(int32_t n) const;
  TOVDBHandleObject* GetObject(int32_t n) const;
  // Lowest used handle above n (start with 0); false with obj nullptr at the end.
  bool FindNext(int32_t& n, TOVDBHandleObject*& obj) const;

  // The handle's write lock; false without locks or for an unregistered number.
  bool LockObject(TOVDBHandleObject* obj, uint32_t timeoutMs);
  bool UnlockObject(TOVDBHandleObject* obj);

  // Frees every registered object.
  void Clear();

 private:
  bool InRange(int32_t n) const { return n >= 1 && n <= Capacity(); }
  TOVDBReadWriteLock* LockOf(int32_t n);  // created on first use
  void GrowTo(int32_t length);

  TOVDBBitmap usedHandles_;
  const bool withLocks_;
  bool clearing_ = false;
  std::vector<TOVDBHandleObject*> objects_;  // by handle; element 0 unused
  TOVDBCriticalSection locksGuard_;
  // By handle, capacity + 1 entries made at once, so that concurrent lockers
  // never see the array move.
  std::unique_ptr<std::atomic<TOVDBReadWriteLock*>[]> locks_;
  std::atomic<int32_t> slotCount_{0};
  int32_t growStep_;
};

}  // namespace ov::dbengine
