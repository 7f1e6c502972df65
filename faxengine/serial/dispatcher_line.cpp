// Dispatcher line control and line status.
//
// Every change reads the device-control block from the device, changes the
// copy and writes it back through the device layer. The dispatcher keeps the
// levels it last set on DTR and RTS, which lines are under the device's flow
// control (then setting them does nothing), the modem status byte (line
// states in the high nibble, changes since last cleared in the low one) and
// the line-error bits accumulated until they are taken.
#include <cmath>
#include <thread>

#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"
#include "platform/thread.h"

namespace ov::faxengine {
namespace {

// Edits only the copy it is given; the values reach the device when the caller passes that copy on
// to ApplyDeviceState.
void SetFixedModes(TFxDCB& dcb) {
  dcb.fBinary = true;
  dcb.fParity = false;
  dcb.fDsrSensitivity = false;
  dcb.fTXContinueOnXoff = true;
  dcb.fNull = false;
}

}  // namespace

// Turns a baud code into a rate and passes plain rates through. The code minus 0xFF10 indexes the
// table: 0xFF1B gives index 11, so 38400. A code whose entry is kNone comes back unchanged, so the
// result is not always a real rate.
uint32_t TFxBaseDispatcher::BaudOfCode(uint32_t code) {
  static constexpr uint32_t kNone = 0;
  static constexpr uint32_t kCodes[24] = {110,   300,   600,   1200,  2400,   4800,  9600,  14400,
                                          19200, kNone, kNone, 38400, kNone,  kNone, kNone, 56000,
                                          kNone, kNone, kNone, 128000, kNone, kNone, kNone, 256000};
  if (code == 0xFEFF) return 115200;
  // The range spans exactly the 24 table entries, so both bounds must move with the table's size.
  if (code >= 0xFF10 && code <= 0xFF27) {
    uint32_t baud = kCodes[code - 0xFF10];
    return baud == kNone ? code : baud;
  }
  return code;
}

// Baud 0, parity 5, stop bits 3 and data bits 9 each mean "leave as it is"; SetBaudRate relies on
// this. Returns 0 without waiting or writing to the device when the block already holds the wanted
// values.
int32_t TFxBaseDispatcher::SetLineParams(uint32_t baud, uint8_t parity, uint8_t stopBits, uint8_t dataBits) {
  if (stopBits == 0) stopBits = 1;
  if (stopBits > 2 && stopBits != 3) stopBits = 2;
  // Works on a copy, so the first pass can compare without altering dcb_ and the second can apply
  // the same rules to a freshly read block.
  auto wanted = [&](const TFxDCB& dcb) {
    TFxDCB w = dcb;
    if (baud != 0) w.BaudRate = baud;
    if (parity != 5) w.Parity = parity;
    if (dataBits != 9) w.ByteSize = dataBits;
    if (dataBits == 5) w.StopBits = ONE5STOPBITS;
    if (stopBits != 3) {
      // Tests the resulting size, not the argument: a line already at 5 data bits gets 1.5 stop
      // bits even when the caller asks for 1 or 2.
      if (w.ByteSize == 5)
        w.StopBits = ONE5STOPBITS;
      else
        w.StopBits = stopBits == 1 ? ONESTOPBIT : TWOSTOPBITS;
    }
    return w;
  };
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    GetComState(dcb_);
    SetFixedModes(dcb_);
    TFxDCB w = wanted(dcb_);
    if (w.BaudRate == dcb_.BaudRate && w.Parity == dcb_.Parity && w.ByteSize == dcb_.ByteSize &&
        w.StopBits == dcb_.StopBits)
      return 0;
  }
  // Called with the main lock released: OutputUsed takes the output lock, which comes before the
  // main lock in the lock order, and the wait can last seconds.
  WaitOutputDrained();
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  // The lock was dropped during the wait, so the block is read again rather than written from the
  // earlier copy.
  GetComState(dcb_);
  SetFixedModes(dcb_);
  dcb_ = wanted(dcb_);
  return ApplyDeviceState(dcb_);
}

