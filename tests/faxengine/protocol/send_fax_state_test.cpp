// The send machine's states: their names in the dispatch log.
#include "faxengine/protocol/send_fax_state.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ov::faxengine {
namespace {

// Checks that send state ordinals map to the exact log names, trailing blanks included, and that
// ordinals outside the table give an empty name.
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
  // Fixed ordinals show when a state inserted earlier has shifted the enumeration.
  EXPECT_EQ(tfDial, 9);
  EXPECT_EQ(tfAbort, 47);
  std::set<std::string> names;
  // The set drops duplicates, so two states sharing a name would make it smaller than the count
  // expected below.
  for (int s = 1; s < kSendStateCount; ++s) names.insert(std::string(SendStateName(s)));
  EXPECT_EQ(names.size(), static_cast<size_t>(kSendStateCount - 1)) << "every state has its own name";
}

}  // namespace
}  // namespace ov::faxengine
