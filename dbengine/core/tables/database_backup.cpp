// Backup, backup information and restore of a local database.
//
// Backup file, little-endian; a short string is a length byte and that many
// characters:
//   16   signature digest (the engine's; the default signature's is accepted too)
//    8   engine version, 44500
//    8   backup time, TDateTime
//  1+n   description
//    4   table count T
//  T×(1+n) table names (file-name part, data extension removed)
//   then T entries:
//     1+n data file name, 4 BLOB field count B, 8 data size, data copy
//     1+n index file name, 8 index size, index copy
//     when B > 0: 1+n BLOB file name, 8 BLOB size, BLOB copy
// Each copy is in the stored form of file_copy.h and holds exactly its size.
// Then a trailer of checksums, which readers that stop after the T entries
// never see:
//   N×16 MD5 of each file's plain content, in the order of the entries
//    4   N
//   16   trailer signature, MD5 of "OVDB backup checksums"
// Restore checks every file it writes against its checksum before any file
// of the target is replaced; a backup without the trailer is restored
// unchecked.
//
// The backup file is outside input. Every count and size is checked against
// what the file can hold, and the stored file names only select the entry:
// the files a restore writes are named from the requested table name and
// the engine's extensions. A table's files are written under temporary names
// in the database's folder, flushed, and swapped in together once all are
// complete, so that a failing restore leaves each table wholly old or wholly
// restored.
#include <algorithm>
#include <cstring>
#include <exception>

#include <nettle/md5.h>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/client_file_paths.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/format.h"

namespace ov::dbengine {

namespace {

constexpr int64_t kBackupEngineVersion = 44500;
// Extensions of a restore's files before they are swapped in, and of the
// files they replace until the swap is complete.
constexpr const char* kRestoreExtension = ".rst";
constexpr const char* kReplacedExtension = ".rsx";

TOVDBEngineManager& Engine() { return *GetEngineManager(); }

// The part after the last "/", "\" or ":".
std::string BackupFileNamePart(std::string_view path) {
  const size_t at = path.find_last_of("/\\:");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

void WriteInt32(TOVDBEngineFile& f, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  f.Write(b, 4);
}

void WriteInt64(TOVDBEngineFile& f, int64_t value) {
  const auto v = static_cast<uint64_t>(value);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  f.Write(b, 8);
}

int32_t ReadInt32(TOVDBEngineFile& f) {
  uint8_t b[4];
  f.Read(b, 4, false);
  return static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
}

int64_t ReadInt64(TOVDBEngineFile& f) {
  uint8_t b[8];
  f.Read(b, 8, false);
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return static_cast<int64_t>(v);
}

int64_t Remaining(TOVDBEngineFile& f) { return f.GetFileSize() - f.Seek(1, 0); }

[[noreturn]] void RaiseInvalid(std::string_view backupName) { Engine().RaiseError(OVDB_BADSIGNATURE, backupName); }

struct TBackupHeader {
  std::string Description;
  double Time = 0;
  std::vector<std::string> Names;
};

// Reads and checks the header; the position is left at the first entry.
void ReadBackupHeader(TOVDBEngineFile& f, std::string_view backupName, TBackupHeader& header) {
  TOVDBDigest digest{};
  f.Read(digest.data(), 16, false);
  if (digest != Engine().SignatureDigest() && digest != TOVDBEngineManager::DefaultSignatureDigest())
    RaiseInvalid(backupName);
  ReadInt64(f);  // the version, not compared
  const int64_t time = ReadInt64(f);
  std::memcpy(&header.Time, &time, 8);
  f.ReadShortString(header.Description, false);
  const int32_t count = ReadInt32(f);
  // Every name takes at least its length byte.
  if (count < 0 || count > Remaining(f)) RaiseInvalid(backupName);
  header.Names.resize(static_cast<size_t>(count));
  for (std::string& name : header.Names) f.ReadShortString(name, false);
}

// A stored size: a table file's, never negative or beyond the limit of one.
int64_t ReadFileSize(TOVDBEngineFile& f, std::string_view backupName) {
  const int64_t size = ReadInt64(f);
  if (size < 0 || size > MaxTableFileSize) RaiseInvalid(backupName);
  return size;
}

void SkipStoredName(TOVDBEngineFile& f) {
  std::string unused;
  f.ReadShortString(unused, false);
}

const TOVDBDigest& ChecksumSignature() {
  static const TOVDBDigest digest = Md5OfText("OVDB backup checksums");
  return digest;
}

// MD5 of the first size bytes of the file; its position is kept.
TOVDBDigest FileDigest(TOVDBEngineFile& f, int64_t size) {
  const int64_t at = f.Seek(1, 0);
  md5_ctx md5;
  md5_init(&md5);
  std::vector<uint8_t> chunk(65536);
  for (int64_t done = 0; done < size;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(size - done, static_cast<int64_t>(chunk.size())));
    f.ReadAt(done, chunk.data(), n, false);
    md5_update(&md5, static_cast<size_t>(n), chunk.data());
    done += n;
  }
  TOVDBDigest digest{};
  md5_digest(&md5, digest.size(), digest.data());
  f.Seek(0, at);
  return digest;
}

struct TBackupChecksums {
  bool Present = false;
  int64_t EntriesEnd = 0;  // where the trailer starts
  std::vector<TOVDBDigest> Files;
};

TBackupChecksums ReadChecksums(TOVDBEngineFile& f, std::string_view backupName) {
  TBackupChecksums sums;
  const int64_t size = f.GetFileSize();
  const int64_t at = f.Seek(1, 0);
  if (size < 20) return sums;
  TOVDBDigest signature{};
  f.ReadAt(size - 16, signature.data(), 16, false);
  if (signature != ChecksumSignature()) {
    f.Seek(0, at);
    return sums;
  }
  int32_t count = 0;
  f.ReadAt(size - 20, &count, 4, false);
  if (count < 0 || int64_t{count} * 16 > size - 20 - at) RaiseInvalid(backupName);
  sums.Present = true;
  sums.EntriesEnd = size - 20 - int64_t{count} * 16;
  sums.Files.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) f.ReadAt(sums.EntriesEnd + 16 * i, sums.Files[static_cast<size_t>(i)].data(), 16, false);
  f.Seek(0, at);
  return sums;
}

void PutRemoteNames(TOVDBRemoteRequestFrame& f, const std::vector<std::string>& names) {
  PutRemoteValue<uint32_t>(f, static_cast<uint32_t>(names.size()));
  for (const std::string& n : names) f.PutString(n);
}

}  // namespace

