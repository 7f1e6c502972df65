// The modem-class data, the checked settings that reach modem commands, the
// reply tests and collector, class detection and the shared text routines
// (see modem_commands.h).
#include "faxengine/protocol/modem_commands.h"

#include <algorithm>
#include <cctype>

#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_utils.h"
#include "platform/messages.h"

namespace ov::faxengine {
namespace {

// An empty `what` matches nothing. find() would report a match at position 0 for it, so without
// this test an unset cHangupKeyword would make every reply look like a hang-up.
bool Contains(std::string_view text, std::string_view what) {
  return !what.empty() && text.find(what) != std::string_view::npos;
}

// The casts matter where char is signed: without them, bytes from 0x80 up would be negative and
// count as control characters.
bool HasControlChar(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<uint8_t>(c) < 32 || static_cast<uint8_t>(c) == 127; });
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The "X" digit of the built-in init: 1 blind without busy detection, 2
// neither, 3 blind with busy detection, 4 busy detection only.
void RewriteDialMode(TModemClassData& cd) {
  // Both settings feed one digit, so each setter calls this after storing its own flag.
  const char digit = cd.cBlindDial ? (cd.cDetectBusy ? '3' : '1') : (cd.cDetectBusy ? '4' : '2');
  // Only the character after the first 'X' is replaced. With the default init, turning blind
  // dialling on while busy detection is on turns X4 into X3. An init without an 'X', or with one
  // at its very end, stays as it is.
  const std::size_t x = cd.cDefInit.find('X');
  if (x != std::string::npos && x + 1 < cd.cDefInit.size()) cd.cDefInit[x + 1] = digit;
}

}  // namespace

// ---------------------------------------------------------------------------
// Class data

void InitClassData(TFaxRecord& fp) {
  fp.ClassData = std::make_unique<TModemClassData>();
  fp.ClassData->cDataBuffer.assign(kDataBufferSize, 0);
  fp.ClassData->cZeroBuffer.assign(kZeroBufferSize, 0);
}

void FreeClassData(TFaxRecord& fp) {
  afEndCalls(fp);
  fp.ClassData.reset();
}

// ---------------------------------------------------------------------------
// Settings

bool StoreModemInit(TModemClassData& cd, std::string_view text) {
  // Cleared before the check, so a refused text never leaves the earlier init in force.
  cd.cModemInit.clear();
  if (HasControlChar(text)) return false;
  std::string s;
  for (char c : text) s += UpperAscii(c);
  if (s.empty()) return true;
  // Runs after the upper-casing, so "ate0" is recognised and stays "ATE0", while "e0" becomes
  // "ATE0".
  if (s.rfind("AT", 0) != 0) s = "AT" + s;
  // The cut comes after the prefix is added, so the limit of 40 includes the "AT".
  if (s.size() > kInitLength) s.resize(kInitLength);
  cd.cModemInit = s;
  return true;
}

bool StoreDialPrefix(TModemClassData& cd, std::string_view text) {
  cd.cDialPrefix.clear();
  if (HasControlChar(text)) return false;
  cd.cDialPrefix = std::string(text.substr(0, kPhoneNumLength));
  return true;
}

// Characters outside the set are dropped, not refused: "0W 12-34" gives "0W1234". The test is
// case-sensitive, so a lower-case 'w' is dropped too.
std::string DialStringChars(std::string_view number) {
  std::string out;
  for (char c : number) {
    if ((c >= '0' && c <= '9') || c == '!' || c == ',' || c == ';' || c == '@' || c == 'W') out += c;
  }
  return out;
}

// With tone dialling, prefix "9," and number "12-34" the result is "ATDT9,1234". Only the number
// is filtered here; the prefix had its control characters refused in StoreDialPrefix.
std::string BuildDialCommand(const TModemClassData& cd, std::string_view number) {
  return std::string("ATD") + cd.cDialChar + cd.cDialPrefix + DialStringChars(number);
}

void SetToneDial(TModemClassData& cd, bool on) {
  cd.cToneDial = on;
  cd.cDialChar = on ? 'T' : 'P';
}

void SetBlindDial(TModemClassData& cd, bool on) {
  cd.cBlindDial = on;
  RewriteDialMode(cd);
}

void SetDetectBusy(TModemClassData& cd, bool on) {
  cd.cDetectBusy = on;
  RewriteDialMode(cd);
}

