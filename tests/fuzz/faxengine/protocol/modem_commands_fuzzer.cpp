// Fuzz target of the modem's replies: the input is what a modem sends, byte
// by byte, through the reply collector. Every line it completes goes through
// the line readers of the send and receive machines (reply tests, hang-up
// code, class list, class 2 session and page reports, station IDs, rings);
// every frame through the class 1 frame handler. The first byte chooses the
// fax class of the page reports and the speed limit.
#include <cstdint>
#include <string>

#include "faxengine/protocol/class1_framing.h"
#include "faxengine/protocol/class2_commands.h"
#include "faxengine/protocol/fax_session.h"
#include "faxengine/protocol/modem_commands.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::faxengine;
using ov::fuzz::Check;

namespace {

void ReadLine(TFaxRecord& fp, TFaxClass faxClass) {
  TModemClassData& cd = *fp.ClassData;
  const std::string line = cd.cResponse;
  Check(!line.empty() && line.size() <= kResponseLength, "a reply line of another length");
  Check(static_cast<uint8_t>(line.front()) > ' ' && static_cast<uint8_t>(line.back()) > ' ', "an untrimmed line");
  IsOKResponse(cd);
  IsConnectResponse(cd);
  IsNoCarrierResponse(cd);
  IsErrorResponse(cd);
  IsFCErrorResponse(cd);
  IsHangupResponse(cd);
  ParseHangupCode(cd);
  ChooseFaxClass(ParseFaxClassList(line));
  ParsePageStatus(line, faxClass);
  caExtractClass2Params(cd, StripResponsePrefix(line));
  Check(cd.cMinBytes >= 0, "a negative row minimum");
  const std::string id = CleanStationID(StripResponsePrefix(line));
  for (char c : id) Check(static_cast<uint8_t>(c) >= 32 && c != 127, "a control character in a station ID");
  SplitTokens(line, ',');
  CountRing(cd);
  cd.cResponse = line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.Byte();
  static constexpr TFaxClass kClasses[] = {fcClass2, fcClass2_0, fcClass2_1};
  const TFaxClass faxClass = kClasses[choice % 3];
  TFaxRecord fp;
  afInitSessionData(fp, "FUZZ", nullptr, 0);
  InitClassData(fp);
  SetStandardLocalMods(*fp.ClassData);
  fp.ClassData->cMaxFaxBPS = (choice & 4) ? 9600 : 14400;
  fp.ClassData->cHangupKeyword = (choice & 8) ? "+FHS:" : "+FHNG:";
  for (char c : in.Rest()) {
    switch (caCollectReplyByte(*fp.ClassData, static_cast<uint8_t>(c))) {
      case TReplyKind::kLine: ReadLine(fp, faxClass); break;
      case TReplyKind::kFrame:
        Check(fp.ClassData->cResponse.size() <= kMaxFrameLength, "an overlong frame");
        HandleClass1Frame(fp);
        break;
      case TReplyKind::kNone: break;
    }
  }
  return 0;
}
