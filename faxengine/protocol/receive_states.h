// The states of the receive machine and what each one waits for.
//
// The machine (receive_fax.h) runs one pass per state at a time; this table
// says, per state, whether the pass first reads a modem response (and so
// also meets the reply time-out), whether the state reads "ERROR" itself,
// and what follows the state's action: a further pass at once, a return to
// the dispatcher, or a further pass only while received bytes wait. The
// ordinals are those of the dispatch log.
#pragma once

#include <cstdint>
#include <string>

#include "faxengine/protocol/state_table.h"

namespace ov::faxengine {

enum TReceiveFaxState : uint8_t {
  rfNone,              // never entered
  rfInit,              // runs at once: send the class command
  rf1Init1,            // answer to "AT+FCLASS=1"
  rf2Init1,            // answer to the class command
  rf2Init1A,           // answer to the DCC command
  rf2Init1B,           // answer to "AT+FLO=2"
  rf2Init2,            // never entered
  rf2Init3,            // answer to the last init command
  rfWaiting,           // RING and caller-ID lines
  rfAnswer,            // runs at once: "ATA"
  rf1SendCSI,          // CONNECT for the CSI frame
  rf1SendDIS,          // CONNECT, then OK after the DIS frame
  rf1CollectFrames,    // frames of the caller (DCS and others)
  rf1CollRtry1,        // runs on the next event: "AT"
  rf1CollRtry2,        // runs on the next event: phase B again
  rf1StartTrain,       // CONNECT for the training check
  rf1CollectTrain,     // training data
  rf1Timeout,          // never entered
  rf1Retrain,          // CONNECT for FTT, then OK
  rf1FinishTrain,      // runs on the next pass: "AT+FTH=3"
  rf1SendCFR,          // CONNECT for CFR, then OK
  rf1WaitPageConnect,  // CONNECT of the page carrier
  rf2ValidConnect,     // the class 2 connect report
  rf2GetSenderID,      // remote ID, session parameters, OK
  rf2GetConnect,       // session parameters, CONNECT
  rfStartPage,         // runs at once: page header, DC2 in class 2
  rfGetPageData,       // page data
  rf1FinishPage,       // the end of the page carrier
  rf1WaitEOP,          // the post-page frame and OK
  rf1WritePage,        // runs at once: close the page in the file
  rf1SendMCF,          // CONNECT for MCF, then OK
  rf1WaitDCN,          // DCN and OK
  rf1WaitHangup,       // answer to "ATH"
  rf2GetPageResult,    // page result and post-page reports, OK
  rf2GetFHNG,          // hang-up report, OK
  rfComplete,          // runs at once: hang up, finish or wait again
  rfAbort,             // runs at once: save the page, hang up, finish
  rfDone,              // session over
};
inline constexpr int kReceiveStateCount = rfDone + 1;

// The state's row (state_table.h).
const TStateRow& ReceiveStateInfo(TReceiveFaxState state);
// The long name, or "??Unknown state" (rf1CollRtry1, rf1CollRtry2, rf1Timeout
// and values outside the enumeration).
std::string ReceiveStateName(int state);
// The dispatch log's subtype of a state's entries (its name is message-table
// text 15100 plus the subtype: rfNone is 79, rfDone 116), and that name.
uint8_t ReceiveStateLogSubtype(TReceiveFaxState state);
std::string ReceiveStateShortName(int state);

}  // namespace ov::faxengine
