// The fax session core: what every fax session, sending or receiving, shares
// below the fax components.
//
// A session record (TFaxRecord; the send and receive records derive from it)
// holds two parts: the session data (TFaxSessionData, here) and the modem
// class data (TModemClassData, modem_commands.h). A session runs on a port's
// dispatcher: afStartFax adds the session's five triggers, puts the record in
// the dispatcher's fax slot, runs the preparation step, registers the state
// machine as a procedure handler and runs its first pass; from then on the
// dispatch thread calls the machine whenever bytes arrive or a trigger fires,
// until the machine calls afSignalFinish, which removes the triggers and the
// handler and posts FXW_FAXFINISH to the component's window.
//
//   afInitSessionData(rec, stationID, port, window);     // the component
//   afStartFax(rec, PrepareStep, StateMachine);          // main thread
//     ... FXW_FAXSTATUS / FXW_FAXLOG / FXW_FAXERROR sent to the window ...
//     ... FXW_FAXFINISH posted after the session has stopped ...
//
// The state machine reaches the component only through the FXW_* messages:
// synchronous sends with a time-out (a message that times out answers 0),
// except the finish notice, which is posted. A record's state machine never
// runs in two threads at once: every call goes through afCallStateMachine,
// which holds the record's MachineLock for the call (and pumps the calling
// thread's messages while it waits for it, so a main-thread caller never
// blocks a dispatch thread that is sending to the main thread).
//
// Freeing: the record's owner (the component, or a test) frees the record,
// its session data, its class data and what a send or receive record holds
// only after afEndCalls, on its own thread: it takes a running session off
// its port and waits for a machine call under way, after which no thread
// calls into the record until the next afStartFax. afFreeSessionData,
// FreeClassData and FreeSendFaxRecord call it first, so the owner may free
// through them at any time; a record freed any other way (its destructor)
// needs afEndCalls before. The port must outlive a running session: a port
// closed under one waits for the call in progress (dispatcher.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/format.h"
#include "platform/messages.h"