// One file of a table being restored: where it goes, the temporary file
// its content is written to, and the name the old file waits under while
// the table's files are swapped.
struct TOVDBDatabaseManager::TBackupRestoreFile {
  std::string Target;
  std::string Temp;
  std::string Replaced;
  TOVDBDigest Digest{};  // of the content written
  bool MovedAside = false;
  bool MovedIn = false;
};

double TOVDBDatabaseManager::BackupNow() const { return backupClock_ ? backupClock_() : platform::Now(); }

std::string TOVDBDatabaseManager::BackupTimeText() const {
  return platform::FormatDateTime("ddddd tt", BackupNow(), platform::GlobalFormatSettings());
}

// ---- Remote forms ----

// The server's progress (kind 4: a name and a percentage, passed on as it
// comes) and log lines (kind 5) while it backs up or restores.
void TOVDBDatabaseManager::RemoteBackupCallback(uint16_t kind, TOVDBRemoteRequestFrame& f) {
  std::string text;
  f.GetString(text);
  if (kind == 4) {
    const uint16_t percent = GetRemoteValue<uint16_t>(f);
    if (progressHandler_) progressHandler_(progressContext_, text, percent);
  } else {
    DoLog(text);
  }
}

bool TOVDBDatabaseManager::RemoteBackupRequest(uint16_t code, const TOVDBRemoteCallFn& put) {
  bool result = false;
  RemoteCall(
      session_, code,
      [&](TOVDBRemoteRequestFrame& f) {
        PutRemoteValue<int32_t>(f, RemoteHandle);
        put(f);
      },
      [&](TOVDBRemoteRequestFrame& f) { result = GetRemoteValue<uint8_t>(f) != 0; },
      [this](uint16_t kind, TOVDBRemoteRequestFrame& f) { RemoteBackupCallback(kind, f); });
  return result;
}

// ---- Backup ----

