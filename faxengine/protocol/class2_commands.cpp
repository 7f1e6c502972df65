// The class 2, 2.0 and 2.1 command table, composed commands and report
// readers (see class2_commands.h).
#include "faxengine/protocol/class2_commands.h"

#include "faxengine/protocol/class1_framing.h"

namespace ov::faxengine {
namespace {

// Supplies the words and parsers with which the class 2, 2.0 and 2.1 sessions talk to the modem.
// BuildClassCommands must run first, because the composed commands take their leading words from
// cCommands. Reports go the other way: their prefix is stripped, then fields are picked by
// position or by first character and become session parameters or a page verdict.
constexpr const char* kClass2Table[kClassCommandCount] = {
    "AT+FCLASS=2", "AT+FMDL?", "AT+FMFR?", "AT+FREV?", "AT+FDIS", "AT+FLID", "AT+FDCC",
    "+FCON",       "+FDIS",    "+FDCS",    "+FTSI",    "+FCSI",   "+FPTS"};
// Both tables follow the order of TClass2Command; an entry out of place would send or expect the
// wrong word.
constexpr const char* kClass20Table[kClassCommandCount] = {
    "AT+FCLASS=2.0", "AT+FMI?", "AT+FMM?", "AT+FMR?", "AT+FIS", "AT+FLI", "AT+FCC",
    "+FCO",          "+FIS",    "+FCS",    "+FTI",    "+FCI",   "+FPS"};

constexpr struct {
  int32_t bps;
  char code;
} kSpeedCodes[] = {{2400, '0'},  {4800, '1'},  {7200, '2'},  {9600, '3'},  {12000, '4'},
                   {14400, '5'}, {16800, '6'}, {19200, '7'}, {21600, '8'}, {24000, '9'},
                   {26400, 'A'}, {28800, 'B'}, {31200, 'C'}, {33600, 'D'}};

// Positions start at 1, so 0 must not be passed. A position past the end gives '\0', which lets
// short reports fall through to defaults.
char CharAt(const std::string& s, std::size_t oneBased) { return oneBased <= s.size() ? s[oneBased - 1] : '\0'; }

}  // namespace

void BuildClassCommands(TModemClassData& cd, bool class20, bool class21, bool v34) {
  const char* const* table = (class20 || class21) ? kClass20Table : kClass2Table;
  // Refills the whole table first, so the single replacements below start from a clean set and
  // nothing of an earlier class remains.
  for (int i = 0; i < kClassCommandCount; ++i) cd.cCommands[static_cast<std::size_t>(i)] = table[i];
  cd.cHangupKeyword = (class20 || class21) ? "FHS" : "FHNG";
  if (class20) return;
  if (class21) {
    cd.cCommands[c2ClassCmd] = "AT+FCLASS=2.1";
    cd.cCommands[c2CapabilityCmd] = "AT+FCC";
    return;
  }
  if (v34) cd.cCommands[c2ConnectReport] = "+F34";
}

char SpeedCodeChar(const TModemClassData& cd) {
  for (const auto& s : kSpeedCodes) {
    if (s.bps == cd.cMaxFaxBPS) return s.code;
  }
  return '3';
}

int32_t SpeedOfCodeChar(char c) {
  for (const auto& s : kSpeedCodes) {
    if (s.code == c) return s.bps;
  }
  return 9600;
}

uint32_t ClassPortBaud(TFaxClass faxClass) { return faxClass == fcClass2_1 ? kClass21Baud : kSessionBaud; }

void caExtractClass2Params(TModemClassData& cd, std::string_view report) {
  std::string s = StripResponsePrefix(report);
  if (CharAt(s, 3) == ',') {
    // Reduces two-digit fields to one digit so that the fixed positions below fit.
    // "01,05,00,02,00,01,00,03" loses the zero after each comma and then its first character,
    // leaving "1,5,0,2,0,1,0,3": fine, 14400, ECM on, scan code 3, and so 18 minimum bytes.
    std::string one;
    for (std::size_t i = 0; i < s.size(); ++i) {
      one += s[i];
      if (s[i] == ',' && i + 1 < s.size() && s[i + 1] == '0') ++i;
    }
    s = one.substr(1);
  }
  cd.cSessionBPS = SpeedOfCodeChar(CharAt(s, 3));
  const char res = CharAt(s, 1);
  cd.cSessionRes = cd.canDoHighRes = res != '\0' && res != '0';
  cd.cSessionWid = cd.cCanDoWide = false;
  const char ec = CharAt(s, 11);
  cd.cSessionECM = ec == '1' || ec == '2';
  const char st = CharAt(s, 15);
  // A missing or unknown digit counts as code 0, no minimum time.
  cd.cScanCode = (st >= '0' && st <= '7') ? static_cast<uint8_t>(st - '0') : 0;
  ComputeMinBytes(cd);
}

std::string LocalIDCommand(const TModemClassData& cd, std::string_view stationID) {
  std::string id;
  for (char c : stationID) {
    // A quote would end the quoted parameter early. The cast keeps characters above 127, which a
    // signed char would make negative.
    if (static_cast<uint8_t>(c) >= 32 && c != '"' && c != 127) id += c;
  }
  return cd.cCommands[c2LocalIDCmd] + "=\"" + id + "\"";
}

std::string CapabilityCommand(const TModemClassData& cd, bool firstPageWide) {
  // With cResC '1', a 14400 limit, a normal-width page and cCheckCar '0', class 2 gives
  // "AT+FDIS=1,5,0,2,0,0,0,0".
  std::string s = cd.cCommands[c2CapabilityCmd] + "=";
  s += cd.cResC;
  s += ',';
  s += SpeedCodeChar(cd);
  s += firstPageWide ? ",1" : ",0";
  s += ",2,0,";
  s += cd.cCheckCar;
  s += ",0,0";
  return s;
}

std::string PostPageCommand(bool morePages) { return morePages ? "AT+FET=0" : "AT+FET=2"; }

std::string PageStatusToken(std::string_view report, TFaxClass faxClass) {
  std::string s = StripResponsePrefix(report);
  if (faxClass == fcClass2_0 || faxClass == fcClass2_1) {
    const std::vector<std::string> pieces = SplitTokens(s, ',');
    if (pieces.empty()) {
      s = SkipLeadingChar(s, '0');
    } else {
      s = pieces[0];
      // "01" becomes "1", while a lone "0" stays and is later judged unexpected.
      if (s.size() > 1 && s[0] == '0') s.erase(0, 1);
    }
  }
  return s;
}

TPageStatus PageStatusOfToken(std::string_view token) {
  // An empty token is mapped to '\0', so it ends as kUnexpected without reading token[0].
  switch (token.empty() ? '\0' : token[0]) {
    case '1':
    case '3': return TPageStatus::kGood;
    case '2': return TPageStatus::kBad;
    case '4':
    case '5': return TPageStatus::kInterrupt;
    default: return TPageStatus::kUnexpected;
  }
}

TPageStatus ParsePageStatus(std::string_view report, TFaxClass faxClass) {
  return PageStatusOfToken(PageStatusToken(report, faxClass));
}

}  // namespace ov::faxengine
