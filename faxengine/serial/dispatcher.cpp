// Dispatcher core: registration, open and close, the input ring and the
// output buffer.
//
// The input ring holds kInputRingSize bytes between head (next free) and tail
// (next unread); head == tail means empty unless ringFull_ says full. During
// an avail message readers advance a peek count instead of the tail, and the
// tail moves by the highest peek count when the message is done. The output
// buffer holds outSize_ bytes between outTail_ (next to send) and outHead_
// (next free), with outFull_ for the full case. A block is queued whole or
// not at all.
#include "faxengine/serial/dispatcher.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "faxengine/serial/dispatcher_thread.h"
#include "faxengine/base/fx_errors.h"

namespace ov::faxengine {
namespace {

// DispatcherList: the index of a dispatcher is its handle.
std::mutex& ListLock() {
  // A local static is built on first use, so a dispatcher constructed during static initialisation
  // still finds a working lock. The mutex isn't recursive: a thread inside LockDispatcherList must
  // not call DispatcherListCount, or create or destroy a dispatcher.
  static std::mutex lock;
  return lock;
}

std::vector<TFxBaseDispatcher*>& List() {
  static std::vector<TFxBaseDispatcher*> list;
  return list;
}

}  // namespace

void LockDispatcherList() { ListLock().lock(); }
void UnlockDispatcherList() { ListLock().unlock(); }

// Takes no lock itself, so the pointer stays good only while the caller keeps dispatchers from
// being destroyed, for instance between LockDispatcherList and UnlockDispatcherList. A freed slot
// gives null, just like a handle out of range.
TFxBaseDispatcher* DispatcherOfHandle(int32_t handle) {
  auto& list = List();
  if (handle < 0 || static_cast<size_t>(handle) >= list.size()) return nullptr;
  return list[static_cast<size_t>(handle)];
}

int32_t DispatcherListCount() {
  std::lock_guard<std::mutex> lock(ListLock());
  return static_cast<int32_t>(List().size());
}

// ---------------------------------------------------------------------------
// Lifetime

TFxBaseDispatcher::TFxBaseDispatcher(TFxBaseComponent* owner) : owner_(owner) {
  std::lock_guard<std::mutex> lock(ListLock());
  auto& list = List();
  // The lowest freed slot is used again, so a handle can come to name a different dispatcher: with
  // slots 0 and 2 taken, the next one becomes 1.
  auto free = std::find(list.begin(), list.end(), nullptr);
  if (free != list.end()) {
    *free = this;
    handle_ = static_cast<int32_t>(free - list.begin());
  } else {
    list.push_back(this);
    handle_ = static_cast<int32_t>(list.size() - 1);
  }
}

TFxBaseDispatcher::~TFxBaseDispatcher() {
  // The device layer's destructor has already called ShutDown (the device
  // operations are gone by now); this only makes sure of it and joins.
  WaitForThreadsGone();
  std::vector<std::unique_ptr<TFxDispatcherThread>> threads;
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    // The threads are moved out under the lock but joined after it is released, since a thread
    // that needs mainLock_ to finish would otherwise never end.
    threads.swap(threads_);
  }
  threads.clear();  // each has ended its work; this joins them
  ClearSlot();
}

void TFxBaseDispatcher::ShutDown() {
  // With a close pending, CloseDevice has already flushed and closed the port and only the buffers
  // are left to release.
  if (closePending_.load())
    ReleaseBuffers();
  else
    CloseDevice();
  WaitForThreadsGone();
}

void TFxBaseDispatcher::WaitForThreadsGone() {
  while (runningThreads_.load() > 0) {
    // Messages are handled while waiting. If a dispatcher thread is in the middle of sending this
    // thread a message, it can end only after that message is answered.
    if (PumpOneMessage() == 0) platform::WaitMessage(2);
  }
}

