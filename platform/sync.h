// Events, waits, critical sections and read/write locks.
//
// Events are manual-reset (stay set until Reset) or auto-reset (one waiter
// consumes the signal). They are created non-signalled; a named event is
// process-wide: creating a name that exists opens the same event unchanged,
// and the name lives as long as any holder keeps the event. Waits take
// time-outs in milliseconds (kInfinite: no time-out) and measure real time.
// Everything here may be used from any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

namespace ov::platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;
inline constexpr uint32_t WAIT_OBJECT_0 = 0;
inline constexpr uint32_t WAIT_TIMEOUT = 258;

struct Waiter;
struct WaitState;

class Event {
 public:
  // Prefer CreateEvent; an Event made directly has no name.
  explicit Event(bool manualReset);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool ManualReset() const { return manualReset_; }
  // Whether the event is set now, without consuming it.
  bool IsSet() const;

 private:
  friend struct WaitState;
  const bool manualReset_;
  bool signalled_ = false;              // guarded by the wait lock
  std::vector<Waiter*> waiters_;         // guarded by the wait lock
};

using EventPtr = std::shared_ptr<Event>;

// A new non-signalled event, or with a non-empty name that exists, that
// event unchanged (its own reset mode kept).
EventPtr CreateEvent(const std::string& name, bool manualReset);

// WAIT_OBJECT_0 when the event was (or became) set within the time-out,
// consuming the signal of an auto-reset event; else WAIT_TIMEOUT.
uint32_t WaitForSingleObject(Event& event, uint32_t timeoutMs);

// Waits until any event is set: WAIT_OBJECT_0 + the lowest index set, of
// which only that one is consumed (and only when it is auto-reset); manual
// events stay set. WAIT_TIMEOUT when none was set in time. A zero time-out
// tests without waiting.
uint32_t WaitAny(std::span<Event* const> events, uint32_t timeoutMs);
uint32_t WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs);

// The Windows form: with waitAll, waits until every event is set at the same
// moment and then consumes every auto-reset one (WAIT_OBJECT_0); without it,
// WaitAny.
uint32_t WaitForMultipleObjects(std::span<Event* const> events, bool waitAll, uint32_t timeoutMs);

// A re-entrant lock; usable with std::lock_guard.
class CriticalSection {
 public:
  void Enter() { mu_.lock(); }
  bool TryEnter() { return mu_.try_lock(); }
  void Leave() { mu_.unlock(); }
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

 private:
  std::recursive_mutex mu_;
};

// Many readers or one writer. Not re-entrant: a thread holding it must not
// take it again. Usable with std::shared_lock and std::unique_lock.
class ReadWriteLock {
 public:
  void BeginRead() { mu_.lock_shared(); }
  void EndRead() { mu_.unlock_shared(); }
  void BeginWrite() { mu_.lock(); }
  void EndWrite() { mu_.unlock(); }
  void lock_shared() { BeginRead(); }
  void unlock_shared() { EndRead(); }
  void lock() { BeginWrite(); }
  void unlock() { EndWrite(); }

 private:
  std::shared_mutex mu_;
};

}  // namespace ov::platform
