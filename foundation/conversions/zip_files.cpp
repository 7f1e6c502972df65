/*
 * Packs single files into zip archives and unpacks the first entry of one, using libzip. ZipFile
 * deletes the old archive, has ZipOneFile write a new one and then reopens it to count its
 * entries, so success rests on what is on disk. UnzipFile streams into a temporary file and
 * renames it over the target as the last step, so a failure before that leaves the target as it
 * was. Reading goes through an owning pointer; writing handles the raw archive itself, because
 * closing it is what saves it.
 */
#include "foundation/conversions/zip_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/utils/path_utils.h"
#include "platform/file_io.h"

namespace ov::foundation {
namespace {

constexpr zip_uint32_t kZipLevel = 4;

// zip_discard drops the archive without writing anything, which suits the read-only handles held
// this way.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

std::string BaseName(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? file : file.substr(slash + 1);
}

// Returns an empty pointer on failure. There is no archive object to ask for a message then, so it
// is built from the error code.
ZipPtr OpenForReading(const std::string& zipFile, std::string* error) {
  int code = 0;
  zip_t* z = zip_open(zipFile.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr && error != nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    *error = zip_error_strerror(&e);
    zip_error_fini(&e);
  }
  return ZipPtr(z);
}

}  // namespace

int ZipEntryCount(const std::string& zipFile) {
  if (!FileExists(zipFile)) return 0;
  ZipPtr z = OpenForReading(zipFile, nullptr);
  if (!z) return 0;
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  // An error counts as no entries, and a 64-bit count too large for int is capped.
  return n < 0 ? 0 : n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
}

int ZipOneFile(const std::string& file, const std::string& zipFile, bool fresh, std::string& error) {
  if (!FileExists(file)) {
    error = "File " + file + " does not exist";
    return 0;
  }
  int code = 0;
  zip_t* z = zip_open(zipFile.c_str(), ZIP_CREATE | (fresh ? ZIP_TRUNCATE : 0), &code);
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    error = zip_error_strerror(&e);
    zip_error_fini(&e);
    return 0;
  }
  zip_source_t* source = zip_source_file(z, file.c_str(), 0, -1);
  zip_int64_t index = -1;
  if (source != nullptr) {
    // On success the archive takes over the source; on failure it is still ours and has to be
    // freed.
    index = zip_file_add(z, BaseName(file).c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS);
    if (index < 0) zip_source_free(source);
  }
  // The order matters: zip_close reads the file and writes the archive, so it comes last. When it
  // succeeds it also frees the handle; when any step fails the handle is still valid for the
  // message and the discard below.
  if (index < 0 || zip_set_file_compression(z, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, kZipLevel) != 0 ||
      zip_close(z) != 0) {
    error = zip_strerror(z);
    zip_discard(z);
    return 0;
  }
  return 1;
}

bool ZipFile(const std::string& file, const std::string& zipFile, std::string& error) {
  error.clear();
  ::unlink(zipFile.c_str());
  std::string zipError;
  if (ZipOneFile(file, zipFile, true, zipError) == 0) {
    // The caller gets this fixed text; the detailed reason in zipError is not passed on.
    error = "Zip Count 0";
    return false;
  }
  if (!FileExists(zipFile)) {
    error = "Zip File " + zipFile + " not found";
    return false;
  }
  return ZipEntryCount(zipFile) == 1;
}

bool UnzipFile(const std::string& zipFile, const std::string& targetFile) {
  if (!FileExists(zipFile)) return false;
  std::string error;
  ZipPtr z = OpenForReading(zipFile, &error);
  if (!z) throw EZipError("UnzipFile: " + zipFile + ": " + error);
  if (zip_get_num_entries(z.get(), 0) <= 0) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z.get(), 0, 0, &st) != 0) throw EZipError("UnzipFile: " + std::string(zip_strerror(z.get())));
  // Refuses early when the archive states a size above the cap; the read loop counts for itself as
  // well, since the stated size may be absent or wrong.
  if ((st.valid & ZIP_STAT_SIZE) != 0 && st.size > kMaxUnzipBytes)
    throw EZipError("UnzipFile: the entry of " + zipFile + " is too large");
  zip_file_t* entry = zip_fopen_index(z.get(), 0, 0);
  if (entry == nullptr) throw EZipError("UnzipFile: " + std::string(zip_strerror(z.get())));
  // Declared after `z`, so the entry is closed before its archive is discarded.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entryGuard(entry, zip_fclose);

  const size_t slash = targetFile.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : targetFile.substr(0, slash);
  // Placed in the target's own folder, so that the rename stays within one file system and
  // replaces the target in one step.
  std::string temp = folder + "/." + BaseName(targetFile) + ".XXXXXX";
  // mkstemp writes the chosen name back into `temp` and creates the file for its owner only, which
  // is why the mode is set afterwards.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw EZipError(std::string("UnzipFile: CopyFile Failed ") + std::strerror(errno));
  // Cleans up on every throw below; a descriptor of -1 or an empty name means that part is already
  // done.
  struct Temp {
    std::string name;
    int fd;
    ~Temp() {
      if (fd >= 0) ::close(fd);
      if (!name.empty()) ::unlink(name.c_str());
    }
  } guard{temp, fd};
  ::fchmod(fd, static_cast<mode_t>(platform::NewFileMode()));
  // The size the archive states is not trusted: the count of bytes read is.
  std::vector<char> buffer(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(entry, buffer.data(), buffer.size());
    if (got < 0) throw EZipError("UnzipFile: " + std::string(zip_file_strerror(entry)));
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    if (total > kMaxUnzipBytes) throw EZipError("UnzipFile: the entry of " + zipFile + " is too large");
    const platform::IoResult w = platform::WriteFull(fd, buffer.data(), static_cast<size_t>(got));
    if (w.Count != static_cast<size_t>(got))
      throw EZipError(std::string("UnzipFile: CopyFile Failed ") + std::strerror(errno));
  }
  // The data goes to disk before the rename gives it the target's name.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    guard.fd = -1;
    throw EZipError(std::string("UnzipFile: CopyFile Failed ") + std::strerror(errno));
  }
  // Closed by now; the guard must not close the number again, as another thread may have been
  // given it.
  guard.fd = -1;
  if (::rename(temp.c_str(), targetFile.c_str()) != 0)
    throw EZipError(std::string("UnzipFile: CopyFile Failed ") + std::strerror(errno));
  // The temporary name no longer exists after the rename, so there is nothing left to unlink.
  guard.name.clear();
  return FileExists(targetFile);
}

}  // namespace ov::foundation
