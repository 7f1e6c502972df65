/*
 * Opens tables for single operations and fits texts and files into their fields. A bound table
 * picks its route once, in the constructor: the main database through the shared binding, or a
 * local session on the given folder. Texts are cut by the schema's width for query parameters and
 * by the open field's own size for datasets.
 */
#include "datastore/tables/table_session.h"

#include <strings.h>

#include "datastore/access/db_binding.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/utils/path_utils.h"

namespace ov::datastore {

using namespace dbengine;

// session_ is declared before table_, so the table is destroyed first, while its session still
// exists.
TBoundTable::TBoundTable(const TTableSchema& schema, bool forceFlush, const std::string& localFolder) {
  session_.SetAutoSessionName(true);
  session_.SetForceBufferFlush(forceFlush);
  if (localFolder.empty()) {
    ConnectTableToServerDB(session_, table_);
  } else {
    session_.SetSessionType(stLocal);
    session_.SetActive(true);
    table_.SetSessionName(session_.SessionName());
    table_.SetDatabaseName(localFolder);
  }
  table_.SetTableName(schema.Name);
  table_.Open();
}

int32_t LocalRecordCount(const TTableSchema& schema) {
  TOVDBSession session;
  session.SetAutoSessionName(true);
  session.SetSessionType(stLocal);
  session.SetActive(true);
  TOVDBTable table;
  table.SetSessionName(session.SessionName());
  table.SetDatabaseName(foundation::GetDataPath());
  table.SetTableName(schema.Name);
  table.Open();
  return table.RecordCount();
}

// Names match without regard to case. The lengths must agree as well, since strncasecmp over the
// shorter length would let "RJ_CS" match "RJ_CSID".
int32_t ColumnWidth(const TTableSchema& schema, std::string_view column) {
  for (const TColumnSpec& c : schema.Columns)
    if (column.size() == std::char_traits<char>::length(c.Name) &&
        ::strncasecmp(c.Name, column.data(), column.size()) == 0)
      return c.Type == ftString ? c.Size : 0;
  return 0;
}

std::string FitColumn(const TTableSchema& schema, std::string_view column, std::string_view text) {
  const int32_t width = ColumnWidth(schema, column);
  // A width of 0 means no limit, so an unknown column passes its text uncut; with a width of 40, a
  // text of 45 bytes keeps its first 40.
  if (width > 0 && text.size() > static_cast<size_t>(width)) text = text.substr(0, static_cast<size_t>(width));
  return std::string(text);
}

void SetTextField(TOVDBBaseDataSet& data, std::string_view column, std::string_view text) {
  TField& field = data.FieldByName(column);
  if (!field.IsBlob() && field.Size() > 0 && text.size() > static_cast<size_t>(field.Size()))
    text = text.substr(0, static_cast<size_t>(field.Size()));
  field.SetAsString(text);
}

void LoadBlobIfExists(TOVDBBaseDataSet& data, std::string_view column, const std::string& file) {
  if (!file.empty() && foundation::FileExists(file)) data.FieldByName(column).LoadFromFile(file);
}

}  // namespace ov::datastore
