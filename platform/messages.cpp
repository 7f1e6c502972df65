// Message windows, thread queues, posting, sending and timers (see
// messages.h).
//
// Structure: a process-wide window table maps window handles to windows and
// thread ids to queues. Each queue has its own lock and condition; the table
// lock may be taken before a queue lock, never after, and no code holds two
// queue locks at once. A send is a record placed in the owner's queue; the
// owner runs the handler with no lock held and then marks the record done
// under the sender's queue lock, waking the sender, which waits on its own
// queue's condition and so also wakes for sends made to it. Timers live in
// one service thread that posts their ticks. The window table and the timer
// service are never destroyed, so threads that outlive main (those that free
// themselves) still find them.
#include "platform/messages.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/sync.h"

namespace ov::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct ThreadQueue;

struct SentRecord {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::shared_ptr<ThreadQueue> sender;
  // Guarded by the sender's queue lock.
  bool done = false;
  bool ok = false;
  LRESULT result = 0;
};

struct ThreadQueue {
  ThreadId thread = 0;
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu.
  bool alive = true;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentRecord>> sent;
  bool quitPending = false;
  int quitCode = 0;
  int eventFd = -1;

  // REQUIRES: mu held.
  bool HasWork() const { return !posted.empty() || !sent.empty() || quitPending; }
  void Notify() {
    cv.notify_all();
    if (eventFd >= 0) {
      const uint64_t one = 1;
      if (::write(eventFd, &one, sizeof one) < 0) {
        // The counter is saturated: the reader is already due to wake.
      }
    }
  }
};

struct Window {
  HWND hwnd;
  std::shared_ptr<ThreadQueue> owner;
  WindowProc proc;
};

struct WindowTable {
  std::mutex mu;
  std::unordered_map<HWND, std::shared_ptr<Window>> windows;
  std::unordered_map<ThreadId, std::weak_ptr<ThreadQueue>> queues;
  HWND nextHandle = 0x1000;
};

WindowTable& Table() {
  static WindowTable* r = new WindowTable;  // lives to the end of the process
  return *r;
}

std::shared_ptr<Window> FindWindow(HWND hwnd) {
  WindowTable& r = Table();
  std::lock_guard lock(r.mu);
  auto it = r.windows.find(hwnd);
  return it == r.windows.end() ? nullptr : it->second;
}

void Complete(const std::shared_ptr<SentRecord>& rec, bool ok, LRESULT result) {
  std::lock_guard lock(rec->sender->mu);
  rec->ok = ok;
  rec->result = result;
  rec->done = true;
  rec->sender->cv.notify_all();
}

void Drop(std::vector<MSG>& posted, std::vector<std::shared_ptr<SentRecord>>& sent) {
  for (const MSG& m : posted)
    if (m.deleter) m.deleter(m.lParam);
  for (const auto& rec : sent) Complete(rec, false, 0);
}

// ---- Timers -------------------------------------------------------------------

class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* s = new TimerService;  // lives to the end of the process
    return *s;
  }

  void Set(HWND hwnd, UINT_PTR id, uint32_t intervalMs) {
    std::lock_guard lock(mu_);
    const auto interval = std::chrono::milliseconds(std::max<uint32_t>(intervalMs, 1));
    timers_[{hwnd, id}] = Timer{interval, Clock::now() + interval, false};
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    cv_.notify_all();
  }

  bool Kill(HWND hwnd, UINT_PTR id) {
    std::lock_guard lock(mu_);
    return timers_.erase({hwnd, id}) > 0;
  }

  void KillAll(HWND hwnd) {
    std::lock_guard lock(mu_);
    std::erase_if(timers_, [hwnd](const auto& kv) { return kv.first.first == hwnd; });
  }

  // The tick of this timer has left the queue; the next may be posted.
  void TickTaken(HWND hwnd, UINT_PTR id) {
    std::lock_guard lock(mu_);
    if (auto it = timers_.find({hwnd, id}); it != timers_.end()) it->second.pending = false;
  }

 private:
  struct Timer {
    Clock::duration interval;
    Clock::time_point due;
    bool pending;  // a tick waits in the queue
  };
  using Key = std::pair<HWND, UINT_PTR>;

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      std::vector<Key> due;
      for (auto& [key, t] : timers_) {
        if (t.due <= now) {
          if (!t.pending) due.push_back(key);
          t.pending = true;
          t.due = now + t.interval;
        }
        next = std::min(next, t.due);
      }
      if (!due.empty()) {
        // Post with no lock of ours held: the queue side may call TickTaken.
        lock.unlock();
        std::vector<std::pair<Key, bool>> failed;  // with whether the window still exists
        for (const Key& k : due)
          if (!PostMessage(k.first, WM_TIMER, k.second, 0)) failed.emplace_back(k, IsWindow(k.first));
        lock.lock();
        for (const auto& [k, windowExists] : failed) {
          if (!windowExists) {
            timers_.erase(k);
          } else if (auto it = timers_.find(k); it != timers_.end()) {
            it->second.pending = false;  // queue full: try at the next interval
          }
        }
        continue;
      }
      if (next == Clock::time_point::max())
        cv_.wait(lock);
      else
        cv_.wait_until(lock, next);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Timer> timers_;
  std::thread thread_;  // started on first use, never joined
};

