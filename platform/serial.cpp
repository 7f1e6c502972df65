// Serial devices on termios (see serial.h).
//
// The line is driven through termios2 (TCGETS2/TCSETS2) so that any speed a
// driver accepts can be set, not only the fixed B-constants (which are still
// used for the standard speeds); this is why the file uses the kernel's
// termbits instead of <termios.h>. The exclusive open
// keeps one invariant: a device this layer holds open carries both TIOCEXCL
// and a flock, and both are dropped again before its descriptor is closed.
#include "platform/serial.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ov::platform {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// The name of the group that owns `path` and whether this process is in it.
std::string GroupAdvice(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  std::string name;
  if (struct group* gr = ::getgrgid(st.st_gid)) name = gr->gr_name;
  // A gid without an entry in the group database is shown as its number, so the advice still names
  // something.
  if (name.empty()) name = std::to_string(st.st_gid);
  // Membership counts through the effective gid or the supplementary list. Both are checked
  // because getgroups need not include the effective gid.
  bool member = ::getegid() == st.st_gid;
  // A size of 0 asks just for the number of groups; the second call fills a vector of that length.
  // If that call fails, n is -1 and the loop does not run.
  int n = ::getgroups(0, nullptr);
  if (!member && n > 0) {
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = ::getgroups(n, groups.data());
    for (int i = 0; i < n; ++i) member = member || groups[static_cast<size_t>(i)] == st.st_gid;
  }
  if (member) return "; the device belongs to group '" + name + "', which this process has, but the device's mode refuses it";
  return "; the device belongs to group '" + name + "' and this user is not a member (add the user to '" + name +
         "' and log in again)";
}

// Drivers and file types differ in how they turn down an ioctl they do not have, so both codes
// count as "not supported here".
bool IsEnotty(int err) { return err == ENOTTY || err == EINVAL; }

