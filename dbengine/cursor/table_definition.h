// What a cursor's CreateTable takes: the columns, the 32 index slots (0 the
// primary index, 1..SecondaryIndexCount the secondary ones, 31 the
// full-text index) and the table options.
//
//   TOVDBCursorTableDefinition d;
//   d.Columns = {...};                       // offsets are assigned by the check
//   d.Indexes[1] = ...; d.SecondaryIndexCount = 1;
//   d.Indexes[31].KeyFields[0] = 3;          // words of column 3
//   cursor.CreateTable(d, true, false);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {

struct TOVDBCursorTableDefinition {
  uint32_t LocaleID = 0;
  uint16_t UserMajorVersion = 1;
  uint16_t UserMinorVersion = 0;
  std::vector<TOVDBFieldInfo> Columns;
  std::array<TOVDBIndexDescriptor, 32> Indexes{};
  uint8_t SecondaryIndexCount = 0;
  // Empty: the engine's default stop words.
  std::optional<std::vector<std::string>> StopWords;
  // An empty set is the default set.
  TOVDBCharSet SpaceChars{};
  TOVDBCharSet IncludeChars{};
  // -1: not given (0 for a new table).
  int32_t LastAutoIncValue = -1;
  int32_t BlobBlockSize = 512;
  int32_t IndexPageSize = 4096;
  std::string Description;
  bool Encrypted = false;
  std::string Password;  // never logged
};

}  // namespace ov::dbengine
