// The translations between engine codes and the component vocabulary, and
// the readers of an engine error.
#include "dbengine/components/engine/code_mappings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/components/engine/database_error.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/data_file.h"

namespace ov::dbengine {
namespace {

// Checks the component side of the engine's codes: field sizes, field descriptors, rights masks
// and statement numbers first, then what can be read from an engine error. The mapping tests run
// tables of rows through one translation call, and a trace or a streamed value names the row that
// fails. The error tests make a TOVDBEngineManager raise with a filled-in context, catch the error
// and compare its accessors with that context. The last test shares one manager among several
// threads, so any context kept in common would show up as a mismatch.
TEST(CheckFieldSize, AcceptsOnlyTheSizesEachTypeAllows) {
  struct Case {
    TFieldType type;
    int32_t size;
    bool ok;
  } cases[] = {
      {ftString, 0, false},   {ftString, 1, true},     {ftString, 512, true},   {ftString, 513, false},
      {ftFixedChar, 512, true}, {ftWideString, 0, false}, {ftGuid, 38, true},   {ftBytes, 513, false},
      {ftVarBytes, 1, true},  {ftBCD, 0, true},        {ftBCD, 32, true},       {ftBCD, 33, false},
      {ftInteger, 0, true},   {ftInteger, 4, false},   {ftMemo, 1, false},      {ftMemo, 0, true},
      // Taken as 16-bit: 65537 is 1.
      {ftString, 65537, true}, {ftInteger, 65536, true},
  };
  // The size is judged by its low 16 bits: 65536 leaves 0, the one size ftInteger takes, and 65537
  // leaves 1, which lies within the 1 to 512 of ftString. Types without a declared length refuse
  // even their natural size, so ftInteger with 4 fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " size " + std::to_string(c.size));
    if (c.ok) {
      EXPECT_NO_THROW(CheckFieldSize(c.type, c.size));
    } else {
      // ADD_FAILURE records a failure without throwing, so it does not land in the catch below. An
      // exception of another type leaves the test body and fails it.
      try {
        CheckFieldSize(c.type, c.size);
        ADD_FAILURE() << "accepted";
      } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Invalid field size");
      }
    }
  }
}

// Zeroes the whole record before filling it, so a text, flag or number that the caller does not
// pass reads as zero and not as stack garbage. The length goes to Size and the scale to Decimals,
// which is why the tables list them in separate columns.
TOVDBFieldDescriptor Descriptor(uint8_t type, uint8_t subType, uint16_t length, uint8_t scale) {
  TOVDBFieldDescriptor d;
  std::memset(&d, 0, sizeof d);
  d.DataType = type;
  d.SubType = subType;
  d.Size = length;
  d.Decimals = scale;
  return d;
}

TEST(FieldDescriptorToFieldDef, MapsTypesAndSubtypesToFieldTypesAndSizes) {
  struct Case {
    const char* what;
    uint8_t type, subType;
    uint16_t length;
    uint8_t scale;
    TFieldType expected;
    int32_t size;
  } cases[] = {
      {"string", 1, 0, 20, 0, ftString, 20},
      {"fixed string", 1, 31, 10, 0, ftFixedChar, 10},
      {"GUID string", 1, 50, 38, 0, ftGuid, 38},
      {"bytes", 9, 0, 16, 0, ftBytes, 16},
      {"var bytes", 15, 0, 300, 0, ftVarBytes, 300},
      {"date", 2, 0, 0, 0, ftDate, 0},
      {"plain BLOB", 3, 0, 0, 0, ftBlob, 0},
      {"memo", 3, 22, 0, 0, ftMemo, 0},
      {"graphic", 3, 26, 0, 0, ftGraphic, 0},
      {"subtype 33 memo", 3, 33, 0, 0, ftMemo, 0},
      {"subtype 36 BLOB", 3, 36, 0, 0, ftBlob, 0},
      {"subtype 37 BLOB", 3, 37, 0, 0, ftBlob, 0},
      {"boolean", 4, 0, 0, 0, ftBoolean, 0},
      {"smallint", 5, 0, 0, 0, ftSmallint, 0},
      {"integer", 6, 0, 0, 0, ftInteger, 0},
      {"auto-increment", 6, 29, 0, 0, ftAutoInc, 0},
      {"float", 7, 0, 0, 0, ftFloat, 0},
      {"money", 7, 21, 0, 0, ftCurrency, 0},
      {"BCD scale 4", 8, 0, 0, 4, ftBCD, 4},
      {"time", 10, 0, 0, 0, ftTime, 0},
      {"timestamp", 11, 0, 0, 0, ftDateTime, 0},
      {"word", 12, 0, 0, 0, ftWord, 0},
      {"code 13", 13, 0, 0, 0, ftInteger, 0},
      {"code 14", 14, 0, 0, 0, ftUnknown, 0},
      {"large integer", 18, 0, 0, 0, ftLargeint, 0},
      {"code 19", 19, 0, 0, 0, ftLargeint, 0},
      {"code 20", 20, 0, 0, 0, ftADT, 0},
      {"code 23", 23, 0, 0, 0, ftDataSet, 0},
      {"code 24", 24, 0, 0, 0, ftUnknown, 0},
      {"code 30", 30, 0, 0, 0, ftUnknown, 0},
      {"code 0", 0, 0, 0, 0, ftUnknown, 0},
  };
  // The subtype refines the type: type 1 is ftString with subtype 0, ftFixedChar with 31 and
  // ftGuid with 50. The resulting size comes from the length for strings and bytes but from the
  // scale for BCD, so the BCD row with length 0 and scale 4 expects 4.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TOVDBFieldDefValues v = FieldDescriptorToFieldDef(Descriptor(c.type, c.subType, c.length, c.scale));
    EXPECT_EQ(v.DataType, c.expected);
    EXPECT_EQ(v.Size, c.size);
  }
}

