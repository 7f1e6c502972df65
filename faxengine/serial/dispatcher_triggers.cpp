// Dispatcher triggers and handler servicing.
//
// Triggers and handlers change under the main lock from any thread. The
// checks run in the dispatch thread: each selects the trigger to fire while
// it holds the main lock, and calls the handlers after releasing it, so a
// handler may add, arm or remove triggers and handlers, or close the port. A
// handler pass walks a copy of the handler list; a handler removed during
// the pass is only marked, is not called again, and leaves the lists when
// the pass ends.
//
// Handles: the avail trigger is 1; timer triggers are multiples of 8; a
// status trigger is a multiple of 8 plus its type (1 to 5). A new handle
// never equals one in use, restored triggers included.
#include <algorithm>
#include <cstring>

#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"

namespace ov::faxengine {
namespace {

// Bounds the handles the counter hands out: its last value, 4095, gives 32760, and with the
// highest status type, 5, that is 32765, still positive in a signed 16-bit number.
constexpr uint32_t kHandleCounterLimit = 4096;
// Once the counter has run out, only the multiples of 8 from 8 to 4096 are searched, which is 512
// candidates.
constexpr int32_t kHighestReusedHandle = 4096;

}  // namespace

// Reads the logging flag on each call, so logging can be switched while the dispatcher runs. The
// data word moves from third place here to last in AddDispatchEntry.
void TFxBaseDispatcher::LogTriggerEntry(uint8_t type, uint8_t subtype, uint32_t data, uint32_t otherLength,
                                        const void* otherData) {
  if (logging_.load()) AddDispatchEntry(type, subtype, otherLength, otherData, data);
}

// ---------------------------------------------------------------------------
// Triggers

int32_t TFxBaseDispatcher::NewTriggerHandle() {
  auto inUse = [this](int32_t h) {
    for (const auto& t : timerTriggers_)
      if (t.Handle == h) return true;
    // Masking off the type gives the base handle: a status trigger 19 is base 16 plus type 3, so
    // 16 counts as taken for timers too.
    for (const auto& t : statusTriggers_)
      if ((t.Handle & ~7) == h) return true;
    return false;
  };
  // The counter also advances past a handle in use, so each value is tried once. After
  // ClearTriggers and a RestoreTriggers that brings back handle 8, the first candidate 8 is
  // skipped and 16 is returned.
  while (handleCounter_ < kHandleCounterLimit) {
    int32_t h = static_cast<int32_t>(handleCounter_ * 8);
    ++handleCounter_;
    if (!inUse(h)) return h;
  }
  // The counter stays at its limit from here on, and each call searches from 8 again for a handle
  // whose trigger was removed.
  for (int32_t h = 8; h <= kHighestReusedHandle; h += 8)
    if (!inUse(h)) return h;
  return 0;
}

int32_t TFxBaseDispatcher::AddTimerTrigger() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  int32_t h = NewTriggerHandle();
  if (h == 0) return ecNoMoreTriggers;
  TTimerTrigger t;
  t.Handle = h;
  timerTriggers_.push_back(t);
  LogTriggerEntry(dtTriggerAlloc, dstTimerTrigger, static_cast<uint32_t>(h));
  return h;
}

// The returned handle carries the type, for example base 24 with type 2 gives 26. The trigger is
// not armed by this call; SetStatusTrigger gives it its value and activates it.
int32_t TFxBaseDispatcher::AddStatusTrigger(int32_t type) {
  if (type < 0 || type > stOutSent) return ecBadArgument;
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  int32_t h = NewTriggerHandle();
  if (h == 0) return ecNoMoreTriggers;
  TStatusTrigger t;
  t.Handle = h + type;
  t.Type = type;
  statusTriggers_.push_back(t);
  uint8_t typeByte = static_cast<uint8_t>(type);
  LogTriggerEntry(dtTriggerAlloc, dstStatusTrigger, static_cast<uint32_t>(t.Handle), 1, &typeByte);
  return t.Handle;
}

