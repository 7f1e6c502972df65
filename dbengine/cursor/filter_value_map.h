// TOVDBFilterValueMap: the live records of a table by the value of one
// stored small-integer column, made by one scan. A filter "column =
// constant" whose constant is taken again for every joined row (a join on a
// column without an index) answers its later refreshes from it while the
// table is unchanged, instead of scanning the table once per row.
//
// Owned by its filter and freed with it; never kept current: any change of
// the table (the change counts or the record count move) makes it stale.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <cstring>
#include <vector>

#include "dbengine/core/text/field_types.h"

namespace ov::dbengine {

// A stored integer of 32 bits or fewer (the record holds its bytes after
// the NULL byte) as the evaluator's integer shortcut reads it.
inline bool IsSmallInteger(uint8_t type) {
  return type == FIELD_INTEGER || type == FIELD_SMALLINT || type == FIELD_WORD;
}

inline int32_t SmallIntegerAt(uint8_t type, const uint8_t* p) {
  if (type == FIELD_INTEGER) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  if (type == FIELD_SMALLINT) {
    int16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

struct TOVDBFilterValueMap {
  // Value and record number, sorted by value, then by record number.
  std::vector<std::pair<int32_t, int32_t>> Entries;
  // The column (cursor position) and the table's state it was made from.
  int FieldNumber = 0;
  std::array<int32_t, 3> Counts{};
  int32_t Physical = 0;

  // The most bytes a map over Records records takes, its sort's buffer
  // included.
  static int64_t BytesFor(int64_t records) {
    return 2 * records * static_cast<int64_t>(sizeof(std::pair<int32_t, int32_t>));
  }

  // Groups the entries, added in ascending record order, by value; the
  // merge keeps each group's records ascending (and takes the runs of
  // records already in order faster than a sort in place).
  void Sort() {
    std::stable_sort(Entries.begin(), Entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }

  // The record numbers holding Value, ascending (valid until the next call).
  const std::vector<int32_t>& RecordsOf(int32_t value) {
    found_.clear();
    auto at = std::lower_bound(Entries.begin(), Entries.end(), value,
                               [](const auto& e, int32_t v) { return e.first < v; });
    for (; at != Entries.end() && at->first == value; ++at) found_.push_back(at->second);
    return found_;
  }

 private:
  std::vector<int32_t> found_;
};

}  // namespace ov::dbengine