// The values all differ from each other, so two members swapped in the copy would be noticed.
// Required is a number in the descriptor and is read back as a truth value.
TEST(FieldDescriptorToFieldDef, CopiesTheTextsAndFlagsUnchanged) {
  TOVDBFieldDescriptor d = Descriptor(1, 0, 30, 0);
  d.FieldNumber = 7;
  SetShortText(d.Name, 60, "FJ_NAME");
  SetShortText(d.Description, 100, "the name");
  SetShortText(d.MinValue, 100, "A");
  SetShortText(d.MaxValue, 100, "Z");
  SetShortText(d.DefaultValue, 100, "M");
  d.Required = 1;
  d.CharCase = 2;
  d.Compression = 6;
  const TOVDBFieldDefValues v = FieldDescriptorToFieldDef(d);
  EXPECT_EQ(v.FieldNumber, 7);
  EXPECT_EQ(v.Name, "FJ_NAME");
  EXPECT_EQ(v.Description, "the name");
  EXPECT_EQ(v.MinValue, "A");
  EXPECT_EQ(v.MaxValue, "Z");
  EXPECT_EQ(v.DefaultValue, "M");
  EXPECT_TRUE(v.Required);
  EXPECT_EQ(v.CharCase, 2);
  EXPECT_EQ(v.Compression, 6);
}

// The bit strings are written with bit 10 first. 383 is 256 + 127, so bits 0 to 6 and bit 8 are
// set, which gives 00101111111; 319 lacks the 64 of bit 6.
TEST(RightsToEngineSet, TakesBitsZeroToTenAndIgnoresTheRest) {
  // read, insert, update, delete, create, alter, drop, maintain
  EXPECT_EQ(RightsToEngineSet(383), TOVDBRights("00101111111"));
  // the same without drop
  EXPECT_EQ(RightsToEngineSet(319), TOVDBRights("00100111111"));
  // The engine set has eleven places. 0xFFFF fills them all and loses its top five bits, while
  // 0xF800 consists of just those five bits and leaves the set empty.
  EXPECT_EQ(RightsToEngineSet(0xFFFF), TOVDBRights().set());
  EXPECT_EQ(RightsToEngineSet(0xF800), TOVDBRights());
  EXPECT_TRUE(RightsToEngineSet(1 << 10)[10]);
}

// The position in the list is the engine's statement number, so the order of the entries is what
// is being tested. An entry inserted in the middle shifts the expectation for each number after
// it.
TEST(EngineStatementTypeToSQLStatementType, FollowsTheParsersNumbering) {
  const TSQLStatementType expected[] = {
      stUnknown,       stSelect,       stInsert,           stUpdate,
      stDelete,        stCreateTable,  stAlterTable,       stEmptyTable,
      stOptimizeTable, stExportTable,  stImportTable,      stVerifyTable,
      stRepairTable,   stUpgradeTable, stDropTable,        stRenameTable,
      stCreateIndex,   stDropIndex,    stStartTransaction, stRollbackTransaction,
      stCommitTransaction, stBackup,   stRestore};
  for (int kind = 0; kind < 23; ++kind)
    EXPECT_EQ(EngineStatementTypeToSQLStatementType(static_cast<uint8_t>(kind)), expected[kind]) << kind;
  // These two are pinned by number as well, so they hold independently of the order of the list
  // above.
  EXPECT_EQ(EngineStatementTypeToSQLStatementType(16), stCreateIndex);
  EXPECT_EQ(EngineStatementTypeToSQLStatementType(17), stDropIndex);
  // 23 is the first number past the list and 255 the largest a uint8_t holds. Both fall back to
  // stUnknown, the same result as 0.
  EXPECT_EQ(EngineStatementTypeToSQLStatementType(23), stUnknown);
  EXPECT_EQ(EngineStatementTypeToSQLStatementType(255), stUnknown);
}

