// Fuzz target of received class 1 frames: the first two bytes set up the
// session (page width and resolution, speed limit, caller ID, whether the
// frame came through the reply collector), the rest is the frame as the
// modem delivered it. After a DIS or DCS the session's speed is one of the
// table's; the row minimum is sane, the remote ID holds no control
// characters and the fall-back walk ends.
#include <cstdint>
#include <string>

#include "faxengine/protocol/class1_framing.h"
#include "faxengine/protocol/fax_session.h"
#include "faxengine/protocol/modem_commands.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::faxengine;
using ov::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t setup = in.Byte();
  const uint8_t limit = in.Byte();
  TFaxRecord fp;
  afInitSessionData(fp, "FUZZ", nullptr, 0);
  InitClassData(fp);
  TModemClassData& cd = *fp.ClassData;
  SetStandardLocalMods(cd);
  cd.cPageHeader.PageFlags = static_cast<uint16_t>(setup & (pfFine | pfWide));
  cd.cResC = (setup & pfFine) ? '1' : '0';
  static constexpr int32_t kLimits[] = {2400, 4800, 7200, 9600, 12000, 14400};
  cd.cMaxFaxBPS = kLimits[limit % 6];
  cd.cUseCallerID = cd.cSupportsCallerID = (setup & 4) != 0;
  const std::string_view frame = in.Rest();
  if (setup & 8) {
    for (char c : frame) caCollectReplyByte(cd, static_cast<uint8_t>(c));
    if (!cd.cReplyDone) return 0;
  } else {
    cd.cResponse.assign(frame.substr(0, kMaxFrameLength));
  }
  HandleClass1Frame(fp);

  const uint8_t fcf = static_cast<uint8_t>(cd.cLastFCF & ~fcfX);
  if (fcf == fcfDIS || fcf == fcfDCS) {
    Check(cd.cBPSIndex >= kMinBPSIndex && cd.cBPSIndex <= kMaxBPSIndex, "a speed outside the table");
    Check(cd.cSessionBPS == SpeedOfIndex(cd.cBPSIndex), "a session speed of another index");
    Check(!LongTrainCode(cd).empty() && !ShortTrainCode(cd).empty(), "no modulation code");
  }
  Check(cd.cMinBytes >= 0 && cd.cMinBytes <= 4096, "a row minimum no buffer holds");
  for (char c : fp.aPData->aRemoteID) Check(static_cast<uint8_t>(c) >= 32 && c != 127, "a control character in the remote ID");
  for (int steps = 0; caNextBPS(fp); ++steps) Check(steps < kMaxBPSIndex, "the fall-back does not end");
  return 0;
}
