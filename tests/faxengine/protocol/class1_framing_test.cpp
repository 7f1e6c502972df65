// Class 1 frames and session parameters without a modem: the DIS/DCS octets
// and the T.30 rate table, fall-back, scan times and frame recognition.
#include "faxengine/protocol/class1_framing.h"

#include <gtest/gtest.h>

#include "faxengine/base/fx_errors.h"

namespace ov::faxengine {
namespace {

// Every test starts on a fresh record. A test sets the fields it needs through cd(), calls the
// framing functions and reads their results back from the same record. Cases that run in a loop
// therefore start from whatever the case before them left behind, unless they set the field again.
class Class1Test : public ::testing::Test {
 protected:
  void SetUp() override {
    afInitSessionData(fp, "OWN ID", nullptr, 0);
    // cd() dereferences fp.ClassData, so it is not used until InitClassData has run.
    InitClassData(fp);
    SetStandardLocalMods(cd());
  }
  TModemClassData& cd() { return *fp.ClassData; }
  // Feeds bytes to the reply collector and returns what the last one completed.
  TReplyKind Feed(const std::string& bytes) {
    // The caller sees the kind for the last byte alone. A reply that ended in the middle of the
    // string would go unnoticed, so each call feeds exactly one reply.
    TReplyKind kind = TReplyKind::kNone;
    for (char c : bytes) kind = caCollectReplyByte(cd(), static_cast<uint8_t>(c));
    return kind;
  }
  // Goes round the reply collector: the frame stands here as it looks after unstuffing, without
  // DLE ETX at its end.
  void SetFrame(const std::string& bytes) { cd().cResponse = bytes; }
  TFaxRecord fp;
};

// Takes ints so that values above 0x7F need no cast at the call, and builds the string byte by
// byte so that a 0x00 inside a frame does not end it, as it would in a C string.
std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// The index must be the fastest speed that both the offer in octet 2 and cMaxFaxBPS allow. 0x6C
// with a limit of 12000 gives index 5; 0x4C with a limit of 14400 gives 4, because V.29 ends at
// 9600. The long code at index 4 is "96" even where V.17 is offered.
TEST_F(Class1Test, ReadsTheSpeedFromADisWithinTheHighestSpeedToOffer) {
  struct Case {
    const char* name;
    uint8_t octet2;
    int32_t maxBPS;
    int32_t index;
    const char* longCode;
  } cases[] = {
      {"V.17 offered, 9600 wanted", 0x6C, 9600, 4, "96"},
      {"V.17 offered, 14400 wanted", 0x6C, 14400, 6, "145"},
      {"V.17 offered, 12000 wanted", 0x6C, 12000, 5, "121"},
      {"V.29 and V.27 ter only", 0x4C, 14400, 4, "96"},
      {"V.29 only", 0x44, 14400, 4, "96"},
      {"V.27 ter only", 0x48, 14400, 2, "48"},
      {"V.33 is not V.17", 0x5C, 14400, 4, "96"},
  };
  for (const auto& c : cases) {
    cd().cMaxFaxBPS = c.maxBPS;
    caExtractClass1Params(fp, true, c.octet2, 0xF9);
    EXPECT_EQ(cd().cBPSIndex, c.index) << c.name;
    EXPECT_EQ(cd().cSessionBPS, SpeedOfIndex(c.index)) << c.name;
    EXPECT_EQ(LongTrainCode(cd()), c.longCode) << c.name;
    EXPECT_TRUE(cd().canDoHighRes) << c.name;
    EXPECT_TRUE(cd().cCanDoWide) << c.name;
  }
  // The low two bits of octet 3 hold the width: 0 (0xF8) is normal, 1 (0xF9) and 2 (0xFA) include
  // wide, 3 (0xFB) counts as not wide. Octet 2 lacks bit 0x40 here, so fine resolution goes too.
  caExtractClass1Params(fp, true, 0x0C, 0xF8);
  EXPECT_FALSE(cd().canDoHighRes);
  EXPECT_FALSE(cd().cCanDoWide);
  caExtractClass1Params(fp, true, 0x0C, 0xFA);
  EXPECT_TRUE(cd().cCanDoWide) << "215, 255 and 303 mm include the wide width";
  caExtractClass1Params(fp, true, 0x0C, 0xFB);
  EXPECT_FALSE(cd().cCanDoWide) << "an invalid width code";
}

// In a DCS the rate bits select one speed, whereas in a DIS they list offers: 0x0C means 7200
// here, but V.29 and V.27 ter up to 9600 in a DIS. Bit 0x20 separates V.17 from the older
// modulations at the same speed, so 0x24 and 0x04 are both index 4 with codes "97" and "96".
TEST_F(Class1Test, ReadsADcsAsTheSpeedAndModulationItSelects) {
  struct Case {
    uint8_t octet2;
    int32_t index;
    bool v17;
    const char* longCode;
    const char* shortCode;
  } cases[] = {
      {0x20, 6, true, "145", "146"}, {0x28, 5, true, "121", "122"},  // 0x28 is V.17 12000, not 14400
      {0x24, 4, true, "97", "98"},   {0x2C, 3, true, "73", "74"},
      {0x04, 4, false, "96", "96"},  {0x0C, 3, false, "72", "72"},
      {0x08, 2, false, "48", "48"},  {0x00, 1, false, "24", "24"},
  };
  for (const auto& c : cases) {
    // Bit 0x02 is present in every octet 2 that BuildOctet2 is expected to return below, and must
    // not disturb the reading of the speed.
    caExtractClass1Params(fp, false, static_cast<uint8_t>(0x02 | c.octet2), 0x88);
    // The cast to int makes a failure print a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(cd().cBPSIndex, c.index) << int(c.octet2);
    EXPECT_EQ(cd().cSessionV17, c.v17) << int(c.octet2);
    EXPECT_EQ(LongTrainCode(cd()), c.longCode) << int(c.octet2);
    EXPECT_EQ(ShortTrainCode(cd()), c.shortCode) << int(c.octet2);
    EXPECT_EQ(DcsRateBits(c.index, c.v17), c.octet2) << "a DCS we build says the same";
  }
  caExtractClass1Params(fp, false, 0x42, 0x89);
  EXPECT_TRUE(cd().cSessionRes);
  EXPECT_TRUE(cd().cSessionWid);
}

TEST_F(Class1Test, BuildsDisAndDcsOctets) {
  // A DCS at 9600, fine, normal width, scan code 5: FF 13 83 00 46 88 00.
  cd().cBPSIndex = 4;
  cd().cSessionV17 = false;
  cd().cResC = '1';
  cd().cScanCode = 5;
  // 0x46 is 0x02, plus 0x40 for fine, plus 0x04 for 9600 without V.17.
  EXPECT_EQ(BuildOctet2(cd(), false), 0x46);
  EXPECT_EQ(BuildOctet3(cd(), false), 0x88);
  // At 14400, scan code 2 (10 ms normal, 5 ms fine), fine.
  cd().cBPSIndex = 6;
  cd().cSessionV17 = true;
  cd().cScanCode = 2;
  EXPECT_EQ(BuildOctet2(cd(), false), 0x62);
  // A DCS names one scan time, the one for the page's resolution. Scan code 2 on a fine page is 5
  // ms, bits 0x10, which gives 0x98; at normal resolution below it is 10 ms, bits 0x20, and with
  // the width bit 0x01 that makes 0xA9.
  EXPECT_EQ(BuildOctet3(cd(), false), 0x98);
  // The same at normal resolution on a wide page: 10 ms, width bit.
  cd().cResC = '0';
  cd().cPageHeader.PageFlags = pfWide;
  EXPECT_EQ(BuildOctet2(cd(), false), 0x22);
  EXPECT_EQ(BuildOctet3(cd(), false), 0xA9);
  // A DIS always offers fine and wide; its rate bits name whole modulations.
  struct {
    int32_t index;
    uint8_t octet2;
  } dis[] = {{1, 0x42}, {2, 0x4A}, {3, 0x4E}, {4, 0x4E}, {5, 0x6E}, {6, 0x6E}};
  for (const auto& c : dis) {
    cd().cBPSIndex = c.index;
    EXPECT_EQ(BuildOctet2(cd(), true), c.octet2) << c.index;
    EXPECT_EQ(BuildOctet3(cd(), true), 0xF9) << c.index;
  }
}

TEST_F(Class1Test, ReadsScanTimesByTheT30Table) {
  struct Case {
    uint8_t bits;
    int32_t normalMs, fineMs;
  } cases[] = {{0x00, 20, 20}, {0x10, 5, 5},   {0x20, 10, 10}, {0x30, 20, 10},
               {0x40, 40, 40}, {0x50, 40, 20}, {0x60, 10, 5},  {0x70, 0, 0}};
  for (const auto& c : cases) {
    // The bits go through the scan code first, because one code holds two times: 0x30 means 20 ms
    // at normal and 10 ms at fine resolution.
    const uint8_t code = ScanCodeOfBits(c.bits);
    EXPECT_EQ(ScanTimeMs(code, false), c.normalMs) << int(c.bits);
    EXPECT_EQ(ScanTimeMs(code, true), c.fineMs) << int(c.bits);
  }
}

TEST_F(Class1Test, ComputesTheMinimumBytesPerRow) {
  struct Case {
    int32_t bps;
    uint8_t code;
    bool fine;
    int32_t minBytes;
  } cases[] = {{9600, 5, false, 24}, {14400, 7, false, 72}, {14400, 6, true, 36}, {2400, 0, false, 0}};
  for (const auto& c : cases) {
    cd().cSessionBPS = c.bps;
    cd().cScanCode = c.code;
    cd().cSessionRes = c.fine;
    ComputeMinBytes(cd());
    EXPECT_EQ(cd().cMinBytes, c.minBytes) << c.bps << " " << int(c.code);
  }
}

TEST_F(Class1Test, FallsBackStepByStepToCommonSpeeds) {
  cd().cMaxFaxBPS = 14400;
  caExtractClass1Params(fp, true, 0x6C, 0xF9);
  ASSERT_EQ(cd().cBPSIndex, 6);
  std::vector<std::string> codes;
  while (caNextBPS(fp)) codes.push_back(LongTrainCode(cd()));
  EXPECT_EQ(codes, (std::vector<std::string>{"121", "96", "72", "48", "24"}));
  // The call that ended the loop found nothing below 2400 and left the index at 0. A further call
  // from there has to fail as well.
  EXPECT_EQ(cd().cBPSIndex, 0);
  EXPECT_FALSE(caNextBPS(fp)) << "no fall-back from 2400";

  // A remote without 12000 goes from 14400 straight to 9600.
  cd().cBPSIndex = 6;
  // The list is indexed like cBPSIndex, so the false at position 5 takes away 12000.
  cd().cRmtMods = {false, true, true, true, true, false, true};
  ASSERT_TRUE(caNextBPS(fp));
  EXPECT_EQ(cd().cBPSIndex, 4);
  EXPECT_EQ(cd().cSessionBPS, 9600);
}

TEST_F(Class1Test, PutsTheStationIDReversedBehindBlanks) {
  EXPECT_EQ(StationIDOctets("123"), std::string(17, ' ') + "321");
  // The cut comes before the reversal: the first 20 characters, "+49 30 1234567890123", are kept
  // and then turned round.
  EXPECT_EQ(StationIDOctets("+49 30 1234567890123456"), "3210987654321 03 94+") << "cut at 20";
  // The training check lasts 1.5 seconds: 2400 / 8 * 1.5 = 450 bytes and 14400 / 8 * 1.5 = 2700. A
  // speed outside the table gets the length for 2400.
  EXPECT_EQ(TrainingCheckLength(2400), 450);
  EXPECT_EQ(TrainingCheckLength(14400), 2700);
  EXPECT_EQ(TrainingCheckLength(12345), 450);
}

TEST_F(Class1Test, RecognisesFramesAndTheirEffects) {
  // DCS from the far end, with garbage before the address.
  SetFrame(Bytes({'x', 'y', 0xFF, 0x13, 0x83, 0x00, 0x62, 0x98, 0x00}));
  TFrameResult r = HandleClass1Frame(fp);
  EXPECT_TRUE(r.last);
  EXPECT_EQ(cd().cLastFCF, 0x83);
  EXPECT_EQ(cd().cBPSIndex, 6);
  EXPECT_EQ(cd().cModCode, "145");
  EXPECT_EQ(fp.aPData->aFaxProgress, fpSessionParams);
  EXPECT_TRUE(cd().cForceStatus);
  EXPECT_TRUE(cd().cResponse.empty()) << "the reply wait was re-armed";

  struct Case {
    uint8_t fcf;
    bool retrain, rejected;
    int32_t code;
  } cases[] = {{0x44, true, false, 0},  {0x4C, true, true, 0}, {0xCC, true, false, 0},
               {0xFA, false, false, ecUnexpectedDCN}, {0xFB, false, false, ecUnexpectedDCN},
               {0x8C, false, false, 0}};
  // All cases share one record, so each result must come from its own frame: the 0x8C after the
  // two DCN frames has to report code 0 again. 0x4C is the one that asks for a retrain and also
  // rejects the page.
  for (const auto& c : cases) {
    SetFrame(Bytes({0xFF, 0x13, c.fcf}));
    r = HandleClass1Frame(fp);
    EXPECT_EQ(r.retrain, c.retrain) << int(c.fcf);
    EXPECT_EQ(r.rejected, c.rejected) << int(c.fcf);
    EXPECT_EQ(r.code, c.code) << int(c.fcf);
  }
  SetFrame(Bytes({0xFF, 0x13, 0x84}));
  HandleClass1Frame(fp);
  EXPECT_TRUE(cd().cGotCFR);

  // A frame of one byte: no FCF, no reaction.
  cd().cLastFCF = 0x55;
  SetFrame(Bytes({0xFF}));
  r = HandleClass1Frame(fp);
  EXPECT_EQ(cd().cLastFCF, 0);
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.retrain);
}

TEST_F(Class1Test, ReadsTheRemoteIDOfCsiAndTsiReversedAndWithoutControlBytes) {
  std::string id = "7654321 03 94+";  // "+49 30 1234567" reversed
  // The ID has 14 characters and is filled up with 6 blanks to the field's 20. Reversing puts the
  // blanks in front, and they are kept.
  std::string frame = Bytes({0xFF, 0x03, 0x40}) + id + std::string(6, ' ');
  SetFrame(frame);
  HandleClass1Frame(fp);
  EXPECT_EQ(fp.aPData->aRemoteID, std::string(6, ' ') + "+49 30 1234567");
  EXPECT_EQ(fp.aPData->aFaxProgress, fpGetRemoteID);

  // Control bytes turn into blanks instead of being dropped, so the ID keeps its 20 characters: CR
  // and LF become the two blanks before "../".
  SetFrame(Bytes({0xFF, 0x03, 0x43}) + "/..\r\n" + std::string(15, 'A'));
  HandleClass1Frame(fp);
  EXPECT_EQ(fp.aPData->aRemoteID, std::string(15, 'A') + "  ../");
}

TEST_F(Class1Test, RefusesADisThatCannotTakeThePage) {
  cd().cPageHeader.PageFlags = pfWide;  // wide
  // The low width bits of 0xF8 are 0, so this remote cannot take the wide page. The progress must
  // not reach fpSessionParams.
  SetFrame(Bytes({0xFF, 0x13, 0x80, 0x00, 0x6C, 0xF8}));
  HandleClass1Frame(fp);
  EXPECT_EQ(fp.aPData->aFaxError, ecFaxWidthNotSupported);
  EXPECT_NE(fp.aPData->aFaxProgress, fpSessionParams);

  cd().cPageHeader.PageFlags = pfFine;
  cd().cResC = '1';
  // Cleared by hand so that the next error can only come from the next frame.
  fp.aPData->aFaxError = 0;
  SetFrame(Bytes({0xFF, 0x13, 0x80, 0x00, 0x0C, 0xF9}));
  HandleClass1Frame(fp);
  EXPECT_EQ(fp.aPData->aFaxError, ecFaxResolutionNotSupported);

  fp.aPData->aFaxError = 0;
  // Differs from the refused frame by bit 0x40, the fine resolution that the page needs.
  SetFrame(Bytes({0xFF, 0x13, 0x80, 0x00, 0x4C, 0xF9}));
  HandleClass1Frame(fp);
  EXPECT_EQ(fp.aPData->aFaxError, 0);
  EXPECT_EQ(fp.aPData->aFaxProgress, fpSessionParams);
}

TEST_F(Class1Test, CollectsStuffedFramesWithLineEndsInsideThem) {
  // CONNECT, then a TSI whose ID holds CR LF and a DLE (sent doubled), its
  // two check octets (one of them DLE), and OK.
  EXPECT_EQ(Feed("\r\nCONNECT\r\n"), TReplyKind::kLine);
  EXPECT_EQ(cd().cResponse, "CONNECT");
  // The ID field is exactly 20 octets after unstuffing: five for "AB", CR, LF and "C", one DLE,
  // "D" and 13 nines. CR LF must not end the reply here as it does for a text line; DLE ETX does.
  const std::string tsi = Bytes({0xFF, 0x03, 0x43}) + "AB\r\nC" + Bytes({0x10, 0x10}) + "D" + std::string(13, '9') +
                          Bytes({0x10, 0x10, 0x7E, 0x10, 0x03});
  EXPECT_EQ(Feed(tsi), TReplyKind::kFrame);
  EXPECT_EQ(cd().cResponse,
            Bytes({0xFF, 0x03, 0x43}) + "AB\r\nC" + Bytes({0x10}) + "D" + std::string(13, '9') + Bytes({0x10, 0x7E}));
  HandleClass1Frame(fp);
  // The two check octets are still in cResponse but do not get into the ID. The DLE, LF and CR
  // each show as a blank.
  EXPECT_EQ(fp.aPData->aRemoteID, std::string(13, '9') + "D C  BA");
  EXPECT_EQ(Feed("\r\nOK\r\n"), TReplyKind::kLine);
  EXPECT_EQ(cd().cResponse, "OK");
  // DLE SUB stands for two DLEs; a DLE ETX outside a frame ends one too.
  EXPECT_EQ(Feed(Bytes({0xFF, 0x13, 0x10, 0x1A, 0x10, 0x03})), TReplyKind::kFrame);
  EXPECT_EQ(cd().cResponse, Bytes({0xFF, 0x13, 0x10, 0x10}));
  // The last frame was not passed to the handler, so its bytes were still in cResponse; the next
  // reply must replace them, not add to them.
  EXPECT_EQ(Feed(Bytes({'z', 0x10, 0x03})), TReplyKind::kFrame);
  EXPECT_EQ(cd().cResponse, "z");
}

}  // namespace
}  // namespace ov::faxengine
