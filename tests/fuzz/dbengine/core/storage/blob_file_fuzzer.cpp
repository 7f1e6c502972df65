// Fuzz target of the BLOB file: the first byte chooses the block size and
// whether the header is repaired, the rest is the file. Every chain is read
// from each of the first blocks and expanded as a compressed column would
// be; then a new BLOB is written, which takes blocks from the free chain the
// file claims, and must read back as written. A damaged file may raise the
// engine's errors, nothing else.
#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/blob_buffer.h"
#include "dbengine/core/storage/blob_file.h"
#include "dbengine/core/text/field_descriptor.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;

namespace {

// Chains from more first blocks only repeat the walk.
constexpr int32_t kMaxChains = 16;

void ReadChains(TOVDBBlobFile& f, ov::test::TTestCursor& cursor) {
  TOVDBFieldDescriptor column{};
  column.Compression = 6;
  const int32_t n = std::min(f.BufferCount(), kMaxChains);
  for (int32_t first = 1; first <= n; ++first) {
    std::vector<uint8_t> stored;
    int32_t change = 0;
    try {
      if (!f.ReadChain(&cursor, first, stored, change)) return;
      TOVDBBlobBuffer blob(nullptr);
      blob.Column = &column;
      blob.Data = std::move(stored);
      blob.Decompress();
    } catch (const EOVDBEngineError&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TOVDBEngineManager engine;
  static constexpr int32_t kBlockSizes[] = {64, 128, 512, 1024, 4096, 520, 72, 65536};
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.Byte();
  const std::string path = ov::fuzz::WriteScratchFile("table.blb", in.Rest());
  ov::test::TTestTable table("table");
  ov::test::TTestCursor cursor;
  cursor.blobBlocks = 1 + (mode >> 5);
  try {
    TOVDBBlobFile f(&table);
    f.FileName = path;
    f.BlockSize = kBlockSizes[mode & 7];
    f.Open();
    try {
      f.VerifyHeader();
    } catch (const EOVDBEngineError&) {
    }
    f.CheckHeader(&cursor, (mode & 8) == 0);
    ReadChains(f, cursor);

    std::vector<uint8_t> blob(static_cast<size_t>(f.BufferDataSize()) * 2 + 7);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 13 + mode);
    int32_t first = 0;
    if (!f.WriteChain(&cursor, first, 9, blob.data(), static_cast<int32_t>(blob.size()))) return 0;
    std::vector<uint8_t> back;
    int32_t change = 0;
    Check(f.ReadChain(&cursor, first, back, change), "a written BLOB does not read back");
    Check(back == blob && change == 9, "a written BLOB reads back changed");
  } catch (const EOVDBEngineError&) {
  }
  return 0;
}
