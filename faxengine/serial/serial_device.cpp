// The dispatcher's device layer on Linux serial devices (see serial_device.h).
//
// Comm events: the comm thread polls the descriptor for input and, where
// the device has them, watches the modem lines and the error counters every
// 50 ms. A received-character event means that new bytes arrived: while
// bytes the full input ring could not take still wait in the device, input
// readiness is not reported again until more arrive.
#include "faxengine/serial/serial_device.h"

#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "faxengine/base/fx_errors.h"

namespace ov::faxengine {
namespace {

constexpr int kLinePollMs = 50;

// Translates the control block into what the device can take. A parity code above 4 becomes 0, and
// a stop-bit code that is neither one nor one and a half becomes two. What is lost here,
// GetComState recovers from the stored block.
platform::SerialLine LineOfDcb(const TFxDCB& dcb) {
  platform::SerialLine line;
  line.baud = dcb.BaudRate;
  line.dataBits = dcb.ByteSize;
  line.parity = static_cast<platform::SerialParity>(dcb.Parity <= 4 ? dcb.Parity : 0);
  line.stopBits = dcb.StopBits == ONESTOPBIT ? platform::SerialStopBits::kOne
                  : dcb.StopBits == ONE5STOPBITS ? platform::SerialStopBits::kOneAndHalf
                                                 : platform::SerialStopBits::kTwo;
  // termios has one switch for RTS/CTS flow in both directions.
  line.rtsCts = dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fOutxCtsFlow;
  line.xonXoffOutput = dcb.fOutX;
  line.xonXoffInput = dcb.fInX;
  line.xonChar = dcb.XonChar;
  line.xoffChar = dcb.XoffChar;
  return line;
}

// The counters run on from open to open, so errors show as differences: frame going from 3 to 5
// sets CE_FRAME once. Comparing for inequality also covers a counter that wraps. If either side is
// unknown, no error is reported.
uint32_t ErrorBitsOf(const platform::SerialErrorCounts& before, const platform::SerialErrorCounts& now) {
  if (!before.known || !now.known) return 0;
  uint32_t bits = 0;
  if (now.bufferOverrun != before.bufferOverrun) bits |= CE_RXOVER;
  if (now.overrun != before.overrun) bits |= CE_OVERRUN;
  if (now.parity != before.parity) bits |= CE_RXPARITY;
  if (now.frame != before.frame) bits |= CE_FRAME;
  if (now.brk != before.brk) bits |= CE_BREAK;
  return bits;
}

}  // namespace

TFxWin32Dispatcher::TFxWin32Dispatcher(TFxBaseComponent* owner) : TFxBaseDispatcher(owner) {}

// ShutDown runs here, while the device, the locks and this class's overrides still exist; in the
// base destructor, virtual calls would no longer reach them.
TFxWin32Dispatcher::~TFxWin32Dispatcher() { ShutDown(); }

// Undoes what CloseCom left behind. With closing_ still set, WaitComEvent and WriteDevice would
// give up at once on the reopened device.
void TFxWin32Dispatcher::PrepareOpen() {
  closing_ = false;
  commWake_.Clear();
  writeWake_.Clear();
  closeWake_.Clear();
}

// Takes the current counts as the starting point, so errors from before the open are not reported.
// The old block is dropped so that GetComState does not mix in settings of an earlier open. The
// comm thread's copies have no lock, so this must run before that thread starts to wait.
void TFxWin32Dispatcher::DeviceOpened() {
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    shadowValid_ = false;
    lastCounts_ = device_.ErrorCounts();
  }
  commLines_ = device_.ModemLines();
  commCounts_ = device_.ErrorCounts();
}

// The two queue sizes are ignored. The descriptor lock is released before the main lock is taken
// for the failure reason.
int32_t TFxWin32Dispatcher::OpenCom(const std::string& name, uint32_t, uint32_t) {
  PrepareOpen();
  platform::SerialError err;
  bool ok;
  {
    std::unique_lock<platform::ReadWriteLock> lock(fdLock_);
    ok = device_.Open(name, &err);
  }
  if (!ok) {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    openFailureReason_ = err.reason;
    return -static_cast<int32_t>(err.systemCode);
  }
  DeviceOpened();
  return device_.fd();
}

