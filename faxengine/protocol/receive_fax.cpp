// The receive state machine (see receive_fax.h and receive_states.h).
//
// One call runs passes until the state table says to return. A pass: the
// cancel, the status pacing, then for a state that waits for the modem the
// response (a line or a class 1 frame) or, when the reply time-out fired,
// the time-out rule of the state; then the state's action. What a state
// does with a line is written out per state below, in the order of the
// states, so that it can be read against the protocol.
//
// Time-outs: every waiting state is guarded by the reply time-out. The page
// data and the training check, which read raw bytes, have their own: a
// sender that stops in the middle of a page, or whose modem goes on with
// fill that never ends a row (or rows that never end the page), ends the
// call with ecTimeout, and a training check that sees no data before the
// training timer runs out is a failed one (FTT), judged without dividing by
// its byte count.
#include <string>

#include "faxengine/protocol/caller_id.h"
#include "faxengine/protocol/class1_framing.h"
#include "faxengine/protocol/class2_commands.h"
#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/protocol/modem_commands.h"
#include "faxengine/protocol/receive_data_rules.h"
#include "faxengine/protocol/receive_fax.h"

namespace ov::faxengine {
namespace {

constexpr int32_t kTrainTimerTicks = 30;
constexpr int32_t kFramesAfterDISTicks = 54;
constexpr int32_t kMaxPageBytesPerPass = 10000;
constexpr int32_t kMaxFrameRetries = 5;
constexpr int32_t kMaxFCErrors = 3;
constexpr int32_t kMaxMCFErrors = 3;
constexpr uint32_t kFinishTrainPauseMs = 20;
// Software flow control while data comes in: XOFF when 6144 bytes wait,
// XON again at 2048; the receive direction.
constexpr uint32_t kFlowFull = 6144;
constexpr uint32_t kFlowResume = 2048;
constexpr uint32_t kFlowReceive = 2;
// Any character ends a class 1 modem's data reception; CAN is also the
// class 2 cancel.
constexpr uint8_t kCancelByte = 0x18;

bool Contains(const std::string& text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string::npos;
}

// The value of a class 2 report: the text after ':' (or '='); for 2.0 and
// 2.1 (and a class 2 report that carries more fields) its first comma
// field, one leading '0' dropped when the field is longer than one.
std::string ReportValue(const std::string& report) {
  std::string v = StripResponsePrefix(report);
  const std::vector<std::string> fields = SplitTokens(v, ',');
  if (!fields.empty()) v = fields.front();
  if (v.size() > 1 && v[0] == '0') v.erase(0, 1);
  return v;
}

class TReceivePass {
 public:
  TReceivePass(TReceiveFaxRecord& r, uint32_t msg)
      : r_(r), d_(*r.aPData), cd_(*r.ClassData), port_(*d_.aPort), msg_(msg), cancel_(msg == FXW_FAXCANCEL) {}

  void Run(platform::WPARAM wParam);

 private:
  // ---- small helpers --------------------------------------------------------
  bool Class1() const { return d_.aFaxClass == fcClass1 || d_.aFaxClass == fcClass1_0; }
  bool BitReversed() const { return d_.aFaxClass == fcClass2; }
  bool SoftwareFlow() const { return (d_.aFlags & afSoftwareFlow) != 0; }
  void FlowOn() {
    if (SoftwareFlow()) port_.SetSoftwareFlow(kFlowFull, kFlowResume, kFlowReceive);
  }
  void FlowOff() {
    if (SoftwareFlow()) port_.ClearSoftwareFlow();
  }
  void Log(std::string_view text) { afLog(r_, text); }
  void LogF(std::string_view f, std::initializer_list<platform::FormatArg> a) { afLogF(r_, f, a); }
  std::string StateName() const { return ReceiveStateName(r_.fState); }
  void Go(TReceiveFaxState s) { r_.fState = s; }
  void LogGo(TReceiveFaxState s) {
    LogF("Changing State To: %s", {ReceiveStateName(s)});
    Go(s);
  }
  void Progress(TFaxProgressCode code) { d_.aFaxProgress = code; }
  void ForceStatus() { cd_.cForceStatus = true; }
  void Status() { afPostStatus(r_, false, false); }
  void FirstStatus() {
    if (r_.StatusShown) return;
    r_.StatusShown = true;
    afPostStatus(r_, true, false);
  }
  void Wait() { PrepareForReply(r_, true, true); }
  void Send(const std::string& command) { PutModemCommand(r_, command); }
  // The caller's training check and its pages begin 75 ms (at least 55 ms)
  // after the last frame: the modem must be listening by then.
  void ListenForCarrier(const std::string& code) { PutCarrierCommand(r_, "AT+FRM=" + code); }
  void Arm(int32_t ticks) { port_.SetTimerTrigger(d_.aTimeoutTrigger, ticks, true); }
  void Disarm() { port_.SetTimerTrigger(d_.aTimeoutTrigger, 0, false); }
  void Abort(int32_t code) {
    afReportError(r_, code);
    LogF("Set Abort in State: %s", {StateName()});
    Go(rfAbort);
  }
  // A call that ends while page data comes in: the modem is still taking
  // data, and the hang-up after the abort must reach it as a command.
  void AbortPageData(int32_t code) {
    port_.WriteByte(kCancelByte);
    Abort(code);
  }
  void PauseMs(uint32_t ms) {
    LogF("Delay[%d]", {ms});
    DelayMs(ms);
  }

  // Tests of the current response; a class 1 frame is never a line.
  bool IsLine() const { return kind_ == TReplyKind::kLine; }
  bool Ok() const { return IsLine() && IsOKResponse(cd_); }
  bool Connect() const { return IsLine() && IsConnectResponse(cd_); }
  bool Error() const { return IsLine() && IsErrorResponse(cd_); }
  bool FCError() const { return IsLine() && IsFCErrorResponse(cd_); }
  bool Has(std::string_view part) const { return IsLine() && Contains(cd_.cResponse, part); }
  const std::string& Command(TClass2Command c) const { return cd_.cCommands[c]; }

