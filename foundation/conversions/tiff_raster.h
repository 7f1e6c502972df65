// Pixel work on TIFF pages in memory for the fax conversions: grey levels of
// any page layout tiff_pages reads, dithering to one bit, resampling to the
// fax width, black borders, and 1-bit pages from the unpacker's bitmaps.
//
// 1-bit pages made here are min-is-white (1 = black), uncompressed. Every
// routine checks the sizes it would allocate against kMaxRasterPixels first.
#pragma once

#include <cstdint>
#include <vector>

#include "faxengine/image/mono_bitmap.h"
#include "foundation/conversions/tiff_pages.h"

namespace ov::foundation {

// The largest page, in pixels, that these routines turn into grey levels or
// make by resampling.
inline constexpr uint64_t kMaxRasterPixels = uint64_t{120} << 20;
// The width of a fax row.
inline constexpr uint32_t kFaxPageWidth = 1728;

// One bit per pixel, one sample.
bool IsMonoPage(const TiffPage& page);
// The page's grey levels, 0 black to 255 white, row by row; false for a
// layout without a grey reading (samples of 32 bits and more) or a page
// above kMaxRasterPixels.
bool PageGrey(const TiffPage& page, std::vector<uint8_t>& grey);
// A 1-bit page of the grey levels, error-diffused (Floyd-Steinberg); the
// page's resolutions are kept.
TiffPage DitheredPage(const TiffPage& page, const std::vector<uint8_t>& grey);
// The page resampled (area average) to `width` pixels, its height in
// proportion; a 1-bit page stays 1-bit (pixels at least half dark are black),
// any other becomes 8-bit grey. False when a size is out of bounds.
bool ResampledPage(const TiffPage& page, uint32_t width, TiffPage& out);
// The page resampled to `width` by the nearest pixel, its height in
// proportion and its layout kept. False when a size is out of bounds.
bool NearestResampledPage(const TiffPage& page, uint32_t width, TiffPage& out);
// The page stretched over `width` x `height` pixels as a 1-bit page, its
// aspect not kept; a target pixel is black when any source pixel it covers
// is at least half dark, so thin lines survive a shrink. The resolutions
// follow the stretch. False when a size is out of bounds or the layout has
// no grey reading.
bool StretchedMonoPage(const TiffPage& page, uint32_t width, uint32_t height, TiffPage& out);
// Cuts off the outer rows and columns in which every pixel is black (grey
// level at most `tolerance`); a page that is black all over stays as it is.
void CropBlackBorders(TiffPage& page, int tolerance);
// A 1-bit page of a bitmap whose 1 bits are white, at least `minWidth` wide
// (white added on the right).
TiffPage PageOfWhiteOnes(const faxengine::MonoBitmap& bitmap, uint32_t minWidth);

}  // namespace ov::foundation
