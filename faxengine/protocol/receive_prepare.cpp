// Receive preparation, ring and caller-ID capture, incoming files and the
// forced hang-up (see receive_fax.h).
//
// The preparation runs in the component's thread before the machine is
// installed, so it talks to the modem through the synchronous
// ExecModemCommand. The one-time initialisation (reset, caller-ID and
// distinctive-ring commands, init strings) is repeated whenever cModemReady
// is clear, which the machine does at the end of every session.
#include <string>

#include "faxengine/protocol/caller_id.h"
#include "faxengine/protocol/class1_framing.h"
#include "faxengine/protocol/class2_commands.h"
#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/protocol/modem_commands.h"
#include "faxengine/protocol/receive_fax.h"

namespace ov::faxengine {
namespace {

// Milliseconds that the preparation waits after sending the reset command, so the "ATE0" that
// follows does not reach a modem still restarting. The wait blocks the calling thread.
constexpr uint32_t kResetPauseMs = 2000;

// The cast is unchecked, so fp must really be the base of a TReceiveFaxRecord; any other record
// gives undefined behaviour.
TReceiveFaxRecord& ReceiveRecord(TFaxRecord& fp) { return static_cast<TReceiveFaxRecord&>(fp); }

bool Exec(TFaxRecord& fp, const std::string& command) {
  TModemClassData& cd = *fp.ClassData;
  return ExecModemCommand(fp, command, cd.cCmdERROR, cd.cCmdTimedOut);
}

// A trigger handle of zero or below means there is no timer to switch off.
void DisarmTimeout(TFaxRecord& fp) {
  const TFaxSessionData& d = *fp.aPData;
  if (d.aTimeoutTrigger > 0) d.aPort->SetTimerTrigger(d.aTimeoutTrigger, 0, false);
}

// The one-time initialisation; false when an init command failed.
bool InitialiseModem(TFaxRecord& fp) {
  // A failed caller-ID or ring command only clears its support flag and the setup goes on, whereas
  // a failed init string ends it before cModemReady is set, so the next preparation tries
  // everything again.
  TModemClassData& cd = *fp.ClassData;
  LogTimeStamp(fp);
  DisarmTimeout(fp);
  if (cd.cUseCallerID && !cd.cCallerIDInit.empty()) {
    cd.cSupportsCallerID = Exec(fp, CallerIdInitCommand(cd.cCallerIDInit));
    afLogF(fp, "Caller ID Supported: %s", {YesNoText(cd.cSupportsCallerID)});
  }
  if (cd.cUseDistinctiveRing && !cd.cDRModemInit.empty()) {
    cd.cSupportsDR = Exec(fp, cd.cDRModemInit);
    afLogF(fp, "cSupportsDR: %s", {YesNoText(cd.cSupportsDR)});
  } else {
    cd.cSupportsDR = false;
  }
  if (!cd.cModemInit.empty() && !Exec(fp, cd.cModemInit)) return false;
  if (!Exec(fp, cd.cDefInit)) return false;
  // Echo is switched off again because the init strings may have turned it on; the result does not
  // decide success.
  Exec(fp, "ATE0");
  cd.cModemReady = true;
  DisarmTimeout(fp);
  return true;
}

// Selects the session's class on the modem; false when a command failed.
bool SelectReceiveClass(TFaxRecord& fp) {
  // The class command goes first and SwitchBaud follows only once it has succeeded. In the default
  // branch the receive, local ID and answer mode commands then run in that order, and the first
  // failure skips the rest.
  TFaxSessionData& d = *fp.aPData;
  TModemClassData& cd = *fp.ClassData;
  switch (d.aFaxClass) {
    case fcClass1:
      if (!Exec(fp, "AT+FCLASS=1")) return false;
      SwitchBaud(fp, true);
      return true;
    case fcClass1_0:
      d.aPort->WriteByte('\r');
      if (!Exec(fp, "AT+FCLASS=1.0")) return false;
      SwitchBaud(fp, true);
      return true;
    default:
      if (!Exec(fp, cd.cCommands[c2ClassCmd])) return false;
      SwitchBaud(fp, true);
      return Exec(fp, "AT+FCR=1") && Exec(fp, LocalIDCommand(cd, d.aStationID)) &&
             Exec(fp, std::string("AT+FAA=") + cd.cAnswerMode);
  }
}

}  // namespace

int32_t fPrepareFaxReceive(TFaxRecord& fp) {
  TReceiveFaxRecord& r = ReceiveRecord(fp);
  TFaxSessionData& d = *fp.aPData;
  TModemClassData& cd = *fp.ClassData;
  TFxBaseDispatcher* port = d.aPort;

  r.fState = r.StartState;
  d.aFaxError = 0;
  d.aFaxProgress = fpNone;
  cd.cCIDName.clear();
  cd.cCIDNumber.clear();

  afLog(fp, "FlushModem");
  port->SetModemLines(1, 1);
  afLog(fp, "Ensure On Hook");
  Exec(fp, "ATH0");
  // The default is stored in the record, so later sessions find "ATZ" there too.
  if (cd.cResetCmd.empty()) cd.cResetCmd = "ATZ";
  if (cd.cResetModem) {
    Exec(fp, cd.cResetCmd);
    DelayMs(kResetPauseMs);
  }
  Exec(fp, "ATE0");

  // Detection must come before the class tests below, which read aFaxClass again. When it fails,
  // the function returns before the in-service flag is touched, so nothing needs restoring.
  if (d.aFaxClass == fcDetect || d.aFaxClass == fcUnknown) {
    if (SetClassType(fp, fcDetect) == fcUnknown) {
      if (cd.cCmdERROR) {
        afReportError(fp, ecFaxInitError);
        cd.cCmdERROR = false;
      } else {
        afLog(fp, "Calling afReportError ecFaxInitTimedOut, fxfax fPrepareFaxReceive");
        afReportError(fp, ecFaxInitTimedOut);
      }
      return d.aFaxError;
    }
  }
  // SelectReceiveClass sends an entry of cCommands, so the table has to be built before it runs.
  if (d.aFaxClass == fcClass2 || d.aFaxClass == fcClass2_0 || d.aFaxClass == fcClass2_1)
    BuildClassCommands(cd, d.aFaxClass == fcClass2_0, d.aFaxClass == fcClass2_1, false);

  // The replies are read here, not by the machine.
  uint8_t wasInService = 0;
  port->SetInService(1, wasInService);
  // A modem that is still ready skips the one-time initialisation. A failure here or in the class
  // selection reports no error of its own: aInProgress is just not set.
  bool ok = cd.cModemReady || InitialiseModem(fp);
  if (!ok) cd.cModemReady = false;
  ok = ok && SelectReceiveClass(fp);
  // The speed index steps down until its speed fits cMaxFaxBPS or the lowest index is reached.
  // With a limit of 9600 and an index standing for 14400, it stops at the first lower index whose
  // speed is 9600 or less.
  if (ok && d.aFaxClass == fcClass1) {
    SetStandardCapabilities(fp, false);
    while (cd.cBPSIndex > kMinBPSIndex && SpeedOfIndex(cd.cBPSIndex) > cd.cMaxFaxBPS) --cd.cBPSIndex;
  }
  if (ok) d.aInProgress = true;

  // Error flags and leftover input are cleared before the in-service state is restored, so replies
  // to these commands are not taken for session data.
  cd.cCmdERROR = false;
  cd.cCmdTimedOut = false;
  DiscardInput(fp);
  uint8_t ignored = 0;
  port->SetInService(wasInService, ignored);
  return d.aFaxError;
}

bool CheckRingCallerID(TFaxRecord& fp) {
  TModemClassData& cd = *fp.ClassData;
  const std::string& line = cd.cResponse;
  if (!IsRingReport(line)) return false;
  if (cd.cUseCallerID && cd.cSupportsCallerID) {
    afLogF(fp, "Checking for Caller ID Information in response: %s", {line});
    const std::size_t at = line.find("RING CID:");
    // The logged index counts from 1, with 0 for not found: a line that begins with "RING CID:"
    // logs 1.
    afLogF(fp, "index: %d cRingCIDValue: %s", {at == std::string::npos ? 0 : static_cast<int>(at) + 1, cd.cRingCIDValue});
    // Only an empty value is filled, so a number captured on one ring is not overwritten by the
    // next.
    if (at != std::string::npos && cd.cRingCIDValue.empty()) cd.cRingCIDValue = RingCallerIdValue(line);
    afLogF(fp, "cRingCIDValue: %s", {cd.cRingCIDValue});
  } else if (!cd.cUseCallerID) {
    afLog(fp, "Caller ID not configured in settings");
  } else {
    afLog(fp, "Caller ID not supported by modem");
  }
  // The result says only that the line was a ring; it is true even when no number was captured.
  return true;
}

bool OpenIncomingFile(TReceiveFaxRecord& fp) {
  TFaxSessionData& d = *fp.aPData;
  d.aCurrPage = 1;
  afLogF(fp, "In OpenIncomingFile: %s", {d.aFaxFileName});
  // The name must be asked for before Open, which reads aFaxFileName; the log line above shows the
  // name as it stood before.
  afAskFaxName(fp);
  d.aFaxError = fp.IncomingFile.Open(d.aFaxFileName, d.aRemoteID);
  if (d.aFaxError == 0) return true;
  // Any failed step other than the block write is logged as a Rewrite error. The code is negated
  // back for the log, so an aFaxError of -5 appears as 5.
  const bool rewrite = fp.IncomingFile.FailedStep() != TIncomingFaxFile::TOpenStep::BlockWrite;
  afLogF(fp, rewrite ? "OpenIncomingFile [Rewrite] IOResult Error: %d" : "OpenIncomingFile [BlockWrite] IOResult Error: %d",
         {-d.aFaxError});
  afLogF(fp, "System Error Message: %s", {IoErrorText(-d.aFaxError)});
  return false;
}

int32_t WriteReceivedPage(TReceiveFaxRecord& fp) {
  TFaxSessionData& d = *fp.aPData;
  TIncomingFaxFile& file = fp.IncomingFile;
  const int32_t rc = file.WriteReceivedPage(d.aCurrPage, d.aRemoteID);
  // Progress is set before afPostStatus so that the forced status report carries the outcome of
  // this page. The file error is only returned, not stored in aFaxError, so the caller has to act
  // on it.
  d.aFaxProgress = rc != 0 ? fpWritePageError : fpWritePageDone;
  fp.ClassData->cForceStatus = true;
  afPostStatus(fp, false, false);
  if (afLogging(fp)) {
    afLogF(fp, "WritePage Result: %d", {rc});
    afLogF(fp, "Page: %d", {d.aCurrPage});
    afLogF(fp, "aDataCount: %d", {d.aDataCount});
    afLogF(fp, "cPageHeader.ImgLength: %d", {static_cast<int32_t>(file.PageBytes())});
    afLogF(fp, "Pages : %d", {static_cast<int32_t>(file.PageCount())});
    afLogF(fp, "File Name: : %s", {file.FileName()});
    afLogF(fp, "File Size: : %d", {static_cast<int32_t>(file.FileSize())});
  }
  return rc;
}

void ForceHangup(TFaxRecord& fp) {
  TFxBaseDispatcher* port = fp.aPData->aPort;
  if (port->CarrierDetect()) {
    afLog(fp, "ForceHangup: CheckDCD = true");
    HangupAndDropDTR(fp);
    // The carrier is read afresh after the first hang-up; there is no third attempt if the second
    // fails too.
    if (port->CarrierDetect()) {
      afLog(fp, "ForceHangup: CheckDCD [2] = true");
      HangupAndDropDTR(fp);
    }
  } else {
    afLog(fp, "ForceHangup: CheckDCD = false");
    // The hang-up is sent even without a carrier, since the line can be off hook with no carrier
    // present.
    HangupAndDropDTR(fp);
  }
}

}  // namespace ov::faxengine
