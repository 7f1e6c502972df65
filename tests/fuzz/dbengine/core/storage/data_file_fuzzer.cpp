// Fuzz target of the data file: the first byte chooses how the table is
// opened (for a repair or not) and checked (reported or repaired), the rest
// is the file. The header and column descriptions are read and checked, and
// every record is read through the buffer cache and hashed. A damaged file
// may raise the engine's errors, nothing else; after a repair the header is
// written and the file opened once more.
#include <cstdint>
#include <string>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/data_file.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;

namespace {

// Longer tables only repeat the reads.
constexpr int32_t kMaxRecords = 64;

void ReadFields(TOVDBDataFile& f) {
  for (int p = 1; p <= f.FieldCount(); ++p) {
    TOVDBFieldInfo* field = f.FieldByPosition(p);
    Check(field != nullptr, "a column position without its column");
    f.FieldByName(FieldName(*field));
    f.FieldByNumber(field->FieldNumber);
  }
}

void ReadRecords(TOVDBDataFile& f, ov::test::TTestCursor& cursor) {
  const int32_t n = std::min(f.BufferCount(), kMaxRecords);
  for (int32_t r = 1; r <= n; ++r) {
    TOVDBBuffer* b = nullptr;
    if (!f.GetBuffer(&cursor, 0, b, kDirectionForward, true, r)) break;
    Check(b != nullptr && b->BufferNumber == r, "another record than asked for");
    f.RecordHash(b->Data(), true);
    f.RecordHash(b->Data(), false);
    f.ReleaseBuffer(b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TOVDBEngineManager engine;
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string path = ov::fuzz::WriteScratchFile("table.dat", in.Rest());
  ov::test::TTestTable table("table");
  table.passwords = {"secret"};
  ov::test::TTestCursor cursor;
  cursor.readAhead = 1 + (mode >> 4);
  const bool repair = mode & 2;
  try {
    TOVDBDataFile f(&table);
    f.FileName = path;
    f.RepairOpen = mode & 1;
    f.Open();
    ReadFields(f);
    f.CheckHeader(&cursor, !repair);
    if (!repair) {
      try {
        f.VerifyHeader();
      } catch (const EOVDBEngineError&) {
      }
      ReadRecords(f, cursor);
      return 0;
    }
    f.WriteHeader(true);
    f.WriteDescriptors();
    f.Close();
    f.RepairOpen = true;
    f.Open();
    ReadFields(f);
    ReadRecords(f, cursor);
  } catch (const EOVDBEngineError&) {
  }
  return 0;
}
