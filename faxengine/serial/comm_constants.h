// The Windows communications constants and records that the serial layer
// speaks: comm event bits, device error bits, modem status bits, escape
// functions, the device-control block and the device status record. The
// device layer (serial_device.h) maps them onto termios.
#pragma once

#include <cstdint>

namespace ov::faxengine {

// Comm event mask bits, as the comm thread reports them.
inline constexpr uint32_t EV_RXCHAR = 1;
inline constexpr uint32_t EV_CTS = 8;
inline constexpr uint32_t EV_DSR = 16;
inline constexpr uint32_t EV_RLSD = 32;   // carrier
inline constexpr uint32_t EV_BREAK = 64;
inline constexpr uint32_t EV_ERR = 128;
inline constexpr uint32_t EV_RING = 256;
inline constexpr uint32_t EV_RINGTE = 8192;  // trailing edge of ring
inline constexpr uint32_t kCommEventMask = 505;

// Device error bits (GetComError, line-error bits).
inline constexpr uint32_t CE_RXOVER = 1;    // input queue overflow
inline constexpr uint32_t CE_OVERRUN = 2;
inline constexpr uint32_t CE_RXPARITY = 4;
inline constexpr uint32_t CE_FRAME = 8;
inline constexpr uint32_t CE_BREAK = 16;

// Modem status bits: line states in the high nibble.
inline constexpr uint32_t MS_CTS_ON = 16;
inline constexpr uint32_t MS_DSR_ON = 32;
inline constexpr uint32_t MS_RING_ON = 64;
inline constexpr uint32_t MS_RLSD_ON = 128;  // carrier

// EscapeComFunction functions.
inline constexpr int32_t SETRTS = 3;
inline constexpr int32_t CLRRTS = 4;
inline constexpr int32_t SETDTR = 5;
inline constexpr int32_t CLRDTR = 6;

// The Windows device-control block, as far as the engine uses it.
inline constexpr uint8_t DTR_CONTROL_DISABLE = 0;
inline constexpr uint8_t DTR_CONTROL_ENABLE = 1;
inline constexpr uint8_t DTR_CONTROL_HANDSHAKE = 2;
inline constexpr uint8_t RTS_CONTROL_DISABLE = 0;
inline constexpr uint8_t RTS_CONTROL_ENABLE = 1;
inline constexpr uint8_t RTS_CONTROL_HANDSHAKE = 2;
inline constexpr uint8_t RTS_CONTROL_TOGGLE = 3;
inline constexpr uint8_t ONESTOPBIT = 0;
inline constexpr uint8_t ONE5STOPBITS = 1;
inline constexpr uint8_t TWOSTOPBITS = 2;
inline constexpr uint8_t NOPARITY = 0;

struct TFxDCB {
  uint32_t BaudRate = 0;
  bool fBinary = true;
  bool fParity = false;
  bool fOutxCtsFlow = false;
  bool fOutxDsrFlow = false;
  uint8_t fDtrControl = DTR_CONTROL_ENABLE;
  bool fDsrSensitivity = false;
  bool fTXContinueOnXoff = true;
  bool fOutX = false;
  bool fInX = false;
  bool fNull = false;
  uint8_t fRtsControl = RTS_CONTROL_ENABLE;
  uint16_t XonLim = 0;
  uint16_t XoffLim = 0;
  uint8_t ByteSize = 8;
  uint8_t Parity = NOPARITY;
  uint8_t StopBits = ONESTOPBIT;
  uint8_t XonChar = 17;
  uint8_t XoffChar = 19;
};

// Device status: error flags, bytes in the device's input queue, bytes
// waiting for output (the dispatcher's own output buffer).
struct TComStat {
  uint32_t Flags = 0;
  uint32_t InQue = 0;
  uint32_t OutQue = 0;
};

}  // namespace ov::faxengine
