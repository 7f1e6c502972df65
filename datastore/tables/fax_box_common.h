// What the sent and received tables do alike: the same statements on
// their own columns, each on a session of its own.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "datastore/tables/table_schema.h"
#include "foundation/texts/definitions.h"

namespace ov::datastore {

// Folder names with their row counts, sorted by name.
using TFolderCounts = std::vector<std::pair<std::string, int32_t>>;

// The time of day of a date-time value.
foundation::TDateTime TimeOfDay(foundation::TDateTime value);
// The table's last auto-increment value, asked of a bound table that is
// not opened.
int32_t LastAutoIncValue(const TTableSchema& schema);
// The keys of the rows dated from `first` to `last` (both included), as
// texts.
void IndexesBetweenDates(const TTableSchema& schema, const char* keyColumn, const char* dateColumn,
                         foundation::TDateTime first, foundation::TDateTime last, foundation::StringList& keys);
// FOLDER emptied for the rows in `folder` dated before today; the rows
// changed.
int32_t ReleaseFolderOfEarlierDays(const TTableSchema& schema, const char* dateColumn, const std::string& folder);
void SetRowPages(const TTableSchema& schema, const char* keyColumn, const char* pagesColumn, int32_t key,
                 int32_t pages);
void ReadFolderCounts(const TTableSchema& schema, TFolderCounts& counts);
// The image converted to an OVX file and zipped beside itself, the zip
// into the row's image column; true when exactly that row changed, else
// false and the text of the failing step ("No Rows Affected in SQL"). The
// OVX file and the zip always go; the caller's image only on success.
bool ReplaceImageBlob(const TTableSchema& schema, const char* keyColumn, const char* imageColumn, int32_t key,
                      const std::string& imageFile, std::string& error);

}  // namespace ov::datastore
