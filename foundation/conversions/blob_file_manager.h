// Backups of the blob files of the fax rows: one zip per file in a fixed
// folder tree below the data folder, named after the fax's date and time.
//
// An object serves one operation of one thread: the caller sets the base
// folder, the blob type and the key, then backs up a file or deletes the
// backups of the listed keys. Two writers of one zip, in this process or
// another, are kept apart by a lock on the backup folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date_time.h"

namespace ov::foundation {

class TBlobFileManager {
 public:
  enum class BlobType { None, RfOvx, RfLog, RfReceipt, FsOvx, FsLog, FsReceipt };
  enum class BlobKind { None, Image, Receipt, Log };

  TBlobFileManager() = default;
  ~TBlobFileManager() { ClearList(); }
  TBlobFileManager(const TBlobFileManager&) = delete;
  TBlobFileManager& operator=(const TBlobFileManager&) = delete;

  std::string BaseFolder;         // normally the data folder
  bool Enabled = false;           // set before use by the backup routine
  platform::TDateTime Key = 0;    // the fax's date and time
  std::vector<std::unique_ptr<platform::TDateTime>> KeyList;  // keys to delete

  // Selects the folder by the column name (case ignored); raises
  // std::runtime_error "Invalid BlobFileType" for a name outside the six.
  void SetBlobType(std::string_view columnName);
  BlobType Type() const { return type_; }
  BlobKind Kind() const { return kind_; }
  const std::string& ColumnName() const { return columnName_; }
  // The type's folder below the base folder, with a trailing "/".
  std::string BackupFolder() const;
  // "BLOBFILE-yyyy-mm-dd-hh-mm-ss-zzz.zip" of a key.
  static std::string BackupFileName(platform::TDateTime key);

  // Copies the file into the type's folder (made when missing), zips it there
  // into the key's zip (an entry of the same name replaced), removes the copy
  // and makes the zip read-only. True when one file was zipped; false with
  // "File Copy failed" when the copy fails, or the zip error.
  bool BackupFile(const std::string& sourceFile, std::string& error);
  // Deletes the zip of every listed key in the three folders of one
  // direction; missing files are skipped.
  void DeleteBackupFiles(bool incoming);
  void ClearList() { KeyList.clear(); }

 private:
  BlobType type_ = BlobType::None;
  BlobKind kind_ = BlobKind::None;
  std::string columnName_;
};

}  // namespace ov::foundation