void TFxBaseDispatcher::GetLineParams(uint32_t& baud, uint16_t& parity, uint8_t& stopBits, uint8_t& dataBits) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  GetComState(dcb_);
  baud = BaudOfCode(dcb_.BaudRate);
  parity = dcb_.Parity;
  stopBits = dcb_.StopBits == ONESTOPBIT ? 1 : 2;
  dataBits = dcb_.ByteSize;
}

// Polls up to 5000 times, 2 ms apart, so at least 10 seconds pass before it gives up and goes on
// with output still queued. An empty buffer does not mean the last characters have left the
// device, hence the further sleep.
void TFxBaseDispatcher::WaitOutputDrained() {
  for (int i = 0; i < 5000 && OutputUsed() > 0; ++i) platform::SleepMs(2);
  uint32_t bits, baud;
  {
    std::lock_guard<platform::CriticalSection> lock(mainLock_);
    GetComState(dcb_);
    // Bits per character: the 2 covers the start bit and one stop bit, so 8 data bits without
    // parity and with one stop bit make 10.
    bits = dcb_.ByteSize + 2u + (dcb_.Parity != NOPARITY ? 1u : 0u) + (dcb_.StopBits != ONESTOPBIT ? 1u : 0u);
    baud = BaudOfCode(lastBaud_);
  }
  if (baud == 0) return;
  // 18 character times in units of 100 ns, doubled when short.
  uint64_t t = static_cast<uint64_t>(10000000u / baud) * bits * 18u;
  if (t < 10000) t *= 2;
  // Rounds up to whole milliseconds. At 9600 baud and 10 bits, 1041 * 10 * 18 = 187380 units,
  // which gives 19 ms.
  platform::SleepMs(static_cast<uint32_t>((t + 9999) / 10000));
}

// For a line not under handshake, the recorded level replaces whatever control value the block
// held. The handshake flags must therefore be up to date before this call. Only the result of
// SetComState is returned.
int32_t TFxBaseDispatcher::ApplyDeviceState(TFxDCB& dcb) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (!dtrHandshake_) dcb.fDtrControl = dtrState_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  if (!rtsHandshake_) dcb.fRtsControl = rtsState_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
  int32_t result = SetComState(dcb);
  lastBaud_ = dcb.BaudRate;
  SetDTRLine(dtrState_ ? 1 : 0);
  if (!rs485Mode_.load()) SetRTSLine(rtsState_ ? 1 : 0);
  return result;
}

// Returns 1 and touches nothing when the line is under handshake. The recorded state changes only
// after the device accepts the call, and any value of on other than 1 drops the line.
int32_t TFxBaseDispatcher::SetControlLine(uint8_t on, bool handshake, bool& state, int32_t raise, int32_t drop) {
  // The callers already hold this lock, so the code depends on a thread being able to enter it
  // again.
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  if (handshake) return 1;
  int32_t r = EscapeComFunction(on == 1 ? raise : drop);
  if (r < 0) return ecBadArgument;
  state = on == 1;
  return r;
}

int32_t TFxBaseDispatcher::SetDTRLine(uint8_t on) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  return SetControlLine(on, dtrHandshake_, dtrState_, SETDTR, CLRDTR);
}

int32_t TFxBaseDispatcher::SetRTSLine(uint8_t on) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  return SetControlLine(on, rtsHandshake_, rtsState_, SETRTS, CLRRTS);
}

int32_t TFxBaseDispatcher::SetModemLines(uint8_t dtr, uint8_t rts) {
  int32_t r = SetDTRLine(dtr);
  if (r == 0) SetRTSLine(rts);
  return r;
}

bool TFxBaseDispatcher::DTRState() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  return dtrState_;
}

bool TFxBaseDispatcher::RTSState() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  return rtsState_;
}

