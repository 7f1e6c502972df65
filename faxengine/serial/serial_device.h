// The device layer of the dispatcher on Linux serial devices.
//
// TFxWin32Dispatcher opens a terminal device by path (the COM map's device
// of the port, platform/com_ports.h) through platform/serial, and gives the
// dispatcher its device operations: non-blocking reads that return at once
// with what has arrived, writes that wait for room while a flush can end the
// wait, comm events from poll and from the modem lines and error counters,
// and the device-control block mapped onto termios. Settings termios cannot
// hold (DTR handshake, DSR flow, the XON/XOFF limits) are kept as written and
// read back. A pseudo-terminal has no modem lines: they read as CTS on and
// carrier off, and setting DTR or RTS does nothing and does not fail.
//
// TFxTAPI32Dispatcher is the same layer over a descriptor that someone else
// opened and handed over; with none (0) its open fails with -2007.
//
// The descriptor is guarded by a read/write lock: the device operations hold
// it shared for one system call or one wait, and a close takes it exclusive
// after waking every waiter, so no thread ever uses a closed descriptor.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "faxengine/serial/dispatcher.h"
#include "platform/serial.h"
#include "platform/sync.h"

namespace ov::faxengine {

class TFxWin32Dispatcher : public TFxBaseDispatcher {
 public:
  explicit TFxWin32Dispatcher(TFxBaseComponent* owner);
  ~TFxWin32Dispatcher() override;

  int32_t EscapeComFunction(int32_t function) override;
  int32_t FlushCom(int queue) override;
  uint32_t GetComError(TComStat& status) override;
  int32_t NoteReadFailure(int32_t code) override;
  int32_t GetComState(TFxDCB& dcb) override;
  uint32_t ReadCom(uint8_t* buffer, uint32_t count) override;
  int32_t SetComState(const TFxDCB& dcb) override;
  uint32_t WriteCom(const uint8_t* buffer, uint32_t count) override;
  bool SetupCom(uint32_t inSize, uint32_t outSize) override;
  // Opens the device at path `name`: its descriptor, or minus the system
  // error number (2 missing, 5 in use or refused; the reason is kept for
  // OpenFailureReason).
  int32_t OpenCom(const std::string& name, uint32_t inSize, uint32_t outSize) override;
  int32_t CloseCom() override;
  int32_t YieldDevice() override;
  int WaitComEvent(uint32_t& mask) override;
  void CancelComWait() override;
  WriteOutcome WriteDevice(const uint8_t* data, uint32_t count, uint32_t& written) override;
  void CancelDeviceWrite(bool on) override;
  uint32_t GetModemStatusBits(bool& known) override;

 protected:
  void PrepareOpen();   // before the device is opened
  void DeviceOpened();  // after: the starting state of lines, counters and settings

  platform::SerialDevice device_;
  mutable platform::ReadWriteLock fdLock_;
  std::atomic<bool> closing_{false};
  platform::SerialWakeup commWake_;
  platform::SerialWakeup writeWake_;
  platform::SerialWakeup closeWake_;

 private:
  std::mutex stateMu_;
  TFxDCB shadow_;                            // the block last written (stateMu_)
  bool shadowValid_ = false;                 // stateMu_
  platform::SerialErrorCounts lastCounts_;   // for GetComError's deltas (stateMu_)
  // The comm thread's own view of the lines and counters.
  platform::SerialModemLines commLines_;
  platform::SerialErrorCounts commCounts_;
};

class TFxTAPI32Dispatcher : public TFxWin32Dispatcher {
 public:
  TFxTAPI32Dispatcher(TFxBaseComponent* owner, int commHandle);
  // Takes over the handed-over descriptor; -2007 when there is none.
  int32_t OpenCom(const std::string& name, uint32_t inSize, uint32_t outSize) override;

 private:
  int commHandle_;
};

}  // namespace ov::faxengine
