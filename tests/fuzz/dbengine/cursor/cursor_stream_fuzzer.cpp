// libFuzzer target for the cursor's reader of table streams. The first
// input byte chooses the mode (0 or 1); the rest is the block. An engine
// error is a clean result (11312 for a bad block, 9985 for an unknown
// column, a key error for a repeated RecordID); a crash, an overflow or a
// read past the block is a finding. Whatever loaded reads back and saves
// again. Seeds in cursor_stream_corpus/.
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/cursor/cursor.h"
#include "tests/fuzz/dbengine/cursor/cursor_table_fuzz.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzEngine();
  static ov::fuzz::TFuzzCursorHost host;
  ov::fuzz::MakeFreshTable(host);
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte() & 1;
  const std::string_view block = in.Rest();
  // A copy of exactly the block, so that a read past it is seen.
  std::vector<uint8_t> bytes(block.begin(), block.end());

  TOVDBCursor c(host);
  c.SetTableName("t");
  c.Exclusive = true;
  c.Open();
  try {
    c.LoadFromStream(bytes.data(), bytes.size(), 0, mode);
  } catch (const EOVDBEngineError&) {
  }
  std::vector<uint8_t> again = c.SaveToStream(1);
  ov::fuzz::Check(again.size() >= 16 + 8 + 2, "a saved stream has its head");
  c.Close(false);
  return 0;
}
