// The bitmap readers (in memory and from .BMP files) and the placement rules
// shared by the image readers.
//
// A 1-bit bitmap stores 1 for white: its rows are copied, the bits right of
// the width made white, and the bytes inverted into the fax polarity. A
// colour bitmap is dithered with a fixed 32 x 32 threshold table. Every row
// of the bitmap is delivered; nothing is written past the raster buffer.
#include <algorithm>
#include <cstring>
#include <new>

#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_timing.h"
#include "faxengine/image/image_readers.h"

namespace ov::faxengine {

namespace {

struct TBitmapReaderData : TConverterReaderData {
  bool FromFile = false;
  const MonoBitmap* Mono = nullptr;  // the bitmap in use: 1 bit per pixel ...
  const RgbBitmap* Colour = nullptr;  // ... or colour, dithered
  std::unique_ptr<MonoBitmap> OwnedMono;
  std::unique_ptr<RgbBitmap> OwnedColour;
  int BytesPerRow = 0;
  int Width = 0;
  int Height = 0;
  int CurrentRow = 1;
  std::vector<uint8_t> Bits;  // copy of a 1-bit bitmap's rows
};

TBitmapReaderData& Data(TFaxConverterData& state) { return static_cast<TBitmapReaderData&>(*state.ReaderData); }

int OpenBitmap(TFaxConverterData& state) {
  TBitmapReaderData& r = Data(state);
  r.CurrentRow = 1;
  if (r.Mono != nullptr) {
    r.Width = r.Mono->Width, r.Height = r.Mono->Height, r.BytesPerRow = r.Mono->BytesPerRow;
    try {
      r.Bits = r.Mono->Bits;
    } catch (const std::bad_alloc&) {
      return ecOutOfMemory;
    }
  } else if (r.Colour != nullptr) {
    r.Width = r.Colour->Width, r.Height = r.Colour->Height, r.BytesPerRow = r.Colour->Width * 3;
  } else {
    return ecBadArgument;
  }
  state.InputTotal = int32_t(std::min<int64_t>(int64_t{r.BytesPerRow} * r.Height, INT32_MAX));
  PlaceBitmapImage(state, r.Width);
  return 0;
}

int OpenBitmapInput(TFaxConverterData& state, const std::string&) { return OpenBitmap(state); }

int OpenBmpFile(TFaxConverterData& state, const std::string& fileName) {
  TBitmapReaderData& r = Data(state);
  TLoadedBitmap loaded;
  if (int rc = LoadBmpFile(fileName, loaded); rc != 0) return rc;
  const int width = loaded.Mono ? loaded.Mono->Width : loaded.Colour->Width;
  if (width > state.Coder.RowWidth) return ecBadGraphicsFormat;
  r.OwnedMono = std::move(loaded.Mono);
  r.OwnedColour = std::move(loaded.Colour);
  r.Mono = r.OwnedMono.get();
  r.Colour = r.OwnedColour.get();
  return OpenBitmap(state);
}

// Lets the calling thread's waiting messages through; a quit stays posted.
void ProcessPendingMessages() {
  for (int32_t got = PumpOneMessage(); got != 0 && got != kPumpedQuit; got = PumpOneMessage()) {
  }
}

// The first `pixels` pixels of row `y` in the fax polarity (1 = black) at `out`.
void ConvertBitmapRow(const TBitmapReaderData& r, int y, int pixels, uint8_t* out) {
  if (r.Mono != nullptr) {
    const int bytes = (pixels + 7) / 8;
    std::memcpy(out, r.Bits.data() + size_t(y) * size_t(r.BytesPerRow), size_t(bytes));
    if (pixels % 8 != 0) out[bytes - 1] |= uint8_t(0xFF >> (pixels % 8));  // white beyond the width
    for (int i = 0; i < bytes; ++i) out[i] = uint8_t(~out[i]);
    return;
  }
  const TDitherTable& thresholds = DitherThresholds();
  std::memset(out, 0, size_t((pixels + 7) / 8));
  for (int x = 0; x < pixels; ++x) {
    const uint8_t* px = r.Colour->Pixel(x, y);
    if (px[0] + px[1] + px[2] < thresholds[x % 32][y % 32]) out[x >> 3] |= uint8_t(0x80 >> (x & 7));
    if (x % 8 == 7) ProcessPendingMessages();
  }
}

int ReadBitmapRow(TFaxConverterData& state, uint8_t* raster, int& length, bool& endOfPage, bool& morePages) {
  TBitmapReaderData& r = Data(state);
  morePages = false;
  endOfPage = r.CurrentRow > r.Height;
  if (endOfPage) return 0;
  const int shift = std::clamp(state.CentreShift, 0, int(kRasterBufferSize));
  const int room = (int(kRasterBufferSize) - shift) * 8;  // pixels that fit after the shift
  ConvertBitmapRow(r, r.CurrentRow - 1, std::min(r.Width, room), raster + shift);
  state.InputDone = int32_t(std::min<int64_t>(int64_t{state.InputDone} + r.BytesPerRow, INT32_MAX));
  length = r.BytesPerRow;
  ++r.CurrentRow;
  return 0;
}

std::unique_ptr<TFaxConverterData> MakeBitmapEngine(bool fromFile) {
  auto data = std::make_unique<TBitmapReaderData>();
  data->FromFile = fromFile;
  return CreateConverterState(std::move(data), ReadBitmapRow, fromFile ? OpenBmpFile : OpenBitmapInput, nullptr,
                              fromFile ? "BMP" : "");
}

}  // namespace

std::unique_ptr<TFaxConverterData> CreateBmpFileReader() { return MakeBitmapEngine(true); }
std::unique_ptr<TFaxConverterData> CreateBitmapReader() { return MakeBitmapEngine(false); }

int SelectBitmap(TFaxConverterData& state, TBitmapRef bitmap) {
  TBitmapReaderData& r = Data(state);
  if (const auto* mono = std::get_if<const MonoBitmap*>(&bitmap); mono != nullptr && *mono != nullptr) {
    r.OwnedMono.reset(), r.OwnedColour.reset();
    r.Mono = *mono, r.Colour = nullptr;
    return 0;
  }
  if (!std::holds_alternative<std::monostate>(bitmap)) return ecBadArgument;  // colour, or a null pointer
  try {
    if (const auto* mono = std::get_if<const MonoBitmap*>(&state.SourceBitmap); mono && *mono) {
      r.OwnedMono = std::make_unique<MonoBitmap>(**mono);
      r.OwnedColour.reset();
    } else if (const auto* colour = std::get_if<const RgbBitmap*>(&state.SourceBitmap); colour && *colour) {
      r.OwnedColour = std::make_unique<RgbBitmap>(**colour);
      r.OwnedMono.reset();
    } else {
      return ecBadArgument;
    }
  } catch (const std::bad_alloc&) {
    return ecOutOfMemory;
  }
  r.Mono = r.OwnedMono.get();
  r.Colour = r.OwnedColour.get();
  return 0;
}

void PlaceFileImage(TFaxConverterData& state, int width) {
  const int W = state.Coder.RowWidth, M = state.Coder.LeftMargin;
  const bool widen = (state.OptionBits & coDoubleWidth) && !state.FineRes && 2 * width <= W - M;
  state.Coder.WidenRuns = widen;
  state.SkipEvenRows = (state.OptionBits & coHalfHeight) && !state.FineRes && !widen;
  state.CentreShift = 0;
  if ((state.OptionBits & coCenterImage) && W - width > 15)
    state.CentreShift = widen ? (W - 2 * width) / 32 : (W - width) / 16;
}

void PlaceBitmapImage(TFaxConverterData& state, int width) {
  const int W = state.Coder.RowWidth, M = state.Coder.LeftMargin;
  const bool widen = (state.OptionBits & coDoubleWidth) && !state.FineRes && W - 2 * M >= 2 * width;
  state.Coder.WidenRuns = widen;
  state.SkipEvenRows = (state.OptionBits & coHalfHeight) && !state.FineRes && !widen;
  state.CentreShift = 0;
  if (state.OptionBits & coCenterImage)
    state.CentreShift = std::max(0, widen ? (W - 2 * (width + M)) / 32 : (W - width - M) / 16);
}

const TDitherTable& DitherThresholds() {
  static const TDitherTable table = [] {
    TDitherTable t{};
    for (int i0 = 0; i0 < 32; ++i0) {
      for (int j0 = 0; j0 < 32; ++j0) {
        int g = 0, i = i0, j = j0;
        for (int step = 0; step < 4; ++step) {
          g = 2 * g | 2 * ((i ^ j) & 1) | (j & 1);
          i /= 2;
          j /= 2;
        }
        t[size_t(i0)][size_t(j0)] = int16_t(10 * g);
      }
    }
    return t;
  }();
  return table;
}

}  // namespace ov::faxengine
