/*
 * Puts new files in the place of a table's old ones through staging names, so that copying and
 * syncing are over before a table name changes. SwapTableFiles stages, keeps, replaces and cleans
 * up the data, index and BLOB files in turn; its isStaged, isKept and replaced flags record how
 * far each file got, and the catch block works from them. SwapTableFile takes one file, given as
 * bytes, along a similar path. Both act through TFiles, which uses either the in-memory file
 * system or POSIX calls, where syncing makes a step durable before the next relies on it.
 */
#include "dbengine/cursor/table_file_swap.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/engine_file.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/tables/change_journal.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/file_io.h"

namespace ov::dbengine {

namespace {

// Appended to the full file name, so the staged file lies in the table's own directory and the
// final rename stays on one file system: a/t.dat is staged as a/t.dat.swp.
constexpr const char* kStaged = ".swp";
constexpr const char* kOld = ".old";

[[noreturn]] void Fail(uint16_t code, const std::string& name) { GetEngineManager()->RaiseError(code, name); }

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

bool ExistsOnDisk(const std::string& name) { return ::access(name.c_str(), F_OK) == 0; }

bool SyncFile(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const platform::IoResult wrote = platform::WriteFull(fd, data, size);
  return wrote.Error == 0 && wrote.Count == size;
}

// The file of a written descriptor synced and closed; it goes when Ok is
// false or either step fails.
bool CloseSynced(int fd, const std::string& name, bool ok) {
  ok = ok && ::fsync(fd) == 0;
  // close stands before the && so that the descriptor is released even after a failed write, and
  // its own error still counts.
  ok = ::close(fd) == 0 && ok;
  if (!ok) ::unlink(name.c_str());
  return ok;
}

// A synced copy of From as To (replacing To).
bool CopyFileSynced(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    const platform::IoResult got = platform::ReadFull(in, buffer.data(), buffer.size());
    ok = got.Error == 0 && WriteAll(out, buffer.data(), got.Count);
    // A block that comes back short marks the end of the file. A file of exactly 131072 bytes
    // takes a third round that reads nothing.
    if (!ok || got.Count < buffer.size()) break;
  }
  ::close(in);
  return CloseSynced(out, to, ok);
}

// A new file (none of that name may exist) of Content, synced.
bool WriteNewFileSynced(const std::string& name, const std::vector<uint8_t>& content) {
  // O_EXCL refuses a name that exists, a symbolic link included, so a leftover staging file must
  // be removed first.
  const int out = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return false;
  return CloseSynced(out, name, WriteAll(out, content.data(), content.size()));
}

// The memory file system or the disk, with the same few operations.
struct TFiles {
  bool InMemory;
  bool Exists(const std::string& name) const {
    if (!InMemory) return ExistsOnDisk(name);
    TOVDBEngineFile f;
    f.InMemory = true;
    f.FileName = name;
    return f.Exists();
  }
  void Remove(const std::string& name) const {
    if (!InMemory) {
      ::unlink(name.c_str());
      return;
    }
    TOVDBEngineFile f;
    f.InMemory = true;
    f.FileName = name;
    if (f.Exists()) f.Delete();
  }
  // Atomic replace of To on disk.
  void Move(const std::string& from, const std::string& to) const {
    if (!InMemory) {
      if (std::rename(from.c_str(), to.c_str()) != 0) Fail(OVDB_WRITEERR, to);
      return;
    }
    Remove(to);
    TOVDBEngineFile f;
    f.InMemory = true;
    f.FileName = from;
    f.Rename(to);
  }
  // From into To's place from another directory: renamed, or copied when
  // it lies on another file system.
  void Bring(const std::string& from, const std::string& to) const {
    if (InMemory) return Move(from, to);
    if (std::rename(from.c_str(), to.c_str()) == 0) {
      // The rename moves only the name, so the content is flushed here; the copy below syncs its
      // own output.
      if (!SyncFile(to)) Fail(OVDB_WRITEERR, to);
      return;
    }
    // errno is still that of the rename. Only EXDEV, another file system, leads to a copy, and the
    // source goes after that copy is synced.
    if (errno != EXDEV || !CopyFileSynced(from, to)) Fail(OVDB_WRITEERR, to);
    ::unlink(from.c_str());
  }
  // A new file of Content; on disk synced.
  void Write(const std::string& name, const std::vector<uint8_t>& content) const {
    if (!InMemory) {
      if (!WriteNewFileSynced(name, content)) Fail(OVDB_WRITEERR, name);
      return;
    }
    TOVDBEngineFile f;
    f.InMemory = true;
    f.FileName = name;
    f.Exclusive = true;
    f.CreateNew = true;
    f.CreateFile();
    constexpr size_t kChunk = 1 << 20;
    // The length is passed as 32 bits, hence the pieces: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
    for (size_t at = 0; at < content.size(); at += kChunk)
      f.Write(content.data() + at, static_cast<int32_t>(std::min(kChunk, content.size() - at)));
    f.Close();
  }
  // A second name for an existing file: a hard link, else a synced copy.
  void Keep(const std::string& from, const std::string& to) const {
    if (InMemory) {
      TOVDBEngineFile f;
      f.InMemory = true;
      f.FileName = from;
      Remove(to);
      f.Open();
      f.CopyToFile(to, 0, 0, {});
      f.Close();
      return;
    }
    ::unlink(to.c_str());
    // Both names now lead to the same file. A later rename over From changes only that directory
    // entry, so To goes on holding the old content.
    if (::link(from.c_str(), to.c_str()) == 0) return;
    if (!CopyFileSynced(from, to)) Fail(OVDB_WRITEERR, to);
  }
  void SyncDirectory(const std::string& anyName) const {
    if (!InMemory && !SyncDirectoryOf(anyName)) Fail(OVDB_WRITEERR, DirectoryOf(anyName));
  }
};

// This order gives the file numbers 0 to 2 passed to BeforeStep. The pointers refer into F, which
// must outlive the array.
std::array<const std::string*, 3> Members(const TOVDBTableFiles& f) { return {&f.Data, &f.Index, &f.Blob}; }

}  // namespace

