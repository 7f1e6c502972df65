// The serial layer over a pseudo-terminal pair: transfer, exclusive open,
// open errors, line settings seen from the far end, and the modem lines that
// a pseudo-terminal does not have.
#include "platform/serial.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "tests/support/pty_io.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace ov::platform {
namespace {

using namespace std::chrono_literals;
using test::PtyPair;

// Collects up to `count` bytes, alternating reads that return at once with waits of at most 20 ms,
// until the limit passes. On a timeout it returns the short string it has, so a caller's
// comparison fails and shows what did arrive instead of hanging.
std::string ReadFor(SerialDevice& dev, size_t count, std::chrono::milliseconds limit = 2s) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (out.size() < count && std::chrono::steady_clock::now() < end) {
    // Asking for no more than is still missing leaves later bytes in the device for the next read.
    long n = dev.Read(buf, std::min(sizeof buf, count - out.size()));
    if (n > 0)
      out.append(buf, static_cast<size_t>(n));
    else
      dev.Wait(true, false, 20);
  }
  return out;
}

TEST(SerialDevice, MovesBytesBothWaysInOrder) {
  PtyPair pty;
  SerialDevice dev;
  SerialError err;
  ASSERT_TRUE(dev.Open(pty.SlavePath(), &err)) << err.reason;
  // A null buffer is accepted when the length is zero, and the call counts as a read of nothing,
  // not as an error.
  EXPECT_EQ(dev.Read(nullptr, 0), 0);
  char none;
  EXPECT_EQ(dev.Read(&none, 1), 0) << "a read with nothing waiting returns at once";

  std::string toFar;
  // The step of 7 shares no factor with 256, so the pattern runs through all 256 byte values
  // before it repeats. That includes CR, LF, NUL and the XON and XOFF characters, which a line
  // left in cooked mode would translate or swallow.
  for (int i = 0; i < 3000; ++i) toFar.push_back(static_cast<char>(i * 7));
  size_t sent = 0;
  std::string got;
  // Writing and reading take turns because the pseudo-terminal buffers a limited amount: Write may
  // take only part of the data, or nothing, until the far end has been drained. `sent` moves on by
  // what was really taken.
  while (sent < toFar.size() || got.size() < toFar.size()) {
    long n = dev.Write(toFar.data() + sent, toFar.size() - sent);
    ASSERT_GE(n, 0);
    sent += static_cast<size_t>(n);
    got += test::ReceiveBytes(pty, 1, 20ms);
    // Holds as long as `got` is no longer than `toFar`: 3000 received bytes give 3001 < 3002,
    // while 3001 give 3002 < 3002 and stop the test. Echoed or doubled bytes are caught here.
    ASSERT_LT(got.size() + 1, toFar.size() + 2);
  }
  EXPECT_EQ(got, toFar);

  // The length is given explicitly because the text contains a NUL; built from the pointer alone,
  // the string would end after the four bytes "ATZ\r".
  ASSERT_TRUE(test::SendAll(pty, std::string("ATZ\r\x00\xff", 6), 1s));
  EXPECT_EQ(ReadFor(dev, 6), std::string("ATZ\r\x00\xff", 6));
}

TEST(SerialDevice, RefusesADeviceThatIsAlreadyOpen) {
  PtyPair pty;
  SerialDevice first, second;
  SerialError err;
  ASSERT_TRUE(first.Open(pty.SlavePath(), &err)) << err.reason;
  // Both devices live in the same process, so the refusal must also work between two handles of
  // one program, not just between programs.
  EXPECT_FALSE(second.Open(pty.SlavePath(), &err));
  EXPECT_EQ(err.kind, SerialFailure::kBusy);
  EXPECT_EQ(err.systemCode, kSysAccessDenied);
  EXPECT_NE(err.reason.find(pty.SlavePath()), std::string::npos) << err.reason;
  EXPECT_FALSE(second.IsOpen());

  // Another program that set the line exclusive holds it too, also against
  // a process that may ignore that flag.
  first.Close();
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process, and
  // O_NONBLOCK keeps the open from waiting for a carrier.
  int other = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other, 0);
  // The kernel answers later opens with EBUSY while this flag is set, except for a privileged
  // process, whose open succeeds. For the result to be kBusy under root too, Open has to look at
  // the flag itself. `first` was closed before, so the refusal can only come from `other`.
  ASSERT_EQ(::ioctl(other, TIOCEXCL), 0);
  EXPECT_FALSE(second.Open(pty.SlavePath(), &err));
  EXPECT_EQ(err.kind, SerialFailure::kBusy);
  ::ioctl(other, TIOCNXCL);
  ::close(other);

  // Closing gives the device back: the lock and the exclusive flag are gone.
  ASSERT_TRUE(second.Open(pty.SlavePath(), &err)) << err.reason;
  second.Close();
  // Opened with plain system calls to see the state that `second` left behind. A privileged
  // process could open the line even if it were still exclusive, so the flag is also read
  // explicitly.
  int probe = ::open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(probe, 0);
  // Starts at -1, a value that is neither set nor clear, so the check for 0 passes only if the
  // ioctl filled it in.
  int excl = -1;
  ASSERT_EQ(::ioctl(probe, TIOCGEXCL, &excl), 0);
  EXPECT_EQ(excl, 0);
  ::close(probe);
}