  // ---- phases -----------------------------------------------------------------
  bool CollectResponse();
  void LineExceptions();
  void FrameExceptions();
  void TimeoutPhase();
  void StatePhase(bool timedOut);
  bool ReadPageData();   // true at the page end
  void CheckPageLimits();
  void CollectTraining(bool timedOut);
  void OpenFirstFile();
  bool ClassCommandAccepted();
  void RetryCarrier(uint32_t pauseMs, const std::string& code);
  void EndDocument();
  void StartTrainingCheck();
  void DropPage();

  // ---- states -------------------------------------------------------------------
  void StateInit();
  void StateInit1();
  void StateInit2();
  void StateInit2A();
  void StateInit2B();
  void StateInit2Last();
  void StateWaiting();
  void StateAnswer();
  void StateSendCSI();
  void StateSendDIS();
  void StateCollectFrames();
  void StateCollRetry1();
  void StateCollRetry2();
  void StateStartTrain();
  void StateRetrain();
  void StateFinishTrain();
  void StateSendCFR();
  void StateWaitPageConnect();
  void StateValidConnect();
  void StateGetSenderID();
  void StateGetConnect();
  void StateStartPage();
  void StateGetPageData();
  void StateFinishPage();
  void StateWaitEOP();
  void StateWritePage();
  void StateSendMCF();
  void StateWaitDCN();
  void StateWaitHangup();
  void StateGetPageResult();
  void StateGetFHNG();
  void StateComplete();
  void StateAbort();

