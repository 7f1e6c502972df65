// The receive machine's state table (see receive_states.h).
#include "faxengine/protocol/receive_states.h"

#include "faxengine/base/fx_errors.h"

namespace ov::faxengine {
namespace {

constexpr int32_t kSubtypeNameBase = 15100;
constexpr uint8_t kFirstSubtype = 79;
constexpr const char* kUnknownState = "??Unknown state";

using A = TAfterState;

}  // namespace

// clang-format off
const TReceiveStateInfo kReceiveStates[kReceiveStateCount] = {
    // state               long name              response  after
    {rfNone,             "rfNone",             false, A::WhileInput},
    {rfInit,             "rfInit",             false, A::RunAgain},
    {rf1Init1,           "rf1Init1",           true,  A::WhileInput},
    {rf2Init1,           "rf2Init1",           true,  A::WhileInput},
    {rf2Init1A,          "rf2Init1A",          true,  A::WhileInput},
    {rf2Init1B,          "rf2Init1B",          true,  A::WhileInput},
    {rf2Init2,           "rf2Init2",           true,  A::WhileInput},
    {rf2Init3,           "rf2Init3",           true,  A::WhileInput},
    {rfWaiting,          "rfWaiting",          true,  A::WhileInput},
    {rfAnswer,           "rfAnswer",           false, A::RunAgain},
    {rf1SendCSI,         "rf1SendCSI",         true,  A::WhileInput},
    {rf1SendDIS,         "rf1SendDIS",         true,  A::WhileInput},
    {rf1CollectFrames,   "rf1CollectFrames",   true,  A::WhileInput},
    {rf1CollRtry1,       nullptr,              false, A::Return},
    {rf1CollRtry2,       nullptr,              false, A::Return},
    {rf1StartTrain,      "rf1StartTrain",      true,  A::WhileInput},
    {rf1CollectTrain,    "rf1CollectTrain",    false, A::Return},
    {rf1Timeout,         nullptr,              false, A::WhileInput},
    {rf1Retrain,         "rf1Retrain",         true,  A::WhileInput},
    {rf1FinishTrain,     "rf1FinishTrain",     true,  A::WhileInput},
    {rf1SendCFR,         "rf1SendCFR",         true,  A::WhileInput},
    {rf1WaitPageConnect, "rf1WaitPageConnect", true,  A::WhileInput},
    {rf2ValidConnect,    "rf2ValidConnect",    true,  A::WhileInput},
    {rf2GetSenderID,     "rf2GetSenderID",     true,  A::WhileInput},
    {rf2GetConnect,      "rf2GetConnect",      true,  A::WhileInput},
    {rfStartPage,        "rfStartPage",        false, A::RunAgain},
    {rfGetPageData,      "rfGetPageData",      false, A::WhileInput},
    {rf1FinishPage,      "rf1FinishPage",      true,  A::WhileInput},
    {rf1WaitEOP,         "rf1WaitEOP",         true,  A::WhileInput},
    {rf1WritePage,       "rf1WritePage",       false, A::RunAgain},
    {rf1SendMCF,         "rf1SendMCF",         true,  A::WhileInput},
    {rf1WaitDCN,         "rf1WaitDCN",         true,  A::WhileInput},
    {rf1WaitHangup,      "rf1WaitHangup",      true,  A::WhileInput},
    {rf2GetPageResult,   "rf2GetPageResult",   true,  A::WhileInput},
    {rf2GetFHNG,         "rf2GetFHNG",         true,  A::WhileInput},
    {rfComplete,         "rfComplete",         false, A::RunAgain},
    {rfAbort,            "rfAbort",            false, A::RunAgain},
    {rfDone,             "rfDone",             false, A::Return},
};
// clang-format on

static_assert(sizeof(kReceiveStates) / sizeof(kReceiveStates[0]) == kReceiveStateCount);

const TReceiveStateInfo& ReceiveStateInfo(TReceiveFaxState state) { return kReceiveStates[state]; }

std::string ReceiveStateName(int state) {
  if (state < 0 || state >= kReceiveStateCount || kReceiveStates[state].Name == nullptr) return kUnknownState;
  return kReceiveStates[state].Name;
}

uint8_t ReceiveStateLogSubtype(TReceiveFaxState state) { return static_cast<uint8_t>(kFirstSubtype + state); }

std::string ReceiveStateShortName(int state) { return MessageTableText(kSubtypeNameBase + kFirstSubtype + state); }

}  // namespace ov::faxengine
