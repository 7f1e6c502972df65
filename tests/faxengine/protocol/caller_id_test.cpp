// Caller-ID and distinctive-ring reports of the modem.
#include "faxengine/protocol/caller_id.h"

#include <gtest/gtest.h>

namespace ov::faxengine {
namespace {

TEST(CallerIdReports, InitCommandGetsItsSwitch) {
  EXPECT_EQ(CallerIdInitCommand("AT+VCID"), "AT+VCID=1");
  // A command that already carries its switch must come back unchanged, not with a second one.
  EXPECT_EQ(CallerIdInitCommand("AT+VCID=1"), "AT+VCID=1");
  EXPECT_EQ(CallerIdInitCommand("AT#CID=1"), "AT#CID=1");
}

TEST(CallerIdReports, LinesOfTheModem) {
  // Two spellings count: no blanks around the equals sign, or one on each side. The value loses
  // its trailing blank, and other lines give None with an empty value.
  struct Case {
    const char* line;
    TCallerIdField field;
    const char* value;
  } cases[] = {
      {"NMBR = 5551234", TCallerIdField::Number, "5551234"},
      {"NMBR=0301234567", TCallerIdField::Number, "0301234567"},
      {"NAME=ACME GmbH ", TCallerIdField::Name, "ACME GmbH"},
      {"NAME = O'Brien", TCallerIdField::Name, "O'Brien"},
      {"DATE=1216", TCallerIdField::None, ""},
      {"RING", TCallerIdField::None, ""},
      {"NMBR =5551234", TCallerIdField::None, ""},  // neither form
  };
  for (const auto& c : cases) {
    const TCallerIdLine got = ParseCallerIdLine(c.line);
    EXPECT_EQ(got.Field, c.field) << c.line;
    EXPECT_EQ(got.Value, c.value) << c.line;
  }
}

TEST(CallerIdReports, RingLines) {
  EXPECT_TRUE(IsRingReport("RING"));
  // The modem may put the number on the ring line itself, and that line must still count as a
  // ring.
  EXPECT_TRUE(IsRingReport("RING CID: 5551234"));
  EXPECT_FALSE(IsRingReport("NO CARRIER"));
  EXPECT_EQ(RingCallerIdValue("RING CID: 5551234"), "5551234");
  EXPECT_EQ(RingCallerIdValue("RING"), "");
}

TEST(DistinctiveRing, ComparesThePatternAsANumber) {
  // Two numbers match when they differ by at most 1: 9 accepts 8, 9 and 10 but not 7. Text that is
  // not a number on either side matches nothing. In the last row a wrapping 64-bit subtraction of
  // the largest value from the smallest would give 1 and look like a match, so the result must be
  // false.
  struct Case {
    const char* expected;
    const char* report;
    bool match;
  } cases[] = {
      {"9", "DRON=8", true},
      {"9", "DRON=9", true},
      {"9", "DRON = 9", true},
      {"9", "DRON=10", true},
      {"9", "DRON=7", false},
      {"1", "DRON=12", false},  // a substring test would answer this call
      {"1", "DRON=0", true},
      {"12", "DRON=1", false},
      {"x", "DRON=9", false},
      {"", "DRON=9", false},
      {"9", "DRON=", false},
      {"9", "DRON", false},
      {"9", "DRON=x9", false},
      {" 9 ", "DRON=9", true},
      {"-9223372036854775808", "DRON=-9223372036854775807", true},  // no overflow at the ends
      {"9223372036854775807", "DRON=9223372036854775806", true},
      {"-9223372036854775808", "DRON=9223372036854775807", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchDistinctiveRing(c.expected, c.report), c.match) << c.expected << " / " << c.report;
  EXPECT_TRUE(IsDronReport("DRON=9"));
  EXPECT_FALSE(IsDronReport("RING"));
}

}  // namespace
}  // namespace ov::faxengine