// ---- The calling thread's queue -----------------------------------------------

void Shutdown(const std::shared_ptr<ThreadQueue>& q);

struct QueueHolder {
  std::shared_ptr<ThreadQueue> queue;
  ~QueueHolder() {
    if (queue) Shutdown(queue);
  }
};

thread_local QueueHolder tQueue;
// The senders whose messages the calling thread is serving, innermost last.
thread_local std::vector<ThreadId> tServingFrom;

std::shared_ptr<ThreadQueue> CurrentQueue() {
  if (!tQueue.queue) {
    auto q = std::make_shared<ThreadQueue>();
    q->thread = CurrentThreadId();
    WindowTable& r = Table();
    std::lock_guard lock(r.mu);
    r.queues[q->thread] = q;
    tQueue.queue = std::move(q);
  }
  return tQueue.queue;
}

// The thread is ending: its windows go, and everything queued for it is
// dropped, so no block leaks and no sender waits for ever.
void Shutdown(const std::shared_ptr<ThreadQueue>& q) {
  std::vector<HWND> owned;
  {
    WindowTable& r = Table();
    std::lock_guard lock(r.mu);
    for (auto it = r.windows.begin(); it != r.windows.end();) {
      if (it->second->owner == q) {
        owned.push_back(it->first);
        it = r.windows.erase(it);
      } else {
        ++it;
      }
    }
    if (auto it = r.queues.find(q->thread); it != r.queues.end() && it->second.lock() == q) r.queues.erase(it);
  }
  for (HWND h : owned) TimerService::Get().KillAll(h);
  std::vector<MSG> posted;
  std::vector<std::shared_ptr<SentRecord>> sent;
  {
    std::lock_guard lock(q->mu);
    q->alive = false;
    posted.assign(q->posted.begin(), q->posted.end());
    sent.assign(q->sent.begin(), q->sent.end());
    q->posted.clear();
    q->sent.clear();
    if (q->eventFd >= 0) ::close(q->eventFd);
    q->eventFd = -1;
  }
  Drop(posted, sent);
}

// Runs one sent message. REQUIRES: `lock` holds q.mu and q.sent is not
// empty. The lock is released while the handler runs.
void ServeOneSent(ThreadQueue& q, std::unique_lock<std::mutex>& lock) {
  std::shared_ptr<SentRecord> rec = std::move(q.sent.front());
  q.sent.pop_front();
  lock.unlock();
  bool ok = false;
  LRESULT result = 0;
  if (std::shared_ptr<Window> w = FindWindow(rec->hwnd)) {
    tServingFrom.push_back(rec->sender->thread);
    try {
      result = w->proc(rec->hwnd, rec->message, rec->wParam, rec->lParam);
      ok = true;
    } catch (...) {
      tServingFrom.pop_back();
      Complete(rec, false, 0);
      lock.lock();
      throw;
    }
    tServingFrom.pop_back();
  }
  Complete(rec, ok, result);
  lock.lock();
}

bool TakeNext(MSG& msg) {
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  std::unique_lock lock(q->mu);
  while (!q->sent.empty()) ServeOneSent(*q, lock);
  if (!q->posted.empty()) {
    msg = q->posted.front();
    q->posted.pop_front();
    lock.unlock();
    if (msg.message == WM_TIMER && msg.hwnd) TimerService::Get().TickTaken(msg.hwnd, msg.wParam);
    return true;
  }
  if (q->quitPending) {
    q->quitPending = false;
    msg = MSG{0, WM_QUIT, static_cast<WPARAM>(q->quitCode), 0, nullptr};
    return true;
  }
  return false;
}