void TOVDBDatabaseManager::BackupTableFile(TOVDBEngineFile& backup, TOVDBEngineFile& file, uint8_t level) {
  const std::string name = file.FileName;
  file.CopyToEngineFile(backup, level, session_.ProgressStepPercent(),
                        [this, &name](const std::string&, int percent) {
                          DoProgress(name, static_cast<uint16_t>(percent));
                        });
}

bool TOVDBDatabaseManager::Backup(std::string_view backupFileName, std::string_view description,
                                  bool progressWanted, bool logWanted,
                                  const std::vector<std::string>& tableNames, uint8_t compressionLevel) {
  if (session_.IsRemote()) {
    return RemoteBackupRequest(REQUEST_BACKUP, [&](TOVDBRemoteRequestFrame& f) {
      f.PutString(backupFileName);
      f.PutString(description);
      PutRemoteValue<uint8_t>(f, compressionLevel);
      PutRemoteNames(f, tableNames);
      PutRemoteValue<uint8_t>(f, progressWanted ? 1 : 0);
      PutRemoteValue<uint8_t>(f, logWanted ? 1 : 0);
    });
  }
  CommitIfActive();
  bool result = false;
  const std::string database = GetDatabaseName();
  const std::string& dataExt = Engine().Settings.TableDataExtension;
  DoLog("Backup of database " + database + " started at " + BackupTimeText());
  bool locked = false, created = false;
  TOVDBEngineFile backup;
  std::string path;
  try {
    path = ConfineClientFilePath(session_, this, backupFileName, TOVDBClientFileUse::WriteBackup);
    lockManager_->TransLockAll();
    locked = true;
    backup.FileName = path;
    backup.Exclusive = true;
    backup.CreateFile();
    created = true;
    DoLog("Backup file " + std::string(backupFileName) + " created");

    backup.Write(Engine().SignatureDigest().data(), 16);
    WriteInt64(backup, kBackupEngineVersion);
    const double now = BackupNow();
    int64_t nowBits;
    std::memcpy(&nowBits, &now, 8);
    WriteInt64(backup, nowBits);
    backup.WriteShortString(description);
    WriteInt32(backup, static_cast<int32_t>(tableNames.size()));
    for (const std::string& t : tableNames) backup.WriteShortString(TableFileName(t, dataExt));
    std::vector<TOVDBDigest> sums;

    for (const std::string& t : tableNames) {
      const std::string name = TableFileName(t, dataExt);
      DoLog("Starting backup of table " + name);
      TOVDBTableManager* table = OpenTable(t, t, true, false, false, false, false);
      try {
        TOVDBDataFile& data = table->DataFile();
        backup.WriteShortString(BackupFileNamePart(data.FileName));
        WriteInt32(backup, data.BlobFieldCount());
        const int64_t dataSize = data.GetFileSize();
        WriteInt64(backup, dataSize);
        DoLog("Backing up table " + name + " (data) " + std::to_string(dataSize) + " bytes");
        BackupTableFile(backup, data, compressionLevel);
        sums.push_back(FileDigest(data, dataSize));

        TOVDBIndexFile& index = table->IndexFile();
        backup.WriteShortString(BackupFileNamePart(index.FileName));
        const int64_t indexSize = index.GetFileSize();
        WriteInt64(backup, indexSize);
        DoLog("Backing up table " + name + " (index) " + std::to_string(indexSize) + " bytes");
        BackupTableFile(backup, index, compressionLevel);
        sums.push_back(FileDigest(index, indexSize));

        if (data.BlobFieldCount() > 0) {
          TOVDBBlobFile& blob = table->BlobFile();
          backup.WriteShortString(BackupFileNamePart(blob.FileName));
          const int64_t blobSize = blob.GetFileSize();
          WriteInt64(backup, blobSize);
          DoLog("Backing up table " + name + " (BLOBs) " + std::to_string(blobSize) + " bytes");
          BackupTableFile(backup, blob, compressionLevel);
          sums.push_back(FileDigest(blob, blobSize));
        }
      } catch (...) {
        try {
          CloseTable(table, false, false);
        } catch (...) {
          // The first error is the one reported.
        }
        throw;
      }
      CloseTable(table, false, false);
      DoLog("Backup of table " + name + " completed");
    }

    for (const TOVDBDigest& d : sums) backup.Write(d.data(), 16);
    WriteInt32(backup, static_cast<int32_t>(sums.size()));
    backup.Write(ChecksumSignature().data(), 16);

    // A backup reported as made survives a power loss.
    if (!backup.File()->Flush(backup.Handle())) backup.Raise(OVDB_WRITEERR);
    backup.Close();
    if (!SyncDirectoryOf(path)) backup.Raise(OVDB_WRITEERR);
    DoLog("Backup of database " + database + " completed at " + BackupTimeText());
    result = true;
  } catch (const std::exception& e) {
    try {
      if (backup.Opened()) backup.Close();
      if (created) Engine().Files().DeleteFile(path, false);
    } catch (...) {
    }
    DoLog("Error during backup of database " + database + " - " + e.what());
  }
  if (locked) {
    try {
      lockManager_->TransUnlockAll();
    } catch (...) {
    }
  }
  return result;
}