// The termios constant of a standard speed, BOTHER for any other.
tcflag_t SpeedCode(uint32_t baud) {
  static constexpr struct {
    uint32_t baud;
    tcflag_t code;
  } kSpeeds[] = {{50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
                 {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
                 {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
                 {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
                 {576000, B576000}, {921600, B921600}, {1000000, B1000000}};
  for (const auto& s : kSpeeds)
    if (s.baud == baud) return s.code;
  return BOTHER;
}

}  // namespace

// Turns an errno into the three views a caller may need: the failure kind, a system code and a
// readable reason. It serves real open errors as well as the codes that SerialDevice::Open picks
// itself, such as EBUSY for a held lock.
SerialError ClassifySerialOpenErrno(int err, const std::string& path) {
  SerialError e;
  e.sysErrno = err;
  std::string what = "cannot open " + path + ": " + ErrnoText(err);
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENODEV:
    case ENXIO:
    // A serial node with no hardware behind it can open and then answer its first ioctl with EIO,
    // so this counts as a missing device.
    case EIO:
      e.kind = SerialFailure::kNotFound;
      e.systemCode = kSysFileNotFound;
      break;
    case EBUSY:
    case EWOULDBLOCK:
      e.kind = SerialFailure::kBusy;
      e.systemCode = kSysAccessDenied;
      what = "cannot open " + path + ": the device is in use by another program";
      break;
    case EACCES:
    case EPERM:
      e.kind = SerialFailure::kAccessDenied;
      e.systemCode = kSysAccessDenied;
      what += GroupAdvice(path);
      break;
    case ENOTTY:
      e.kind = SerialFailure::kNotSerial;
      e.systemCode = kSysFileNotFound;
      what = "cannot open " + path + ": not a serial device";
      break;
    case ENOMEM:
      e.kind = SerialFailure::kOther;
      e.systemCode = kSysNotEnoughMemory;
      break;
    // An errno without a mapping is passed through unchanged as the system code.
    default:
      e.kind = SerialFailure::kOther;
      e.systemCode = static_cast<uint32_t>(err);
      break;
  }
  e.reason = what;
  return e;
}

// ---------------------------------------------------------------------------

SerialWakeup::SerialWakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SerialWakeup::~SerialWakeup() {
  if (fd_ >= 0) ::close(fd_);
}

// Adds one to the eventfd counter, which makes the descriptor readable and ends a Wait that
// watches it. Signals sent before a Clear merge into one wakeup. A full counter refuses the write,
// but then the descriptor is readable already, so the result can be ignored.
void SerialWakeup::Signal() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

// One read resets the counter to zero however many signals came in; with none pending the
// non-blocking read returns at once. Wait does not do this itself, so until Clear is called each
// further Wait on this object reports woken immediately.
void SerialWakeup::Clear() {
  uint64_t v;
  [[maybe_unused]] ssize_t n = ::read(fd_, &v, sizeof v);
}

// ---------------------------------------------------------------------------

SerialDevice::~SerialDevice() { Close(); }

// Takes the device in a fixed order: open, lock, check that it is a terminal, claim exclusive use,
// set raw mode. The members change only after the last step, so a failure leaves the object
// closed. Speed and RTS/CTS stay as found until SetLine.
bool SerialDevice::Open(const std::string& path, SerialError* error) {
  Close();
  auto fail = [&](int err) {
    if (error) *error = ClassifySerialOpenErrno(err, path);
    return false;
  };
  // O_NONBLOCK keeps the open from waiting for a carrier, and stays set so that Read and Write
  // return instead of blocking. O_NOCTTY keeps the line from becoming the controlling terminal,
  // O_CLOEXEC keeps it out of programs started later.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  // The lock first: it also holds against root, whom TIOCEXCL lets through.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is saved before close, which may overwrite it. The same holds for the failure paths
    // below.
    int err = errno;
    ::close(fd);
    return fail(err == EWOULDBLOCK ? EBUSY : err);
  }
  struct termios2 t {};
  if (::ioctl(fd, TCGETS2, &t) != 0) {
    int err = errno;
    ::close(fd);
    return fail(IsEnotty(err) ? ENOTTY : err);
  }
  // A device another program opened exclusively is in use, also for root.
  int exclusive = 0;
  // This has to come before our own TIOCEXCL, or it would find the flag just set. Where the query
  // is not supported, the check is passed over.
  if (::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive) {
    ::close(fd);
    return fail(EBUSY);
  }
  if (::ioctl(fd, TIOCEXCL) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  // Raw mode, eight bits, receiver on, no hang-up on a lost carrier while
  // open: the engine reads the carrier itself.
  t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY |
                                      INPCK | IGNPAR);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  // With both at zero a read never waits for a minimum count or a timer; waiting is left to Wait.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  // The exclusive flag belongs to the terminal, not to this descriptor, so on failure it is
  // withdrawn explicitly; it would otherwise outlast the close while another process has the
  // device open. The lock goes with the descriptor.
  if (::ioctl(fd, TCSETS2, &t) != 0) {
    int err = errno;
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return fail(err);
  }
  fd_ = fd;
  path_ = path;
  return true;
}

// Takes over a descriptor opened elsewhere, which Close will close. Neither lock nor line settings
// are touched. The flag is set after Close because Close resets it.
void SerialDevice::Adopt(int fd, const std::string& name) {
  Close();
  fd_ = fd;
  path_ = name;
  adopted_ = true;
}

// Closing a closed device succeeds, so Open, Adopt and the destructor can call this freely. An
// adopted descriptor skips the release steps, since this object did not claim it.
bool SerialDevice::Close() {
  if (fd_ < 0) return true;
  if (!adopted_) {
    ::ioctl(fd_, TIOCNXCL);
    ::flock(fd_, LOCK_UN);
  }
  adopted_ = false;
  bool ok = ::close(fd_) == 0;
  // Forgotten even when close reports an error: Linux has released the number by then, and a
  // second close could hit a descriptor opened since by another thread.
  fd_ = -1;
  path_.clear();
  return ok;
}

// Decodes the driver's current settings, the reverse of SetLine. The caller's structure is written
// only on success.
bool SerialDevice::GetLine(SerialLine* line, SerialError* error) const {
  struct termios2 t {};
  if (::ioctl(fd_, TCGETS2, &t) != 0) {
    if (error) {
      error->sysErrno = errno;
      error->systemCode = static_cast<uint32_t>(errno);
      error->reason = "cannot read the line settings of " + path_ + ": " + ErrnoText(errno);
    }
    return false;
  }
  SerialLine l;
  l.baud = t.c_ospeed;
  switch (t.c_cflag & CSIZE) {
    case CS5: l.dataBits = 5; break;
    case CS6: l.dataBits = 6; break;
    case CS7: l.dataBits = 7; break;
    default: l.dataBits = 8; break;
  }
  // PARODD has two meanings: with CMSPAR it selects mark over space, without it odd over even.
  // PARENB | CMSPAR | PARODD therefore reads as mark.
  if (!(t.c_cflag & PARENB))
    l.parity = SerialParity::kNone;
  else if (t.c_cflag & CMSPAR)
    l.parity = (t.c_cflag & PARODD) ? SerialParity::kMark : SerialParity::kSpace;
  else
    l.parity = (t.c_cflag & PARODD) ? SerialParity::kOdd : SerialParity::kEven;
  l.stopBits = (t.c_cflag & CSTOPB) ? SerialStopBits::kTwo : SerialStopBits::kOne;
  l.rtsCts = (t.c_cflag & CRTSCTS) != 0;
  l.xonXoffOutput = (t.c_iflag & IXON) != 0;
  l.xonXoffInput = (t.c_iflag & IXOFF) != 0;
  l.xonChar = t.c_cc[VSTART];
  l.xoffChar = t.c_cc[VSTOP];
  *line = l;
  return true;
}

// Reads the current settings, replaces just the fields that SerialLine describes and writes them
// back, so the raw mode set by Open survives.
bool SerialDevice::SetLine(const SerialLine& line, SerialError* error) {
  // Taking the error by value fixes errno before the string work below can change it.
  auto fail = [&](int err, const char* what) {
    if (error) {
      error->sysErrno = err;
      error->systemCode = static_cast<uint32_t>(err);
      error->reason = std::string(what) + " " + path_ + ": " + ErrnoText(err);
    }
    return false;
  };
  if (line.baud == 0 || line.dataBits < 5 || line.dataBits > 8) return fail(EINVAL, "bad line settings for");
  struct termios2 t {};
  if (::ioctl(fd_, TCGETS2, &t) != 0) return fail(errno, "cannot read the line settings of");
  // Both speed fields, output and the input one shifted by IBSHIFT, are cleared first; new bits
  // ORed onto old ones would form a different speed, size or parity.
  t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT) | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  // Standard speeds by their constant, so that programs using the older
  // interface read them too; any other speed as a number.
  tcflag_t code = SpeedCode(line.baud);
  t.c_cflag |= code | (code << IBSHIFT);
  t.c_ospeed = t.c_ispeed = line.baud;
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // The range check above keeps the index within 0 to 3: 7 data bits pick entry 2, CS7.
  t.c_cflag |= kSizes[line.dataBits - 5];
  switch (line.parity) {
    case SerialParity::kNone: break;
    case SerialParity::kOdd: t.c_cflag |= PARENB | PARODD; break;
    case SerialParity::kEven: t.c_cflag |= PARENB; break;
    case SerialParity::kMark: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case SerialParity::kSpace: t.c_cflag |= PARENB | CMSPAR; break;
  }
  if (line.stopBits != SerialStopBits::kOne) t.c_cflag |= CSTOPB;
  if (line.rtsCts) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF);
  if (line.xonXoffOutput) t.c_iflag |= IXON;
  if (line.xonXoffInput) t.c_iflag |= IXOFF;
  // Stored even with software flow control off, so GetLine returns the same characters.
  t.c_cc[VSTART] = line.xonChar;
  t.c_cc[VSTOP] = line.xoffChar;
  if (::ioctl(fd_, TCSETS2, &t) != 0) return fail(errno, "cannot set the line settings of");
  return true;
}

