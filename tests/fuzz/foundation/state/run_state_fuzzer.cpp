// Fuzz target of the version 2 settings file reader: the file's text. The
// value found is trimmed and a line of the text; a missing one is the
// default.
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/state/run_state.h"
#include "tests/fuzz/fuzz_support.h"

using ov::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string value = ov::foundation::IniValue(text, "settings", "DataPath", "\x01missing");
  if (value == "\x01missing") return 0;
  Check(value.find('\n') == std::string::npos, "value spans lines");
  if (!value.empty()) {
    Check(value.front() != ' ' && value.back() != ' ', "value not trimmed");
    Check(text.find(value) != std::string_view::npos, "value not from the text");
  }
  return 0;
}