// ---- Backup information ----

bool TOVDBDatabaseManager::GetBackupInfo(std::string_view backupFileName, std::string& description,
                                         double& backupTime, std::vector<std::string>& tableNames) {
  tableNames.clear();
  if (session_.IsRemote()) {
    bool result = false;
    RemoteCall(
        session_, REQUEST_BACKUPINFO,
        [&](TOVDBRemoteRequestFrame& f) {
          PutRemoteValue<int32_t>(f, RemoteHandle);
          f.PutString(backupFileName);
        },
        [&](TOVDBRemoteRequestFrame& f) {
          result = GetRemoteValue<uint8_t>(f) != 0;
          f.GetString(description);
          backupTime = GetRemoteValue<double>(f);
          const uint32_t count = GetRemoteValue<uint32_t>(f);
          // Each name is a block of at least its length: a count the reply
          // cannot hold fails on the first missing block, not on a reserve.
          for (uint32_t i = 0; i < count; ++i) {
            std::string name;
            f.GetString(name);
            tableNames.push_back(std::move(name));
          }
        });
    return result;
  }
  try {
    TOVDBEngineFile backup;
    backup.FileName = ConfineClientFilePath(session_, this, backupFileName, TOVDBClientFileUse::ReadBackup);
    backup.Exclusive = true;
    backup.Open();
    TBackupHeader header;
    ReadBackupHeader(backup, backupFileName, header);
    description = std::move(header.Description);
    backupTime = header.Time;
    tableNames = std::move(header.Names);
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Restore ----

void TOVDBDatabaseManager::RestoreTableFile(TOVDBEngineFile& backup, TBackupRestoreFile& file, int64_t size) {
  TOVDBFileRegistry& files = Engine().Files();
  file.Temp = files.MakeTempFileName(AddTrailingPathDelimiter(directory_), kRestoreExtension, inMemory_);
  if (file.Temp.empty()) Raise(OVDB_OSEACCES, BackupFileNamePart(file.Target));
  TOVDBEngineFile out;
  out.InMemory = inMemory_;
  out.FileName = file.Temp;
  out.Exclusive = true;
  out.CreateFile();  // replaces the claim of the name
  const std::string& target = file.Target;
  out.CopyFromEngineFile(backup, session_.ProgressStepPercent(),
                         [this, &target](const std::string&, int percent) {
                           DoProgress(target, static_cast<uint16_t>(percent));
                         },
                         size);
  if (out.GetFileSize() != size) out.Raise(OVDB_WRITEERR);
  file.Digest = FileDigest(out, size);
  if (!inMemory_ && !out.File()->Flush(out.Handle())) out.Raise(OVDB_WRITEERR);
  out.Close();
}

void TOVDBDatabaseManager::SwapInRestoredFiles(std::vector<TBackupRestoreFile>& list) {
  TOVDBFileRegistry& files = Engine().Files();
  const std::string dir = AddTrailingPathDelimiter(directory_);
  const auto check = [&](int32_t rc, const std::string& name) {
    if (rc < 0) Raise(static_cast<uint16_t>(-rc), BackupFileNamePart(name));
  };
  try {
    for (TBackupRestoreFile& f : list) {
      if (!files.FileExists(f.Target, inMemory_)) continue;
      f.Replaced = files.MakeTempFileName(dir, kReplacedExtension, inMemory_);
      if (f.Replaced.empty()) Raise(OVDB_OSEACCES, BackupFileNamePart(f.Target));
      check(files.DeleteFile(f.Replaced, inMemory_), f.Replaced);  // the claim makes way for the old file
      check(files.RenameFile(f.Target, inMemory_, f.Replaced), f.Target);
      f.MovedAside = true;
    }
    for (TBackupRestoreFile& f : list) {
      check(files.RenameFile(f.Temp, inMemory_, f.Target), f.Target);
      f.MovedIn = true;
    }
  } catch (...) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->MovedIn && files.RenameFile(it->Target, inMemory_, it->Temp) == 0) it->MovedIn = false;
      if (it->MovedAside && files.RenameFile(it->Replaced, inMemory_, it->Target) == 0) it->MovedAside = false;
    }
    throw;
  }
  for (TBackupRestoreFile& f : list)
    if (f.MovedAside) files.DeleteFile(f.Replaced, inMemory_);
  if (!inMemory_ && !SyncDirectoryOf(list.front().Target))
    Raise(OVDB_WRITEERR, BackupFileNamePart(list.front().Target));
}