bool Post(const std::shared_ptr<ThreadQueue>& q, const MSG& msg) {
  std::lock_guard lock(q->mu);
  if (!q->alive || q->posted.size() >= kMaxPostedMessages) return false;
  q->posted.push_back(msg);
  q->Notify();
  return true;
}

}  // namespace

// ---- Windows --------------------------------------------------------------------

HWND CreateMessageWindow(WindowProc proc) {
  auto w = std::make_shared<Window>();
  w->owner = CurrentQueue();
  w->proc = std::move(proc);
  WindowTable& r = Table();
  std::lock_guard lock(r.mu);
  w->hwnd = r.nextHandle++;
  r.windows[w->hwnd] = w;
  return w->hwnd;
}

bool DestroyMessageWindow(HWND hwnd) {
  std::shared_ptr<Window> w;
  {
    WindowTable& r = Table();
    std::lock_guard lock(r.mu);
    auto it = r.windows.find(hwnd);
    if (it == r.windows.end()) return false;
    w = std::move(it->second);
    r.windows.erase(it);
  }
  TimerService::Get().KillAll(hwnd);
  std::vector<MSG> posted;
  std::vector<std::shared_ptr<SentRecord>> sent;
  {
    ThreadQueue& q = *w->owner;
    std::lock_guard lock(q.mu);
    auto isOurs = [hwnd](const MSG& m) { return m.hwnd == hwnd; };
    std::copy_if(q.posted.begin(), q.posted.end(), std::back_inserter(posted), isOurs);
    std::erase_if(q.posted, isOurs);
    auto sentToUs = [hwnd](const std::shared_ptr<SentRecord>& s) { return s->hwnd == hwnd; };
    std::copy_if(q.sent.begin(), q.sent.end(), std::back_inserter(sent), sentToUs);
    std::erase_if(q.sent, sentToUs);
  }
  Drop(posted, sent);
  return true;
}

bool IsWindow(HWND hwnd) { return hwnd != 0 && FindWindow(hwnd) != nullptr; }

ThreadId GetWindowThreadId(HWND hwnd) {
  std::shared_ptr<Window> w = FindWindow(hwnd);
  return w ? w->owner->thread : 0;
}

std::size_t MessageWindowCount() {
  WindowTable& r = Table();
  std::lock_guard lock(r.mu);
  return r.windows.size();
}

// ---- Posting ------------------------------------------------------------------------

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, BlockDeleter deleter) {
  if (hwnd == 0) return false;
  WindowTable& r = Table();
  // The table lock is held while queueing, so that a window destroyed at
  // the same moment either refuses the post or finds the message to drop.
  std::lock_guard lock(r.mu);
  auto it = r.windows.find(hwnd);
  if (it == r.windows.end()) return false;
  return Post(it->second->owner, MSG{hwnd, message, wParam, lParam, deleter});
}

bool PostThreadMessage(ThreadId thread, UINT message, WPARAM wParam, LPARAM lParam, BlockDeleter deleter) {
  WindowTable& r = Table();
  std::lock_guard lock(r.mu);
  auto it = r.queues.find(thread);
  if (it == r.queues.end()) return false;
  std::shared_ptr<ThreadQueue> q = it->second.lock();
  return q && Post(q, MSG{0, message, wParam, lParam, deleter});
}

void PostQuitMessage(int exitCode) {
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  std::lock_guard lock(q->mu);
  q->quitPending = true;
  q->quitCode = exitCode;
  q->Notify();
}

// ---- Sending -------------------------------------------------------------------------

bool InSendMessageFrom(ThreadId thread) {
  return std::find(tServingFrom.begin(), tServingFrom.end(), thread) != tServingFrom.end();
}

