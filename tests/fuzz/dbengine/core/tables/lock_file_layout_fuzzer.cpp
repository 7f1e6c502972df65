// Fuzz target of the lock file: the input is the whole file of an in-memory
// database. Its slot list is parsed on its own and read by a lock manager,
// which then looks up and appends a table. A damaged list may raise the
// engine's errors, nothing else, and one cut short is made again empty; a
// list that parses reads back as it was written, and an append keeps every
// slot it had. The same bytes as a file on disk, given change sequences
// when the first byte is odd (cut short inside them with bit 1, a wrong
// signature with bit 2, their values from the input): only a whole area
// with its signature is mapped, and a write lock leaves its slot's value
// even and larger.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/tables/database_lock_manager.h"
#include "dbengine/core/tables/lock_file_layout.h"
#include "tests/dbengine/core/tables/table_support.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TOVDBEngineManager engine;
  if (size > (1u << 20)) return 0;

  // The layout on its own.
  bool valid = false;
  // Shorter than its header or its list: made again, with no slot.
  bool cutShort = size < static_cast<size_t>(kLockFileHeaderSize);
  std::vector<std::string> names;
  if (size >= static_cast<size_t>(kLockFileHeaderSize)) {
    TOVDBLockFileHeader header;
    std::memcpy(&header, data, sizeof header);
    cutShort = header.ListSize >= 4 && int64_t{4} + header.ListSize > static_cast<int64_t>(size);
    if (ValidSlotListSize(header.ListSize, static_cast<int64_t>(size))) {
      const size_t entries = static_cast<size_t>(header.ListSize) - 4;
      valid = ParseSlotEntries(data + kLockFileHeaderSize, entries, MaxTableSlots, names);
      if (valid) {
        const std::vector<uint8_t> again = EncodeSlotList(header.ChangeCount, names);
        Check(again.size() == 4 + static_cast<size_t>(header.ListSize), "a parsed list encodes to another size");
        Check(std::memcmp(again.data(), data, again.size()) == 0, "a parsed list encodes to other bytes");
      }
    }
  }

  // The same file read by a lock manager of the in-memory database.
  const std::string lockFile = "Memory/" + engine.Settings.LockFileName;
  {
    TOVDBEngineFile f;
    f.InMemory = true;
    f.FileName = lockFile;
    f.CreateFile();
    if (size > 0) f.Write(data, static_cast<int32_t>(size));
    f.Close();
  }
  {
    ov::test::TFakeClock clock;
    ov::test::TTestDatabase db("Memory");
    db.Open(&clock);
    try {
      TOVDBTableLockManager* slot = db.Locks().GetTableLockManager("fuzz table");
      Check(valid || cutShort, "a damaged list was read");
      Check(valid || slot->Slot() == 1, "a list made again holds old slots");
      Check(slot->Slot() >= 1 && static_cast<size_t>(slot->Slot()) <= names.size() + 1, "a slot outside the list");
      Check(db.Locks().TableLocks().size() >= names.size(), "slots of the file were lost");
    } catch (const EOVDBEngineError&) {
    }
  }
  TOVDBEngineFile f;
  f.InMemory = true;
  f.FileName = lockFile;
  f.Delete();

  std::string bytes(reinterpret_cast<const char*>(data), size);
  const uint8_t choice = size > 0 ? data[0] : 0;
  const bool withArea = (choice & 1) != 0;
  const bool whole = withArea && (choice & 2) == 0 && (choice & 4) == 0;
  if (withArea) {
    std::string area(static_cast<size_t>(kSequenceAreaSize), '\0');
    std::memcpy(area.data(), kSequenceAreaSignature, sizeof kSequenceAreaSignature);
    if (choice & 4) area[0] = 'X';
    std::memcpy(area.data() + kSequenceSlotsOffset, data, std::min(size, area.size() - kSequenceSlotsOffset));
    if (choice & 2) area.resize(area.size() / 2);
    bytes.resize(static_cast<size_t>(kSequenceAreaOffset), '\0');
    bytes += area;
  }
  std::filesystem::create_directories(ov::fuzz::ScratchFolder() + "/seq");
  const std::string path = ov::fuzz::WriteScratchFile("seq/" + engine.Settings.LockFileName, bytes);
  {
    ov::test::TFakeClock clock;
    ov::test::TTestDatabase db(path.substr(0, path.rfind('/')));
    db.Open(&clock);
    const bool mapped = db.Locks().Sequences().Mapped();
    Check(!mapped || whole, "a lock file without a whole area was mapped");
    Check(mapped || !whole || !valid, "a whole area of a sound file was not mapped");
    try {
      TOVDBTableLockManager* slot = db.Locks().GetTableLockManager("fuzz table");
      uint64_t before = 0, after = 0;
      Check(mapped == db.Locks().Sequences().Read(slot->Slot(), before), "a mapped area gave no value");
      slot->WriteLock(true);
      slot->WriteUnlock(true);
      Check(mapped == db.Locks().Sequences().Read(slot->Slot(), after), "the mapping came or went");
      Check(!mapped || (after % 2 == 0 && after > before) || after < before, "a write lock left its slot odd or back");
    } catch (const EOVDBEngineError&) {
    }
  }
  GetEngineManager()->Files().Clear();
  return 0;
}