void TOVDBDatabaseManager::RestoreTableFiles(TOVDBEngineFile& backup, std::string_view requested,
                                             int32_t blobFields, int64_t dataSize,
                                             std::vector<TBackupRestoreFile>& list) {
  const TOVDBEngineSettings& s = Engine().Settings;
  const std::string name = TableFileName(requested, s.TableDataExtension);
  const std::string key = TableKey(requested, false);
  if (key.empty() || key == "." || key == ".." ||
      std::any_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 32; }))
    Raise(OVDB_OSEACCES, requested);
  DoLog("Starting restore of table " + name);
  const std::string base = AddTrailingPathDelimiter(directory_) + key;
  list.resize(blobFields > 0 ? 3 : 2);
  list[0].Target = base + s.TableDataExtension;
  list[1].Target = base + s.TableIndexExtension;
  if (blobFields > 0) list[2].Target = base + s.TableBlobExtension;
  DoLog("Restoring table " + name + " (data) " + std::to_string(dataSize) + " bytes");
  RestoreTableFile(backup, list[0], dataSize);
  SkipStoredName(backup);  // stored names never name a file written here
  const int64_t indexSize = ReadFileSize(backup, backup.FileName);
  DoLog("Restoring table " + name + " (indexes) " + std::to_string(indexSize) + " bytes");
  RestoreTableFile(backup, list[1], indexSize);
  if (blobFields > 0) {
    SkipStoredName(backup);
    const int64_t blobSize = ReadFileSize(backup, backup.FileName);
    DoLog("Restoring table " + name + " (BLOBs) " + std::to_string(blobSize) + " bytes");
    RestoreTableFile(backup, list[2], blobSize);
  }
}

void TOVDBDatabaseManager::SkipTableFiles(TOVDBEngineFile& backup, int32_t blobFields, int64_t dataSize) {
  backup.SkipCopy(backup, dataSize);
  SkipStoredName(backup);
  backup.SkipCopy(backup, ReadFileSize(backup, backup.FileName));
  if (blobFields > 0) {
    SkipStoredName(backup);
    backup.SkipCopy(backup, ReadFileSize(backup, backup.FileName));
  }
}