// The order matters: closing_ is set before the signal, so a woken waiter sees it and leaves.
// Waiters hold the descriptor lock shared, and WriteDevice waits without a time limit, so without
// the signal the exclusive lock might never be granted.
int32_t TFxWin32Dispatcher::CloseCom() {
  StopThreadsForClose();
  closing_ = true;
  closeWake_.Signal();
  bool ok;
  {
    std::unique_lock<platform::ReadWriteLock> lock(fdLock_);
    ok = device_.Close();
  }
  deviceHandle_ = -1;
  return ok ? 0 : -1;
}

// Returns 0 in every case: a closed device and an unknown function are ignored without an error.
int32_t TFxWin32Dispatcher::EscapeComFunction(int32_t function) {
  std::shared_lock<platform::ReadWriteLock> lock(fdLock_);
  if (!device_.IsOpen()) return 0;
  switch (function) {
    case SETRTS: device_.SetRts(true); break;
    case CLRRTS: device_.SetRts(false); break;
    case SETDTR: device_.SetDtr(true); break;
    case CLRDTR: device_.SetDtr(false); break;
    default: break;
  }
  return 0;
}

// Queue 0 is output and 1 is input. For output, the dispatcher's own buffer is emptied before the
// device's, and this happens even when the device is closed.
int32_t TFxWin32Dispatcher::FlushCom(int queue) {
  if (queue == 0) FlushOutputBuffer();
  std::shared_lock<platform::ReadWriteLock> lock(fdLock_);
  if (!device_.IsOpen()) return 0;
  if (!device_.Purge(queue == 1, queue == 0)) return -errno;
  return 0;
}

// Reports each error once: the counts become the new baseline, so a second call without new errors
// returns 0. This baseline is separate from the comm thread's, so neither hides errors from the
// other.
uint32_t TFxWin32Dispatcher::GetComError(TComStat& status) {
  platform::SerialErrorCounts counts;
  uint32_t waiting = 0;
  {
    std::shared_lock<platform::ReadWriteLock> lock(fdLock_);
    if (device_.IsOpen()) {
      counts = device_.ErrorCounts();
      waiting = static_cast<uint32_t>(device_.InputWaiting());
    }
  }
  uint32_t bits;
  {
    std::lock_guard<std::mutex> lock(stateMu_);
    bits = ErrorBitsOf(lastCounts_, counts);
    if (counts.known) lastCounts_ = counts;
  }
  status.Flags = 0;
  status.InQue = waiting;
  std::lock_guard<platform::CriticalSection> out(outLock_);
  // Counts the bytes in the dispatcher's own output queue, which needs the output lock held.
  status.OutQue = OutputWaitingLocked();
  return bits;
}

int32_t TFxWin32Dispatcher::NoteReadFailure(int32_t) { return 0; }

// Starts from the block last written, for the fields the device cannot hold, and overwrites the
// rest with what the device reports now.
int32_t TFxWin32Dispatcher::GetComState(TFxDCB& dcb) {
  platform::SerialLine line;
  {
    std::shared_lock<platform::ReadWriteLock> lock(fdLock_);
    if (!device_.IsOpen() || !device_.GetLine(&line)) return -1;
  }
  std::lock_guard<std::mutex> lock(stateMu_);
  TFxDCB d = shadowValid_ ? shadow_ : TFxDCB{};
  d.BaudRate = line.baud;
  d.ByteSize = line.dataBits;
  d.Parity = static_cast<uint8_t>(line.parity);
  if (line.stopBits == platform::SerialStopBits::kOne)
    d.StopBits = ONESTOPBIT;
  else if (d.StopBits != ONE5STOPBITS)  // one and a half is sent as two
    d.StopBits = TWOSTOPBITS;
  // Both fields map to the one switch, so they are rewritten only when the switch disagrees with
  // them. A block written with the RTS handshake but no CTS flow is therefore read back unchanged.
  bool written = d.fRtsControl == RTS_CONTROL_HANDSHAKE || d.fOutxCtsFlow;
  if (line.rtsCts != written) {  // someone else changed the flow control
    d.fOutxCtsFlow = line.rtsCts;
    d.fRtsControl = line.rtsCts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  }
  d.fOutX = line.xonXoffOutput;
  d.fInX = line.xonXoffInput;
  d.XonChar = line.xonChar;
  d.XoffChar = line.xoffChar;
  dcb = d;
  return 0;
}

