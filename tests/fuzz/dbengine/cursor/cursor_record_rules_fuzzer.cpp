// libFuzzer target for the record rules applied to bytes read from a table:
// the value constraints of every column type and the record hash over a
// record as a damaged data file may hold it (texts without a terminator,
// any dates, NaNs), and the comparison of a value with a bound text as a
// damaged header may hold it. The input: a type byte, a bound byte, a
// 16-bit length and that many bytes of bound text, then the record bytes.
// Engine errors 9730 to 9732 and conversion errors are clean results; a
// crash, an overflow or another error is a finding. Seeds in
// cursor_record_rules_corpus/.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "platform/format.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/fuzz/dbengine/cursor/fuzz_cursor_host.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;

namespace {

using THost = ov::fuzz::TFuzzCursorHost;

struct TColumn {
  const char* name;
  uint8_t type;
  uint16_t size;
  const char* min;
  const char* max;
};

// One column of each type that has constraints, each with both bounds.
TOVDBCursor& Cursor() {
  ov::fuzz::FuzzEngine();
  static THost host;
  static std::unique_ptr<TOVDBCursor> cursor = [] {
    const TColumn columns[] = {
        {"S", FIELD_STRING, 8, "B", "X"},
        {"D", FIELD_DATE, 0, "2000-01-01", "2099-12-31"},
        {"T", FIELD_TIME, 0, "08:00", "20:00"},
        {"TS", FIELD_TIMESTAMP, 0, "2000-01-01 00:00", "2099-12-31 23:59"},
        {"B", FIELD_BOOLEAN, 0, "False", "True"},
        {"SI", FIELD_SMALLINT, 0, "-100", "100"},
        {"I", FIELD_INTEGER, 0, "-100000", "100000"},
        {"W", FIELD_WORD, 0, "10", "60000"},
        {"L", FIELD_LARGEINT, 0, "-3000000000", "3000000000"},
        {"F", FIELD_FLOAT, 0, "-1.5", "1.5"},
        {"M", FIELD_BCD, 0, "-12.34", "12.34"},
    };
    TOVDBTableDefinition d;
    for (const TColumn& c : columns) {
      TOVDBFieldInfo& f = ov::fuzz::AddFuzzColumn(d, c.name, c.type, 0, c.size);
      if (c.type == FIELD_BCD) f.Decimals = f.StoredScale = 2;
      f.Required = c.type == FIELD_STRING ? 1 : 0;
      SetShortText(f.MinValue, 100, c.min);
      SetShortText(f.MaxValue, 100, c.max);
    }
    TOVDBTableManager t(host.Files(), "r");
    t.CreateFiles(d);
    t.Close(false, false);
    auto c = std::make_unique<TOVDBCursor>(host);
    c->SetTableName("r");
    c->Exclusive = true;
    c->Open();
    return c;
  }();
  return *cursor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TOVDBCursor& c = Cursor();
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t type = static_cast<uint8_t>(in.Byte() % 20);
  const int bound = in.Byte() % 2 + 1;
  const uint16_t length = static_cast<uint16_t>(in.Word() % 101);
  std::string text;
  for (uint16_t i = 0; i < length && !in.Rest().empty(); ++i) text += static_cast<char>(in.Byte());
  std::vector<uint8_t> record(c.GetRecordSize(), 0);
  const std::string_view rest = in.Rest();
  std::memcpy(record.data(), rest.data(), std::min(rest.size(), record.size()));

  try {
    c.ValidateConstraints(record.data());
  } catch (const EOVDBEngineError& e) {
    ov::fuzz::Check(e.Code() == OVDB_REQDERR || e.Code() == OVDB_MINVALERR || e.Code() == OVDB_MAXVALERR,
                    "only constraint errors");
  }
  uint8_t digest[16];
  c.ComputeRecordHash(record.data(), digest);
  uint8_t again[16];
  c.ComputeRecordHash(record.data(), again);
  ov::fuzz::Check(std::memcmp(digest, again, 16) == 0, "the hash is a function of the record");

  // A value of the record's first bytes, terminated for the text types.
  std::vector<uint8_t> value(record.begin() + 25, record.begin() + 25 + 40);
  value.push_back(0);
  try {
    c.CompareConstraint(text, bound, type, value.data());
  } catch (const ov::platform::EConvertError&) {
  }
  return 0;
}
