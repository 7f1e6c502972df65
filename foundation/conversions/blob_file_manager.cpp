/*
 * Keeps zipped copies of fax blob files in a folder per database column and removes them again by
 * key. A static table ties each column name to a type, a kind and a subfolder; SetBlobType stores
 * the first two, and BackupFolder uses the stored type to find the subfolder. BackupFile therefore
 * needs the base folder, type and key set beforehand, while DeleteBackupFiles sets the type itself
 * and needs only the base folder and the key list. Both build the zip name from the key alone, so
 * a backup is found again without any index.
 */
#include "foundation/conversions/blob_file_manager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "foundation/conversions/zip_files.h"
#include "foundation/utils/path_utils.h"
#include "platform/format.h"
#include "platform/text.h"

namespace ov::foundation {
namespace {

struct BlobColumn {
  std::string_view column;
  TBlobFileManager::BlobType type;
  TBlobFileManager::BlobKind kind;
  std::string_view folder;
};
using Type = TBlobFileManager::BlobType;
using Kind = TBlobFileManager::BlobKind;
// SetBlobType searches this table by column and BackupFolder by type, so each type may occur only
// once. Changing a folder here makes backups already stored under the old one unreachable for
// DeleteBackupFiles.
constexpr std::array<BlobColumn, 6> kColumns{{
    {"RF_OVXBLOB", Type::RfOvx, Kind::Image, "BLOBS_INCOMING/OVX"},
    {"RF_LOG", Type::RfLog, Kind::Log, "BLOBS_INCOMING/LOG"},
    {"RF_RECEIPTBLOB", Type::RfReceipt, Kind::Receipt, "BLOBS_INCOMING/RCT"},
    {"FS_OVXBLOB", Type::FsOvx, Kind::Image, "BLOBS_OUTGOING/OVX"},
    {"FS_LOG", Type::FsLog, Kind::Log, "BLOBS_OUTGOING/LOG"},
    {"FS_RECEIPTBLOB", Type::FsReceipt, Kind::Receipt, "BLOBS_OUTGOING/RCT"},
}};

// An exclusive lock on the folder for as long as the object lives.
class FolderLock {
 public:
  // The lock belongs to this opening of the folder, so two objects exclude each other even within
  // one process. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and
  // holding the lock longer. The constructor blocks until the lock is free.
  explicit FolderLock(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

}  // namespace

void TBlobFileManager::SetBlobType(std::string_view columnName) {
  columnName_ = std::string(columnName);
  for (const BlobColumn& c : kColumns)
    if (platform::SameTextCp1252(c.column, columnName)) {
      type_ = c.type;
      kind_ = c.kind;
      return;
    }
  // An unknown name also clears the earlier selection, so a caller that catches the exception does
  // not go on with the previous column's type.
  type_ = Type::None;
  kind_ = Kind::None;
  throw std::runtime_error("Invalid BlobFileType");
}

std::string TBlobFileManager::BackupFolder() const {
  for (const BlobColumn& c : kColumns)
    if (c.type == type_) return IncludeBackslash(IncludeBackslash(BaseFolder) + std::string(c.folder));
  // Reached with type None: the base folder itself is the answer.
  return IncludeBackslash(BaseFolder);
}

std::string TBlobFileManager::BackupFileName(platform::TDateTime key) {
  return "BLOBFILE-" + platform::FormatDateTime("yyyy-mm-dd-hh-mm-ss-zzz", key) + ".zip";
}

bool TBlobFileManager::BackupFile(const std::string& sourceFile, std::string& error) {
  error.clear();
  const std::string folder = BackupFolder();
  if (!SafeForceDirectories(folder)) throw std::runtime_error("Unable to create " + folder);
  const size_t slash = sourceFile.rfind('/');
  const std::string copy = folder + (slash == std::string::npos ? sourceFile : sourceFile.substr(slash + 1));
  const std::string zip = folder + BackupFileName(Key);
  // The folder must exist before it can be opened for locking, hence the creation above. The lock
  // is held until return, covering the temporary copy, the zip update and the change of its
  // attributes.
  FolderLock lock(ExcludeBackslash(folder));
  std::error_code ec;
  if (!std::filesystem::copy_file(sourceFile, copy, std::filesystem::copy_options::overwrite_existing, ec)) {
    error = "File Copy failed";
    return false;
  }
  // A zip left by an earlier backup with the same key is read-only and has to be writable before
  // an entry can be added or replaced.
  ClearReadOnlyIfExists(zip);
  const int added = ZipOneFile(copy, zip, false, error);
  ::unlink(copy.c_str());
  struct stat st {};
  // Also done after a failed zip step if the file exists, so that an earlier backup made writable
  // above gets its protection back.
  if (::stat(zip.c_str(), &st) == 0) SetFileReadOnly(zip);
  return added == 1;
}

void TBlobFileManager::DeleteBackupFiles(bool incoming) {
  static constexpr std::array<std::string_view, 3> kIncoming{"RF_OVXBLOB", "RF_LOG", "RF_RECEIPTBLOB"};
  static constexpr std::array<std::string_view, 3> kOutgoing{"FS_OVXBLOB", "FS_LOG", "FS_RECEIPTBLOB"};
  for (std::string_view column : incoming ? kIncoming : kOutgoing) {
    // This overwrites the object's type and column name; after the call they stay at the last
    // column of the chosen direction.
    SetBlobType(column);
    const std::string folder = BackupFolder();
    for (const auto& key : KeyList) {
      if (!key) continue;
      const std::string zip = folder + BackupFileName(*key);
      struct stat st {};
      if (::stat(zip.c_str(), &st) != 0) continue;
      ClearFileReadOnly(zip);
      ::unlink(zip.c_str());
    }
  }
}

}  // namespace ov::foundation