TOVDBTableFiles TableFilesOf(std::string_view directory, std::string_view name, const TOVDBEngineSettings& settings,
                             TOVDBTableFileKind kind) {
  const std::string base = directory.empty() ? std::string(name) : AddTrailingPathDelimiter(std::string(directory)) +
                                                                       std::string(name);
  TOVDBTableFiles f;
  switch (kind) {
    case TOVDBTableFileKind::Table:
      f = {base + settings.TableDataExtension, base + settings.TableIndexExtension, base + settings.TableBlobExtension,
           base + kTableJournalExtension};
      break;
    case TOVDBTableFileKind::Backup:
      f = {base + settings.TableDataBackupExtension, base + settings.TableIndexBackupExtension,
           base + settings.TableBlobBackupExtension, {}};
      break;
    case TOVDBTableFileKind::Upgrade:
      f = {base + settings.TableDataUpgradeExtension, base + settings.TableIndexUpgradeExtension,
           base + settings.TableBlobUpgradeExtension, {}};
      break;
  }
  return f;
}

void RemoveTableJournal(const TOVDBTableFiles& files, bool inMemory) noexcept {
  if (files.Journal.empty() || inMemory) return;
  try {
    TOVDBEngineFile f;
    f.FileName = files.Journal;
    if (f.Exists()) f.Delete();
  } catch (...) {
    // See above.
  }
}

void SwapTableFiles(const TOVDBTableSwap& s) {
  const TFiles fs{s.InMemory};
  const auto table = Members(s.Table);
  const auto work = Members(s.Work);
  const auto backup = Members(s.Backup);
  const bool keep = !s.Backup.Data.empty();
  auto hook = [&](int step, int file) {
    if (s.BeforeStep) s.BeforeStep(step, file);
  };
  // Which of the three the new set has, and which the old one.
  std::array<bool, 3> present{}, old{};
  std::array<std::string, 3> staged, second;
  for (int i = 0; i < 3; ++i) {
    present[i] = !work[i]->empty() && fs.Exists(*work[i]);
    old[i] = !table[i]->empty() && fs.Exists(*table[i]);
    staged[i] = *table[i] + kStaged;
    second[i] = keep ? *backup[i] : *table[i] + kOld;
  }
  // Data and index must both be there; a BLOB file may be missing. Nothing has been touched yet,
  // so this needs no rollback.
  if (!present[0] || !present[1]) Fail(OVDB_OSENOENT, s.Work.Data);
  // Each flag is set only after its step has succeeded. If the index rename fails in step 3 of a
  // full set, replaced is {true, false, false} and isStaged {false, true, true}: the data file is
  // put back and two staged files are removed.
  std::array<bool, 3> isStaged{}, isKept{}, replaced{};
  try {
    for (int i = 0; i < 3; ++i) {
      if (!present[i]) continue;
      hook(1, i);
      fs.Bring(*work[i], staged[i]);
      isStaged[i] = true;
    }
    fs.SyncDirectory(s.Table.Data);
    for (int i = 0; i < 3; ++i) {
      if (!old[i]) continue;
      hook(2, i);
      fs.Keep(*table[i], second[i]);
      isKept[i] = true;
    }
    // The second names must be on disk before a table name is replaced, since afterwards the old
    // content is reachable only through them.
    fs.SyncDirectory(s.Table.Data);
    for (int i = 0; i < 3; ++i) {
      hook(3, i);
      if (present[i]) {
        fs.Move(staged[i], *table[i]);
        isStaged[i] = false;
      } else if (old[i]) {
        // The new set has no such file: the old one must not stay beside it.
        fs.Remove(*table[i]);
      }
      replaced[i] = true;
    }
    fs.SyncDirectory(s.Table.Data);
  } catch (...) {
    try {
      for (int i = 0; i < 3; ++i) {
        // The old file gets its table name back before its second name may go; the other order
        // would drop the last name it has. Work files already staged are deleted, not moved back.
        if (replaced[i] && isKept[i]) fs.Keep(second[i], *table[i]);
        if (isKept[i] && !keep) fs.Remove(second[i]);
        if (isStaged[i]) fs.Remove(staged[i]);
      }
      fs.SyncDirectory(s.Table.Data);
    } catch (const EOVDBEngineError&) {
      // The swap's own error is the one that counts.
    }
    throw;
  }
  // The new set is in place from here on. An error in this clean-up is raised, but nothing is
  // rolled back.
  if (!keep) {
    for (int i = 0; i < 3; ++i) {
      if (!isKept[i]) continue;
      hook(4, i);
      fs.Remove(second[i]);
    }
    fs.SyncDirectory(s.Table.Data);
  }
}

void SwapTableFile(const TOVDBFileSwap& s, const std::vector<uint8_t>& content) {
  const TFiles fs{s.InMemory};
  const std::string staged = s.Table + kStaged;
  fs.Remove(staged);  // left by a crash
  try {
    fs.Write(staged, content);
    // Needs an existing Table: with nothing to link or copy, Keep raises and the staged file is
    // removed.
    fs.Keep(s.Table, s.Backup);
    fs.SyncDirectory(s.Table);
    fs.Move(staged, s.Table);
  } catch (...) {
    fs.Remove(staged);
    throw;
  }
  // If this raises, the new content already stands under the table name.
  fs.SyncDirectory(s.Table);
}

}  // namespace ov::dbengine
