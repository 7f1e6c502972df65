/*
 * Builds and converts paths, tests and creates folders, and lists, measures, deletes or unlocks
 * files. Callers' names are Windows-1252: Native turns them into UTF-8 for the file system and
 * Text turns found names back. The folder routines share Walk, which filters entries through
 * MatchesFileMask and hands them to a callback. File-system errors are mostly absorbed, showing up
 * as false, 0 or a skipped entry.
 */
#include "foundation/utils/path_utils.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/text.h"

namespace ov::foundation {
namespace fs = std::filesystem;
using platform::kPathDelim;

namespace {
// Names are Windows-1252 texts; the file system has them in UTF-8.
fs::path Native(std::string_view name) { return fs::path(platform::Cp1252ToUtf8(name)); }
std::string Text(const fs::path& name) { return platform::Utf8ToCp1252(name.string()); }
}  // namespace

// An empty path gets the delimiter too, so the result is never empty.
std::string IncludeBackslash(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.back() != kPathDelim) p += kPathDelim;
  return p;
}

// Only one delimiter is taken off: "a//" becomes "a/".
std::string ExcludeBackslash(std::string_view path) {
  std::string p(path);
  if (!p.empty() && p.back() == kPathDelim) p.pop_back();
  return p;
}

// The delimiter goes in front of each non-empty part without a look at the end of base, so base
// should come without a trailing one. "x" with "a", "" and "b" gives "x/a/b".
std::string BuildPath(std::string_view base, const std::vector<std::string_view>& parts) {
  std::string p(base);
  for (auto part : parts)
    if (!part.empty()) (p += kPathDelim) += part;
  return p;
}

std::string GetDefaultDataPath() { return platform::DefaultDataPath(); }
std::string GetTempFolder() { return IncludeBackslash(platform::TempDir()); }
std::string GetLocalAppDataFolder() { return IncludeBackslash(platform::LocalAppDataDir()); }

TPrivateTempFolder::TPrivateTempFolder(std::string_view prefix) {
  std::string templ = GetTempFolder() + std::string(prefix) + "XXXXXX";
  // mkdtemp writes the unique name over the six X characters, hence the writable buffer. On
  // failure path_ stays empty, which tells the destructor that there is nothing to remove.
  if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
}

TPrivateTempFolder::~TPrivateTempFolder() {
  if (path_.empty()) return;
  // rmdir removes only an empty folder, so the files go first. A file whose name was not obtained
  // through File is not deleted and keeps the folder alive.
  for (const std::string& f : files_) ::unlink(f.c_str());
  ::rmdir(path_.c_str());
}

// This only records the name for the clean-up; it creates nothing. A name whose file was never
// made does no harm, as its unlink simply fails.
std::string TPrivateTempFolder::File(const std::string& name) { return files_.emplace_back(path_ + "/" + name); }

