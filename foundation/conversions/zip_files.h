// Zip archives of one file each, as the job blobs and the blob backups keep
// them (libzip).
//
// A file goes in under its own name without folder, deflated at level 4.
// Unpacking never goes by a stored name: the first entry is streamed into the
// file the caller names, whatever the entry is called, through a temporary
// file beside it; an entry above kMaxUnzipBytes is refused. Archives come
// from network clients and the database: every read is checked.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ov::foundation {

inline constexpr uint64_t kMaxUnzipBytes = uint64_t{1} << 30;

// An archive that cannot be read, or an entry that is refused.
class EZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Entries of the archive; 0 when it is missing or no archive.
int ZipEntryCount(const std::string& zipFile);

// Adds `file` under its own name (deflate level 4) to `zipFile`: a new
// archive with `fresh`, else the existing one with an entry of the same name
// replaced. Returns the files added (0 or 1); `error` says why none was.
int ZipOneFile(const std::string& file, const std::string& zipFile, bool fresh, std::string& error);

// A new archive holding the file alone: an existing zipFile is deleted first.
// True when exactly one entry is in it; false with "Zip Count 0" when nothing
// was added, "Zip File %s not found" when the archive is missing afterwards.
bool ZipFile(const std::string& file, const std::string& zipFile, std::string& error);

// Writes the first entry of the archive to targetFile, replacing it. False
// for a missing archive or one without entries; raises EZipError for a
// damaged archive or an entry above the size cap (targetFile is then left as
// it was), and "UnzipFile: CopyFile Failed %s" when the target cannot be
// written.
bool UnzipFile(const std::string& zipFile, const std::string& targetFile);

}  // namespace ov::foundation