// The block is remembered only after the device has accepted it, so a refused setting does not
// show up in GetComState.
int32_t TFxWin32Dispatcher::SetComState(const TFxDCB& dcb) {
  platform::SerialError err;
  {
    std::shared_lock<platform::ReadWriteLock> lock(fdLock_);
    if (!device_.IsOpen()) return -EBADF;
    if (!device_.SetLine(LineOfDcb(dcb), &err)) return -static_cast<int32_t>(err.systemCode);
  }
  std::lock_guard<std::mutex> lock(stateMu_);
  shadow_ = dcb;
  shadowValid_ = true;
  return 0;
}

// A closed device, a read error and no data all give 0; the caller cannot tell them apart here.
uint32_t TFxWin32Dispatcher::ReadCom(uint8_t* buffer, uint32_t count) {
  std::shared_lock<platform::ReadWriteLock> lock(fdLock_);
  if (!device_.IsOpen()) return 0;
  long n = device_.Read(buffer, count);
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t TFxWin32Dispatcher::WriteCom(const uint8_t* buffer, uint32_t count) { return QueueOutput(buffer, count); }

bool TFxWin32Dispatcher::SetupCom(uint32_t, uint32_t) {
  // The kernel's queues have fixed sizes; the sizes are accepted as given.
  return true;
}

int32_t TFxWin32Dispatcher::YieldDevice() {
  std::this_thread::yield();
  return 0;
}

// Ends a wait in WaitComEvent, which clears the signal itself and returns 0.
void TFxWin32Dispatcher::CancelComWait() { commWake_.Signal(); }

// WriteDevice does not clear this signal, so every call with true needs one with false afterwards;
// until then each wait for room ends as flushed.
void TFxWin32Dispatcher::CancelDeviceWrite(bool on) {
  if (on)
    writeWake_.Signal();
  else
    writeWake_.Clear();
}

// Returns 1 with the events in mask, 0 when CancelComWait woke it, and -1 on a close or hangup.
// Rounds in which nothing changed do not return.
int TFxWin32Dispatcher::WaitComEvent(uint32_t& mask) {
  mask = 0;
  size_t waiting;
  {
    std::shared_lock<platform::ReadWriteLock> lock(fdLock_);
    if (closing_.load() || !device_.IsOpen()) return -1;
    waiting = device_.InputWaiting();
  }
  for (;;) {
    // With bytes left in the device, a poll for input would return at once every time and the loop
    // would spin. The byte count is compared every 50 ms instead, until it falls to 0.
    const bool watchInput = waiting == 0;
    const bool watchLines = commLines_.known || commCounts_.known;
    // Waiting without a limit is possible only when poll alone can report everything: no bytes
    // left over, and neither modem lines nor error counters to look at.
    const int timeout = (!watchInput || watchLines) ? kLinePollMs : -1;
    platform::SerialDevice::Readiness r;
    platform::SerialModemLines lines;
    platform::SerialErrorCounts counts;
    size_t nowWaiting = 0;
    {
      // Held shared through the wait and released between rounds. CloseCom signals closeWake_ to
      // end the wait, and the check after it leaves before the descriptor is used again.
      std::shared_lock<platform::ReadWriteLock> lock(fdLock_);
      if (closing_.load() || !device_.IsOpen()) return -1;
      r = device_.Wait(watchInput, false, timeout, {&commWake_, &closeWake_});
      if (closing_.load()) return -1;
      if (!watchInput) nowWaiting = device_.InputWaiting();
      if (watchLines) {
        lines = device_.ModemLines();
        counts = device_.ErrorCounts();
      }
    }
    if (r.woken) {
      commWake_.Clear();
      return 0;
    }
    if (r.hangup) return -1;
    if (r.readable) mask |= EV_RXCHAR;
    if (!watchInput) {
      // Only growth counts as arrival: from 100 to 130 sets the event, from 100 to 40 does not,
      // but the 40 becomes the new baseline, so 60 after it does.
      if (nowWaiting > waiting) mask |= EV_RXCHAR;
      waiting = nowWaiting;
    }
    if (lines.known && commLines_.known) {
      if (lines.cts != commLines_.cts) mask |= EV_CTS;
      if (lines.dsr != commLines_.dsr) mask |= EV_DSR;
      if (lines.carrier != commLines_.carrier) mask |= EV_RLSD;
      // Ring is reported when it starts, not when it ends; the other lines are reported on both
      // changes.
      if (lines.ring && !commLines_.ring) mask |= EV_RING;
      commLines_ = lines;
    }
    if (counts.known && commCounts_.known) {
      uint32_t bits = ErrorBitsOf(commCounts_, counts);
      // A break has its own event, so EV_ERR is set only when some other error bit is present.
      if (bits & CE_BREAK) mask |= EV_BREAK;
      if (bits & ~CE_BREAK) mask |= EV_ERR;
      commCounts_ = counts;
    }
    if (mask != 0) return 1;
  }
}

// Sends all the bytes, waiting for room as needed; `written` is also right when it ends early. Of
// 1000 bytes the device may take 600 at first; after the wait the next write starts at offset 600
// with 400 left. A count of 0 is done at once.
TFxBaseDispatcher::WriteOutcome TFxWin32Dispatcher::WriteDevice(const uint8_t* data, uint32_t count,
                                                                 uint32_t& written) {
  written = 0;
  while (written < count) {
    platform::SerialDevice::Readiness r;
    {
      std::shared_lock<platform::ReadWriteLock> lock(fdLock_);
      if (closing_.load() || !device_.IsOpen()) return kWriteFailed;
      long n = device_.Write(data + written, count - written);
      if (n < 0) return kWriteFailed;
      written += static_cast<uint32_t>(n);
      if (written == count) return kWriteDone;
      // The device is full: wait for room, a flush request or a close.
      r = device_.Wait(false, true, -1, {&writeWake_, &closeWake_});
    }
    // Checked before the flush, because a close also wakes the wait and would otherwise be
    // reported as flushed.
    if (closing_.load() || r.hangup) return kWriteFailed;
    if (r.woken) return kWriteFlushed;
  }
  return kWriteDone;
}

// Reads the levels as they are now and leaves commLines_ alone, so it does not swallow a change
// that WaitComEvent has yet to report.
uint32_t TFxWin32Dispatcher::GetModemStatusBits(bool& known) {
  platform::SerialModemLines lines;
  {
    std::shared_lock<platform::ReadWriteLock> lock(fdLock_);
    if (device_.IsOpen()) lines = device_.ModemLines();
  }
  known = lines.known;
  // Without modem lines: clear to send, no carrier.
  if (!known) return MS_CTS_ON;
  return (lines.cts ? MS_CTS_ON : 0) | (lines.dsr ? MS_DSR_ON : 0) | (lines.ring ? MS_RING_ON : 0) |
         (lines.carrier ? MS_RLSD_ON : 0);
}

// ---------------------------------------------------------------------------

TFxTAPI32Dispatcher::TFxTAPI32Dispatcher(TFxBaseComponent* owner, int commHandle)
    : TFxWin32Dispatcher(owner), commHandle_(commHandle) {}

// Ignores the path and sizes and follows the same steps as the base class's open, with Adopt in
// place of Open. Handle 0 stands for none, so descriptor 0 cannot be handed over.
int32_t TFxTAPI32Dispatcher::OpenCom(const std::string&, uint32_t, uint32_t) {
  if (commHandle_ == 0) {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    openFailureReason_ = "no comm handle was handed over";
    return ecCommNotOpen;
  }
  PrepareOpen();
  {
    std::unique_lock<platform::ReadWriteLock> lock(fdLock_);
    device_.Adopt(commHandle_, DeviceName());
  }
  DeviceOpened();
  return commHandle_;
}

}  // namespace ov::faxengine
