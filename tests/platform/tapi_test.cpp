// The absent telephony library: the loader fails every time it is asked and
// every wrapper says so; the error-code rule of line results.
#include "platform/tapi.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace ov::platform {
namespace {

// The wrappers are called through a table of closures, so that the load failure of each is
// reported under the name of its own row. The closures capture by reference and read the handles
// at the time of the call.
TEST(Tapi, TheLibraryIsAbsentOnEveryAskAndEveryWrapperSaysSo) {
  EXPECT_FALSE(LoadTapi());
  EXPECT_FALSE(LoadTapi()) << "a later call tries again and fails again";

  // The handles and the device count start at distinct values that a failed call has no reason to
  // produce. A wrapper that stored something in spite of the failure would show in the comparisons
  // at the end.
  HLINEAPP app = 7;
  HLINE line = 8;
  HCALL call = 9;
  uint32_t count = 5, version = 6;
  uint8_t ext[16] = {};
  std::vector<uint8_t> buffer(4, 0xAA);
  std::vector<uint8_t> grown(4, 0xAA);
  const struct {
    const char* name;
    std::function<int32_t()> call;
  } wrappers[] = {
      {"lineInitialize", [&] { return TapiLineInitialize(&app, 0, nullptr, "fax", &count); }},
      {"lineShutdown", [&] { return TapiLineShutdown(app); }},
      {"lineNegotiateAPIVersion", [&] { return TapiLineNegotiateAPIVersion(app, 0, 0x10004, 0x10004, &version, ext); }},
      {"lineOpen", [&] { return TapiLineOpen(app, 0, &line, 0x10004, 0, 0, 2, 16); }},
      {"lineMakeCall", [&] { return TapiLineMakeCall(line, &call, "5551234", 0); }},
      {"lineAccept", [&] { return TapiLineAccept(call); }},
      {"lineAnswer", [&] { return TapiLineAnswer(call); }},
      {"lineDeallocateCall", [&] { return TapiLineDeallocateCall(call); }},
      {"lineDrop", [&] { return TapiLineDrop(call); }},
      {"lineClose", [&] { return TapiLineClose(line); }},
      {"lineGetID", [&] { return TapiLineGetID(line, 0, 0, 1, &buffer, "comm/datamodem/portname"); }},
      {"lineSetStatusMessages", [&] { return TapiLineSetStatusMessages(line, 0x01FFFFFF, 0x1FF); }},
      {"lineMonitorDigits", [&] { return TapiLineMonitorDigits(call, 2); }},
      {"GetDevCaps", [&] { return TapiGetDevCaps(app, 0, 0x10004, 0, &grown); }},
      {"GetCallInfo", [&] { return TapiGetCallInfo(call, &grown); }},
      {"GetCallStatus", [&] { return TapiGetCallStatus(call, &grown); }},
  };
  for (const auto& w : wrappers) {
    // The vector is refilled before each row, so its being empty after the loop is the work of the
    // last row, GetCallStatus, and not left over from an earlier one.
    grown.assign(4, 0xAA);
    EXPECT_EQ(w.call(), kTapiLoadFail) << w.name;
    EXPECT_EQ(w.call(), kTapiLoadFail) << w.name << ", asked again";
  }
  EXPECT_TRUE(grown.empty()) << "a growing structure comes back without one";
  EXPECT_EQ(app, 7u) << "no application handle is made up";
  EXPECT_EQ(line, 8u);
  EXPECT_EQ(call, 9u);
  EXPECT_EQ(count, 5u) << "no device count is made up";
}

// The expected numbers are 13800 plus the low part of the line error: LINEERR_REINIT is
// 0x80000052, the low part is 82, and the result is 13882. Success stays 0 and gets no offset.
TEST(Tapi, LineResultsBecomeEngineNumbers) {
  const struct {
    int32_t result;
    int32_t code;
  } cases[] = {
      {0, 0},
      {LINEERR_ALLOCATED, 13801},
      {LINEERR_REINIT, 13882},
      {LINEERR_NOMULTIPLEINSTANCE, 13886},
  };
  for (const auto& c : cases) EXPECT_EQ(TapiErrorCode(c.result), c.code) << c.result;
}

}  // namespace
}  // namespace ov::platform
