// Paths, folders and files.
//
// Paths join with the platform separator "/" (`IncludeBackslash` keeps its
// name: every subsystem joins folder and file names with it). The special
// folders end with the separator, as the Windows ones do. None of the folder
// and file routines raises for a missing folder or file: a folder that cannot
// be listed gives nothing, a delete or attribute change that fails is skipped.
// The read-only attribute is the write permission: set means no write bits;
// clearing it gives write to the owner, and to the group where the group may
// read (never to others). Names are Windows-1252 texts, as everywhere in the
// server; they become UTF-8 at the file system, and listed names come back
// as Windows-1252, the same way the TIFF and PDF routines name their files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/texts/definitions.h"

namespace ov::foundation {

// The path with a "/" added when it does not end with one ("" gives "/").
std::string IncludeBackslash(std::string_view path);
// The path without a trailing "/".
std::string ExcludeBackslash(std::string_view path);
// The base followed by "/" and each non-empty part, in order.
std::string BuildPath(std::string_view base, const std::vector<std::string_view>& parts);

// $OV_ROOT/faxserver3/Data, the default of General "Data Path".
std::string GetDefaultDataPath();
// The user's temporary folder, with a trailing "/".
std::string GetTempFolder();
// The user's local application data folder, with a trailing "/".
std::string GetLocalAppDataFolder();

// A private folder (mode 0700) in the temporary folder, named from `prefix`
// and six random characters, that goes with the files named through File()
// when the object does. ok() is false when it could not be made.
class TPrivateTempFolder {
 public:
  explicit TPrivateTempFolder(std::string_view prefix);
  ~TPrivateTempFolder();
  TPrivateTempFolder(const TPrivateTempFolder&) = delete;
  TPrivateTempFolder& operator=(const TPrivateTempFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  // The name in the folder; the file is deleted with the folder.
  std::string File(const std::string& name);

 private:
  std::string path_;
  std::vector<std::string> files_;
};

bool FolderExists(std::string_view path);
// True for an existing regular file.
bool FileExists(std::string_view file);
// The name with its extension (after the last "." of the last part) replaced
// by `ext` ("." included), or `ext` added when it has none.
std::string ChangeFileExt(std::string_view file, std::string_view ext);
// Creates the folder with its missing parents; false for "" or on failure.
bool SafeForceDirectories(std::string_view path);
void DeleteFileIfExists(std::string_view file);
// Size of the first file matching the path or mask ("*" and "?" in the last
// part, without regard to case); 0 when none matches.
int64_t FileSizeOf(std::string_view pathOrMask);
// Count and total size of the files (not folders) directly in the folder.
void FolderFileStats(std::string_view folder, int& count, double& size);
// Appends the files (not folders) of the folder that match the mask, each
// with "folder/" in front when withPath.
void ListFiles(StringList& list, std::string_view folder, std::string_view mask, bool withPath);
void ListSubfolders(StringList& list, std::string_view folder);
// Deletes every file of the folder, read-only ones too; sub-folders stay.
void EmptyFolder(std::string_view folder);
void SetFileReadOnly(std::string_view file);
void ClearFileReadOnly(std::string_view file);
void ClearReadOnlyIfExists(std::string_view file);
// Clears the read-only attribute of every sub-folder at every depth; files
// are not touched.
void ClearFolderTreeReadOnly(std::string_view folder);
// Clears it on the table files ("*.ovdata", "*.ovidx", "*.ovblb") of the folder.
void ClearTableFilesReadOnly(std::string_view folder);

// True when `name` matches the mask: "*" any run, "?" one character, case
// ignored; "*.*" and "*" match every name.
bool MatchesFileMask(std::string_view name, std::string_view mask);

}  // namespace ov::foundation
