// The state table of the send machine: names and how each state goes on.
// The table is indexed by ordinal and must list every state once, in order.
#include "faxengine/protocol/send_fax_state.h"

#include <array>

namespace ov::faxengine {
namespace {

struct StateInfo {
  TSendFaxState state;
  std::string_view name;
  TSendContinue next;
  bool direct;
};

using C = TSendContinue;
constexpr std::array<StateInfo, kSendStateCount> kStates{{
    {tfNone, "", C::kRunAgain, false},
    {tfGetEntry, "tfGetEntry", C::kRunAgain, true},
    {tfInit, "tfInit", C::kRunAgain, true},
    {tf1Init1, "tf1Init1", C::kWaitForData, false},
    {tf2Init1, "tf2Init1", C::kWaitForData, false},
    {tf2Init1A, "tf2Init1A", C::kWaitForData, false},
    {tf2Init1B, "tf2Init1B", C::kWaitForData, false},
    {tf2Init2, "tf2Init2", C::kWaitForData, false},
    {tf2Init3, "tf2Init3", C::kWaitForData, false},
    {tfDial, "tfDial", C::kRunAgain, true},
    {tfRetryWait, "tfRetryWait", C::kReturn, true},
    {tf1Connect, "tf1Connect", C::kWaitForData, false},
    {tf1SendTSI, "tf1SendTSI", C::kWaitForData, false},
    {tf1TSIResponse, "tf1TSIResponse", C::kWaitForData, false},
    {tf1DCSResponse, "tf1DCSResponse", C::kWaitForData, false},
    {tf1TrainStart, "tf1TrainStart", C::kWaitForData, false},
    {tf1TrainFinish, "tf1TrainFinish", C::kWaitForData, false},
    {tf1WaitCFR, "tf1WaitCFR", C::kWaitForData, false},
    {tf1WaitPageConnect, "tf1WaitPageConnect", C::kWaitForData, false},
    {tf2Connect, "tf2Connect", C::kWaitForData, false},
    {tf2GetParams, "tf2GetParams", C::kWaitForData, false},
    {tfWaitXon, "tfWaitXon", C::kReturn, true},
    {tfWaitFreeHeader, "tfWaitFreeHeader", C::kReturn, true},
    {tfSendPageHeader, "tfSendPageHeader", C::kRunAgain, true},
    {tfOpenCover, "tfOpenCover", C::kRunAgain, true},
    {tfSendCover, "tfSendCover", C::kReturn, true},
    {tfPrepPage, "tfPrepPage", C::kRunAgain, true},
    {tfSendPage, "tfSendPage", C::kReturn, true},
    {tfDrainPage, "tfDrainPage", C::kReturn, true},
    {tf1PageEnd, "tf1PageEnd", C::kWaitForData, false},
    {tf1PrepareEOP, "tf1PrepareEOP", C::kRunAgain, true},
    {tf1SendEOP, "tf1SendEOP", C::kWaitForData, false},
    {tf1WaitMPS, "tf1WaitMPS", C::kWaitForData, false},
    {tf1WaitEOP, "tf1WaitEOP", C::kWaitForData, false},
    {tf1WaitMCF, "tf1WaitMCF", C::kWaitForData, false},
    {tf1SendDCN, "tf1SendDCN", C::kWaitForData, false},
    {tf1HangUp, "tf1HangUp", C::kWaitForData, false},
    {tf1WaitHangup, "tf1WaitHangup", C::kWaitForData, false},
    {tf2SendEOP, "tf2SendEOP", C::kRunAgain, true},
    {tf2WaitFPTS, "tf2WaitFPTS", C::kWaitForData, false},
    {tf2WaitFET, "tf2WaitFET", C::kWaitForData, false},
    {tf2WaitPageOK, "tf2WaitPageOK", C::kWaitForData, false},
    {tf2SendNewParams, "tf2SendNewParams", C::kRunAgain, true},
    {tf2NextPage, "tf2NextPage", C::kRunAgain, true},
    {tf20CheckPage, "tf20CheckPage", C::kWaitForData, false},
    {tfClose, "tfClose", C::kRunAgain, true},
    {tfCompleteOK, "tfCompleteOK", C::kRunAgain, true},
    {tfAbort, "tfAbort", C::kRunAgain, true},
    {tfDone, "tfDone       ", C::kReturn, false},
    {tf1Init1_0, "tf1Init1_0", C::kRunAgain, false},
    {tf1Connect1_0, "tf1Connect1_0", C::kRunAgain, false},
}};

constexpr bool TableInOrder() {
  for (int i = 0; i < kSendStateCount; ++i)
    if (kStates[i].state != i) return false;
  return true;
}
static_assert(TableInOrder(), "the state table lists every state once, by ordinal");

}  // namespace

std::string_view SendStateName(int state) {
  if (state < 0 || state >= kSendStateCount) return {};
  return kStates[state].name;
}

TSendContinue SendContinueAfter(TSendFaxState state) {
  if (state >= kSendStateCount) return TSendContinue::kReturn;
  return kStates[state].next;
}

bool SendStateRunsDirectly(TSendFaxState state) { return state < kSendStateCount && kStates[state].direct; }

bool SendStateTakesError(TSendFaxState state) {
  switch (state) {
    case tf1Connect:
    case tf1SendEOP:
    case tf1WaitEOP:
    case tf1WaitMCF:
    case tf1HangUp:
    case tf1WaitHangup:
    case tf1Connect1_0: return true;
    default: return false;
  }
}

}  // namespace ov::faxengine
