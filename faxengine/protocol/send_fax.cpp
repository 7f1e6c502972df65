// The send state machine and its preparation step (see send_fax.h).
//
// One call of SendStateMachine: filter the trigger, then loop: cancel, dial
// time-out, status pacing, the reply (for the states that wait for one), the
// state's handler, and go on or return as the state's row says
// (send_fax_state.h). Each state has one handler function, grouped by path
// as the protocol tables present them (common start, class 1, class 2,
// pages, end); RunHandler dispatches on the state, one line per state.
#include "faxengine/protocol/send_fax.h"

#include <algorithm>
#include <cstring>

#include "faxengine/protocol/class1_framing.h"
#include "faxengine/protocol/class2_commands.h"
#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/protocol/modem_commands.h"
#include "faxengine/image/text_reader.h"

namespace ov::faxengine {
namespace {

// The pieces of a session a handler works on.
struct Session {
  // The first four members are references, so what a handler changes in them outlives the call.
  // The flags further down belong to one SendStateMachine call and start afresh with the next.
  TSendFaxRecord& fp;
  TFaxSessionData& d;
  TModemClassData& cd;
  TFxBaseDispatcher& port;
  // Handed to afPaceStatus. It is zeroed together with trigger after each pass, so that a further
  // pass of the loop counts as received data and not as the same trigger once more.
  uint32_t msg;
  int32_t trigger;        // 0: received data may be waiting
  bool cancel;            // this call is the component's cancel
  bool finish = false;    // tfAbort ends the session rather than taking the next fax
  bool finished = false;  // afSignalFinish ran: the record is no longer ours
};

// Bounds the wait in tfWaitXon, where running out is a normal way on and not an error.
constexpr int32_t kXonWaitTicks = 18;
constexpr int32_t kHangupWaitTicks = 26;
constexpr int32_t kPostPageWaitSecs = 4;
constexpr int32_t kClass2ReplyTicks = 1092;
constexpr int32_t kNextPageTicks = 5;
// Used both as a trigger level and as the test in SendPageBlocks. The two must agree: with a lower
// trigger level, the trigger could fire while the block loop still refuses to write.
constexpr uint32_t kOutFreeLevel = 4096;
constexpr uint32_t kMpsPauseMs = 630;
constexpr const char* kHeaderFontFile = "OVXAX.FNT";

bool IsClass1(const TFaxSessionData& d) { return d.aFaxClass == fcClass1 || d.aFaxClass == fcClass1_0; }

void Log(const Session& s, std::string_view text) { afLog(s.fp, text); }
void LogF(const Session& s, std::string_view format, std::initializer_list<platform::FormatArg> args) {
  afLogF(s.fp, format, args);
}
std::string StateName(const Session& s) { return std::string(SendStateName(s.fp.fState)); }

// One timer trigger serves the waits of all states, so a new call replaces the deadline of the
// state before. A state that needs its own limit has to set it before it hands over. With a
// trigger handle of 0 or less nothing is set.
void SetTimeout(Session& s, int32_t ticks) {
  if (s.d.aTimeoutTrigger > 0) s.port.SetTimerTrigger(s.d.aTimeoutTrigger, ticks, true);
}
void StopTimeout(Session& s) {
  if (s.d.aTimeoutTrigger > 0) s.port.SetTimerTrigger(s.d.aTimeoutTrigger, 0, false);
}
void ArmOutFree(Session& s) {
  if (s.d.aOutBuffFreeTrigger > 0) s.port.SetStatusTrigger(s.d.aOutBuffFreeTrigger, kOutFreeLevel, true);
}
// Page data goes on while 4096 bytes are free and at most BufferMinimum
// wait: the trigger fires when both hold, so it never fires in vain.
void ArmOutFreeForData(Session& s) {
  // With a buffer of 8192 and BufferMinimum 1000 the level is 7192 free bytes, so at most 1000
  // still wait. With BufferMinimum 6000 the difference is 2192 and the floor of 4096 applies. The
  // inner min keeps the unsigned subtraction from wrapping when BufferMinimum is larger than the
  // buffer.
  const uint32_t size = s.port.OutputSize();
  const uint32_t level = std::max<uint32_t>(kOutFreeLevel, size - std::min<uint32_t>(size, s.fp.BufferMinimum));
  if (s.d.aOutBuffFreeTrigger > 0) s.port.SetStatusTrigger(s.d.aOutBuffFreeTrigger, level, true);
}
// Level 0 of used bytes means that the output buffer has run empty; StateDrainPage waits for this
// trigger before it ends the page.
void ArmOutEmpty(Session& s) {
  if (s.d.aOutBuffUsedTrigger > 0) s.port.SetStatusTrigger(s.d.aOutBuffUsedTrigger, 0, true);
}
// Switched on around the training check and the page data, and off again before the commands that
// follow them. Without afSoftwareFlow both directions do nothing, so handlers may call it
// unconditionally.
void SoftwareFlow(Session& s, bool on) {
  if ((s.d.aFlags & afSoftwareFlow) == 0) return;
  if (on)
    s.port.SetSoftwareFlow(0, 0, 1);
  else
    s.port.ClearSoftwareFlow();
}
// A new progress code, reported at the next pass.
void Progress(Session& s, int32_t code) {
  // Use this when the report can wait for afPaceStatus in the loop. Handlers that need the code
  // seen at once, before they set another one, call afPostStatus themselves.
  s.d.aFaxProgress = code;
  s.cd.cForceStatus = true;
}
// Only records the error and changes the state; the file is closed and the line dropped in
// StateAbort. After a failure in CheckResponse the same pass goes on to RunHandler, which
// dispatches on the new state, so callers must leave fState alone after this call.
void Fail(Session& s, int32_t code) {
  afReportError(s.fp, code);
  s.fp.fState = tfAbort;
}
void CloseFaxFile(Session& s) { s.fp.fFaxFile.Close(); }
// One failure entry for one fax, whichever ends meet it.
void LogFaxFailed(Session& s) {
  // HandleBusy, the no-answer branch of State1Connect and StateAbort can meet the same fax. The
  // flag is cleared in StateGetEntry once the next fax is known, so a session that ends for lack
  // of a next fax does not log the previous failure twice.
  if (s.fp.fFailLogged) return;
  s.fp.fFailLogged = true;
  afPostLog(s.fp, lfaxTransmitFail);
}

// The port's output as a page-data sink.
struct PortOutput : TPageOutput {
  // Lets SendPageHeader, PutPageData and SendEndOfLines write to the port without knowing the
  // dispatcher. The port is held by reference, so the object must not outlive the session's port;
  // the handlers create it on the stack.
  explicit PortOutput(TFxBaseDispatcher& p) : port(p) {}
  int32_t Put(const uint8_t* data, uint32_t count) override { return port.WriteBlock(data, count); }
  uint32_t Used() override { return port.OutputUsed(); }
  TFxBaseDispatcher& port;
};

// ---------------------------------------------------------------------------
// Replies

// Busy (and, class 2, no answer): dial again after aDialRetryWait, or give up.
void HandleBusy(Session& s) {
  // StateDial sends the dial command only while this is false. Left true, the retry would wait for
  // a connection without having dialled.
  s.cd.cHaveDialed = false;
  ++s.d.aDialAttempt;
  // The count is raised before the test, so aDialAttempts is the total number of calls: with 3,
  // the first two busy replies lead to a redial and the third gives up. Zero means no limit. The
  // retry goes through tfRetryWait and tfInit, not tfGetEntry, which is why the count survives it.
  if (s.d.aDialAttempt < s.d.aDialAttempts || s.d.aDialAttempts == 0) {
    Progress(s, fpBusyWait);
    if (IsClass1(s.d)) DiscardInput(s.fp);
    s.fp.fState = tfRetryWait;
    SetTimeout(s, s.d.aDialRetryWait);
    return;
  }
  afPostStatus(s.fp, false, false);
  // With this flag StateAbort ends the whole session. Without it the code below leaves the fax and
  // goes to tfGetEntry for the next one.
  if (s.d.aFlags & afAbortNoConnect) {
    Fail(s, ecFaxBusy);
    return;
  }
  // This way out bypasses StateAbort, so the file, the error report and the failure entry have to
  // be dealt with here.
  CloseFaxFile(s);
  afReportError(s.fp, ecFaxBusy);
  LogFaxFailed(s);
  if (IsClass1(s.d)) s.d.aFaxProgress = fpInitModem;
  s.fp.fState = tfGetEntry;
}

// Reads waiting bytes until a reply is complete. True when a reply was taken
// or the state was changed; false when the input ran dry first.
bool CheckResponse(Session& s) {
  TModemClassData& cd = s.cd;
  for (;;) {
    // A frame is handled inside the loop and the loop goes on to the OK behind it; a text reply
    // ends the loop. The handler therefore sees a text reply in cResponse, with cLastFrame telling
    // what the last frame said.
    const TReplyKind kind = caCollectReply(s.fp);
    if (kind == TReplyKind::kNone) return false;
    if (kind == TReplyKind::kFrame) {
      const TFrameResult r = HandleClass1Frame(s.fp);
      cd.cLastFrame = r.last;
      if (r.code == ecCancelRequested || r.code == ecUnexpectedDCN || r.code == ecFaxBadMachine) {
        if (r.code == ecUnexpectedDCN) Log(s, "Aborting DCN Seen");
        Fail(s, r.code);
        return true;
      }
      if (r.retrain) {
        // A retrain request moves to the next speed and enters tf1TSIResponse, where the next
        // CONNECT sends DCS again and the training check follows. When caNextBPS has no further
        // speed to offer, the fax fails.
        if (!caNextBPS(s.fp)) {
          Log(s, "In if Retrain /else ");
          Fail(s, ecFaxTrainError);
          return true;
        }
        s.d.aFaxProgress = fpRetrain;
        afPostStatus(s.fp, false, false);
        // The receiver refused the page itself, so the file position goes back to its start as
        // well. Otherwise the new training would be followed by the wrong page data.
        if (r.rejected) {
          csRewindPage(s.fp);
          s.d.aFaxProgress = fpResendPage;
          afPostStatus(s.fp, false, false);
        }
        caPutFrameT(s.fp);
        s.fp.fState = tf1TSIResponse;
      }
      continue;  // the OK after the frame is the reply
    }
    if (afLogging(s.fp)) {
      LogF(s, "[In CheckResponse] cResponse was: %s,", {cd.cResponse});
      LogF(s, "State: %s", {StateName(s)});
    }
    if (IsErrorResponse(cd)) {
      // Some states read ERROR as an answer with a meaning, such as a bad page in tf20CheckPage,
      // and their row lets it through to the handler. At tf1TrainStart it means that the modem
      // refused the speed, so the next one is tried. In other states it ends the fax.
      if (SendStateInfo(s.fp.fState).TakesError) return true;
      if (s.fp.fState == tf1TrainStart) {
        if (caNextBPS(s.fp)) {
          s.d.aFaxProgress = fpRetrain;
          cd.cForceStatus = true;
          afPostStatus(s.fp, false, false);
          caPutFrameT(s.fp);
          s.fp.fState = tf1TSIResponse;
        } else {
          Log(s, "ERROR in tr1StartTrain: In if Retrain /else ");
          Fail(s, ecFaxTrainError);
          LogF(s, "State set to tfAbort fState: %s", {StateName(s)});
        }
        return true;
      }
      // Must be stored before Fail, which overwrites fState with tfAbort.
      cd.cErrorState = s.fp.fState;
      Fail(s, ecFaxBadModemResult);
      Log(s, "In caErrorResponse");
      return true;
    }
    // The two excepted states read the hang-up report in their own handlers, since there it can
    // belong to a normal end. Anywhere else it means that the session broke off.
    if (IsHangupResponse(cd) && s.fp.fState != tf2WaitFET && s.fp.fState != tf20CheckPage) {
      cd.cHangupCode = ParseHangupCode(cd);
      Fail(s, ecFaxSessionError);
      LogF(s, "cHangupCode: %d", {cd.cHangupCode});
      return true;
    }
    return true;
  }
}

// ---------------------------------------------------------------------------
// The states, one function each. A state that waits for a reply reads it in
// cResponse (CheckResponse took it); a direct state acts on entry or on the
// trigger of this call. To re-arm is to wait for the next reply.

bool Ok(const Session& s) { return IsOKResponse(s.cd); }
bool Connect(const Session& s) { return IsConnectResponse(s.cd); }
bool Error(const Session& s) { return IsErrorResponse(s.cd); }
bool ReplyContains(const Session& s, std::string_view word) { return s.cd.cResponse.find(word) != std::string::npos; }
void ReArm(Session& s) { PrepareForReply(s.fp, true, true); }
// This call is the trigger `trigger` (0 is never one: it is received data).
bool CalledBy(const Session& s, int32_t trigger) { return s.trigger != 0 && s.trigger == trigger; }

bool Class20(const TFaxSessionData& d) { return d.aFaxClass == fcClass2_0 || d.aFaxClass == fcClass2_1; }
// The cCommands list also holds words to look for in replies. An empty entry counts as not found,
// because searching for an empty string succeeds in any reply and would send the handler down the
// wrong branch.
bool ReplyHas(const TModemClassData& cd, int entry) {
  const std::string& word = cd.cCommands[static_cast<std::size_t>(entry)];
  return !word.empty() && cd.cResponse.find(word) != std::string::npos;
}

// The modem reported that the line dropped while page data went out: the
// page cannot arrive, so it fails now rather than when the page timer runs
// out, and the data still waiting for the modem is thrown away so that the
// hang-up reaches it at once.
void LoseCarrier(Session& s) {
  // Logged before Fail, while StateName still gives the state in which the line dropped.
  LogF(s, "NO CARRIER in state %s", {StateName(s)});
  s.port.FlushOutput();
  s.cd.cForceStatus = true;
  Fail(s, ecFaxSessionError);
}

// While page data goes out the modem says nothing but "NO CARRIER" when the
// line drops; other received bytes are dropped. A line may come in pieces,
// so it collects in cResponse. True when the carrier was lost.
bool CarrierLost(Session& s) {
  // An incomplete line stays in cResponse until the next call completes it, while a complete line
  // of another kind is cleared so that the next one starts empty. Callers may ignore the result,
  // since LoseCarrier has already set tfAbort.
  while (caAddReceivedCmd(s.fp, s.cd.cResponse)) {
    if (IsNoCarrierResponse(s.cd)) {
      LoseCarrier(s);
      return true;
    }
    s.cd.cResponse.clear();
  }
  return false;
}

// --- Common start ------------------------------------------------------------

void StateGetEntry(Session& s) {
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  // Set before the question for the next fax. A nested SendStateMachine call that arrives while
  // the answer is pending finds the flag and returns, so the question is not asked twice. The loop
  // clears it after the handler.
  s.fp.InGetEntry = true;
  if (!afAskNextFax(s.fp)) {
    if (afLogging(s.fp)) {
      Log(s, "Call to afNextFax FAILED");
      LogF(s, "SendMessageTimeOutErrorCode was: [%d]", {d.aSendErrorCode});
      LogF(s, "SendMessageTimeOutErrorMsg was: [%s]", {std::string(std::strerror(d.aSendErrorCode))});
      LogF(s, "FP^.aPData^.aPhoneNum was: %s", {d.aPhoneNum});
      LogF(s, "FP^.aPData^.aFaxFileName was: %s", {d.aFaxFileName});
    }
    // Without a next fax the session ends. The first question reports
    // -8059; after a failed fax its result stands.
    if (d.aFaxError == 0) afReportError(s.fp, ecNoNextFax);
    // Makes StateAbort end the session whatever the flags say. Without it StateAbort would return
    // to tfGetEntry and ask for a next fax again and again.
    s.finish = true;
    s.fp.fState = tfAbort;
    return;
  }
  LogF(s, "tfGetEntry Next Fax Number: %s", {d.aPhoneNum});
  LogF(s, "tfGetEntry FileName: %s", {d.aFaxFileName});
  afPostLog(s.fp, lfaxTransmitStart);
  // From here to the page counters the values of the previous fax are dropped. A busy redial does
  // not come through this state, so what must last over several calls for one fax, such as
  // aDialAttempt, is reset here and not in StateInit.
  s.fp.fFailLogged = s.fp.fHungUp = false;
  d.aDialAttempt = 0;
  d.aSendingCover = false;
  d.aPageCount = d.aCoverCount = 0;
  s.fp.fPageRetries = 0;
  cd.cHangupCode = 0;
  d.aFaxError = 0;
  cd.cRetry = 0;
  d.aDataCount = d.aPageSize = 0;
  d.aRemoteID.clear();
  d.aCurrPage = 1;
  cd.cHaveDialed = false;
  StopTimeout(s);
  SoftwareFlow(s, false);
  // The file is opened before anything is sent to the modem, so a bad file fails without a call.
  // An empty file name passes when a cover file is named; with neither, the fax ends with
  // ecNoFilename.
  if (!d.aFaxFileName.empty()) {
    if (int32_t rc = OpenFaxFile(s.fp, d.aFaxFileName); rc != 0) {
      Log(s, "Aborting Bad OpenFile Result");
      Fail(s, rc);
      return;
    }
    d.aPageCount = s.fp.fFaxFile.PageCount();
  } else if (d.aCoverFile.empty()) {
    Log(s, "ecNoFilename");
    Fail(s, ecNoFilename);
    return;
  }
  s.fp.fState = tfInit;
}

void StateInit(Session& s) {
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold for characters above 127.
  for (char& c : d.aStationID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The header is read before the commands go out because it sets cResC, from which State2Init2
  // builds the capability command. A redial passes here too, so the page is located again for each
  // call.
  if (s.fp.fFaxFile.IsOpen()) {
    int32_t rc = caLocatePage(s.fp, d.aCurrPage);
    if (rc == 0) rc = ReadPageHeader(s.fp);
    if (rc != 0) {
      Log(s, "caLocatePage error");
      Fail(s, rc);
      return;
    }
  }
  Progress(s, fpInitModem);
  cd.cHangupCode = 0;
  if (IsClass1(d)) {
    PrepareForReply(s.fp, true, true);
    PutModemCommand(s.fp, cd.cCommands[c2ClassCmd].empty() ? "AT+FCLASS=1" : cd.cCommands[c2ClassCmd]);
    s.fp.fState = tf1Init1;
  } else {
    PutModemCommand(s.fp, cd.cCommands[c2ClassCmd]);
    s.fp.fState = tf2Init1;
  }
}

void StateDial(Session& s) {
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  cd.cConnected = false;
  // The guard keeps the command to one per call attempt; HandleBusy and StateGetEntry clear it.
  if (!cd.cHaveDialed) {
    cd.cDialChar = cd.cToneDial ? 'T' : 'P';
    // This code stands until fpConnecting replaces it below. A SendStateMachine call that arrives
    // in between, while the command is being sent, sees tfDial with fpDialing and returns.
    d.aFaxProgress = fpDialing;
    PutModemCommand(s.fp, BuildDialCommand(cd, d.aPhoneNum));
    cd.cHaveDialed = true;
    StopTimeout(s);
    const int32_t secs = TicksToSecs(cd.cDialWait);
    // SendStateMachine checks this timer while cConnected is false. It takes the place of the
    // time-out trigger, which was stopped just above.
    NewTimerSecs(cd.cDialTimer, secs);
    LogF(s, "Dial Timer Set: %d Secs", {secs});
    d.aFaxProgress = fpConnecting;
    cd.cForceStatus = true;
    afPostStatus(s.fp, false, false);
  }
  // A value left over from an earlier call would make State1Connect take the first OK for the end
  // of the receiver's frames and start sending too early.
  if (IsClass1(d)) cd.cLastFrame = false;
  s.fp.fState = IsClass1(d) ? tf1Connect : tf2Connect;
}

void StateRetryWait(Session& s) {
  // Received data and other triggers do not shorten the wait. When it is over, both buffers are
  // emptied so that remains of the failed call are not read as replies, and the way leads through
  // tfInit, which sets the modem up again before dialling.
  if (s.trigger != s.d.aTimeoutTrigger) return;
  StopTimeout(s);
  s.port.FlushInput();
  s.port.FlushOutput();
  s.fp.fState = tfInit;
}

// --- Class 1 -----------------------------------------------------------------

// tf1Init1 and tf1Init1_0.
void State1Init1(Session& s) {
  TModemClassData& cd = s.cd;
  if (Ok(s)) {
    s.fp.fState = tfDial;
    return;
  }
  // The flags are cleared as they are read, so they cannot decide a later command. A time-out has
  // its own error code; a refused command and an unknown reply share ecFaxInitError at the end.
  if (cd.cCmdERROR) {
    cd.cCmdERROR = false;
  } else if (cd.cCmdTimedOut) {
    cd.cCmdTimedOut = false;
    Log(s, "Calling afReportError ecFaxInitTimedOut from fxfax, state is tf1Init1");
    Fail(s, ecFaxInitTimedOut);
    return;
  } else {
    LogF(s, "Response: %s", {cd.cResponse});
    Log(s, "Aborting Bad Response in tf1Init1");
  }
  Fail(s, ecFaxInitError);
}

void State1Connect(Session& s) {
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  TSendFaxRecord& fp = s.fp;
  // Until the far end answers, only the dial timer bounds the wait.
  auto reArm = [&] { PrepareForReply(fp, cd.cConnected, true); };
  // CONNECT marks the start of the receiver's frames and ends the watch of the dial timer.
  // CheckResponse then collects the frames, and the OK after them arrives here: with cLastFrame
  // set it is our turn to send, otherwise caPutFrameR asks for the next frame.
  if (Connect(s)) {
    cd.cConnected = true;
    reArm();
  } else if (Ok(s) || Error(s)) {
    if (cd.cLastFrame) {
      LogF(s, "cLastFrame: %s", {BoolText(cd.cLastFrame)});
      LogF(s, "cResponse: %s", {cd.cResponse});
      DelayMs(kTurnaroundPauseMs);
      caPutFrameT(fp);
      cd.cLastFrame = false;
      fp.fState = tf1SendTSI;
    } else {
      reArm();
      caPutFrameR(fp);
    }
  } else if (ReplyContains(s, "BUSY")) {
    HandleBusy(s);
  } else if (ReplyContains(s, "ANSWER")) {
    afPostStatus(fp, false, false);
    if (d.aFlags & afAbortNoConnect) {
      Fail(s, ecFaxNoAnswer);
    } else {
      // As in HandleBusy, this way to the next fax does not pass StateAbort, so closing, reporting
      // and logging happen here.
      CloseFaxFile(s);
      afReportError(fp, ecFaxNoAnswer);
      LogFaxFailed(s);
      d.aFaxProgress = fpInitModem;
      fp.fState = tfGetEntry;
    }
  } else if (ReplyContains(s, "VOICE") || ReplyContains(s, "VCON")) {
    Fail(s, ecFaxVoiceCall);
  } else if (ReplyContains(s, "NO DIAL")) {
    Fail(s, ecFaxNoDialTone);
  } else if (IsNoCarrierResponse(cd)) {
    Log(s, "NO CARRIER RESPONSE - IGNORED");
    reArm();
  } else {
    LogF(s, "Else Response %s ", {cd.cResponse});
    reArm();
  }
}

void State1SendTSI(Session& s) {
  // The frame states share this pattern: the command for a frame has gone out already, CONNECT
  // says that the modem takes the frame now, and any other reply keeps the state and waits on. The
  // next state is set once the frame is written.
  if (!Connect(s)) return ReArm(s);
  Progress(s, fpWaitTSI);
  PutTSIFrame(s.fp);
  ReArm(s);
  s.fp.fState = tf1TSIResponse;
}

void State1TSIResponse(Session& s) {
  TModemClassData& cd = s.cd;
  // Tested before DCS goes out, so a page that the receiver cannot take fails before the training.
  // The '1' compared below is what ReadPageHeader stores for a fine page.
  if (CurrentPageWide(cd) && !cd.cCanDoWide) return Fail(s, ecFaxWidthNotSupported);
  if (cd.cResC == '1' && !cd.canDoHighRes) return Fail(s, ecFaxResolutionNotSupported);
  if (!Connect(s)) return ReArm(s);
  caPutDCSDISFrame(s.fp, false);
  ReArm(s);
  s.fp.fState = tf1DCSResponse;
}

void State1DCSResponse(Session& s) {
  if (!Ok(s) && !Connect(s)) return ReArm(s);
  // An ERROR to this command is not seen by State1TrainStart: CheckResponse takes it there and
  // goes on with the next speed.
  PutFaxCommand(s.fp, "AT+FTM=" + s.cd.cModCode);
  s.fp.fState = tf1TrainStart;
}

void State1TrainStart(Session& s) {
  TSendFaxRecord& fp = s.fp;
  TModemClassData& cd = s.cd;
  if (!Connect(s) && !Ok(s)) return ReArm(s);
  s.d.aFaxProgress = fpBeginTrain;
  afPostStatus(fp, false, false);
  SoftwareFlow(s, true);
  LogTimeStamp(fp);
  PutTrainingCheck(fp);
  LogTimeStamp(fp);
  SoftwareFlow(s, false);
  // The frame command waits for the modem's OK after the check: a command
  // during the carrier cuts the training short.
  PrepareForReply(fp, true, true);
  Progress(s, fpEndTrain);
  Log(s, "CFR Timer set to 90 seconds");
  // Set anew after each training check, so a retrain gets the full time again. State1WaitCFR keeps
  // listening or repeats DCS until it runs out.
  NewTimerSecs(cd.cCFRTimer, kCFRTimerSecs);
  cd.cGotCFR = false;
  fp.fState = tf1TrainFinish;
}

void State1TrainFinish(Session& s) {
  if (!Ok(s)) return ReArm(s);
  Progress(s, fpEndTrain);
  SoftwareFlow(s, false);
  DelayMs(kTurnaroundPauseMs);
  caPutFrameR(s.fp);
  // Cleared as the reception starts, so that a CFR from an earlier training cannot confirm this
  // one.
  s.cd.cGotCFR = false;
  s.fp.fState = tf1WaitCFR;
}

void State1WaitCFR(Session& s) {
  TSendFaxRecord& fp = s.fp;
  TModemClassData& cd = s.cd;
  Progress(s, fpWaitCFR);
  if (!Ok(s)) return ReArm(s);
  // Both are needed: the confirmation itself, and the last-frame mark that says the receiver has
  // stopped sending. Until the timer runs out, a last frame without CFR leads back to DCS and a
  // new training check, and an OK without a last frame leads to another reception.
  if (cd.cLastFrame && cd.cGotCFR) {
    Log(s, "OK/cLastFrame/cGotCFR");
    DelayMs(kTurnaroundPauseMs);
    PutFaxCommand(fp, "AT+FTM=" + ShortTrainCode(cd));
    cd.cLastFrame = false;
    fp.fState = tf1WaitPageConnect;
  } else if (!TimerExpired(cd.cCFRTimer)) {
    if (cd.cLastFrame) {
      DelayMs(kTurnaroundPauseMs);
      caPutFrameT(fp);
      fp.fState = tf1TSIResponse;
    } else {
      caPutFrameR(fp);
      ReArm(s);
    }
  } else {
    if (cd.cLastFrame) Log(s, "CFRTimer Expired");
    s.d.aFaxError = ecCFRTimeout;
    fp.fState = tfAbort;
  }
}

void State1WaitPageConnect(Session& s) {
  if (!Connect(s)) return ReArm(s);
  SetTimeout(s, kXonWaitTicks);
  s.fp.fState = tfWaitXon;
}

void State1PageEnd(Session& s) {
  if (IsNoCarrierResponse(s.cd)) return LoseCarrier(s);
  if (!Ok(s)) return ReArm(s);
  // Here and not in State1PrepareEOP, which is entered again for each repeat. The count of
  // post-page attempts so starts at zero for each page.
  s.cd.cRetry = 0;
  s.d.aFaxProgress = fpSendPageStatus;
  afPostStatus(s.fp, false, false);
  s.fp.fState = tf1PrepareEOP;
}

void State1PrepareEOP(Session& s) {
  TSendFaxRecord& fp = s.fp;
  TModemClassData& cd = s.cd;
  LogTimeStamp(fp);
  Log(s, "Enter state tf1PrepareEOP");
  LogF(s, "cRetry: %d", {cd.cRetry});
  // Raised before the test, so kPostPageAttempts commands go out in full and the entry after them
  // gives up. On the last page the failure is reported as a missing MCF; with pages still to come
  // it counts as a time-out.
  if (++cd.cRetry > kPostPageAttempts) {
    if (!cd.cMorePages) {
      afReportError(fp, ecNoMCF);
      cd.cHangupCode = 52;
    }
    s.d.aFaxError = cd.cMorePages ? ecTimeout : ecNoMCF;
    cd.cForceStatus = true;
    fp.fState = tfAbort;
    return;
  }
  caPutFrameT(fp);
  Log(s, "4 Second Timer");
  SetTimeout(s, SecsToTicks(kPostPageWaitSecs));
  fp.fState = tf1SendEOP;
}

// The post-page exchange is bounded by the 4-second trigger that
// tf1PrepareEOP and tf1WaitMPS set: a reply these states do not name, such
// as the OK that closes a frame reception the time-out cancelled, only
// starts the next reply and leaves that trigger running.
void WaitOnPostPage(Session& s) { ResetReply(s.cd); }

void State1SendEOP(Session& s) {
  TSendFaxRecord& fp = s.fp;
  TModemClassData& cd = s.cd;
  if (!Connect(s)) return WaitOnPostPage(s);
  LogTimeStamp(fp);
  if (cd.cMorePages) {
    s.d.aFaxProgress = fpMorePages;
    afPostStatus(fp, false, false);
    // The choice fixes the way after MCF in State1WaitMCF: MPS leads straight to the next page
    // carrier, EOM leads back to DCS and a new training check.
    PutShortFrame(fp, static_cast<uint8_t>((fp.SendMPS ? fcfMPS : fcfEOM) | fcfX), true);
  } else {
    s.d.aFaxProgress = fpNoMorePages;
    afPostStatus(fp, false, false);
    PutShortFrame(fp, fcfEOP | fcfX, true);
  }
  WaitOnPostPage(s);
  fp.fState = tf1WaitMPS;
}

void State1WaitMPS(Session& s) {
  TSendFaxRecord& fp = s.fp;
  // OK means that the post-page frame has left the modem. Only then is the reception of the answer
  // started, and the 4 seconds count from here.
  if (!Ok(s)) return WaitOnPostPage(s);
  LogTimeStamp(fp);
  caPutFrameR(fp);
  Log(s, "4 Second Timer");
  SetTimeout(s, SecsToTicks(kPostPageWaitSecs));
  fp.fState = tf1WaitMCF;
}

void State1WaitMCF(Session& s) {
  TSendFaxRecord& fp = s.fp;
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  if (Connect(s)) {
    LogTimeStamp(fp);
    Progress(s, fpWaitMCF);
    return WaitOnPostPage(s);
  }
  if (IsNoCarrierResponse(cd) && !cd.cMorePages) {
    // The receiver dropped the line without confirming the last page: the
    // page is not known to have arrived. DCN and hang-up still follow.
    Log(s, "NO CARRIER instead of MCF after the last page");
    cd.cHangupCode = 52;
    afReportError(fp, ecNoMCF);
    caPutFrameT(fp);
    fp.fState = tf1SendDCN;
    return;
  }
  if (IsNoCarrierResponse(cd)) {
    // No answer to MPS or EOM: the command goes out again, as after the
    // time-out, until the attempts run out.
    Log(s, "NO CARRIER instead of MCF");
    fp.fState = tf1PrepareEOP;
    return;
  }
  if (Error(s)) {
    fp.fState = tf1PrepareEOP;
    return;
  }
  if (!Ok(s)) return WaitOnPostPage(s);
  // The bit is masked out so that the comparison with fcfMCF holds whether or not the received
  // code carries it.
  const uint8_t fcf = static_cast<uint8_t>(cd.cLastFCF & ~fcfX);
  if (fcf == fcfMCF) {
    LogF(s, "MCF Frame Received: %d", {static_cast<int32_t>(cd.cLastFCF)});
    d.aFaxProgress = fpGotMCF;
    afPostStatus(fp, false, false);
    if (cd.cMorePages && fp.SendMPS) {
      // The next page follows without a new training check: short
      // training, as the receiver expects after MCF.
      DelayMs(kMpsPauseMs);
      PutFaxCommand(fp, "AT+FTM=" + ShortTrainCode(cd));
      fp.fState = tf1WaitPageConnect;
    } else if (cd.cMorePages) {
      // After EOM the receiver may have more frames to send. If this was not its last, tf1Connect
      // collects the rest, and the final line of this handler starts the reception for it.
      if (cd.cLastFrame) {
        caPutFrameT(fp);
        fp.fState = tf1TSIResponse;
      } else {
        fp.fState = tf1Connect;
      }
    } else {
      caPutFrameT(fp);
      fp.fState = tf1SendDCN;
    }
    Log(s, "Frame Indicates Page OK");
    Progress(s, fpPageOK);
  } else {
    LogF(s, "Unexpected Frame Received: %d", {static_cast<int32_t>(cd.cLastFCF)});
    d.aFaxProgress = fpUnexpectedFrame;
    afPostStatus(fp, false, false);
    d.aFaxError = ecUnexpectedFrame;
    fp.fState = tfAbort;
  }
  if (!cd.cLastFrame) caPutFrameR(fp);
}

void State1SendDCN(Session& s) {
  if (!Connect(s)) return ReArm(s);
  Progress(s, fpSendDCN);
  PutShortFrame(s.fp, fcfDCN | fcfX, true);
  ReArm(s);
  s.fp.fState = tf1HangUp;
}

void State1HangUp(Session& s) {
  if (!Ok(s)) return ReArm(s);
  // DCN gets no answer from the receiver, so the OK that closes the frame is enough to hang up. If
  // the modem then stays silent, ReplyTimedOut goes on to tfClose for tf1WaitHangup, so a missing
  // OK does not hold up the end.
  HangupAndDropDTR(s.fp);
  SetTimeout(s, kHangupWaitTicks);
  s.fp.fState = tf1WaitHangup;
}

void State1WaitHangup(Session& s) {
  if (!Ok(s)) return ReArm(s);
  s.fp.fState = tfClose;
}

// --- Class 2, 2.0 and 2.1 ----------------------------------------------------

void State2Init1(Session& s) {
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  if (Ok(s)) {
    PutModemCommand(s.fp, LocalIDCommand(cd, d.aStationID));
    // Class 2.0 and 2.1 take two more commands, flow control in tf2Init1A and reporting in
    // tf2Init1B, and then join class 2 at tf2Init2. Each of these states sends the command whose
    // answer the next state reads.
    s.fp.fState = Class20(d) ? tf2Init1A : tf2Init2;
  } else if (Error(s) || cd.cCmdERROR) {
    if (cd.cCmdERROR) Log(s, "cCmdERROR is true state is tf2Init1");
    Fail(s, ecFaxInitError);
  } else {
    Log(s, "Calling afReportError ecFaxInitTimedOut from fxfax, state is tf2Init1");
    Fail(s, ecFaxInitTimedOut);
  }
}

void State2Init1A(Session& s) {
  if (!Ok(s)) return ReArm(s);
  PutModemCommand(s.fp, kFlowCommand);
  s.fp.fState = tf2Init1B;
}

void State2Init1B(Session& s) {
  if (!Ok(s)) return ReArm(s);
  PutModemCommand(s.fp, kReportingCommand);
  s.fp.fState = tf2Init2;
}

void State2Init2(Session& s) {
  TModemClassData& cd = s.cd;
  if (!Ok(s)) return ReArm(s);
  // Built from the width and resolution of the page that StateInit located, so it must not be sent
  // before that page header is read.
  const std::string cmd = CapabilityCommand(cd, CurrentPageWide(cd));
  LogF(s, "cDISCmd: %s, cResC: %s,caSpeedCode: %s,FaxWid: %s,cCheckCar: %s",
       {cmd, std::string(1, cd.cResC), std::string(1, SpeedCodeChar(cd)),
        std::string(CurrentPageWide(cd) ? "1" : "0"), std::string(1, cd.cCheckCar)});
  PutModemCommand(s.fp, cmd);
  s.fp.fState = tf2Init3;
}

void State2Init3(Session& s) {
  if (!Ok(s)) return ReArm(s);
  s.fp.fState = tfDial;
}

void State2Connect(Session& s) {
  TModemClassData& cd = s.cd;
  if (ReplyHas(cd, c2ConnectReport)) {
    // The reply deadline takes over from the dial timer, which is no longer checked once
    // cConnected is true.
    SetTimeout(s, cd.cReplyWait);
    ResetReply(cd);
    cd.cConnected = true;
    s.d.aFaxProgress = fpConnectOk;
    afPostStatus(s.fp, false, false);
    s.fp.fState = tf2GetParams;
  } else if (ReplyContains(s, "BUSY") || ReplyContains(s, "ANSWER")) {
    HandleBusy(s);
  } else if (ReplyContains(s, "VOICE") || ReplyContains(s, "VCON")) {
    Fail(s, ecFaxVoiceCall);
  } else if (ReplyContains(s, "NO DIAL")) {
    Fail(s, ecFaxNoDialTone);
  } else {
    // Keeps waiting without giving up the dial timer as the limit, so lines such as a ringing
    // report do not end the call.
    PrepareForReply(s.fp, false, true);
  }
}

void State2GetParams(Session& s) {
  TSendFaxRecord& fp = s.fp;
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  const bool ok = Ok(s);
  d.aFaxProgress = fpSessionParams;
  afPostStatus(fp, false, false);
  // The reports arrive line by line, and each is taken in while the state stays the same. OK then
  // closes the reports and is answered with the page data command, and CONNECT to that command
  // opens the page. State2WaitPageOK and State2NextPage send the command themselves and enter here
  // to wait for CONNECT.
  if (ReplyHas(cd, c2RemoteCapabilityReport)) {
    Log(s, "Handling DIS Response");
    caExtractClass2Params(cd, cd.cResponse);
    if (CurrentPageWide(cd) && !cd.cCanDoWide) return Fail(s, ecFaxWidthNotSupported);
    if (cd.cResC == '1' && !cd.canDoHighRes) return Fail(s, ecFaxResolutionNotSupported);
    ReArm(s);
  } else if (ReplyHas(cd, c2CalledIDReport)) {
    Log(s, "Handling CSI Response");
    d.aRemoteID = CleanStationID(StripResponsePrefix(cd.cResponse)).substr(0, kStationIDLength);
    if (cd.cUseCallerID && !d.aRemoteID.empty()) cd.cCIDName = TrimText(d.aRemoteID);
    d.aFaxProgress = fpGetRemoteID;
    ReArm(s);
  } else if (ReplyHas(cd, c2SessionParamsReport)) {
    Log(s, "Handling DCS Response");
    caExtractClass2Params(cd, cd.cResponse);
    ReArm(s);
  } else if (ok) {
    PutModemCommand(fp, kPageDataCommand);
    SetTimeout(s, kClass2ReplyTicks);
    NewTimer(cd.cReplyTimer, kClass2ReplyTicks);
  } else if (Connect(s)) {
    // Class 2 first waits for XON in tfWaitXon, which arms the buffer trigger itself. The other
    // classes skip that state, so the trigger and the longer time-out have to be set here.
    if (Class20(d)) {
      ArmOutFree(s);
      SetTimeout(s, cd.cTransWait);
      fp.fState = tfWaitFreeHeader;
    } else {
      SetTimeout(s, kXonWaitTicks);
      fp.fState = tfWaitXon;
    }
  } else {
    ReArm(s);
  }
}

void State2SendEOP(Session& s) {
  ResetReply(s.cd);
  SetTimeout(s, 3 * s.cd.cTransWait);
  s.d.aFaxProgress = fpSendPageStatus;
  afPostStatus(s.fp, false, false);
  // Class 2.0 and 2.1 got the page-end mark within the data and now answer with the page result.
  // Class 2 answers the end of data with OK and still needs the separate post-page command from
  // State2WaitFPTS.
  s.fp.fState = Class20(s.d) ? tf20CheckPage : tf2WaitFPTS;
}

void State2WaitFPTS(Session& s) {
  TModemClassData& cd = s.cd;
  if (!Ok(s)) return Fail(s, ecFaxSessionError);
  s.d.aFaxProgress = cd.cMorePages ? fpMorePages : fpNoMorePages;
  cd.cForceStatus = true;
  afPostStatus(s.fp, false, false);
  PutModemCommand(s.fp, PostPageCommand(cd.cMorePages));
  SetTimeout(s, cd.cTransWait);
  s.fp.fState = tf2WaitFET;
}

void State2WaitFET(Session& s) {
  // The status report comes before the closing OK. After a good status the state stays, so that OK
  // leads to the next page; after a bad one the state changes to tf2WaitPageOK, so that the same
  // OK leads to a resend.
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  if (Ok(s)) {
    s.fp.fState = tf2NextPage;
  } else if (IsHangupResponse(cd)) {
    // A hang-up report does not fail the fax here. The code is kept and the following OK decides.
    cd.cHangupCode = ParseHangupCode(cd);
    LogF(s, "cHangupCode: %d", {cd.cHangupCode});
    ReArm(s);
  } else if (ReplyHas(cd, c2PageStatusReport)) {
    Log(s, "Page Response...");
    const std::string token = PageStatusToken(StripResponsePrefix(cd.cResponse), d.aFaxClass);
    LogF(s, "Token1: %s", {token});
    LogF(s, "Token1[1]: %s", {token.substr(0, 1)});
    switch (PageStatusOfToken(token)) {
      case TPageStatus::kGood:
        d.aFaxProgress = fpPageOK;
        ReArm(s);
        break;
      case TPageStatus::kBad:
        d.aFaxProgress = fpPageError;
        ReArm(s);
        s.fp.fState = tf2WaitPageOK;
        break;
      case TPageStatus::kInterrupt: Fail(s, ecCancelRequested); break;
      case TPageStatus::kUnexpected: Fail(s, ecFaxPageError); break;
    }
  } else {
    Fail(s, ecFaxPageError);
  }
}

void State2WaitPageOK(Session& s) {
  TSendFaxRecord& fp = s.fp;
  if (!Ok(s)) {
    if (ReplyHas(s.cd, c2PageStatusReport)) return ReArm(s);  // the status line before OK
    return Fail(s, ecFaxSessionError);
  }
  // With fMaxPageRetries 2, the first and second bad result send the page again and the third ends
  // the session. The count runs over the whole fax, not per page, as it is cleared in
  // StateGetEntry and StateClose.
  if (++fp.fPageRetries > fp.fMaxPageRetries) {
    PutModemChars(fp, std::string(kTerminateCommand) + "\r");
    return Fail(s, ecFaxSessionError);
  }
  PutModemCommand(fp, kPageDataCommand);
  if (int32_t rc = csRewindPage(fp); rc != 0) return Fail(s, rc);
  fp.fState = tf2GetParams;
}

void State2NextPage(Session& s) {
  // StateDrainPage has already moved the file on to the next page, so asking the modem for page
  // data is all that is left to do.
  if (!s.cd.cMorePages) {
    s.fp.fState = tfClose;
    return;
  }
  DelayTicks(kNextPageTicks, true);
  PutModemCommand(s.fp, kPageDataCommand);
  s.fp.fState = tf2GetParams;
}

void State20CheckPage(Session& s) {
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  if (Ok(s)) {
    Progress(s, fpPageOK);
    s.fp.fState = tf2NextPage;
  } else if (Error(s)) {
    // ERROR says only that the page was not accepted. The query brings a status line and then OK,
    // and State2WaitPageOK passes over the first and resends on the second.
    PutModemCommand(s.fp, kPageStatusQuery);
    d.aFaxProgress = fpPageError;
    s.fp.fState = tf2WaitPageOK;
  } else if (IsHangupResponse(cd)) {
    cd.cHangupCode = ParseHangupCode(cd);
    // With these two codes the wait for the page result goes on; another code ends the fax.
    if (cd.cHangupCode == 0 || cd.cHangupCode == 100) return ReArm(s);
    d.aFaxProgress = fpPageError;
    d.aFaxError = ecTimeout;
    s.fp.fState = tfAbort;
  } else {
    Fail(s, ecFaxPageError);
  }
}

// --- Pages -------------------------------------------------------------------

// The header line of the current page, in the header font at the page's
// resolution and width.
int32_t SendHeader(Session& s) {
  TSendFaxRecord& fp = s.fp;
  TModemClassData& cd = s.cd;
  PortOutput out(s.port);
  const bool fine = fp.fFaxFile.IsOpen() && fp.fFaxFile.Fine();
  const bool wide = fp.fFaxFile.IsOpen() && fp.fFaxFile.Wide();
  TFaxConverterData& conv = *fp.fHeaderConverter;
  SetConverterWidth(conv, wide ? 2 : 1);
  // The font is chosen again for each page, because fine and normal pages can follow each other in
  // one file.
  const int32_t rc = cd.cHeaderWinFont ? SetReaderFont(conv, fp.cHeaderFont, fine)
                                       : LoadFaxFont(conv, kHeaderFontFile, kSmallFontBytes, fine);
  if (rc != 0) return rc;
  int rows = 0;
  THeaderRowDrawer draw;
  // Without a header line the row count stays 0 and the drawer stays empty, but SendPageHeader
  // still runs, since it opens the page data in any case.
  if (!fp.HeaderLine.empty()) {
    const std::string text = afExpandHeader(fp, fp.HeaderLine);
    rows = TextReaderData(conv).FontInfo.CharRows;
    // The text is copied into the drawer, while the converter is captured by reference; it belongs
    // to the record and lives longer than this call.
    draw = [&conv, text](int row, uint8_t* raster) { RasterizeTextRow(conv, text, row, raster); };
  }
  return SendPageHeader(out, conv.Coder, rows, draw, cd.cMinBytes, fp.BufferMinimum, wide, s.d.aDataCount);
}

// Page data blocks while the buffer has room; true at the end of the page.
bool SendPageBlocks(Session& s, int32_t& rc) {
  TSendFaxRecord& fp = s.fp;
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  PortOutput out(s.port);
  TTickTimer statusTimer;
  // The loop can run long enough to hold up the status trigger, so it reports by itself. With
  // aStatusSecs 4 the first report comes after 12 seconds and later ones after 8 more, and each
  // restarts the trigger so that it does not report the same again at once.
  NewTimerSecs(statusTimer, 3 * d.aStatusSecs);
  rc = 0;
  // The limit of MaxSendCount blocks makes the handler return to the dispatcher even when the
  // modem takes data as fast as it is written.
  for (int block = 0; block < fp.MaxSendCount; ++block) {
    // Tested before the read, so a page of size 0 is complete without touching the file.
    if (d.aDataCount >= d.aPageSize) return true;
    if (s.port.OutputFree() < kOutFreeLevel || s.port.OutputUsed() > fp.BufferMinimum) return false;
    rc = fp.fFaxFile.ReadBlock(cd.cDataBuffer.data(), cd.cMinBytes, d.aDataCount, cd.cBytesRead);
    if (rc == 0) rc = PutPageData(out, cd.cDataBuffer.data(), static_cast<size_t>(cd.cBytesRead));
    // False stands for a failure as well as for a full buffer, so the caller has to look at rc
    // first.
    if (rc != 0) return false;
    if (TimerExpired(statusTimer)) {
      cd.cForceStatus = false;
      afPostStatus(fp, false, false);
      if (d.aStatusTrigger > 0) s.port.SetTimerTrigger(d.aStatusTrigger, SecsToTicks(d.aStatusSecs), true);
      NewTimerSecs(statusTimer, 2 * d.aStatusSecs);
    }
  }
  // When the last permitted block also completes the page, this reports the end at once instead of
  // waiting for one more trigger.
  return d.aDataCount >= d.aPageSize;
}

void StateWaitXon(Session& s) {
  // Bytes before XON are read and dropped. The time-out is a second way on, for a modem that sends
  // no XON, and calls by other triggers leave the state as it is.
  if (s.trigger == 0) {
    uint8_t b;
    bool xon = false;
    while (!xon && s.port.ReadByte(b) == 0) xon = b == XON;
    if (!xon) return;
  } else if (!CalledBy(s, s.d.aTimeoutTrigger)) {
    return;
  }
  ArmOutFree(s);
  SetTimeout(s, s.cd.cTransWait);
  s.fp.fState = tfWaitFreeHeader;
}

void StateWaitFreeHeader(Session& s) {
  // Three kinds of call arrive here: room in the buffer starts the page, the time-out fails it,
  // and received data is searched for a lost carrier.
  if (CalledBy(s, s.d.aOutBuffFreeTrigger)) {
    s.d.aFaxProgress = fpSendPage;
    SoftwareFlow(s, true);
    ResetReply(s.cd);  // the page's own lines start here (CarrierLost)
    s.fp.fState = tfSendPageHeader;
  } else if (CalledBy(s, s.d.aTimeoutTrigger)) {
    Fail(s, ecTimeout);
  } else if (s.trigger == 0) {
    CarrierLost(s);
  }
}

void StateSendPageHeader(Session& s) {
  if (int32_t rc = SendHeader(s); rc != 0) return Fail(s, rc);
  s.fp.fState = tfPrepPage;
}

void StatePrepPage(Session& s) {
  // Zeroed after the header has gone out, so the count covers page data alone and can be compared
  // with aPageSize.
  s.d.aDataCount = 0;
  s.d.aPageSize = static_cast<int32_t>(s.fp.fFaxFile.PageSize());
  s.cd.cForceStatus = true;
  SetTimeout(s, s.cd.cTransWait);
  ArmOutFreeForData(s);
  s.fp.fState = tfSendPage;
}

void StateSendPage(Session& s) {
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  // The time-out is set again after each batch of blocks, so it limits a standstill and not the
  // length of the page.
  if (CalledBy(s, d.aTimeoutTrigger)) {
    cd.cForceStatus = true;
    return Fail(s, ecTimeout);
  }
  if (!CalledBy(s, d.aOutBuffFreeTrigger)) {
    if (s.trigger == 0) CarrierLost(s);
    return;
  }
  int32_t rc = 0;
  const bool end = SendPageBlocks(s, rc);
  if (rc != 0) return Fail(s, rc);
  if (!end) {
    ArmOutFreeForData(s);
    SetTimeout(s, cd.cTransWait);
    return;
  }
  // Class 1 closes its data here, so the mark drains together with the page. The other classes get
  // their end mark in StateDrainPage, after the buffer has run empty, because there it can depend
  // on whether more pages follow.
  if (IsClass1(d)) {
    const uint8_t dleEtx[2] = {DLE, ETX};
    s.port.WriteBlock(dleEtx, 2);
    LogF(s, "End of page: %d, cDLE,cETX sent", {d.aCurrPage});
    d.aFaxProgress = fpSendPageStatus;
    afPostStatus(s.fp, false, false);
  }
  ArmOutEmpty(s);
  SetTimeout(s, cd.cTransWait);
  s.fp.fState = tfDrainPage;
}

void StateDrainPage(Session& s) {
  TSendFaxRecord& fp = s.fp;
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  if (CalledBy(s, d.aTimeoutTrigger)) {
    cd.cForceStatus = true;
    return Fail(s, ecTimeout);
  }
  if (!CalledBy(s, d.aOutBuffUsedTrigger)) {
    if (s.trigger == 0) CarrierLost(s);
    return;
  }
  SoftwareFlow(s, false);
  // Decided while aCurrPage is still the page just sent. With 3 pages, page 2 gives true and the
  // file moves on to 3; page 3 gives false and stays. csRewindPage relies on this flag to know
  // whether a step back is needed.
  cd.cMorePages = fp.fFaxFile.IsOpen() && d.aCurrPage < d.aPageCount;
  if (cd.cMorePages) {
    if (int32_t rc = csAdvancePage(fp); rc != 0) return Fail(s, rc);
  }
  d.aFaxProgress = fpDrainBuffer;
  afPostStatus(fp, false, false);
  PortOutput out(s.port);
  // In class 2.0 and 2.1 the character after DLE tells the modem what follows: a comma for another
  // page, a full stop for the end. Class 2 below uses the plain DLE, ETX and sends that
  // information as a command.
  const uint8_t end[2] = {DLE, static_cast<uint8_t>(cd.cMorePages ? ',' : '.')};
  switch (d.aFaxClass) {
    case fcClass1:
    case fcClass1_0: fp.fState = tf1PageEnd; break;
    case fcClass2: {
      const uint8_t dleEtx[2] = {DLE, ETX};
      s.port.WriteBlock(dleEtx, 2);
      fp.fState = tf2SendEOP;
      break;
    }
    case fcClass2_0:
      SendEndOfLines(out, kClass20EndOfLines, cd.cMinBytes);
      s.port.WriteBlock(end, 2);
      fp.fState = tf2SendEOP;
      break;
    default:
      s.port.WriteBlock(end, 2);
      fp.fState = tf2SendEOP;
      break;
  }
  cd.cForceStatus = true;
  d.aFaxProgress = fpSendPage;
}

// --- End ---------------------------------------------------------------------

void StateClose(Session& s) {
  CloseFaxFile(s);
  s.fp.fPageRetries = 0;
  s.d.aSendingCover = false;
  Progress(s, fpFinished);
  // Reached also with an error set, for example when the last page was not confirmed but DCN and
  // hang-up still ran, so the entry depends on aFaxError and not on the state.
  afPostLog(s.fp, s.d.aFaxError == 0 ? lfaxTransmitOk : lfaxTransmitFail);
  SwitchBaud(s.fp, false);
  s.fp.fState = tfCompleteOK;
}

void StateCompleteOK(Session& s) {
  TSendFaxRecord& fp = s.fp;
  TModemClassData& cd = s.cd;
  cd.cLastError = s.d.aFaxError;
  HangupAndDropDTR(fp);
  afPostStatus(fp, false, true);
  Log(s, "Calling afSignalFinish from fxfax fstate is tfAbort");
  cd.cModemReady = false;
  // Set before afSignalFinish, because the record must not be touched after it. A call that
  // arrives during the signal finds tfDone and returns, and finished makes the loop leave without
  // reading the record.
  fp.fState = tfDone;
  afSignalFinish(fp);
  s.finished = true;
}

void StateAbort(Session& s) {
  TSendFaxRecord& fp = s.fp;
  TFaxSessionData& d = s.d;
  TModemClassData& cd = s.cd;
  CloseFaxFile(s);
  cd.cLastError = d.aFaxError;
  LogFaxFailed(s);
  // StateAbort can run twice without a new fax in between: a failed fax leads to tfGetEntry, and
  // with no next fax it comes back here. The flag keeps the second pass from hanging up again.
  if (!fp.fHungUp) HangupAndDropDTR(fp);
  fp.fHungUp = true;
  // Ends the session for an error flag, a cancel or a missing next fax. In other cases the failure
  // concerns this one fax, and tfGetEntry asks for the next.
  if ((d.aFlags & (afExitOnError | afAbortNoConnect)) || s.cancel || s.finish) {
    d.aFaxProgress = fpCancel;
    afPostStatus(fp, false, true);
    Log(s, "Calling afSignalFinish from fxfax fstate is tfAbort");
    cd.cModemReady = false;
    fp.fState = tfDone;
    SwitchBaud(fp, false);
    afSignalFinish(fp);
    s.finished = true;
    return;
  }
  fp.fState = tfGetEntry;
  SwitchBaud(fp, false);
}

// The state's handler. States that are never entered, and tfNone and
// tfDone, have none.
void RunHandler(Session& s) {
  // A state that waits for a reply ignores trigger calls.
  if (s.trigger != 0 && SendStateInfo(s.fp.fState).ReadsResponse) return;
  // There is no default label, so a compiler that checks enumerations can point out a state
  // without a line here.
  switch (s.fp.fState) {
    case tfNone: return;
    case tfGetEntry: return StateGetEntry(s);
    case tfInit: return StateInit(s);
    case tf1Init1: return State1Init1(s);
    case tf2Init1: return State2Init1(s);
    case tf2Init1A: return State2Init1A(s);
    case tf2Init1B: return State2Init1B(s);
    case tf2Init2: return State2Init2(s);
    case tf2Init3: return State2Init3(s);
    case tfDial: return StateDial(s);
    case tfRetryWait: return StateRetryWait(s);
    case tf1Connect: return State1Connect(s);
    case tf1SendTSI: return State1SendTSI(s);
    case tf1TSIResponse: return State1TSIResponse(s);
    case tf1DCSResponse: return State1DCSResponse(s);
    case tf1TrainStart: return State1TrainStart(s);
    case tf1TrainFinish: return State1TrainFinish(s);
    case tf1WaitCFR: return State1WaitCFR(s);
    case tf1WaitPageConnect: return State1WaitPageConnect(s);
    case tf2Connect: return State2Connect(s);
    case tf2GetParams: return State2GetParams(s);
    case tfWaitXon: return StateWaitXon(s);
    case tfWaitFreeHeader: return StateWaitFreeHeader(s);
    case tfSendPageHeader: return StateSendPageHeader(s);
    case tfOpenCover: return;
    case tfSendCover: return;
    case tfPrepPage: return StatePrepPage(s);
    case tfSendPage: return StateSendPage(s);
    case tfDrainPage: return StateDrainPage(s);
    case tf1PageEnd: return State1PageEnd(s);
    case tf1PrepareEOP: return State1PrepareEOP(s);
    case tf1SendEOP: return State1SendEOP(s);
    case tf1WaitMPS: return State1WaitMPS(s);
    case tf1WaitEOP: return;
    case tf1WaitMCF: return State1WaitMCF(s);
    case tf1SendDCN: return State1SendDCN(s);
    case tf1HangUp: return State1HangUp(s);
    case tf1WaitHangup: return State1WaitHangup(s);
    case tf2SendEOP: return State2SendEOP(s);
    case tf2WaitFPTS: return State2WaitFPTS(s);
    case tf2WaitFET: return State2WaitFET(s);
    case tf2WaitPageOK: return State2WaitPageOK(s);
    case tf2SendNewParams: return;
    case tf2NextPage: return State2NextPage(s);
    case tf20CheckPage: return State20CheckPage(s);
    case tfClose: return StateClose(s);
    case tfCompleteOK: return StateCompleteOK(s);
    case tfAbort: return StateAbort(s);
    case tfDone: return;
    case tf1Init1_0: return State1Init1(s);
    case tf1Connect1_0: return;
  }
}

// A reply time-out in a state that waits for a reply.
void ReplyTimedOut(Session& s) {
  LogF(s, "TIME OUT, state: %s", {StateName(s)});
  // In the wait for MCF a time-out is not yet a failure: the post-page command is repeated until
  // State1PrepareEOP runs out of attempts. After the hang-up command the fax is over anyway, so
  // the session closes normally.
  switch (s.fp.fState) {
    case tf1WaitMCF: {
      const uint8_t blank = ' ';  // ends the modem's frame reception
      s.port.WriteBlock(&blank, 1);
      s.fp.fState = tf1PrepareEOP;
      return;
    }
    case tf1WaitHangup:
      HangupAndDropDTR(s.fp);
      if (s.d.aFaxError != ecNoMCF) s.d.aFaxError = 0;  // an unconfirmed last page stays a failure
      s.fp.fState = tfClose;
      return;
    default: Fail(s, ecTimeout); return;
  }
}

}  // namespace

// ---------------------------------------------------------------------------

int32_t InitSendFaxRecord(TSendFaxRecord& fp, std::string_view stationID, TFxBaseDispatcher* port,
                          platform::HWND window) {
  InitClassData(fp);
  afInitSessionData(fp, stationID, port, window);
  fp.aPData->aSending = true;
  // SendStateMachine returns at once in this state, so events that arrive before
  // fPrepareFaxTransmit has set tfGetEntry are ignored.
  fp.fState = tfNone;
  return 0;
}

void FreeSendFaxRecord(TSendFaxRecord& fp) {
  afEndCalls(fp);
  fp.fFaxFile.Close();
  fp.fHeaderConverter.reset();
  FreeClassData(fp);
  afFreeSessionData(fp);
}

int32_t OpenFaxFile(TSendFaxRecord& fp, const std::string& name) {
  const int32_t rc = fp.fFaxFile.Open(name, fp.aPData->aFaxFileExt);
  fp.ClassData->cFaxFileName = fp.fFaxFile.FileName();
  return rc;
}

int32_t caLocatePage(TSendFaxRecord& fp, int32_t page) {
  afLogF(fp, "Enter caLocatePage PgNo: %d, aCurrPage: %d", {page, fp.aPData->aCurrPage});
  return fp.fFaxFile.LocatePage(page);
}

int32_t ReadPageHeader(TSendFaxRecord& fp) {
  TModemClassData& cd = *fp.ClassData;
  if (int32_t rc = fp.fFaxFile.ReadPageHeader(); rc != 0) return rc;
  const TOvxPageHeader& h = fp.fFaxFile.PageHeader();
  cd.cPageHeader = h;
  cd.cLineLengths = fp.fFaxFile.LineLengths();
  // Saved before cResC is overwritten. For the first page after fPrepareFaxTransmit it becomes the
  // blank set there, which equals neither '0' nor '1'.
  cd.cPrevResC = cd.cResC;
  cd.cResC = fp.fFaxFile.Fine() ? '1' : '0';
  return 0;
}

int32_t csRewindPage(TSendFaxRecord& fp) {
  TFaxSessionData& d = *fp.aPData;
  afLogF(fp, "Enter csRewindPage aCurrPage: %d", {d.aCurrPage});
  // With more pages to come, StateDrainPage has already advanced: page 1 of 3 was sent, aCurrPage
  // is 2, and the step leads back to 1. On the last page there was no advance and the number
  // stays. The lower limit keeps page 1 from becoming 0.
  if (fp.ClassData->cMorePages && d.aCurrPage > 1) --d.aCurrPage;
  d.aDataCount = 0;
  if (int32_t rc = caLocatePage(fp, d.aCurrPage); rc != 0) return rc;
  return ReadPageHeader(fp);
}

int32_t csAdvancePage(TSendFaxRecord& fp) {
  TFaxSessionData& d = *fp.aPData;
  afLogF(fp, "Enter csAdvancePage aCurrPage: %d", {d.aCurrPage});
  ++d.aCurrPage;
  d.aDataCount = 0;
  if (int32_t rc = caLocatePage(fp, d.aCurrPage); rc != 0) return rc;
  return ReadPageHeader(fp);
}

TSessionPageInfo GetSessionPageInfo(TSendFaxRecord& fp) {
  const TFaxSessionData& d = *fp.aPData;
  TSessionPageInfo info;
  info.currentPage = d.aCurrPage;
  if (!d.aInProgress) {
    info.pageSize = d.aDataCount;
    return info;
  }
  info.totalPages = fp.fFaxFile.PageCount();
  info.pageSize = d.aPageSize;
  const int32_t waiting = d.aPort ? static_cast<int32_t>(d.aPort->OutputUsed()) : 0;
  // Bytes still in the output buffer are not counted as sent: 10000 written with 3000 waiting
  // gives 7000. The buffer can also hold header bytes that aDataCount leaves out, so 500 written
  // with 800 waiting would be negative and is shown as 0.
  info.bytesSent = std::max(0, d.aDataCount - waiting);
  return info;
}

int32_t fPrepareFaxTransmit(TFaxRecord& base) {
  auto& fp = static_cast<TSendFaxRecord&>(base);
  TFaxSessionData& d = *fp.aPData;
  TModemClassData& cd = *fp.ClassData;
  TFxBaseDispatcher* port = d.aPort;
  cd.cResC = ' ';
  afLog(fp, "fPrepareFaxTransmit");
  // The two kinds of converter are not interchangeable. When the font setting has changed since
  // the last session, the old one is dropped and the next line creates the right kind.
  if (fp.fHeaderConverter && TextReaderData(*fp.fHeaderConverter).UsesSystemFont != cd.cHeaderWinFont)
    fp.fHeaderConverter.reset();
  if (!fp.fHeaderConverter) fp.fHeaderConverter = cd.cHeaderWinFont ? CreateFontTextReader() : CreateTextReader();
  cd.cFileHeader = {};
  fp.fState = tfGetEntry;
  fp.fFailLogged = fp.fHungUp = false;
  d.aFaxProgress = fpInitModem;
  d.aFaxError = 0;
  afPostStatus(fp, true, false);
  d.aDataCount = 0;
  d.aCurrPage = 1;
  d.aPageSize = 0;
  d.aRemoteID.clear();
  d.aFaxFileName.clear();
  d.aCoverFile.clear();
  d.aPhoneNum.clear();
  d.aCoverCount = 0;
  d.aDialAttempt = 0;

  port->SetModemLines(1, 1);
  const uint32_t baud = ClassPortBaud(d.aFaxClass);
  afLogF(fp, "Switch Baud: %d", {static_cast<int32_t>(baud)});
  port->SetBaudRate(baud);
  if (d.aFaxClass == fcUnknown) d.aFaxClass = fcDetect;

  // The function returns 0 on failure too. Callers learn of an error through afReportError, and
  // cModemReady stays false so that the next preparation starts the modem again.
  auto initFailed = [&](const char* timedOutLog) {
    if (cd.cCmdERROR) {
      cd.cCmdERROR = false;
      afReportError(fp, ecFaxInitError);
    } else {
      afLog(fp, timedOutLog);
      afReportError(fp, ecFaxInitTimedOut);
    }
    cd.cModemReady = false;
    return 0;
  };

  if (!cd.cModemReady) {
    bool error = false, timedOut = false;
    if (cd.cResetModem) {
      afLog(fp, "Ensure On Hook");
      LogTimeStamp(fp);
      ExecModemCommand(fp, "ATH", error, timedOut);
      // A time-out here means that the modem does not answer at all, so the preparation stops. An
      // ERROR to this command is passed over.
      if (timedOut) {
        afReportError(fp, ecFaxInitTimedOut);
        return 0;
      }
      if (!cd.cResetCmd.empty()) ExecModemCommand(fp, cd.cResetCmd, error, timedOut);
      DelayMs(kHangupPauseMs);
    }
    if (d.aFaxClass == fcDetect && SetClassType(fp, fcDetect) == fcUnknown) {
      afReportError(fp, ecFaxInitError);
      return 0;
    }
    const char* kTimedOut = "Calling afReportError ecFaxInitTimedOut from fxfax, fPrepareFaxTransmit";
    if (!cd.cModemInit.empty() && !ExecModemCommand(fp, cd.cModemInit, cd.cCmdERROR, cd.cCmdTimedOut))
      return initFailed(kTimedOut);
    if (!ExecModemCommand(fp, cd.cDefInit, cd.cCmdERROR, cd.cCmdTimedOut)) return initFailed(kTimedOut);
    // Gives the modem the same waiting time for a carrier, in whole seconds, as StateDial uses for
    // its own dial timer. The result is not looked at.
    ExecModemCommand(fp, platform::Format("ATE0S7=%dS6=5", {TicksToSecs(cd.cDialWait)}), error, timedOut);
    switch (d.aFaxClass) {
      case fcClass2: BuildClassCommands(cd, false, false, false); break;
      case fcClass2_0: BuildClassCommands(cd, true, false, false); break;
      case fcClass2_1: BuildClassCommands(cd, false, true, false); break;
      default: break;
    }
    if (d.aFaxClass == fcClass2 || d.aFaxClass == fcClass2_0 || d.aFaxClass == fcClass2_1)
      SwitchBaud(fp, true);
    else
      SetStandardCapabilities(fp, true);
  }
  cd.cModemReady = true;
  return 0;
}

void SendStateMachine(TFaxRecord& base, uint32_t msg, platform::WPARAM wParam, platform::LPARAM) {
  auto& fp = static_cast<TSendFaxRecord&>(base);
  if (!fp.aPData || !fp.ClassData || !fp.aPData->aPort) return;
  TFaxSessionData& d = *fp.aPData;
  // Only these two messages carry a trigger handle in wParam. For other messages it becomes 0,
  // which the handlers read as received data.
  int32_t trigger = (msg == kMsgTriggerTimer || msg == kMsgTriggerStatus) ? static_cast<int32_t>(wParam) : 0;
  Session s{fp, d, *fp.ClassData, *d.aPort, msg, trigger, msg == FXW_FAXCANCEL};

  // 1. Triggers that are not the session's.
  if (trigger != 0 && trigger != d.aTimeoutTrigger && trigger != d.aStatusTrigger && trigger != d.aOutBuffFreeTrigger &&
      trigger != d.aOutBuffUsedTrigger)
    return;
  // 2. Nothing runs after the end, and a nested call does not dial twice.
  if (fp.fState == tfAbort || fp.fState == tfDone || fp.fState == tfNone) return;
  if (fp.fState == tfDial && d.aFaxProgress == fpDialing) {
    afLog(fp, "exit state machine on fstate/aFaxProgress conditional");
    return;
  }

  for (;;) {
    if (d.aPort->Logging()) {
      const uint8_t state = fp.fState;
      d.aPort->AddDispatchEntry(dtFax, 1, 1, &state, fp.fState);
    }
    bool runHandler = true;
    if (s.cancel) {
      // The cancel replaces the checks and replies of a normal pass. RunHandler then finds
      // tfAbort, and because cancel is set, StateAbort finishes the session and does not take the
      // next fax.
      d.aFaxProgress = fpCancel;
      d.aFaxError = ecCancelRequested;
      afLog(fp, "Aborting apw_FaxCancel received");
      fp.fState = tfAbort;
      afPostStatus(fp, false, false);
    } else {
      // 3. The dial timer.
      if (!s.cd.cConnected && (fp.fState == tf1Connect || fp.fState == tf2Connect) && TimerExpired(s.cd.cDialTimer)) {
        d.aFaxError = ecFaxNoAnswer;
        s.cd.cHangupCode = 11;
        Fail(s, ecFaxNoAnswer);
        afLogF(fp, "State set to tfAbort fState: %s", {StateName(s)});
      }
      // 4. Status pacing; a call by the status trigger ends here.
      if (afPaceStatus(fp, s.msg, static_cast<platform::WPARAM>(s.trigger))) runHandler = false;
      // 5. Replies.
      if (runHandler) {
        if (fp.fState == tfGetEntry && fp.InGetEntry) return;
        if (SendStateInfo(fp.fState).ReadsResponse) {
          if (s.trigger == 0) {
            // The input ran dry before a reply was complete, so the handler must not run; the
            // collected part is completed by a later call.
            if (!CheckResponse(s)) return;
          } else if (s.trigger == d.aTimeoutTrigger) {
            ReplyTimedOut(s);
          }
        }
      }
    }
    // 6. The state's handler.
    if (runHandler) RunHandler(s);
    // 7.
    if (s.finished) return;
    fp.InGetEntry = false;
    // 8. Go on or return.
    if (fp.fState == tfDone) return;
    // The row is that of the state the handler has just set, not of the one that ran. A handler so
    // starts its successor at once by moving to a RunAgain state, while a WhileInput state gets
    // its pass now only if bytes are already there.
    switch (SendStateInfo(fp.fState).After) {
      case TAfterState::RunAgain: break;
      case TAfterState::Return: return;
      case TAfterState::WhileInput:
        if (!d.aPort->DataWaiting()) return;
        break;
    }
    // The trigger has been used up by the first pass. Kept, it would look to the next state like
    // its own time-out or buffer event.
    s.msg = 0;
    s.trigger = 0;
  }
}

}  // namespace ov::faxengine