namespace ov::faxengine {

class TFxBaseDispatcher;
struct TModemClassData;

// ---------------------------------------------------------------------------
// Codes

// The fax class of a session.
enum TFaxClass : uint8_t {
  fcUnknown = 0,   // not known; a send preparation turns it into fcDetect
  fcDetect = 1,    // ask the modem (AT+FCLASS=?) and take the best class
  fcClass1 = 2,    // the computer runs T.30 through HDLC frames
  fcClass1_0 = 3,  // class 1.0 (selected with AT+FCLASS=1.0, driven as class 1)
  fcClass2 = 4,    // the modem runs T.30; +F reports of class 2
  fcClass2_0 = 5,  // the same with the T.32 command words
  fcClass2_1 = 6,  // class 2.0 words at 57600 baud
};

// Progress codes: the value of aFaxProgress, reported through FXW_FAXSTATUS.
enum TFaxProgressCode : int32_t {
  fpNone = 0,                // before the first report
  fpInitModem = 4801,        // initialising the modem
  fpDialing = 4802,          // dial command sent
  fpBusyWait = 4803,         // the line was busy; waiting to dial again
  fpSendPage = 4804,         // page data going out
  fpSendPageStatus = 4805,   // post-page message going out
  fpPageError = 4806,        // the page was not confirmed
  fpPageOK = 4807,           // the page was confirmed
  fpConnecting = 4808,       // waiting for the far fax to answer
  fpGotRTP = 4809,           // (display only)
  fpGotMCF = 4810,           // the far end confirmed the page
  fpGotRTN = 4811,           // (display only)
  fpUnexpectedFrame = 4812,  // a frame the send machine did not expect
  fpRetransmitPage = 4813,   // (display only)
  fpRejectJunk = 4814,       // the incoming call was refused
  fpWaiting = 4820,          // waiting for a call
  fpNoConnect = 4821,        // the call did not connect
  fpAnswer = 4822,           // answering
  fpIncoming = 4823,         // an incoming call rings
  fpGetPage = 4824,          // receiving page data
  fpGetPageResult = 4825,    // reading the page result
  fpCheckMorePages = 4826,   // waiting for the post-page message
  fpGetHangup = 4827,        // waiting for the hang-up report
  fpGotHangup = 4828,        // the modem reported the hang-up
  fpSessionParams = 4840,    // session parameters agreed (DIS/DCS)
  fpGetRemoteID = 4841,      // the far station ID arrived (CSI/TSI)
  fpCancel = 4842,           // the session was cancelled
  fpFinished = 4843,         // the session ended
  fpRinging = 4844,          // the line rings
  fpBeginTrain = 4845,       // training check starts
  fpEndTrain = 4846,         // training check ended
  fpSendCFR = 4847,          // confirming the training
  fpSendMCF = 4848,          // confirming a page
  fpWaitMCF = 4849,          // waiting for the page confirmation
  fpRetrain = 4850,          // training again at a lower speed
  fpSendCSI = 4851,          // sending the own station ID
  fpSendDIS = 4852,          // sending the own capabilities
  fpWritePage = 4853,        // writing page data to the file
  fpSendDCN = 4854,          // disconnecting
  fpWaitCFR = 4855,          // waiting for the training confirmation
  fpWaitDCN = 4856,          // waiting for the far end's disconnect
  fpWaitTSI = 4857,          // waiting for the far station ID
  fpWaitHangup = 4858,       // waiting for the modem to hang up
  fpSessionFailed = 4859,    // (display only)
  fpWaitPageData = 4862,     // (display only)
  fpWritePageError = 4863,   // the page could not be written
  fpWritePageDone = 4864,    // the page is written
  fpDrainBuffer = 4865,      // the output buffer drains at the page end
  fpDronMismatch = 4867,     // the distinctive ring did not match
  fpDronMatch = 4868,        // the distinctive ring matched
  fpResendPage = 4869,       // the page is sent again
  fpHandShake = 4900,        // handshake
  fpHandShakeOk = 4901,      // handshake done
  fpHandShakeFailed = 4902,  // (display only)
  fpConnectOk = 4903,        // connected
  fpConnectFailed = 4904,    // (display only)
  fpMorePages = 4905,        // more pages follow
  fpNoMorePages = 4906,      // that was the last page
  fpGotEOPSignal = 4907,     // the page data ended
  fpUpdateDatabase = 4908,   // (display only)
  fpSessionEnd = 4909,       // the receive session ends
  fpEndProcess = 4910,       // (display only)
};

// Log codes, reported through FXW_FAXLOG.
enum TFaxLogCode : int32_t {
  lfaxNone = 0,
  lfaxTransmitStart = 1,  // a fax starts going out
  lfaxTransmitOk = 2,     // it went out
  lfaxTransmitFail = 3,   // it failed
  lfaxReceiveStart = 4,   // an incoming file was opened
  lfaxReceiveOk = 5,      // a document was received
  lfaxReceiveSkip = 6,    // the call was refused
  lfaxReceiveFail = 7,    // a session with an open file was aborted
  lfaxUserCancel = 8,     // cancelled by the user
};

// ---------------------------------------------------------------------------
// Messages to the component's window (lParam: the session record).

inline constexpr platform::UINT FXW_FAXCANCEL = 32416;    // component -> machine, called directly
inline constexpr platform::UINT FXW_FAXNEXTFILE = 32417;  // result 1: another fax follows
inline constexpr platform::UINT FXW_FAXSTATUS = 32418;    // wParam bit 0 First, bit 1 Last
inline constexpr platform::UINT FXW_FAXLOG = 32419;       // wParam: TFaxLogCode
inline constexpr platform::UINT FXW_FAXNAME = 32420;      // the component names the incoming file
inline constexpr platform::UINT FXW_FAXACCEPT = 32421;    // result 1: accept the call
inline constexpr platform::UINT FXW_FAXERROR = 32422;     // wParam: the code; lParam 0
inline constexpr platform::UINT FXW_FAXFINISH = 32423;    // posted; wParam: low 16 bits of aFaxError

inline constexpr uint32_t kFaxMessageTimeoutMs = 1000;
inline constexpr uint32_t kNextFaxTimeoutMs = 2000;

// The result code that FXW_FAXERROR and FXW_FAXFINISH carry in wParam, read
// back as the signed 16-bit value it was sent as.
inline int32_t FaxCodeOfWParam(platform::WPARAM wParam) {
  return static_cast<int16_t>(static_cast<uint16_t>(wParam & 0xFFFF));
}

// The dispatcher's user-data slot that holds the session record.
inline constexpr int kFaxUserDataSlot = 2;

// aFlags bits.
inline constexpr uint32_t afAbortNoConnect = 1u << 0;
inline constexpr uint32_t afExitOnError = 1u << 1;
inline constexpr uint32_t afSoftwareFlow = 1u << 3;

struct TFaxRecord;
// A state machine, called with the dispatcher's trigger message (message,
// trigger handle, data with the dispatcher's handle in its high 16 bits) for
// the session record that the dispatcher's fax slot holds; also called
// directly with message 0 at the start and FXW_FAXCANCEL by the component.
using TFaxStateMachine = void (*)(TFaxRecord& fp, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);
// A preparation step; failures are left in aFaxError.
using TFaxPrepareStep = int32_t (*)(TFaxRecord& fp);

// ---------------------------------------------------------------------------
// Session data

inline constexpr std::size_t kStationIDLength = 20;
inline constexpr std::size_t kPhoneNumLength = 40;
inline constexpr std::size_t kShortTextLength = 255;

struct TFaxSessionData {
  int32_t aStatusTrigger = 0;       // timer trigger pacing the status reports
  int32_t aTimeoutTrigger = 0;      // timer trigger of the reply time-outs
  int32_t aOutBuffFreeTrigger = 0;  // status trigger: output buffer free
  int32_t aOutBuffUsedTrigger = 0;  // status trigger: output buffer used
  int32_t aNoCarrierTrigger = 0;    // status trigger: modem lines
  int32_t aStatusSecs = 1;          // seconds between status reports
  platform::HWND aFaxWindow = 0;    // the owning component's hidden window
  TFxBaseDispatcher* aPort = nullptr;
  TFaxStateMachine aStateMachine = nullptr;
  bool aSending = false;
  bool aSendingCover = false;
  std::atomic<bool> aInProgress{false};  // a session runs; the owner may read it at any time
  int32_t aDialAttempts = 1;
  int32_t aDialAttempt = 0;
  int32_t aDialRetryWait = 0;  // ticks
  uint32_t aFlags = 0;         // afAbortNoConnect, afExitOnError, afSoftwareFlow
  int32_t aFaxProgress = fpNone;
  int32_t aFaxError = 0;  // 0 or a negative result code
  int32_t aCurrPage = 0;  // counted from 1
  int32_t aPageCount = 0;
  int32_t aCoverCount = 0;
  int32_t aDataCount = 0;
  int32_t aPageSize = 0;
  TFaxClass aFaxClass = fcUnknown;
  std::string aStationID;   // text 20
  std::string aRemoteID;    // text 20, as the far end sent it
  std::string aDestDir;     // folder of incoming files
  std::string aFaxFileExt = "OVX";
  std::string aFaxFileName;
  std::string aCoverFile;
  std::string aPhoneNum;    // text 40
  std::string aHeaderTitle;
  std::string aHeaderRecipient;
  std::string aHeaderSender;
  bool aUsingJoinedFile = false;
  bool aHandlerInstalled = false;
  // Why the last next-fax question got no answer (ETIMEDOUT, ENOENT), for the log.
  int32_t aSendErrorCode = 0;
};

// The common head of the send and receive session records.
struct TFaxRecord {
  TFaxRecord();
  virtual ~TFaxRecord();
  TFaxRecord(const TFaxRecord&) = delete;
  TFaxRecord& operator=(const TFaxRecord&) = delete;

