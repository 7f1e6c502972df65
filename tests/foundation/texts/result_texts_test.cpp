/*
 * Checks the texts shown for fax result codes and modem states. FaxResultText takes a code and a
 * flag for received faxes; a sample of codes is compared word for word, then a sweep over both
 * code ranges proves which codes have a text and that no text is used twice. Modem states form a
 * plain table from 0 to 16 with an empty text outside it.
 */
#include "foundation/texts/result_texts.h"

#include <gtest/gtest.h>

#include <set>

namespace ov::foundation {
namespace {

// Rebuilds the fallback text, which carries the code itself, so the sweep can tell a missing text
// from a listed one.
std::string Unknown(int code) { return "Error code unknown " + std::to_string(code); }

TEST(ResultTexts, ListedCodes) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {0, "OK"},
      {-8079, "Remote Does Not Support High Resolution"},
      {-8074, "Remote fax did not answer"},
      {-8061, "Modem said \"ERROR\""},
      {-8059, "afNextFax Failed"},
      {-6081, "Default Cover Template Does not exist"},
      {-6061, "Modem->Host Buffer Overflow"},
      {-6057, "Unspecified Phase D Error"},
      {-6047, "Fax # Formatted Incorrectly"},
      {-6032, "DIS/DTC received 3 time, DCS not Recognized"},
      {-6021, "Make Fax Job Failed"},
      {-6005, "Cancel requested"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FaxResultText(c.code, false), c.text) << c.code;
    EXPECT_EQ(FaxResultText(c.code, true), c.text) << c.code;
  }
  // The received flag changes the wording of this code, while the codes in the table above read
  // the same both ways.
  EXPECT_EQ(FaxResultText(-8068, true), "No fax frames detected (possibly a voice call ?)");
  EXPECT_EQ(FaxResultText(-8068, false), "Failed to connect to remote fax");
}

TEST(ResultTexts, ExactlyTheUnlistedCodesAreUnknown) {
  // Gaps inside the two ranges. Giving one of these codes a text means removing it here and
  // raising the count of 78 below.
  const std::set<int> noText = {-8075, -8073, -8071, -6069, -6068, -6067, -6066, -6065, -6064, -6063, -6062,
                                -6046, -6045, -6029, -6027, -6016, -6015, -6013, -6009, -6008, -6007};
  std::set<std::string> texts;
  int listed = 0;
  // The sweep runs past both ranges and through the space between them, so a text added outside
  // the known codes fails too.
  for (int code = -8100; code <= 10; ++code) {
    const bool inRange = code == 0 || (code >= -8079 && code <= -8059) || (code >= -6081 && code <= -6005);
    const bool hasText = inRange && !noText.count(code);
    for (bool received : {false, true}) {
      const std::string text = FaxResultText(code, received);
      if (hasText) {
        EXPECT_NE(text, Unknown(code)) << code;
        EXPECT_FALSE(text.empty()) << code;
      } else {
        EXPECT_EQ(text, Unknown(code)) << code;
      }
    }
    if (hasText) {
      ++listed;
      texts.insert(FaxResultText(code, false));
    }
  }
  // Code 0, 21 codes from -8079 to -8059 and 77 from -6081 to -6005 make 99; less the 21 gaps, 78
  // remain.
  EXPECT_EQ(listed, 78);
  EXPECT_EQ(texts.size(), 78u);  // no two codes share a text
  EXPECT_EQ(FaxResultText(-6029, false), "Error code unknown -6029");
  EXPECT_EQ(FaxResultText(1, false), "Error code unknown 1");
}

TEST(ResultTexts, ModemStates) {
  const char* expected[] = {
      "Idle", "Sending Fax...", "Receiving Fax...", "Waiting On Call...", "Starting Receive Mode...",
      "Stopping Receive Mode...", "Preparing Outgoing Fax...", "Receive Mode Init Error",
      "Receive Modem Init Timeout", "Start Receive Mode Failed", "Unknown", "Cmd Wait", "Reinitializing...",
      "Modem is Unresponsive", "Answering Call...", "Line Ringing...", "Transmit Complete",
  };
  for (int state = 0; state < 17; ++state) EXPECT_EQ(ModemStateText(state), expected[state]) << state;
  // Outside the table the text is empty, unlike state 10, whose text is "Unknown".
  EXPECT_EQ(ModemStateText(17), "");
  EXPECT_EQ(ModemStateText(-1), "");
}

}  // namespace
}  // namespace ov::foundation
