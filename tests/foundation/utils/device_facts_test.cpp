/*
 * Checks what the program says about the machine it runs on: system name and version, file
 * versions, memory amounts, and the state of firewall, services and serial ports. Expected values
 * come from fixed tables where the input can be made up, and otherwise from a second route to the
 * same fact, such as a shell or the error text of the C library. The port tests put a
 * pseudo-terminal in place of a serial device, so they need no hardware.
 */
#include "foundation/utils/device_facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "foundation/utils/machine_utils.h"
#include "platform/com_ports.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/support/locales.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {
using namespace std::chrono_literals;

// Neighbouring rows differ in the one field that decides. Version 5.2 as workstation is "Windows
// XP x64" with wow64 set and "Windows Server 2003" without it, while 6.1 is split by the product
// type alone. A version outside the known ones gives an empty name, not the nearest match.
TEST(DeviceFactsTest, WindowsVersionNamesOfVersionRecords) {
  struct Case {
    uint32_t platform, major, minor;
    uint8_t product;
    uint16_t suite;
    bool wow64;
    const char* name;
  } cases[] = {
      {VER_PLATFORM_WIN32_NT, 3, 51, 0, 0, false, "Windows NT3"},
      {VER_PLATFORM_WIN32_NT, 4, 0, 0, 0, false, "Windows NT4"},
      {VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0, 0, false, "Windows 98"},
      {VER_PLATFORM_WIN32_WINDOWS, 4, 90, 0, 0, false, "Windows ME"},
      {VER_PLATFORM_WIN32_NT, 5, 1, VER_NT_WORKSTATION, 0, false, "Windows XP"},
      {VER_PLATFORM_WIN32_NT, 5, 2, VER_NT_SERVER, 0x8000, false, "Windows Home Server"},
      {VER_PLATFORM_WIN32_NT, 5, 2, VER_NT_WORKSTATION, 0, true, "Windows XP x64"},
      {VER_PLATFORM_WIN32_NT, 5, 2, VER_NT_WORKSTATION, 0, false, "Windows Server 2003"},
      {VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_WORKSTATION, 0, false, "Windows 7"},
      {VER_PLATFORM_WIN32_NT, 6, 1, VER_NT_SERVER, 0, false, "Windows Server 2008 R2"},
      {VER_PLATFORM_WIN32_NT, 6, 2, VER_NT_SERVER, 0, false, "Windows Server 2012"},
      {VER_PLATFORM_WIN32_NT, 6, 4, VER_NT_SERVER, 0, false, "Windows 10"},
      {VER_PLATFORM_WIN32_NT, 6, 5, VER_NT_WORKSTATION, 0, false, ""},
      {VER_PLATFORM_WIN32_NT, 10, 0, VER_NT_WORKSTATION, 0, false, ""},
      {VER_PLATFORM_LINUX, 6, 1, 0, 0, false, ""},  // a Linux kernel is no Windows 7
  };
  for (const auto& c : cases) {
    TOSVersionInfoEx info;
    info.dwPlatformId = c.platform;
    info.dwMajorVersion = c.major;
    info.dwMinorVersion = c.minor;
    info.wProductType = c.product;
    info.wSuiteMask = c.suite;
    EXPECT_EQ(WindowsVersionNameOf(info, c.wow64), c.name) << c.major << "." << c.minor;
  }
}

// The name has to be the same through three functions, so all of them are held against one value
// that was read without their help.
TEST(DeviceFactsTest, SystemNameAndVersionComeFromOsRelease) {
  // The shell reads os-release on its own.
  auto r = platform::RunProcess({"sh", "-c", ". /etc/os-release && printf '%s' \"$PRETTY_NAME\""}, 10000ms);
  ASSERT_EQ(r.exitCode, 0);
  // An unset PRETTY_NAME prints nothing and still exits with 0, so the exit code alone would let
  // empty texts be compared.
  ASSERT_FALSE(r.output.empty());
  EXPECT_EQ(WindowsVersionName(), r.output);
  std::string name = "before";
  ReadWindowsProductName(name);
  EXPECT_EQ(name, r.output);
  // A reverse search from position 0 can match only at the very start, so this is a prefix test:
  // more text may follow the name.
  EXPECT_EQ(WindowsVersionText().rfind(r.output, 0), 0u);

  TOSVersionInfoEx info;
  ASSERT_TRUE(GetOsVersionInfo(info));
  EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_LINUX);
  EXPECT_GT(info.dwMajorVersion, 2u);
  EXPECT_FALSE(IsTerminalServerSession());
  EXPECT_EQ(GetWorkstationName(), TWorkStationInfo::ComputerName());
}

