// Events and semaphores are a mutex, a condition variable and a flag or count;
// timed waits run against the monotonic clock, so a change of the wall clock
// neither shortens nor lengthens them. The read/write lock follows the two-
// semaphore protocol exactly: ReaderGuard is only ever held while waiting for
// WriterGate, never for anything else.
#include "dbengine/core/base/synchronisation.h"

#include <chrono>

namespace ov::dbengine {
namespace {

// Waits on `cv` until `ready()` holds or the time-out elapses.
template <class Ready>
bool WaitUntilReady(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t timeoutMs,
                    Ready ready) {
  if (timeoutMs == OVDB_INFINITE) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs), ready);
}

}  // namespace

void TOVDBEvent::Signal() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  changed_.notify_one();
}

TOVDBWaitResult TOVDBEvent::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitUntilReady(changed_, lock, timeoutMs, [this] { return signalled_; })) return wrTimeout;
  signalled_ = false;
  return wrSignaled;
}

TOVDBSemaphore::TOVDBSemaphore(int32_t initialCount, int32_t maximumCount)
    : count_(initialCount), maximum_(maximumCount) {}

bool TOVDBSemaphore::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ >= maximum_) return false;
    ++count_;
  }
  changed_.notify_one();
  return true;
}

TOVDBWaitResult TOVDBSemaphore::WaitFor(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!WaitUntilReady(changed_, lock, timeoutMs, [this] { return count_ > 0; })) return wrTimeout;
  --count_;
  return wrSignaled;
}

TOVDBReadWriteLock::TOVDBReadWriteLock() = default;

bool TOVDBReadWriteLock::ReadLock(uint32_t timeoutMs) {
  if (readerGuard_.WaitFor(timeoutMs) != wrSignaled) return false;
  bool result = true;
  if (readerCount_.fetch_add(1) + 1 == 1) {
    result = writerGate_.WaitFor(timeoutMs) == wrSignaled;
    if (!result) readerCount_.fetch_sub(1);
  }
  readerGuard_.Release();
  return result;
}

bool TOVDBReadWriteLock::ReadUnlock() {
  readerGuard_.WaitFor(OVDB_INFINITE);
  if (readerCount_.fetch_sub(1) == 1) writerGate_.Release();
  readerGuard_.Release();
  return true;
}

bool TOVDBReadWriteLock::WriteLock(uint32_t timeoutMs) { return writerGate_.WaitFor(timeoutMs) == wrSignaled; }

bool TOVDBReadWriteLock::WriteUnlock() {
  writerGate_.Release();
  return true;
}

bool SpinLockWrite(std::atomic<int32_t>& state, uint32_t timeoutMs) {
  const uint32_t start = GetTicks();
  uint32_t elapsed = 0;
  uint32_t pass = 0;
  bool acquired = false;
  while (!acquired && elapsed < timeoutMs) {
    if (state.load() == 0) {
      int32_t expected = 0;
      acquired = state.compare_exchange_strong(expected, -1);
    } else if (pass > 0) {
      YieldThread();
      elapsed = TicksBetween(start, GetTicks());
    }
    ++pass;
  }
  return acquired;
}

bool SpinUnlockWrite(std::atomic<int32_t>& state) {
  int32_t expected = -1;
  return state.load() == -1 && state.compare_exchange_strong(expected, 0);
}

}  // namespace ov::dbengine