// ---------------------------------------------------------------------------
// Reply tests

bool IsOKResponse(const TModemClassData& cd) { return Contains(cd.cResponse, "OK"); }
bool IsConnectResponse(const TModemClassData& cd) { return Contains(cd.cResponse, "CONNECT"); }
// Matching only the tail of the word still recognises a reply whose first characters were lost.
bool IsNoCarrierResponse(const TModemClassData& cd) { return Contains(cd.cResponse, "RRIER"); }
// "FCERROR" contains "ERROR", so it has to be ruled out for the two tests to stay distinct.
bool IsErrorResponse(const TModemClassData& cd) {
  return Contains(cd.cResponse, "ERROR") && !Contains(cd.cResponse, "FCERROR");
}
bool IsFCErrorResponse(const TModemClassData& cd) { return Contains(cd.cResponse, "FCERROR"); }
bool IsHangupResponse(const TModemClassData& cd) { return Contains(cd.cResponse, cd.cHangupKeyword); }

// The count goes up even when "RING" is not found, so the caller decides beforehand that this
// reply is a ring. Only the first "RING" is removed; text left over, such as caller details on the
// same line, gives true.
bool CountRing(TModemClassData& cd) {
  const std::size_t at = cd.cResponse.find("RING");
  if (at != std::string::npos) cd.cResponse.erase(at, 4);
  ++cd.cRingCount;
  cd.cResponse = TrimText(cd.cResponse);
  return !cd.cResponse.empty();
}

int32_t ParseHangupCode(const TModemClassData& cd) {
  const std::size_t colon = cd.cResponse.find(':');
  if (colon == std::string::npos) return 0;
  // Three characters leave room for a blank and a two-character code: ": 25" gives 25.
  std::string code = TrimText(std::string_view(cd.cResponse).substr(colon + 1, 3));
  if (code.empty()) return 0;
  // Mapped before the letter test, so "E0" ends up as 102.
  if (code == "E0") code = "A2";
  // The letter itself does not enter the result: "B7" and "C7" both give 107. A letter with no
  // digit after it gives 100.
  if (code[0] >= 'A' && code[0] <= 'F') {
    const char d = code.size() > 1 ? code[1] : '0';
    return 100 + ((d >= '0' && d <= '9') ? d - '0' : 0);
  }
  int value = 0;
  return platform::TryStrToInt(code, value) ? value : 0;
}

// ---------------------------------------------------------------------------
// Reply collection

void ResetReply(TModemClassData& cd) {
  cd.cResponse.clear();
  cd.cLineEndPos = 0;
  cd.cFrameEndPos = 0;
  cd.cReplyMode = TReplyMode::kLine;
  cd.cReplyDone = false;
}

TReplyKind caCollectReplyByte(TModemClassData& cd, uint8_t b) {
  // The reset is put off until the next byte arrives, so callers can read cResponse after a reply
  // completes. They must be done with it before feeding more bytes.
  if (cd.cReplyDone) ResetReply(cd);
  const char c = static_cast<char>(b);
  switch (cd.cReplyMode) {
    case TReplyMode::kFrame:
      // A DLE is held back rather than stored, because only the byte after it tells whether it is
      // data or the start of the end mark.
      if (b == DLE) {
        cd.cReplyMode = TReplyMode::kFrameDle;
      } else if (cd.cResponse.size() < kMaxFrameLength) {
        // Octets beyond the limit are dropped, but scanning goes on so that the end of the frame
        // is still found.
        cd.cResponse += c;
      }
      return TReplyKind::kNone;
    case TReplyMode::kFrameDle:
      cd.cReplyMode = TReplyMode::kFrame;
      if (b == ETX) {
        cd.cReplyDone = true;
        return TReplyKind::kFrame;
      }
      // This line adds the first DLE for both pairs and the next adds the second for DLE SUB. The
      // size is tested again there because the first may have filled the frame: at 255 octets, DLE
      // SUB adds only one.
      if (cd.cResponse.size() < kMaxFrameLength && (b == DLE || b == SUB)) cd.cResponse += static_cast<char>(DLE);
      if (cd.cResponse.size() < kMaxFrameLength && b == SUB) cd.cResponse += static_cast<char>(DLE);
      return TReplyKind::kNone;  // any other pair is no data
    case TReplyMode::kLine:
      break;
  }
  if (b == 0xFF) {
    cd.cReplyMode = TReplyMode::kFrame;
    cd.cResponse += c;
    // Clearing both matchers keeps a CR or DLE seen before the frame from pairing with a later
    // byte.
    cd.cLineEndPos = cd.cFrameEndPos = 0;
    return TReplyKind::kNone;
  }
  if (cd.cFrameEndPos == 1 && b == ETX) {
    cd.cFrameEndPos = 0;
    cd.cReplyDone = true;
    return TReplyKind::kFrame;
  }
  // Updated before the line test, so any byte other than DLE breaks a DLE ETX match in progress.
  cd.cFrameEndPos = b == DLE ? 1 : 0;
  // The CR was already stored as an ordinary character and the trim removes it. For CR LF "OK" CR
  // LF, the first pair leaves an empty text and reports nothing; the second completes "OK".
  if (cd.cLineEndPos == 1 && b == '\n') {
    cd.cLineEndPos = 0;
    cd.cResponse = TrimText(cd.cResponse);
    if (cd.cResponse.empty()) return TReplyKind::kNone;
    cd.cReplyDone = true;
    return TReplyKind::kLine;
  }
  cd.cLineEndPos = b == '\r' ? 1 : 0;
  if (b == DLE) return TReplyKind::kNone;
  cd.cResponse += c;
  // A line loses its oldest characters, unlike a frame, which keeps its first ones.
  if (cd.cResponse.size() > kResponseLength) cd.cResponse.erase(0, cd.cResponse.size() - kResponseLength);
  return TReplyKind::kNone;
}

