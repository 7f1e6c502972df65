/*
 * Keeps texts with attached values in one vector and looks them up by a binary search that the
 * exact, wildcard and prefix forms share, each handing it its own comparison. The search relies on
 * the items standing in the order of the current locale, so after a change of locale the list must
 * be sorted again first. Texts that differ only in case count as duplicates.
 */
#include "dbengine/core/text/locale_string_list.h"

#include <algorithm>
#include <stdexcept>

#include "dbengine/core/text/locale_text.h"

namespace ov::dbengine {

int TOVDBLocaleStringList::Compare(const std::string& item, std::string_view s, int maxLen) const {
  return LocaleCompareText(locale_, item.c_str(), std::string(s).c_str(), true, maxLen);
}

// Lo..Hi halving; on a match the result is true and, unless duplicates are
// accepted or the first match is wanted, the search stops there.
template <class Cmp>
bool TOVDBLocaleStringList::Search(int lo, int& index, bool firstMatch, Cmp&& cmp) const {
  bool found = false;
  int hi = Count() - 1;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    const int c = cmp(items_[static_cast<size_t>(mid)].text);
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
      if (c == 0) {
        found = true;
        // Raising lo to mid puts it above hi, which ends the loop with index on this match.
        // Otherwise the search goes on to the left: for B in A, B, B, C it hits item 1, then rules
        // out item 0 and ends with index 1.
        if (!firstMatch && duplicates_ != Duplicates::Accept) lo = mid;
      }
    }
  }
  index = lo;
  return found;
}

bool TOVDBLocaleStringList::Find(std::string_view s, int& index) const {
  const std::string key(s);
  return Search(0, index, false, [&](const std::string& item) { return Compare(item, key, 0); });
}

bool TOVDBLocaleStringList::FindWildcard(std::string_view name, int& index) const {
  const std::string key(name);
  return Search(0, index, false, [&](const std::string& item) {
    if (!item.empty() && item.back() == '*') {
      // A lone "*" matches any name; passing on its length of 0 would compare the whole texts
      // instead.
      if (item.size() == 1) return 0;
      return Compare(item, key, static_cast<int>(item.size()) - 1);
    }
    return Compare(item, key, 0);
  });
}

bool TOVDBLocaleStringList::FindPartial(std::string_view prefix, int& index, int length) const {
  const std::string key(prefix);
  const int start = std::max(index, 0);
  // The length is at least 1 because 0 would mean a comparison of the whole texts.
  return Search(start, index, true,
                [&](const std::string& item) { return Compare(item, key, std::max(length, 1)); });
}

void TOVDBLocaleStringList::Sort() {
  std::stable_sort(items_.begin(), items_.end(), [&](const Item& a, const Item& b) {
    return LocaleCompareText(locale_, a.text.c_str(), b.text.c_str(), true, 0) < 0;
  });
}

void TOVDBLocaleStringList::SetSorted(bool sorted) {
  // A list already marked sorted is not sorted again here; that takes a direct call of Sort.
  if (sorted && !sorted_) Sort();
  sorted_ = sorted;
}

int TOVDBLocaleStringList::Add(std::string_view text, intptr_t data) {
  if (!sorted_) {
    items_.push_back({std::string(text), data});
    return Count() - 1;
  }
  int index;
  if (Find(text, index)) {
    // The existing item keeps its own data, and the value passed in is dropped.
    if (duplicates_ == Duplicates::Ignore) return index;
    if (duplicates_ == Duplicates::Error)
      throw std::runtime_error("String list does not allow duplicates");
  }
  // When duplicates are accepted, Find stops at the leftmost equal item, so the new one goes in
  // front of its equals.
  items_.insert(items_.begin() + index, {std::string(text), data});
  return index;
}

int TOVDBLocaleStringList::IndexOf(std::string_view text) const {
  if (sorted_) {
    int index;
    return Find(text, index) ? index : -1;
  }
  const std::string key(text);
  for (int i = 0; i < Count(); ++i)
    if (Compare(items_[static_cast<size_t>(i)].text, key, 0) == 0) return i;
  return -1;
}

void TOVDBLocaleStringList::Delete(int index) {
  if (index < 0 || index >= Count())
    throw std::out_of_range("List index out of bounds (" + std::to_string(index) + ")");
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
}

bool SameLocaleStringLists(uint32_t locale, const TOVDBLocaleStringList* a,
                           const TOVDBLocaleStringList* b) {
  if (!a || !b) return a == b;
  if (a->Count() != b->Count()) return false;
  for (int i = 0; i < a->Count(); ++i)
    if (LocaleCompareText(locale, a->Strings(i).c_str(), b->Strings(i).c_str(), true, 0) != 0)
      return false;
  return true;
}

}  // namespace ov::dbengine
