// Upgrade of tables of the older formats, and the old-header branch of the
// closed cursor's GetDataHeader.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/password.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/table_database.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/cursor_database.h"
#include "dbengine/cursor/old_table_formats.h"

namespace ov::dbengine {
namespace {

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string NowText() { return platform::FormatDateTime("ddddd tt", platform::Now(), platform::GlobalFormatSettings()); }

// Writes `image` as a new file of the table's directory and syncs it.
bool WriteSynced(const std::string& path, const std::vector<uint8_t>& image) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (ok && done < image.size()) {
    const ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(path.c_str());
  return ok;
}

}  // namespace

std::string TOVDBCursor::UpgradeDefaultText(std::string_view text, uint8_t fieldType) const {
  return ::ov::dbengine::UpgradeDefaultText(text, fieldType, platform::GlobalFormatSettings());
}

std::string TOVDBCursor::ClosedTableFileName(const std::string& extension) const {
  TOVDBTableDatabase* files = database_.TableFiles();
  if (!files || files->InMemory()) return {};
  return files->Directory() + tableName_ + extension;
}

void TOVDBCursor::RequireOldPassword(const std::string& password, TOVDBDataHeader& header) {
  TOVDBTableDatabase* files = database_.TableFiles();
  for (;;) {
    if (files)
      for (const TOVDBPassword* p : files->Passwords())
        if (p->SameText(password)) {
          const TOVDBDigest check = p->MakeCheck();
          std::memcpy(header.PasswordCheck, check.data(), 16);
          return;
        }
    if (!files || !files->AskForPassword(tableName_)) Raise(OVDB_NOTSUFFTABLERIGHTS, GetMessageTableName());
  }
}

bool TOVDBCursor::ReadOldClosedDataHeader(TOVDBDataHeader& header) {
  const std::string path = ClosedTableFileName(GetEngineManager()->Settings.TableDataExtension);
  if (path.empty()) return false;
  uint8_t image[kOldDataHeaderSize];
  std::ifstream in(path, std::ios::binary);
  if (!in || !in.read(reinterpret_cast<char*>(image), sizeof image) || image[8] >= kTableVersion) return false;
  TOVDBOldHeader old;
  if (const int rc = ReadOldDataHeader(image, sizeof image, GetEngineManager()->SignatureDigest(), old); rc != 0)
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
  const TOVDBEngineSettings& settings = GetEngineManager()->Settings;
  const std::string name = tableName_;
  const std::string version = TOVDBEngineManager::TableVersionText(kTableVersion);
  const std::string dataPath = ClosedTableFileName(settings.TableDataExtension);
  if (dataPath.empty()) Raise(OVDB_OLDVERSION, GetMessageTableName());
  std::vector<uint8_t> old;
  if (!ReadWholeFile(dataPath, old)) GetEngineManager()->RaiseError(OVDB_OSENOENT, dataPath);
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
  if (header.Header.Encrypted) {
    // The session must hold the password; the new files' encryption is not
    // built, so the table stays as it is.
    RequireOldPassword(header.Password, header.Header);
    Raise(OVDB_OLDVERSION, GetMessageTableName());
  }
  TOVDBUpgradeReport report;
  report.TableName = name;
  report.VersionText = version;
  report.Step = [this](const std::string& step, int done, int count) {
    DoSteppedProgress(step, static_cast<uint16_t>(count > 0 ? done * 100 / count : 100));
  };
  report.Log = [this](const std::string& line) { DoLog(line); };

  // Every old file is converted and checked before the first one is
  // replaced, so a damaged file leaves the whole table as it was.
  const std::string extensions[3][2] = {{settings.TableDataExtension, settings.TableDataUpgradeExtension},
                                        {settings.TableIndexExtension, settings.TableIndexUpgradeExtension},
                                        {settings.TableBlobExtension, settings.TableBlobUpgradeExtension}};
  std::vector<uint8_t> images[3];
  bool present[3] = {true, false, false};
  if (const int rc = UpgradeDataImage(old, signature, platform::GlobalFormatSettings(), report, images[0], header); rc != 0)
    Raise(static_cast<uint16_t>(-rc), GetMessageTableName());
  const std::string indexPath = ClosedTableFileName(extensions[1][0]);
  if (std::filesystem::exists(indexPath)) {
    present[1] = true;
    if (!ReadWholeFile(indexPath, old)) GetEngineManager()->RaiseError(OVDB_OSEACCES, indexPath);
    if (const int rc = UpgradeIndexImage(old, header, signature, report, images[1]); rc != 0)
      Raise(static_cast<uint16_t>(-rc), GetMessageTableName());
  }
  if (header.Header.BlobFieldCount != 0) {
    present[2] = true;
    if (!ReadWholeFile(ClosedTableFileName(extensions[2][0]), old)) Raise(OVDB_MEMOCORRUPT, GetMessageTableName());
    if (const int rc = UpgradeBlobImage(old, header, signature, report, images[0], images[2]); rc != 0)
      Raise(static_cast<uint16_t>(-rc), GetMessageTableName());
  }
  old.clear();
  for (int file = 0; file < 3; ++file)
    if (present[file]) {
      if (BeforeUpgradeSwap) BeforeUpgradeSwap(file);
      SwapUpgradedFile(extensions[file][0], extensions[file][1], images[file]);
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

// The new file complete and synced beside the old one, the old one linked to
// its upgrade name, the new one renamed over it, the directory synced: the
// table's name always has a whole file.
void TOVDBCursor::SwapUpgradedFile(const std::string& extension, const std::string& upgradeExtension,
                                   const std::vector<uint8_t>& image) {
  const std::string path = ClosedTableFileName(extension);
  const std::string work = path + ".work";
  const std::string backup = ClosedTableFileName(upgradeExtension);
  std::error_code ec;
  std::filesystem::remove(work, ec);
  if (!WriteSynced(work, image)) GetEngineManager()->RaiseError(OVDB_OSEACCES, work);
  std::filesystem::remove(backup, ec);
  std::filesystem::create_hard_link(path, backup, ec);
  if (ec) {
    std::vector<uint8_t> copy;
    if (ReadWholeFile(path, copy) && WriteSynced(backup, copy)) ec.clear();
  }
  if (ec || !SyncDirectoryOf(path) || ::rename(work.c_str(), path.c_str()) != 0) {
    std::filesystem::remove(work, ec);
    GetEngineManager()->RaiseError(OVDB_OSEACCES, path);
  }
  SyncDirectoryOf(path);
}

}  // namespace ov::dbengine