// ---------------------------------------------------------------------------
// Class detection

TFaxClassSupport ParseFaxClassList(std::string_view reply) {
  TFaxClassSupport s;
  // The tokens are independent flags: "+FCLASS: 0,1,2.0" sets Class1 and Class2_0, and the "0"
  // sets nothing.
  for (const std::string& t : SplitTokens(StripResponsePrefix(reply), ',')) {
    if (t == "1" || t == "1.0") s.Class1 = true;
    if (t == "1.0") s.Class1_0 = true;
    if (t == "2") s.Class2 = true;
    if (t == "2.0") s.Class2_0 = true;
    if (t == "2.1") s.Class2_1 = true;
  }
  return s;
}

TFaxClass ChooseFaxClass(const TFaxClassSupport& c) {
  if (c.Class2_1) return fcClass2_1;
  // Class 1 has two ranks. An offer of 1.0 and 2 gives fcClass1, but a plain 1 with 2 gives
  // fcClass2.
  if (c.Class1_0) return fcClass1;
  if (c.Class2_0) return fcClass2_0;
  if (c.Class2) return fcClass2;
  if (c.Class1) return fcClass1;
  return fcUnknown;
}

// ---------------------------------------------------------------------------
// Commands and replies on the port

namespace {

int32_t PutLine(TFaxRecord& fp, std::string_view text) {
  // A CR inside the text would end the command early and make the modem read the rest as another
  // one.
  if (HasControlChar(text)) {
    afLog(fp, "Command refused: it holds a control character");
    return ecBadArgument;
  }
  int32_t r = PutModemChars(fp, text);
  if (r == 0) r = fp.aPData->aPort->WriteByte('\r');
  // Reached only when the text and the CR were both accepted, so a failed put leaves the earlier
  // reply and timers untouched.
  if (r == 0) PrepareForReply(fp, true, true);
  return r;
}

// Reads one line for ExecModemCommand: true with the line, false when the
// reply timer ran out first.
bool ReadCommandLine(TFaxRecord& fp, std::string& line) {
  TModemClassData& cd = *fp.ClassData;
  line.clear();
  while (true) {
    // The line is appended to, not restarted, so a reply that arrives in pieces builds up over
    // several passes.
    if (caAddReceivedCmd(fp, line)) return true;
    // The timer is not restarted for each line: one cReplyWait covers the echo, the blank lines
    // and the reply together.
    if (TimerExpired(cd.cReplyTimer)) return false;
    // Nothing waits: serve one window message, then give the port a moment.
    if (PumpOneMessage() == 0) {
      fp.aPData->aPort->YieldDevice();
      DelayMs(2);
    }
  }
}

}  // namespace

void PauseMs(const TFaxRecord& fp, uint32_t ms) {
  if (ms == 0) return;
  afLogF(fp, "Delay[%d]", {ms});
  DelayMs(ms);
}

