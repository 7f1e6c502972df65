/*
 * Translates engine codes into the dataset layer's types through fixed tables indexed by the code,
 * and checks field sizes. An index past the end of a table gives the unknown value instead of an
 * error; the size check alone raises. Nothing is kept between calls, so the functions can be
 * called in any order.
 */
#include "dbengine/components/engine/code_mappings.h"

#include <array>

#include "dbengine/components/engine/database_error.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/text/field_types.h"

namespace ov::dbengine {

void CheckFieldSize(TFieldType dataType, int32_t size) {
  // The cast comes before the range tests, so -1 is judged as 65535 and refused for every type.
  const uint16_t n = static_cast<uint16_t>(size);
  bool ok = false;
  switch (dataType) {
    case ftString:
    case ftFixedChar:
    case ftWideString:
    case ftGuid:
    case ftBytes:
    case ftVarBytes:
      ok = n >= 1 && n <= 512;
      break;
    case ftBCD:
      ok = n <= 32;
      break;
    default:
      ok = n == 0;
  }
  if (!ok) DatabaseError(dberr::kInvalidFieldSize);
}

TOVDBFieldDefValues FieldDescriptorToFieldDef(const TOVDBFieldDescriptor& d) {
  // By engine type code 0 to 23; 24 and above are unknown.
  static constexpr std::array<TFieldType, 24> kTypes = {
      ftUnknown, ftString,   ftDate,    ftBlob,     ftBoolean, ftSmallint, ftInteger, ftFloat,
      ftBCD,     ftBytes,    ftTime,    ftDateTime, ftWord,    ftInteger,  ftUnknown, ftVarBytes,
      ftUnknown, ftUnknown,  ftLargeint, ftLargeint, ftADT,    ftArray,    ftReference, ftDataSet};
  // BLOB subtypes 22 to 36.
  static constexpr std::array<TFieldType, 15> kBlobTypes = {ftMemo, ftBlob, ftMemo, ftBlob, ftGraphic,
                                                            ftBlob, ftBlob, ftBlob, ftBlob, ftBlob,
                                                            ftBlob, ftMemo, ftBlob, ftBlob, ftBlob};
  TOVDBFieldDefValues v;
  v.FieldNumber = d.FieldNumber;
  v.Name = ShortText(d.Name, 60);
  v.Required = d.Required != 0;
  v.Description = ShortText(d.Description, 100);
  v.MinValue = ShortText(d.MinValue, 100);
  v.MaxValue = ShortText(d.MaxValue, 100);
  v.DefaultValue = ShortText(d.DefaultValue, 100);
  v.CharCase = d.CharCase;
  v.Compression = d.Compression;
  // This is the general type by engine code; the switch below refines it by subtype and fills
  // Size. Types that set no Size there keep 0, the one size CheckFieldSize accepts for them.
  v.DataType = d.DataType < kTypes.size() ? kTypes[d.DataType] : ftUnknown;
  switch (d.DataType) {
    case FIELD_STRING:
    case FIELD_BYTES:
    case FIELD_VARBYTES:
      v.Size = d.Size;
      if (d.SubType == SUBTYPE_FIXED) v.DataType = ftFixedChar;
      if (d.SubType == SUBTYPE_GUID) v.DataType = ftGuid;
      break;
    case FIELD_BLOB:
      // Subtype 22 is entry 0, so 26 reads entry 4 and gives ftGraphic. A subtype outside the
      // range keeps the type found above.
      if (d.SubType >= 22 && d.SubType <= 36) v.DataType = kBlobTypes[d.SubType - 22];
      break;
    case FIELD_INTEGER:
      if (d.SubType == SUBTYPE_AUTOINC) v.DataType = ftAutoInc;
      break;
    case FIELD_FLOAT:
      if (d.SubType == SUBTYPE_MONEY) v.DataType = ftCurrency;
      break;
    case FIELD_BCD:
      // For BCD, Size carries the number of decimals, not a length.
      v.Size = d.Decimals;
      break;
    default:
      break;
  }
  return v;
}

TOVDBRights RightsToEngineSet(uint16_t rights) { return TOVDBRights(rights & 0x7FFu); }

TSQLStatementType EngineStatementTypeToSQLStatementType(uint8_t kind) {
  // By internal kind 1 to 22, as the SQL parser numbers statements.
  static constexpr std::array<TSQLStatementType, 23> kKinds = {
      stUnknown,       stSelect,       stInsert,          stUpdate,       stDelete,
      stCreateTable,   stAlterTable,   stEmptyTable,      stOptimizeTable, stExportTable,
      stImportTable,   stVerifyTable,  stRepairTable,     stUpgradeTable, stDropTable,
      stRenameTable,   stCreateIndex,  stDropIndex,       stStartTransaction, stRollbackTransaction,
      stCommitTransaction, stBackup,   stRestore};
  // The two numberings differ, so a plain cast would be wrong: kind 6 is stAlterTable, while the
  // enumerator with value 6 is stCreateIndex.
  return kind < kKinds.size() ? kKinds[kind] : stUnknown;
}

}  // namespace ov::dbengine
