/*
 * Runs the statements that the fax tables have in common, with the schema and the column names
 * given by the caller. Those names become part of the SQL text, so they must be constants of the
 * program; folder names and images go in as parameters. Most helpers run one statement and let
 * exceptions pass, while ReplaceImageBlob turns them into an error text and also looks after its
 * files.
 */
#include "datastore/tables/fax_box_common.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "datastore/access/db_binding.h"
#include "datastore/access/one_shot_query.h"
#include "datastore/access/sql_text.h"
#include "datastore/tables/table_session.h"
#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "foundation/conversions/image_conversions.h"
#include "foundation/conversions/zip_files.h"
#include "foundation/utils/path_utils.h"
#include "platform/format.h"

namespace ov::datastore {

// Takes off the whole days: 45000.75 gives 0.75.
foundation::TDateTime TimeOfDay(foundation::TDateTime value) { return value - std::floor(value); }

int32_t LastAutoIncValue(const TTableSchema& schema) {
  // Declared before the table so that it is destroyed after it; the table is connected through
  // this session.
  dbengine::TOVDBSession session;
  session.SetAutoSessionName(true);
  dbengine::TOVDBTable table;
  ConnectTableToServerDB(session, table);
  table.SetTableName(schema.Name);
  return table.GetLastAutoIncValue();
}

// The keys are appended, so what the list already holds stays. A `first` later than `last` matches
// no row.
void IndexesBetweenDates(const TTableSchema& schema, const char* keyColumn, const char* dateColumn,
                         foundation::TDateTime first, foundation::TDateTime last, foundation::StringList& keys) {
  TSqlText sql;
  sql.Line(std::string("SELECT ") + keyColumn + " FROM " + SqlTable(schema.Name));
  sql.Line(std::string("WHERE ") + dateColumn + " BETWEEN " + SqlDateLiteral(first) + " AND " +
           SqlDateLiteral(last));
  TOneShotQuery read(sql, {});
  read.Query.Open();
  for (read.Query.First(); !read.Query.Eof(); read.Query.Next()) keys.push_back(read.Query.Fields(0).AsString());
}

int32_t ReleaseFolderOfEarlierDays(const TTableSchema& schema, const char* dateColumn, const std::string& folder) {
  // Without a default folder the root folder is where they are.
  if (folder.empty()) return 0;
  TSqlText sql;
  sql.Line("UPDATE " + SqlTable(schema.Name));
  sql.Line("SET FOLDER = ''");
  sql.Line("WHERE FOLDER = :pFolder");
  // Now without its fraction is today's date. The test is for inequality, so a row dated ahead of
  // today is released as well.
  sql.Line(std::string("AND ") + dateColumn + " <> " + SqlDateLiteral(std::floor(platform::Now())));
  // Fitted to the column in the same way as a stored name, or a folder name too long for FOLDER
  // would match no row.
  const std::string name = FitColumn(schema, "FOLDER", folder);
  return ExecuteOneShot(sql, [&](dbengine::TOVDBQuery& q) { q.ParamByName("pFolder").SetAsString(name); }, false);
}

void SetRowPages(const TTableSchema& schema, const char* keyColumn, const char* pagesColumn, int32_t key,
                 int32_t pages) {
  TSqlText sql;
  sql.Line("UPDATE " + SqlTable(schema.Name));
  sql.Line(std::string("SET ") + pagesColumn + " = " + std::to_string(pages));
  sql.Line(std::string("WHERE ") + keyColumn + " = " + std::to_string(key));
  ExecuteOneShot(sql, {}, false);
}

void ReadFolderCounts(const TTableSchema& schema, TFolderCounts& counts) {
  TSqlText sql;
  sql.Line("SELECT FOLDER, COUNT(*) AS RECORDS FROM " + SqlTable(schema.Name));
  sql.Line("GROUP BY FOLDER");
  sql.Line("ORDER BY FOLDER ASC");
  TOneShotQuery read(sql, {});
  read.Query.Open();
  for (read.Query.First(); !read.Query.Eof(); read.Query.Next())
    counts.emplace_back(read.Query.Fields(0).AsString(), read.Query.Fields(1).AsInteger());
  // Puts the pairs into the byte order of std::string, whatever order the engine's collation gave.
  // Entries the caller had in `counts` are sorted in with the new ones.
  std::sort(counts.begin(), counts.end());
}

bool ReplaceImageBlob(const TTableSchema& schema, const char* keyColumn, const char* imageColumn, int32_t key,
                      const std::string& imageFile, std::string& error) {
  error.clear();
  // "a.tif" gives "a.ovx" and "a.zip" in the same folder. If the image itself ends in ".ovx" the
  // names are equal, and the comparison in the clean-up loop keeps it from being deleted before
  // the row holds it.
  const std::string ovx = foundation::ChangeFileExt(imageFile, ".ovx");
  const std::string zip = foundation::ChangeFileExt(imageFile, ".zip");
  bool stored = false;
  try {
    // The zip step runs only after a successful conversion, so `error` keeps the text of the step
    // that failed.
    if (foundation::ConvertToOvxWithError(imageFile, ovx, error) && foundation::ZipFile(ovx, zip, error)) {
      const std::string param = std::string("p") + imageColumn;
      TSqlText sql;
      sql.Line("UPDATE " + SqlTable(schema.Name));
      sql.Line(std::string("SET ") + imageColumn + "=:" + param);
      sql.Line(std::string("WHERE ") + keyColumn + " = " + std::to_string(key));
      // The key column picks at most one row; a count of 0 means the row is gone, and the caller's
      // image must then survive.
      stored = ExecuteOneShot(
                   sql, [&](dbengine::TOVDBQuery& q) { q.ParamByName(param).LoadFromFile(zip, dbengine::ftBlob); },
                   false) == 1;
      if (!stored) error = "No Rows Affected in SQL";
    }
  } catch (const std::exception& e) {
    error = e.what();
    stored = false;
  }
  // The work files always go; the caller's image only once the row holds it.
  for (const std::string& work : {ovx, zip})
    if (work != imageFile) foundation::DeleteFileIfExists(work);
  if (stored) foundation::DeleteFileIfExists(imageFile);
  return stored;
}

}  // namespace ov::datastore