void TFxBaseDispatcher::ClearSlot() {
  std::lock_guard<std::mutex> lock(ListLock());
  auto& list = List();
  // The slot is cleared only if it still holds this object. Just the empty tail of the list is
  // then trimmed, because removing a slot in the middle would shift the handles of the dispatchers
  // after it.
  if (handle_ >= 0 && static_cast<size_t>(handle_) < list.size() && list[static_cast<size_t>(handle_)] == this)
    list[static_cast<size_t>(handle_)] = nullptr;
  while (!list.empty() && list.back() == nullptr) list.pop_back();
}

std::string TFxBaseDispatcher::DeviceName() const {
  // The string is copied under the lock, so the caller's copy is unaffected by a later
  // SetDeviceName.
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  return deviceName_;
}

void TFxBaseDispatcher::SetDeviceName(const std::string& name) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  deviceName_ = name;
}

std::string TFxBaseDispatcher::OpenFailureReason() const {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  return openFailureReason_;
}

int32_t TFxBaseDispatcher::OpenDevice(const std::string& name, uint32_t baud, uint8_t options, uint32_t outSize,
                                      uint32_t inSize, uint8_t stopBits, uint8_t dataBits, uint8_t parity) {
  // Flags and events left from an earlier session are cleared before the port opens, so an old
  // close request or signal can't act on the new session.
  ringSeen_ = false;
  inService_ = false;
  removalPending_ = false;
  closePending_ = false;
  for (platform::Event* e : {&commEvent_, &served_, &ready_, &outputQueued_, &flush_}) e->Reset();

  int32_t result = OpenCom(name, inSize, outSize);
  // Stored even when negative: CloseDevice below then skips the port calls and only releases
  // buffers.
  deviceHandle_ = result;
  if (result >= 0) {
    result = SetupBuffers(inSize, outSize);
    if (result == 0) {
      {
        // inLock_ is taken before outLock_, the same order as in ReleaseBuffers. Taking them the
        // other way round elsewhere could deadlock.
        std::lock_guard<platform::CriticalSection> in(inLock_);
        ring_ = std::make_unique<uint8_t[]>(kInputRingSize);
        std::lock_guard<platform::CriticalSection> out(outLock_);
        // At least one byte is allocated because a null buffer means closed. With outSize 0 the
        // port counts as open, but WriteBlock refuses every block that isn't empty.
        outBuf_ = std::make_unique<uint8_t[]>(std::max<uint32_t>(outSize, 1));
        outHead_ = outTail_ = 0;
        outFull_ = false;
        inSize_ = inSize;
        outSize_ = outSize;
      }
      {
        std::lock_guard<platform::CriticalSection> lock(mainLock_);
        lineErrorBits_ = 0;
        openFailureReason_.clear();
        rs485Mode_ = false;
        GetComState(dcb_);
        dtrHandshake_ = (options & kOpenDtrHandshake) != 0;
        rtsHandshake_ = (options & kOpenRtsHandshake) != 0;
        if (dtrHandshake_) dcb_.fDtrControl = DTR_CONTROL_HANDSHAKE;
        if (rtsHandshake_) dcb_.fRtsControl = RTS_CONTROL_HANDSHAKE;
        // The port's settings are written back only when a handshake was asked for; otherwise they
        // stay as GetComState read them.
        if (dtrHandshake_ || rtsHandshake_) SetComState(dcb_);
      }
      outputSent_ = false;
      // A line under handshake control is left to the driver. Otherwise it is set either way, so a
      // missing option lowers the line rather than leaving it as it was.
      if (!dtrHandshake_) SetDTRLine((options & kOpenRaiseDtr) ? 1 : 0);
      if (!rtsHandshake_) SetRTSLine((options & kOpenRaiseRts) ? 1 : 0);

      ClearTriggers();
      {
        std::lock_guard<platform::CriticalSection> in(inLock_);
        scanPosition_ = 0;
        inHead_ = inTail_ = 0;
        ringFull_ = false;
        arrivedSinceNotify_ = 0;
        inAvailMessage_ = false;
        peekCount_ = highestPeek_ = 0;
      }
      ResetStatusHits();
      {
        std::lock_guard<platform::CriticalSection> lock(mainLock_);
        modemStatus_ = 0;
        lastBaud_ = 115200;
      }
      // 240 has all four MS_ line bits set: 16 + 32 + 64 + 128.
      ReadModemStatus(240);
      result = SetLineParams(baud, parity, stopBits, dataBits);
      if (result == 0) {
        RefreshLineErrors();
        AbortTracing();
        AbortLogging();
        {
          std::lock_guard<platform::CriticalSection> lock(mainLock_);
          portStartTime_ = MsTimerNow();
        }
        // Started last, when buffers, ring positions, triggers and line settings are ready, since
        // the threads may use them at once.
        StartDispatcher();
        return 0;
      }
    }
  }
  // Each failure above ends here, so whatever was opened or allocated is released and the first
  // error code is returned.
  CloseDevice();
  return result;
}