// ---- The readers of an engine error ----

EOVDBEngineError Raised(TOVDBEngineManager& engine, uint16_t code, const TOVDBErrorContext& context) {
  // The error is returned by value, because the caught object is gone once the handler ends and
  // the callers read it afterwards.
  try {
    engine.RaiseError(code, context);
  } catch (const EOVDBEngineError& e) {
    return e;
  }
  // Reached only if RaiseError returns normally. The logic_error is not caught by the callers, so
  // the test fails here instead of going on with an error that does not exist.
  throw std::logic_error("nothing raised");
}

TEST(EngineErrorReaders, GiveTheCodeTheMessageAndTheContext) {
  TOVDBEngineManager engine;
  TOVDBErrorContext lost;
  lost.RemoteAddress = "faxdb.example";
  EOVDBEngineError e = Raised(engine, OVDB_REMOTECOMMLOST, lost);
  EXPECT_EQ(e.ErrorCode(), 11276);
  EXPECT_EQ(e.Message(), "OVDB Engine Error # 11276 The connection to the database server at 'faxdb.example' has been lost");
  EXPECT_EQ(e.RemoteName(), "faxdb.example");

  TOVDBErrorContext parse;
  parse.Message = "Expected FROM but instead found WHERE in SELECT SQL statement";
  parse.Line = 3;
  parse.Column = 14;
  parse.TableName = "jobs";
  e = Raised(engine, OVDB_SQLPARSE, parse);
  EXPECT_EQ(e.Details(), parse.Message);
  EXPECT_EQ(e.Line(), 3);
  EXPECT_EQ(e.Column(), 14);
  EXPECT_EQ(e.TableName(), "jobs") << "a field the message does not use still holds its value";
  EXPECT_EQ(e.Message(), "OVDB Engine Error # 11949 SQL parsing error - " + parse.Message + " at line 3, column 14");

  // The message for this code uses nothing from the context, so the database name and the details
  // can be had from the accessors alone.
  TOVDBErrorContext trigger;
  trigger.DatabaseName = "/srv/fax";
  trigger.Message = "x";
  e = Raised(engine, OVDB_SQLTRIGGERERROR, trigger);
  EXPECT_EQ(e.Message(), "OVDB Engine Error # 11316 An unknown error occurred");
  EXPECT_EQ(e.DatabaseName(), "/srv/fax");
  EXPECT_EQ(e.Details(), "x");
  EXPECT_EQ(e.UserName(), "");
  EXPECT_EQ(e.Line(), 0);

  // The context is reused, so the database name and the message set above are still in it. The 300
  // letters of the table name alone exceed the limit.
  trigger.TableName = std::string(300, 'T');
  e = Raised(engine, OVDB_TRIGGERERROR, trigger);
  // The limit applies to the text after the prefix, not to the whole message: 26 characters of
  // prefix and 254 of text make 280.
  EXPECT_EQ(e.Message().size(), std::string("OVDB Engine Error # 11314 ").size() + 254) << "the text is cut at 254";
}

// Each thread's error carries its own context, however many raise at once.
TEST(EngineErrorThreads, EachRaiseReadsItsOwnContext) {
  TOVDBEngineManager engine;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock.
  std::vector<int> wrong(8, 0);
  // The thread number is captured by value because the loop variable changes while the threads
  // run. The engine and the counters are captured by reference and stay alive until the join
  // below.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        TOVDBErrorContext c;
        c.TableName = "table" + std::to_string(t);
        c.FieldName = "field" + std::to_string(i);
        try {
          engine.RaiseError(OVDB_REQDERR, c);
        } catch (const EOVDBEngineError& e) {
          // The quotes are part of the search: without them field1 would also be found in a
          // message about field10.
          if (e.TableName() != c.TableName || e.FieldName() != c.FieldName ||
              e.Message().find("'" + c.FieldName + "'") == std::string::npos)
            ++wrong[t];
        }
      }
    });
  // Joining comes before the counters are read, and a std::thread destroyed while still joinable
  // would end the program.
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace ov::dbengine