uint32_t TFxBaseDispatcher::LastBaud() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  return lastBaud_;
}

// Option bits: 1 DTR handshake, 2 RTS handshake, 4 output held by DSR, 8 output held by CTS. A bit
// left out switches that control off, because everything is cleared first.
int32_t TFxBaseDispatcher::SetHardwareFlow(uint32_t full, uint32_t resume, uint32_t options) {
  if (full < resume || full > inSize_) return ecBadArgument;
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  GetComState(dcb_);
  dcb_.fOutxCtsFlow = false;
  dcb_.fOutxDsrFlow = false;
  dcb_.fDtrControl = DTR_CONTROL_DISABLE;
  dcb_.fRtsControl = RTS_CONTROL_DISABLE;
  dtrHandshake_ = false;
  rtsHandshake_ = false;
  if (options & 1) {
    dcb_.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dtrHandshake_ = true;
  } else if (dtrState_) {
    dcb_.fDtrControl = DTR_CONTROL_ENABLE;
  }
  if (options & 2) {
    dcb_.fRtsControl = RTS_CONTROL_HANDSHAKE;
    rtsHandshake_ = true;
  } else if (rtsState_) {
    dcb_.fRtsControl = RTS_CONTROL_ENABLE;
  }
  // Overrides option 2. Marking RTS as under handshake keeps ApplyDeviceState and SetRTSLine from
  // replacing the toggle mode.
  if (rs485Mode_.load()) {
    dcb_.fRtsControl = RTS_CONTROL_TOGGLE;
    rtsHandshake_ = true;
  }
  // XoffLim counts free space, not fill: with an input size of 8192 and full at 7168 it is 1024.
  dcb_.XoffLim = static_cast<uint16_t>(inSize_ - full);
  dcb_.XonLim = static_cast<uint16_t>(resume);
  dcb_.fOutxDsrFlow = (options & 4) != 0;
  dcb_.fOutxCtsFlow = (options & 8) != 0;
  return ApplyDeviceState(dcb_);
}

// Bit 2 turns on flow control for input, bit 1 for output. A missing bit leaves that direction as
// it was; ClearSoftwareFlow turns both off. Either bit resets the characters to 17 and 19, so
// custom ones from SetFlowChars must be set afterwards.
int32_t TFxBaseDispatcher::SetSoftwareFlow(uint32_t full, uint32_t resume, uint32_t options) {
  if (full < resume || full > inSize_) return ecBadArgument;
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  GetComState(dcb_);
  if (options & 2) {
    dcb_.fInX = true;
    dcb_.XoffLim = static_cast<uint16_t>(inSize_ - full);
    dcb_.XonLim = static_cast<uint16_t>(resume);
    dcb_.XonChar = 17;
    dcb_.XoffChar = 19;
  }
  if (options & 1) {
    dcb_.fOutX = true;
    dcb_.XonChar = 17;
    dcb_.XoffChar = 19;
  }
  return ApplyDeviceState(dcb_);
}

int32_t TFxBaseDispatcher::ClearSoftwareFlow() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  GetComState(dcb_);
  dcb_.fOutX = false;
  dcb_.fInX = false;
  return ApplyDeviceState(dcb_);
}

int32_t TFxBaseDispatcher::SetFlowChars(uint8_t xon, uint8_t xoff) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  GetComState(dcb_);
  dcb_.XonChar = xon;
  dcb_.XoffChar = xoff;
  return ApplyDeviceState(dcb_);
}

int32_t TFxBaseDispatcher::GetFlowOptions(uint32_t& hw, uint32_t& sw, uint8_t& xon, uint8_t& xoff) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  int32_t result = GetComState(dcb_);
  hw = 0;
  if (dcb_.fDtrControl == DTR_CONTROL_HANDSHAKE) hw |= 1;
  // Toggle mode is reported as RTS handshake too.
  if (dcb_.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb_.fRtsControl == RTS_CONTROL_TOGGLE) hw |= 2;
  if (dcb_.fOutxDsrFlow) hw |= 4;
  if (dcb_.fOutxCtsFlow) hw |= 8;
  sw = (dcb_.fOutX ? 1u : 0u) | (dcb_.fInX ? 2u : 0u);
  xon = dcb_.XonChar;
  xoff = dcb_.XoffChar;
  return result;
}

