// Table definitions of the cursor's table tests.
#pragma once

#include <cstring>
#include <set>
#include <string>
#include <vector>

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

namespace ov::test {

// The received-faxes table as the fax data store creates it: 22 columns,
// the primary index on the row number and five secondary ones, the words
// of RF_READBY, BLOB blocks of 2,048 bytes, index pages of 4,096, locale 0,
// user version 1.0.
inline dbengine::TOVDBCursorTableDefinition OvsrecvDefinition() {
  using namespace dbengine;
  struct Column {
    const char* name;
    uint8_t type, subType;
    uint16_t size;
    const char* defaultValue;
  };
  const Column columns[] = {
      {"RF_INDEX", FIELD_INTEGER, SUBTYPE_AUTOINC, 0, ""},
      {"RF_DATERECV", FIELD_DATE, 0, 0, ""},
      {"RF_TIMERECV", FIELD_TIME, 0, 0, ""},
      {"RF_RECVFROM", FIELD_STRING, 0, 60, ""},
      {"RF_OVXBLOB", FIELD_BLOB, 0, 0, ""},
      {"RF_PAGESINFAX", FIELD_INTEGER, 0, 0, ""},
      {"RF_RESULT", FIELD_STRING, 0, 60, ""},
      {"RF_DURATION", FIELD_TIME, 0, 0, ""},
      {"RF_RECEIPTBLOB", FIELD_BLOB, 0, 0, ""},
      {"RF_RECEIPT", FIELD_BLOB, SUBTYPE_MEMO, 0, ""},
      {"RF_STATUS", FIELD_STRING, 0, 1, "R"},
      {"RF_FWD2EMAILLASTDATETIME", FIELD_STRING, 0, 40, ""},
      {"RF_FWD2EMAIL", FIELD_BOOLEAN, 0, 0, "False"},
      {"RF_FWD2EMAILRESULT", FIELD_STRING, 0, 40, ""},
      {"RF_FWD2EMAILRECIPIENTLIST", FIELD_BLOB, SUBTYPE_MEMO, 0, ""},
      {"RF_MODEMRECEIVER", FIELD_INTEGER, 0, 0, "1"},
      {"RF_READBY", FIELD_BLOB, SUBTYPE_MEMO, 0, ""},
      {"RF_LOG", FIELD_BLOB, 0, 0, ""},
      {"FOLDER", FIELD_STRING, 0, 250, ""},
      {"RF_UNIQUEID", FIELD_STRING, SUBTYPE_GUID, 38, "CURRENT_GUID"},
      {"RF_CHECKEDOUT", FIELD_BOOLEAN, 0, 0, "False"},
      {"RF_CHECKEDOUTBY", FIELD_STRING, 0, 40, ""},
  };
  TOVDBCursorTableDefinition d;
  uint16_t number = 1;
  for (const Column& c : columns) {
    TOVDBFieldInfo f;
    std::memset(static_cast<TOVDBFieldDescriptor*>(&f), 0, sizeof(TOVDBFieldDescriptor));
    f.FieldNumber = number++;
    SetShortText(f.Name, 60, c.name);
    f.DataType = c.type;
    f.SubType = c.subType;
    f.Size = c.size;
    SetShortText(f.DefaultValue, 100, c.defaultValue);
    d.Columns.push_back(f);
  }
  auto index = [](const char* name, std::initializer_list<int16_t> fields, uint8_t compression) {
    TOVDBIndexDescriptor x = IndexOn(name, fields, false);
    x.Compression = compression;
    return x;
  };
  d.Indexes[0] = IndexOn("", {1}, true);
  d.Indexes[1] = index("BYDATE", {2, 3}, kCompressNone);
  d.Indexes[2] = index("BYFOLDER", {19}, kCompressFull);
  d.Indexes[3] = index("BYUNIQUEID", {20}, kCompressDuplicate);
  d.Indexes[4] = index("BYCHECKEDOUT", {21}, kCompressNone);
  d.Indexes[5] = index("BYCHECKEDOUTBY", {22}, kCompressDuplicate);
  d.SecondaryIndexCount = 5;
  d.Indexes[31].KeyFields[0] = 17;
  d.StopWords = std::vector<std::string>{"A",  "AN", "AND",  "BE",   "FOR",  "HOW",   "IN", "IS",
                                         "IT", "OF", "ON",   "OR",   "THAT", "THE",   "THIS", "TO",
                                         "WAS", "WHAT", "WHEN", "WHICH", "WHY", "WILL"};
  d.BlobBlockSize = 2048;
  d.IndexPageSize = 4096;
  d.LocaleID = 0;
  d.UserMajorVersion = 1;
  d.UserMinorVersion = 0;
  d.LastAutoIncValue = 0;
  return d;
}

}  // namespace ov::test

namespace ov::test {

// The log of a verify of the closed table, with its result in Result.
inline std::vector<std::string> VerifyLog(dbengine::TOVDBCursorDatabase& db, const std::string& name,
                                          uint8_t& result) {
  dbengine::TOVDBCursor check(db);
  check.SetTableName(name);
  check.Exclusive = true;
  dbengine::TOVDBCursor::TRepairOptions o;
  o.VerifyOnly = true;
  std::vector<std::string> log;
  check.SetLogCallback(nullptr, [&](void*, const std::string& line) { log.push_back(line); });
  result = check.RepairTable(o);
  return log;
}

// Every key of the full-text index, walked in order; Walked counts them.
inline std::set<std::vector<uint8_t>> TextIndexKeys(dbengine::TOVDBCursor& c, size_t& walked) {
  using namespace dbengine;
  std::set<std::vector<uint8_t>> have;
  walked = 0;
  const int active = c.ActiveIndex();
  c.SelectIndex(kTextIndex);
  std::vector<uint8_t> lowest(kKeyBufferSize, 0);
  c.Tree().FindKeyPosition(lowest.data(), true, false);
  for (;;) {
    const uint8_t* k = c.Tree().GetCurrentKey();
    if (!k) break;
    have.emplace(k, k + kTextIndexKeyLength);
    ++walked;
    if (c.Tree().StepForward(false, false) != TOVDBIndexTree::TStep::Moved) break;
  }
  c.SelectIndex(active);
  return have;
}

}  // namespace ov::test
