// GROUP BY rows. Each candidate row's group is found by the bytes of its
// grouping columns in a hash table of its own; the group rows stay in
// memory in the order they were met and go into the result table once the
// scan is done, so the result's indexes are kept up once per group.
//
// A later row of a group normally is built whole and merged into the
// group's row (MergeAggregateRow). When every aggregate of the statement is
// a COUNT, or a SUM, RUNSUM, AVG, MIN or MAX of a whole-number column, the
// later row is not built: its grouping columns alone are filled to find the
// group, and each aggregate folds its source value into the group's row in
// place, leaving the bytes that building and merging would have left.
// Aggregates without GROUP BY fold into their single row the same way.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/sql/key_table.h"
#include "dbengine/sql/query_manager.h"

namespace ov::dbengine {

namespace {

// A key is the grouping columns' bytes in a row, padded to whole words
// (EndKey); a key is read back column by column, so the zeros make no two
// keys alike.

// A grouping column of the result row and how its key bytes are taken: its
// null byte and stored value (zeros after a text's terminator, a NULL's
// value left out), or through the cursor where the stored form is not the
// only form of a value (wide texts).
struct TKeyColumn {
  int Column = 0;
  uint16_t Offset = 0;
  size_t Size = 0;
  bool Read = false;
};

// A grouping column as a later row gives it: the plain field that fills
// it, and where the field's value would go in unchanged (a whole number of
// the column's own type), the source column's null byte, whose bytes then
// stand for the result column's.
struct TKeySource {
  const TOVDBResultField* Field = nullptr;
  const TOVDBSourceTable* Table = nullptr;
  uint16_t Offset = 0;
  uint16_t Size = 0;
};

// The key bytes of a column: its null byte, and its value unless NULL.
void AppendKeyBytes(std::string& key, const uint8_t* at, size_t size) {
  if (at[0] == 0) {
    key += '\0';
    return;
  }
  key += '\1';
  key.append(reinterpret_cast<const char*>(at + 1), size);
}

// One aggregate of a later row folded into its group's row: the source
// column's null byte in its table's record buffer, and the result column's
// (and AVG's hidden count's) in the group row.
struct TFold {
  uint8_t Kind = AGGREGATE_NONE;
  bool CountStar = false;
  const TOVDBSourceTable* Table = nullptr;
  uint16_t SourceOffset = 0;
  uint8_t SourceType = 0;
  uint16_t Offset = 0;
  uint8_t Type = 0;
  int32_t CountOffset = -1;
};

bool IsWholeNumber(const TOVDBFieldInfo& f) {
  return (f.DataType == FIELD_INTEGER && f.StoredSize == 4) || (f.DataType == FIELD_LARGEINT && f.StoredSize == 8);
}

int64_t ReadWholeNumber(uint8_t type, const uint8_t* area) {
  if (type == FIELD_INTEGER) {
    int32_t v = 0;
    std::memcpy(&v, area, 4);
    return v;
  }
  int64_t v = 0;
  std::memcpy(&v, area, 8);
  return v;
}

// Folds a whole-number contribution into an accumulator column (its null
// byte first): a null accumulator takes the value; else a sum or count adds
// wrapped to the column's width, as the merge's addition does, and a
// minimum or maximum keeps the lower or higher value.
void AccumulateAggregate(uint8_t kind, uint8_t type, uint8_t* accumulator, int64_t value) {
  uint8_t* area = accumulator + 1;
  if (accumulator[0] != 0) {
    const int64_t held = ReadWholeNumber(type, area);
    if (kind == AGGREGATE_MIN) {
      if (value >= held) return;
    } else if (kind == AGGREGATE_MAX) {
      if (value <= held) return;
    } else {
      value = static_cast<int64_t>(static_cast<uint64_t>(held) + static_cast<uint64_t>(value));
    }
  }
  if (type == FIELD_INTEGER) {
    const auto narrow = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
    std::memcpy(area, &narrow, 4);
  } else {
    std::memcpy(area, &value, 8);
  }
  accumulator[0] = 1;
}

// The folds of every aggregate of the statement, and the plain fields that
// fill the grouping columns; false when some aggregate needs the whole row
// built and merged.
bool PlanFolds(TOVDBQueryManager& q, std::vector<TFold>& folds, std::vector<TKeySource>& keys) {
  if (q.HasComputedColumns || q.HasNestedAggregates || q.HasBlobColumns || q.HasListFields()) return false;
  TOVDBCursor& target = *q.TargetCursor;
  if (target.IsRemote()) return false;
  // Defaults and computed columns of the result would be set by building.
  for (int n = 1; n <= target.GetFieldCount(); ++n) {
    const TOVDBFieldInfo& f = target.GetFieldDefinition(n);
    if (f.Calculated || f.DefaultValue[0] != 0) return false;
  }
  for (int32_t i = 0; i < q.ResultFields.Count(); ++i) {
    const TOVDBResultField* f = q.ResultFields[i];
    if (f->Computed || f->ResultColumnNumber < 1 || f->ResultColumnNumber > target.GetFieldCount()) return false;
    // A plain column keeps the value of the group's first row.
    if (f->AggregateKind == AGGREGATE_NONE) continue;
    const TOVDBFieldInfo& r = target.GetFieldDefinition(f->ResultColumnNumber);
    TFold fold;
    fold.Kind = f->AggregateKind;
    fold.Offset = r.Offset;
    fold.Type = r.DataType;
    switch (f->AggregateKind) {
      case AGGREGATE_COUNT:
        if (r.DataType != FIELD_INTEGER || r.StoredSize != 4) return false;
        fold.CountStar = f->CountStar;
        break;
      case AGGREGATE_SUM:
      case AGGREGATE_RUNSUM:
      case AGGREGATE_AVG:
      case AGGREGATE_MIN:
      case AGGREGATE_MAX:
        if (!IsWholeNumber(r)) return false;
        break;
      default: return false;
    }
    if (!fold.CountStar) {
      const auto* table = dynamic_cast<const TOVDBSourceTable*>(f->SourceTable);
      if (!table || !table->Cursor || table->Cursor->IsRemote() || f->ColumnNumber < 1) return false;
      const TOVDBFieldInfo& s = table->Cursor->GetTableFieldDefinition(f->ColumnNumber);
      if (s.Calculated || s.DataType == FIELD_BLOB || s.FieldNumber == 0xFFFF || s.FieldNumber == 0xFFFE) return false;
      fold.Table = table;
      fold.SourceOffset = s.Offset;
      fold.SourceType = s.DataType;
      if (fold.Kind != AGGREGATE_COUNT) {
        // The contribution is the value as stored, or an INTEGER widened.
        if (f->SourceType != s.DataType || !IsWholeNumber(s)) return false;
        if (s.DataType != r.DataType && !(s.DataType == FIELD_INTEGER && r.DataType == FIELD_LARGEINT)) return false;
      }
      if (fold.Kind == AGGREGATE_AVG) {
        if (f->CountColumnNumber < 1 || f->CountColumnNumber > target.GetFieldCount()) return false;
        const TOVDBFieldInfo& c = target.GetFieldDefinition(f->CountColumnNumber);
        if (c.DataType != FIELD_INTEGER || c.StoredSize != 4) return false;
        fold.CountOffset = c.Offset;
      }
    }
    folds.push_back(fold);
  }
  for (int32_t k = 0; k < q.GroupByFields.Count(); ++k) {
    const int column = q.GroupByFields[k]->ColumnNumber;
    const TOVDBResultField* plain = nullptr;
    for (int32_t i = 0; i < q.ResultFields.Count() && !plain; ++i) {
      const TOVDBResultField* f = q.ResultFields[i];
      if (f->ResultColumnNumber == column && f->AggregateKind == AGGREGATE_NONE) plain = f;
    }
    if (!plain) return false;
    TKeySource key;
    key.Field = plain;
    const auto* table = dynamic_cast<const TOVDBSourceTable*>(plain->SourceTable);
    if (table && table->Cursor && !table->Cursor->IsRemote() && !plain->CountStar && plain->ColumnNumber >= 1) {
      const TOVDBFieldInfo& s = table->Cursor->GetTableFieldDefinition(plain->ColumnNumber);
      const TOVDBFieldInfo& r = target.GetFieldDefinition(column);
      const bool whole = s.DataType == FIELD_INTEGER || s.DataType == FIELD_SMALLINT || s.DataType == FIELD_LARGEINT;
      if (whole && !s.Calculated && s.FieldNumber != 0xFFFF && s.FieldNumber != 0xFFFE &&
          plain->SourceType == s.DataType && r.DataType == s.DataType && r.StoredSize == s.StoredSize) {
        key.Table = table;
        key.Offset = s.Offset;
        key.Size = s.StoredSize;
      }
    }
    keys.push_back(key);
  }
  return true;
}

// The later row's aggregates folded into its group's row.
void FoldRow(const std::vector<TFold>& folds, uint8_t* group) {
  for (const TFold& fold : folds) {
    bool isNull = true;
    int64_t value = 0;
    if (fold.CountStar) {
      isNull = false;
    } else {
      const TOVDBSourceTable* t = fold.Table;
      if (t->Cursor && t->RecordBuffer && t->HasRow()) {
        const uint8_t* at = t->RecordBuffer + fold.SourceOffset;
        isNull = at[0] == 0;
        if (!isNull && fold.Kind != AGGREGATE_COUNT) value = ReadWholeNumber(fold.SourceType, at + 1);
      }
    }
    if (fold.Kind == AGGREGATE_COUNT) {
      AccumulateAggregate(AGGREGATE_COUNT, FIELD_INTEGER, group + fold.Offset, isNull ? 0 : 1);
      continue;
    }
    if (isNull) continue;
    AccumulateAggregate(fold.Kind, fold.Type, group + fold.Offset, value);
    if (fold.CountOffset >= 0) AccumulateAggregate(AGGREGATE_COUNT, FIELD_INTEGER, group + fold.CountOffset, 1);
  }
}

bool HasCanonicalForm(uint8_t type) { return type == FIELD_FLOAT || type == FIELD_TIMESTAMP || type == FIELD_BCD; }

}  // namespace

bool TOVDBQueryManager::GenerateGroupedRows() {
  TOVDBCursor& target = *TargetCursor;
  const size_t recordSize = target.GetRecordSize();
  TKeyTable groups;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<TListValues> lists;
  const bool hasLists = HasListFields();
  std::vector<TKeyColumn> keyColumns;
  bool canonicalKey = false;
  for (int32_t k = 0; k < GroupByFields.Count(); ++k) {
    const int column = GroupByFields[k]->ColumnNumber;
    const TOVDBFieldInfo& f = target.GetFieldDefinition(column);
    TKeyColumn c;
    c.Column = column;
    c.Offset = f.Offset;
    c.Read = IsWideField(f) || f.Calculated || f.FieldNumber == 0xFFFF || f.FieldNumber == 0xFFFE;
    c.Size = c.Read ? std::max<size_t>(f.StoredSize, 8) + 1 : f.DataType == FIELD_BLOB ? 4 : f.StoredSize;
    canonicalKey = canonicalKey || HasCanonicalForm(f.DataType);
    keyColumns.push_back(c);
  }
  bool canonical = false;
  for (int n = 1; n <= target.GetFieldCount() && !canonical; ++n)
    canonical = HasCanonicalForm(target.GetFieldDefinition(n).DataType);
  std::vector<uint8_t> value;
  std::string key;
  const auto keyOf = [&](const uint8_t* row) -> const std::string& {
    key.clear();
    for (const TKeyColumn& c : keyColumns) {
      if (c.Read) {
        value.assign(c.Size, 0);
        bool isNull = false;
        target.GetField(c.Column, row, isNull, value.data());
        key += isNull ? '\0' : '\1';
        if (!isNull) key.append(reinterpret_cast<const char*>(value.data()), value.size());
        continue;
      }
      AppendKeyBytes(key, row + c.Offset, c.Size);
    }
    EndKey(key);
    return key;
  };
  // Rows in group order meet the previous row's group without a search.
  size_t last = static_cast<size_t>(-1);
  const auto groupOf = [&](const std::string& rowKey) -> std::pair<size_t, bool> {
    if (last != static_cast<size_t>(-1) && SameKey(groups.Key(last), rowKey)) return {last, false};
    const auto found = groups.Find(rowKey);
    last = found.first;
    return found;
  };
  std::vector<TFold> folds;
  std::vector<TKeySource> keySources;
  const bool inPlace = PlanFolds(*this, folds, keySources);
  // A key column read through the cursor is read so in every row.
  bool readKeys = false;
  for (const TKeyColumn& c : keyColumns) readKeys = readKeys || c.Read;
  if (readKeys)
    for (TKeySource& k : keySources) k.Table = nullptr;
  bool fillsKeys = false;
  for (const TKeySource& k : keySources) fillsKeys = fillsKeys || !k.Table;
  // A later row's key: from the source record where it stands for the
  // result's bytes, else from the grouping columns filled alone.
  const auto laterKeyOf = [&](uint8_t* row) -> const std::string& {
    if (fillsKeys) {
      for (const TKeySource& k : keySources)
        if (!k.Table) FillResultField(*k.Field, row);
      if (canonicalKey) MakeRowCanonical(row);
    }
    if (readKeys) return keyOf(row);
    key.clear();
    for (size_t i = 0; i < keySources.size(); ++i) {
      const TKeySource& k = keySources[i];
      if (!k.Table)
        AppendKeyBytes(key, row + keyColumns[i].Offset, keyColumns[i].Size);
      else if (k.Table->Cursor && k.Table->RecordBuffer && k.Table->HasRow())
        AppendKeyBytes(key, k.Table->RecordBuffer + k.Offset, k.Size);
      else
        key += '\0';
    }
    EndKey(key);
    return key;
  };
  bool completed = false;
  if (inPlace) {
    completed = ScanCandidates(
        [&](uint8_t* row) {
          const auto [group, added] = groupOf(laterKeyOf(row));
          if (!added) {
            FoldRow(folds, rows[group].data());
            return true;
          }
          target.InitRecord(row);
          FillResultRow(row);
          if (canonical) MakeRowCanonical(row);
          rows.emplace_back(row, row + recordSize);
          return true;
        },
        false, false);
  } else {
    completed = ScanCandidates([&](uint8_t* row) {
      const auto [group, added] = groupOf(keyOf(row));
      TListValues listValues;
      if (hasLists) listValues = TakeListValues(row);
      if (added) {
        rows.emplace_back(row, row + recordSize);
        if (hasLists) lists.push_back(std::move(listValues));
      } else {
        MergeAggregateRow(rows[group].data(), row);
        if (hasLists) MergeListValues(lists[group], listValues);
      }
      return true;
    });
  }
  if (!completed) return false;
  std::vector<uint8_t> scratch(recordSize);
  const auto finish = [&](uint8_t* row) {
    FinishAggregates(row);
    if (HasNestedAggregates) FillGroupedColumns(row);
    return !HavingCondition || EvaluateHavingCondition(row);
  };
  if (!HasRunSum) {
    for (size_t i = 0; i < rows.size(); ++i) {
      uint8_t* row = rows[i].data();
      if (!finish(row)) continue;
      if (hasLists) PutListValues(row, lists[i]);
      target.AppendRecord(row);
    }
  } else {
    // Running sums follow the result order, which only the table gives;
    // the other passes come after them, as nested aggregates may read them.
    for (size_t i = 0; i < rows.size(); ++i) {
      if (hasLists) PutListValues(rows[i].data(), lists[i]);
      target.AppendRecord(rows[i].data());
    }
    StartRunningSums();
    target.SetIndexName("GroupBy");
    target.SetToBegin();
    bool more = target.GetNextRecord(scratch.data()) == 0;
    while (more && target.GetCurrentRecord(scratch.data(), true) == 0) {
      if (finish(scratch.data())) {
        target.ModifyRecord(scratch.data());
        more = target.GetNextRecord(scratch.data()) == 0;
      } else {
        // The walk goes on from the row the deletion moved to.
        target.DeleteRecord(scratch.data());
      }
    }
  }
  TrimToTopCount();
  target.SwitchToIndexNumber(0);
  return true;
}

std::optional<bool> TOVDBQueryManager::FoldSingleGroupedRow(uint8_t* accumulated, bool& any) {
  std::vector<TFold> folds;
  std::vector<TKeySource> keys;
  if (!PlanFolds(*this, folds, keys)) return std::nullopt;
  TOVDBCursor& target = *TargetCursor;
  return ScanCandidates(
      [&](uint8_t*) {
        if (any) {
          FoldRow(folds, accumulated);
          return true;
        }
        target.InitRecord(accumulated);
        FillResultRow(accumulated);
        MakeRowCanonical(accumulated);
        any = true;
        return true;
      },
      false, false);
}

}  // namespace ov::dbengine