namespace {

// TIOCMBIS and TIOCMBIC change only the given bit, so setting DTR leaves RTS alone and no
// read-modify-write is needed. A device without modem lines gives kUnsupported, which callers can
// tell from a real failure.
SerialLineResult SetModemBit(int fd, int bit, bool on) {
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0) return SerialLineResult::kDone;
  return IsEnotty(errno) ? SerialLineResult::kUnsupported : SerialLineResult::kFailed;
}

}  // namespace

SerialLineResult SerialDevice::SetDtr(bool on) { return SetModemBit(fd_, TIOCM_DTR, on); }
SerialLineResult SerialDevice::SetRts(bool on) { return SetModemBit(fd_, TIOCM_RTS, on); }

SerialModemLines SerialDevice::ModemLines() const {
  SerialModemLines m;
  int bits = 0;
  // `known` is set only after the driver has answered, so a caller can tell lines that are off
  // from lines that cannot be read.
  if (::ioctl(fd_, TIOCMGET, &bits) != 0) return m;
  m.known = true;
  m.cts = (bits & TIOCM_CTS) != 0;
  m.dsr = (bits & TIOCM_DSR) != 0;
  m.ring = (bits & TIOCM_RNG) != 0;
  m.carrier = (bits & TIOCM_CAR) != 0;
  return m;
}