int32_t PutModemChars(TFaxRecord& fp, std::string_view text) {
  TFxBaseDispatcher* port = fp.aPData->aPort;
  // With a pause of 0 the text goes out as one block. The loop below serves a non-zero
  // kCharPauseMs and stops at the first failed byte, leaving the earlier ones sent.
  if (kCharPauseMs == 0) return port->WriteBlock(text.data(), static_cast<uint32_t>(text.size()));
  for (char c : text) {
    DelayMs(kCharPauseMs);
    if (int32_t r = port->WriteByte(static_cast<uint8_t>(c)); r != 0) return r;
  }
  return 0;
}

int32_t PutModemCommand(TFaxRecord& fp, std::string_view text) {
  PauseMs(fp, kModemCommandPauseMs);
  return PutLine(fp, text);
}

int32_t PutFaxCommand(TFaxRecord& fp, std::string_view text) {
  LogTimeStamp(fp);
  PauseMs(fp, kFaxCommandPauseMs);
  return PutLine(fp, text);
}

int32_t PutCarrierCommand(TFaxRecord& fp, std::string_view text) {
  LogTimeStamp(fp);
  return PutLine(fp, text);
}

int32_t caPutFrameR(TFaxRecord& fp) {
  afLog(fp, "caPutFrameR");
  return PutFaxCommand(fp, "AT+FRH=3");
}

int32_t caPutFrameT(TFaxRecord& fp) {
  afLog(fp, "caPutFrameT");
  return PutFaxCommand(fp, "AT+FTH=3");
}

void LogTimeStamp(const TFaxRecord& fp) {
  if (afLogging(fp)) afLog(fp, "Time Stamp: " + platform::FormatDateTime("hh:nn:ss.zzz", platform::Now()));
}

void PrepareForReply(TFaxRecord& fp, bool arm, bool restartTimer) {
  TModemClassData& cd = *fp.ClassData;
  ResetReply(cd);
  const TFaxSessionData& d = *fp.aPData;
  // Without a port or a trigger this step is skipped, while the collector is still reset and
  // cReplyTimer can still be restarted.
  if (d.aPort && d.aTimeoutTrigger > 0) d.aPort->SetTimerTrigger(d.aTimeoutTrigger, cd.cReplyWait, arm);
  if (restartTimer) NewTimer(cd.cReplyTimer, cd.cReplyWait);
}

void DiscardInput(TFaxRecord& fp) {
  uint8_t b;
  while (fp.aPData->aPort->ReadByte(b) == 0) {
  }
}

// Appends to `line`, so the caller clears it before a new line and keeps it after a false result.
// CR alone ends a line and the LF is dropped as a control byte, so CR LF "OK" CR gives an empty
// line and then "OK".
bool caAddReceivedCmd(TFaxRecord& fp, std::string& line) {
  uint8_t b;
  while (fp.aPData->aPort->ReadByte(b) == 0) {
    if (b == '\r') {
      afLogF(fp, "exit caAddReceivedCmd S : %s result true", {line});
      return true;
    }
    if (b < 32) continue;
    line += static_cast<char>(b);
    if (line.size() > kResponseLength) line.erase(0, line.size() - kResponseLength);
  }
  return false;
}

// Stops at the first complete reply and leaves later bytes on the port. Use cResponse before
// calling again, since the next byte clears it.
TReplyKind caCollectReply(TFaxRecord& fp) {
  uint8_t b;
  while (fp.aPData->aPort->ReadByte(b) == 0) {
    const TReplyKind kind = caCollectReplyByte(*fp.ClassData, b);
    if (kind != TReplyKind::kNone) return kind;
  }
  return TReplyKind::kNone;
}