void TFxBaseDispatcher::CloseDevice() {
  if (deviceHandle_.load() >= 0) {
    FlushOutput();
    FlushInput();
    CloseCom();
  }
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    // The flag is tested and the close marked pending under the lock SetInService uses, so service
    // can't begin or end between the two. While in service the buffers stay allocated, and
    // ReleaseBuffers has to follow later.
    if (inService_.load()) {
      closePending_ = true;
      return;
    }
  }
  ReleaseBuffers();
}

bool TFxBaseDispatcher::InDispatchContext() const {
  const platform::ThreadId dispatch = dispatchThreadId_.load();
  // Also true on a thread that is handling a message sent by the dispatch thread, because the
  // dispatch thread is then waiting for it. An id of 0 means there is no dispatch thread.
  return dispatch != 0 && (dispatch == platform::CurrentThreadId() || platform::InSendMessageFrom(dispatch));
}

void TFxBaseDispatcher::ReleaseBuffers() {
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    releaseOnDispatchEnd_ = false;
  }
  // Stopping waits for the threads, which take the locks: none is held here.
  if (started_.load()) StopDispatcher();
  // Both locks are held while the buffers go, because readers and writers test for null under
  // them. Afterwards InputCount gives 0 and WriteBlock returns ecOutputBufferTooSmall.
  std::lock_guard<platform::CriticalSection> in(inLock_);
  std::lock_guard<platform::CriticalSection> out(outLock_);
  outBuf_.reset();
  ring_.reset();
}

int32_t TFxBaseDispatcher::SetupBuffers(uint32_t inSize, uint32_t outSize) {
  if (deviceHandle_.load() < 0) return 0;
  return SetupCom(inSize, outSize) ? 0 : -EINVAL;
}

// ---------------------------------------------------------------------------
// Input

uint32_t TFxBaseDispatcher::FillInputRing() {
  std::lock_guard<platform::CriticalSection> in(inLock_);
  // A full ring takes nothing more, so unread bytes are never overwritten; what has arrived stays
  // with the device until a reader makes room.
  if (ringFull_ || !ring_) return 0;
  RefreshLineErrors();
  uint32_t waiting;
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    waiting = deviceStatus_.InQue;
  }
  if (waiting == 0) return 0;
  // `free` is all the room in the ring, `run` the part that can be filled without wrapping. If the
  // ring were 100 bytes with head 90 and tail 30, free would be 40 and run 10; with 25 bytes
  // waiting, the second read would ask for 15 from the ring's start.
  uint32_t free, run;
  if (inHead_ == inTail_) {
    free = kInputRingSize;
    run = kInputRingSize - inHead_;
  } else if (inTail_ > inHead_) {
    free = run = inTail_ - inHead_;
  } else {
    free = inTail_ + kInputRingSize - inHead_;
    run = kInputRingSize - inHead_;
  }
  uint32_t want = std::min(free, waiting);
  uint32_t second = want > run ? want - run : 0;
  auto readInto = [&](uint32_t count) {
    uint32_t got = ReadCom(ring_.get() + inHead_, count);
    if (logging_.load()) AddDispatchEntry(dtDispatch, dstReadCom, got, ring_.get() + inHead_, got);
    inHead_ += got;
    arrivedSinceNotify_ += got;
    if (inHead_ == kInputRingSize) inHead_ = 0;
    // Head meeting tail after bytes came in can only mean full. A read of nothing leaves the flag
    // alone, so an empty ring isn't taken for a full one.
    if (got > 0) ringFull_ = inHead_ == inTail_;
    return got;
  };
  uint32_t total = 0;
  if (run > 0) {
    total = readInto(run);
    // After a short read the head has not wrapped, and the second count was worked out from the
    // ring's start, so using it here could run past the end of the ring.
    if (total < run) second = 0;
  }
  if (second > 0) total += readInto(second);
  return total;
}