// The result is taken before clearing. Bits set in clearMask are kept: 255 clears nothing, while
// 247 clears only kCarrierChanged.
uint8_t TFxBaseDispatcher::ReadModemStatus(uint8_t clearMask) {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  bool known = false;
  uint32_t lines = GetModemStatusBits(known) & 0xF0;
  modemStatus_ = lines | (modemStatus_ & 0x0F);
  if (ringSeen_.exchange(false)) modemStatus_ |= kRingTrailingEdge;
  uint8_t result = static_cast<uint8_t>(modemStatus_ & 0xFF);
  modemStatus_ &= clearMask;
  return result;
}

void TFxBaseDispatcher::UpdateModemDeltas() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  // Must be saved first, since ReadModemStatus overwrites the line states.
  uint32_t old = modemStatus_ & 0xFF;
  uint32_t now = ReadModemStatus(255);
  // Each line state sits four bits above its change bit: 0x10 becoming 0x90 differs in 0x80, which
  // shifts to 8, kCarrierChanged. Changes add up until a read clears them.
  modemStatus_ |= ((old ^ now) & 0xF0) >> 4;
}

bool TFxBaseDispatcher::CarrierDetect() { return (ReadModemStatus(247) & MS_RLSD_ON) != 0; }

bool TFxBaseDispatcher::ModemLinesKnown() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  bool known = false;
  GetModemStatusBits(known);
  return known;
}

void TFxBaseDispatcher::RefreshLineErrors() {
  TComStat status;
  uint32_t bits = GetComError(status);  // takes the output lock: before the main lock
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  deviceStatus_ = status;
  lineErrorBits_ |= bits & 31;
  if (bits & CE_BREAK) breakReported_ = false;  // a new break
}

// Returns one code, the first match in this order, and 0 for none. The other non-break errors are
// dropped with it: overrun and framing together give 2, then 0. A break set beside them survives
// and gives 9 on the next call.
uint8_t TFxBaseDispatcher::TakeLineError() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  uint8_t result = 0;
  if (lineErrorBits_ & CE_RXOVER)
    result = 1;
  else if (lineErrorBits_ & CE_OVERRUN)
    result = 2;
  else if (lineErrorBits_ & CE_RXPARITY)
    result = 3;
  else if (lineErrorBits_ & CE_FRAME)
    result = 4;
  else if ((lineErrorBits_ & CE_BREAK) && !breakReported_)
    result = 9;
  // The break bit stays for TakeLineBreak, but is reported as an error once.
  if (result == 9) breakReported_ = true;
  if (result != 0) lineErrorBits_ &= ~(CE_RXOVER | CE_OVERRUN | CE_RXPARITY | CE_FRAME);
  return result;
}

// Clearing breakReported_ with the bit lets the next break be reported as an error again.
bool TFxBaseDispatcher::TakeLineBreak() {
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  bool brk = (lineErrorBits_ & CE_BREAK) != 0;
  lineErrorBits_ &= ~CE_BREAK;
  breakReported_ = false;
  return brk;
}

void TFxBaseDispatcher::SetRS485(bool on) {
  // The output thread's raised priority and the UART base address of the
  // older systems do not exist here; the mode changes how RTS is driven.
  std::lock_guard<platform::CriticalSection> lock(mainLock_);
  // Sets only the flag; SetHardwareFlow reads it to choose toggle control, and ApplyDeviceState to
  // skip its direct RTS call.
  rs485Mode_ = on;
}

}  // namespace ov::faxengine
