// The send machine's state table: names in the dispatch log and how the
// machine goes on after each state.
#include "faxengine/protocol/send_fax_state.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ov::faxengine {
namespace {

TEST(SendStates, NamesAreTheLogsNamesByOrdinal) {
  struct Case {
    int ordinal;
    std::string name;
  } cases[] = {
      {tfNone, ""},
      {tfGetEntry, "tfGetEntry"},
      {tf1Connect, "tf1Connect"},
      {tfOpenCover, "tfOpenCover"},
      {tfDrainPage, "tfDrainPage"},
      {tf20CheckPage, "tf20CheckPage"},
      {tfDone, "tfDone       "},  // seven trailing blanks
      {tf1Connect1_0, "tf1Connect1_0"},
      {51, ""},
      {-1, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SendStateName(c.ordinal), c.name) << c.ordinal;
  EXPECT_EQ(tfDial, 9);
  EXPECT_EQ(tfAbort, 47);
  std::set<std::string> names;
  for (int s = 1; s < kSendStateCount; ++s) names.insert(std::string(SendStateName(s)));
  EXPECT_EQ(names.size(), static_cast<size_t>(kSendStateCount - 1)) << "every state has its own name";
}

TEST(SendStates, WhatFollowsEachStatesHandler) {
  using C = TSendContinue;
  struct Case {
    TSendFaxState state;
    C next;
    bool direct;
  } cases[] = {
      {tfGetEntry, C::kRunAgain, true},       {tfDial, C::kRunAgain, true},
      {tfRetryWait, C::kReturn, true},        {tf1Init1, C::kWaitForData, false},
      {tf1WaitMCF, C::kWaitForData, false},   {tfWaitXon, C::kReturn, true},
      {tfSendPageHeader, C::kRunAgain, true}, {tfSendPage, C::kReturn, true},
      {tfDrainPage, C::kReturn, true},        {tf1PrepareEOP, C::kRunAgain, true},
      {tf2NextPage, C::kRunAgain, true},      {tf2WaitFET, C::kWaitForData, false},
      {tfAbort, C::kRunAgain, true},          {tfDone, C::kReturn, false},
      {tf1Init1_0, C::kRunAgain, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SendContinueAfter(c.state), c.next) << SendStateName(c.state);
    EXPECT_EQ(SendStateRunsDirectly(c.state), c.direct) << SendStateName(c.state);
  }
}

}  // namespace
}  // namespace ov::faxengine
