// The send machine's state table (see send_fax_state.h).
#include "faxengine/protocol/send_fax_state.h"

namespace ov::faxengine {
namespace {

using A = TAfterState;

// clang-format off
constexpr TStateRow kSendStates[] = {
    // state              name                  reply  ERROR  after
    {tfNone,              "",                   true,  false, A::RunAgain},
    {tfGetEntry,          "tfGetEntry",         false, false, A::RunAgain},
    {tfInit,              "tfInit",             false, false, A::RunAgain},
    {tf1Init1,            "tf1Init1",           true,  false, A::WhileInput},
    {tf2Init1,            "tf2Init1",           true,  false, A::WhileInput},
    {tf2Init1A,           "tf2Init1A",          true,  false, A::WhileInput},
    {tf2Init1B,           "tf2Init1B",          true,  false, A::WhileInput},
    {tf2Init2,            "tf2Init2",           true,  false, A::WhileInput},
    {tf2Init3,            "tf2Init3",           true,  false, A::WhileInput},
    {tfDial,              "tfDial",             false, false, A::RunAgain},
    {tfRetryWait,         "tfRetryWait",        false, false, A::Return},
    {tf1Connect,          "tf1Connect",         true,  true,  A::WhileInput},
    {tf1SendTSI,          "tf1SendTSI",         true,  false, A::WhileInput},
    {tf1TSIResponse,      "tf1TSIResponse",     true,  false, A::WhileInput},
    {tf1DCSResponse,      "tf1DCSResponse",     true,  false, A::WhileInput},
    {tf1TrainStart,       "tf1TrainStart",      true,  false, A::WhileInput},
    {tf1TrainFinish,      "tf1TrainFinish",     true,  false, A::WhileInput},
    {tf1WaitCFR,          "tf1WaitCFR",         true,  false, A::WhileInput},
    {tf1WaitPageConnect,  "tf1WaitPageConnect", true,  false, A::WhileInput},
    {tf2Connect,          "tf2Connect",         true,  false, A::WhileInput},
    {tf2GetParams,        "tf2GetParams",       true,  false, A::WhileInput},
    {tfWaitXon,           "tfWaitXon",          false, false, A::Return},
    {tfWaitFreeHeader,    "tfWaitFreeHeader",   false, false, A::Return},
    {tfSendPageHeader,    "tfSendPageHeader",   false, false, A::RunAgain},
    {tfOpenCover,         "tfOpenCover",        false, false, A::RunAgain},
    {tfSendCover,         "tfSendCover",        false, false, A::Return},
    {tfPrepPage,          "tfPrepPage",         false, false, A::RunAgain},
    {tfSendPage,          "tfSendPage",         false, false, A::Return},
    {tfDrainPage,         "tfDrainPage",        false, false, A::Return},
    {tf1PageEnd,          "tf1PageEnd",         true,  false, A::WhileInput},
    {tf1PrepareEOP,       "tf1PrepareEOP",      false, false, A::RunAgain},
    {tf1SendEOP,          "tf1SendEOP",         true,  true,  A::WhileInput},
    {tf1WaitMPS,          "tf1WaitMPS",         true,  false, A::WhileInput},
    {tf1WaitEOP,          "tf1WaitEOP",         true,  true,  A::WhileInput},
    {tf1WaitMCF,          "tf1WaitMCF",         true,  true,  A::WhileInput},
    {tf1SendDCN,          "tf1SendDCN",         true,  false, A::WhileInput},
    {tf1HangUp,           "tf1HangUp",          true,  true,  A::WhileInput},
    {tf1WaitHangup,       "tf1WaitHangup",      true,  true,  A::WhileInput},
    {tf2SendEOP,          "tf2SendEOP",         false, false, A::RunAgain},
    {tf2WaitFPTS,         "tf2WaitFPTS",        true,  false, A::WhileInput},
    {tf2WaitFET,          "tf2WaitFET",         true,  false, A::WhileInput},
    {tf2WaitPageOK,       "tf2WaitPageOK",      true,  false, A::WhileInput},
    {tf2SendNewParams,    "tf2SendNewParams",   false, false, A::RunAgain},
    {tf2NextPage,         "tf2NextPage",        false, false, A::RunAgain},
    {tf20CheckPage,       "tf20CheckPage",      true,  false, A::WhileInput},
    {tfClose,             "tfClose",            false, false, A::RunAgain},
    {tfCompleteOK,        "tfCompleteOK",       false, false, A::RunAgain},
    {tfAbort,             "tfAbort",            false, false, A::RunAgain},
    {tfDone,              "tfDone       ",      true,  false, A::Return},
    {tf1Init1_0,          "tf1Init1_0",         true,  false, A::RunAgain},
    {tf1Connect1_0,       "tf1Connect1_0",      true,  true,  A::RunAgain},
};
// clang-format on
static_assert(ListsEveryState(kSendStates, kSendStateCount), "one row per state, in the order of the states");

// A value outside the enumeration waits for a reply and returns.
constexpr TStateRow kUnknownState = {0, "", true, false, A::Return};

}  // namespace

// Finds the row by position: the state's value is the index into kSendStates, so nothing is
// searched and the State column is not looked at here. That holds only while the rows stand in the
// order of the enumeration, which the static_assert above checks at compile time; a new state
// needs its row at the matching place. The reference returned is to constant static data, so it
// stays valid for the whole run and can be kept by the caller.
const TStateRow& SendStateInfo(TSendFaxState state) {
  // The comparison is strict because kSendStateCount is one past the last row. For tfSendPage the
  // row gives no reply and A::Return, for tfDial no reply and A::RunAgain; a value at or above the
  // count gets kUnknownState, so the caller has a usable row to act on and needs no null check.
  return state < kSendStateCount ? kSendStates[state] : kUnknownState;
}

// Takes a plain int, so a number that is no state can be asked for as well. An empty result does
// not prove the number invalid, since tfNone has an empty name too. Names come back exactly as the
// table spells them: the one for tfDone carries trailing spaces, so comparing it with the bare
// word fails.
std::string_view SendStateName(int state) {
  // With a signed argument both ends need the test: -1 would read before the table and
  // kSendStateCount just past it. The view returned here is default-constructed, with length 0 and
  // a null data pointer, so go by its length and don't pass data() on as a C string.
  if (state < 0 || state >= kSendStateCount) return {};
  // The same index rule as in SendStateInfo: index 2 is the third row and gives "tfInit".
  return kSendStates[state].Name;
}

}  // namespace ov::faxengine