bool ExecModemCommand(TFaxRecord& fp, std::string_view command, bool& error, bool& timedOut) {
  TModemClassData& cd = *fp.ClassData;
  TFxBaseDispatcher* port = fp.aPData->aPort;
  error = timedOut = false;
  // Drops leftovers of earlier replies, which would otherwise be taken as the answer to this
  // command.
  DiscardInput(fp);
  if (const int32_t r = PutModemCommand(fp, command); r != 0) {
    error = r == ecBadArgument;  // a command with a control character is refused unsent
    return false;
  }
  PrepareForReply(fp, true, true);
  uint8_t wasInService = 0;
  // The former state is kept for the end of the function. Every way out of the loop is a break, so
  // the restore below is always reached once this call is made.
  port->SetInService(1, wasInService);
  bool result = false;
  std::string line;
  while (true) {
    if (!ReadCommandLine(fp, line)) {
      timedOut = true;
      DiscardInput(fp);
      break;
    }
    if (line.empty() || line == command) continue;  // the echo, or the empty line before a reply
    // Stored before the tests, which read cResponse, and left there for callers such as
    // DetectFaxClasses.
    cd.cResponse = line;
    if (IsErrorResponse(cd)) {
      error = true;
      break;
    }
    result = true;
    // An information line is followed by a closing line. For "0,1,2", an empty line and "OK",
    // cResponse keeps "0,1,2" and the "OK" is read here, so it is not left waiting for the next
    // command.
    if (!IsOKResponse(cd)) {
      std::string more;
      do {
        if (!ReadCommandLine(fp, more)) {
          timedOut = true;
          DiscardInput(fp);
          // A missing closing line counts as a failure, even though cResponse holds the first
          // line.
          result = false;
          break;
        }
      } while (more.empty());
    }
    break;
  }
  uint8_t ignored = 0;
  port->SetInService(wasInService, ignored);
  return result;
}

void HangupAndDropDTR(TFaxRecord& fp) {
  TFxBaseDispatcher* port = fp.aPData->aPort;
  // The result is ignored on purpose of order: DTR is dropped whether or not the command could be
  // put. The pause that follows gives the modem half a second to act on it before the flushes.
  PutModemCommand(fp, "ATH0");
  PauseMs(fp, kDtrPulsePauseMs);
  afLog(fp, "Drop DTR");
  port->FlushInput();
  port->FlushOutput();
  port->SetModemLines(0, 0);
  PauseMs(fp, kHangupPauseMs);
}

void PulseDTR(TFaxRecord& fp) {
  TFxBaseDispatcher* port = fp.aPData->aPort;
  port->FlushInput();
  port->FlushOutput();
  port->SetModemLines(0, 0);
  PauseMs(fp, kDtrPulsePauseMs);
  port->SetModemLines(1, 1);
  PauseMs(fp, kDtrPulsePauseMs);
}

void SwitchBaud(TFaxRecord& fp, bool toNormal) {
  TModemClassData& cd = *fp.ClassData;
  TFxBaseDispatcher* port = fp.aPData->aPort;
  auto set = [&](uint32_t baud) {
    afLogF(fp, "Switch Baud: %d", {baud});
    port->SetBaudRate(baud);
  };
  set(fp.aPData->aFaxClass == fcClass2_1 ? kClass21Baud : kSessionBaud);
  // Without an init speed the class's port speed set above is final.
  if (cd.cInitBaud == 0) return;
  // cAtInitBaud records which of the two speeds was set last. The 9 ticks before a change are
  // about half a second, by the same scale that makes 364 ticks 20 s.
  if (toNormal && cd.cAtInitBaud) {
    DelayTicks(kBaudChangeTicks, false);
    set(static_cast<uint32_t>(cd.cNormalBaud));
    cd.cAtInitBaud = false;
  } else if (!toNormal && !cd.cAtInitBaud) {
    DelayTicks(kBaudChangeTicks, false);
    set(static_cast<uint32_t>(cd.cInitBaud));
    cd.cAtInitBaud = true;
  }
}

void SetInitBaudRate(TFaxRecord& fp, int32_t initBaud, int32_t normalBaud, bool switchNow) {
  TModemClassData& cd = *fp.ClassData;
  TFxBaseDispatcher* port = fp.aPData->aPort;
  cd.cInitBaud = initBaud;
  cd.cNormalBaud = normalBaud;
  // A normal speed of 0 means the port's present one. It has to be read before SwitchBaud below
  // changes it; without a port it stays 0.
  if (normalBaud == 0 && port) {
    uint32_t baud = 0;
    uint16_t parity = 0;
    uint8_t stopBits = 0, dataBits = 0;
    port->GetLineParams(baud, parity, stopBits, dataBits);
    cd.cNormalBaud = static_cast<int32_t>(baud);
  }
  if (switchNow && port) SwitchBaud(fp, false);
}

