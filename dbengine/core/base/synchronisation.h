// The engine's synchronisation objects: a re-entrant critical section, an
// auto-reset event, a counting semaphore, a read/write lock made of two
// semaphores, and a spin lock on one 32-bit word.
//
// Time-outs are milliseconds; OVDB_INFINITE (ticks.h) waits without limit.
// Every class here is thread-safe. The read/write lock is neither recursive
// nor owned: any thread may release it, a writer that asks for a read lock
// waits for itself, and a steady stream of readers can keep a writer waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/base/ticks.h"

namespace ov::dbengine {

// Outcome of WaitFor on an event or a semaphore.
enum TOVDBWaitResult : int32_t {
  wrAbandoned = 0,  // the object was abandoned (not produced on Linux)
  wrSignaled = 1,   // the object was signalled
  wrTimeout = 2,    // the time-out elapsed
  wrError = 3,      // any other outcome
};

// The engine's general mutex; re-entrant for the thread that holds it.
// lock()/unlock() let std::lock_guard hold it for a scope.
class TOVDBCriticalSection : public TOVDBBaseObject {
 public:
  void Enter() { section_.lock(); }
  void Leave() { section_.unlock(); }
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex section_;
};

// Unnamed, auto-reset, created not signalled: a successful wait resets it.
class TOVDBEvent : public TOVDBBaseObject {
 public:
  TOVDBEvent() = default;
  void Signal();
  TOVDBWaitResult WaitFor(uint32_t timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

class TOVDBSemaphore : public TOVDBBaseObject {
 public:
  TOVDBSemaphore(int32_t initialCount, int32_t maximumCount);
  // Adds one to the count; false (no change) when it is already at the maximum.
  bool Release();
  // Takes one from the count, waiting while it is 0.
  TOVDBWaitResult WaitFor(uint32_t timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int32_t count_;
  const int32_t maximum_;
};

// ReaderGuard admits one thread at a time to ReaderCount; WriterGate is held by
// one writer or, together, by all current readers.
class TOVDBReadWriteLock : public TOVDBBaseObject {
 public:
  TOVDBReadWriteLock();
  // False on time-out, leaving the lock as it was.
  bool ReadLock(uint32_t timeoutMs);
  bool ReadUnlock();  // always true
  bool WriteLock(uint32_t timeoutMs);
  bool WriteUnlock();  // always true
  int32_t ReaderCount() const { return readerCount_.load(); }

 private:
  TOVDBSemaphore readerGuard_{1, 4096};
  TOVDBSemaphore writerGate_{1, 1};
  std::atomic<int32_t> readerCount_{0};
};

// State 0 is free, -1 held. SpinLockWrite retries until it swaps 0 for -1 or
// the time-out elapses (yielding from its second busy pass on); all-ones never
// expires and 0 never tries. SpinUnlockWrite swaps -1 back to 0 and is false
// (no change) when the word is not held.
bool SpinLockWrite(std::atomic<int32_t>& state, uint32_t timeoutMs);
bool SpinUnlockWrite(std::atomic<int32_t>& state);

// For very short critical sections (the server's connection table).
class TOVDBReadWriteSpinLock : public TOVDBBaseObject {
 public:
  void LockWrite() { SpinLockWrite(state_, OVDB_INFINITE); }
  bool UnlockWrite() { return SpinUnlockWrite(state_); }
  int32_t State() const { return state_.load(); }

 private:
  std::atomic<int32_t> state_{0};
};

// Locked add of +1 or -1; the new value.
inline int32_t AtomicIncrement(std::atomic<int32_t>& counter) { return counter.fetch_add(1) + 1; }
inline int32_t AtomicDecrement(std::atomic<int32_t>& counter) { return counter.fetch_sub(1) - 1; }

}  // namespace ov::dbengine