bool TOVDBDatabaseManager::Restore(std::string_view backupFileName, const std::vector<std::string>& tableNames,
                                   bool progressWanted, bool logWanted) {
  if (session_.IsRemote()) {
    return RemoteBackupRequest(REQUEST_RESTORE, [&](TOVDBRemoteRequestFrame& f) {
      f.PutString(backupFileName);
      PutRemoteNames(f, tableNames);
      PutRemoteValue<uint8_t>(f, progressWanted ? 1 : 0);
      PutRemoteValue<uint8_t>(f, logWanted ? 1 : 0);
    });
  }
  CommitIfActive();
  bool result = false;
  const std::string database = GetDatabaseName();
  const std::string& dataExt = Engine().Settings.TableDataExtension;
  DoLog("Restore of database " + database + " started at " + BackupTimeText());
  bool transLocked = false, writeLocked = false;
  TOVDBEngineFile backup;
  try {
    const std::string path = ConfineClientFilePath(session_, this, backupFileName, TOVDBClientFileUse::ReadBackup);
    CheckWritable(database);
    lockManager_->TransLockAll();
    transLocked = true;
    backup.FileName = path;
    backup.Exclusive = true;
    backup.Open();
    DoLog("Backup file " + std::string(backupFileName) + " read");
    lockManager_->WriteLockAll();
    writeLocked = true;
    TBackupHeader header;
    ReadBackupHeader(backup, backupFileName, header);
    const TBackupChecksums sums = ReadChecksums(backup, backupFileName);
    struct TPrepared {
      std::string Requested;
      std::vector<TBackupRestoreFile> Files;
    };
    std::vector<TPrepared> prepared;
    try {
      size_t fileIndex = 0;
      for (size_t i = 0; i < header.Names.size(); ++i) {
        std::string dataName;
        backup.ReadShortString(dataName, false);
        const int32_t blobFields = ReadInt32(backup);
        if (blobFields < 0) RaiseInvalid(backupFileName);
        const int64_t dataSize = ReadFileSize(backup, backupFileName);
        const std::string stored = TableFileName(dataName, dataExt);
        const auto match = std::find_if(tableNames.begin(), tableNames.end(), [&](const std::string& t) {
          return CompareTextIgnoreCase(TableFileName(t, dataExt), stored) == 0;
        });
        const size_t fileCount = blobFields > 0 ? 3 : 2;
        if (match != tableNames.end()) {
          prepared.push_back({*match, {}});
          RestoreTableFiles(backup, *match, blobFields, dataSize, prepared.back().Files);
          for (size_t k = 0; sums.Present && k < fileCount; ++k) {
            if (fileIndex + k < sums.Files.size() && prepared.back().Files[k].Digest == sums.Files[fileIndex + k])
              continue;
            DoLog("Table " + TableFileName(*match, dataExt) + " in backup file " + std::string(backupFileName) +
                  " does not match its checksum");
            RaiseInvalid(backupFileName);
          }
        } else {
          SkipTableFiles(backup, blobFields, dataSize);
        }
        fileIndex += fileCount;
      }
      if (sums.Present && (fileIndex != sums.Files.size() || backup.Seek(1, 0) != sums.EntriesEnd))
        RaiseInvalid(backupFileName);
      bool missing = false;
      for (const std::string& t : tableNames) {
        const std::string name = TableFileName(t, dataExt);
        if (std::any_of(prepared.begin(), prepared.end(), [&](const TPrepared& p) {
              return CompareTextIgnoreCase(TableFileName(p.Requested, dataExt), name) == 0;
            }))
          continue;
        DoLog("Table " + name + " not found in backup file " + std::string(backupFileName));
        missing = true;
      }
      if (missing) Engine().RaiseError(OVDB_OSENOENT, backupFileName);
      // Every table is whole and checked: only now are files replaced.
      for (TPrepared& p : prepared) {
        // Files this database only keeps open close first, as for rename
        // and delete; a table a cursor holds is refused.
        if (TOVDBTableManager* t = FindTable(p.Requested)) {
          CloseForRenameOrDelete(t);
          RemoveAndFree(t);
        }
        SwapInRestoredFiles(p.Files);
        // The table's journal speaks of the files just replaced; nobody holds
        // them (the renames above would have been refused).
        if (!inMemory_) {
          const std::string journal =
              AddTrailingPathDelimiter(directory_) + TableFileName(p.Requested, dataExt) + kTableJournalExtension;
          if (Engine().Files().FileExists(journal, false)) Engine().Files().DeleteFile(journal, false);
        }
        DoLog("Restore of table " + TableFileName(p.Requested, dataExt) + " completed");
      }
    } catch (...) {
      for (const TPrepared& p : prepared)
        for (const TBackupRestoreFile& f : p.Files)
          if (!f.Temp.empty() && !f.MovedIn) Engine().Files().DeleteFile(f.Temp, inMemory_);
      throw;
    }
    writeLocked = false;
    lockManager_->WriteUnlockAll();
    backup.Close();
    DoLog("Restore of database " + database + " completed at " + BackupTimeText());
    result = true;
  } catch (const std::exception& e) {
    DoLog("Error during restore of database " + database + " - " + e.what());
  }
  try {
    if (writeLocked) lockManager_->WriteUnlockAll();
  } catch (...) {
  }
  try {
    if (backup.Opened()) backup.Close();
  } catch (...) {
  }
  try {
    if (transLocked) lockManager_->TransUnlockAll();
  } catch (...) {
  }
  return result;
}

}  // namespace ov::dbengine