bool DetectFaxClasses(TFaxRecord& fp, TFaxClassSupport& classes) {
  TModemClassData& cd = *fp.ClassData;
  classes = {};
  if (!ExecModemCommand(fp, "AT+FCLASS=?", cd.cCmdERROR, cd.cCmdTimedOut)) return false;
  classes = ParseFaxClassList(cd.cResponse);
  // Entry 0 is only ever set here, not cleared, so it keeps its earlier text when class 1 is not
  // offered.
  if (classes.Class1) cd.cCommands[0] = "AT+FCLASS=1";
  return true;
}

TFaxClass SetClassType(TFaxRecord& fp, TFaxClass faxClass) {
  // Only fcDetect talks to the modem; any other value is stored unchecked. SwitchBaud picks the
  // port speed from the stored class, so set the class first.
  if (faxClass == fcDetect) {
    TFaxClassSupport classes;
    faxClass = DetectFaxClasses(fp, classes) ? ChooseFaxClass(classes) : fcUnknown;
  }
  fp.aPData->aFaxClass = faxClass;
  return faxClass;
}

// ---------------------------------------------------------------------------
// Text routines

std::string TrimText(std::string_view text) {
  // Text made up only of blanks moves b up to e and gives an empty string. The casts keep bytes
  // from 0x80 up from comparing as negative and being trimmed.
  std::size_t b = 0, e = text.size();
  while (b < e && static_cast<uint8_t>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<uint8_t>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

std::string StripResponsePrefix(std::string_view text) {
  std::string s = TrimText(text);
  if (s.size() > kResponseLength) s.resize(kResponseLength);
  std::size_t at = s.find(':');
  // '=' counts only when there is no ':' at all, so "A=1:2" gives "2".
  if (at == std::string::npos) at = s.find('=');
  if (at != std::string::npos) s.erase(0, at + 1);
  return TrimText(s);
}

std::vector<std::string> SplitTokens(std::string_view text, char separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A start equal to the size is still a valid, empty piece. The last piece sets start to size +
  // 1, which ends the loop: "1,,2" gives "1" and "2".
  while (start <= text.size()) {
    std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece = TrimText(text.substr(start, end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = end + 1;
  }
  return out;
}

std::string SkipLeadingChar(std::string_view text, char c) {
  std::size_t i = 0;
  while (i + 1 < text.size() && text[i] == c) ++i;
  // "0012" without its zeros is "12", while "000" keeps one "0" and an empty text stays empty.
  return std::string(text.substr(i));
}

std::string CleanStationID(std::string_view text) {
  std::string s = TrimText(text);
  for (char& c : s) {
    if (static_cast<uint8_t>(c) < 32 || static_cast<uint8_t>(c) == 127) c = ' ';  // it came from the far end
  }
  // A quoted ID such as "FAX 12" loses its opening quote here and its closing one in the loop
  // below. An ID with no letter or digit ends up empty.
  if (!s.empty() && s[0] == '"') s[0] = ' ';
  while (!s.empty() && !std::isalnum(static_cast<unsigned char>(s.back()))) s.pop_back();
  return TrimText(s);
}

std::string PadText(std::string_view text, char c, std::size_t length) {
  std::string s(text);
  // Only lengthens: a text already longer than `length` is returned uncut.
  if (s.size() < length) s.append(length - s.size(), c);
  return s;
}

uint8_t ReverseBits(uint8_t b) {
  uint8_t r = 0;
  // Bit i moves to position 7 - i, so 0x01 becomes 0x80 and 0x16 becomes 0x68.
  for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
  return r;
}

const char* BoolText(bool b) { return b ? "True" : "False"; }
const char* YesNoText(bool b) { return b ? "Yes" : "No"; }

std::string BinaryText(int32_t value) {
  // The magnitude is formed in unsigned arithmetic because negating the smallest int32_t would
  // overflow. -5 gives "-101".
  uint32_t v = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  std::string digits;
  // The body runs at least once, so 0 gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (v & 1)));
    v >>= 1;
  } while (v != 0);
  return value < 0 ? "-" + digits : digits;
}

uint32_t FileDateNow() { return DosFileDateNow(); }

void LogLiveStatus(const TFaxRecord& fp, std::string_view name) { afLog(fp, "Live Status: " + std::string(name)); }

void SetFaxPort(TFaxRecord& fp, TFxBaseDispatcher* port) { fp.aPData->aPort = port; }

std::string GetRemoteIDOf(const TFaxRecord& fp) { return fp.aPData->aRemoteID; }

}  // namespace ov::faxengine