// Arms or disarms a timer trigger. Arming one that is already active starts its time again from
// now.
int32_t TFxBaseDispatcher::SetTimerTrigger(int32_t handle, int32_t ticks, bool activate) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  for (auto& t : timerTriggers_) {
    if (t.Handle != handle) continue;
    if (activate) {
      // Zero ticks means the interval set earlier, so a handler can rearm its trigger without
      // knowing the interval. The log entry below holds the argument as passed, so such a rearm is
      // logged as 0.
      if (ticks != 0) t.Ticks = ticks;
      NewTimer(t.Timer, t.Ticks);
      t.Active = true;
      uint8_t arg[4];
      std::memcpy(arg, &ticks, 4);
      LogTriggerEntry(dtTriggerDataChange, dstTimerTrigger, static_cast<uint32_t>(handle), 4, arg);
    } else {
      t.Active = false;
      static constexpr char kDeactivated[] = "Deactivated";
      LogTriggerEntry(dtTriggerDataChange, dstTimerTrigger, static_cast<uint32_t>(handle), sizeof kDeactivated - 1,
                      kDeactivated);
    }
    return 0;
  }
  return ecBadTriggerHandle;
}

// Arming does not clear Hit: a trigger rearmed by its own handler stays quiet until
// ResetStatusHits has run. Disarming keeps the stored value and writes no log entry.
int32_t TFxBaseDispatcher::SetStatusTrigger(int32_t handle, uint32_t value, bool activate) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  for (auto& t : statusTriggers_) {
    if (t.Handle != handle) continue;
    // Taken before the change, so the log entry shows the new value next to the state it replaced.
    uint8_t before[2] = {static_cast<uint8_t>(t.Active), static_cast<uint8_t>(t.Hit)};
    if (activate) {
      switch (t.Type) {
        case stModem: {
          uint16_t mask = value & 0xFF;
          // The high byte holds the lines to watch and the low byte their levels now. With mask
          // 0x30 and status 0x10 the value is 0x3010; CheckStatusTriggers fires once a watched
          // line differs from that snapshot.
          t.Value = static_cast<uint16_t>((mask << 8) | (mask & modemStatus_ & 0xFF));
          break;
        }
        case stLine:
          t.Value = static_cast<uint16_t>(LineErrorMask(value));
          break;
        case stOutBuffFree:
        case stOutBuffUsed:
          // The value has 16 bits, so a buffer threshold must not exceed 65535.
          t.Value = static_cast<uint16_t>(value);
          break;
        default:
          break;
      }
      uint8_t arg[4] = {static_cast<uint8_t>(t.Value & 0xFF), static_cast<uint8_t>(t.Value >> 8), before[0],
                        before[1]};
      LogTriggerEntry(dtTriggerDataChange, dstStatusTrigger, static_cast<uint32_t>(handle), 4, arg);
    }
    t.Active = activate;
    return 0;
  }
  return ecBadTriggerHandle;
}

// Handle 1 has no list entry: removing the avail trigger means setting its length to 0, which
// CheckAvailTrigger treats as off. Other handles below 2 are refused before the lists are
// searched.
int32_t TFxBaseDispatcher::RemoveTrigger(int32_t handle) {
  if (handle == 1) {
    SetAvailLength(0);
    return 0;
  }
  if (handle < 2) return ecBadTriggerHandle;
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  for (auto it = timerTriggers_.begin(); it != timerTriggers_.end(); ++it) {
    if (it->Handle != handle) continue;
    timerTriggers_.erase(it);
    LogTriggerEntry(dtTriggerDispose, dstTimer, static_cast<uint32_t>(handle));
    return 0;
  }
  for (auto it = statusTriggers_.begin(); it != statusTriggers_.end(); ++it) {
    if (it->Handle != handle) continue;
    // Copied out first, because the erase destroys the record that the log entry describes.
    uint8_t typeByte = static_cast<uint8_t>(it->Type);
    statusTriggers_.erase(it);
    LogTriggerEntry(dtTriggerDispose, dstStatusTrigger, static_cast<uint32_t>(handle), 1, &typeByte);
    return 0;
  }
  return ecBadTriggerHandle;
}

