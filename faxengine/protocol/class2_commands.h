// The class 2, 2.0 and 2.1 command sets: one table of command and report
// words per session, so that the state machines are written once for the
// three classes in which the modem runs T.30 itself.
//
//   entry  role                           class 2      class 2.0/2.1
//   0      class command                  AT+FCLASS=2  AT+FCLASS=2.0 / =2.1
//   1-3    identity queries (not sent)    AT+FMDL? AT+FMFR? AT+FREV?   AT+FMI? AT+FMM? AT+FMR?
//   4      capabilities (sender)          AT+FDIS      AT+FIS / AT+FCC
//   5      local ID                       AT+FLID      AT+FLI
//   6      capabilities (receiver)        AT+FDCC      AT+FCC
//   7-12   reports: connect, remote capabilities, session parameters,
//          transmitting ID, called ID, page status
//                                         +FCON +FDIS +FDCS +FTSI +FCSI +FPTS
//                                                      +FCO +FIS +FCS +FTI +FCI +FPS
//   hang-up keyword                       FHNG         FHS
#pragma once

#include <string>

#include "faxengine/protocol/fax_session.h"
#include "faxengine/protocol/modem_commands.h"

namespace ov::faxengine {

enum TClass2Command : int {
  c2ClassCmd = 0,
  c2IdentityModel = 1,
  c2IdentityMaker = 2,
  c2IdentityRevision = 3,
  c2CapabilityCmd = 4,
  c2LocalIDCmd = 5,
  c2ReceiverCapabilityCmd = 6,
  c2ConnectReport = 7,
  c2RemoteCapabilityReport = 8,
  c2SessionParamsReport = 9,
  c2TransmitIDReport = 10,
  c2CalledIDReport = 11,
  c2PageStatusReport = 12,
};

// Fills cCommands and cHangupKeyword. The flags are tested in the order
// class 2.0, class 2.1, V.34 (which only changes entry 7 to "+F34").
void BuildClassCommands(TModemClassData& cd, bool class20, bool class21, bool v34);
// The class 2 speed digit of cMaxFaxBPS ('0' 2400 ... 'D' 33600; '3' for
// any other value).
char SpeedCodeChar(const TModemClassData& cd);
// The bit rate of a class 2 speed digit (9600 for an unknown digit).
int32_t SpeedOfCodeChar(char c);
// The port speed of a class: 57600 for class 2.1, else 19200.
uint32_t ClassPortBaud(TFaxClass faxClass);

// A remote capability or session parameter report (+FDIS:, +FCS:, ...)
// into cSessionBPS, cSessionRes, canDoHighRes, cSessionECM, cScanCode and
// cMinBytes; the width is never read (cSessionWid and cCanDoWide False).
void caExtractClass2Params(TModemClassData& cd, std::string_view report);

// Commands the send machine composes.
std::string LocalIDCommand(const TModemClassData& cd, std::string_view stationID);
std::string CapabilityCommand(const TModemClassData& cd, bool firstPageWide);
std::string PostPageCommand(bool morePages);  // class 2: AT+FET=0 / AT+FET=2
inline constexpr const char* kFlowCommand = "AT+FLO=2";
inline constexpr const char* kReportingCommand = "AT+FNR=1,1,1,0";
inline constexpr const char* kPageDataCommand = "AT+FDT";
inline constexpr const char* kPageStatusQuery = "AT+FPS?";
inline constexpr const char* kTerminateCommand = "AT+FKS";

// How the modem judged a sent page (the first digit of its page status).
enum class TPageStatus {
  kGood,        // '1', '3'
  kBad,         // '2': send it again
  kInterrupt,   // '4', '5': the session is cancelled
  kUnexpected,  // anything else
};
// The text of a +FPTS:/+FPS: report that holds the page status: for 2.0
// and 2.1 the first comma piece (a leading '0' of a longer piece dropped),
// class 2 the whole text. Its first character is the status.
std::string PageStatusToken(std::string_view report, TFaxClass faxClass);
TPageStatus PageStatusOfToken(std::string_view token);
TPageStatus ParsePageStatus(std::string_view report, TFaxClass faxClass);

}  // namespace ov::faxengine
