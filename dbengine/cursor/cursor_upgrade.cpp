// Upgrade of tables of the older formats, and the old-header branch of the
// closed cursor's GetDataHeader.
//
// Each old file is read whole and converted in memory (old_table_formats.h);
// an encrypted table's new images are enciphered with the session password
// the old one names. Only when all are converted does the first replace its
// old file (table_file_swap.h), so a damaged old file changes nothing.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/password.h"
#include "dbengine/core/storage/engine_file.h"
#include "dbengine/core/tables/table_database.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/cursor_database.h"
#include "dbengine/cursor/old_table_formats.h"
#include "dbengine/cursor/table_file_swap.h"

namespace ov::dbengine {
namespace {

// At most Limit bytes from the start of the file, opened through the engine
// (memory or disk); false when there is no such file.
bool ReadTableFile(const std::string& name, bool inMemory, bool exclusive, std::vector<uint8_t>& out,
                   int64_t limit = INT64_MAX) {
  TOVDBEngineFile f;
  f.InMemory = inMemory;
  f.FileName = name;
  if (!f.Exists()) return false;
  f.Exclusive = exclusive;
  f.Open();
  const int64_t size = std::min(f.GetFileSize(), limit);
  out.resize(static_cast<size_t>(size));
  constexpr int64_t kChunk = 1 << 20;
  for (int64_t at = 0; at < size; at += kChunk)
    f.ReadAt(at, out.data() + at, static_cast<int32_t>(std::min(kChunk, size - at)), false);
  f.Close();
  return true;
}

std::string NowText() { return platform::FormatDateTime("ddddd tt", platform::Now(), platform::GlobalFormatSettings()); }

}  // namespace

std::string TOVDBCursor::UpgradeDefaultText(std::string_view text, uint8_t fieldType) const {
  return ::ov::dbengine::UpgradeDefaultText(text, fieldType, platform::GlobalFormatSettings());
}

TOVDBTableFiles TOVDBCursor::ClosedTableFiles(TOVDBTableFileKind kind, bool& inMemory) const {
  TOVDBTableDatabase* files = database_.TableFiles();
  if (!files) return {};
  inMemory = files->InMemory();
  return TableFilesOf(files->Directory(), tableName_, GetEngineManager()->Settings, kind);
}

const TOVDBPassword& TOVDBCursor::RequireOldPassword(const std::string& password, TOVDBDataHeader& header) {
  TOVDBTableDatabase* files = database_.TableFiles();
  for (;;) {
    if (files)
      for (const TOVDBPassword* p : files->Passwords())
        if (p->SameText(password)) {
          const TOVDBDigest check = p->MakeCheck();
          std::memcpy(header.PasswordCheck, check.data(), 16);
          return *p;
        }
    if (!files || !files->AskForPassword(tableName_)) Raise(OVDB_NOTSUFFTABLERIGHTS, GetMessageTableName());
  }
}

bool TOVDBCursor::ReadOldClosedDataHeader(TOVDBDataHeader& header) {
  bool inMemory = false;
  const std::string path = ClosedTableFiles(TOVDBTableFileKind::Table, inMemory).Data;
  if (path.empty()) return false;
  std::vector<uint8_t> image;
  try {
    if (!ReadTableFile(path, inMemory, false, image, kOldDataHeaderSize)) return false;
  } catch (const EOVDBEngineError&) {
    return false;  // the table's own open reports it
  }
  if (image.size() < static_cast<size_t>(kOldDataHeaderSize) || image[8] >= kTableVersion) return false;
  TOVDBOldHeader old;
  if (const int rc = ReadOldDataHeader(image.data(), image.size(), GetEngineManager()->SignatureDigest(), old); rc != 0)
    Raise(static_cast<uint16_t>(-rc), GetMessageTableName());
  if (old.Header.Encrypted) RequireOldPassword(old.Password, old.Header);
  header = old.Header;
  return true;
}

void TOVDBCursor::UpgradeTable(bool relaySteppedProgress, bool relayLog) {
  CommitBeforeMaintenance();
  CheckClosed();
  CheckExclusive();
  CheckWritable();
  if (remote_) return RemoteUpgradeTable();
  const std::string name = tableName_;
  const std::string version = TOVDBEngineManager::TableVersionText(kTableVersion);
  bool inMemory = false;
  const TOVDBTableFiles table = ClosedTableFiles(TOVDBTableFileKind::Table, inMemory);
  const TOVDBTableFiles backup = ClosedTableFiles(TOVDBTableFileKind::Upgrade, inMemory);
  if (table.Data.empty()) Raise(OVDB_OLDVERSION, GetMessageTableName());
  std::vector<uint8_t> old;
  if (!ReadTableFile(table.Data, inMemory, true, old)) GetEngineManager()->RaiseError(OVDB_OSENOENT, table.Data);
  if (old.size() < 9) Raise(OVDB_BADSIGNATURE, GetMessageTableName());
  if (old[8] == kTableVersion) {
    DoLog(name + " is already at the highest table version of " + version + ", upgrade aborted");
    return;
  }
  if (old[8] > kTableVersion) {
    DoLog(name + " is already at a higher table version then the current engine version, upgrade aborted");
    return;
  }
  DoLog("Upgrade of table " + name + " to version " + version + " started at " + NowText());

  const TOVDBDigest& signature = GetEngineManager()->SignatureDigest();
  TOVDBOldHeader header;
  if (const int rc = ReadOldDataHeader(old.data(), old.size(), signature, header); rc != 0)
    Raise(static_cast<uint16_t>(-rc), GetMessageTableName());
  // The session must hold the old password before anything is written; its
  // key enciphers the new files.
  const TOVDBPassword* password = nullptr;
  TOVDBDataHeader checked{};
  if (header.Header.Encrypted) password = &RequireOldPassword(header.Password, checked);
  TOVDBUpgradeReport report;
  report.TableName = name;
  report.VersionText = version;
  report.Step = [this](const std::string& step, int done, int count) {
    DoSteppedProgress(step, static_cast<uint16_t>(count > 0 ? done * 100 / count : 100));
  };
  report.Log = [this](const std::string& line) { DoLog(line); };

  // Every old file is converted and checked before the first one is
  // replaced, so a damaged file leaves the whole table as it was.
  const std::string* names[3] = {&table.Data, &table.Index, &table.Blob};
  const std::string* backups[3] = {&backup.Data, &backup.Index, &backup.Blob};
  std::vector<uint8_t> images[3];
  bool present[3] = {true, false, false};
  if (const int rc = UpgradeDataImage(old, signature, platform::GlobalFormatSettings(), report, images[0], header); rc != 0)
    Raise(static_cast<uint16_t>(-rc), GetMessageTableName());
  if (ReadTableFile(table.Index, inMemory, true, old)) {
    present[1] = true;
    if (const int rc = UpgradeIndexImage(old, header, signature, report, images[1]); rc != 0)
      Raise(static_cast<uint16_t>(-rc), GetMessageTableName());
  }
  if (header.Header.BlobFieldCount != 0) {
    present[2] = true;
    if (!ReadTableFile(table.Blob, inMemory, true, old)) Raise(OVDB_MEMOCORRUPT, GetMessageTableName());
    if (const int rc = UpgradeBlobImage(old, header, signature, report, images[0], images[2]); rc != 0)
      Raise(static_cast<uint16_t>(-rc), GetMessageTableName());
  }
  old.clear();
  if (password) {
    std::memcpy(header.Header.PasswordCheck, checked.PasswordCheck, 16);
    std::memcpy(images[0].data() + offsetof(TOVDBDataHeader, PasswordCheck), checked.PasswordCheck, 16);
    const TOVDBAreaCipher encrypt = [password](uint8_t* area, int32_t size) {
      GetEngineManager()->EncryptBuffer(password->KeyContext(), area, size);
    };
    for (int file = 0; file < 3; ++file)
      if (present[file]) EncryptUpgradedImage(file, header.Header, images[file], encrypt);
  }
  // A journal of that name is no journal of these files: never of an old
  // table, and not of the new ones.
  RemoveTableJournal(table, inMemory);
  for (int file = 0; file < 3; ++file)
    if (present[file]) {
      if (BeforeUpgradeSwap) BeforeUpgradeSwap(file);
      SwapTableFile({*names[file], *backups[file], inMemory}, images[file]);
    }
  // The new files have empty indexes: the repair rebuilds them, gives each
  // BLOB block its record's change number and counts the records.
  TRepairOptions repair;
  repair.SetBlockChangeNumbers = true;
  repair.RelaySteppedProgress = relaySteppedProgress;
  repair.RelayLog = relayLog;
  // The repair clears the callbacks at its end; the upgrade's last line
  // still goes to them.
  const auto log = log_;
  void* const logContext = logContext_;
  RepairTable(repair);
  log_ = log;
  logContext_ = logContext;
  DoLog("Upgrade of table " + name + " to version " + version + " completed at " + NowText());
  SetSteppedProgressCallback(nullptr, {});
  SetLogCallback(nullptr, {});
}

}  // namespace ov::dbengine
