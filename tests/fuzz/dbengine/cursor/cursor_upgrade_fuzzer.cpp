// libFuzzer target for the upgrade of a table of an older format, whole: its
// files are converted and swapped in, then repaired. The input: the data
// file's length (16 bits), the old data file, the index file's length (16
// bits), the old index file, the rest the old BLOB file (none when empty).
// The upgrade may refuse with an engine error; an upgrade that completes
// leaves a table that opens, whose walk ends and that verifies valid unless
// its repair logged a finding it cannot fix. A crash, a leak or an escaped
// exception is a finding. Seeds in cursor_upgrade_corpus/ (the layout of
// old_table_formats_corpus/).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/cursor/cursor.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
namespace fs = std::filesystem;

namespace {

TOVDBEngineManager& Engine() {
  static TOVDBEngineManager engine;
  return engine;
}

const std::string& Folder() {
  static const std::string folder = [] {
    const std::string f = ov::fuzz::ScratchFolder() + "/db";
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

// Set when the repair logged a finding it cannot fix, and when the upgrade
// logged its completion (a current table only logs the abort line).
bool g_unfixable = false;
bool g_completed = false;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Engine();
  ov::fuzz::FuzzInput in(data, size);
  const std::string_view oldData = in.Part(), oldIndex = in.Part(), oldBlob = in.Rest();
  for (const auto& e : fs::directory_iterator(Folder())) fs::remove_all(e.path());
  ov::fuzz::WriteScratchFile("db/t.dat", oldData);
  if (!oldIndex.empty()) ov::fuzz::WriteScratchFile("db/t.idx", oldIndex);
  if (!oldBlob.empty()) ov::fuzz::WriteScratchFile("db/t.blb", oldBlob);
  ov::test::TTestCursorDatabase db(Folder());
  g_unfixable = g_completed = false;
  try {
    TOVDBCursor c(db);
    c.SetTableName("t");
    c.Exclusive = true;
    c.SetLogCallback(nullptr, [](void*, const std::string& line) {
      if (line.find("error cannot be fixed") != std::string::npos) g_unfixable = true;
      if (line.rfind("Upgrade of table ", 0) == 0 && line.find(" completed at ") != std::string::npos)
        g_completed = true;
    });
    c.UpgradeTable(false, false);
  } catch (const EOVDBEngineError&) {
    return 0;
  }
  if (!g_completed) return 0;
  int32_t records = 0;
  try {
    TOVDBCursor c(db);
    c.SetTableName("t");
    c.Open();
    records = c.GetPhysicalRecordCount();
    int32_t rows = 0;
    while (c.GetNextRecord(nullptr) == 0) ov::fuzz::Check(++rows <= records, "a walk reads more rows than there are");
    c.Close(false);
  } catch (const EOVDBEngineError&) {
    ov::fuzz::Check(false, "an upgraded table opens and its walk ends");
  }
  TOVDBCursor c(db);
  c.SetTableName("t");
  c.Exclusive = true;
  TOVDBCursor::TRepairOptions o;
  o.VerifyOnly = true;
  uint8_t valid = 0;
  try {
    valid = c.RepairTable(o);
  } catch (const EOVDBEngineError&) {
    ov::fuzz::Check(false, "an upgraded table verifies");
  }
  ov::fuzz::Check(valid == 1 || g_unfixable, "an upgraded table verifies valid");
  return 0;
}