void TFxBaseDispatcher::SetAvailLength(int32_t count) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  availLength_ = count;
  LogTriggerEntry(dtTriggerDataChange, dstAvailTrigger, static_cast<uint32_t>(count));
}

int32_t TFxBaseDispatcher::AvailLength() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  return availLength_;
}

// Handlers are not touched; only triggers go. The counter restarts at 1 and not at 0, since 0
// times 8 would be the value that NewTriggerHandle returns for failure.
void TFxBaseDispatcher::ClearTriggers() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  timerTriggers_.clear();
  statusTriggers_.clear();
  availLength_ = 0;
  handleCounter_ = 1;
}

// Copies the triggers and leaves the live ones in place. An existing snapshot is overwritten, and
// a missing one is allocated. The handle counter is not part of it, which is why NewTriggerHandle
// checks the lists.
void TFxBaseDispatcher::SaveTriggers(std::unique_ptr<TSavedTriggers>& saved) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (!saved) saved = std::make_unique<TSavedTriggers>();
  saved->AvailLength = availLength_;
  saved->Timers = timerTriggers_;
  saved->Statuses = statusTriggers_;
}

// Replaces the current triggers and does not merge with them; without a snapshot nothing changes.
// The snapshot is copied, so it can be restored again.
void TFxBaseDispatcher::RestoreTriggers(const std::unique_ptr<TSavedTriggers>& saved) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (!saved) return;
  availLength_ = saved->AvailLength;
  timerTriggers_ = saved->Timers;
  statusTriggers_ = saved->Statuses;
}

void TFxBaseDispatcher::FreeSavedTriggers(std::unique_ptr<TSavedTriggers>& saved) { saved.reset(); }

// Turns a caller's option bits into the CE_ bits that CheckStatusTriggers compares with
// lineErrorBits_: options 5, which is 1 and 4, give CE_OVERRUN and CE_FRAME. Bits above 8 are
// dropped.
uint32_t TFxBaseDispatcher::LineErrorMask(uint32_t options) {
  uint32_t bits = 0;
  if (options & 1) bits |= CE_OVERRUN;
  if (options & 2) bits |= CE_RXPARITY;
  if (options & 4) bits |= CE_FRAME;
  if (options & 8) bits |= CE_BREAK;
  return bits;
}

// ---------------------------------------------------------------------------
// Handlers

void TFxBaseDispatcher::AddWindowHandler(platform::HWND window) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  auto h = std::make_shared<WindowHandler>();
  h->window = window;
  windowHandlers_.push_back(std::move(h));
  // Set directly, without a count. A pass under way works on its own copy of the list, so a
  // handler added meanwhile is first called in the next pass.
  handlerServiceNeeded_ = true;
  LogTriggerEntry(dtTriggerHandlerAlloc, dstWndHandler, static_cast<uint32_t>(window));
}

void TFxBaseDispatcher::AddProcHandler(TFxProcHandler proc) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  auto h = std::make_shared<ProcHandler>();
  h->proc = proc;
  procHandlers_.push_back(std::move(h));
  handlerServiceNeeded_ = true;
  LogTriggerEntry(dtTriggerHandlerAlloc, dstProcHandler, 0);
}

namespace {

// Marks during a pass, deletes otherwise; false when there was no such record.
// `marked` is the record marked during a pass, which the pass may be calling.
template <class List, class Match>
bool RemoveHandler(List& list, Match match, bool inService, bool& removalPending,
                   typename List::value_type* marked = nullptr) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    // Records already marked are passed over, so when the same handler was added twice, two
    // removals in one pass take out both entries.
    if ((*it)->removed.load() || !match(**it)) continue;
    if (inService) {
      (*it)->removed = true;
      removalPending = true;
      if (marked) *marked = *it;
    } else {
      list.erase(it);
    }
    return true;
  }
  return false;
}

}  // namespace