uint32_t TFxBaseDispatcher::InputCount() {
  std::lock_guard<platform::CriticalSection> in(inLock_);
  if (!ring_) return 0;
  uint32_t count;
  if (inHead_ == inTail_)
    count = ringFull_ ? kInputRingSize : 0;
  else
    count = (inHead_ + kInputRingSize - inTail_) % kInputRingSize;
  // Bytes already peeked during the avail message count as read, although the tail hasn't moved.
  // The min keeps the unsigned count from going below zero.
  if (inAvailMessage_) count -= std::min(count, peekCount_);
  return count;
}

bool TFxBaseDispatcher::DataWaiting() {
  std::lock_guard<platform::CriticalSection> in(inLock_);
  if (!ring_) return false;
  if (!inAvailMessage_) return inHead_ != inTail_ || ringFull_;
  // The full case needs its own test: with nothing peeked, tail and head are equal and the
  // position test below would say no data.
  if (ringFull_) return peekCount_ < kInputRingSize;
  return (inTail_ + peekCount_) % kInputRingSize != inHead_;
}

int32_t TFxBaseDispatcher::PeekByte(uint8_t& b, uint32_t n) {
  std::lock_guard<platform::CriticalSection> in(inLock_);
  // Counts from the tail and ignores peekCount_, so n = 1 is the oldest byte the ring still holds,
  // even during an avail message.
  uint32_t unread = inHead_ == inTail_ ? (ringFull_ ? kInputRingSize : 0)
                                       : (inHead_ + kInputRingSize - inTail_) % kInputRingSize;
  if (n == 0 || unread < n || !ring_) return ecBufferIsEmpty;
  // In a 100-byte ring with tail 98, n = 5 would read index 2. Nothing is consumed.
  b = ring_[(inTail_ + n - 1) % kInputRingSize];
  return 0;
}

int32_t TFxBaseDispatcher::ReadByte(uint8_t& b) {
  int32_t result;
  {
    std::lock_guard<platform::CriticalSection> in(inLock_);
    if (!inAvailMessage_) {
      // PeekByte takes inLock_ again while it is held here, so the lock has to allow its holder to
      // enter twice.
      result = PeekByte(b, 1);
      if (result == 0) {
        inTail_ = (inTail_ + 1) % kInputRingSize;
        ringFull_ = false;
      }
    } else {
      // During an avail message the tail stays put, so the bytes remain in the ring for other
      // readers. The step is undone when no byte is there, which keeps the count within the unread
      // bytes.
      ++peekCount_;
      result = PeekByte(b, peekCount_);
      if (result != 0) --peekCount_;
    }
    if (result == 0 && tracing_.load()) AddTraceEntry('R', b);
  }
  return result;
}

int32_t TFxBaseDispatcher::FlushInput() {
  int32_t result = FlushCom(1);
  std::lock_guard<platform::CriticalSection> in(inLock_);
  if (inAvailMessage_) {
    // During an avail message the tail can't jump, so all unread bytes are marked as peeked and
    // leave the ring when the message is done.
    highestPeek_ = inHead_ == inTail_ ? (ringFull_ ? kInputRingSize : 0)
                                      : (inHead_ + kInputRingSize - inTail_) % kInputRingSize;
  } else {
    inTail_ = inHead_;
    peekCount_ = 0;
  }
  ringFull_ = false;
  return result;
}

