// Fuzz target of the backup file: the input is a whole backup file. Its
// information is read, then the table "orders" is restored from it into a
// folder that also holds the table "other" and the lock file. Whatever the
// input, neither call raises, the other table and the lock file keep their
// bytes, no file is left beside the tables, nothing appears outside the
// folder, and a failed restore leaves "orders" as it was unless a complete
// entry of it had been restored before the failure.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/tables/lock_file_layout.h"
#include "dbengine/core/text/field_types.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;
namespace fs = std::filesystem;

namespace {

using TFiles = std::map<std::string, std::string>;

TFiles Snapshot(const std::string& folder) {
  TFiles out;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string bytes;
    if (e.is_regular_file()) {
      FILE* f = std::fopen(e.path().c_str(), "rb");
      char buf[65536];
      size_t n;
      while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      if (f) std::fclose(f);
    }
    out[e.path().filename().string()] = bytes;
  }
  // Of the lock file its list: the change sequences after it move with every
  // write lock.
  if (auto it = out.find("ovdb.lck"); it != out.end())
    it->second.resize(std::min<size_t>(it->second.size(), kSequenceAreaOffset));
  return out;
}

void PutBack(const std::string& folder, const TFiles& files) {
  for (const auto& e : fs::directory_iterator(folder))
    if (!files.count(e.path().filename().string())) fs::remove_all(e.path());
  for (const auto& [name, bytes] : files)
    if (name != "ovdb.lck") ov::fuzz::WriteScratchFile("db/" + name, bytes);
}

struct TWorld {
  TOVDBEngineManager engine;
  std::string folder;
  TOVDBSessionManager* session = nullptr;
  TOVDBDatabaseManager* db = nullptr;
  TFiles baseline;
  std::vector<std::string> log;

  TWorld() {
    folder = ov::fuzz::ScratchFolder() + "/db";
    fs::create_directories(folder);
    session = engine.CreateSession();
    db = session->OpenDatabase("", folder, false, false, false);
    for (const char* name : {"orders", "other"}) {
      TOVDBTableDefinition d;
      d.Fields = {ov::test::Column(1, "ID", FIELD_INTEGER, 0, 25), ov::test::Column(2, "Note", FIELD_BLOB, 0, 30)};
      db->CloseTable(db->CreateTableFiles(name, false, d), false, false);
    }
    db->SetLogHandler(nullptr, [this](void*, const std::string& text) { log.push_back(text); });
    baseline = Snapshot(folder);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TWorld world;
  // Well-compressed chunks inflate about a thousandfold: keep what a run may
  // write to disk small.
  if (size > (1u << 18)) return 0;
  PutBack(world.folder, world.baseline);
  const std::string backup = ov::fuzz::WriteScratchFile("in.bak", data, size);
  world.log.clear();

  std::string description;
  double time = 0;
  std::vector<std::string> names;
  if (world.db->GetBackupInfo(backup, description, time, names))
    Check(names.size() <= size && description.size() <= 255, "information beyond the file");
  const bool ok = world.db->Restore(backup, {"orders"}, false, false);

  const TFiles after = Snapshot(world.folder);
  Check(after.size() == world.baseline.size(), "a file was left beside the tables");
  for (const auto& [name, bytes] : world.baseline) {
    Check(after.count(name) == 1, "a table file went missing");
    if (name.rfind("orders.", 0) != 0) Check(after.at(name) == bytes, "a file outside the table changed");
  }
  bool restoredOnce = false;
  for (const std::string& line : world.log) restoredOnce |= line == "Restore of table orders completed";
  if (!ok && !restoredOnce)
    for (const char* f : {"orders.dat", "orders.idx", "orders.blb"})
      Check(after.at(f) == world.baseline.at(f), "a failed restore changed the table");
  size_t outside = 0;
  for (const auto& e : fs::directory_iterator(ov::fuzz::ScratchFolder())) outside += e.path().filename() != "db";
  Check(outside == 1, "a file appeared beside the backup");
  return 0;
}
