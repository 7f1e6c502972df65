// The receive machine's states: their names in the log.
#include "faxengine/protocol/receive_states.h"

#include <gtest/gtest.h>

namespace ov::faxengine {
namespace {

// Checks the texts and the subtype number that the receive states get in the log, including the
// shared fallback text for states without a name and for ordinals just outside the table.
TEST(ReceiveStates, NamesInTheLog) {
  EXPECT_EQ(ReceiveStateName(rfWaiting), "rfWaiting");
  EXPECT_EQ(ReceiveStateName(rf1CollectFrames), "rf1CollectFrames");
  for (int s : {int(rf1CollRtry1), int(rf1CollRtry2), int(rf1Timeout), -1, kReceiveStateCount})
    EXPECT_EQ(ReceiveStateName(s), "??Unknown state") << s;
  EXPECT_EQ(ReceiveStateShortName(rf1CollectFrames), "rf1CollFrms");
  EXPECT_EQ(ReceiveStateShortName(rfDone), "rfDone");
  EXPECT_EQ(ReceiveStateLogSubtype(rfNone), 79);
}

}  // namespace
}  // namespace ov::faxengine
