// The byte trace and the dispatch log: their rings and their text files.
#include <gtest/gtest.h>

#include <functional>

#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"
#include "platform/clock.h"
#include "platform/messages.h"
#include "tests/faxengine/serial/fake_device.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

// Waits by pumping messages, not by sleeping; false means the time ran out first.
bool WaitFor(const std::function<bool()>& pred, uint32_t ms = 5000) { return platform::PumpMessagesUntil(pred, ms); }

class TraceAndLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d.Open(), 0);
    d.SetDeviceName("COM7");
  }
  // Received bytes as a reader takes them (which is when the trace sees them).
  void Receive(const std::string& bytes) {
    size_t before = d.InputCount();
    d.Feed(bytes);
    // All bytes must have arrived before the reads begin, or ReadByte could find the input empty.
    ASSERT_TRUE(WaitFor([&] { return d.InputCount() == before + bytes.size(); }));
    uint8_t b;
    for (size_t i = 0; i < bytes.size(); ++i) ASSERT_EQ(d.ReadByte(b), 0);
  }
  // Dumping also ends the trace, so a test must call InitTracing again before it looks a second
  // time.
  std::string Trace(bool inHex, bool allHex = false) {
    EXPECT_EQ(d.DumpTrace(file, inHex, allHex), 0);
    return test::ReadFile(file);
  }
  std::string LogLines(bool inHex = true, bool allHex = false) {
    EXPECT_EQ(d.DumpDispatchLog(file, inHex, allHex), 0);
    std::string text = test::ReadFile(file);
    size_t body = text.find("---------\r\n");  // end of the heading lines
    // The marker is nine dashes and a line end, 11 characters. It matches only the last column of
    // the dashed line, as the other columns are followed by spaces.
    return body == std::string::npos ? text : text.substr(body + 11);
  }

  test::TempDir dir;
  // Built from dir, which therefore has to be declared first.
  std::string file = dir / "out.txt";
  FakeDevice d;
};

// With no entries the dump still returns 0 and still ends the trace and the log, but it must not
// create, empty or rewrite the file.
TEST_F(TraceAndLog, DumpingNothingLeavesTheFileAlone) {
  test::WriteFile(file, "earlier");
  ASSERT_EQ(d.InitTracing(100), 0);
  EXPECT_EQ(d.DumpTrace(file, true, false), 0);
  ASSERT_EQ(d.InitLogging(1000), 0);
  EXPECT_EQ(d.DumpDispatchLog(file, true, false), 0);
  EXPECT_EQ(test::ReadFile(file), "earlier");
  EXPECT_FALSE(d.Tracing());
  EXPECT_FALSE(d.Logging());
}

