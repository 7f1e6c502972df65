// Test pages for the image conversion tests: 1-bit and colour TIFF pages in
// memory, files made of them, and the pages of a PBM that pdftoppm wrote.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/conversions/tiff_pages.h"

namespace ov::test {

// A 1-bit min-is-white page: black blocks of 16 x 16 pixels in a pattern that
// `seed` changes, 200 dpi unless given.
foundation::TiffPage BlockPage(uint32_t width, uint32_t height, int seed, float dpiX = 200, float dpiY = 200);
// A 1-bit min-is-white page with no ink, 200 dpi, CCITT G4 when written.
foundation::TiffPage WhitePage(uint32_t width, uint32_t height);
// An 8-bit RGB page: a colour gradient with a dark band across it.
foundation::TiffPage ColourPage(uint32_t width, uint32_t height);
// Pixel (x, y) of a page made by BlockPage or read as 1-bit: true when black.
bool IsBlack(const foundation::TiffPage& page, uint32_t x, uint32_t y);
void WritePages(const std::string& file, const std::vector<foundation::TiffPage>& pages);
// A binary PBM (P4) as a 1-bit min-is-white page; false when it is not one.
bool ReadPbm(const std::string& file, foundation::TiffPage& page);
// The share of pixels that differ, 0 to 1; 1 when the sizes differ.
double PixelDifference(const foundation::TiffPage& a, const foundation::TiffPage& b);

}  // namespace ov::test
