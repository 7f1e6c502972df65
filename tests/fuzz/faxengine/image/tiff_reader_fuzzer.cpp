// Fuzz target of the converter's TIFF input: the first byte chooses the
// conversion options, the rest is the file. libtiff reports its complaints
// through its handlers; they are silenced here so a run stays readable.
#include <tiffio.h>

#include <cstdint>
#include <string>

#include "faxengine/image/image_readers.h"
#include "tests/fuzz/faxengine/image/converter_fuzz.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)quiet;
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.Byte();
  const std::string path = ov::fuzz::WriteScratchFile("input.tif", in.Rest());
  auto state = ov::faxengine::CreateTiffReader();
  ov::fuzz::ConvertAndDrop(*state, path, choice);
  return 0;
}
