/*
 * Checks how text is cut at a separator character and how blanks are trimmed from both ends,
 * comparing whole results so that empty pieces count.
 */
#include "platform/text_lines.h"

#include <gtest/gtest.h>

namespace ov::platform {
namespace {

// An empty piece is kept at the front and in the middle but not after a final separator: "a,b,"
// gives two pieces, and empty text gives none.
TEST(OutsideTexts, SplitAndTrim) {
  struct Case {
    const char* text;
    char separator;
    std::vector<std::string_view> pieces;
  } cases[] = {
      {"a:b::c", ':', {"a", "b", "", "c"}},
      {"a,b,", ',', {"a", "b"}},
      {":x", ':', {"", "x"}},
      {"", ':', {}},
      {"one line", '\n', {"one line"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitText(c.text, c.separator), c.pieces) << c.text;
  EXPECT_EQ(TrimBlanks(" \t path = x \r"), "path = x");
  EXPECT_EQ(TrimBlanks(" \t\r "), "");
  // A line feed is not a blank here, while space, tab and carriage return are.
  EXPECT_EQ(TrimBlanks("\nkept\n"), "\nkept\n");
}

}  // namespace
}  // namespace ov::platform