TEST(SerialDevice, OpenErrorsSayWhatHappened) {
  test::TempDir dir;
  test::WriteFile(dir / "plain-file", "x");
  // `kind` separates the causes more finely than `code` does: a plain file is kNotSerial, yet it
  // shares kSysFileNotFound with a path that does not exist.
  struct Case {
    const char* name;
    std::string path;
    SerialFailure kind;
    uint32_t code;
  } cases[] = {
      {"missing device", "/dev/ttyNoSuchDevice9", SerialFailure::kNotFound, kSysFileNotFound},
      {"missing folder", dir / "no/such/tty", SerialFailure::kNotFound, kSysFileNotFound},
      {"not a terminal", dir / "plain-file", SerialFailure::kNotSerial, kSysFileNotFound},
  };
  for (const auto& c : cases) {
    // A fresh device and error for each case, so nothing from the previous failure can satisfy the
    // checks.
    SerialDevice dev;
    SerialError err;
    EXPECT_FALSE(dev.Open(c.path, &err)) << c.name;
    EXPECT_EQ(err.kind, c.kind) << c.name;
    EXPECT_EQ(err.systemCode, c.code) << c.name;
    EXPECT_NE(err.reason.find(c.path), std::string::npos) << c.name << ": " << err.reason;
    EXPECT_FALSE(dev.IsOpen()) << c.name;
  }
}

// Several errno values fold into one system code: 2 for a device that is absent or no terminal, 5
// for one that is busy or forbidden, 8 for lack of memory. Others, such as EMFILE, pass through as
// their own number. EBUSY and EACCES both give 5, so only `kind` tells them apart.
TEST(SerialDevice, ErrnoClassification) {
  struct Case {
    int err;
    SerialFailure kind;
    uint32_t code;
  } cases[] = {
      {ENOENT, SerialFailure::kNotFound, 2}, {ENODEV, SerialFailure::kNotFound, 2},
      {ENXIO, SerialFailure::kNotFound, 2},  {EIO, SerialFailure::kNotFound, 2},
      {EBUSY, SerialFailure::kBusy, 5},      {EWOULDBLOCK, SerialFailure::kBusy, 5},
      {EACCES, SerialFailure::kAccessDenied, 5}, {EPERM, SerialFailure::kAccessDenied, 5},
      {ENOTTY, SerialFailure::kNotSerial, 2}, {ENOMEM, SerialFailure::kOther, 8},
      {EMFILE, SerialFailure::kOther, EMFILE}, {EPROTO, SerialFailure::kOther, EPROTO},
  };
  for (const auto& c : cases) {
    SerialError e = ClassifySerialOpenErrno(c.err, "/dev/ttyS0");
    EXPECT_EQ(e.kind, c.kind) << c.err;
    EXPECT_EQ(e.systemCode, c.code) << c.err;
    // The original errno is kept next to the mapped code, so ENODEV and EIO stay distinguishable
    // although both map to 2.
    EXPECT_EQ(e.sysErrno, c.err);
  }
}

