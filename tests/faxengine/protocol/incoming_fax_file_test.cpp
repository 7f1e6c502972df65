// The incoming fax file: pages as the receiver writes them, class 2 bit
// order, empty files removed, and file errors in the session's numbering.
#include "faxengine/protocol/incoming_fax_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>

#include "faxengine/image/ovx_file.h"
#include "tests/support/temp_dir.h"

namespace ov::test {
namespace {

using namespace ov::faxengine;

class IncomingFaxFileTest : public ::testing::Test {
 protected:
  // Writes `bytes` bytes 0, 1, 2, ... as one page.
  void WritePage(TIncomingFaxFile& f, int page, bool fine, bool wide, int bytes, bool reverse = false) {
    ASSERT_EQ(f.StartPage(fine, wide), 0);
    for (int i = 0; i < bytes; ++i) ASSERT_TRUE(f.AddToBuffer(static_cast<uint8_t>(i), reverse));
    ASSERT_EQ(f.FlushWriteBuffer(), 0);
    ASSERT_EQ(f.WriteReceivedPage(page, "+49 30 1234567"), 0);
  }
  TempDir tmp_;
};

TEST_F(IncomingFaxFileTest, ThreePagesWithLengthsAndFlags) {
  const std::string name = tmp_ / "FAX0001.OVX";
  TIncomingFaxFile f;
  ASSERT_EQ(f.Open(name, ""), 0);
  WritePage(f, 1, true, false, 5000);  // more than one buffer
  WritePage(f, 2, false, false, 10);
  WritePage(f, 3, true, true, 4096);
  EXPECT_EQ(f.PageCount(), 3);
  EXPECT_FALSE(f.Close());
  EXPECT_TRUE(std::filesystem::exists(name));

  TOvxFileHeader h{};
  ASSERT_EQ(ReadOvxFileHeader(name, h), 0);
  EXPECT_EQ(h.PageCount, 3);
  EXPECT_EQ(OvxSenderId(h), "+49 30 1234567");
  const struct { uint32_t length; uint16_t flags; } want[] = {{5000, pfFine}, {10, 0}, {4096, pfFine | pfWide}};
  for (int p = 1; p <= 3; ++p) {
    TOvxPageHeader ph{};
    ASSERT_EQ(ReadOvxPageHeader(name, p, ph), 0) << p;
    EXPECT_EQ(ph.ImgLength, want[p - 1].length) << p;
    EXPECT_EQ(ph.PageFlags, want[p - 1].flags) << p;
  }
  EXPECT_EQ(std::filesystem::file_size(name), 64u + 3 * 16 + 5000 + 10 + 4096);
}

TEST_F(IncomingFaxFileTest, Class2DataIsStoredBitReversed) {
  const std::string name = tmp_ / "c2.ovx";
  TIncomingFaxFile f;
  ASSERT_EQ(f.Open(name, "X"), 0);
  ASSERT_EQ(f.StartPage(false, false), 0);
  const uint8_t sent[] = {0x01, 0x80, 0xB2};
  for (uint8_t b : sent) ASSERT_TRUE(f.AddToBuffer(b, true));
  ASSERT_EQ(f.FlushWriteBuffer(), 0);
  ASSERT_EQ(f.WriteReceivedPage(1, "X"), 0);
  f.Close();
  const std::string bytes = ReadFile(name);
  EXPECT_EQ(bytes.substr(64 + 16), std::string("\x80\x01\x4D", 3));
}

TEST_F(IncomingFaxFileTest, AFileWithoutPageDataIsRemoved) {
  const std::string name = tmp_ / "empty.ovx";
  {
    TIncomingFaxFile f;
    ASSERT_EQ(f.Open(name, "REFUSED"), 0);
    EXPECT_TRUE(std::filesystem::exists(name));
    EXPECT_TRUE(f.Close());
  }
  EXPECT_FALSE(std::filesystem::exists(name));
  // A page header alone is no page data either; the destructor keeps what
  // it finds, Close decides.
  TIncomingFaxFile f;
  ASSERT_EQ(f.Open(name, ""), 0);
  ASSERT_EQ(f.StartPage(true, false), 0);
  EXPECT_TRUE(f.Close());
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST_F(IncomingFaxFileTest, OpenErrorsInTheSessionsNumbering) {
  TIncomingFaxFile f;
  EXPECT_EQ(f.Open(tmp_ / "missing/x.ovx", ""), -3);
  EXPECT_EQ(f.FailedStep(), TIncomingFaxFile::TOpenStep::Rewrite);
  EXPECT_EQ(f.Open("", ""), -2);
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(IoErrorText(101), "Disk Full");
  EXPECT_EQ(IoErrorText(100), "Attempt to read past end of file");
  EXPECT_EQ(IoErrorText(5).rfind("System Error: ", 0), 0u);
}

TEST_F(IncomingFaxFileTest, AFullDiskDuringPageDataIsDiskFull) {
  // The file-size limit stands in for a full disk: writes past it fail with
  // EFBIG (the signal it would raise is ignored for the test).
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 64 + 16 + 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

  const std::string name = tmp_ / "full.ovx";
  TIncomingFaxFile f;
  int32_t failure = 0;
  if (f.Open(name, "") == 0 && f.StartPage(false, false) == 0) {
    for (int i = 0; i < 3 * 4096 && failure == 0; ++i)
      if (!f.AddToBuffer(0x55, false)) failure = f.LastError();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(failure, -101);
  EXPECT_EQ(f.BufferCount(), 0u);
}

}  // namespace
}  // namespace ov::test
