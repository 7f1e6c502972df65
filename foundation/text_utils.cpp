#include "foundation/text_utils.h"

namespace ov::foundation {

namespace {
// Drops blanks and control characters at both ends.
std::string Trim(std::string_view s) {
  auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  size_t a = 0, b = s.size();
  while (a < b && blank(s[a])) ++a;
  while (b > a && blank(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}
}  // namespace

std::string StripCountSuffix(std::string_view text) {
  if (text.empty() || text.back() != ')') return std::string(text);
  size_t open = text.rfind('(');
  // Something must stand between the brackets.
  if (open == std::string_view::npos || open + 2 >= text.size()) return std::string(text);
  return Trim(text.substr(0, open));
}

}  // namespace ov::foundation
