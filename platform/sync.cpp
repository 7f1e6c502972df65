// Events and waits (see sync.h).
//
// All event state sits under one process-wide wait lock. A waiter registers
// itself with every event it waits on and sleeps on its own condition; Set
// wakes the registered waiters, which re-check in index order. Holding one
// lock makes "test all, consume one" atomic without any lock ordering.
#include "platform/sync.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>

namespace ov::platform {

struct Waiter {
  std::condition_variable cv;
};

struct WaitState {
  static std::mutex& Lock() {
    static std::mutex* mu = new std::mutex;  // lives to the end of the process
    return *mu;
  }
  static bool& Signalled(Event& e) { return e.signalled_; }
  static std::vector<Waiter*>& Waiters(Event& e) { return e.waiters_; }
};

namespace {

using Clock = std::chrono::steady_clock;

struct NameTable {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<Event>> events;
};

NameTable& Names() {
  static NameTable* table = new NameTable;  // lives to the end of the process
  return *table;
}

// Returns the index to report, or -1 when the wait must go on.
int TryAcquire(std::span<Event* const> events, bool waitAll) {
  if (waitAll) {
    for (Event* e : events)
      if (!WaitState::Signalled(*e)) return -1;
    for (Event* e : events)
      if (!e->ManualReset()) WaitState::Signalled(*e) = false;
    return 0;
  }
  for (size_t i = 0; i < events.size(); ++i) {
    if (WaitState::Signalled(*events[i])) {
      if (!events[i]->ManualReset()) WaitState::Signalled(*events[i]) = false;
      return static_cast<int>(i);
    }
  }
  return -1;
}

uint32_t Wait(std::span<Event* const> events, bool waitAll, uint32_t timeoutMs) {
  std::unique_lock lock(WaitState::Lock());
  if (int i = TryAcquire(events, waitAll); i >= 0) return WAIT_OBJECT_0 + i;
  if (timeoutMs == 0 || events.empty()) return WAIT_TIMEOUT;
  Waiter self;
  for (Event* e : events) WaitState::Waiters(*e).push_back(&self);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int got = -1;
  while ((got = TryAcquire(events, waitAll)) < 0) {
    if (timeoutMs == kInfinite) {
      self.cv.wait(lock);
    } else if (self.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      got = TryAcquire(events, waitAll);
      break;
    }
  }
  for (Event* e : events) {
    auto& w = WaitState::Waiters(*e);
    w.erase(std::remove(w.begin(), w.end(), &self), w.end());
  }
  return got >= 0 ? WAIT_OBJECT_0 + got : WAIT_TIMEOUT;
}

}  // namespace

Event::Event(bool manualReset) : manualReset_(manualReset) {}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard lock(WaitState::Lock());
  signalled_ = true;
  for (Waiter* w : waiters_) w->cv.notify_one();
}

void Event::Reset() {
  std::lock_guard lock(WaitState::Lock());
  signalled_ = false;
}

bool Event::IsSet() const {
  std::lock_guard lock(WaitState::Lock());
  return signalled_;
}

EventPtr CreateEvent(const std::string& name, bool manualReset) {
  if (name.empty()) return std::make_shared<Event>(manualReset);
  NameTable& names = Names();
  std::lock_guard lock(names.mu);
  if (auto it = names.events.find(name); it != names.events.end()) {
    if (EventPtr existing = it->second.lock()) return existing;
  }
  // Drop names whose events are gone, so the table stays small.
  std::erase_if(names.events, [](const auto& kv) { return kv.second.expired(); });
  EventPtr event = std::make_shared<Event>(manualReset);
  names.events[name] = event;
  return event;
}

uint32_t WaitForSingleObject(Event& event, uint32_t timeoutMs) {
  Event* one[] = {&event};
  return Wait(one, false, timeoutMs);
}

uint32_t WaitAny(std::span<Event* const> events, uint32_t timeoutMs) { return Wait(events, false, timeoutMs); }

uint32_t WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs) {
  return Wait(std::span<Event* const>(events.begin(), events.size()), false, timeoutMs);
}

uint32_t WaitForMultipleObjects(std::span<Event* const> events, bool waitAll, uint32_t timeoutMs) {
  return Wait(events, waitAll, timeoutMs);
}

}  // namespace ov::platform
