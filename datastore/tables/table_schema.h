// The schema of one table of the main database as data, and the one
// creator every table class uses: open the table in the given folder
// directly (never through the database server) with Exclusive on, return
// when it exists, else fill the field and index definitions and create it
// with locale 0, user version 1.0, no encryption, index pages of 4096 bytes,
// the schema's blob block size and description, last auto-increment 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbengine/components/datasets/field_defs.h"
#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"

namespace ov::datastore {

struct TColumnSpec {
  const char* Name;
  dbengine::TFieldType Type;
  int32_t Size = 0;
  bool Required = false;
  const char* Default = "";
  uint8_t Compression = 0;  // blob compression level
};

struct TIndexSpec {
  const char* Name;    // "" for the primary index
  const char* Fields;  // ";"-separated
  dbengine::TIndexOptions Options = 0;
  dbengine::TIndexCompression Compression = dbengine::icNone;
};

struct TTableSchema {
  const char* Name;  // as the table classes open it
  int32_t BlobBlockSize = 512;
  std::vector<TColumnSpec> Columns;
  std::vector<TIndexSpec> Indexes;
  const char* Description = "";
  const char* TextIndexFields = "";
  std::optional<std::vector<std::string>> StopWords = std::nullopt;
};

// Binds `table` to the new, local `session` (automatic name) on `folder`,
// named as the schema says, opened exclusively: how a creator opens it.
void BindCreatorTable(dbengine::TOVDBSession& session, dbengine::TOVDBTable& table, const TTableSchema& schema,
                      const std::string& folder);
// The schema's definitions in place of the table's.
void FillDefinitions(const TTableSchema& schema, dbengine::TOVDBTable& table);
// Creates the table in `folder` when it does not exist; true when it was
// made. The engine's errors reach the caller; nothing is left of a table
// whose creation failed.
bool CreateTableIfMissing(const TTableSchema& schema, const std::string& folder);

// The base of a table class whose table is made from its schema: the
// creator in the data folder (GetDataPath) or in a given one.
template <class TableClass>
class TSchemaTableClass {
 public:
  static void CreateTable();
  static void CreateTable(const std::string& folder) { CreateTableIfMissing(TableClass::Schema(), folder); }
};

std::string DataFolderForCreators();

template <class TableClass>
void TSchemaTableClass<TableClass>::CreateTable() {
  CreateTable(DataFolderForCreators());
}

}  // namespace ov::datastore