void TFxBaseDispatcher::RemoveWindowHandler(platform::HWND window) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  bool found = RemoveHandler(
      windowHandlers_, [window](const WindowHandler& h) { return h.window == window; }, inService_.load(),
      removalPending_);
  if (found) LogTriggerEntry(dtTriggerHandlerDispose, dstWndHandler, static_cast<uint32_t>(window));
  // When the record was only marked, the end of the pass deletes it and recomputes the flags
  // itself.
  if (!found || !inService_.load()) UpdateHandlerFlags(0);
}

void TFxBaseDispatcher::RemoveProcHandler(TFxProcHandler proc) {
  // Stays empty when no handler matched or the record was erased outside a pass; then there is no
  // call to wait for. Holding the pointer keeps the record alive after the pass drops it from the
  // list.
  std::shared_ptr<ProcHandler> marked;
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    bool found = RemoveHandler(
        procHandlers_, [proc](const ProcHandler& h) { return h.proc == proc; }, inService_.load(), removalPending_,
        &marked);
    if (found) LogTriggerEntry(dtTriggerHandlerDispose, dstProcHandler, 0);
    if (!found || !inService_.load()) UpdateHandlerFlags(0);
  }
  // A call of it under way ends before the caller frees what it uses; the
  // dispatch thread, or a thread it waits for, cannot wait for it.
  if (!marked || InDispatchContext()) return;
  // The wait runs without the main lock, which the handler or the end of the pass may need.
  // Messages are still pumped, as the running handler may itself be waiting for this thread to
  // take one.
  while (marked->calling.load()) {
    if (PumpOneMessage() == 0) platform::WaitMessage(2);
  }
}

// Kind 0 recomputes the flag, 1 notes that the port handler was installed and 2 that it was
// removed. Some callers already hold the main lock, so this relies on the same thread being able
// to enter it again.
void TFxBaseDispatcher::UpdateHandlerFlags(uint8_t kind) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  auto live = [](const auto& list) {
    return std::count_if(list.begin(), list.end(), [](const auto& h) { return !h->removed.load(); });
  };
  // One window alone does not count, just as ServiceTriggerHandlers sends to windows only when
  // there are two or more or a port handler is installed. A single procedure is enough.
  bool needed = live(windowHandlers_) > 1 || live(procHandlers_) > 0;
  switch (kind) {
    case 0:
      handlerServiceNeeded_ = needed || portHandlerInstalled_;
      break;
    case 1:
      portHandlerInstalled_ = true;
      handlerServiceNeeded_ = true;
      break;
    case 2:
      portHandlerInstalled_ = false;
      handlerServiceNeeded_ = needed;
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------------------
// Checks (dispatch thread)

void TFxBaseDispatcher::ResetStatusHits() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  for (auto& t : statusTriggers_) t.Hit = false;
  statusHit_ = false;
}

