// Fuzz target of the converter's bitmap-file input: the first byte chooses
// the conversion options, the rest is the file. The file is loaded on its
// own first (a loaded bitmap must have the size its pixels take), then
// converted by the BMP reader.
#include <cstdint>
#include <string>

#include "faxengine/image/bmp_file.h"
#include "faxengine/image/image_readers.h"
#include "tests/fuzz/faxengine/image/converter_fuzz.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::faxengine;
using ov::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.Byte();
  const std::string path = ov::fuzz::WriteScratchFile("input.bmp", in.Rest());
  TLoadedBitmap loaded;
  if (LoadBmpFile(path, loaded) == 0) {
    Check((loaded.Mono != nullptr) != (loaded.Colour != nullptr), "a bitmap both mono and colour, or neither");
    if (loaded.Colour) {
      const RgbBitmap& c = *loaded.Colour;
      Check(c.Width > 0 && c.Height > 0 && c.Width * int64_t{c.Height} <= kMaxBmpPixels, "a bitmap beyond the limit");
      Check(c.Pixels.size() == static_cast<size_t>(c.Width) * static_cast<size_t>(c.Height) * 3,
            "colour pixels of another size");
    }
  }
  auto state = CreateBmpFileReader();
  ov::fuzz::ConvertAndDrop(*state, path, choice);
  return 0;
}