  TReceiveFaxRecord& r_;
  TFaxSessionData& d_;
  TModemClassData& cd_;
  TFxBaseDispatcher& port_;
  uint32_t msg_;
  bool cancel_;
  bool cancelTaken_ = false;
  TReplyKind kind_ = TReplyKind::kNone;
  std::vector<uint8_t> keep_;  // what the file keeps of a page byte
};

// ---------------------------------------------------------------------------
// The pass loop

void TReceivePass::Run(platform::WPARAM wParam) {
  platform::WPARAM trigger = wParam;
  const auto ours = [&](platform::WPARAM t) {
    return t == 0 || t == static_cast<platform::WPARAM>(d_.aTimeoutTrigger) ||
           t == static_cast<platform::WPARAM>(d_.aStatusTrigger) ||
           t == static_cast<platform::WPARAM>(d_.aOutBuffFreeTrigger) ||
           t == static_cast<platform::WPARAM>(d_.aOutBuffUsedTrigger);
  };
  if (!ours(trigger)) {
    Log("Exiting on Trigger not ours");
    return;
  }
  if (r_.fState == rfAbort || r_.fState == rfDone) return;
  const platform::WPARAM timeoutTrigger = static_cast<platform::WPARAM>(d_.aTimeoutTrigger);

  for (;;) {
    if (port_.Logging()) port_.AddDispatchEntry(dtFax, ReceiveStateLogSubtype(r_.fState), 0, nullptr, 0);

    if (cancel_ && !cancelTaken_) {
      cancelTaken_ = true;
      Progress(fpCancel);
      d_.aFaxError = ecCancelRequested;
      Log("Cancel apw_FaxCancel received");
      LogF("Set Abort in State: %s", {StateName()});
      Go(rfAbort);
      Status();
    }
    if (afPaceStatus(r_, trigger == 0 ? 0 : msg_, trigger)) return;

    const TStateRow& info = ReceiveStateInfo(r_.fState);
    const bool timedOut = trigger != 0 && msg_ == kMsgTriggerTimer && trigger == timeoutTrigger;
    kind_ = TReplyKind::kNone;
    bool act = true;
    if (info.ReadsResponse && r_.fState != rfAbort) {
      if (trigger == 0) {
        if (!CollectResponse()) return;
        LogF("Rcv CheckResponse true [%s]", {cd_.cResponse});
      } else if (timedOut) {
        LogF("Check for TimeOut Trigger: %s", {StateName()});
        Log("not aDataTrigger");
        TimeoutPhase();
        // A state that stays where it was has nothing to act on.
        act = !ReceiveStateInfo(r_.fState).ReadsResponse;
      } else {
        return;  // an output-buffer trigger: nothing for a waiting state
      }
    }
    if (act) StatePhase(timedOut);

    switch (ReceiveStateInfo(r_.fState).After) {
      case TAfterState::RunAgain: break;
      case TAfterState::Return: return;
      case TAfterState::WhileInput:
        if (!port_.DataWaiting()) return;
        break;
    }
    trigger = 0;
  }
}

// ---------------------------------------------------------------------------
// Responses

bool TReceivePass::CollectResponse() {
  kind_ = caCollectReply(r_);
  if (kind_ == TReplyKind::kNone) return false;
  if (kind_ == TReplyKind::kLine)
    LineExceptions();
  else
    FrameExceptions();
  return true;
}

void TReceivePass::LineExceptions() {
  if (IsErrorResponse(cd_)) {
    if (ReceiveStateInfo(r_.fState).TakesError) return;
    switch (r_.fState) {
      case rf1CollectFrames: Go(rf1CollRtry1); return;
      case rf1CollRtry1: Go(rf1CollRtry2); return;
      case rf1SendMCF:
        if (++cd_.cMCFRetry < kMaxMCFErrors) {
          caPutFrameT(r_);
          return;
        }
        Abort(ecFaxBadModemResult);
        return;
      default: Abort(ecFaxBadModemResult); return;
    }
  }
  if (!Class1() && !cd_.cHangupKeyword.empty() && IsHangupResponse(cd_) && r_.fState != rf2GetFHNG) {
    afReportError(r_, ecFaxSessionError);
    cd_.cHangupCode = ParseHangupCode(cd_);
    LogF("Set Abort in State: %s", {StateName()});
    Go(rfAbort);
  }
}

void TReceivePass::FrameExceptions() {
  const TFrameResult fr = HandleClass1Frame(r_);
  cd_.cLastFrame = fr.last;
  if (fr.code == ecCancelRequested || fr.code == ecUnexpectedDCN) {
    if (r_.fState == rf1WaitDCN) {
      d_.aFaxError = 0;
    } else {
      afReportError(r_, fr.code);
      LogF("Set Abort in State: %s", {StateName()});
      if (fr.code == ecUnexpectedDCN) Log("Disconnect frame was received from remote");
      Go(rfAbort);
    }
    return;
  }
  if (fr.retrain) {
    PauseMs(kTurnaroundPauseMs);
    caPutFrameR(r_);
    Go(rf1CollectFrames);
  }
}

void TReceivePass::TimeoutPhase() {
  switch (r_.fState) {
    case rfWaiting:
      // The line fell silent between rings: the call is over.
      if ((d_.aFaxProgress == fpRinging || d_.aFaxProgress == fpDronMismatch) &&
          cd_.cRingCount < cd_.cAnswerOnRing) {
        cd_.cRingCount = 0;
        Progress(fpWaiting);
        ForceStatus();
        cd_.cRingCIDValue.clear();
        LogF("Changing State To: %s", {ReceiveStateName(rfWaiting)});
      }
      return;
    case rf1SendCSI:
    case rf1SendDIS:
      if (cd_.cRetry > 0)
        Go(rf1CollRtry1);
      else
        Abort(ecTimeout);
      return;
    case rf1CollectFrames: Go(rf1CollRtry1); return;
    case rf1CollRtry1: Go(rf1CollRtry2); return;
    case rf1WaitDCN: Go(rfComplete); return;
    default: Abort(ecTimeout); return;
  }
}

void TReceivePass::StatePhase(bool timedOut) {
  switch (r_.fState) {
    case rfNone: return;
    case rfInit: StateInit(); return;
    case rf1Init1: StateInit1(); return;
    case rf2Init1: StateInit2(); return;
    case rf2Init1A: StateInit2A(); return;
    case rf2Init1B: StateInit2B(); return;
    case rf2Init2: return;
    case rf2Init3: StateInit2Last(); return;
    case rfWaiting: StateWaiting(); return;
    case rfAnswer: StateAnswer(); return;
    case rf1SendCSI: StateSendCSI(); return;
    case rf1SendDIS: StateSendDIS(); return;
    case rf1CollectFrames: StateCollectFrames(); return;
    case rf1CollRtry1: StateCollRetry1(); return;
    case rf1CollRtry2: StateCollRetry2(); return;
    case rf1StartTrain: StateStartTrain(); return;
    case rf1CollectTrain: CollectTraining(timedOut); return;
    case rf1Timeout: return;
    case rf1Retrain: StateRetrain(); return;
    case rf1FinishTrain: StateFinishTrain(); return;
    case rf1SendCFR: StateSendCFR(); return;
    case rf1WaitPageConnect: StateWaitPageConnect(); return;
    case rf2ValidConnect: StateValidConnect(); return;
    case rf2GetSenderID: StateGetSenderID(); return;
    case rf2GetConnect: StateGetConnect(); return;
    case rfStartPage: StateStartPage(); return;
    case rfGetPageData:
      if (timedOut) {
        // The sender stopped in the middle of the page.
        AbortPageData(ecTimeout);
        return;
      }
      StateGetPageData();
      return;
    case rf1FinishPage: StateFinishPage(); return;
    case rf1WaitEOP: StateWaitEOP(); return;
    case rf1WritePage: StateWritePage(); return;
    case rf1SendMCF: StateSendMCF(); return;
    case rf1WaitDCN: StateWaitDCN(); return;
    case rf1WaitHangup: StateWaitHangup(); return;
    case rf2GetPageResult: StateGetPageResult(); return;
    case rf2GetFHNG: StateGetFHNG(); return;
    case rfComplete: StateComplete(); return;
    case rfAbort: StateAbort(); return;
    case rfDone: return;
  }
}

// ---------------------------------------------------------------------------
// Initialisation

void TReceivePass::StateInit() {
  cd_.cBufferCount = 0;
  r_.LastByte = kNoLastByte;
  cd_.cResponse.clear();
  r_.PageStatus = psNewDocument;
  d_.aCurrPage = 0;
  cd_.cRingCount = 0;
  d_.aDataCount = 0;
  d_.aRemoteID.clear();
  d_.aPhoneNum.clear();
  d_.aFaxFileName.clear();
  r_.fRenegotiate = false;
  r_.fRejectPage = false;
  cd_.cRetry = 0;
  if (r_.ConstantStatus) FirstStatus();
  FlowOff();
  if (Class1()) {
    LogGo(rf1Init1);
    Disarm();
    Send(d_.aFaxClass == fcClass1_0 ? "AT+FCLASS=1.0" : "AT+FCLASS=1");
  } else {
    Go(rf2Init1);
    Log("Sending Class command...");
    Send(Command(c2ClassCmd));
  }
}

// The answer to the class command. ERROR or any line but OK ends the
// session; a ring that comes meanwhile is counted and its line ignored.
bool TReceivePass::ClassCommandAccepted() {
  if (Error()) {
    afReportError(r_, ecFaxClassRefused);
    LogGo(rfAbort);
    return false;
  }
  if (IsRingReport(cd_.cResponse)) {
    CheckRingCallerID(r_);
    if (!CountRing(cd_)) return false;
  }
  if (Ok()) return true;
  LogF("Calling afReportError ecFaxInitTimedOut, fxfax state: %s", {StateName()});
  Abort(ecFaxInitTimedOut);
  return false;
}

void TReceivePass::StateInit1() {
  if (!ClassCommandAccepted()) return;
  SwitchBaud(r_, true);
  Disarm();
  Go(rfWaiting);
  Progress(fpWaiting);
}

void TReceivePass::StateInit2() {
  if (!ClassCommandAccepted()) return;
  port_.FlushInput();
  port_.FlushOutput();
  SwitchBaud(r_, true);
  const std::string dcc = Command(c2ReceiverCapabilityCmd) + "=1," + SpeedCodeChar(cd_) + ",0,2,0," +
                          cd_.cCheckCar + ",0,0";
  Log("DCC Command: " + dcc);
  Log("Sending DCC Cmd...");
  cd_.cCmdERROR = false;
  Send(dcc);
  Go(d_.aFaxClass == fcClass2 ? rf2Init3 : rf2Init1A);
}

void TReceivePass::StateInit2A() {
  if (Ok()) {
    Disarm();
    Send(kFlowCommand);
    Go(rf2Init1B);
  } else if (Error()) {
    Abort(ecFaxInitError);
  }
}

void TReceivePass::StateInit2B() {
  if (Ok()) {
    Send(kReportingCommand);
    Go(rf2Init3);
  } else if (Error()) {
    Abort(ecFaxInitError);
  }
}

void TReceivePass::StateInit2Last() {
  if (Ok()) {
    Go(rfWaiting);
    Disarm();
    Progress(fpWaiting);
  } else if (Error()) {
    Abort(ecFaxInitError);
  }
}

// ---------------------------------------------------------------------------
// Waiting for a call and answering it

void TReceivePass::StateWaiting() {
  if (!port_.Logging()) port_.StartLogging();
  Log("State: rfWaiting [top]");
  LogF("cResponse: %s", {cd_.cResponse});
  const std::string line = cd_.cResponse;

  // Distinctive ring: a pattern other than the expected one voids the ring
  // that follows it.
  if (IsDronReport(line) && cd_.cSupportsDR && cd_.cUseDistinctiveRing && cd_.cDistinctiveRingCheck) {
    if (MatchDistinctiveRing(cd_.cDRDronValue, line)) {
      Progress(fpDronMatch);
    } else {
      cd_.cRingCount = -1;
      Progress(fpDronMismatch);
      Log("Ring Counter reset to -1");
    }
    ForceStatus();
    Wait();
    return;
  }
  // Caller ID: the first name and number of a call stay.
  if (cd_.cSupportsCallerID) {
    const TCallerIdLine cid = ParseCallerIdLine(line);
    if (cid.Field == TCallerIdField::Name) {
      if (TrimText(cd_.cCIDName).empty()) cd_.cCIDName = cid.Value;
      LogF("Got CallerID NAME: %s", {cd_.cCIDName});
      Wait();
      return;
    }
    if (cid.Field == TCallerIdField::Number) {
      if (TrimText(cd_.cCIDNumber).empty()) cd_.cCIDNumber = cid.Value;
      LogF("Got CallerID NMBR: %s", {cd_.cCIDNumber});
      Progress(fpGetRemoteID);
      ForceStatus();
      Wait();
      return;
    }
  } else {
    cd_.cCIDNumber = TrimText(cd_.cRingCIDValue);
  }

  if (CheckRingCallerID(r_)) {
    if (d_.aFaxProgress != fpRinging) {
      Progress(fpRinging);
      ForceStatus();
    }
    ++cd_.cRingCount;
    LogF("RING RESPONSE[ %d ]: %s", {cd_.cRingCount, line});
    if (cd_.cRingCount >= cd_.cAnswerOnRing) {
      r_.PageStatus = psNewDocument;
      Go(rfAnswer);
      cd_.cMCFRetry = 0;
      FirstStatus();
      Arm(cd_.cReplyWait);
    } else {
      Wait();
    }
    return;
  }
  if (Contains(line, "NO C")) {
    Progress(fpNoConnect);
    ForceStatus();
    Wait();
    return;
  }
  if (Contains(line, "CONNECT")) {
    Abort(ecFaxDataCall);
    return;
  }
  if (Contains(line, "VOICE") || Contains(line, "VCON")) {
    afReportError(r_, ecFaxVoiceCall);
    LogF("Set Abort in State: %s", {StateName()});
    Log("if PosText(VOICE conditional");
    LogF("cResponse was: %s", {line});
    Go(rfAbort);
    return;
  }
  LogF("Unhandled Response: %s", {line});
  Wait();
}

void TReceivePass::StateAnswer() {
  cd_.cGotTrainData = false;
  r_.PageStatus = psNewDocument;
  FirstStatus();
  Send("ATA");
  Arm(cd_.cDialWait);
  NewTimer(cd_.cReplyTimer, cd_.cDialWait);
  Progress(fpAnswer);
  Go(Class1() ? rf1SendCSI : rf2ValidConnect);
}

// ---------------------------------------------------------------------------
// Class 1 phase B

void TReceivePass::StateSendCSI() {
  if (!Connect()) return Wait();
  Progress(fpSendCSI);
  PutCSIFrame(r_);
  Go(rf1SendDIS);
  Wait();
}

void TReceivePass::StateSendDIS() {
  if (Connect()) {
    Progress(fpSendDIS);
    caPutDCSDISFrame(r_, true);
    Wait();
  } else if (Ok()) {
    PauseMs(kTurnaroundPauseMs);
    caPutFrameR(r_);
    Arm(kFramesAfterDISTicks);
    Go(rf1CollectFrames);
  } else {
    Wait();
  }
}

void TReceivePass::StateCollectFrames() {
  if (Connect()) return Wait();  // a frame follows
  if (!Ok()) return Wait();
  LogF("OK Response, cLastFrame=%s", {BoolText(cd_.cLastFrame)});
  cd_.cRetry = 0;
  if (!cd_.cLastFrame) {
    caPutFrameR(r_);
    return;
  }
  StartTrainingCheck();
}

// The caller's DCS has come: its training check follows.
void TReceivePass::StartTrainingCheck() {
  FlowOn();
  ListenForCarrier(LongTrainCode(cd_));
  cd_.cFCErrorRetry = 0;
  // The training carrier is due within a few hundred milliseconds; the
  // reply time-out stays armed so that a caller who never trains is noticed.
  Go(rf1StartTrain);
  NewTimer(cd_.cReplyTimer, cd_.cReplyWait);
}

void TReceivePass::StateCollRetry1() {
  if (++cd_.cRetry > kMaxFrameRetries) {
    afReportError(r_, cd_.cGotTrainData ? ecFaxTrainError : ecFaxNoCarrier);
    Go(rfAbort);
    return;
  }
  // "AT" and two CRs: the command, and an empty line that ends whatever
  // the modem was still reading.
  Send("AT");
  port_.WriteByte('\r');
  Go(rf1CollRtry2);
}

void TReceivePass::StateCollRetry2() {
  caPutFrameT(r_);
  Go(rf1SendCSI);
}

// The modem heard another carrier than the one asked for: ask again, at
// most three more times.
void TReceivePass::RetryCarrier(uint32_t pauseMs, const std::string& code) {
  ++cd_.cFCErrorRetry;
  LogF("FCERROR Retry: %d", {cd_.cFCErrorRetry});
  PauseMs(pauseMs);
  Send("AT+FRM=" + code);
  if (cd_.cFCErrorRetry > kMaxFCErrors) Abort(ecFaxTooManyFCErrors);
}

void TReceivePass::StateStartTrain() {
  if (FCError()) return RetryCarrier(kTurnaroundPauseMs, LongTrainCode(cd_));
  if (!Connect()) return Wait();
  Progress(fpBeginTrain);
  cd_.cMinTrainChars = MinTrainChars(cd_.cSessionBPS, cd_.cMinTrainChars);
  LogF("cSessionBPS : %d", {cd_.cSessionBPS});
  Go(rf1CollectTrain);
  d_.aDataCount = 0;
  cd_.cNonZeroCount = 0;
  r_.DlePending = false;
  NewTimer(cd_.cCFRTimer, kTrainTimerTicks);
  // The time-out fires just after the training timer, so that a check that
  // gets no data at all is judged too.
  Arm(kTrainTimerTicks + 1);
  LogF("Training Timer set to : %d seconds", {TicksToSecs(kTrainTimerTicks)});
  LogF("Minimum Training Chars: %d", {cd_.cMinTrainChars});
  Log("Transition to rf1CollectTrain");
}

void TReceivePass::CollectTraining(bool timedOut) {
  const auto countLine = [&] {
    LogF("Training [Count]:%d [Zeros]:%d [Other]:%d",
         {d_.aDataCount, d_.aDataCount - cd_.cNonZeroCount, cd_.cNonZeroCount});
  };
  bool ended = false;
  while (!timedOut && !TimerExpired(cd_.cCFRTimer)) {
    uint8_t b = 0;
    if (port_.ReadByte(b) != 0) return;  // reading resumes with the next byte
    ++d_.aDataCount;
    cd_.cGotTrainData = true;
    if (b != 0) ++cd_.cNonZeroCount;
    if (r_.DlePending) {
      r_.DlePending = false;
      if (b == ETX) {
        if (d_.aDataCount < cd_.cMinTrainChars && port_.CarrierDetect()) continue;
        ended = true;
        break;
      }
    } else if (b == DLE) {
      r_.DlePending = true;
    }
  }
  const int32_t percentBad = TrainingPercentBad(d_.aDataCount, cd_.cNonZeroCount);
  const bool good = TrainingGood(d_.aDataCount, cd_.cNonZeroCount);
  if (ended) {
    LogF("End of Training, cResponse: %s C: %s", {cd_.cResponse, std::string()});
    countLine();
    LogF("cMinTrainChars: %d", {cd_.cMinTrainChars});
    if (good) {
      Go(rf1FinishTrain);
      Arm(cd_.cReplyWait);  // for the end of the training carrier
    } else {
      caPutFrameT(r_);
      Go(rf1Retrain);
    }
    return;
  }
  // The training timer ran out before the data ended: judge what came.
  LogF("End of Training (TimeOutTrigger), cResponse: %s C: %s", {cd_.cResponse, std::string()});
  countLine();
  LogF("PercentBad: %d", {percentBad});
  LogF("MaxBadPercent: %d", {kMaxBadPercent});
  port_.FlushInput();
  if (good) {
    Log("fState changing to rf1SendCFR");
    Progress(fpEndTrain);
    ForceStatus();
    FlowOff();
    PauseMs(kFinishTrainPauseMs);
    Go(rf1FinishTrain);
    Arm(cd_.cReplyWait);
  } else {
    caPutFrameT(r_);
    Go(rf1Retrain);
  }
}

void TReceivePass::StateRetrain() {
  if (Connect()) {
    Progress(fpRetrain);
    PutShortFrame(r_, fcfFTT, true);
    Log("FTT Sent");
    if (cd_.cModCode == "24") {
      Abort(ecFaxTrainError);
      return;
    }
    Wait();
  } else if (Ok()) {
    caPutFrameR(r_);
    Go(rf1CollectFrames);  // the caller sends a new DCS
  } else {
    Wait();
  }
}

void TReceivePass::StateFinishTrain() {
  cd_.cFCErrorRetry = 0;
  Progress(fpEndTrain);
  FlowOff();
  PauseMs(kFinishTrainPauseMs);
  Log("in rf1FinishTrain");
  caPutFrameT(r_);
  Go(rf1SendCFR);
}

void TReceivePass::OpenFirstFile() {
  if (r_.PageStatus != psNewDocument) return;
  if (!OpenIncomingFile(r_)) {
    afReportError(r_, d_.aFaxError);
    LogF("Set Abort in State: %s", {StateName()});
    Go(rfAbort);
    return;
  }
  afPostLog(r_, lfaxReceiveStart);
  r_.PageStatus = psNextPage;
  d_.aCurrPage = 0;
}

void TReceivePass::StateSendCFR() {
  Progress(fpSendCFR);
  ForceStatus();
  if (Connect()) {
    FlowOn();
    PutShortFrame(r_, fcfCFR, true);
    Log("CFR Frame sent to transmitter");
    Wait();
    return;
  }
  if (!Ok()) return Wait();
  ListenForCarrier(ShortTrainCode(cd_));
  Go(rf1WaitPageConnect);
  if (!afAskAccept(r_)) {
    Progress(fpRejectJunk);
    Status();
    afPostLog(r_, lfaxReceiveSkip);
    LogF("Set Abort in State: %s File Rejected", {StateName()});
    afReportError(r_, ecFileRejected);
    ForceHangup(r_);
    Go(rfAbort);
    return;
  }
  OpenFirstFile();
}

void TReceivePass::StateWaitPageConnect() {
  if (FCError()) {
    // A frame where the page should start: the caller may be back in phase
    // B (it missed our CFR and repeats its DCS). Its frames are taken and a
    // new DCS trains again.
    ++cd_.cFCErrorRetry;
    LogF("FCERROR Retry: %d", {cd_.cFCErrorRetry});
    if (cd_.cFCErrorRetry > kMaxFCErrors) return Abort(ecFaxTooManyFCErrors);
    caPutFrameR(r_);
    Go(rf1CollectFrames);
    return;
  }
  if (!Connect()) return Wait();
  Go(rfStartPage);
  Progress(fpSessionParams);
}

// ---------------------------------------------------------------------------
// Class 2, 2.0 and 2.1 phase B

void TReceivePass::StateValidConnect() {
  if (!Has(Command(c2ConnectReport))) return Wait();
  Arm(cd_.cReplyWait);
  Progress(fpIncoming);
  Status();
  Go(rf2GetSenderID);
}

void TReceivePass::StateGetSenderID() {
  const bool callerId = cd_.cUseCallerID && cd_.cSupportsCallerID;
  const auto nameFromRemote = [&] {
    if (callerId && (!cd_.cRingCIDValue.empty() || !cd_.cCIDNumber.empty())) cd_.cCIDName = TrimText(d_.aRemoteID);
  };
  if (Has(Command(c2TransmitIDReport))) {
    Arm(cd_.cReplyWait);
    d_.aRemoteID = CleanStationID(StripResponsePrefix(cd_.cResponse)).substr(0, kStationIDLength);
    LogF("rf2GetSenderID: %s", {d_.aRemoteID});
    nameFromRemote();
    Progress(fpGetRemoteID);
    Status();
    if (callerId && !cd_.cCIDNumber.empty()) d_.aRemoteID = TrimText(cd_.cCIDNumber).substr(0, kStationIDLength);
    if (!afAskAccept(r_)) {
      Progress(fpRejectJunk);
      Status();
      port_.WriteText(std::string(kTerminateCommand) + "\r");
      afReportError(r_, ecFileRejected);
      ForceHangup(r_);
      afPostLog(r_, lfaxReceiveSkip);
      LogF("Set Abort in State: %s File Rejected", {StateName()});
      Go(rfAbort);
      return;
    }
    LogLiveStatus(r_, "fpConnectOk");
    Progress(fpConnectOk);
    Status();
    Progress(fpGetRemoteID);
    nameFromRemote();
    ForceStatus();
    OpenFirstFile();
    return;
  }
  if (Has(Command(c2SessionParamsReport))) {
    Arm(cd_.cReplyWait);
    caExtractClass2Params(cd_, cd_.cResponse);
    LogLiveStatus(r_, "fpHandShake");
    Progress(fpHandShake);
    Status();
    Progress(fpSessionParams);
    ForceStatus();
    return;
  }
  if (Ok()) {
    LogLiveStatus(r_, "fpHandShake");
    Progress(fpHandShake);
    Status();
    Send("AT+FDR");
    Go(rf2GetConnect);
    Arm(10 * cd_.cReplyWait);
    return;
  }
  Wait();
}

void TReceivePass::StateGetConnect() {
  if (Has(Command(c2SessionParamsReport))) {
    Arm(10 * cd_.cReplyWait);
    caExtractClass2Params(cd_, cd_.cResponse);
    Progress(fpSessionParams);
    return;
  }
  if (!Connect()) return Wait();
  FlowOn();
  Go(rfStartPage);
}

// ---------------------------------------------------------------------------
// Pages

void TReceivePass::StateStartPage() {
  LogLiveStatus(r_, "fpHandShakeOk");
  Progress(fpHandShakeOk);
  Status();
  ++d_.aCurrPage;
  TIncomingFaxFile& file = r_.IncomingFile;
  int32_t rc = 0;
  if (r_.PageStatus == psNextPage) {
    rc = file.StartPage(cd_.cSessionRes, cd_.cSessionWid);
  } else if (r_.PageStatus == psNewDocument) {
    // The previous document of the call is complete: report it before the
    // next file replaces it.
    if (file.IsOpen()) {
      file.Close();
      afPostLog(r_, lfaxReceiveOk);
    }
    if (!OpenIncomingFile(r_)) {
      afReportError(r_, d_.aFaxError);
      Go(rfAbort);
      return;
    }
    afPostLog(r_, lfaxReceiveStart);
    rc = file.StartPage(cd_.cSessionRes, cd_.cSessionWid);
  }
  if (rc != 0) {
    Abort(rc);
    return;
  }
  cd_.cBufferCount = 0;
  r_.LastByte = kNoLastByte;
  Arm(cd_.cReplyWait);
  d_.aDataCount = 0;
  r_.RowScan.Reset();
  r_.PageFilter.Reset(cd_.cSessionWid ? kWideRowWidth : kNarrowRowWidth);
  NewTimerSecs(r_.RowTimer, kRowTimeLimitSecs);
  if (!Class1()) port_.WriteByte(DC2);
  Go(rfGetPageData);
  Progress(fpGetPage);
  Status();
}

bool TReceivePass::ReadPageData() {
  TIncomingFaxFile& file = r_.IncomingFile;
  d_.aFaxError = 0;
  int32_t taken = 0;
  uint8_t b = 0;
  while (taken < kMaxPageBytesPerPass && d_.aDataCount < r_.MaxPageBytes && port_.ReadByte(b) == 0) {
    ++taken;
    switch (ClassifyPageByte(b, r_.LastByte)) {
      case TPageByte::Hold: break;
      case TPageByte::Store: {
        const uint8_t stored = BitReversed() ? ReverseBits(b) : b;
        keep_.clear();
        r_.PageFilter.Feed(stored, keep_);
        for (uint8_t k : keep_) {
          if (!file.AddToBuffer(k, false)) {
            Log("AddToStream Failed");
            d_.aFaxError = file.LastError();
            afReportError(r_, d_.aFaxError);
            return true;
          }
        }
        cd_.cBufferCount = static_cast<int32_t>(file.BufferCount());
        ++d_.aDataCount;
        if (r_.RowScan.Feed(stored)) NewTimerSecs(r_.RowTimer, kRowTimeLimitSecs);
        break;
      }
      case TPageByte::End: {
        Log("End of Page Marker cDLE, cETX received");
        LogLiveStatus(r_, "fpGotEOPSignal");
        Progress(fpGotEOPSignal);
        ForceStatus();
        Status();
        if (const int32_t rc = file.FlushWriteBuffer(); rc != 0) {
          d_.aFaxError = rc;
          afReportError(r_, rc);
        }
        cd_.cBufferCount = 0;
        return true;
      }
    }
  }
  Arm(cd_.cReplyWait);
  return false;
}

// A modem whose sender stopped may keep its carrier up and deliver fill
// for as long as the call lasts: the page ends the call as a silent line
// does once no row has ended for longer than T.4 allows, or once the page
// has grown past any real page's size.
void TReceivePass::CheckPageLimits() {
  const bool rowTooLong = TimerExpired(r_.RowTimer);
  if (!rowTooLong && d_.aDataCount < r_.MaxPageBytes) return;
  if (rowTooLong)
    LogF("No end of row for %d seconds", {kRowTimeLimitSecs});
  else
    LogF("Page data reached %d bytes", {d_.aDataCount});
  AbortPageData(ecTimeout);
}

void TReceivePass::StateGetPageData() {
  if (!ReadPageData()) {
    CheckPageLimits();
    return;
  }
  if (d_.aFaxError != 0) {
    Abort(ecFaxFileWriteError);
    ForceStatus();
    return;
  }
  r_.LastByte = kNoLastByte;
  Progress(fpGetPage);
  Status();
  Wait();
  LogLiveStatus(r_, "fpGetPage");
  FlowOff();
  if (Class1()) {
    LogF("Carrier On?: %s", {BoolText(port_.CarrierDetect())});
    Go(rf1FinishPage);
  } else {
    Go(rf2GetPageResult);
  }
}

void TReceivePass::StateFinishPage() {
  Log("In rf1FinishPage");
  if (Has("RRIER")) {
    LogF("rf1FinishPage: caNoCarrierResponse true DCD: %s", {BoolText(port_.CarrierDetect())});
    caPutFrameR(r_);
    Go(rf1WaitEOP);
    return;
  }
  if (port_.CarrierDetect()) return Wait();
  Log("rf1FinishPage: aPort.CheckDCD false");
  Wait();
  caPutFrameR(r_);
  Go(rf1WaitEOP);
}

void TReceivePass::StateWaitEOP() {
  if (Connect()) return Wait();
  if (!Ok()) return Wait();
  if (!cd_.cLastFrame) {
    caPutFrameR(r_);
    return;
  }
  cd_.cLastFrame = false;
  const uint8_t fcf = static_cast<uint8_t>(cd_.cLastFCF & ~fcfX);
  if (fcf == fcfDCS) {
    // The caller never heard our CFR and trains again: what came in place
    // of the page was its training check.
    Log("DCS in place of a post-page message: training again");
    DropPage();
    StartTrainingCheck();
    return;
  }
  if (fcf != fcfMPS && fcf != fcfEOM && fcf != fcfEOP) {
    // Only a post-page message ends a page.
    LogF("Frame %d does not end the page", {static_cast<int32_t>(cd_.cLastFCF)});
    caPutFrameR(r_);
    return;
  }
  cd_.cMorePages = fcf == fcfMPS || fcf == fcfEOM;
  r_.fRenegotiate = fcf == fcfEOM;
  Go(rf1WritePage);
  Progress(fpGetPageResult);
  if (cd_.cMorePages) {
    LogLiveStatus(r_, "fpMorePages");
    Progress(fpMorePages);
    Status();
    Log("More Pages to come");
    if (r_.fRenegotiate) Log("Remote wants to renegotiate");
  } else {
    LogLiveStatus(r_, "fpNoMorePages");
    Progress(fpNoMorePages);
    Status();
    Log("No More Pages");
    Progress(fpPageOK);
    Status();
  }
}

// The page in the file is dropped, as if it had never begun.
void TReceivePass::DropPage() {
  TIncomingFaxFile& file = r_.IncomingFile;
  if (file.IsOpen()) file.DiscardPage();
  if (d_.aCurrPage > 0) --d_.aCurrPage;
  r_.PageStatus = psNextPage;
}

void TReceivePass::StateWritePage() {
  Progress(fpWritePage);
  Status();
  if (d_.aStatusTrigger > 0) port_.SetTimerTrigger(d_.aStatusTrigger, SecsToTicks(d_.aStatusSecs), true);
  if (r_.PageFilter.ValidRows() == 0) {
    // Nothing of the page can be read: it is not confirmed. RTN asks the
    // caller to train again and send it once more.
    LogF("Page %d has no valid row: RTN", {d_.aCurrPage});
    Progress(fpPageError);
    Status();
    DropPage();
    r_.fRejectPage = true;
    caPutFrameT(r_);
    Go(rf1SendMCF);
    return;
  }
  if (const int32_t rc = WriteReceivedPage(r_); rc != 0) {
    Abort(rc);
    return;
  }
  caPutFrameT(r_);
  Go(rf1SendMCF);
  Progress(fpCheckMorePages);
}

void TReceivePass::EndDocument() {
  r_.IncomingFile.Close();
  afPostLog(r_, lfaxReceiveOk);
}

void TReceivePass::StateSendMCF() {
  if (Connect()) {
    // MCF always ends its transmission: after EOM the new phase B (CSI and
    // DIS) follows in a transmission of its own, once the modem said OK;
    // a caller does not take a DIS that rides behind the MCF.
    Progress(fpSendMCF);
    PutShortFrame(r_, r_.fRejectPage ? fcfRTN : fcfMCF, true);
    Log(r_.fRejectPage ? "RTN Frame sent to transmitter" : "MCF Frame sent to transmitter [2]");
    Wait();
    return;
  }
  if (!Ok()) return Wait();
  if (r_.fRejectPage) {
    // The caller's DCS and training check come next, or its DCN.
    r_.fRejectPage = false;
    PauseMs(kTurnaroundPauseMs);
    caPutFrameR(r_);
    Go(rf1CollectFrames);
    return;
  }
  if (cd_.cMorePages) {
    LogLiveStatus(r_, "fpMorePages");
    Progress(fpMorePages);
    Status();
    if (r_.fRenegotiate) {
      Log("fRenegotiate True");
      Log(cd_.cGotCFR ? "Retrain true" : "Retrain false");
      Log("Switching to phase B");
      PauseMs(kTurnaroundPauseMs);
      caPutFrameT(r_);
      Go(rf1SendCSI);
    } else {
      ListenForCarrier(ShortTrainCode(cd_));
      r_.PageStatus = psNextPage;
      Go(rf1WaitPageConnect);
    }
    return;
  }
  LogLiveStatus(r_, "fpNoMorePages");
  Progress(fpNoMorePages);
  Status();
  PauseMs(kTurnaroundPauseMs);
  caPutFrameR(r_);
  Go(rf1WaitDCN);
  EndDocument();
  Progress(fpGetHangup);
}

void TReceivePass::StateWaitDCN() {
  Progress(fpWaitDCN);
  ForceStatus();
  if (Connect()) return Wait();
  if (!Ok() && !Error()) return Wait();
  if (cd_.cLastFrame || !cd_.cMorePages) {
    LogLiveStatus(r_, "fpNoMorePages");
    Progress(fpNoMorePages);
    Status();
    Send("ATH");
    Go(rf1WaitHangup);
    Progress(fpWaitHangup);
  } else {
    caPutFrameR(r_);
  }
}

void TReceivePass::StateWaitHangup() {
  if (!Ok() && !Error()) return Wait();
  Progress(fpGotHangup);
  Go(rfComplete);
}

void TReceivePass::StateGetPageResult() {
  if (Has(Command(c2PageStatusReport))) {
    Progress(fpGetPageResult);
    ForceStatus();
    const std::string v = ReportValue(cd_.cResponse);
    if (v == "1" || v == "3" || v == "5") {
      Progress(fpPageOK);
      Status();
      Progress(fpWritePage);
      Status();
      if (const int32_t rc = WriteReceivedPage(r_); rc != 0) Abort(rc);
    } else {
      Progress(fpPageError);
      Status();
      LogF("Set Abort in State: %s", {StateName()});
      d_.aFaxError = ecFaxSessionError;  // no FXW_FAXERROR for a bad page
      Go(rfAbort);
    }
    return;
  }
  if (Has("+FET")) {
    Progress(fpCheckMorePages);
    ForceStatus();
    const std::string v = ReportValue(cd_.cResponse);
    if (v == "2") {
      LogLiveStatus(r_, "fpNoMorePages");
      Progress(fpNoMorePages);
    } else {
      LogLiveStatus(r_, "fpMorePages");
      Progress(fpMorePages);
    }
    Status();
    r_.PageStatus = v == "0" ? psNextPage : v == "1" ? psNewDocument : v == "2" ? psEndOfProcedure
                                                       : v == "3" ? psClass2Post3 : psNone;
    return;
  }
  if (Ok()) {
    Send("AT+FDR");
    if (r_.PageStatus == psEndOfProcedure) {
      EndDocument();
      Go(rf2GetFHNG);
      Progress(fpGetHangup);
    } else {
      Go(rf2GetConnect);
    }
    return;
  }
  if (Error()) {
    Abort(ecFaxClass2PageError);
    return;
  }
  Wait();
}

void TReceivePass::StateGetFHNG() {
  if (IsLine() && IsHangupResponse(cd_)) {
    cd_.cHangupCode = ParseHangupCode(cd_);
    Progress(fpGotHangup);
    ForceStatus();
    cd_.cResponse.clear();
  } else if (Has("+FET")) {
    Progress(fpGetHangup);
    ForceStatus();
    cd_.cResponse.clear();
  } else if (Ok()) {
    Go(rfComplete);
  } else {
    Wait();
  }
}

// ---------------------------------------------------------------------------
// The end of a call

void TReceivePass::StateComplete() {
  HangupAndDropDTR(r_);
  SwitchBaud(r_, false);
  LogLiveStatus(r_, "fpSessionEnd");
  Progress(fpSessionEnd);
  Status();
  if (r_.OneFax) {
    PulseDTR(r_);
    Log("Calling afSignalFinish from fxfax fstate is rfComplete");
    afSignalFinish(r_);
    Progress(fpFinished);
    afPostStatus(r_, false, true);
    cd_.cModemReady = false;
    Go(rfDone);
    if (r_.StatusShown && (!r_.ConstantStatus || cancel_)) {
      afPostStatus(r_, false, true);
      r_.StatusShown = false;
    }
    return;
  }
  if (!r_.ConstantStatus) {
    afPostStatus(r_, false, true);
    r_.StatusShown = false;
  }
  Go(rfInit);
}

void TReceivePass::StateAbort() {
  TIncomingFaxFile& file = r_.IncomingFile;
  if (!d_.aFaxFileName.empty()) {
    Progress(fpWritePage);
    Status();
    if (file.IsOpen()) {
      // The page received so far; a file left without any page data (a call
      // that ended before its first page) is removed rather than kept empty.
      file.FlushWriteBuffer();
      WriteReceivedPage(r_);
      file.Close();
    }
    afPostLog(r_, lfaxReceiveFail);
  }
  ForceHangup(r_);
  if ((r_.StatusShown && !r_.ConstantStatus) || cancel_) {
    afPostStatus(r_, false, true);
    r_.StatusShown = false;
  }
  if ((d_.aFlags & afExitOnError) != 0 || cancel_) {
    Log("Calling afSignalFinish from fxfax fstate is rfAbort");
    LogF("Msg = FXW_FAXCANCEL: %s", {BoolText(cancel_)});
    afSignalFinish(r_);
    Progress(fpFinished);
    afPostStatus(r_, false, true);
    cd_.cModemReady = false;
    Go(rfDone);
    return;
  }
  Go(rfInit);
}

}  // namespace

void ReceiveStateMachine(TFaxRecord& fp, uint32_t msg, platform::WPARAM wParam, platform::LPARAM) {
  auto* r = dynamic_cast<TReceiveFaxRecord*>(&fp);
  if (!r || !r->aPData || !r->ClassData || !r->aPData->aPort) return;
  // Message 32257 is received data, as trigger 0; a cancel is trigger 0.
  if (msg == kMsgTriggerAvail || msg == FXW_FAXCANCEL || msg == 0) wParam = 0;
  TReceivePass(*r, msg).Run(wParam);
}

}  // namespace ov::faxengine
