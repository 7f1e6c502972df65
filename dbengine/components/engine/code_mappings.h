// Translations between the engine's own codes and the component vocabulary:
// the field-size rule of field definitions, an engine column descriptor as
// the values of a field definition, a rights word as the engine's rights
// set, and an internal statement kind as TSQLStatementType. Stateless; used
// by field definitions, datasets, the SQL trigger relay and administration.
#pragma once

#include <bitset>
#include <cstdint>
#include <string>

#include "dbengine/core/text/field_descriptor.h"

namespace ov::dbengine {

// The field types of the dataset layer; the ordinals are fixed.
enum TFieldType : uint8_t {
  ftUnknown = 0,
  ftString = 1,
  ftSmallint = 2,
  ftInteger = 3,
  ftWord = 4,
  ftBoolean = 5,
  ftFloat = 6,
  ftCurrency = 7,
  ftBCD = 8,
  ftDate = 9,
  ftTime = 10,
  ftDateTime = 11,
  ftBytes = 12,
  ftVarBytes = 13,
  ftAutoInc = 14,
  ftBlob = 15,
  ftMemo = 16,
  ftGraphic = 17,
  ftFmtMemo = 18,
  ftTypedBinary = 21,
  ftFixedChar = 23,
  ftWideString = 24,
  ftLargeint = 25,
  ftADT = 26,
  ftArray = 27,
  ftReference = 28,
  ftDataSet = 29,
  ftGuid = 35,
};

enum TSQLStatementType : uint8_t {
  stUnknown,
  stSelect,
  stInsert,
  stUpdate,
  stDelete,
  stCreateTable,
  stCreateIndex,
  stAlterTable,
  stEmptyTable,
  stOptimizeTable,
  stExportTable,
  stImportTable,
  stVerifyTable,
  stRepairTable,
  stUpgradeTable,
  stDropIndex,
  stDropTable,
  stRenameTable,
  stStartTransaction,
  stRollbackTransaction,
  stCommitTransaction,
  stBackup,
  stRestore,
};

// Bit i: 0 read, 1 insert, 2 update, 3 delete, 4 create, 5 alter, 6 drop,
// 7 rename, 8 maintain, 9 backup, 10 restore.
using TOVDBRights = std::bitset<11>;

// The arguments with which a dataset adds a field definition.
struct TOVDBFieldDefValues {
  uint16_t FieldNumber = 0;
  std::string Name;
  TFieldType DataType = ftUnknown;
  int32_t Size = 0;
  bool Required = false;
  std::string DefaultValue;
  std::string MinValue;
  std::string MaxValue;
  std::string Description;
  uint8_t CharCase = 0;
  uint8_t Compression = 0;
};

// Raises EDatabaseError "Invalid field size" when Size (taken as 16-bit
// unsigned) does not suit the type: 1 to 512 for the text and byte types,
// 0 to 32 for ftBCD, 0 for every other type.
void CheckFieldSize(TFieldType dataType, int32_t size);
TOVDBFieldDefValues FieldDescriptorToFieldDef(const TOVDBFieldDescriptor& descriptor);
// Bits 11 to 15 are ignored.
TOVDBRights RightsToEngineSet(uint16_t rights);
TSQLStatementType EngineStatementTypeToSQLStatementType(uint8_t kind);

}  // namespace ov::dbengine
