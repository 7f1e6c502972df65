// Receiving faxes: the receive session record, its preparation step and the
// receive state machine, for modem classes 1, 2, 2.0 and 2.1.
//
//   TReceiveFaxRecord rec;                        // the receive component's
//   afInitSessionData(rec, stationID, port, window); InitClassData(rec);
//   rec.OneFax = true; rec.aPData->aFlags |= afExitOnError;
//   afStartFax(rec, fPrepareFaxReceive, ReceiveStateMachine);
//     ... RING: answer, phase B, pages into an OVX file (FXW_FAXNAME names
//         it, FXW_FAXACCEPT may refuse the call), FXW_FAXLOG on each file ...
//     ... FXW_FAXFINISH with the result once the call is over ...
//
// The machine runs in the port's dispatch thread, one pass per state at a
// time (receive_states.h holds the state table); the cancel and the first
// call come from the component's thread, and afCallStateMachine keeps them
// from overlapping. Every state that waits for the modem or the caller has
// a time-out, so a silent line or a sender that stops mid-page ends the call
// with its result code instead of leaving the session hanging; so does a
// page whose rows or whose size pass the limits of receive_data_rules.h,
// which a modem that keeps sending fill for a dead sender would reach. The remote
// station ID goes into the file header only; the file's name comes from the
// component.
//
// A page is confirmed only when the caller ended it with EOP, MPS or EOM
// and it holds at least one valid row; a page without one is answered with
// RTN and dropped from the file. A caller that repeats its DCS where a page
// was due (it missed our CFR) is trained again, and what was taken for its
// page is dropped.
#pragma once

#include <cstdint>

#include "faxengine/base/fx_timing.h"
#include "faxengine/protocol/fax_session.h"
#include "faxengine/protocol/incoming_fax_file.h"
#include "faxengine/protocol/receive_data_rules.h"
#include "faxengine/protocol/receive_states.h"

namespace ov::faxengine {

// The page status of the receive record: what the next page start does.
enum TReceivePageStatus : uint8_t {
  psNone = 0,            // nothing announced
  psClass2Post3 = 1,     // class 2 post-page code 3
  psNextPage = 2,        // the next page of the same document
  psNewDocument = 3,     // a new document begins: a file must be opened
  psEndOfProcedure = 4,  // the caller has no more pages
};

struct TReceiveFaxRecord : TFaxRecord {
  bool SafeMode = false;        // the send record's flag; no effect here
  bool OneFax = false;          // end the session after one fax
  bool ConstantStatus = false;  // report status from the start of receive mode
  bool StatusShown = false;     // a First status report went out and no Last one yet
  uint8_t LastByte = 255;       // the previous page-data byte (DLE handling); 255 none
  uint8_t PageStatus = psNone;
  TReceiveFaxState fState = rfInit;
  TReceiveFaxState StartState = rfInit;
  bool fRenegotiate = false;    // the caller ended the page with EOM (class 1)
  bool DlePending = false;      // the training check saw a DLE
  TIncomingFaxFile IncomingFile;
  int32_t MaxPageBytes = kMaxPageDataBytes;  // a page stops at this size
  TRowEndScanner RowScan;       // the end-of-line codes of the page coming in
  TTickTimer RowTimer{};        // runs out when a row takes too long
  TReceivedPageFilter PageFilter;  // what the file keeps of the page coming in
  bool fRejectPage = false;     // the page had no valid row: RTN, not MCF (class 1)
};

// The preparation step (afStartFax): modem reset, one-time initialisation
// with the caller-ID and distinctive-ring commands, fax class selection.
// Leaves aFaxError non-zero only when no fax class could be chosen.
int32_t fPrepareFaxReceive(TFaxRecord& fp);
// The procedure handler that afStartFax installs for a receive session.
void ReceiveStateMachine(TFaxRecord& fp, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);

// Whether cResponse is a ring report; captures a "RING CID:" number into
// cRingCIDValue when caller ID is on and supported.
bool CheckRingCallerID(TFaxRecord& fp);
// Asks the component for the file name and creates the incoming file; on
// failure aFaxError holds the negated I/O error and the result is false.
bool OpenIncomingFile(TReceiveFaxRecord& fp);
// Closes the current page in the file (page count, sender ID, page length);
// reports fpWritePageDone or fpWritePageError. 0 or the file error.
int32_t WriteReceivedPage(TReceiveFaxRecord& fp);
// Hangs up, twice when the carrier is still there after the first time.
void ForceHangup(TFaxRecord& fp);

}  // namespace ov::faxengine
