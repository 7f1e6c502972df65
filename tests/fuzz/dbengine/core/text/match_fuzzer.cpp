// Fuzz target of the engine's wildcard matchers: the input is a pattern up
// to a zero byte, then a text; the first byte chooses the locale (none,
// German, Turkish), the escape character and the mask options. A pattern
// matches itself when it holds no wildcard or escape, and "%" matches every
// text.
#include <cstdint>
#include <string>

#include "dbengine/core/text/locale_text.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t choice = in.Byte();
  static constexpr uint32_t kLocales[] = {0, 0x0407, 0x041F, 0};
  const uint32_t locale = kLocales[choice & 3];
  const char escape = (choice & 4) ? '\\' : 0;
  const std::string pattern(in.Field());
  const std::string_view rest = in.Rest();
  const std::string text(rest.substr(0, rest.find('\0')));

  LikeMatch(locale, text.c_str(), pattern.c_str(), escape);
  Check(LikeMatch(locale, text.c_str(), "%", escape), "% does not match every text");
  if (pattern.find_first_of(std::string("%_") + (escape ? "\\" : "")) == std::string::npos)
    Check(LikeMatch(locale, pattern.c_str(), pattern.c_str(), escape), "a plain pattern does not match itself");

  const bool sql = choice & 8, caseSensitive = choice & 16;
  const std::string_view escapeText = escape ? std::string_view("\\") : std::string_view();
  MatchesMask(text, pattern, sql, caseSensitive, escapeText);
  Check(MatchesMask(text, sql ? "%" : "*", sql, caseSensitive, escapeText), "the lone wildcard does not match");
  return 0;
}
