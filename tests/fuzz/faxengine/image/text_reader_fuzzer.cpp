// Fuzz target of the converter's text input: the first byte chooses the
// conversion options, the second the reader (built-in small or standard
// font, normal or fine, or an installed font), the tab width and the lines
// per page; the rest is the text file.
#include <cstdint>
#include <memory>
#include <string>

#include "faxengine/image/text_reader.h"
#include "tests/fuzz/faxengine/image/converter_fuzz.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::faxengine;

// fontconfig keeps its configuration, loaded on first use, until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.Byte();
  const uint8_t reader = in.Byte();
  const std::string path = ov::fuzz::WriteScratchFile("input.txt", in.Rest());
  const bool fine = reader & 2;
  std::unique_ptr<TFaxConverterData> state;
  if (reader & 1) {
    state = CreateFontTextReader();
    if (SetReaderFont(*state, TFxFont{"DejaVu Sans Mono", 6 + (reader >> 5), false, false}, fine) != 0) return 0;
  } else {
    state = CreateTextReader();
    ov::fuzz::Check(LoadFaxFont(*state, "", (reader & 4) ? kStandardFontBytes : kSmallFontBytes, fine) == 0,
                    "the built-in font does not load");
  }
  SetReaderTabWidth(*state, (reader >> 3) & 3);
  SetReaderPageLines(*state, (reader & 0x20) ? 7 : 0);
  ov::fuzz::ConvertAndDrop(*state, path, choice);
  return 0;
}
