// Text, number and date routines of the server.
#pragma once

#include <string>
#include <string_view>

namespace ov::foundation {

// A caption without its trailing count in parentheses, trimmed: "Inbox (12)"
// gives "Inbox", "(3)" an empty text. Unchanged when the text does not end
// with ")" or nothing stands between the brackets.
std::string StripCountSuffix(std::string_view text);

}  // namespace ov::foundation