// Fires at most one trigger a call, the first in list order whose condition holds; the others keep
// their state for a later call. The handlers get the free or used count with a buffer trigger and
// 0 with the other types.
bool TFxBaseDispatcher::CheckStatusTriggers() {
  // The output counts take the output lock, so they are read before the main lock.
  uint32_t used = OutputUsed();
  // The minimum keeps the unsigned subtraction from wrapping: with a size of 4096 and 5000 bytes
  // used, free is 0.
  uint32_t free = outSize_ - std::min(used, outSize_);
  int32_t handle = 0;
  uint32_t lParam = 0;
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    for (auto& t : statusTriggers_) {
      if (!t.Active || t.Hit) continue;
      bool fire = false;
      switch (t.Type) {
        case stModem:
          fire = (((t.Value & 0xFF) ^ (modemStatus_ & 0xFF)) & (t.Value >> 8)) != 0;
          break;
        case stLine:
          fire = (t.Value & lineErrorBits_) != 0;
          break;
        case stOutBuffFree:
          fire = free >= t.Value;
          if (fire) lParam = free;
          break;
        case stOutBuffUsed:
          fire = used <= t.Value;
          if (fire) lParam = used;
          break;
        case stOutSent:
          // Reading the flag also clears it, so one completed output fires one trigger, even when
          // several of this type are active.
          fire = outputSent_.exchange(false);
          break;
        default:
          break;
      }
      if (!fire) continue;
      // Disarmed before the handlers run, so a handler that arms the trigger again is not undone
      // afterwards.
      t.Active = false;
      t.Hit = true;
      statusHit_ = true;
      handle = t.Handle;
      LogTriggerEntry(dtTrigger, dstStatus, static_cast<uint32_t>(handle));
      break;
    }
  }
  if (handle == 0) return false;
  return ServiceTriggerHandlers(kMsgTriggerStatus, static_cast<uint32_t>(handle), lParam);
}

// Timer triggers fire once per arming and one per call. If two have expired, the second is still
// active and is found by the next call.
bool TFxBaseDispatcher::CheckTimerTriggers() {
  try {
    int32_t handle = 0;
    {
      std::lock_guard<platform::CriticalSection> lock(mainLock_);
      for (auto& t : timerTriggers_) {
        if (!t.Active || !TimerExpired(t.Timer)) continue;
        t.Active = false;
        handle = t.Handle;
        LogTriggerEntry(dtTrigger, dstTimer, static_cast<uint32_t>(handle));
        break;
      }
    }
    if (handle == 0) return false;
    return ServiceTriggerHandlers(kMsgTriggerTimer, static_cast<uint32_t>(handle), 0);
  } catch (...) {
    // The dispatcher's thread must go on serving the line; the handler's
    // failure is left in the dispatch log so that a stalled session shows why.
    LogIgnoredException("a timer trigger handler", std::current_exception());
    return false;
  }
}

// Fires when at least the set length is waiting and something has arrived since the last
// notification. With length 10 and 12 bytes waiting the handlers get 12; if they leave bytes
// unread, those alone do not fire it again.
bool TFxBaseDispatcher::CheckAvailTrigger() {
  uint32_t count;
  bool arrived;
  {
    std::lock_guard<platform::CriticalSection> in(inLock_);
    scanPosition_ = inHead_;
    arrived = arrivedSinceNotify_ > 0;
    count = InputCount();
  }
  // Read after the input lock is released, so the main lock is not taken inside it.
  int32_t length = AvailLength();
  if (length <= 0 || !arrived || count < static_cast<uint32_t>(length)) return false;
  LogTriggerEntry(dtTrigger, dstAvail, count);
  bool result = ServiceTriggerHandlers(kMsgTriggerAvail, count, 0);
  std::lock_guard<platform::CriticalSection> in(inLock_);
  arrivedSinceNotify_ = 0;
  return result;
}

