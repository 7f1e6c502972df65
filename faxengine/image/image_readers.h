// Image input of the converter engine: TIFF, PCX and multi-page DCX files,
// Windows bitmap files, and bitmaps in memory.
//
// Each reader places the image on the fax row when its input (or page) is
// opened: double width and half height for normal resolution where the
// options allow and the image fits, and centring. It turns each row into the
// fax polarity (1 = black) and delivers it. Files are untrusted: an image
// wider than the fax row is refused, every size is checked against the file,
// and no row is written past the raster buffer. TIFF strips are decoded by
// libtiff (uncompressed and PackBits only, as the format rules of the fax
// engine require).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "faxengine/image/bmp_file.h"
#include "faxengine/image/fax_converter.h"

namespace ov::faxengine {

inline constexpr uint32_t kDcxMagic = 987654321;  // 3ADE68B1
inline constexpr size_t kMaxDcxPages = 1024;

// New engines with the readers (default extensions "TIF", "PCX", "DCX",
// "BMP", none).
std::unique_ptr<TFaxConverterData> CreateTiffReader();
std::unique_ptr<TFaxConverterData> CreatePcxReader();
std::unique_ptr<TFaxConverterData> CreateDcxReader();
std::unique_ptr<TFaxConverterData> CreateBmpFileReader();
std::unique_ptr<TFaxConverterData> CreateBitmapReader();

// Prepares the in-memory reader. A 1-bit bitmap is used as it is (the caller
// keeps it alive until the conversion ends); with none, the engine's
// SourceBitmap is copied into the reader. -1002 for a colour bitmap given
// directly or when there is nothing to use.
// REQUIRES: the state was made by CreateBitmapReader or CreateBmpFileReader.
int SelectBitmap(TFaxConverterData& state, TBitmapRef bitmap);

// Placement of an image `width` pixels wide: WidenRuns, SkipEvenRows and
// CentreShift of the engine, by the rule of the file readers or the rule of
// the bitmap readers.
void PlaceFileImage(TFaxConverterData& state, int width);
void PlaceBitmapImage(TFaxConverterData& state, int width);

// The threshold a pixel's red + green + blue (0 to 765) must stay below to
// become black, for x mod 32 and y mod 32: 0 to 310.
using TDitherTable = std::array<std::array<int16_t, 32>, 32>;
const TDitherTable& DitherThresholds();

}  // namespace ov::faxengine