// These are the driver's running totals, not the errors since the last call; a caller looking for
// new errors compares two readings.
SerialErrorCounts SerialDevice::ErrorCounts() const {
  SerialErrorCounts c;
  struct serial_icounter_struct ic {};
  if (::ioctl(fd_, TIOCGICOUNT, &ic) != 0) return c;
  c.known = true;
  c.overrun = static_cast<uint32_t>(ic.overrun);
  c.parity = static_cast<uint32_t>(ic.parity);
  c.frame = static_cast<uint32_t>(ic.frame);
  c.brk = static_cast<uint32_t>(ic.brk);
  c.bufferOverrun = static_cast<uint32_t>(ic.buf_overrun);
  return c;
}

// Returns the bytes read, 0 when nothing is waiting and -1 on an error, with errno still set. A
// call interrupted by a signal is repeated.
long SerialDevice::Read(void* buffer, size_t count) {
  if (count == 0) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, count);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return -1;
  }
}

// May take fewer bytes than offered, or 0 when the output buffer is full; the caller sends the
// rest later, for instance once Wait reports writable.
long SerialDevice::Write(const void* buffer, size_t count) {
  if (count == 0) return 0;
  for (;;) {
    ssize_t n = ::write(fd_, buffer, count);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    return -1;
  }
}

// A failed query also gives 0, so 0 does not prove that the device is healthy.
size_t SerialDevice::InputWaiting() const {
  int n = 0;
  if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

size_t SerialDevice::OutputWaiting() const {
  int n = 0;
  if (::ioctl(fd_, TIOCOUTQ, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

// Discards data instead of waiting for it: input not yet read, output not yet sent. Asking for
// neither succeeds without touching the device.
bool SerialDevice::Purge(bool input, bool output) {
  if (!input && !output) return true;
  int which = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
  return ::ioctl(fd_, TCFLSH, which) == 0;
}

// Sleeps until the device is ready, a wakeup is signalled or the timeout ends; a negative timeout
// waits without limit. Several results can be set at once, such as readable together with hangup
// when data arrived before the line dropped.
SerialDevice::Readiness SerialDevice::Wait(bool wantRead, bool wantWrite, int timeoutMs,
                                           std::initializer_list<const SerialWakeup*> wakeups) const {
  Readiness r;
  // Slot 0 is the device, slots 1 to 3 hold wakeups. Null entries take no slot, and wakeups beyond
  // the third are not watched.
  struct pollfd fds[4] = {};
  fds[0].fd = fd_;
  fds[0].events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
  nfds_t n = 1;
  for (const SerialWakeup* w : wakeups) {
    if (!w || n == 4) continue;
    fds[n].fd = w->fd();
    fds[n].events = POLLIN;
    ++n;
  }
  int rc;
  do rc = ::poll(fds, n, timeoutMs);
  while (rc < 0 && errno == EINTR);
  // A poll that fails outright is reported as a hangup, so that a caller's loop ends instead of
  // spinning.
  if (rc < 0) {
    r.hangup = true;
    return r;
  }
  if (rc == 0) {
    r.timedOut = true;
    return r;
  }
  r.readable = (fds[0].revents & POLLIN) != 0;
  r.writable = (fds[0].revents & POLLOUT) != 0;
  // poll reports these conditions even when no events were requested, so a wait on wakeups alone
  // still notices a lost device.
  r.hangup = (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  for (nfds_t i = 1; i < n; ++i) r.woken = r.woken || (fds[i].revents & POLLIN) != 0;
  return r;
}

}  // namespace ov::platform