// A user outside the device's group is refused with access denied, and the
// reason names the group. Needs root to become such a user.
TEST(SerialDevice, PermissionDeniedNamesTheGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  test::TempDir dir;
  PtyPair pty;
  // The slave is root:tty 0620; make it group-only so the reason is about the group.
  ASSERT_EQ(::chmod(pty.SlavePath().c_str(), 0660), 0);
  // The child reports through this pipe, because a failed expectation inside the forked process
  // would not reach the parent's test result.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. The supplementary groups are cleared as well, or an inherited membership could still
    // grant access. Exit code 2 marks a failed switch, apart from 1 for an open that succeeded.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    SerialDevice dev;
    SerialError err;
    bool opened = dev.Open(pty.SlavePath(), &err);
    // Kind, code and reason separated by single spaces; the parent takes the first two apart by
    // position.
    std::string msg = std::to_string(static_cast<int>(err.kind)) + " " + std::to_string(err.systemCode) + " " + err.reason;
    // Written before _exit, which runs no destructors, so the child does not tear down its copies
    // of `dir` and `pty` while the parent still uses the real ones.
    [[maybe_unused]] ssize_t n = ::write(fds[1], msg.data(), msg.size());
    ::_exit(opened ? 1 : 0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end first; otherwise the read loop would never see the end
  // of the pipe after the child exits.
  std::string msg;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << msg;
  // Four characters are one digit of kind, a space, the code 5 and a space. This relies on
  // kAccessDenied having a one-digit value.
  EXPECT_EQ(msg.substr(0, 4), std::to_string(static_cast<int>(SerialFailure::kAccessDenied)) + " 5 ");
  struct stat st {};
  ASSERT_EQ(::stat(pty.SlavePath().c_str(), &st), 0);
  // The expected name is looked up from the group the device really has, so the test does not
  // depend on how the system names it.
  struct group* gr = ::getgrgid(st.st_gid);
  ASSERT_NE(gr, nullptr);
  EXPECT_NE(msg.find("group '" + std::string(gr->gr_name) + "'"), std::string::npos) << msg;
  EXPECT_NE(msg.find("not a member"), std::string::npos) << msg;
}

TEST(SerialDevice, LineSettingsAreSetAndReadBack) {
  PtyPair pty;
  SerialDevice dev;
  SerialError err;
  ASSERT_TRUE(dev.Open(pty.SlavePath(), &err)) << err.reason;
  struct Case {
    uint32_t baud;
    uint8_t bits;
    SerialParity parity;
    SerialStopBits stop;
    // Differs from `stop` only for one and a half stop bits: termios has a single flag that
    // chooses between one and two, so that case reads back as two.
    SerialStopBits readBack;
  } cases[] = {
      {57600, 8, SerialParity::kNone, SerialStopBits::kOne, SerialStopBits::kOne},
      {19200, 7, SerialParity::kEven, SerialStopBits::kTwo, SerialStopBits::kTwo},
      {14400, 5, SerialParity::kMark, SerialStopBits::kOneAndHalf, SerialStopBits::kTwo},
      {115200, 6, SerialParity::kSpace, SerialStopBits::kOne, SerialStopBits::kOne},
      {2400, 8, SerialParity::kOdd, SerialStopBits::kOne, SerialStopBits::kOne},
  };
  for (const auto& c : cases) {
    SerialLine line;
    line.baud = c.baud;
    line.dataBits = c.bits;
    line.parity = c.parity;
    line.stopBits = c.stop;
    // Each kind of flow control is tied to one data size, so it is on in exactly one case and off
    // in the others: 7 bits turns on RTS/CTS, 6 the output side of XON/XOFF, 5 the input side. A
    // setting left over from the case before would show in the read-back.
    line.rtsCts = c.bits == 7;
    line.xonXoffOutput = c.bits == 6;
    line.xonXoffInput = c.bits == 5;
    // The characters move with the data size, for example 0x16 and 0x18 for 5 bits, and 0x19 and
    // 0x1b for 8. Fixed defaults would therefore not pass the read-back.
    line.xonChar = 0x11 + c.bits;
    line.xoffChar = 0x13 + c.bits;
    ASSERT_TRUE(dev.SetLine(line, &err)) << c.baud << ": " << err.reason;
    SerialLine back;
    ASSERT_TRUE(dev.GetLine(&back));
    EXPECT_EQ(back.baud, c.baud);
    // A pseudo-terminal forces eight bits without parity; a UART keeps them.
    EXPECT_EQ(back.dataBits, 8);
    EXPECT_EQ(back.parity, SerialParity::kNone);
    EXPECT_EQ(back.stopBits, c.readBack) << c.baud;
    EXPECT_EQ(back.rtsCts, line.rtsCts);
    EXPECT_EQ(back.xonXoffOutput, line.xonXoffOutput);
    EXPECT_EQ(back.xonXoffInput, line.xonXoffInput);
    EXPECT_EQ(back.xonChar, line.xonChar);
    EXPECT_EQ(back.xoffChar, line.xoffChar);
    // The far end sees it too (its reader knows the standard speeds only).
    if (c.baud != 14400) {
      EXPECT_EQ(pty.SlaveBaud(), static_cast<int>(c.baud));
    }
  }
  // Nine data bits are rejected with the plain errno EINVAL as the system code.
  SerialLine bad;
  bad.dataBits = 9;
  EXPECT_FALSE(dev.SetLine(bad, &err));
  EXPECT_EQ(err.systemCode, static_cast<uint32_t>(EINVAL));
}

// Missing modem lines are reported as unknown or unsupported, which a caller can tell from a
// failure of the device.
TEST(SerialDevice, PseudoTerminalHasNoModemLinesAndDoesNotFail) {
  PtyPair pty;
  SerialDevice dev;
  SerialError err;
  ASSERT_TRUE(dev.Open(pty.SlavePath(), &err)) << err.reason;
  EXPECT_FALSE(dev.ModemLines().known);
  EXPECT_FALSE(dev.ErrorCounts().known);
  EXPECT_EQ(dev.SetDtr(true), SerialLineResult::kUnsupported);
  EXPECT_EQ(dev.SetRts(false), SerialLineResult::kUnsupported);
  // The line still works afterwards.
  ASSERT_EQ(dev.Write("OK", 2), 2);
  EXPECT_EQ(test::ReceiveBytes(pty, 2), "OK");
}

TEST(SerialDevice, PurgeDropsReceivedData) {
  PtyPair pty;
  SerialDevice dev;
  SerialError err;
  ASSERT_TRUE(dev.Open(pty.SlavePath(), &err)) << err.reason;
  ASSERT_TRUE(test::SendAll(pty, "stale data"));
  // Data sent at the far end arrives after a delay. Purging before all ten bytes of "stale data"
  // are in would let the rest turn up later and mix with "new".
  auto end = std::chrono::steady_clock::now() + 2s;
  while (dev.InputWaiting() < 10 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dev.InputWaiting(), 10u);
  EXPECT_TRUE(dev.Purge(true, true));
  EXPECT_EQ(dev.InputWaiting(), 0u);
  ASSERT_TRUE(test::SendAll(pty, "new"));
  EXPECT_EQ(ReadFor(dev, 3), "new");
}

TEST(SerialDevice, WaitReportsDataWakeupsAndTimeouts) {
  PtyPair pty;
  SerialDevice dev;
  SerialError err;
  ASSERT_TRUE(dev.Open(pty.SlavePath(), &err)) << err.reason;
  // One wakeup serves the whole test, so its set or cleared state carries over from step to step.
  SerialWakeup wake;
  auto r = dev.Wait(true, false, 30, {&wake});
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.readable);

  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    wake.Signal();
  });
  // The limit is far longer than the 20 ms before the signal, so the wait ends through the wakeup
  // and not through the timeout.
  r = dev.Wait(true, false, 5000, {&wake});
  t.join();
  EXPECT_TRUE(r.woken);
  EXPECT_FALSE(r.readable);
  EXPECT_TRUE(dev.Wait(true, false, 0, {&wake}).woken) << "a wakeup stays set until cleared";
  wake.Clear();
  // With a zero limit the call only polls; timing out here shows that Clear really removed the
  // signal.
  EXPECT_TRUE(dev.Wait(true, false, 0, {&wake}).timedOut);

  ASSERT_TRUE(test::SendAll(pty, "x"));
  r = dev.Wait(true, false, 5000, {&wake});
  // The wakeup is in the list but cleared, so data alone ends this wait.
  EXPECT_TRUE(r.readable);
  EXPECT_TRUE(dev.Wait(false, true, 5000).writable);
}

}  // namespace
}  // namespace ov::platform
