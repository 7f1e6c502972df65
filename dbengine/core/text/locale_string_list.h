// A sorted string list that compares by a locale.
//
// TOVDBLocaleStringList keeps texts with one pointer-sized value each (the
// full-text index keeps word counts or positions there). It is created
// sorted and ignoring duplicates; every comparison is LocaleCompareText
// under `Locale`, ignoring case, over the whole texts, so with locale 0 the
// order is that of the upper-cased bytes. Add, IndexOf and the duplicate
// check of a sorted list all go through Find. Setting the locale does not
// re-sort. A list belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov::dbengine {

class TOVDBLocaleStringList {
 public:
  enum class Duplicates { Ignore, Accept, Error };

  TOVDBLocaleStringList() = default;
  virtual ~TOVDBLocaleStringList() = default;
  TOVDBLocaleStringList(const TOVDBLocaleStringList&) = default;
  TOVDBLocaleStringList& operator=(const TOVDBLocaleStringList&) = default;

  uint32_t GetLocale() const { return locale_; }
  void SetLocale(uint32_t locale) { locale_ = locale; }
  bool Sorted() const { return sorted_; }
  // Switching to sorted sorts the list.
  void SetSorted(bool sorted);
  Duplicates DuplicateMode() const { return duplicates_; }
  void SetDuplicateMode(Duplicates mode) { duplicates_ = mode; }

  int Count() const { return static_cast<int>(items_.size()); }
  const std::string& Strings(int index) const { return items_.at(static_cast<size_t>(index)).text; }
  intptr_t Objects(int index) const { return items_.at(static_cast<size_t>(index)).data; }
  void SetObject(int index, intptr_t data) { items_.at(static_cast<size_t>(index)).data = data; }

  // The index of the new item; a sorted list ignoring duplicates returns the
  // index of the existing one, one refusing them raises std::runtime_error
  // "String list does not allow duplicates".
  int Add(std::string_view text, intptr_t data = 0);
  // -1 when absent.
  int IndexOf(std::string_view text) const;
  void Delete(int index);
  void Clear() { items_.clear(); }

  // Binary search: true when found; Index is where S is or would go.
  virtual bool Find(std::string_view s, int& index) const;
  virtual void Sort();
  // Like Find, but an item ending in "*" is a prefix pattern: it is compared
  // with Name over its own length less one.
  virtual bool FindWildcard(std::string_view name, int& index) const;
  // Binary search from Index on over the first Length characters; on success
  // Index is the first matching item at or after the start.
  virtual bool FindPartial(std::string_view prefix, int& index, int length) const;

 private:
  struct Item {
    std::string text;
    intptr_t data;
  };
  int Compare(const std::string& item, std::string_view s, int maxLen) const;
  template <class Cmp>
  bool Search(int lo, int& index, bool firstMatch, Cmp&& cmp) const;

  std::vector<Item> items_;
  uint32_t locale_ = 0;
  bool sorted_ = true;
  Duplicates duplicates_ = Duplicates::Ignore;
};

// Both missing, or both present with the same count and equal items at each
// index (ignoring case under the locale); one missing list differs.
bool SameLocaleStringLists(uint32_t locale, const TOVDBLocaleStringList* a,
                           const TOVDBLocaleStringList* b);

}  // namespace ov::dbengine
