// Caller-ID and distinctive-ring reports of a ringing fax modem.
//
// While the receive machine waits for a call, the modem reports the caller
// in lines of their own ("NMBR = 0301234567", "NAME=ACME"), inside the ring
// line ("RING CID: 0301234567") and, with distinctive ring, as the ring
// pattern it detected ("DRON=9"). These functions read such lines; they keep
// no state and may be called from any thread. The receive machine decides
// what a report changes in the call's data.
#pragma once

#include <string>
#include <string_view>

namespace ov::faxengine {

// The caller-ID enabling command as it is sent: "=1" appended unless the
// command already contains "=1" ("AT+VCID" becomes "AT+VCID=1").
std::string CallerIdInitCommand(std::string_view command);

// A caller-ID line: "NAME=" or "NAME = " gives the name, else "NMBR=" or
// "NMBR = " the number; the value is the rest of the line after the keyword,
// trimmed.
enum class TCallerIdField {
  None,    // the line is no caller-ID report
  Name,    // the caller's name
  Number,  // the caller's number
};
struct TCallerIdLine {
  TCallerIdField Field = TCallerIdField::None;
  std::string Value;
};
TCallerIdLine ParseCallerIdLine(std::string_view line);

// Whether the line is a ring report: it contains "RING".
bool IsRingReport(std::string_view line);
// The caller's number from a "RING CID:" line ("RING CID: 0301234567" gives
// "0301234567"); empty when the line has none.
std::string RingCallerIdValue(std::string_view line);

// Whether the line reports a distinctive-ring pattern: it contains "DRON".
bool IsDronReport(std::string_view line);
// Whether the pattern in `response` is the expected one: `expected` must be
// a decimal number V, and the response (blanks removed) must hold "DRON="
// followed by a number N with V-1 <= N <= V+1. Numbers are compared as
// numbers: an expected 1 does not match a report of 12.
bool MatchDistinctiveRing(std::string_view expected, std::string_view response);

}  // namespace ov::faxengine
