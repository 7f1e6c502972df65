// Serial devices on termios: the layer under the fax engine's serial dispatcher.
//
// A SerialDevice owns one open terminal device. It is opened non-blocking and
// exclusively: a flock (which also holds against root, whom TIOCEXCL lets
// through), then TIOCEXCL; a device that another program holds locked or
// exclusive is refused as busy.
// It sets speed, framing and flow control, drives DTR and RTS, reads the
// modem status lines and the line error counters, purges its queues and
// waits for readiness with poll. A pseudo-terminal has no modem lines and no
// error counters: the layer then reports them as unknown and never fails.
//
// Open failures carry the system error number the engine's codes are built
// from: 2 when the device does not exist and 5 when it is in use or refused
// (the numbers the engine maps to its own open errors), 8 when memory ran
// out, else the errno itself; and the real reason as text for the log (for
// example a user who is not in the group that owns the device).
//
// Thread safety: one thread opens and closes a device; while it is open, any
// thread may call the other operations (the kernel serialises them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace ov::platform {

// Why an open failed.
enum class SerialFailure {
  kNone,
  kNotFound,      // no such device (or no hardware behind the node)
  kBusy,          // another program holds the device
  kAccessDenied,  // the user may not open it
  kNotSerial,     // the path is not a terminal device
  kOther,
};

// The system error numbers that stand for an open failure's kind.
inline constexpr uint32_t kSysFileNotFound = 2;
inline constexpr uint32_t kSysAccessDenied = 5;
inline constexpr uint32_t kSysNotEnoughMemory = 8;

struct SerialError {
  SerialFailure kind = SerialFailure::kNone;
  int sysErrno = 0;         // errno of the failing call
  uint32_t systemCode = 0;  // the system error number it stands for (see above)
  std::string reason;       // what happened, for the log
};

// The failure kind and system error number of an errno from open(2) or the lock.
SerialError ClassifySerialOpenErrno(int err, const std::string& path);

enum class SerialParity : uint8_t { kNone = 0, kOdd = 1, kEven = 2, kMark = 3, kSpace = 4 };
enum class SerialStopBits : uint8_t { kOne = 0, kOneAndHalf = 1, kTwo = 2 };

// Line settings as termios can hold them. One and a half stop bits are sent
// as two (termios has no such setting) and read back as two. A
// pseudo-terminal keeps the speed, stop bits and flow control it is given but
// always reads back eight data bits without parity.
struct SerialLine {
  uint32_t baud = 19200;
  uint8_t dataBits = 8;  // 5 to 8
  SerialParity parity = SerialParity::kNone;
  SerialStopBits stopBits = SerialStopBits::kOne;
  bool rtsCts = false;         // hardware flow control, both directions (CRTSCTS)
  bool xonXoffOutput = false;  // output stops on XOFF (IXON)
  bool xonXoffInput = false;   // input sends XOFF when full (IXOFF)
  uint8_t xonChar = 17;
  uint8_t xoffChar = 19;
};

// The modem status lines; known is false on a device without them.
struct SerialModemLines {
  bool known = false;
  bool cts = false;
  bool dsr = false;
  bool ring = false;
  bool carrier = false;
};

// The kernel's running counters of line errors; known is false without them.
struct SerialErrorCounts {
  bool known = false;
  uint32_t overrun = 0;        // UART overrun
  uint32_t parity = 0;
  uint32_t frame = 0;
  uint32_t brk = 0;            // breaks received
  uint32_t bufferOverrun = 0;  // the kernel's input buffer overflowed
};

// What a modem-line write did.
enum class SerialLineResult { kDone, kUnsupported, kFailed };

// A wake-up for a thread that waits in SerialDevice::Wait: another thread
// signals it, and the wait returns. It stays signalled until cleared.
class SerialWakeup {
 public:
  SerialWakeup();
  ~SerialWakeup();
  SerialWakeup(const SerialWakeup&) = delete;
  SerialWakeup& operator=(const SerialWakeup&) = delete;
  void Signal();
  void Clear();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class SerialDevice {
 public:
  SerialDevice() = default;
  ~SerialDevice();
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;

  // Opens `path` for reading and writing, exclusively, and puts the line in
  // raw mode (receiver on, modem-control lines ignored for reading). On
  // failure returns false, fills `error` and leaves the device closed.
  bool Open(const std::string& path, SerialError* error);
  // Closes the device; false when close(2) failed (it is closed anyway).
  bool Close();
  // Takes over a descriptor that is already open (the device a caller was
  // handed), without the exclusive lock; Close closes it.
  void Adopt(int fd, const std::string& name);
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Line settings. Set returns false with `error` when the device refuses them.
  bool GetLine(SerialLine* line, SerialError* error = nullptr) const;
  bool SetLine(const SerialLine& line, SerialError* error = nullptr);

  SerialLineResult SetDtr(bool on);
  SerialLineResult SetRts(bool on);
  SerialModemLines ModemLines() const;
  SerialErrorCounts ErrorCounts() const;

  // Non-blocking transfer: the bytes moved, 0 when none could be, -1 on a
  // device error (errno set).
  long Read(void* buffer, size_t count);
  long Write(const void* buffer, size_t count);
  // Bytes in the kernel's input and output queues (0 when unknown).
  size_t InputWaiting() const;
  size_t OutputWaiting() const;
  // Discards what the kernel holds of received and not yet sent data.
  bool Purge(bool input, bool output);

  // Waits at most `timeoutMs` (-1: no limit) until the device is readable
  // (wantRead), writable (wantWrite) or one of `wakeups` is signalled.
  struct Readiness {
    bool readable = false;
    bool writable = false;
    bool hangup = false;  // the device went away or reports an error
    bool woken = false;
    bool timedOut = false;
  };
  Readiness Wait(bool wantRead, bool wantWrite, int timeoutMs,
                 std::initializer_list<const SerialWakeup*> wakeups = {}) const;

 private:
  int fd_ = -1;
  bool adopted_ = false;
  std::string path_;
};

}  // namespace ov::platform
