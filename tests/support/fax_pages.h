// Synthetic fax pages for tests and benchmarks: a text-like page (lines of
// glyph-sized strokes between blank rows) and a photo-like page (an ordered
// dither of a smooth picture, many short runs). Deterministic for a seed.
#pragma once

#include <cstdint>

#include "tests/support/libtiff_g3.h"

namespace ov::test {

Raster TextLikePage(int width, int rows, uint32_t seed);
Raster PhotoLikePage(int width, int rows, uint32_t seed);

}  // namespace ov::test
