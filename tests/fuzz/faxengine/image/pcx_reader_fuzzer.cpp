// Fuzz target of the converter's PCX and DCX input: the first byte chooses
// the conversion options, the rest is the file, which both the PCX and the
// DCX reader convert (each refuses what is not its own).
#include <cstdint>
#include <string>

#include "faxengine/image/image_readers.h"
#include "tests/fuzz/faxengine/image/converter_fuzz.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.Byte();
  const std::string_view file = in.Rest();
  const std::string pcx = ov::fuzz::WriteScratchFile("input.pcx", file);
  ov::fuzz::ConvertAndDrop(*ov::faxengine::CreatePcxReader(), pcx, choice);
  const std::string dcx = ov::fuzz::WriteScratchFile("input.dcx", file);
  ov::fuzz::ConvertAndDrop(*ov::faxengine::CreateDcxReader(), dcx, choice);
  return 0;
}
