// Every result a send or a receive session can finish with has a text, so
// that no history line and no finish event carries an empty one.
#include <gtest/gtest.h>

#include <string>

#include "faxengine/base/fx_errors.h"
#include "faxengine/components/fax_history_log.h"
#include "faxengine/image/ovx_file.h"
#include "faxengine/protocol/fax_session.h"
#include "faxengine/protocol/send_fax.h"

namespace ov::faxengine {
namespace {

// Runs a table of result codes through the message lookup and through the history entries that
// quote it. Each code is looked up directly, then put into otherwise default facts and formatted
// once as a failed send and once as a failed receive. Both directions are tried for every code,
// whichever side can raise it, so the grouping of the rows is only for the reader. A new session
// result needs a row here to be covered.
TEST(FinishTexts, EverySessionResultHasAText) {
  struct Case {
    int32_t code;
    const char* cause;
  } cases[] = {
      // Before the start (the component and the session core).
      {ecPortNotAssigned, "no port"},
      {ecInternal, "no hidden window"},
      {ecCannotUseWithWinSock, "a network port"},
      {ecOutputBufferTooSmall, "output buffer below 8192 bytes"},
      {ecNoMoreTriggers, "a trigger could not be added"},
      // Both machines.
      {ecCancelRequested, "cancel"},
      {ecTimeout, "reply, page or row time-out"},
      {ecUnexpectedDCN, "DCN where none belongs"},
      {ecFaxBadModemResult, "ERROR where none belongs"},
      {ecFaxTrainError, "training failed"},
      {ecFaxInitError, "ERROR to an initialisation command"},
      {ecFaxVoiceCall, "voice"},
      {ecFaxSessionError, "hang-up or lost carrier in mid-session"},
      {ecFaxInitTimedOut, "no answer to an initialisation command"},
      // Sending.
      {ecNoFilename, "nothing to send"},
      {ecNoMCF, "no MCF after the last page"},
      {ecCFRTimeout, "no CFR"},
      {ecUnexpectedFrame, "neither MCF nor RTP after a page"},
      {ecFaxBadFormat, "not an OVX file"},
      {ecFontFileNotFound, "no header font"},
      {ecNoNextFax, "no next fax"},
      {ecFaxBadMachine, "DIS refused"},
      {ecFaxBusy, "busy"},
      {ecFaxNoDialTone, "no dial tone"},
      {ecFaxPageError, "unexpected reply at a class 2 page end"},
      {ecFaxNoAnswer, "no answer"},
      {ecFaxWidthNotSupported, "page too wide for the remote"},
      {ecFaxResolutionNotSupported, "fine page for a normal-only remote"},
      {ecReadPastEnd, "the fax file ends before its page"},
      {ecFileNotFound, "the fax file is missing"},
      // Receiving.
      {ecFileRejected, "call refused"},
      {ecFaxFileWriteError, "page data could not be written"},
      {ecFaxClass2PageError, "ERROR after a class 2 page"},
      {ecFaxTooManyFCErrors, "FCERROR more than three times"},
      {ecFaxDataCall, "data call"},
      {ecFaxNoCarrier, "no frames after answering"},
      {ecFaxClassRefused, "class command refused"},
      {-3, "the incoming folder is missing"},
      {-4, "too many open files"},
      {ecAccessDenied, "the incoming folder cannot be written"},
      {-101, "disk full"},
      {ecShortWrite, "a short write"},
  };
  for (const Case& c : cases) {
    // Adds the code and its cause to every failure message below, since the checks themselves show
    // only a text or a position.
    SCOPED_TRACE(std::to_string(c.code) + " (" + c.cause + ")");
    // The lookup is given a 16-bit code while the facts keep 32 bits. Negative codes such as -101
    // keep their value in the cast.
    EXPECT_FALSE(ErrorMessageText(static_cast<int16_t>(c.code)).empty());
    TFaxHistoryFacts facts;
    facts.faxError = c.code;
    for (bool sending : {true, false}) {
      facts.sending = sending;
      // The fail entry puts the error text in parentheses, so an empty text would show as "()".
      // The word "now" merely fills the place of the time.
      const std::string line = FaxHistoryText(facts, sending ? lfaxTransmitFail : lfaxReceiveFail, "now");
      EXPECT_EQ(line.find("()"), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace ov::faxengine
