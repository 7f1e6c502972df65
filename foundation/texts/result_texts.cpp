/*
 * Turns fax result codes and modem state numbers into the texts shown to people. Result codes are
 * sparse negative numbers, so they sit in a list of code and text pairs that is searched from the
 * top; modem states are dense and index an array directly. Both tables are constant and no state
 * is kept, so calls need no order. The two lookups treat unknown input differently: a result code
 * always yields some text, a state may yield an empty one.
 */
#include "foundation/texts/result_texts.h"

#include <array>
#include <string_view>
#include <utility>

#include "platform/format.h"

namespace ov::foundation {

namespace {

// Every code but -8068 (two texts) and -8061.
constexpr std::pair<int, std::string_view> kResultTexts[] = {
    {0, "OK"},
    {-8079, "Remote Does Not Support High Resolution"},
    {-8078, "Remote Does Not Support Fax Width"},
    {-8077, "Fax Class Not Supported"},
    {-8076, "No Modem response during initialization"},
    {-8074, "Remote fax did not answer"},
    {-8072, "Mixed resolution not allowed"},
    {-8070, "Fax failed at page end"},
    {-8069, "Fax failed in mid-session"},
    {-8067, "No dial tone"},
    {-8066, "Incoming data call"},
    {-8065, "Called fax number answered with voice"},
    {-8064, "Called fax number was busy"},
    {-8063, "Error while initializing modem"},
    {-8062, "Devices could not complete training"},
    {-8060, "Not compatible with remote fax"},
    {-8059, "afNextFax Failed"},
    {-6081, "Default Cover Template Does not exist"},
    {-6080, "Copy Cover Template Failed"},
    {-6079, "Prep Fax Failed: Convert Ovx to Tif Failed"},
    {-6078, "Prep Fax Failed: Cover Template Corrupt"},
    {-6077, "Prep Fax Failed: Adjust Resolution Failed"},
    {-6076, "Prep Fax Failed: Concat Pages Failed"},
    {-6075, "Prep Fax Failed: Prepare Cover Failed"},
    {-6074, "Prep Fax Failed: Unzip Cover Failed"},
    {-6073, "Prep Fax Failed: Extract Cover Failed"},
    {-6072, "Prep Fax Failed: Unzip OVX Failed"},
    {-6071, "Prep Fax Failed: Extract OVX Failed"},
    {-6070, "Prep Fax Failed: Get Job Detail Failed"},
    {-6061, "Modem->Host Buffer Overflow"},
    {-6060, "Missing EOL After 5 Seconds"},
    {-6059, "Unspecified Phase C Error"},
    {-6058, "Unspecified Phase B Error"},
    {-6057, "Unspecified Phase D Error"},
    {-6056, "Prep Fax Failed"},
    {-6055, "Com Port Failed to Open"},
    {-6054, "Remote's Modulation Incorrect"},
    {-6053, "Fax Number is Missing"},
    {-6052, "Incoming File Type not supported"},
    {-6051, "Tif File Conversion failure"},
    {-6050, "PDF File Conversion failure"},
    {-6049, "Fax Failed RTN Received"},
    {-6048, "FAILED"},
    {-6047, "Fax # Formatted Incorrectly"},
    {-6044, "Convert Fax Image Failed"},
    {-6043, "Invalid Fax Image"},
    {-6042, "Bad CRC or frame in ECM mode"},
    {-6041, "Timeout after EOM Received"},
    {-6040, "Expected Page not Received"},
    {-6039, "Invalid response to EOM"},
    {-6038, "No response to EOM, repeated 3 times"},
    {-6037, "Invalid response to EOP"},
    {-6036, "No response to EOP, repeated 3 times"},
    {-6035, "Invalid response to MPS"},
    {-6034, "No response to MPS, repeated 3 times"},
    {-6033, "PSPREC Invalid Response"},
    {-6032, "DIS/DTC received 3 time, DCS not Recognized"},
    {-6031, "DCS sent 3 times, no response"},
    {-6030, "Unexpected Disconnect"},
    {-6028, "Hung Fax Session Aborted"},
    {-6026, "Cover Template Missing from Job Record"},
    {-6025, "Image Blob Null"},
    {-6024, "Make Cover Page Failed"},
    {-6023, "Remote did not send CFR"},
    {-6022, "OVX File does not exist"},
    {-6021, "Make Fax Job Failed"},
    {-6020, "Extract Image Failed"},
    {-6019, "Extract Cover Template Failed"},
    {-6018, "Remote Did Not Reply to MCF"},
    {-6017, "Remote sent Disconnect"},
    {-6014, "Abort carrier lost"},
    {-6012, "Cannot write file"},
    {-6011, "File Rejected"},
    {-6010, "No Fax File Found"},
    {-6006, "Fatal time out"},
    {-6005, "Cancel requested"},
};

// The position in this array is the state number, so entries can't be reordered or removed without
// changing the text of other states. A new state goes at the end, together with a larger array
// size; a size larger than the list would leave empty texts at the end.
constexpr std::array<std::string_view, 17> kModemStateTexts = {
    "Idle",
    "Sending Fax...",
    "Receiving Fax...",
    "Waiting On Call...",
    "Starting Receive Mode...",
    "Stopping Receive Mode...",
    "Preparing Outgoing Fax...",
    "Receive Mode Init Error",
    "Receive Modem Init Timeout",
    "Start Receive Mode Failed",
    "Unknown",
    "Cmd Wait",
    "Reinitializing...",
    "Modem is Unresponsive",
    "Answering Call...",
    "Line Ringing...",
    "Transmit Complete",
};

}  // namespace

// The two special codes are handled before the table is searched. The direction matters for -8068
// alone; for every other code `received` has no effect.
std::string FaxResultText(int code, bool received) {
  // HangupCodeToResult produces this code for a received fax with hang-up code 11, which then
  // reads as "No fax frames detected". The sent counterpart there is -8074, which is found in the
  // table.
  if (code == -8068)
    return received ? "No fax frames detected (possibly a voice call ?)" : "Failed to connect to remote fax";
  if (code == -8061) return "Modem said \"ERROR\"";
  // The first match wins, so a second entry with the same code would never be shown. The search is
  // linear and the order of the entries does not affect speed in any way that matters for a table
  // this small.
  for (const auto& [c, text] : kResultTexts)
    if (c == code) return std::string(text);
  // The number stays in the text, so a code that has no entry can still be identified from a
  // stored row or a printed page.
  return platform::Format("Error code unknown %d", {code});
}

std::string ModemStateText(int state) {
  // The cast keeps the comparison signed. The negative test must come first in effect, since a
  // negative state would otherwise pass the upper bound and index before the array.
  if (state < 0 || state >= static_cast<int>(kModemStateTexts.size())) return {};
  return std::string(kModemStateTexts[state]);
}

}  // namespace ov::foundation
