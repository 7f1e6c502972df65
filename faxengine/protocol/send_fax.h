// Sending a fax: the send session record, the preparation step that sets the
// modem up before the machine runs, and the send state machine itself, for
// modem classes 1, 2, 2.0 and 2.1.
//
//   TSendFaxRecord fp;  InitSendFaxRecord(fp, "STATION", port, window);
//   afSetNextFax(fp, number, file, "");             // on FXW_FAXNEXTFILE
//   afStartFax(fp, fPrepareFaxTransmit, SendStateMachine);
//   ... FXW_FAXSTATUS / FXW_FAXLOG / FXW_FAXERROR ... FXW_FAXFINISH ...
//
// The machine runs in the port's dispatch thread (and once in the starting
// thread), always under the record's MachineLock (fax_session.h). Each call
// advances as far as it can without waiting: replies, frames and the
// session's triggers call it again. The states are send_fax_state.h; the
// page bytes are send_page_data.h.
//
// What the machine keeps true: a session ends with exactly one
// FXW_FAXFINISH; a failed fax is logged as failed once and hangs up once; the result is 0 only when the receiver confirmed every page
// (a last page without MCF is -6018); the fax file is closed and the modem
// hung up at every end; a dial string holds only dialling characters.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "faxengine/image/fax_converter.h"
#include "faxengine/protocol/fax_session.h"
#include "faxengine/protocol/send_fax_state.h"
#include "faxengine/protocol/send_page_data.h"
#include "faxengine/image/system_font.h"

namespace ov::faxengine {

class TFxBaseDispatcher;

inline constexpr uint16_t kDefaultMaxSendCount = 50;
inline constexpr uint16_t kDefaultBufferMinimum = 1000;
inline constexpr int32_t kDefaultMaxPageRetries = 2;
inline constexpr int32_t kCFRTimerSecs = 90;
inline constexpr int32_t kPostPageAttempts = 5;

struct TSendFaxRecord : TFaxRecord {
  bool SafeMode = true;                            // kept for the component; the machine does not consult it
  uint16_t MaxSendCount = kDefaultMaxSendCount;    // data blocks put in one call
  uint16_t BufferMinimum = kDefaultBufferMinimum;  // output level that page data and fill fill up to
  int32_t fPageRetries = 0;                        // class 2 page retransmissions in this session
  int32_t fMaxPageRetries = kDefaultMaxPageRetries;
  // Draws the header line: a text reader with the built-in font, or with
  // cHeaderFont when cHeaderWinFont is set (made by the preparation step).
  std::unique_ptr<TFaxConverterData> fHeaderConverter;
  TFxFont cHeaderFont;
  TSendFaxState fState = tfNone;
  std::string HeaderLine;  // the page header template (afExpandHeader)
  bool SendMPS = true;     // class 1: announce further pages with MPS, else EOM
  // The outgoing fax file and the page being sent.
  TSendFaxFile fFaxFile;
  // The current fax has been logged as failed, and the modem hung up after
  // it: the session's end that follows does neither again.
  bool fFailLogged = false;
  bool fHungUp = false;
};

// A zero-filled record with its class and session data. 0.
int32_t InitSendFaxRecord(TSendFaxRecord& fp, std::string_view stationID, TFxBaseDispatcher* port,
                          platform::HWND window);
// Closes the fax file and frees the record's blocks, after afEndCalls (fax_session.h).
void FreeSendFaxRecord(TSendFaxRecord& fp);

// The preparation step of afStartFax: the port and the modem set up for the
// session class. Failures are left in aFaxError. 0.
int32_t fPrepareFaxTransmit(TFaxRecord& fp);
// The state machine (TFaxStateMachine).
void SendStateMachine(TFaxRecord& fp, uint32_t msg, platform::WPARAM wParam, platform::LPARAM lParam);

// The fax file routines of the machine: open (with aFaxFileExt when the name
// has none), page walk and header, rewind and advance.
int32_t OpenFaxFile(TSendFaxRecord& fp, const std::string& name);
int32_t caLocatePage(TSendFaxRecord& fp, int32_t page);
int32_t ReadPageHeader(TSendFaxRecord& fp);
int32_t csRewindPage(TSendFaxRecord& fp);
int32_t csAdvancePage(TSendFaxRecord& fp);

// What the component shows of a send: total pages, current page, page size
// and the bytes of it sent so far (never below 0).
struct TSessionPageInfo {
  int32_t totalPages = 0;
  int32_t currentPage = 0;
  int32_t pageSize = 0;
  int32_t bytesSent = 0;
};
TSessionPageInfo GetSessionPageInfo(TSendFaxRecord& fp);

}  // namespace ov::faxengine
