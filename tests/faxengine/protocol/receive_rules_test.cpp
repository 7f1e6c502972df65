// Caller-ID and distinctive-ring reports, the receive state table, the
// training check and the page-data byte rules.
#include <gtest/gtest.h>

#include "faxengine/protocol/caller_id.h"
#include "faxengine/protocol/receive_data_rules.h"
#include "faxengine/protocol/receive_states.h"

namespace ov::faxengine {
namespace {

// Checks the receive side's small decision functions and tables with fixed inputs, without a modem
// or a running session. Single modem lines go to the caller-ID and ring parsers, the state tests
// read the receive state table by ordinal, and the training test fixes its limits. The page-data
// test is the one that carries state from call to call, in the previous byte.
TEST(CallerIdReports, InitCommandGetsItsSwitch) {
  EXPECT_EQ(CallerIdInitCommand("AT+VCID"), "AT+VCID=1");
  // A command that already ends in =1 comes back unchanged, so the switch is not added twice.
  EXPECT_EQ(CallerIdInitCommand("AT+VCID=1"), "AT+VCID=1");
  EXPECT_EQ(CallerIdInitCommand("AT#CID=1"), "AT#CID=1");
}

TEST(CallerIdReports, LinesOfTheModem) {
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
  // The label counts with "=" or " = " after it, and the trailing blank of "ACME GmbH " is cut
  // from the value. A line of another kind gives None with an empty value.
  for (const auto& c : cases) {
    const TCallerIdLine got = ParseCallerIdLine(c.line);
    EXPECT_EQ(got.Field, c.field) << c.line;
    EXPECT_EQ(got.Value, c.value) << c.line;
  }
}

TEST(CallerIdReports, RingLines) {
  EXPECT_TRUE(IsRingReport("RING"));
  EXPECT_TRUE(IsRingReport("RING CID: 5551234"));
  EXPECT_FALSE(IsRingReport("NO CARRIER"));
  EXPECT_EQ(RingCallerIdValue("RING CID: 5551234"), "5551234");
  EXPECT_EQ(RingCallerIdValue("RING"), "");
}

TEST(DistinctiveRing, ComparesThePatternAsANumber) {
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
  // The numbers match when they differ by at most 1: expected 9 takes 8, 9 and 10 but not 7. An
  // empty or non-numeric text on either side gives no match.
  for (const auto& c : cases) EXPECT_EQ(MatchDistinctiveRing(c.expected, c.report), c.match) << c.expected << " / " << c.report;
  EXPECT_TRUE(IsDronReport("DRON=9"));
  EXPECT_FALSE(IsDronReport("RING"));
}

TEST(ReceiveStates, TableFollowsTheEnumeration) {
  // Row i must hold state i; a state added to the enumeration without its row in the same place
  // fails here.
  for (int i = 0; i < kReceiveStateCount; ++i) EXPECT_EQ(kReceiveStates[i].State, i);
  EXPECT_EQ(ReceiveStateName(rfWaiting), "rfWaiting");
  EXPECT_EQ(ReceiveStateName(rf1CollectFrames), "rf1CollectFrames");
  // The three enumerated states here have no name of their own and share the text given for
  // ordinals outside the table.
  for (int s : {int(rf1CollRtry1), int(rf1CollRtry2), int(rf1Timeout), -1, kReceiveStateCount})
    EXPECT_EQ(ReceiveStateName(s), "??Unknown state") << s;
  EXPECT_EQ(ReceiveStateShortName(rf1CollectFrames), "rf1CollFrms");
  EXPECT_EQ(ReceiveStateShortName(rfDone), "rfDone");
  EXPECT_EQ(ReceiveStateLogSubtype(rfNone), 79);
}

TEST(ReceiveStates, WhichStatesWaitForTheModem) {
  std::vector<int> reading;
  for (const auto& s : kReceiveStates)
    if (s.ReadsResponse) reading.push_back(s.State);
  // These are ordinals, so a state inserted into the enumeration shifts the later ones and this
  // list has to follow.
  const std::vector<int> expected = {2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 15, 18, 19, 20, 21, 22, 23, 24, 27, 28, 30, 31, 32, 33, 34};
  EXPECT_EQ(reading, expected);
  for (auto s : {rfInit, rfAnswer, rfStartPage, rf1WritePage, rfComplete, rfAbort})
    EXPECT_EQ(ReceiveStateInfo(s).After, TAfterState::RunAgain) << ReceiveStateName(s);
  // The failure message prints the ordinal, since two of these states would both show as unknown
  // by name.
  for (auto s : {rf1CollRtry1, rf1CollRtry2, rf1CollectTrain, rfDone})
    EXPECT_EQ(ReceiveStateInfo(s).After, TAfterState::Return) << int(s);
}

TEST(TrainingCheck, PercentOfNonZeroBytes) {
  EXPECT_TRUE(TrainingGood(1620, 0));
  // The limit lies between 49 and 50 percent: 49 bad bytes in 100 pass, 50 fail.
  EXPECT_TRUE(TrainingGood(100, 49));
  EXPECT_FALSE(TrainingGood(100, 50));
  EXPECT_FALSE(TrainingGood(100, 60));
  // Nothing arrived before the training timer ran out: failed, not a division by zero.
  EXPECT_FALSE(TrainingGood(0, 0));
  EXPECT_EQ(TrainingPercentBad(0, 0), 100);
  struct { int32_t bps, chars; } speeds[] = {{2400, 405}, {4800, 810}, {7200, 1215}, {9600, 1620}, {12000, 2025}, {14400, 2430}};
  for (auto s : speeds) EXPECT_EQ(MinTrainChars(s.bps, 7), s.chars);
  // A speed outside the table gives back the second argument; the listed speeds above ignore it.
  EXPECT_EQ(MinTrainChars(16800, 7), 7);
}

TEST(PageData, DlePairsAndTheEndMark) {
  // Data bytes with a DLE pair in the middle, then DLE ETX.
  const uint8_t in[] = {0x01, DLE, DLE, 0x02, DLE, ETX, 0x77};
  std::vector<uint8_t> stored;
  uint8_t last = kNoLastByte;
  size_t i = 0;
  for (; i < sizeof in; ++i) {
    // The call updates `last`, which is how a DLE is held until the next byte decides it. Here
    // index 1 is held, index 2 stored as the pair's one byte, index 4 held, and the ETX at index 5
    // ends the page before 0x77 is looked at.
    const TPageByte k = ClassifyPageByte(in[i], last);
    if (k == TPageByte::End) break;
    if (k == TPageByte::Store) stored.push_back(in[i]);
  }
  EXPECT_EQ(i, 5u);
  EXPECT_EQ(stored, (std::vector<uint8_t>{0x01, DLE, 0x02}));
  // A DLE pair is one data byte: the ETX after it is data too.
  last = kNoLastByte;
  EXPECT_EQ(ClassifyPageByte(DLE, last), TPageByte::Hold);
  EXPECT_EQ(ClassifyPageByte(DLE, last), TPageByte::Store);
  EXPECT_EQ(ClassifyPageByte(ETX, last), TPageByte::Store);
}

}  // namespace
}  // namespace ov::faxengine
