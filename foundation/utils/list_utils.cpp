/*
 * Searches, compares and joins string lists, and runs a few queries over tree and image views
 * through abstract interfaces. ListIndexOf, SameLists and TreeListHasText compare through Same,
 * which folds both sides with FoldText when case is ignored; AddUnique relies on ListContainsText,
 * and that on ListIndexOf. TextInOpenArray and FindNodeByPath use the platform's Windows-1252
 * comparison instead. No state is kept between calls.
 */
#include "foundation/utils/list_utils.h"

#include "foundation/utils/text_utils.h"
#include "platform/text.h"

namespace ov::foundation {

std::string FoldText(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The byte must be unsigned here: where plain char is signed, 196 would be negative and match
    // none of the tests. Adding 32 reaches the small letter in both ranges, as in 65 to 97 and 196
    // to 228.
    auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || b == 196 || b == 214 || b == 220) c = static_cast<char>(b + 32);
  }
  return out;
}

namespace {
bool Same(std::string_view a, std::string_view b, bool ignoreCase) {
  return ignoreCase ? FoldText(a) == FoldText(b) : a == b;
}
}  // namespace

int ListIndexOf(const StringList& list, std::string_view text, bool ignoreCase) {
  for (size_t i = 0; i < list.size(); ++i)
    if (Same(list[i], text, ignoreCase)) return static_cast<int>(i);
  return -1;
}

bool ListContainsText(const StringList& list, std::string_view text, bool ignoreCase) {
  return ListIndexOf(list, text, ignoreCase) >= 0;
}

bool AddUnique(StringList& list, std::string_view text, bool ignoreCase) {
  if (ListContainsText(list, text, ignoreCase)) return false;
  list.emplace_back(text);
  return true;
}

bool SameLists(const StringList* first, const StringList* second, bool ignoreCase) {
  // Equal counts are settled first, because the loop indexes the second list by the first one's
  // size.
  if (!first || !second || first->size() != second->size()) return false;
  for (size_t i = 0; i < first->size(); ++i)
    if (!Same((*first)[i], (*second)[i], ignoreCase)) return false;
  return true;
}

std::string JoinFirstItems(const StringList& list, int n) {
  // With five entries, n = 2 joins two, while n = 0 and n = 7 both join all five.
  size_t count = (n <= 0 || static_cast<size_t>(n) >= list.size()) ? list.size() : static_cast<size_t>(n);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += list[i];
  }
  return out;
}

std::string JoinQuotedItems(const StringList& list, char quote) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += quote;
    for (char c : list[i]) {
      // With ' as the quote, the entry it's comes out as 'it''s'.
      if (c == quote) out += quote;
      out += c;
    }
    out += quote;
  }
  return out;
}

bool TextInOpenArray(std::string_view text, const std::vector<std::string_view>& array) {
  for (auto entry : array)
    if (platform::SameTextCp1252(entry, text)) return true;
  return false;
}

std::string GetNodePath(const TreeNode& node) {
  std::string path;
  for (const TreeNode* n = &node; n; n = n->Parent()) {
    std::string caption = StripCountSuffix(n->Caption());
    // The path grows from the node upwards. The test for the starting node matters when its
    // stripped caption is empty: its parent "Faxes" then still gives "Faxes\" and the level is not
    // lost.
    path = path.empty() && n == &node ? caption : caption + "\\" + path;
  }
  return path;
}

const TreeNode* FindNodeByPath(const TreeView& view, std::string_view path) {
  for (int i = 0; i < view.Count(); ++i) {
    const TreeNode* node = view.Item(i);
    if (node && platform::SameTextCp1252(GetNodePath(*node), path)) return node;
  }
  return nullptr;
}

// Same expects an ignore-case flag, so caseSensitive is passed negated.
bool TreeListHasText(const TreeList& list, std::string_view text, int column, bool caseSensitive) {
  for (int i = 0; i < list.NodeCount(); ++i)
    if (Same(list.NodeText(i, column), text, !caseSensitive)) return true;
  return false;
}

void CopyFirstPageDpi(MultiPageImageView& view) {
  // This also covers a view without pages, where there is no page 0 to read from.
  if (view.PageCount() < 2) return;
  int x = view.DpiX(0), y = view.DpiY(0);
  for (int page = 1; page < view.PageCount(); ++page) view.SetDpi(page, x, y);
}

}  // namespace ov::foundation
