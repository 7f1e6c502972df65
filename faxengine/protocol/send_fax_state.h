// The states of the send state machine and their table: names in the
// dispatch log, which states wait for a reply, and how the machine goes on
// after each state's handler.
//
// One machine serves every modem class: a common start (next fax, modem
// set-up, dialling, busy retries), then either the class 1 path (T.30 run by
// this computer over HDLC frames) or the class 2/2.0/2.1 path (T.30 run by
// the modem, "+F" reports), the shared page sending, and a common end. The
// ordinals are stored in the send record and written to the dispatch log, so
// they never change; the states marked "not entered" keep their ordinal and
// name although no transition leads to them.
#pragma once

#include <cstdint>
#include <string_view>

#include "faxengine/protocol/state_table.h"

namespace ov::faxengine {

enum TSendFaxState : uint8_t {
  tfNone = 0,               // no session
  tfGetEntry = 1,           // ask the component for the next fax, open its file
  tfInit = 2,               // locate the page, put the class command
  tf1Init1 = 3,             // class 1: wait for OK to AT+FCLASS=1
  tf2Init1 = 4,             // class 2: wait for OK to the class command, put the local ID
  tf2Init1A = 5,            // class 2.0/2.1: flow control
  tf2Init1B = 6,            // class 2.0/2.1: reporting
  tf2Init2 = 7,             // class 2: put the capabilities
  tf2Init3 = 8,             // class 2: wait for OK to the capabilities
  tfDial = 9,               // put ATD
  tfRetryWait = 10,         // busy: wait before the next dial attempt
  tf1Connect = 11,          // class 1: CONNECT and the far DIS/CSI frames
  tf1SendTSI = 12,          // class 1: send TSI
  tf1TSIResponse = 13,      // class 1: send DCS
  tf1DCSResponse = 14,      // class 1: start the training carrier
  tf1TrainStart = 15,       // class 1: put the training check
  tf1TrainFinish = 16,      // class 1: receive the answer to the training
  tf1WaitCFR = 17,          // class 1: wait for CFR (or FTT)
  tf1WaitPageConnect = 18,  // class 1: the page carrier is up
  tf2Connect = 19,          // class 2: wait for the connect report
  tf2GetParams = 20,        // class 2: far capabilities and ID, AT+FDT
  tfWaitXon = 21,           // class 2: XON after CONNECT
  tfWaitFreeHeader = 22,    // pages: room in the output buffer for the header
  tfSendPageHeader = 23,    // pages: the header line and fill
  tfOpenCover = 24,         // not entered
  tfSendCover = 25,         // not entered
  tfPrepPage = 26,          // pages: set up the page data
  tfSendPage = 27,          // pages: page data while the buffer has room
  tfDrainPage = 28,         // pages: wait for the buffer to empty, end the page
  tf1PageEnd = 29,          // class 1: OK after the page carrier
  tf1PrepareEOP = 30,       // class 1: put AT+FTH=3 for the post-page message
  tf1SendEOP = 31,          // class 1: send MPS, EOM or EOP
  tf1WaitMPS = 32,          // class 1: OK after the post-page message
  tf1WaitEOP = 33,          // not entered
  tf1WaitMCF = 34,          // class 1: the receiver's answer to the page
  tf1SendDCN = 35,          // class 1: send DCN
  tf1HangUp = 36,           // class 1: hang up after DCN
  tf1WaitHangup = 37,       // class 1: OK to the hang-up
  tf2SendEOP = 38,          // class 2: arm the page-end wait
  tf2WaitFPTS = 39,         // class 2: OK after the page data, put AT+FET
  tf2WaitFET = 40,          // class 2: page status and OK to AT+FET
  tf2WaitPageOK = 41,       // class 2: OK before a page is sent again
  tf2SendNewParams = 42,    // not entered
  tf2NextPage = 43,         // class 2: AT+FDT for the next page, or the end
  tf20CheckPage = 44,       // class 2.0/2.1: OK (page good) or ERROR after the page
  tfClose = 45,             // close the file: the fax was sent
  tfCompleteOK = 46,        // report the end of a good session
  tfAbort = 47,             // close, hang up, end or take the next fax
  tfDone = 48,              // nothing more to do until the next start
  tf1Init1_0 = 49,          // class 1.0: wait for OK to AT+FCLASS=1.0
  tf1Connect1_0 = 50,       // not entered
};
inline constexpr int kSendStateCount = tf1Connect1_0 + 1;

// The state's row (state_table.h): its name, whether it waits for a modem
// reply (the others act on entry or on triggers; tfGetEntry also needs its
// guard to be free, which the machine checks itself), whether an ERROR
// reply goes to its handler (in any other state the reply reader ends the
// session on it), and what follows its handler.
const TStateRow& SendStateInfo(TSendFaxState state);

// The state's name for the dispatch log; empty for tfNone; "tfDone" has
// seven trailing blanks. Empty for an ordinal outside the table.
std::string_view SendStateName(int state);

}  // namespace ov::faxengine
