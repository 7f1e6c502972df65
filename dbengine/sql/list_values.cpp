// LIST: the non-null values of a group joined by the field's separator.
// The texts grow beside the group's row rather than in open BLOBs, so that
// no group's BLOB is written with another group's append.
#include <string>
#include <vector>

#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

// Carries LIST texts between a row's BLOB columns and memory. TakeListValues moves a row's texts
// into a TListValues, MergeListValues appends one such set to a group's, and PutListValues writes
// a set into a row's BLOBs. A set has one entry per LIST field in ResultFields order, so all three
// must walk that list alike.
bool TOVDBQueryManager::HasListFields() const {
  for (int32_t i = 0; i < ResultFields.Count(); ++i)
    if (ResultFields[i]->AggregateKind == AGGREGATE_LIST) return true;
  return false;
}

TOVDBQueryManager::TListValues TOVDBQueryManager::TakeListValues(uint8_t* row) {
  TOVDBCursor& target = *TargetCursor;
  TListValues values;
  for (int32_t i = 0; i < ResultFields.Count(); ++i) {
    const TOVDBResultField* f = ResultFields[i];
    if (f->AggregateKind != AGGREGATE_LIST) continue;
    const int column = f->ResultColumnNumber;
    bool isNull = false;
    int32_t reference = 0;
    target.GetField(column, row, isNull, &reference);
    // A null column still gets an entry without a value, as does one whose reference is not
    // negative; otherwise later entries would shift to the wrong field.
    if (isNull || reference >= 0) {
      values.emplace_back();
      continue;
    }
    std::string text(static_cast<size_t>(target.GetBlobSize(column, row, false)), '\0');
    if (!text.empty()) target.ReadBlob(column, row, false, 0, static_cast<int32_t>(text.size()), text.data());
    target.FreeBlob(column, row, false);
    target.PutField(column, row, true, false, nullptr);
    values.emplace_back(std::move(text));
  }
  return values;
}

void TOVDBQueryManager::MergeListValues(TListValues& into, const TListValues& row) const {
  size_t k = 0;
  for (int32_t i = 0; i < ResultFields.Count() && k < into.size() && k < row.size(); ++i) {
    const TOVDBResultField* f = ResultFields[i];
    if (f->AggregateKind != AGGREGATE_LIST) continue;
    const std::optional<std::string>& value = row[k];
    // k moves on before the null checks to stay in step with the LIST fields. With separator ","
    // the values "a", null, "b" give "a,b"; an empty text is a value and does add its separator.
    std::optional<std::string>& group = into[k++];
    if (!value) continue;
    if (!group)
      group = *value;
    else
      *group += f->ListSeparator + *value;
  }
}

void TOVDBQueryManager::PutListValues(uint8_t* row, const TListValues& values) {
  TOVDBCursor& target = *TargetCursor;
  size_t k = 0;
  for (int32_t i = 0; i < ResultFields.Count() && k < values.size(); ++i) {
    const TOVDBResultField* f = ResultFields[i];
    if (f->AggregateKind != AGGREGATE_LIST) continue;
    const std::optional<std::string>& value = values[k++];
    // A group without values leaves its column as it was, and no BLOB is opened.
    if (!value) continue;
    const int column = f->ResultColumnNumber;
    target.OpenBlob(column, row, false, true, 2);
    target.WriteBlob(column, row, false, 0, static_cast<int32_t>(value->size()), value->data());
  }
}

}  // namespace ov::dbengine
