// The stretch of a page to a width and a height: where the ink lands, thin
// lines through a shrink, and sizes out of bounds.
#include "foundation/conversions/tiff_raster.h"

#include <gtest/gtest.h>

#include "tests/foundation/image_test_pages.h"

namespace ov::foundation {
namespace {

void Black(TiffPage& page, uint32_t x, uint32_t y) {
  page.Pixels[y * page.RowBytes() + x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
}

int Ink(const TiffPage& page) {
  int n = 0;
  for (uint32_t y = 0; y < page.Height; ++y)
    for (uint32_t x = 0; x < page.Width; ++x) n += test::IsBlack(page, x, y);
  return n;
}

TEST(StretchedMonoPage, InkLandsInProportion) {
  // A one-pixel cross at a third of each side, on pages shrunk and widened.
  struct Row {
    const char* what;
    uint32_t width, height;
  } rows[] = {{"shrink both", 100, 75}, {"narrower only", 120, 300}, {"enlarge", 900, 1200}, {"one pixel", 1, 1}};
  TiffPage page = test::WhitePage(300, 300);
  for (uint32_t i = 0; i < 300; ++i) {
    Black(page, 100, i);
    Black(page, i, 100);
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TiffPage out;
    ASSERT_TRUE(StretchedMonoPage(page, r.width, r.height, out));
    ASSERT_EQ(out.Width, r.width);
    ASSERT_EQ(out.Height, r.height);
    ASSERT_TRUE(IsMonoPage(out));
    const uint32_t cx = 100 * r.width / 300, cy = 100 * r.height / 300;
    const uint32_t lineW = std::max(1u, r.width / 300), lineH = std::max(1u, r.height / 300);
    for (uint32_t y = 0; y < r.height; ++y) EXPECT_TRUE(test::IsBlack(out, cx, y)) << y;
    for (uint32_t x = 0; x < r.width; ++x) EXPECT_TRUE(test::IsBlack(out, x, cy)) << x;
    // Nothing else: a line thickens by at most one pixel.
    const int most = static_cast<int>((lineW + 1) * r.height + (lineH + 1) * r.width);
    EXPECT_LE(Ink(out), most);
  }
}

TEST(StretchedMonoPage, GreyPagesAndBounds) {
  TiffPage colour = test::ColourPage(64, 64), out;
  ASSERT_TRUE(StretchedMonoPage(colour, 32, 48, out));
  EXPECT_EQ(out.BitsPerSample, 1);
  EXPECT_GT(Ink(out), 0);
  EXPECT_FALSE(StretchedMonoPage(colour, 0, 10, out));
  EXPECT_FALSE(StretchedMonoPage(colour, 10, 0, out));
  EXPECT_FALSE(StretchedMonoPage(colour, 1u << 16, 1u << 16, out));
  EXPECT_FALSE(StretchedMonoPage(TiffPage{}, 10, 10, out));
}

}  // namespace
}  // namespace ov::foundation