bool FileExists(std::string_view file) {
  struct stat st {};
  return ::stat(Native(file).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ChangeFileExt(std::string_view file, std::string_view ext) {
  const size_t slash = file.rfind('/');
  const size_t dot = file.rfind('.');
  // A dot before the last slash belongs to a folder: "/a.b/fax" with ".tif" gives "/a.b/fax.tif".
  // Otherwise only the last extension is replaced, so "x.tar.gz" with ".zip" gives "x.tar.zip".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return std::string(file) + std::string(ext);
  return std::string(file.substr(0, dot)) + std::string(ext);
}

bool FolderExists(std::string_view path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(Native(path), ec);
}

bool SafeForceDirectories(std::string_view path) {
  if (path.empty()) return false;
  std::error_code ec;
  fs::create_directories(Native(path), ec);
  // A folder that already exists is no error for create_directories, so success is judged by the
  // error code and a final look at the path.
  return !ec && fs::is_directory(Native(path), ec);
}

void DeleteFileIfExists(std::string_view file) {
  std::error_code ec;
  // fs::remove would also delete an empty folder, so folders are ruled out first.
  if (!file.empty() && !fs::is_directory(Native(file), ec)) fs::remove(Native(file), ec);
}

bool MatchesFileMask(std::string_view name, std::string_view mask) {
  // "*.*" needs its own case: the matcher below would demand a dot and miss names such as
  // "README".
  if (mask == "*" || mask == "*.*") return true;
  // Iterative wildcard match with one back-tracking point.
  size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || platform::LowerCp1252(mask[m]) == platform::LowerCp1252(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      // Notes where the star stands and which name position it has reached; at first the star
      // covers nothing.
      starM = m++;
      starN = n;
    } else if (starM != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes behind it. For
      // "a.b.txt" and "*.txt" the first dot fits but "b" does not fit "t", so the star grows until
      // it covers "a.b".
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

namespace {

// Calls fn(entry) for every entry of the folder whose name matches the mask,
// hidden ones included, in the order the file system gives them.
template <class Fn>
void Walk(std::string_view folder, std::string_view mask, Fn fn) {
  std::error_code ec;
  // A folder that cannot be opened sets ec, and the loop then makes no call at all.
  fs::directory_iterator it(Native(folder), ec), end;
  for (; !ec && it != end; it.increment(ec))
    if (MatchesFileMask(Text(it->path().filename()), mask)) fn(*it);
}

bool IsFolder(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_directory(ec);
}

void ChangeWriteBits(const fs::path& p, bool writable) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return;
  mode_t mode = st.st_mode & 07777;
  if (writable) {
    mode |= S_IWUSR;
    // Group write is given only where the group may read: 0444 becomes 0664, but 0400 becomes
    // 0600.
    if (mode & S_IRGRP) mode |= S_IWGRP;
  } else {
    mode &= ~(S_IWUSR | S_IWGRP | S_IWOTH);
  }
  ::chmod(p.c_str(), mode);
}

}  // namespace

int64_t FileSizeOf(std::string_view pathOrMask) {
  fs::path p(pathOrMask);
  std::string mask = p.filename().string();
  std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";  // still Windows-1252
  int64_t size = 0;
  bool found = false;
  Walk(folder, mask, [&](const fs::directory_entry& e) {
    std::error_code ec;
    // Walk cannot be stopped early, so the flag makes the remaining entries pass unused. The first
    // readable file in file-system order counts; 0 means an empty file as well as no match.
    if (found || IsFolder(e)) return;
    auto s = e.file_size(ec);
    if (ec) return;
    size = static_cast<int64_t>(s);
    found = true;
  });
  return size;
}

void FolderFileStats(std::string_view folder, int& count, double& size) {
  count = 0;
  size = 0;
  Walk(folder, "*.*", [&](const fs::directory_entry& e) {
    std::error_code ec;
    if (IsFolder(e)) return;
    auto s = e.file_size(ec);
    // A file is counted even when its size cannot be read; only the sum leaves it out.
    ++count;
    if (!ec) size += static_cast<double>(s);
  });
}

void ListFiles(StringList& list, std::string_view folder, std::string_view mask, bool withPath) {
  Walk(folder, mask, [&](const fs::directory_entry& e) {
    if (IsFolder(e)) return;
    std::string name = Text(e.path().filename());
    list.push_back(withPath ? IncludeBackslash(folder) + name : name);
  });
}

void ListSubfolders(StringList& list, std::string_view folder) {
  Walk(folder, "*.*", [&](const fs::directory_entry& e) {
    if (IsFolder(e)) list.push_back(Text(e.path().filename()));
  });
}

// Subfolders and their contents stay, and a file that cannot be removed is passed over.
void EmptyFolder(std::string_view folder) {
  Walk(folder, "*.*", [&](const fs::directory_entry& e) {
    if (IsFolder(e)) return;
    ChangeWriteBits(e.path(), true);
    std::error_code ec;
    fs::remove(e.path(), ec);
  });
}

void SetFileReadOnly(std::string_view file) { ChangeWriteBits(Native(file), false); }
void ClearFileReadOnly(std::string_view file) { ChangeWriteBits(Native(file), true); }

void ClearReadOnlyIfExists(std::string_view file) {
  std::error_code ec;
  if (fs::exists(Native(file), ec)) ClearFileReadOnly(file);
}

// Changes the subfolders at every depth; files and the starting folder keep their bits. Each
// folder is made writable before the descent into it.
void ClearFolderTreeReadOnly(std::string_view folder) {
  Walk(folder, "*.*", [&](const fs::directory_entry& e) {
    if (!IsFolder(e)) return;
    ChangeWriteBits(e.path(), true);
    ClearFolderTreeReadOnly(Text(e.path()));
  });
}

// Walks the folder once per mask and does not enter subfolders.
void ClearTableFilesReadOnly(std::string_view folder) {
  for (const char* mask : {"*.ovdata", "*.ovidx", "*.ovblb"})
    Walk(folder, mask, [&](const fs::directory_entry& e) {
      if (!IsFolder(e)) ChangeWriteBits(e.path(), true);
    });
}

}  // namespace ov::foundation