  std::unique_ptr<TFaxSessionData> aPData;     // afInitSessionData
  std::unique_ptr<TModemClassData> ClassData;  // InitClassData
  // Held for every call of the state machine (afCallStateMachine).
  std::recursive_mutex MachineLock;
  // Set while the machine waits for the component's answer to the next-fax
  // question, whose message may dispatch a nested call on the same thread.
  bool InGetEntry = false;
};

// ---------------------------------------------------------------------------
// Interfaces

// A fresh session data block: the first 20 characters of the station ID,
// the port and the window; aDialAttempts 1, aFlags 0, aStatusSecs 1,
// aFaxFileExt "OVX". Returns 0.
int32_t afInitSessionData(TFaxRecord& fp, std::string_view stationID, TFxBaseDispatcher* port,
                          platform::HWND window);
int32_t afFreeSessionData(TFaxRecord& fp);

// Starts a session on aPort (see the file comment). Does nothing while a
// session is in progress. REQUIRES: aPort is open; called on the thread of
// the component (it pumps that thread's messages while it waits).
void afStartFax(TFaxRecord& fp, TFaxPrepareStep prepare, TFaxStateMachine machine);
// Removes the session's triggers and handler; aInProgress becomes false. It
// does not close files or hang up.
void afStopFax(TFaxRecord& fp);

// The session record in the fax slot of the dispatcher whose handle is in
// the high 16 bits of `lParam`; null when there is none.
TFaxRecord* afSessionOfCall(platform::LPARAM lParam);
// Runs the record's state machine once under MachineLock, serving the
// calling thread's messages while another thread holds the lock. The
// component's cancel (FXW_FAXCANCEL) goes through here too.
void afCallStateMachine(TFaxRecord& fp, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);
// Takes MachineLock, serving the calling thread's messages while it waits.
std::unique_lock<std::recursive_mutex> afLockMachine(TFaxRecord& fp);
// Stops a running session (afStopFax) under MachineLock; on return no
// machine call is under way and none can start (see the file comment).
void afEndCalls(TFaxRecord& fp);
// The data argument of a direct call: the dispatcher's handle above 16 bits.
platform::LPARAM afCallData(const TFaxRecord& fp);

// Status pacing, for the state machines: on a call by the status trigger
// (the timer message with the status trigger's handle), or any call while
// cForceStatus is set, clears cForceStatus, sends FXW_FAXSTATUS (not first,
// not last) and re-arms the status trigger. True when the call was the
// status trigger's (the machine then returns).
bool afPaceStatus(TFaxRecord& fp, uint32_t msg, platform::WPARAM wParam);

// aFaxError := code; FXW_FAXERROR with it.
void afReportError(TFaxRecord& fp, int32_t code);
// Stops the session, logs the end and posts FXW_FAXFINISH.
void afSignalFinish(TFaxRecord& fp);
void afPostStatus(TFaxRecord& fp, bool first, bool last);
void afPostLog(TFaxRecord& fp, TFaxLogCode code);
void afAskFaxName(TFaxRecord& fp);
bool afAskAccept(TFaxRecord& fp);
bool afAskNextFax(TFaxRecord& fp);

// The next fax to send: the first 40 characters of the number, the fax file
// and the cover file.
void afSetNextFax(TFaxRecord& fp, std::string_view number, std::string_view faxFile, std::string_view coverFile);
void afSetFaxName(TFaxRecord& fp, std::string_view name);

// Default names of incoming files in aDestDir: FAXnnnn.<ext> (afNameByCount)
// or MMDDnnnn.<ext> (afNameByMonthDay), the first that does not exist. Past
// 9999 the number takes more digits, so a name is always new and in the folder.
std::string afNameByCount(const TFaxRecord& fp);
std::string afNameByMonthDay(const TFaxRecord& fp, platform::TDateTime today = platform::Now());
std::string afAddBackslash(std::string_view text);

// The page header line: each token "$x" (up to the next blank) replaced by
// its value, in one pass from left to right; replacements are never scanned
// again. At most 255 characters.
std::string afExpandHeader(const TFaxRecord& fp, std::string_view text, platform::TDateTime now = platform::Now());

// Writes a line to the port's dispatch log when logging is on.
void afLog(const TFaxRecord& fp, std::string_view text);
void afLogF(const TFaxRecord& fp, std::string_view format, std::initializer_list<platform::FormatArg> args);
bool afLogging(const TFaxRecord& fp);

}  // namespace ov::faxengine