// Only the path of the running executable yields four numbers. An existing other program, a
// missing file and an empty path all get the same fixed text, so a caller cannot tell these cases
// apart.
TEST(DeviceFactsTest, FileVersionIsKnownForTheRunningProgramOnly) {
  EXPECT_THAT(GetFileVersionText(platform::ExecutablePath()), testing::MatchesRegex("[0-9]+[.][0-9]+[.][0-9]+[.][0-9]+"));
  EXPECT_EQ(GetFileVersionText("/bin/sh"), "Value Not Available");
  EXPECT_EQ(GetFileVersionText("/no/such/file"), "Value Not Available");
  EXPECT_EQ(GetFileVersionText(""), "Value Not Available");
}

// Amounts are bytes divided by 1048576 with one decimal: 1048576 * 5 / 4 is 1.25 and becomes 1.3.
// The last row needs its uint64_t cast, because 3 * 1024 * 1024 * 1048576 does not fit an int.
TEST(DeviceFactsTest, MemoryTexts) {
  struct Case {
    uint64_t bytes;
    const char* english;
    const char* german;
  } cases[] = {
      {0, "0.0 MB", "0,0 MB"},
      {52429, "0.1 MB", "0,1 MB"},  // 0.05 rounds away from zero
      {1048576 * 5 / 4, "1.3 MB", "1,3 MB"},
      {uint64_t(1234) * 1048576 + 1048576 / 2, "1,234.5 MB", "1.234,5 MB"},
      {uint64_t(3) * 1024 * 1024 * 1048576, "3,145,728.0 MB", "3.145.728,0 MB"},
  };
  test::UseTestLocales();
  for (bool german : {false, true}) {
    test::ScopedLocale locale(german ? test::kGermanLocale : test::kEnglishLocale);
    ASSERT_TRUE(locale.ok());
    // The separators come from the global format settings, which do not follow a change of locale
    // by themselves. They are loaded again after each switch.
    platform::LoadGlobalFormatSettings();
    for (const auto& c : cases) EXPECT_EQ(MegabytesText(c.bytes), german ? c.german : c.english) << c.bytes;
    std::string text = "unchanged";
    ProcessMemoryText(text);
    // The amount differs from run to run, so only its shape is checked. The start text cannot
    // match the pattern, which shows that the function wrote a result.
    EXPECT_THAT(text, testing::MatchesRegex("[0-9,.]+[.,][0-9] MB"));
    text = "unchanged";
    FreeMemoryText(text);
    EXPECT_THAT(text, testing::MatchesRegex("[0-9,.]+[.,][0-9] MB"));
  }
  // The last ScopedLocale has ended with the loop, but the settings loaded under it are still in
  // force. Without this call later tests would see German separators.
  platform::LoadGlobalFormatSettings();
}

// The reason text is what separates "not open" from "cannot be known", since both come back as
// false.
TEST(DeviceFactsTest, FirewallAnswersFalseWithTheReason) {
  std::string error;
  EXPECT_FALSE(IsFirewallPortOpen(12007, error));
  EXPECT_EQ(error, "Firewall check not available on this platform");
}

TEST(DeviceFactsTest, TelephonyServiceIsNeverReportedRunning) {
  EXPECT_FALSE(IsServiceRunning("TapiSrv"));
  EnsureServiceRunning("TapiSrv");
  EXPECT_FALSE(IsServiceRunning("TapiSrv"));
}

// Port 7 leads to the slave side of a pseudo-terminal and port 8 to a path that does not exist,
// which gives one port that opens and one that is missing.
class ComPortTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // The slave side can be opened only after both grantpt and unlockpt have succeeded.
    ASSERT_EQ(::grantpt(master_), 0);
    ASSERT_EQ(::unlockpt(master_), 0);
    platform::MapComPort(7, ::ptsname(master_));
    platform::MapComPort(8, tmp_ / "no-such-device");
  }
  void TearDown() override {
    ::close(master_);
    TempEnvTest::TearDown();
  }
  // Stays -1 if SetUp cannot open the terminal. TearDown runs even then, and close(-1) merely
  // fails with EBADF.
  int master_ = -1;
};

TEST_F(ComPortTest, PortsThatOpenAreHeldOrAreMissing) {
  int code = 0;
  std::string text;
  EXPECT_TRUE(ComPortExists(7, code, text));
  EXPECT_TRUE(ComPortAvailable(7));

  // Another program holds the port.
  int holder = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  // A flock lock belongs to the open file, not to the process, so this second open conflicts with
  // the tested code just as another program would.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(ComPortExists(7, code, text));
  EXPECT_EQ(code, EBUSY);
  EXPECT_EQ(text, std::strerror(EBUSY));
  EXPECT_TRUE(ComPortAvailable(7));  // there, only busy
  ::close(holder);
  // Closing the only descriptor of that open dropped the lock, so the port can be taken again.
  EXPECT_TRUE(ComPortExists(7, code, text));

  EXPECT_FALSE(ComPortExists(8, code, text));
  EXPECT_EQ(code, ENOENT);
  EXPECT_EQ(text, std::strerror(ENOENT));
  EXPECT_FALSE(ComPortAvailable(8));
  EXPECT_FALSE(ComPortAvailable(0));
}

}  // namespace
}  // namespace ov::foundation
