// libFuzzer target for the restore of a backup and the use of what it
// restored. The table "orders" (ID with a unique index, a memo of 0 to 1,500
// bytes per row) is written once into two backups, compressed and stored.
// The input's first byte chooses the backup; the rest is a list of changes
// to it, 4 bytes each: the offset (24 bits; one beyond the backup changes
// nothing) and the byte put there. The damaged backup is restored over the table; the restore
// reports a failure by its result and never raises, and a table it restored
// opens or refuses with an engine error, and its walk, its memos and its
// verify end. A crash, a leak, an escaped exception or a walk that runs on
// is a finding. Seeds in cursor_restore_corpus/.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/fuzz/dbengine/cursor/fuzz_cursor_host.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::IgnoringEngineErrors;
namespace fs = std::filesystem;

namespace {

constexpr int32_t kRows = 12;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TWorld {
  TOVDBEngineManager engine;
  std::string folder;
  TOVDBDatabaseManager* db = nullptr;
  std::map<std::string, std::string> tables;  // the files of "orders"
  std::string backups[2];                     // compressed, stored

  TWorld() {
    folder = ov::fuzz::ScratchFolder() + "/db";
    fs::create_directories(folder);
    db = engine.CreateSession()->OpenDatabase("", folder, false, false, false);
    TOVDBTableDefinition d;
    d.Fields = ov::test::Columns({{"ID", FIELD_INTEGER, 0}, {"Note", FIELD_BLOB, 0}});
    d.Fields[1].SubType = SUBTYPE_MEMO;
    d.BlobBlockSize = 512;
    db->CloseTable(db->CreateTableFiles("orders", false, d), false, false);
    {
      TOVDBCursor c(*db);
      c.SetTableName("orders");
      c.Exclusive = true;
      c.Open();
      c.AddIndex(ov::test::IndexOn("ByID", {1}, true), false);
      for (int32_t id = 1; id <= kRows; ++id) {
        std::vector<uint8_t> r(c.GetRecordSize());
        c.InitRecord(r.data());
        c.PutField(1, r.data(), false, false, &id);
        const std::string memo(static_cast<size_t>(id * 125), static_cast<char>('a' + id));
        c.OpenBlob(2, r.data(), false, false, 2);
        c.WriteBlob(2, r.data(), false, 0, static_cast<int32_t>(memo.size()), memo.data());
        c.AppendRecord(r.data());
        c.FreeAllBlobs(true);
      }
      c.Close(false);
    }
    for (const char* ext : {".dat", ".idx", ".blb"}) tables[ext] = Slurp(folder + "/orders" + ext);
    // Fixed times, so that the backups are the same from run to run.
    db->SetBackupClock([] { return 46000.5; });
    for (int i = 0; i < 2; ++i) {
      const std::string path = ov::fuzz::ScratchFolder() + "/pristine.bak";
      db->Backup(path, "seed", false, false, {"orders"}, static_cast<uint8_t>(i == 0 ? 6 : 0));
      backups[i] = Slurp(path);
      fs::remove(path);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TWorld world;
  ov::fuzz::FuzzInput in(data, size);
  std::string backup = world.backups[in.Byte() & 1];
  ov::fuzz::Check(!backup.empty(), "the pristine backup");
  for (size_t i = 1; i + 4 <= size && i < 65; i += 4) {
    const uint32_t offset = in.Byte() | in.Byte() << 8 | in.Byte() << 16;
    const char value = static_cast<char>(in.Byte());
    if (offset < backup.size()) backup[offset] = value;
  }
  for (const auto& [ext, bytes] : world.tables) ov::fuzz::WriteScratchFile("db/orders" + ext, bytes);
  const std::string path = ov::fuzz::WriteScratchFile("in.bak", backup);
  if (!world.db->Restore(path, {"orders"}, false, false)) return 0;
  IgnoringEngineErrors([&] {
    TOVDBCursor c(*world.db);
    c.SetTableName("orders");
    c.Open();
    IgnoringEngineErrors([&] {
      c.SwitchToIndexNumber(1);
      const int32_t records = c.GetPhysicalRecordCount();
      std::vector<uint8_t> r(c.GetRecordSize());
      int32_t rows = 0;
      while (c.GetNextRecord(r.data()) == 0) {
        ov::fuzz::Check(++rows <= records, "a walk reads more rows than there are");
        IgnoringEngineErrors([&] {
          if (r[c.GetFieldDefinition(2).Offset] != 0) c.OpenBlob(2, r.data(), false, false, 1);
        });
        c.FreeAllBlobs(true);
      }
    });
    c.Close(false);
  });
  IgnoringEngineErrors([&] {
    TOVDBCursor c(*world.db);
    c.SetTableName("orders");
    c.Exclusive = true;
    TOVDBCursor::TRepairOptions o;
    o.VerifyOnly = true;
    c.RepairTable(o);
  });
  return 0;
}
