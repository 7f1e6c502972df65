// libFuzzer target for the cursor's reader of table streams. The first
// input byte chooses the mode (its value modulo 3) and, for mode 2, the
// answer of the cached-update error callback (its value divided by 3,
// modulo 4: none, skip, retry once then skip, abort); the rest is the
// block. Mode 2 applies the block to a table of three rows, so that its
// modifications and deletions meet records. An engine error is a clean
// result (11312 for a bad block, 9985 for an unknown column, a key error
// for a repeated RecordID, 8708 or 8709 for a change without its row), and
// so is the callback's abort; a crash, an overflow or a read past the
// block is a finding. Whatever loaded reads back and saves again. Seeds in
// cursor_stream_corpus/.
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/cursor/cursor.h"
#include "tests/fuzz/dbengine/cursor/cursor_table_fuzz.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;

namespace {

// Rows 1 to 3 of the fresh table, the second with a memo.
void AddRows(TOVDBCursor& c) {
  std::vector<uint8_t> r(c.GetRecordSize());
  const std::string memo = "a memo of the second row";
  for (int32_t code = 1; code <= 3; ++code) {
    c.InitRecord(r.data());
    c.PutField(1, r.data(), false, false, &code);
    c.PutField(2, r.data(), false, false, "row");
    if (code == 2) {
      c.OpenBlob(5, r.data(), false, false, 2);
      c.WriteBlob(5, r.data(), false, 0, static_cast<int32_t>(memo.size()), memo.data());
    }
    c.AppendRecord(r.data());
    c.FreeAllBlobs(true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzEngine();
  static ov::fuzz::TFuzzCursorHost host;
  ov::fuzz::MakeFreshTable(host);
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t first = in.Byte();
  const uint8_t mode = first % 3;
  const uint8_t answer = first / 3 % 4;
  const std::string_view block = in.Rest();
  // A copy of exactly the block, so that a read past it is seen.
  std::vector<uint8_t> bytes(block.begin(), block.end());

  TOVDBCursor c(host);
  c.SetTableName("t");
  c.Exclusive = true;
  c.Open();
  if (mode == 2) {
    AddRows(c);
    if (answer != 0)
      c.SetCachedUpdateErrorCallback(nullptr, [&](void*, int32_t, uint16_t, uint8_t& action, bool retrying, uint8_t,
                                                  const std::exception&, uint8_t*, uint8_t*) {
        action = answer == 1 ? 3 : answer == 2 ? (retrying ? 3 : 2) : 1;
      });
  }
  try {
    c.LoadFromStream(bytes.data(), bytes.size(), 0, mode);
  } catch (const EOVDBEngineError&) {
  } catch (const EOVDBAbort&) {
  }
  std::vector<uint8_t> again = c.SaveToStream(1);
  ov::fuzz::Check(again.size() >= 16 + 8 + 2, "a saved stream has its head");
  if (mode == 2) ov::fuzz::Check(c.SaveToStream(2).size() >= 16 + 8 + 2, "a saved change stream has its head");
  c.Close(false);
  return 0;
}
