// The part of a cursor's state that its index tree walks read and set: the
// current position in the active index, the descent path of a change, the
// range and the record set of bitmap navigation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "dbengine/core/base/sparse_bitmap.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/storage/index_page.h"

namespace ov::dbengine {

class TOVDBFilterKeyList;

// A key buffer holds the longest key: 4106 bytes and a RecordID.
inline constexpr int kKeyBufferSize = kMaxKeyLength + kRecordIdKeySize;
inline constexpr int kMaxTreeDepth = 64;
// A filter's read windows carry at most this many records outside its set
// in a row.
inline constexpr int32_t kFilterWindowGap = 3;

// The pages of a descent, levels numbered from 1 (the root).
struct TOVDBDescentPath {
  int Level = 0;                                   // the deepest level reached
  std::array<int32_t, kMaxTreeDepth + 1> Slot{};   // entry chosen on each level
  std::array<int32_t, kMaxTreeDepth + 1> Parent{}; // parent page of each level, 0 for the root
  std::array<int32_t, kMaxTreeDepth + 1> Page{};   // the page of each level
};

struct TOVDBCursorPosition {
  // A copy of the current leaf page (not a cached buffer).
  std::unique_ptr<TOVDBPage> PageBuffer;
  int32_t KeySlot = 0;
  // Logical number of the current key in the whole index, from 1.
  int32_t RecordNumber = 0;
  bool BOF = true;
  bool EOF_ = true;  // EOF is taken by the C library
  TOVDBDescentPath Path;

  bool RangeActive = false;
  std::vector<uint8_t> RangeStartKey = std::vector<uint8_t>(kKeyBufferSize, 0);
  std::vector<uint8_t> RangeEndKey = std::vector<uint8_t>(kKeyBufferSize, 0);
  int32_t RangeFirst = 0;
  int32_t RangeLast = 0;

  // With bitmap navigation a key counts only when its record is in the set.
  bool BitmapNavigation = false;
  TOVDBSparseBitmap RecordBitmap;
  // Set by filter optimisation; null when there is none.
  const TOVDBFilterKeyList* FilterKeys = nullptr;
};

// The active index as the comparisons need it.
struct TOVDBKeyField {
  uint8_t DataType = 0;
  int32_t KeySize = 0;  // without the null-flag byte
  bool Descending = false;
  bool Wide = false;  // UTF-16LE text
};

struct TOVDBActiveIndex {
  int Number = kPhysicalOrder;
  std::string Name;
  int32_t KeyLength = 0;
  bool Unique = false;
  bool CaseInsensitive = false;
  bool NoKeyStatistics = false;
  uint8_t Compression = kCompressNone;
  std::vector<TOVDBKeyField> Fields;
};

}  // namespace ov::dbengine
