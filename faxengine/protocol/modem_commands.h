// The fax modem command layer: the modem-class data of a session and the
// rules by which both state machines talk to the modem.
//
// Every session record points to one TModemClassData (InitClassData). The
// layer puts AT commands and data on the session's port with fixed pauses,
// collects reply lines and class 1 frames, classifies replies, runs the
// synchronous command of the preparation steps (ExecModemCommand), hangs
// up, switches baud rates, and detects and chooses the fax class.
//
// Outside text never reaches the modem unchecked: init strings and dial
// prefixes with control characters are refused when they are stored, and a
// dial string keeps only dialling characters. Everything but ExecModemCommand
// runs inside a state machine call and never waits beyond the fixed pauses;
// ExecModemCommand runs in the caller's thread while no machine is installed
// and pumps that thread's messages while it waits.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faxengine/protocol/fax_session.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/image/ovx_file.h"

namespace ov::faxengine {

// ---------------------------------------------------------------------------
// Fixed values

inline constexpr int32_t kDefaultReplyWait = 364;   // ticks: 20 s
inline constexpr int32_t kDefaultTransWait = 1092;  // ticks: 60 s
inline constexpr int32_t kDefaultDialWait = 1092;   // ticks: 60 s
inline constexpr int32_t kDefaultMaxFaxBPS = 9600;
inline constexpr const char* kDefaultInit = "ATE0Q0V1X4S0=0S2=43";
inline constexpr std::size_t kResponseLength = 128;  // a reply line keeps its last 128 characters
inline constexpr std::size_t kMaxFrameLength = 256;  // a class 1 frame keeps its first 256 octets
inline constexpr std::size_t kInitLength = 40;
inline constexpr std::size_t kDataBufferSize = 4096;
inline constexpr std::size_t kZeroBufferSize = 8192;
inline constexpr int kClassCommandCount = 13;

// Pauses, in milliseconds (the baud-change pause is in ticks).
inline constexpr uint32_t kModemCommandPauseMs = 100;
inline constexpr uint32_t kFaxCommandPauseMs = 80;
inline constexpr uint32_t kCharPauseMs = 0;
inline constexpr uint32_t kFrameHeaderPauseMs = 20;
inline constexpr uint32_t kDtrPulsePauseMs = 500;
inline constexpr uint32_t kHangupPauseMs = 2000;
inline constexpr int32_t kBaudChangeTicks = 9;
inline constexpr uint32_t kTurnaroundPauseMs = 210;

inline constexpr uint8_t DLE = 0x10;
inline constexpr uint8_t ETX = 0x03;
inline constexpr uint8_t SUB = 0x1A;
inline constexpr uint8_t DC2 = 0x12;
inline constexpr uint8_t XON = 0x11;

// Port speeds of the classes.
inline constexpr uint32_t kClass21Baud = 57600;
inline constexpr uint32_t kSessionBaud = 19200;

// ---------------------------------------------------------------------------
// The modem-class data. Fields marked (R) belong to the receive machine.

struct TFileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using TFaxFile = std::unique_ptr<std::FILE, TFileCloser>;

// What the reply collector is doing with the bytes it is fed.
enum class TReplyMode : uint8_t {
  kLine,         // a text line up to CR LF
  kFrame,        // a class 1 frame after its 0xFF address, up to an unescaped DLE ETX
  kFrameDle,     // inside a frame, after a DLE
};

struct TModemClassData {
  bool cForceStatus = false;  // a status report is due at the next pass
  bool cMorePages = false;
  bool cSessionRes = false;   // fine resolution
  bool cSessionWid = false;   // wide page width
  bool cSessionECM = false;   // error correction (never in class 1)
  bool canDoHighRes = false;  // the remote announced fine resolution
  bool cCanDoWide = false;    // the remote announced the wide width
  bool cLastFrame = false;    // the last frame carried the final bit
  bool cToneDial = true;
  bool cLineLengths = false;  // the current page has a length word before each row
  bool cModemReady = false;
  bool cAtInitBaud = false;
  bool cGotCFR = false;
  bool cBlindDial = false;
  bool cDetectBusy = true;
  char cCheckCar = '0';       // error-correction digit of the class 2 capabilities
  char cResC = ' ';           // resolution of the current page: '0' normal, '1' fine
  char cPrevResC = ' ';
  uint8_t cScanCode = 0;      // minimum scan-line time code 0 to 7
  uint8_t cLastFCF = 0;       // control field of the last frame received
  uint8_t cLineEndPos = 0;    // CR LF matcher: 1 after a CR
  uint8_t cFrameEndPos = 0;   // DLE ETX matcher outside frames: 1 after a DLE
  int32_t cReplyWait = kDefaultReplyWait;
  int32_t cTransWait = kDefaultTransWait;
  int32_t cMaxFaxBPS = kDefaultMaxFaxBPS;
  int32_t cBPSIndex = 0;      // 1 to 6 (class1_framing.h)
  bool cSessionV17 = false;   // the speed of cBPSIndex runs on V.17 (else V.29 / V.27 ter)
  int32_t cMinBytes = 0;      // minimum bytes of a coded row
  int32_t cHangupCode = 0;
  int32_t cBufferCount = 0;   // (R)
  int32_t cNonZeroCount = 0;  // (R)
  int32_t cRetry = 0;
  int32_t cBytesRead = 0;
  int32_t cDialWait = kDefaultDialWait;
  int32_t cRingCount = 0;     // (R)
  int32_t cSessionBPS = 0;
  int32_t cNormalBaud = 0;
  int32_t cInitBaud = 0;      // 0: no switching
  std::vector<uint8_t> cDataBuffer;  // kDataBufferSize bytes
  TFaxFile cFaxFile;
  std::string cFaxFileName;
  TOvxFileHeader cFileHeader{};
  TOvxPageHeader cPageHeader{};
  std::array<std::string, kClassCommandCount> cCommands;  // class2_commands.h
  std::string cHangupKeyword;
  std::string cModCode;       // long-training modulation code of the session
  std::string cDefInit = kDefaultInit;
  std::string cModemInit;
  std::string cDialPrefix;
  char cDialChar = 'T';
  std::string cResponse;      // the reply line or frame being collected
  TReplyMode cReplyMode = TReplyMode::kLine;
  bool cReplyDone = false;    // cResponse holds a complete reply
  TTickTimer cReplyTimer{};
  TTickTimer cDialTimer{};
  TTickTimer cCFRTimer{};
  bool cConnected = false;
  std::array<bool, 7> cLocalMods{};  // index 1 to 6
  std::array<bool, 7> cRmtMods{};
  std::vector<uint8_t> cZeroBuffer;  // kZeroBufferSize zero bytes
  bool cHeaderWinFont = false;
  uint8_t cErrorState = 0;
  bool cHaveDialed = false;
  bool cResetModem = false;
  bool cGotTrainData = false;  // (R)
  int32_t cMinTrainChars = 0;  // (R)
  std::string cResetCmd;
  // (R) caller ID and distinctive ring.
  std::string cCallerIDInit;
  bool cUseCallerID = false;
  bool cSupportsCallerID = false;
  std::string cCIDName;
  std::string cCIDNumber;
  std::string cRingCIDValue;
  std::string cDRDronValue;
  std::string cDRModemInit;
  bool cUseDistinctiveRing = false;
  bool cDistinctiveRingCheck = false;
  bool cSupportsDR = false;
  char cAnswerMode = '0';
  int32_t cAnswerOnRing = 1;
  bool cCmdTimedOut = false;
  bool cCmdERROR = false;
  int32_t cFCErrorRetry = 0;  // (R)
  bool cFCErrorSeen = false;  // (R)
  int32_t cMCFRetry = 0;      // (R)
  int32_t cLastError = 0;
};

// A fresh class data block for the record (buffers allocated, defaults set).
void InitClassData(TFaxRecord& fp);
// Frees the class data after afEndCalls (fax_session.h).
void FreeClassData(TFaxRecord& fp);

// ---------------------------------------------------------------------------
// Settings that reach modem commands

// The user's init command: upper case, at most 40 characters, "AT" in front
// unless it begins with "AT"; empty clears it. A text with a control
// character (CR, LF, ...) is refused: cModemInit becomes empty and the
// result is false.
bool StoreModemInit(TModemClassData& cd, std::string_view text);
// The dial prefix, at most 40 characters; refused (emptied, false) when it
// holds a control character.
bool StoreDialPrefix(TModemClassData& cd, std::string_view text);
// The characters of a number that may stand in a dial string: digits and
// the modifiers ! , ; @ W.
std::string DialStringChars(std::string_view number);
// "ATD", the dial character, the prefix and the number's dial characters.
std::string BuildDialCommand(const TModemClassData& cd, std::string_view number);

void SetToneDial(TModemClassData& cd, bool on);
void SetBlindDial(TModemClassData& cd, bool on);
void SetDetectBusy(TModemClassData& cd, bool on);

// ---------------------------------------------------------------------------
// Reply tests (on cResponse; case-sensitive substrings)

bool IsOKResponse(const TModemClassData& cd);
bool IsConnectResponse(const TModemClassData& cd);
bool IsNoCarrierResponse(const TModemClassData& cd);
bool IsErrorResponse(const TModemClassData& cd);  // "ERROR" but not "FCERROR"
bool IsFCErrorResponse(const TModemClassData& cd);
bool IsHangupResponse(const TModemClassData& cd);  // contains cHangupKeyword
// (R) Removes "RING" from cResponse and counts the ring; true when text remains.
bool CountRing(TModemClassData& cd);

// The class 2 hang-up code of cResponse: up to three characters after the
// first ':', trimmed; "E0" reads as "A2"; a first letter A to F gives 100
// plus the digit after it; otherwise the decimal value (0 when none).
int32_t ParseHangupCode(const TModemClassData& cd);

// ---------------------------------------------------------------------------
// Reply collection

// What one byte completed.
enum class TReplyKind { kNone, kLine, kFrame };

// Feeds one received byte to the matchers. A line ends at CR LF and is
// trimmed; an empty line is dropped. A byte 0xFF (the address octet, which
// no text line holds) starts a class 1 frame: from then on CR and LF are
// data, DLE DLE is one DLE, DLE SUB two DLEs, and only an unescaped DLE ETX
// ends the frame, which is kept unstuffed and without the DLE ETX. A DLE ETX
// outside a frame ends a frame of what was collected (it has no address, so
// HandleClass1Frame ignores it). After a complete reply the next byte starts
// a new one.
TReplyKind caCollectReplyByte(TModemClassData& cd, uint8_t b);
// Empties cResponse and resets the matchers.
void ResetReply(TModemClassData& cd);

// ---------------------------------------------------------------------------
// Class detection

struct TFaxClassSupport {
  bool Class1 = false;    // "1" or "1.0"
  bool Class1_0 = false;  // "1.0"
  bool Class2 = false;
  bool Class2_0 = false;
  bool Class2_1 = false;
};

// The classes of an "AT+FCLASS=?" reply line: the prefix stripped, the
// tokens split at commas and compared exactly ("(0" matches nothing).
TFaxClassSupport ParseFaxClassList(std::string_view reply);
// The preferred class: 2.1, then 1 when 1.0 is offered, then 2.0, 2, 1;
// else fcUnknown.
TFaxClass ChooseFaxClass(const TFaxClassSupport& classes);

// ---------------------------------------------------------------------------
// Commands and replies on the session's port (aPort). Each put returns 0 or
// the dispatcher's error code. A command line that holds a control
// character (CR, LF, ...) is never put: the result is ecBadArgument.

// A fixed pause, written to the dispatch log as "Delay[ms]".
void PauseMs(const TFaxRecord& fp, uint32_t ms);

int32_t PutModemChars(TFaxRecord& fp, std::string_view text);
// Pause 100 ms, the text and CR, then PrepareForReply(true, true).
int32_t PutModemCommand(TFaxRecord& fp, std::string_view text);
// Time stamp, pause 80 ms, the text and CR, then PrepareForReply(true, true).
int32_t PutFaxCommand(TFaxRecord& fp, std::string_view text);
// A receive-carrier command ("AT+FRM=") for a carrier that follows a final
// frame: T.30 lets the far end start it 55 ms after the frame at the
// earliest, so the command goes out at once: time stamp, the text and CR,
// then PrepareForReply(true, true).
int32_t PutCarrierCommand(TFaxRecord& fp, std::string_view text);
int32_t caPutFrameR(TFaxRecord& fp);  // AT+FRH=3: receive an HDLC frame
int32_t caPutFrameT(TFaxRecord& fp);  // AT+FTH=3: transmit an HDLC frame
void LogTimeStamp(const TFaxRecord& fp);
// Empties cResponse and the matchers; arms (or stops) the time-out trigger
// with cReplyWait; restarts cReplyTimer when asked.
void PrepareForReply(TFaxRecord& fp, bool arm, bool restartTimer);
// Reads and drops every waiting byte.
void DiscardInput(TFaxRecord& fp);
// Reads waiting bytes into `line`: CR ends it (true); other control bytes
// are dropped; a line keeps its last 128 characters. False when the input
// ran dry first.
bool caAddReceivedCmd(TFaxRecord& fp, std::string& line);
// Reads waiting bytes through caCollectReplyByte until a reply is complete
// (its kind) or no byte waits (kNone).
TReplyKind caCollectReply(TFaxRecord& fp);

// The synchronous command of the preparation steps: puts `command`, skips
// its echo and empty lines, and waits (cReplyWait ticks, pumping the calling
// thread's messages) for OK. The first reply line stays in cResponse. False
// with `error` on ERROR (and for a command refused for a control character),
// with `timedOut` when no reply came in time, or with neither when the
// command could not be put. REQUIRES: no state machine is installed.
bool ExecModemCommand(TFaxRecord& fp, std::string_view command, bool& error, bool& timedOut);

// ATH0, drop DTR and RTS, pause 2 s; DTR stays low.
void HangupAndDropDTR(TFaxRecord& fp);
// DTR and RTS low for 500 ms, then high again for 500 ms.
void PulseDTR(TFaxRecord& fp);
// The class's port speed (57600 for class 2.1, else 19200), then, when an
// init speed is set, the normal or the init speed.
void SwitchBaud(TFaxRecord& fp, bool toNormal);
void SetInitBaudRate(TFaxRecord& fp, int32_t initBaud, int32_t normalBaud, bool switchNow);

// "AT+FCLASS=?" through ExecModemCommand (cCmdERROR, cCmdTimedOut); on
// success the reply's classes, and command entry 0 becomes "AT+FCLASS=1"
// when class 1 is offered.
bool DetectFaxClasses(TFaxRecord& fp, TFaxClassSupport& classes);
// The session's class: `faxClass` itself, or for fcDetect the detected
// choice (fcUnknown when the detection failed). Stored in aFaxClass.
TFaxClass SetClassType(TFaxRecord& fp, TFaxClass faxClass);

// ---------------------------------------------------------------------------
// Text routines shared by both machines

// Trimmed, cut to 128 characters, everything up to the first ':' (or, when
// there is none, the first '=') removed, trimmed again.
std::string StripResponsePrefix(std::string_view text);
// The pieces between separators, trimmed; empty pieces dropped.
std::vector<std::string> SplitTokens(std::string_view text, char separator);
// Leading copies of `c` dropped, never the last character.
std::string SkipLeadingChar(std::string_view text, char c);
// Trimmed; control characters and a leading double quote become blanks;
// trailing characters that are neither digits nor letters dropped; trimmed
// again.
std::string CleanStationID(std::string_view text);
std::string PadText(std::string_view text, char c, std::size_t length);
uint8_t ReverseBits(uint8_t b);
const char* BoolText(bool b);
const char* YesNoText(bool b);
std::string BinaryText(int32_t value);
// Trims blanks and control characters at both ends.
std::string TrimText(std::string_view text);
// The current date and time as a packed file date (ovx_file.h).
uint32_t FileDateNow();
// "Live Status: " and a progress name, in the dispatch log.
void LogLiveStatus(const TFaxRecord& fp, std::string_view name);
void SetFaxPort(TFaxRecord& fp, TFxBaseDispatcher* port);
std::string GetRemoteIDOf(const TFaxRecord& fp);

}  // namespace ov::faxengine
