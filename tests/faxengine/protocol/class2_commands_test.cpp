// The class 2 / 2.0 / 2.1 command table, the commands composed from it and
// the reports read into the session parameters.
#include "faxengine/protocol/class2_commands.h"

#include <gtest/gtest.h>

namespace ov::faxengine {
namespace {

// Comparing whole tables also fixes the order of the entries, since other code picks commands by
// index. Class 2.1 holds AT+FCC in two places, the fifth and the seventh, where class 2.0 has
// AT+FIS and AT+FCC.
TEST(Class2Commands, BuildsOneTablePerClass) {
  struct Case {
    const char* name;
    bool c20, c21;
    std::array<std::string, kClassCommandCount> table;
    const char* hangup;
  } cases[] = {
      {"class 2", false, false,
       {"AT+FCLASS=2", "AT+FMDL?", "AT+FMFR?", "AT+FREV?", "AT+FDIS", "AT+FLID", "AT+FDCC", "+FCON", "+FDIS",
        "+FDCS", "+FTSI", "+FCSI", "+FPTS"},
       "FHNG"},
      {"class 2.0", true, false,
       {"AT+FCLASS=2.0", "AT+FMI?", "AT+FMM?", "AT+FMR?", "AT+FIS", "AT+FLI", "AT+FCC", "+FCO", "+FIS", "+FCS",
        "+FTI", "+FCI", "+FPS"},
       "FHS"},
      {"class 2.1", false, true,
       {"AT+FCLASS=2.1", "AT+FMI?", "AT+FMM?", "AT+FMR?", "AT+FCC", "AT+FLI", "AT+FCC", "+FCO", "+FIS", "+FCS",
        "+FTI", "+FCI", "+FPS"},
       "FHS"},
  };
  for (const auto& c : cases) {
    TModemClassData cd;
    BuildClassCommands(cd, c.c20, c.c21, false);
    EXPECT_EQ(cd.cCommands, c.table) << c.name;
    EXPECT_EQ(cd.cHangupKeyword, c.hangup) << c.name;
  }
  TModemClassData cd;
  // The V.34 flag changes the connect report of class 2 and leaves its class command alone.
  BuildClassCommands(cd, false, false, true);
  EXPECT_EQ(cd.cCommands[c2ConnectReport], "+F34");
  EXPECT_EQ(cd.cCommands[c2ClassCmd], "AT+FCLASS=2");
  BuildClassCommands(cd, true, false, true);
  EXPECT_EQ(cd.cCommands[c2ConnectReport], "+FCO") << "class 2.0 wins over V.34";
}

TEST(Class2Commands, ComposesTheSendCommands) {
  TModemClassData cd;
  cd.cMaxFaxBPS = 14400;
  cd.cResC = '1';
  BuildClassCommands(cd, true, false, false);
  // The first field is cResC and the second the digit for cMaxFaxBPS, here '5' for 14400. The
  // second argument of CapabilityCommand sets the third field, which is 1 in the class 2 case
  // below.
  EXPECT_EQ(CapabilityCommand(cd, false), "AT+FIS=1,5,0,2,0,0,0,0");
  EXPECT_EQ(LocalIDCommand(cd, "+49 30 1234567"), "AT+FLI=\"+49 30 1234567\"");
  // The quote, CR and LF are removed, not escaped. If they stayed, the quote would close the
  // string early and the line end would make the modem run "ATH" as a command of its own.
  EXPECT_EQ(LocalIDCommand(cd, "A\"B\r\nATH"), "AT+FLI=\"ABATH\"") << "no quote or line end reaches the modem";
  BuildClassCommands(cd, false, true, false);
  EXPECT_EQ(CapabilityCommand(cd, false), "AT+FCC=1,5,0,2,0,0,0,0");
  BuildClassCommands(cd, false, false, false);
  cd.cMaxFaxBPS = 9600;
  cd.cResC = '0';
  EXPECT_EQ(CapabilityCommand(cd, true), "AT+FDIS=0,3,1,2,0,0,0,0");
  EXPECT_EQ(PostPageCommand(true), "AT+FET=0");
  EXPECT_EQ(PostPageCommand(false), "AT+FET=2");
  EXPECT_EQ(ClassPortBaud(fcClass2_1), 57600u);
  EXPECT_EQ(ClassPortBaud(fcClass2_0), 19200u);
}

TEST(Class2Commands, SpeedDigits) {
  struct {
    int32_t bps;
    // The digit is bps / 2400 - 1 in hexadecimal: 14400 gives 5 and 33600 gives 13, 'D'. Speeds
    // that are not in the table fall back to '3', 9600, and an unknown digit read back gives 9600
    // too.
    char digit;
  } cases[] = {{2400, '0'}, {9600, '3'}, {14400, '5'}, {33600, 'D'}, {2000, '3'}, {0, '3'}};
  for (const auto& c : cases) {
    TModemClassData cd;
    cd.cMaxFaxBPS = c.bps;
    EXPECT_EQ(SpeedCodeChar(cd), c.digit) << c.bps;
  }
  EXPECT_EQ(SpeedOfCodeChar('A'), 26400);
  EXPECT_EQ(SpeedOfCodeChar('Z'), 9600);
}

TEST(Class2Commands, ReadsCapabilityAndParameterReports) {
  struct Case {
    const char* report;
    bool fine;
    int32_t bps;
    bool ecm;
    uint8_t scan;
    int32_t minBytes;
  } cases[] = {
      {"+FCS:01,05,00,02,00,00,00,00", true, 14400, false, 0, 0},
      {"+FDIS:0,3,0,2,0,0,0,0", false, 9600, false, 0, 0},
      {"+FDCS: 1,5,0,2,0,1,0,5", true, 14400, true, 5, 36},
      {"+FIS:0,1,0,2,0,2,0,7", false, 4800, true, 7, 24},
      {"+FCS:0", false, 9600, false, 0, 0},
  };
  for (const auto& c : cases) {
    TModemClassData cd;
    // Both start as true so that the checks below show the call clearing them.
    cd.cSessionWid = cd.cCanDoWide = true;
    caExtractClass2Params(cd, c.report);
    EXPECT_EQ(cd.cSessionRes, c.fine) << c.report;
    EXPECT_EQ(cd.canDoHighRes, c.fine) << c.report;
    EXPECT_EQ(cd.cSessionBPS, c.bps) << c.report;
    EXPECT_EQ(cd.cSessionECM, c.ecm) << c.report;
    EXPECT_EQ(cd.cScanCode, c.scan) << c.report;
    EXPECT_EQ(cd.cMinBytes, c.minBytes) << c.report;
    EXPECT_FALSE(cd.cSessionWid) << "the width field is never read";
    EXPECT_FALSE(cd.cCanDoWide) << c.report;
  }
}

TEST(Class2Commands, ReadsThePageStatus) {
  struct Case {
    const char* report;
    TFaxClass faxClass;
    const char* token;  // the text that holds the status
    TPageStatus status;
  } cases[] = {
      {"+FPS:1,0,0,0,0", fcClass2_0, "1", TPageStatus::kGood},
      {"+FPS:01", fcClass2_1, "1", TPageStatus::kGood},
      {"+FPS:3", fcClass2_0, "3", TPageStatus::kGood},
      {"+FPS:2,0,0", fcClass2_0, "2", TPageStatus::kBad},
      {"+FPS:05,0", fcClass2_1, "5", TPageStatus::kInterrupt},
      {"+FPS:", fcClass2_0, "", TPageStatus::kUnexpected},
      {"+FPTS:2", fcClass2, "2", TPageStatus::kBad},
      {"+FPTS:1,2200,0,0", fcClass2, "1,2200,0,0", TPageStatus::kGood},
      {"+FPTS:4", fcClass2, "4", TPageStatus::kInterrupt},
      {"+FPTS:01", fcClass2, "01", TPageStatus::kUnexpected},  // class 2 reads the whole text
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageStatusToken(c.report, c.faxClass), c.token) << c.report;
    EXPECT_EQ(ParsePageStatus(c.report, c.faxClass), c.status) << c.report;
  }
}

}  // namespace
}  // namespace ov::faxengine
