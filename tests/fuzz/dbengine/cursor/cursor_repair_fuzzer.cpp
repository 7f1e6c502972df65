// libFuzzer target for the repair and verify of a whole table. A table of
// four rows (Code with a unique index, a memo over three BLOB blocks each)
// is made once; the input is a list of damages, 4 bytes each: the file (byte
// mod 3: data, index, BLOB), the offset from the file's end (word, mod the
// file's size) and a byte XORed in; past 16 of them, a word cuts the index
// file after that many bytes (mod its size). Repair must either raise (header damage
// may) or leave a table that verifies valid, unless it logged a finding it
// cannot fix. A crash, a leak, an overflow or a failed check is a finding.
// Seeds in cursor_repair_corpus/.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/fuzz/dbengine/cursor/fuzz_cursor_host.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;

namespace {

using THost = ov::fuzz::TFuzzCursorHost;

TOVDBTableDefinition Definition() {
  TOVDBTableDefinition d;
  ov::fuzz::AddFuzzColumn(d, "Code", FIELD_INTEGER);
  ov::fuzz::AddFuzzColumn(d, "Memo", FIELD_BLOB, SUBTYPE_MEMO);
  d.BlobBlockSize = 512;
  d.IndexPageSize = 1024;
  return d;
}

std::string Slurp(const std::string& name) {
  std::ifstream in(ov::fuzz::ScratchFolder() + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files of the table, made once under another name.
const std::vector<std::string>& Pristine(THost& host) {
  static const std::vector<std::string> files = [&] {
    {
      TOVDBTableManager t(host.Files(), "p");
      t.CreateFiles(Definition());
      t.Close(false, false);
    }
    TOVDBCursor c(host);
    c.SetTableName("p");
    c.Exclusive = true;
    c.Open();
    TOVDBIndexDescriptor x{};
    SetShortText(x.Name, 60, "ByCode");
    x.KeyFields[0] = 1;
    x.Unique = 1;
    c.AddIndex(x, false);
    for (int32_t code = 1; code <= 4; ++code) {
      std::vector<uint8_t> r(c.GetRecordSize());
      c.InitRecord(r.data());
      c.PutField(1, r.data(), false, false, &code);
      const std::string memo(1200, static_cast<char>('a' + code));
      c.OpenBlob(2, r.data(), false, false, 2);
      c.WriteBlob(2, r.data(), false, 0, static_cast<int32_t>(memo.size()), memo.data());
      c.AppendRecord(r.data());
      c.FreeAllBlobs(true);
    }
    c.Close(false);
    return std::vector<std::string>{Slurp("p.dat"), Slurp("p.idx"), Slurp("p.blb")};
  }();
  return files;
}

// Set when the repair logged a finding it cannot fix (a sized column of
// length 0, say): the table may then stay invalid.
bool g_unfixable = false;

uint8_t RunRepair(THost& host, bool verifyOnly) {
  TOVDBCursor c(host);
  c.SetTableName("t");
  c.Exclusive = true;
  if (!verifyOnly)
    c.SetLogCallback(nullptr, [](void*, const std::string& line) {
      if (line.find("error cannot be fixed") != std::string::npos) g_unfixable = true;
    });
  TOVDBCursor::TRepairOptions o;
  o.VerifyOnly = verifyOnly;
  return c.RepairTable(o);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzEngine();
  static THost host;
  std::vector<std::string> files = Pristine(host);
  ov::fuzz::FuzzInput in(data, size);
  for (size_t i = 0; i + 4 <= size && i < 64; i += 4) {
    std::string& f = files[in.Byte() % 3];
    const size_t back = in.Word() % f.size();
    f[f.size() - 1 - back] = static_cast<char>(f[f.size() - 1 - back] ^ static_cast<char>(in.Byte()));
  }
  // Past the 16 changes: the index file cut after that many bytes.
  if (size > 64) files[1].resize(in.Word() % files[1].size());
  ov::fuzz::WriteScratchFile("t.dat", files[0]);
  ov::fuzz::WriteScratchFile("t.idx", files[1]);
  ov::fuzz::WriteScratchFile("t.blb", files[2]);
  g_unfixable = false;
  try {
    RunRepair(host, false);
  } catch (const EOVDBEngineError&) {
    return 0;
  }
  uint8_t valid = 0;
  try {
    valid = RunRepair(host, true);
  } catch (const EOVDBEngineError&) {
    ov::fuzz::Check(false, "a repaired table opens again");
  }
  ov::fuzz::Check(valid == 1 || g_unfixable, "a repaired table verifies valid");
  return 0;
}
