// The command layer's pure rules: checked settings, reply tests, hang-up
// codes, class detection and the shared text routines.
#include "faxengine/protocol/modem_commands.h"

#include <gtest/gtest.h>

namespace ov::faxengine {
namespace {

// InitClassData hangs the class data on the record and FreeClassData sets the pointer back to
// null. The waits count timer ticks, about 18.2 to the second: 364 is 20 s and 1092 is 60 s.
TEST(ModemCommands, ClassDataStartsWithItsDefaults) {
  TFaxRecord fp;
  InitClassData(fp);
  const TModemClassData& cd = *fp.ClassData;
  EXPECT_TRUE(cd.cToneDial);
  EXPECT_TRUE(cd.cDetectBusy);
  EXPECT_FALSE(cd.cBlindDial);
  EXPECT_EQ(cd.cDialWait, 1092);
  EXPECT_EQ(cd.cMaxFaxBPS, 9600);
  EXPECT_EQ(cd.cCheckCar, '0');
  EXPECT_EQ(cd.cReplyWait, 364);
  EXPECT_EQ(cd.cTransWait, 1092);
  EXPECT_EQ(cd.cDataBuffer.size(), 4096u);
  EXPECT_EQ(cd.cZeroBuffer.size(), 8192u);
  EXPECT_EQ(cd.cDefInit, "ATE0Q0V1X4S0=0S2=43");
  FreeClassData(fp);
  EXPECT_EQ(fp.ClassData, nullptr);
}

// An accepted string is put in upper case, gets "AT" in front if it lacks it, and is cut to 40
// characters: the long row has 42 and loses its final "60". An empty string stays empty and does
// not become "AT".
TEST(ModemCommands, StoresInitStringsAndPrefixesOnlyWithoutControlCharacters) {
  TModemClassData cd;
  struct Case {
    const char* text;
    bool stored;
    const char* result;
  } cases[] = {
      {"e0v1", true, "ATE0V1"},
      {"ATZ", true, "ATZ"},
      {"", true, ""},
      {"at&f&c1&d2s95=47x4m1l2+fclass=1w2s0=0s7=60", true, "AT&F&C1&D2S95=47X4M1L2+FCLASS=1W2S0=0S7="},
      {"ATZ\rATDT0190123", false, ""},
      {"AT\nH", false, ""},
      {"AT\x1b", false, ""},
  };
  for (const auto& c : cases) {
    // The old value is set again for each row to show that a refused string clears the setting
    // instead of leaving the previous one in force.
    cd.cModemInit = "previous";
    EXPECT_EQ(StoreModemInit(cd, c.text), c.stored) << c.text;
    EXPECT_EQ(cd.cModemInit, c.result) << c.text;
  }
  EXPECT_TRUE(StoreDialPrefix(cd, "9,"));
  EXPECT_EQ(cd.cDialPrefix, "9,");
  EXPECT_FALSE(StoreDialPrefix(cd, "9\r+++ATH"));
  EXPECT_EQ(cd.cDialPrefix, "");
}

TEST(ModemCommands, BuildsDialCommandsOfDiallingCharactersOnly) {
  TModemClassData cd;
  StoreDialPrefix(cd, "0W");
  // The brackets, the space and the lower-case w are dropped from the number, while the stored
  // prefix "0W" goes in front of it unchanged.
  EXPECT_EQ(BuildDialCommand(cd, "9,(555) 0100w"), "ATDT0W9,5550100");
  EXPECT_EQ(BuildDialCommand(cd, "123\rATH\nATZ"), "ATDT0W123") << "no line end or command reaches the modem";
  SetToneDial(cd, false);
  EXPECT_EQ(cd.cDialChar, 'P');
  EXPECT_EQ(BuildDialCommand(cd, "1!;@"), "ATDP0W1!;@");
}

// The digit after X works out as 1, plus 1 if the dial tone is awaited, plus 2 if busy is
// detected: blind with busy gives 3, neither gives 2. Both settings share this one digit, so a
// change to either must take the other into account.
TEST(ModemCommands, RewritesTheDialModeDigitOfTheBuiltInInit) {
  struct Case {
    bool blind, busy;
    const char* init;
  } cases[] = {{true, false, "ATE0Q0V1X1S0=0S2=43"},
               {false, false, "ATE0Q0V1X2S0=0S2=43"},
               {true, true, "ATE0Q0V1X3S0=0S2=43"},
               {false, true, "ATE0Q0V1X4S0=0S2=43"}};
  for (const auto& c : cases) {
    TModemClassData cd;
    SetBlindDial(cd, c.blind);
    SetDetectBusy(cd, c.busy);
    EXPECT_EQ(cd.cDefInit, c.init) << c.blind << c.busy;
  }
}

// At most one test holds for a reply. Case counts, so "ok" matches nothing, and "+FCERROR" is not
// an ERROR although it contains the word. CONNECT may be followed by more text, and the hang-up
// keyword is found behind the plus sign.
TEST(ModemCommands, ClassifiesReplies) {
  struct Case {
    const char* reply;
    bool ok, connect, noCarrier, error, fcError, hangup;
  } cases[] = {
      {"OK", true, false, false, false, false, false},
      {"CONNECT 9600", false, true, false, false, false, false},
      {"NO CARRIER", false, false, true, false, false, false},
      {"ERROR", false, false, false, true, false, false},
      {"+FCERROR", false, false, false, false, true, false},
      {"+FHS:A1", false, false, false, false, false, true},
      {"ok", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    TModemClassData cd;
    cd.cHangupKeyword = "FHS";
    cd.cResponse = c.reply;
    EXPECT_EQ(IsOKResponse(cd), c.ok) << c.reply;
    EXPECT_EQ(IsConnectResponse(cd), c.connect) << c.reply;
    EXPECT_EQ(IsNoCarrierResponse(cd), c.noCarrier) << c.reply;
    EXPECT_EQ(IsErrorResponse(cd), c.error) << c.reply;
    EXPECT_EQ(IsFCErrorResponse(cd), c.fcError) << c.reply;
    EXPECT_EQ(IsHangupResponse(cd), c.hangup) << c.reply;
  }
  TModemClassData cd;
  cd.cResponse = "ERROR";
  EXPECT_FALSE(IsHangupResponse(cd)) << "an empty keyword matches nothing";
}

// The code is read after the colon, past any spaces, and from three characters at most, so 1234
// gives 123. Codes with a letter map to 100 and above, clear of the two-digit decimal ones. A
// missing colon, an empty value and unreadable text all give 0, which a caller cannot tell from a
// reported 0.
TEST(ModemCommands, ParsesHangupCodes) {
  struct Case {
    const char* reply;
    int32_t code;
  } cases[] = {{"+FHNG:50", 50}, {"+FHS:A1", 101}, {"+FHS:E0", 102}, {"+FHNG: 0", 0}, {"+FHS: 70", 70},
               {"+FHNG:1234", 123}, {"+FHNG:", 0}, {"FHNG", 0}, {"+FHS:xy", 0}, {"+FHS:F", 100}};
  for (const auto& c : cases) {
    TModemClassData cd;
    cd.cResponse = c.reply;
    EXPECT_EQ(ParseHangupCode(cd), c.code) << c.reply;
  }
}

// Entries must match whole. Splitting "(0,1,2)" at the commas leaves "(0", "1" and "2)", so only
// class 1 is found. With 1.0 on offer class 1 is chosen over class 2, and a list with no known fax
// class gives fcUnknown.
TEST(ModemCommands, DetectsAndChoosesFaxClasses) {
  struct Case {
    const char* reply;
    bool c1, c10, c2, c20, c21;
    TFaxClass choice;
  } cases[] = {
      {"0,1,2,2.0", true, false, true, true, false, fcClass2_0},
      {"0,1,1.0,2", true, true, true, false, false, fcClass1},
      {"(0,1,2)", true, false, false, false, false, fcClass1},
      {"0,1,1.0", true, true, false, false, false, fcClass1},
      {"0,2,2.0,2.1", false, false, true, true, true, fcClass2_1},
      {"+FCLASS: 0, 2", false, false, true, false, false, fcClass2},
      {"0,8", false, false, false, false, false, fcUnknown},
  };
  for (const auto& c : cases) {
    const TFaxClassSupport s = ParseFaxClassList(c.reply);
    EXPECT_EQ(s.Class1, c.c1) << c.reply;
    EXPECT_EQ(s.Class1_0, c.c10) << c.reply;
    EXPECT_EQ(s.Class2, c.c2) << c.reply;
    EXPECT_EQ(s.Class2_0, c.c20) << c.reply;
    EXPECT_EQ(s.Class2_1, c.c21) << c.reply;
    EXPECT_EQ(ChooseFaxClass(s), c.choice) << c.reply;
  }
}

TEST(ModemCommands, CountsRings) {
  TModemClassData cd;
  cd.cResponse = "RING";
  EXPECT_FALSE(CountRing(cd));
  // The word RING is taken off the reply, so the caller's number is left in cResponse, and the
  // line still counts as a ring.
  cd.cResponse = "RING CID: 0301234567";
  EXPECT_TRUE(CountRing(cd));
  EXPECT_EQ(cd.cResponse, "CID: 0301234567");
  EXPECT_EQ(cd.cRingCount, 2);
}

TEST(ModemCommands, TextRoutines) {
  EXPECT_EQ(StripResponsePrefix("  +FCLASS: 0,1  "), "0,1");
  EXPECT_EQ(StripResponsePrefix("S7=60"), "60");
  // Only the first colon ends the prefix; later ones belong to the value.
  EXPECT_EQ(StripResponsePrefix("+FTSI: a:b"), "a:b");
  EXPECT_EQ(StripResponsePrefix("0,1,1.0"), "0,1,1.0");
  EXPECT_EQ(SplitTokens(" a, ,b ,, c", ','), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(SplitTokens("", ',').empty());
  EXPECT_EQ(SkipLeadingChar("0001", '0'), "1");
  // The last character is kept even if it matches, so a number made of zeros does not turn into an
  // empty string.
  EXPECT_EQ(SkipLeadingChar("000", '0'), "0");
  EXPECT_EQ(SkipLeadingChar("", '0'), "");
  EXPECT_EQ(CleanStationID(" \"+49 30 1234567\" "), "+49 30 1234567");
  EXPECT_EQ(CleanStationID("FAX-1 ."), "FAX-1");
  // Each control character becomes one space, so CR LF leaves two. The literal is split because
  // "\x1b1" would be read as a single escape.
  EXPECT_EQ(CleanStationID("\"A\r\nB\x1b" "1\""), "A  B 1");
  EXPECT_EQ(PadText("ab", '*', 4), "ab**");
  EXPECT_EQ(PadText("abcde", '*', 4), "abcde");
  EXPECT_EQ(ReverseBits(0x01), 0x80);
  // 0xB2 is 10110010, which read backwards is 01001101, or 0x4D.
  EXPECT_EQ(ReverseBits(0xB2), 0x4D);
  EXPECT_STREQ(BoolText(true), "True");
  EXPECT_STREQ(YesNoText(false), "No");
  EXPECT_EQ(BinaryText(0x46), "1000110");
  EXPECT_EQ(BinaryText(0), "0");
  // A negative number is shown as a minus sign and its magnitude, not in two's complement.
  EXPECT_EQ(BinaryText(-5), "-101");
}

}  // namespace
}  // namespace ov::faxengine
