// Table definitions of the cursor's table tests.
#pragma once

#include <cstring>

#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/table_definition.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace ov::test {

// Title (string 20), Count (integer), Memo (memo BLOB); a secondary index
// byTitle that is not unique; the words of Title and Memo.
inline dbengine::TOVDBCursorTableDefinition SmallDefinition() {
  using namespace dbengine;
  TOVDBCursorTableDefinition d;
  d.Columns = Columns({{"Title", FIELD_STRING, 20}, {"Count", FIELD_INTEGER, 0}, {"Memo", FIELD_BLOB, 0}});
  d.Columns[2].SubType = SUBTYPE_MEMO;
  d.Indexes[1] = IndexOn("byTitle", {1}, false);
  d.SecondaryIndexCount = 1;
  d.Indexes[31].KeyFields[0] = 1;
  d.Indexes[31].KeyFields[1] = 3;
  return d;
}

}  // namespace ov::test
