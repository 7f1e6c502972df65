/*
 * Turns a schema held as data into a table on disk. The creator binds a fresh session to the
 * folder, stops when the table is already there, and otherwise copies columns and indexes into the
 * table's definitions before asking the engine to create it. An existing table is left as it is,
 * even when its structure differs from the schema.
 */
#include "datastore/tables/table_schema.h"

#include "foundation/settings/modem_settings.h"

namespace ov::datastore {

using namespace dbengine;

std::string DataFolderForCreators() { return foundation::GetDataPath(); }

void FillDefinitions(const TTableSchema& schema, TOVDBTable& table) {
  table.FieldDefs.Clear();
  for (const TColumnSpec& c : schema.Columns)
    table.FieldDefs.Add(c.Name, c.Type, c.Size, c.Required, c.Default, {}, {}, {}, fcNoChange, c.Compression);
  table.IndexDefs.Clear();
  for (const TIndexSpec& i : schema.Indexes) table.IndexDefs.Add(i.Name, i.Fields, i.Options, {}, i.Compression);
}

void BindCreatorTable(TOVDBSession& session, TOVDBTable& table, const TTableSchema& schema,
                      const std::string& folder) {
  // The session needs its automatic name first, because the table is linked to it by that name on
  // the next line.
  session.SetAutoSessionName(true);
  table.SetSessionName(session.SessionName());
  table.SetDatabaseName(folder);
  table.SetTableName(schema.Name);
  table.SetExclusive(true);
}

bool CreateTableIfMissing(const TTableSchema& schema, const std::string& folder) {
  TOVDBSession session;
  TOVDBTable table;
  BindCreatorTable(session, table, schema, folder);
  if (table.Exists()) return false;
  FillDefinitions(schema, table);
  TOVDBCreateTableOptions options;
  options.LocaleID = 0;
  options.UserMajorVersion = 1;
  options.UserMinorVersion = 0;
  options.Encrypted = false;
  options.Description = schema.Description;
  options.IndexPageSize = 4096;
  options.BlobBlockSize = schema.BlobBlockSize;
  options.LastAutoInc = 0;
  options.TextIndexFields = schema.TextIndexFields;
  options.StopWords = schema.StopWords;
  table.CreateTable(options);
  return true;
}

}  // namespace ov::datastore
