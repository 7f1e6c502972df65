// The receive machine's state table (see receive_states.h).
#include "faxengine/protocol/receive_states.h"

#include "faxengine/base/fx_errors.h"

namespace ov::faxengine {
namespace {

// The file keeps one row per receive state and answers lookups about a state: its row, its long
// name, its log subtype and its short name. Rows are indexed by the state's ordinal, so a new
// state needs its row at the same position, which the static_assert checks at compile time. The
// long name comes from the row, while the short name comes from the message table through the same
// number that the log stores. Nothing here changes at run time, so the functions can be called in
// any order.
constexpr int32_t kSubtypeNameBase = 15100;
// Added to the ordinal to give the subtype: rfWaiting is 8, so its entries carry 87. Inserting a
// state moves the numbers of the states after it, and with them their message texts.
constexpr uint8_t kFirstSubtype = 79;
constexpr const char* kUnknownState = "??Unknown state";

using A = TAfterState;

// clang-format off
constexpr TStateRow kReceiveStates[] = {
    // state              long name             reply  ERROR  after
    {rfNone,              "rfNone",             false, false, A::WhileInput},
    {rfInit,              "rfInit",             false, false, A::RunAgain},
    {rf1Init1,            "rf1Init1",           true,  true,  A::WhileInput},
    {rf2Init1,            "rf2Init1",           true,  true,  A::WhileInput},
    {rf2Init1A,           "rf2Init1A",          true,  true,  A::WhileInput},
    {rf2Init1B,           "rf2Init1B",          true,  true,  A::WhileInput},
    {rf2Init2,            "rf2Init2",           true,  false, A::WhileInput},
    {rf2Init3,            "rf2Init3",           true,  true,  A::WhileInput},
    {rfWaiting,           "rfWaiting",          true,  false, A::WhileInput},
    {rfAnswer,            "rfAnswer",           false, false, A::RunAgain},
    {rf1SendCSI,          "rf1SendCSI",         true,  false, A::WhileInput},
    {rf1SendDIS,          "rf1SendDIS",         true,  false, A::WhileInput},
    {rf1CollectFrames,    "rf1CollectFrames",   true,  false, A::WhileInput},
    {rf1CollRtry1,        nullptr,              false, false, A::Return},
    {rf1CollRtry2,        nullptr,              false, false, A::Return},
    {rf1StartTrain,       "rf1StartTrain",      true,  false, A::WhileInput},
    {rf1CollectTrain,     "rf1CollectTrain",    false, false, A::WhileInput},
    {rf1Timeout,          nullptr,              false, false, A::WhileInput},
    {rf1Retrain,          "rf1Retrain",         true,  false, A::WhileInput},
    {rf1FinishTrain,      "rf1FinishTrain",     true,  false, A::WhileInput},
    {rf1SendCFR,          "rf1SendCFR",         true,  false, A::WhileInput},
    {rf1WaitPageConnect,  "rf1WaitPageConnect", true,  false, A::WhileInput},
    {rf2ValidConnect,     "rf2ValidConnect",    true,  false, A::WhileInput},
    {rf2GetSenderID,      "rf2GetSenderID",     true,  false, A::WhileInput},
    {rf2GetConnect,       "rf2GetConnect",      true,  false, A::WhileInput},
    {rfStartPage,         "rfStartPage",        false, false, A::RunAgain},
    {rfGetPageData,       "rfGetPageData",      false, false, A::WhileInput},
    {rf1FinishPage,       "rf1FinishPage",      true,  false, A::WhileInput},
    {rf1WaitEOP,          "rf1WaitEOP",         true,  false, A::WhileInput},
    {rf1WritePage,        "rf1WritePage",       false, false, A::RunAgain},
    {rf1SendMCF,          "rf1SendMCF",         true,  false, A::WhileInput},
    {rf1WaitDCN,          "rf1WaitDCN",         true,  true,  A::WhileInput},
    {rf1WaitHangup,       "rf1WaitHangup",      true,  true,  A::WhileInput},
    {rf2GetPageResult,    "rf2GetPageResult",   true,  true,  A::WhileInput},
    {rf2GetFHNG,          "rf2GetFHNG",         true,  false, A::WhileInput},
    {rfComplete,          "rfComplete",         false, false, A::RunAgain},
    {rfAbort,             "rfAbort",            false, false, A::RunAgain},
    {rfDone,              "rfDone",             false, false, A::Return},
};
// clang-format on
static_assert(ListsEveryState(kReceiveStates, kReceiveStateCount), "one row per state, in the order of the states");

}  // namespace

// The index is not checked here, so the argument must be one of the enumerators.
const TStateRow& ReceiveStateInfo(TReceiveFaxState state) { return kReceiveStates[state]; }

std::string ReceiveStateName(int state) {
  // The range test comes first, so a stray number never reaches the table. The null test is needed
  // as well, because a std::string cannot be built from a null pointer.
  if (state < 0 || state >= kReceiveStateCount || kReceiveStates[state].Name == nullptr) return kUnknownState;
  return kReceiveStates[state].Name;
}

// The highest sum is 79 + 37 = 116, so the cast to a byte loses nothing.
uint8_t ReceiveStateLogSubtype(TReceiveFaxState state) { return static_cast<uint8_t>(kFirstSubtype + state); }

// State 8 asks for text 15100 + 79 + 8 = 15187. There is no range test, so a number outside the
// enumeration asks for a text that belongs to no state.
std::string ReceiveStateShortName(int state) { return MessageTableText(kSubtypeNameBase + kFirstSubtype + state); }

}  // namespace ov::faxengine