bool SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT /*flags*/,
                        uint32_t timeoutMs, LRESULT* result) {
  if (result) *result = 0;
  std::shared_ptr<Window> w = FindWindow(hwnd);
  if (!w) return false;
  std::shared_ptr<ThreadQueue> me = CurrentQueue();
  if (w->owner == me) {
    LRESULT r = w->proc(hwnd, message, wParam, lParam);
    if (result) *result = r;
    return true;
  }
  auto rec = std::make_shared<SentRecord>(SentRecord{hwnd, message, wParam, lParam, me});
  const std::shared_ptr<ThreadQueue>& target = w->owner;
  {
    std::lock_guard lock(target->mu);
    if (!target->alive) return false;
    target->sent.push_back(rec);
    target->Notify();
  }
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock lock(me->mu);
  while (!rec->done) {
    if (!me->sent.empty()) {
      ServeOneSent(*me, lock);  // sends made to our own windows meanwhile
      continue;
    }
    if (timeoutMs == kInfinite) {
      me->cv.wait(lock);
    } else if (me->cv.wait_until(lock, deadline) == std::cv_status::timeout && !rec->done && me->sent.empty()) {
      break;
    }
  }
  if (rec->done) {
    if (result) *result = rec->result;
    return rec->ok;
  }
  lock.unlock();
  // Withdraw it unless the owner has already started on it.
  {
    std::lock_guard targetLock(target->mu);
    if (std::erase(target->sent, rec) > 0) return false;
  }
  // The owner is on it: report it if it has just finished, else discard the
  // result that comes later.
  lock.lock();
  if (result && rec->done) *result = rec->result;
  return rec->done && rec->ok;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  SendMessageTimeout(hwnd, message, wParam, lParam, SMTO_NORMAL, kInfinite, &result);
  return result;
}

// ---- Receiving --------------------------------------------------------------------------

void EnsureMessageQueue() { CurrentQueue(); }

bool PeekMessage(MSG& msg) { return TakeNext(msg); }

bool WaitMessage(uint32_t timeoutMs) {
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  std::unique_lock lock(q->mu);
  auto ready = [&] { return q->HasWork(); };
  if (timeoutMs == kInfinite) {
    q->cv.wait(lock, ready);
    return true;
  }
  return q->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
}

bool GetMessage(MSG& msg) {
  while (!TakeNext(msg)) WaitMessage(kInfinite);
  return msg.message != WM_QUIT;
}

LRESULT DispatchMessage(const MSG& msg) {
  std::shared_ptr<Window> w = msg.hwnd ? FindWindow(msg.hwnd) : nullptr;
  if (!w) {
    if (msg.deleter) msg.deleter(msg.lParam);
    return 0;
  }
  return w->proc(msg.hwnd, msg.message, msg.wParam, msg.lParam);
}

// ---- Pumps ------------------------------------------------------------------------------

int RunMessageLoop() {
  MSG msg;
  while (GetMessage(msg)) DispatchMessage(msg);
  return static_cast<int>(msg.wParam);
}

bool PumpMessagesUntil(const std::function<bool()>& done, uint32_t timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (done()) return true;
    MSG msg;
    if (TakeNext(msg)) {
      if (msg.message == WM_QUIT) {
        PostQuitMessage(static_cast<int>(msg.wParam));
        return false;
      }
      DispatchMessage(msg);
      continue;
    }
    const auto now = Clock::now();
    if (now >= deadline) return done();
    // `done` may depend on other threads that do not post, so look again
    // every few milliseconds.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    WaitMessage(static_cast<uint32_t>(std::clamp<long long>(left, 1, 5)));
  }
}

int MessageQueueEventFd() {
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  std::lock_guard lock(q->mu);
  if (q->eventFd < 0) {
    q->eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (q->eventFd >= 0 && q->HasWork()) q->Notify();
  }
  return q->eventFd;
}

bool ProcessPendingMessages(int* exitCode) {
  std::shared_ptr<ThreadQueue> q = CurrentQueue();
  {
    // Reset the descriptor first, so that work arriving from now on wakes
    // the watcher again.
    std::lock_guard lock(q->mu);
    uint64_t count;
    if (q->eventFd >= 0 && ::read(q->eventFd, &count, sizeof count) < 0) {
      // Nothing was signalled.
    }
  }
  MSG msg;
  while (TakeNext(msg)) {
    if (msg.message == WM_QUIT) {
      if (exitCode) *exitCode = static_cast<int>(msg.wParam);
      return false;
    }
    DispatchMessage(msg);
  }
  return true;
}

// ---- Timers ------------------------------------------------------------------------------

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, uint32_t intervalMs) {
  if (!IsWindow(hwnd)) return 0;
  TimerService::Get().Set(hwnd, id, intervalMs);
  return id;
}

bool KillTimer(HWND hwnd, UINT_PTR id) { return TimerService::Get().Kill(hwnd, id); }

}  // namespace ov::platform
