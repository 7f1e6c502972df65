// The change tests of an alter: which column and index descriptions differ
// in a way that the records or the keys have to follow.
#include <algorithm>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {

bool SameTextNoCase(const uint8_t* a, const uint8_t* b) {
  return CompareTextIgnoreCase(ShortText(a, 100), ShortText(b, 100)) == 0;
}

}  // namespace

bool TOVDBCursor::FieldDescriptorChanged(const TOVDBFieldDescriptor& before, const TOVDBFieldDescriptor& after) {
  if (before.FieldNumber != after.FieldNumber || before.DataType != after.DataType ||
      before.StoredSize != after.StoredSize || before.StoredScale != after.StoredScale ||
      before.Required != after.Required || before.CharCase != after.CharCase ||
      before.Compression != after.Compression)
    return true;
  if (!SameTextNoCase(before.DefaultValue, after.DefaultValue) || !SameTextNoCase(before.MinValue, after.MinValue) ||
      !SameTextNoCase(before.MaxValue, after.MaxValue))
    return true;
  return after.SubType == SUBTYPE_AUTOINC && before.SubType == 0;
}

bool TOVDBCursor::IndexDescriptorChanged(const TOVDBIndexDescriptor& current, const TOVDBIndexDescriptor& next,
                                         const std::vector<TOVDBFieldInfo>& newColumns) {
  if (current.KeyLength != next.KeyLength || current.KeyFieldCount != next.KeyFieldCount ||
      current.CaseInsensitive != next.CaseInsensitive || current.Unique != next.Unique ||
      current.Compression != next.Compression || current.NoKeyStatistics != next.NoKeyStatistics)
    return true;
  const int count = std::min<int>(next.KeyFieldCount, 128);
  for (int i = 0; i < count; ++i) {
    if (current.KeyFields[i] != next.KeyFields[i] || current.DescendingFields[i] != next.DescendingFields[i])
      return true;
    const int16_t number = next.KeyFields[i];
    if (number <= 0) continue;  // RecordID and hash keys
    const auto byNumber = [&](const TOVDBFieldInfo& f) { return f.FieldNumber == number; };
    const auto after = std::find_if(newColumns.begin(), newColumns.end(), byNumber);
    if (after == newColumns.end()) Raise(OVDB_OUTOFRANGE, std::to_string(number));
    const auto before = std::find_if(columns_.begin(), columns_.end(), byNumber);
    if (before == columns_.end() || FieldDescriptorChanged(*before, *after)) return true;
  }
  return false;
}

}  // namespace ov::dbengine
