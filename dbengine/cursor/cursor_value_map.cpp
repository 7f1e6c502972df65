// Refreshes of an equality filter from its value map. A join on a column
// of the right table that has no index refreshes the filter "column =
// <the left row's value>" once per left row, and each refresh would scan
// the whole table. The first refresh's scan also records every live
// record's value; while the table stays as it was (the change counts and
// the record count the scan started from), later refreshes take their
// record set from that map. The sets are the scan's own: a record passes
// exactly when its stored value equals the constant, NULL never passes a
// non-NULL constant, deleted records never pass, and a NULL constant (or
// any other condition) is left to the scan.
//
// The map takes 8 bytes per record (16 while it is sorted) and is made
// only while that fits the table's data cache; a larger table is scanned
// per refresh as before.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/filter_value_map.h"
#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

const TOVDBFieldInfo* TOVDBCursor::SmallIntegerComparisonColumn(const TOVDBExprToken* x) const {
  const TOVDBExprToken* const l = x ? x->Left : nullptr;
  const TOVDBExprToken* const r = x ? x->Right : nullptr;
  if (!l || !r || hasComputedColumns_ || (x->Kind != EXPR_BINARY && x->Kind != EXPR_COMPARE) ||
      x->OpCode < OP_EQUAL || x->OpCode > OP_LESS_EQUAL || l->Kind != EXPR_COLUMN || !IsSmallInteger(l->DataType) ||
      r->Kind != EXPR_CONSTANT || r->IsNull || !IsSmallInteger(r->DataType) || l->FieldNumber < 1 ||
      l->FieldNumber > static_cast<int>(columns_.size()))
    return nullptr;
  const TOVDBFieldInfo& f = columns_[static_cast<size_t>(l->FieldNumber - 1)];
  const int32_t size = f.DataType == FIELD_INTEGER ? 4 : 2;
  if (f.DataType != l->DataType || f.StoredSize != size || f.Offset + 1 + size > recordSize_) return nullptr;
  return &f;
}

const std::vector<int32_t>* TOVDBCursor::ValueMapRecords(TOVDBFilter& filter) {
  const std::vector<int32_t>* records = nullptr;
  InReadBracket([&] { records = TakeValueMapRecords(filter, false); });
  return records;
}

bool TOVDBCursor::ApplyFilterFromValueMap(TOVDBFilter& filter) { return TakeValueMapRecords(filter, true) != nullptr; }

const std::vector<int32_t>* TOVDBCursor::TakeValueMapRecords(TOVDBFilter& filter, bool intoSet) {
  TOVDBExprToken* const x = filter.Expression();
  if (remote_ || !tree_ || !filter.Active() || filter.IsCallback() || filter.RefineEarlier() || !x ||
      filter.OptimizeLevel() != kOptimizeNone || x->OptimizeLevel != kOptimizeNone || x->Kind != EXPR_BINARY ||
      x->OpCode != OP_EQUAL || !x->Right || !x->Right->FoldedSource)
    return nullptr;
  const TOVDBFieldInfo* column = SmallIntegerComparisonColumn(x);
  if (!column || (tree_->Position.RangeActive && activeIndex_ != kPhysicalOrder) || GetTotalRecordCount() == 0)
    return nullptr;
  // A table too large for a map is scanned without looking further.
  const int64_t budget = Data().MaxCacheBytes();
  if (!filter.ValueMap && TOVDBFilterValueMap::BytesFor(GetPhysicalRecordCount()) > budget) return nullptr;
  // The check a scan's first read makes: another's change shows in the
  // counts.
  (void)TableChanged();
  const std::array<int32_t, 3> counts = ChangeCounts();
  const int32_t physical = GetPhysicalRecordCount();
  const int32_t wanted = SmallIntegerAt(x->Right->DataType, x->Right->Value());
  std::unique_ptr<TOVDBFilterValueMap>& map = filter.ValueMap;
  if (map && (map->Counts != counts || map->Physical != physical || map->FieldNumber != x->Left->FieldNumber))
    map.reset();
  // The filter's set, made from the map or by the scan below.
  auto fillSet = [&](const std::vector<int32_t>* records) {
    filter.BuiltForm.clear();
    filter.Set.Clear();
    filter.Set.Size = physical;
    tree_->Position.RecordBitmap.Size = physical;
    if (records) filter.Set.IncludeMany(records->data(), records->size());
  };
  if (map) {
    const std::vector<int32_t>& records = map->RecordsOf(wanted);
    if (intoSet) fillSet(&records);
    return &records;
  }
  if (TOVDBFilterValueMap::BytesFor(physical) > budget) return nullptr;
  // One scan gives the set for this constant and the map for the next
  // ones; the counts are those from before it, so that a change meanwhile
  // makes the map stale.
  auto made = std::make_unique<TOVDBFilterValueMap>();
  made->FieldNumber = x->Left->FieldNumber;
  made->Counts = counts;
  made->Physical = physical;
  const int32_t offset = column->Offset;
  const uint8_t type = column->DataType;
  TOVDBSparseBitmap scratch;
  scratch.Size = physical;
  if (intoSet) fillSet(nullptr);
  ++filterEvaluations_;
  ScanFilterIntoBitmap(
      intoSet ? filter.Set : scratch, nullptr,
      [&](void*, TOVDBCursor&, uint16_t, int32_t number, const uint8_t* record) {
        if (record[offset] == 0) return false;
        const int32_t value = SmallIntegerAt(type, record + offset + 1);
        made->Entries.emplace_back(value, number);
        return value == wanted;
      },
      nullptr, 0);
  made->Sort();
  map = std::move(made);
  return &map->RecordsOf(wanted);
}

}  // namespace ov::dbengine