// Received and sent bytes go to separate sections. A space stays plain in decimal but becomes [20]
// in hex, and allHex puts printable characters in brackets too.
TEST_F(TraceAndLog, TraceSectionsAndItems) {
  struct Case {
    const char* name;
    bool inHex, allHex;
    const char* expected;
  } cases[] = {
      {"decimal", false, false, "Receive: \r\nOK[13][10] A\r\n\r\nTransmit: \r\nAT[13]"},
      {"hex", true, false, "Receive: \r\nOK[0D][0A][20]A\r\n\r\nTransmit: \r\nAT[0D]"},
      {"all hex", true, true, "Receive: \r\n[4F][4B][0D][0A][20][41]\r\n\r\nTransmit: \r\n[41][54][0D]"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(d.InitTracing(100), 0);
    Receive("OK\r\n A");
    ASSERT_EQ(d.WriteText("AT\r"), 0);
    EXPECT_EQ(Trace(c.inHex, c.allHex), c.expected) << c.name;
    EXPECT_FALSE(d.Tracing()) << "a dump ends the trace";
  }
}

// The ring holds 4 entries, so after ten bytes only the last four are left. A size above
// kMaxTraceSize is refused.
TEST_F(TraceAndLog, AFullTraceKeepsTheNewestEntries) {
  ASSERT_EQ(d.InitTracing(4), 0);
  Receive("0123456789");
  EXPECT_EQ(Trace(true), "Receive: \r\n6789");
  EXPECT_EQ(d.InitTracing(kMaxTraceSize + 1), ecBadArgument);
}

TEST_F(TraceAndLog, TraceLinesBreakAfter108Columns) {
  ASSERT_EQ(d.InitTracing(1000), 0);
  Receive(std::string(30, '\x01'));  // items of 4 columns: 27 to a line
  std::string text = Trace(true);
  // 27 items of 4 columns fill the 108 exactly, which leaves 30 - 27 = 3 items for the second
  // line.
  std::string line(27 * 4, ' ');
  for (int i = 0; i < 27; ++i) line.replace(static_cast<size_t>(i) * 4, 4, "[01]");
  EXPECT_EQ(text, "Receive: \r\n" + line + "\r\n[01][01][01]");
}

TEST_F(TraceAndLog, ATextLineAtItsTime) {
  // The clock comes before the device and its log, so that entry times count from the fake clock.
  // The fixture's device was already opened without it.
  platform::FakeClock clock;
  FakeDevice timed;
  ASSERT_EQ(timed.Open(), 0);
  ASSERT_EQ(timed.InitLogging(10000), 0);
  clock.Advance(12345);
  timed.AddLogText("Hello");
  // Takes back the 12345 ms already advanced, so the second entry falls exactly 10000000 ms after
  // the log began.
  clock.Set(clock.Now() + 10000000 - 12345);
  timed.AddLogText("Later");
  ASSERT_EQ(timed.DumpDispatchLog(file, true, false), 0);
  std::string text = test::ReadFile(file);
  EXPECT_NE(text.find("\r\n0012.345  User                    00000000  Hello\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\n1000.0000  User                    00000000  Later\r\n"), std::string::npos) << text;
  timed.CloseDevice();
}

TEST_F(TraceAndLog, LongDataContinuesUnderTheDataColumn) {
  ASSERT_EQ(d.InitLogging(10000), 0);
  d.BlockWrites(false);
  ASSERT_EQ(d.WriteBlock(std::string(100, '\x02').data(), 100), 0);
  std::string lines = LogLines();
  // 44 columns of prefix; an item that brings the column to 109 goes to the
  // next line: 15 items of 4 columns to a line.
  std::string first = lines.substr(0, lines.find("\r\n"));
  // The first 8 characters are the time, which varies here, so the comparison starts after them; 8
  // + 36 gives the 44 columns of prefix. The data column is the byte count in hex, 0x64 = 100.
  EXPECT_EQ(first.substr(8, 36), "  Dispatch  WriteCom      00000064  ") << first;
  EXPECT_EQ(first.size(), 44u + 15 * 4);
  std::string items10;
  for (int i = 0; i < 10; ++i) items10 += "[02]";
  std::string last = "\r\n" + std::string(44, ' ') + items10 + "\r\n";
  // Guards the unsigned subtraction below, which would wrap round if the log were shorter than the
  // expected tail.
  ASSERT_GE(lines.size(), last.size());
  EXPECT_EQ(lines.substr(lines.size() - last.size()), last) << "100 = 6 x 15 + 10";
}

TEST_F(TraceAndLog, TriggerEntriesNameStatusTypes) {
  ASSERT_EQ(d.InitLogging(10000), 0);
  int32_t h = d.AddStatusTrigger(stOutBuffFree);
  d.RemoveTrigger(h);
  int32_t t = d.AddTimerTrigger();
  d.SetTimerTrigger(t, 0, false);
  std::string lines = LogLines();
  // The searches leave out the time column, because this test runs without a fake clock.
  EXPECT_NE(lines.find("TrigAllc  Status        0000000B  (Output buffer free)\r\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("TrigDisp  Status        0000000B  (Output buffer free)\r\n"), std::string::npos);
  EXPECT_NE(lines.find("TrigAllc  Timer         00000010  \r\n"), std::string::npos);
  EXPECT_NE(lines.find("TrDatChg  Timer         00000010  Deactivated\r\n"), std::string::npos);
}

TEST_F(TraceAndLog, AFullLogDropsWholeEntriesAndRefusesOnesThatCannotFit) {
  // Two entries take 88 of the 100 bytes. The third would make 132, so the oldest is dropped
  // whole. The 200-byte text can never fit and is turned away without pushing out the two that are
  // there.
  ASSERT_EQ(d.InitLogging(100), 0);  // an entry of 30 text bytes takes 44
  d.AddLogText(std::string(30, 'a'));
  d.AddLogText(std::string(30, 'b'));
  d.AddLogText(std::string(30, 'c'));
  d.AddLogText(std::string(200, 'x'));  // larger than the whole log
  std::string lines = LogLines();
  // Searching for a single letter works only because LogLines cuts off the headings, which contain
  // an 'a' themselves.
  EXPECT_EQ(lines.find('a'), std::string::npos);
  EXPECT_NE(lines.find(std::string(30, 'b')), std::string::npos);
  EXPECT_NE(lines.find(std::string(30, 'c') + "\r\n"), std::string::npos);
  EXPECT_EQ(lines.find('x'), std::string::npos);
}

// Text from AddLogText is a message and not line data, so allHex does not put its characters in
// brackets.
TEST_F(TraceAndLog, UserTextStaysPlainInAllHex) {
  ASSERT_EQ(d.InitLogging(1000), 0);
  d.AddLogText("AT OK");
  EXPECT_NE(LogLines(true, true).find("00000000  AT OK\r\n"), std::string::npos);
}

TEST(DispatchLogFile, OneShortExchange) {
  test::TempDir dir;
  platform::FakeClock clock;
  FakeDevice d;
  ASSERT_EQ(d.Open(), 0);
  d.SetDeviceName("COM7");
  ASSERT_EQ(d.InitLogging(10000), 0);
  clock.Advance(1500);
  d.AddLogText("Init");
  // The steps add up to the times expected below: 1500, then 2000, then 2500 ms after the log
  // began.
  clock.Advance(500);
  ASSERT_EQ(d.WriteText("AT\r"), 0);
  clock.Advance(500);
  d.Feed("\r\nOK\r\n");
  // The bytes are logged once they reach the input buffer, so nobody has to read them, unlike in
  // the trace. The fake clock stands still meanwhile, which keeps the entry at 0002.500.
  ASSERT_TRUE(WaitFor([&] { return d.InputCount() == 6; }));
  ASSERT_EQ(d.DumpDispatchLog(dir / "FXENG.LOG", true, false), 0);
  // The whole file is compared, headings included. The system line depends on the machine, so it
  // is built from OperatingSystemText(), cut to 80 characters.
  EXPECT_EQ(test::ReadFile(dir / "FXENG.LOG"),
            "FXENG v3.06\r\n"
            "Compiler : Unknown\r\n"
            "Operating System : " + OperatingSystemText().substr(0, 80) + "\r\n"
            "Super G3 Supported\r\n"
            "Device: COM7\r\n"
            "Time      Type      SubType       Data      OtherData\r\n"
            "--------  --------  ------------  --------  ---------\r\n"
            "0001.500  User                    00000000  Init\r\n"
            "0002.000  Dispatch  WriteCom      00000003  AT[0D]\r\n"
            "0002.500  Dispatch  ReadCom       00000006  [0D][0A]OK[0D][0A]\r\n");
  EXPECT_FALSE(d.Logging());
  d.CloseDevice();
}

}  // namespace
}  // namespace ov::faxengine