// ---------------------------------------------------------------------------
// Output

uint32_t TFxBaseDispatcher::OutputWaitingLocked() const {
  // The caller holds outLock_. With outSize_ 100, tail 90 and head 20, 30 bytes wait. Equal
  // positions mean empty, since the full case was answered first.
  if (!outBuf_) return 0;
  if (outFull_) return outSize_;
  if (outHead_ > outTail_) return outHead_ - outTail_;
  if (outHead_ < outTail_) return outSize_ + outHead_ - outTail_;
  return 0;
}

int32_t TFxBaseDispatcher::WriteBlock(const void* data, uint32_t count) {
  // An empty block succeeds even on a closed port, where other blocks are refused.
  if (count == 0) return 0;
  uint32_t written;
  {
    std::lock_guard<platform::CriticalSection> out(outLock_);
    if (!outBuf_) return ecOutputBufferTooSmall;
    TComStat status;
    uint32_t bits = GetComError(status);
    {
      std::lock_guard<platform::CriticalSection> lock(mainLock_);
      lineErrorBits_ = bits;
      if (bits & CE_BREAK) breakReported_ = false;
    }
    // Room is checked under the same lock as the write, so two writers can't both claim the last
    // free bytes.
    uint32_t room = outSize_ - OutputWaitingLocked();
    if (room < count) return ecOutputBufferTooSmall;
    // A block that fills the buffer exactly brings head back onto tail, which would read as empty
    // without this flag.
    if (room == count) outFull_ = true;
    written = WriteCom(static_cast<const uint8_t*>(data), count);
    outputSent_ = true;
    // Logged before the output lock goes: the output thread cannot send the
    // block, nor can the reply to it be logged, before its entry is in.
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    if (logging_.load() && written > 0) AddDispatchEntry(dtDispatch, dstWriteCom, written, data, written);
    if (tracing_.load()) {
      auto* bytes = static_cast<const uint8_t*>(data);
      for (uint32_t i = 0; i < written; ++i) AddTraceEntry('T', bytes[i]);
    }
  }
  return 0;
}

uint32_t TFxBaseDispatcher::OutputUsed() {
  std::lock_guard<platform::CriticalSection> out(outLock_);
  RefreshLineErrors();
  return OutputWaitingLocked();
}

// Only a snapshot, as another thread may write or the output may drain right after. WriteBlock
// checks again, so a block that seemed to fit can still be refused.
uint32_t TFxBaseDispatcher::OutputFree() { return outSize_ - OutputUsed(); }

int32_t TFxBaseDispatcher::FlushOutput() { return FlushCom(0); }

// ---------------------------------------------------------------------------
// Other

int32_t TFxBaseDispatcher::SetUserData(void* data, int slot) {
  // Slots are numbered from 1, so slot 3 is userData_[2]; a slot outside the range changes
  // nothing.
  if (slot < 1 || slot > 3) return ecBadArgument;
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  userData_[slot - 1] = data;
  return 0;
}

int32_t TFxBaseDispatcher::GetUserData(void*& data, int slot) {
  if (slot < 1 || slot > 3) return ecBadArgument;
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  data = userData_[slot - 1];
  return 0;
}

void TFxBaseDispatcher::SetOptionBits(uint32_t bits) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  // The lock makes read, change and write one step, so bits set or cleared by another thread at
  // the same time aren't lost.
  optionWord_ |= bits;
}

void TFxBaseDispatcher::ClearOptionBits(uint32_t bits) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  optionWord_ &= ~bits;
}

uint32_t TFxBaseDispatcher::OptionWord() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  return optionWord_;
}

void TFxBaseDispatcher::SetInService(uint8_t newValue, uint8_t& oldValue) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  // The old value is handed back in the same locked step that sets the new one, so a caller can
  // restore it afterwards. Any nonzero newValue is stored as true and reads back as 1.
  oldValue = inService_.load() ? 1 : 0;
  inService_ = newValue != 0;
}

}  // namespace ov::faxengine
