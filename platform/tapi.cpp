// Telephony lines (see tapi.h): the library is absent on this platform.
#include "platform/tapi.h"

namespace ov::platform {
namespace {

// Asks LoadTapi again on each call and keeps no result. As LoadTapi returns false here, the answer
// is kTapiLoadFail (-13931); the other branch would stand for a loaded library that lacks the
// function.
int32_t Absent() { return LoadTapi() ? kTapiGetAddrFail : kTapiLoadFail; }

// Empties the buffer before answering, so a caller that reuses one buffer never reads bytes of an
// earlier answer. A null pointer is accepted.
int32_t AbsentStructure(std::vector<uint8_t>* structure) {
  if (structure) structure->clear();
  return Absent();
}

}  // namespace

bool LoadTapi() { return false; }

// The cast to unsigned lets the mask clear the top bit of a negative result: LINEERR_REINIT
// (0x80000052) leaves 0x52, which is 82, and gives 13882.
int32_t TapiErrorCode(int32_t result) {
  if (result == 0) return 0;
  return 13800 + static_cast<int32_t>(static_cast<uint32_t>(result) & 0x7FFFFFFFu);
}

// Writes neither the handle nor the device count, so callers must check the result before they
// read them.
int32_t TapiLineInitialize(HLINEAPP*, uintptr_t, TapiLineCallback, const std::string&, uint32_t*) { return Absent(); }
int32_t TapiLineShutdown(HLINEAPP) { return Absent(); }
int32_t TapiLineNegotiateAPIVersion(HLINEAPP, uint32_t, uint32_t, uint32_t, uint32_t*, uint8_t*) { return Absent(); }
int32_t TapiLineOpen(HLINEAPP, uint32_t, HLINE*, uint32_t, uint32_t, uintptr_t, uint32_t, uint32_t) { return Absent(); }
int32_t TapiLineMakeCall(HLINE, HCALL*, const std::string&, uint32_t) { return Absent(); }
int32_t TapiLineAccept(HCALL) { return Absent(); }
int32_t TapiLineAnswer(HCALL) { return Absent(); }
int32_t TapiLineDeallocateCall(HCALL) { return Absent(); }
int32_t TapiLineDrop(HCALL) { return Absent(); }
int32_t TapiLineClose(HLINE) { return Absent(); }
// Goes straight to Absent, so the buffer keeps its contents, unlike those of the three structure
// functions below.
int32_t TapiLineGetID(HLINE, uint32_t, HCALL, uint32_t, std::vector<uint8_t>*, const std::string&) { return Absent(); }
int32_t TapiLineSetStatusMessages(HLINE, uint32_t, uint32_t) { return Absent(); }
int32_t TapiLineMonitorDigits(HCALL, uint32_t) { return Absent(); }

int32_t TapiGetDevCaps(HLINEAPP, uint32_t, uint32_t, uint32_t, std::vector<uint8_t>* structure) {
  return AbsentStructure(structure);
}
int32_t TapiGetCallInfo(HCALL, std::vector<uint8_t>* structure) { return AbsentStructure(structure); }
int32_t TapiGetCallStatus(HCALL, std::vector<uint8_t>* structure) { return AbsentStructure(structure); }

}  // namespace ov::platform