// Calls the procedures first, then the windows. The result is false when a close is pending or
// when an avail pass left some of the announced bytes untaken; with no handlers to serve it is
// true.
bool TFxBaseDispatcher::ServiceTriggerHandlers(uint32_t msg, uint32_t wParam, uint32_t lParamLow) {
  if (!handlerServiceNeeded_.load()) return true;
  std::vector<std::shared_ptr<ProcHandler>> procs;
  std::vector<std::shared_ptr<WindowHandler>> windows;
  bool sendToWindows;
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    // Set under the same lock as the copies are made, so a removal either comes before the copy or
    // finds the pass in service and only marks the record.
    inService_ = true;
    procs = procHandlers_;
    windows = windowHandlers_;
    sendToWindows = windowHandlers_.size() > 1 || portHandlerInstalled_;
  }
  const bool avail = msg == kMsgTriggerAvail;
  {
    std::lock_guard<platform::CriticalSection> in(inLock_);
    highestPeek_ = 0;
    inAvailMessage_ = avail;
  }
  // The low 16 bits carry the count and the part above them the port handle: handle 3 with 100
  // bytes gives 196708.
  const platform::LPARAM lParam =
      static_cast<platform::LPARAM>(lParamLow) + static_cast<platform::LPARAM>(handle_) * 65536;

  // The pass ends however it is left, so the dispatcher never stays in service.
  struct PassEnd {
    TFxBaseDispatcher* d;
    // The two locks are taken one after the other, not nested. Marked records are erased here; the
    // copies held by the pass keep them alive until it returns.
    ~PassEnd() {
      {
        std::lock_guard<platform::CriticalSection> in(d->inLock_);
        d->inAvailMessage_ = false;
      }
      std::lock_guard<platform::CriticalSection> lock(d->mainLock_);
      d->inService_ = false;
      if (d->removalPending_) {
        auto gone = [](const auto& h) { return h->removed.load(); };
        d->windowHandlers_.erase(std::remove_if(d->windowHandlers_.begin(), d->windowHandlers_.end(), gone),
                                 d->windowHandlers_.end());
        d->procHandlers_.erase(std::remove_if(d->procHandlers_.begin(), d->procHandlers_.end(), gone),
                               d->procHandlers_.end());
        d->removalPending_ = false;
        d->UpdateHandlerFlags(0);
      }
    }
  } passEnd{this};

  auto startHandler = [this] {
    std::lock_guard<platform::CriticalSection> in(inLock_);
    // Each handler starts with a peek count of 0, and endHandler keeps the largest, so what one
    // handler reads does not add to what another reads.
    peekCount_ = 0;
  };
  auto endHandler = [this] {
    std::lock_guard<platform::CriticalSection> in(inLock_);
    highestPeek_ = std::max(highestPeek_, peekCount_);
  };
  for (const auto& h : procs) {
    startHandler();
    {
      // Set before `removed` is read: a remover that marks it afterwards sees the call.
      struct Calling {
        std::atomic<bool>& flag;
        // Clears the flag also when the handler throws; otherwise RemoveProcHandler would wait
        // forever.
        ~Calling() { flag = false; }
      } calling{h->calling};
      h->calling = true;
      if (!h->removed.load() && h->proc) h->proc(msg, wParam, lParam);
    }
    // A handler may have closed the port, so the rest are not called and the input tail is left
    // where it was.
    if (closePending_.load()) return false;
    endHandler();
  }
  if (sendToWindows) {
    for (const auto& h : windows) {
      startHandler();
      if (!h->removed.load()) {
        platform::LRESULT ignored = 0;
        // The time limit keeps one window that does not answer from stopping the dispatch thread.
        // Its answer is not used.
        platform::SendMessageTimeout(h->window, msg, wParam, lParam, platform::SMTO_ABORTIFHUNG | platform::SMTO_BLOCK,
                                     kHandlerSendTimeoutMs, &ignored);
      }
      if (closePending_.load()) return false;
      endHandler();
    }
  }
  bool result = true;
  {
    std::lock_guard<platform::CriticalSection> in(inLock_);
    if (avail) {
      inAvailMessage_ = false;
      // The tail moves once, by the furthest any handler read. If 12 bytes were announced and two
      // handlers took 5 and 3, it moves by 5 and the result is false; with 5 and 12 it moves by 12
      // and the result is true.
      inTail_ = (inTail_ + highestPeek_) % kInputRingSize;
      // A full ring has room again only if at least one byte was taken.
      if (highestPeek_ > 0) ringFull_ = false;
      result = highestPeek_ == wParam;
    }
    peekCount_ = 0;
  }
  return result;
}

}  // namespace ov::faxengine
