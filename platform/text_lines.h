// Lines and lists of outside texts (program output, ini files, search
// paths): the pieces between separators, and pieces without the blanks
// around them.
#pragma once

#include <string_view>
#include <vector>

namespace ov::platform {

// The pieces of `text` between the separators, in order: none for an empty
// text, and a trailing separator adds no empty piece.
std::vector<std::string_view> SplitText(std::string_view text, char separator);
// `text` without the blanks, tabs and carriage returns at either end.
std::string_view TrimBlanks(std::string_view text);

}  // namespace ov::platform
