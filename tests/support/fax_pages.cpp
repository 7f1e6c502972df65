// Page generators. The text page puts words of random vertical and horizontal
// strokes on 24-row lines with 16 blank rows between them and wide margins,
// roughly what a printed letter looks like at fine resolution.
#include "tests/support/fax_pages.h"

#include <cmath>
#include <random>

namespace ov::test {
namespace {

void SetPixel(std::vector<uint8_t>& row, int x) { row[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7)); }

}  // namespace

Raster TextLikePage(int width, int rows, uint32_t seed) {
  std::mt19937 rng(seed);
  Raster page(static_cast<size_t>(rows), std::vector<uint8_t>(static_cast<size_t>(width / 8)));
  const int left = width / 12;
  const int right = width - width / 12;
  for (int top = 60; top + 24 < rows - 60; top += 40) {
    int x = left;
    while (x < right - 40) {
      const int wordLength = 2 + static_cast<int>(rng() % 8);
      for (int c = 0; c < wordLength && x < right - 16; ++c, x += 14) {
        const auto shape = static_cast<uint32_t>(rng());  // mt19937 gives 32-bit values
        for (int y = 0; y < 24; ++y) {
          auto& row = page[static_cast<size_t>(top + y)];
          if (shape & 1) SetPixel(row, x + 1), SetPixel(row, x + 2);              // left stem
          if (shape & 2) SetPixel(row, x + 9), SetPixel(row, x + 10);             // right stem
          if ((shape & 4) && (y == 0 || y == 1)) for (int i = 1; i < 11; ++i) SetPixel(row, x + i);
          if ((shape & 8) && (y == 11 || y == 12)) for (int i = 1; i < 11; ++i) SetPixel(row, x + i);
          if ((shape & 16) && (y == 22 || y == 23)) for (int i = 1; i < 11; ++i) SetPixel(row, x + i);
        }
      }
      x += 14;
    }
  }
  return page;
}

Raster PhotoLikePage(int width, int rows, uint32_t seed) {
  static constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-0.08, 0.08);
  Raster page(static_cast<size_t>(rows), std::vector<uint8_t>(static_cast<size_t>(width / 8)));
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x) {
      const double v = 0.5 + 0.35 * std::sin(x / 97.0) * std::cos(y / 131.0) + 0.15 * std::sin((x + y) / 23.0) +
                       noise(rng);
      if (v * 16 > kBayer[y & 3][x & 3] + 0.5) SetPixel(page[static_cast<size_t>(y)], x);
    }
  return page;
}

}  // namespace ov::test
