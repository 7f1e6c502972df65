// libFuzzer target for walks, searches and the verify of a table whose index
// file was damaged. The table "p" (Code 1..216 with the unique index ByCode,
// three leaves of 1,024-byte pages) is made once; the input is a list of
// changes to its index file, 4 bytes each: the offset (24 bits, mod the
// file's size) and the byte put there. On the damaged copy every walk (in
// the order of the primary index and of ByCode, plain and through a filter's
// key list) must end within a bound of the table's rows, searches and the verify must end; an engine error is a
// clean result. A crash, a leak, an escaped exception or a walk that runs on
// is a finding. Seeds in cursor_damaged_index_corpus/.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/fuzz/dbengine/cursor/fuzz_cursor_host.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::IgnoringEngineErrors;

namespace {

constexpr int32_t kRows = 216;
// More rows than any walk over the table may read.
constexpr int32_t kWalkBound = 4 * kRows;

TOVDBEngineManager& Engine() {
  static TOVDBEngineManager engine;
  return engine;
}

std::string Slurp(const std::string& name) {
  std::ifstream in(ov::fuzz::ScratchFolder() + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ov::test::TTestCursorDatabase& Host() {
  static ov::test::TTestCursorDatabase host(ov::fuzz::ScratchFolder());
  return host;
}

// The data and index file of "p", made once.
const std::pair<std::string, std::string>& Pristine() {
  static const std::pair<std::string, std::string> files = [] {
    ov::test::CreateTable(Host(), "p", ov::test::Columns({{"Code", FIELD_INTEGER, 0}}), 1024);
    TOVDBCursor c(Host());
    c.SetTableName("p");
    c.Exclusive = true;
    c.Open();
    c.AddIndex(ov::test::IndexOn("ByCode", {1}, true), false);
    ov::test::AppendIntegerRows(c, 1, 1, kRows);
    c.Close(false);
    return std::make_pair(Slurp("p.dat"), Slurp("p.idx"));
  }();
  return files;
}

// A walk from the end in the direction; false when it read more rows than
// the table can give.
bool WalkEnds(TOVDBCursor& c, bool forward) {
  if (forward)
    c.SetToBegin();
  else
    c.SetToEnd();
  int32_t rows = 0;
  while ((forward ? c.GetNextRecord(nullptr) : c.GetPriorRecord(nullptr)) == 0)
    if (++rows > kWalkBound) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine();
  std::string index = Pristine().second;
  ov::fuzz::FuzzInput in(data, size);
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    const uint32_t offset = in.Byte() | in.Byte() << 8 | in.Byte() << 16;
    index[offset % index.size()] = static_cast<char>(in.Byte());
  }
  ov::fuzz::WriteScratchFile("t.dat", Pristine().first);
  ov::fuzz::WriteScratchFile("t.idx", index);
  Engine().Settings.TableFilterIndexThreshhold = 100;
  for (int order : {0, 1}) {
    IgnoringEngineErrors([&] {
      TOVDBCursor c(Host());
      c.SetTableName("t");
      c.Open();
      IgnoringEngineErrors([&] {
        c.SwitchToIndexNumber(order);
        for (bool forward : {true, false})
          IgnoringEngineErrors([&] { ov::fuzz::Check(WalkEnds(c, forward), "a walk runs on"); });
        std::vector<uint8_t> r(c.GetRecordSize());
        for (int32_t code : {1, 100, 216, 300}) {
          IgnoringEngineErrors([&] {
            c.InitRecord(r.data());
            c.PutField(1, r.data(), false, false, &code);
            c.FindKey(false, r.data(), nullptr, 0, code % 2 == 0, 0);
            c.GetNextRecord(nullptr);
            c.GetPriorRecord(nullptr);
          });
        }
      });
      // Records reached through their keys: a key built from a record that
      // the tree does not hold.
      IgnoringEngineErrors([&] {
        c.ActivateFilter(c.AddFilter(nullptr, "Code * 2 <= 2 OR Code * 2 >= 200", false, false, true, false));
        for (bool forward : {true, false})
          IgnoringEngineErrors([&] { ov::fuzz::Check(WalkEnds(c, forward), "a filtered walk runs on"); });
      });
      c.Close(false);
    });
  }
  IgnoringEngineErrors([&] {
    TOVDBCursor c(Host());
    c.SetTableName("t");
    c.Exclusive = true;
    TOVDBCursor::TRepairOptions o;
    o.VerifyOnly = true;
    c.RepairTable(o);
  });
  return 0;
}
