#include "datastore/maintenance/failover_replay.h"

#include <exception>
#include <optional>
#include <vector>

#include "datastore/access/one_shot_query.h"
#include "datastore/access/sql_text.h"
#include "datastore/maintenance/failover_tables.h"
#include "datastore/tables/inbox_table.h"
#include "datastore/tables/outbox_table.h"
#include "datastore/tables/table_session.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/utils/text_utils.h"

namespace ov::datastore {

using namespace dbengine;

namespace {

struct TBoxShape {
  const TTableSchema& Schema;
  const char* Key;                      // the auto-increment column
  std::vector<const char*> Identity;    // what makes a row the same fax
  const char* IdentityIndex;            // an index on the first identity column
  const char* Guid;                     // an identity column given a value when null
};

const TBoxShape& Shape(TFailoverBox box) {
  static const TBoxShape inbox{TInBoxClass::Schema(), "RF_INDEX", {"RF_UNIQUEID"}, "BYUNIQUEID", "RF_UNIQUEID"};
  static const TBoxShape outbox{
      TOutBoxClass::Schema(), "FS_INDEX", {"SUBMIT_ID", "FS_JOB_KEY", "FS_DATESENT", "FS_TIMESENT"}, "BYSUBMITID",
      nullptr};
  return box == TFailoverBox::InBox ? inbox : outbox;
}

TFieldType ColumnType(const TTableSchema& schema, const std::string& name) {
  for (const TColumnSpec& c : schema.Columns)
    if (name == c.Name) return c.Type;
  return ftUnknown;
}

// One column of a failover row as it was read.
struct TCell {
  std::string Name;
  bool Blob = false;
  TOVDBValue Value;                  // other columns
  std::optional<std::string> Bytes;  // BLOB and memo columns; none for NULL
};

struct TFailoverRow {
  int32_t Key = 0;
  std::vector<TCell> Cells;
  const TCell& Cell(const char* name) const {
    for (const TCell& c : Cells)
      if (c.Name == name) return c;
    throw std::logic_error(std::string("no column ") + name);
  }
};

// Every column but the key; raises when a BLOB cannot be read.
TFailoverRow ReadRow(const TBoxShape& shape, TOVDBTable& t) {
  TFailoverRow row;
  row.Key = t.FieldByName(shape.Key).AsInteger();
  for (const TColumnSpec& c : shape.Schema.Columns) {
    if (c.Type == ftAutoInc) continue;
    const TField& f = t.FieldByName(c.Name);
    TCell cell{c.Name, f.IsBlob(), {}, std::nullopt};
    if (cell.Blob) {
      if (!f.IsNull()) cell.Bytes = f.AsString();
    } else {
      cell.Value = f.IsNull() ? TOVDBValue(TNullValue{}) : f.Value();
    }
    row.Cells.push_back(std::move(cell));
  }
  return row;
}

bool IsNullCell(const TCell& c) { return c.Blob ? !c.Bytes.has_value() : IsNullValue(c.Value) || IsUnassigned(c.Value); }

void BindCell(TOVDBParam& p, TFieldType type, const TCell& c) {
  switch (type) {
    case ftDate: p.SetAsDate(std::get<double>(c.Value)); break;
    case ftTime: p.SetAsTime(std::get<double>(c.Value)); break;
    case ftInteger: p.SetAsInteger(std::get<int32_t>(c.Value)); break;
    default: p.SetAsString(std::get<std::string>(c.Value)); break;
  }
}

// The keys of the main rows with the row's identity, by a statement (the
// first identity column is NULL, which an index range does not find).
std::vector<int32_t> RowsOfIdentityByQuery(const TBoxShape& shape, const TFailoverRow& row) {
  TSqlText sql;
  sql.Line(std::string("SELECT ") + shape.Key + " FROM " + SqlTable(shape.Schema.Name));
  std::string where = "WHERE ";
  for (size_t i = 0; i < shape.Identity.size(); ++i) {
    const char* column = shape.Identity[i];
    where += (i == 0 ? "" : " AND ") + std::string(column) +
             (IsNullCell(row.Cell(column)) ? " IS NULL" : " = :p" + std::to_string(i));
  }
  sql.Line(where);
  TOneShotQuery q(sql, [&](TOVDBQuery& query) {
    for (size_t i = 0; i < shape.Identity.size(); ++i) {
      const TCell& cell = row.Cell(shape.Identity[i]);
      if (!IsNullCell(cell))
        BindCell(query.ParamByName("p" + std::to_string(i)), ColumnType(shape.Schema, cell.Name), cell);
    }
  });
  q.Query.Open();
  std::vector<int32_t> keys;
  for (q.Query.First(); !q.Query.Eof(); q.Query.Next()) keys.push_back(q.Query.Fields(0).AsInteger());
  return keys;
}

// The keys of the main rows with the row's identity, read through the main
// table's own cursor (the one that appends), which is left on its primary
// index.
std::vector<int32_t> MainRowsOfIdentity(const TBoxShape& shape, const TFailoverRow& row, TOVDBTable& main) {
  const TCell& first = row.Cell(shape.Identity[0]);
  if (IsNullCell(first)) return RowsOfIdentityByQuery(shape, row);
  std::vector<int32_t> keys;
  main.SetIndexName(shape.IdentityIndex);
  main.SetRange({first.Value}, {first.Value});
  for (main.First(); !main.Eof(); main.Next()) {
    bool same = true;
    for (size_t i = 1; i < shape.Identity.size() && same; ++i) {
      const TCell& cell = row.Cell(shape.Identity[i]);
      const TField& f = main.FieldByName(cell.Name);
      same = IsNullCell(cell) ? f.IsNull() : !f.IsNull() && f.Value() == cell.Value;
    }
    if (same) keys.push_back(main.FieldByName(shape.Key).AsInteger());
  }
  main.CancelRange();
  main.SetIndexName("");
  return keys;
}

// Whether the current row's BLOBs read back as the failover row's.
bool BlobsEqual(TOVDBTable& t, const TFailoverRow& row) {
  try {
    for (const TCell& c : row.Cells) {
      if (!c.Blob) continue;
      const TField& f = t.FieldByName(c.Name);
      if (f.IsNull() != !c.Bytes.has_value()) return false;
      if (c.Bytes && f.AsString() != *c.Bytes) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;  // a BLOB that cannot be read is not the fax
  }
}

void AppendRow(TOVDBTable& t, const TFailoverRow& row) {
  t.Append();
  for (const TCell& c : row.Cells) {
    TField& f = t.FieldByName(c.Name);
    if (c.Blob) {
      if (c.Bytes) f.SetAsString(*c.Bytes);
    } else {
      f.SetValue(c.Value);
    }
  }
  t.Post();
}

bool GoToKey(TOVDBTable& t, int32_t key) { return t.FindKey({TOVDBValue(key)}); }

}  // namespace

int32_t TFailoverReplay::FailoverRowCount() const {
  return box_ == TFailoverBox::InBox ? TFailOVERTableManager::InboxRecordCount()
                                     : TFailOVERTableManager::OutboxRecordCount();
}

bool TFailoverReplay::ReplayFailoverRows() {
  const TBoxShape& shape = Shape(box_);
  copied_ = 0;
  error_.clear();
  try {
    TBoundTable failover(shape.Schema, true, foundation::GetFailoverPath());
    TBoundTable main(shape.Schema, true);
    TOVDBTable& from = failover.Table();
    TOVDBTable& to = main.Table();
    std::vector<int32_t> keys;
    for (from.First(); !from.Eof(); from.Next()) keys.push_back(from.FieldByName(shape.Key).AsInteger());
    const int32_t total = static_cast<int32_t>(keys.size());
    int32_t done = 0;
    for (const int32_t key : keys) {
      ++done;
      // Gone meanwhile: another replay moved it.
      if (GoToKey(from, key)) {
        if (shape.Guid != nullptr && from.FieldByName(shape.Guid).IsNull()) {
          from.Edit();
          from.FieldByName(shape.Guid).SetAsString(ParseGuidText(foundation::NewGuidString()).value_or(""));
          from.Post();
        }
        std::optional<TFailoverRow> row;
        try {
          row = ReadRow(shape, from);
        } catch (const std::exception& e) {
          if (error_.empty())
            error_ = "The failover row " + std::to_string(key) + " was kept, it cannot be read: " + e.what();
        }
        if (row) {
          bool present = false, blocked = false;
          for (const int32_t mainKey : MainRowsOfIdentity(shape, *row, to)) {
            if (!GoToKey(to, mainKey)) continue;
            if (!present && BlobsEqual(to, *row)) {
              present = true;
              continue;
            }
            try {
              to.Delete();
            } catch (const std::exception& e) {
              // A BLOB chain the engine cannot free: the table needs its
              // repair first, and the fax stays in the failover copy.
              blocked = true;
              if (error_.empty())
                error_ = "The failover row " + std::to_string(key) + " was kept, the main row " +
                         std::to_string(mainKey) + " of the same fax cannot be deleted: " + e.what();
            }
          }
          if (!blocked) {
            if (!present) {
              AppendRow(to, *row);
              ++copied_;
            }
            if (GoToKey(from, key)) from.Delete();
          }
        }
      }
      if (OnProgress) OnProgress(done * 100 / total);
    }
    return error_.empty();
  } catch (const std::exception& e) {
    error_ = e.what();
    return false;
  }
}

}  // namespace ov::datastore
