// Operating-system file access over POSIX descriptors.
//
// Locks: each descriptor's held ranges are in a table of this process (one
// TOVDBRangeLockList per descriptor, under one mutex), and each held range is
// also an open-file-description write lock, which other processes see. The
// table is what makes two locks through one descriptor conflict; the kernel
// merges such locks instead. Ranges never touch the sharing sentinel, so an
// unlock never drops the sentinel lock of the descriptor.
#include "dbengine/core/storage/os_file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/storage/range_lock_list.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/file_io.h"
#include "platform/machine.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace ov::dbengine {
namespace {

// ---- Writes in pieces ----

// The system caches the pages a write brings in as one unit as large as the
// write (up to megabytes), and every later write into such a unit, however
// small, goes over each file block the unit holds. Long writes therefore go
// in pieces of at most kWritePiece bytes, each inside one aligned kWritePiece
// of the file, so that a record's or a page's write into a table written in
// long runs (a commit, a repair, a copy) stays as cheap as into any other.
constexpr int64_t kWritePiece = 64 * 1024;

size_t PieceRoom(int64_t offset) { return static_cast<size_t>(kWritePiece - offset % kWritePiece); }

// The first Limit bytes of the parts from Offset, in ascending pieces; the
// parts as given when they fit in one. Stops at the first short piece.
platform::IoResult WriteInPieces(TOVDBFileSyncObserver* o, int fd, int64_t offset, const iovec* parts, int count,
                                 size_t limit) {
  const size_t total = platform::GatheredSize(parts, count);
  if (limit == total && limit <= PieceRoom(offset)) {
    if (o) o->OnSystemWrite(fd, offset, limit);
    return count == 1 ? platform::WriteFull(fd, parts[0].iov_base, limit, offset)
                      : platform::WriteFullGathered(fd, parts, count, offset);
  }
  platform::IoResult r;
  std::vector<iovec> piece;
  int part = 0;
  size_t skip = 0;  // bytes of parts[part] already taken
  while (r.Count < limit) {
    const int64_t at = offset + static_cast<int64_t>(r.Count);
    const size_t n = std::min(limit - r.Count, PieceRoom(at));
    piece.clear();
    for (size_t taken = 0; taken < n && part < count;) {
      const size_t k = std::min(parts[part].iov_len - skip, n - taken);
      if (k > 0) piece.push_back({static_cast<char*>(parts[part].iov_base) + skip, k});
      taken += k;
      skip += k;
      if (skip == parts[part].iov_len) {
        ++part;
        skip = 0;
      }
    }
    if (o) o->OnSystemWrite(fd, at, n);
    const platform::IoResult w = piece.size() == 1
                                     ? platform::WriteFull(fd, piece[0].iov_base, n, at)
                                     : platform::WriteFullGathered(fd, piece.data(), static_cast<int>(piece.size()), at);
    r.Count += w.Count;
    r.Error = w.Error;
    if (w.Error != 0 || w.Count < n) break;
  }
  return r;
}

// ---- Paths ----

bool PathTooLong(std::string_view path) {
  if (path.size() <= static_cast<size_t>(kMaxPathLength)) return false;
  errno = ENAMETOOLONG;
  return true;
}

std::string WithSlashes(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  return p;
}

bool PathExists(const std::string& sys) {
  struct stat st;
  return ::lstat(sys.c_str(), &st) == 0;
}

// The one entry of the folder whose name equals Name ignoring case (UTF-8),
// or empty when none or several do.
std::string UniqueCaseMatch(const std::string& sysDir, std::string_view name) {
  DIR* dir = ::opendir(sysDir.empty() ? "." : sysDir.c_str());
  if (!dir) return {};
  std::string found;
  int matches = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    const std::string text = platform::Utf8ToCp1252(entry);
    if (platform::Cp1252ToUtf8(text) != entry) continue;  // not a Windows-1252 name
    if (platform::SameTextCp1252(text, name)) {
      found = entry;
      ++matches;
    }
  }
  ::closedir(dir);
  return matches == 1 ? found : std::string();
}

// ---- Locks ----

bool SetOfdLock(TOVDBFileHandle fd, short type, int64_t start, int64_t length) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

bool IsLockConflict(int e) { return e == EAGAIN || e == EACCES; }

// The sharing lock of a newly opened descriptor; false with errno EBUSY when
// another opener's sharing forbids it. A file system without such locks
// opens unshared-checked rather than not at all.
bool TakeShareLock(TOVDBFileHandle fd, bool exclusive, bool readOnly) {
  const short type = exclusive && !readOnly ? F_WRLCK : F_RDLCK;
  if (SetOfdLock(fd, type, kShareSentinelOffset, 1)) return true;
  if (!IsLockConflict(errno)) return true;
  errno = EBUSY;
  return false;
}

// Whether some descriptor, of any process, holds the file open (a lock on
// its sentinel). A file that cannot be probed counts as not open.
bool FileInUse(const std::string& sys) {
  const int fd = ::open(sys.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = kShareSentinelOffset;
  fl.l_len = 1;
  const bool inUse = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return inUse;
}

// A handle's entry stays, empty or not, until the handle is closed: every
// change locks and releases ranges on the same few handles.
struct LockTables {
  std::mutex mutex;
  std::unordered_map<TOVDBFileHandle, TOVDBRangeLockList> byHandle;
};

LockTables& Locks() {
  static LockTables tables;
  return tables;
}

// ---- Opening ----

// Back to blocking transfers, and reads that leave the access time alone
// (each would write the inode after the file's last change), where the
// file's owner may ask that.
bool Blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL) & ~O_NONBLOCK;
  return ::fcntl(fd, F_SETFL, flags | O_NOATIME) == 0 || ::fcntl(fd, F_SETFL, flags) == 0;
}

// Opens Sys with Flags, refusing anything but a plain file (EACCES, as
// Windows answers for a folder), and takes the sharing lock.
TOVDBFileHandle OpenPlain(const std::string& sys, int flags, mode_t mode, bool exclusive, bool readOnly) {
  const int fd = ::open(sys.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return INVALID_FILE_HANDLE;
  struct stat st;
  int e = 0;
  if (::fstat(fd, &st) != 0)
    e = errno;
  else if (!S_ISREG(st.st_mode))
    e = EACCES;
  else if (!Blocking(fd))
    e = errno;
  else if (!TakeShareLock(fd, exclusive, readOnly))
    e = errno;
  if (e == 0) return fd;
  ::close(fd);
  errno = e;
  return INVALID_FILE_HANDLE;
}

constexpr mode_t kNewFileMode = 0666;  // narrowed by the umask and the folder's default ACL

std::atomic<TOVDBFileSyncObserver*> gObserver{nullptr};

// The folder part of a system path, "." when it has none.
std::string SystemFolderOf(const std::string& sys) {
  const size_t slash = sys.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : sys.substr(0, slash);
}

bool SyncSystemFolder(const std::string& folder) {
  if (TOVDBFileSyncObserver* o = gObserver.load()) {
    o->OnDirectorySync(folder);
    if (o->FailDirectorySync(folder)) {
      errno = EIO;
      return false;
    }
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

// Rename's stand-in across file systems: a new file with From's bytes and
// mode, flushed with its folder, then From deleted. A failure removes the
// partial copy and leaves From as it was.
bool MoveAcrossFileSystems(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    errno = e;
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 07777);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    errno = e;
    return false;
  }
  int e = 0;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const platform::IoResult got = platform::ReadFull(in, buffer.data(), buffer.size());
    if (got.Error != 0) {
      e = got.Error;
      break;
    }
    if (got.Count == 0) break;
    const platform::IoResult wrote = platform::WriteFull(out, buffer.data(), got.Count);
    if (wrote.Error != 0 || wrote.Count != got.Count) {
      e = wrote.Error != 0 ? wrote.Error : EIO;
      break;
    }
    if (got.Count < buffer.size()) break;
  }
  if (e == 0) {
    if (TOVDBFileSyncObserver* o = gObserver.load()) o->OnFlush(out, true);
    if (::fsync(out) != 0) e = errno;
  }
  ::close(in);
  if (::close(out) != 0 && e == 0) e = errno;
  if (e == 0 && !SyncSystemFolder(SystemFolderOf(to))) e = errno;
  if (e == 0 && ::unlink(from.c_str()) != 0) e = errno;
  if (e != 0) {
    ::unlink(to.c_str());
    errno = e;
    return false;
  }
  return true;
}

}  // namespace

// ---- Paths ----

std::string ResolveFilePath(std::string_view path, bool forCreate) {
  const std::string p = WithSlashes(path);
  const size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  const std::string sysDir = platform::Cp1252ToUtf8(dir);
  const std::string exact = sysDir + platform::Cp1252ToUtf8(name);
  if (name.empty() || PathExists(exact)) return exact;
  const std::string lower = sysDir + platform::Cp1252ToUtf8(platform::LowerCp1252(name));
  if (lower != exact && PathExists(lower)) return lower;
  const std::string match = UniqueCaseMatch(sysDir, name);
  if (!match.empty()) return sysDir + match;
  return forCreate ? lower : exact;
}

// ---- Opening and closing ----

TOVDBFileHandle OpenFileHandle(std::string_view path, bool readOnly, bool exclusive, bool /*temporary*/,
                               bool /*hidden*/) {
  if (PathTooLong(path)) return INVALID_FILE_HANDLE;
  return OpenPlain(ResolveFilePath(path, false), readOnly ? O_RDONLY : O_RDWR, 0, exclusive, readOnly);
}

TOVDBFileHandle CreateFileHandle(std::string_view path, bool /*temporary*/, bool /*hidden*/) {
  if (PathTooLong(path)) return INVALID_FILE_HANDLE;
  if (FileReadOnlyState(path) == 1) {  // a read-only file is not replaced
    errno = EACCES;
    return INVALID_FILE_HANDLE;
  }
  // Not O_TRUNC: a file that another opener holds must stay whole.
  const TOVDBFileHandle fd = OpenPlain(ResolveFilePath(path, true), O_RDWR | O_CREAT, kNewFileMode, true, false);
  if (fd == INVALID_FILE_HANDLE) return fd;
  // An empty file is left alone: a truncation, even to the size it has,
  // makes some file systems write the file out when it is closed, which a
  // temporary table deleted right after pays for in block I/O.
  struct stat st{};
  if (::fstat(fd, &st) != 0 || (st.st_size != 0 && ::ftruncate(fd, 0) != 0)) {
    const int e = errno;
    CloseFileHandle(fd);
    errno = e;
    return INVALID_FILE_HANDLE;
  }
  return fd;
}

TOVDBFileHandle CreateNewFileHandle(std::string_view path) {
  if (PathTooLong(path)) return INVALID_FILE_HANDLE;
  if (PathExists(ResolveFilePath(path, false))) {
    errno = EEXIST;
    return INVALID_FILE_HANDLE;
  }
  return OpenPlain(ResolveFilePath(path, true), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, kNewFileMode, true,
                   false);
}

bool CloseFileHandle(TOVDBFileHandle handle) {
  {
    LockTables& t = Locks();
    std::lock_guard<std::mutex> guard(t.mutex);
    t.byHandle.erase(handle);
  }
  return ::close(handle) == 0;
}

// ---- Reading and writing ----

int64_t SeekFile(TOVDBFileHandle handle, int origin, int64_t offset) {
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (origin < 0 || origin > 2) {
    errno = EINVAL;
    return -1;
  }
  return ::lseek(handle, offset, kWhence[origin]);
}

int32_t ReadFileBytes(TOVDBFileHandle handle, void* buffer, int32_t count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  const platform::IoResult got = platform::ReadFull(handle, buffer, static_cast<size_t>(count));
  return got.Error != 0 ? -1 : static_cast<int32_t>(got.Count);
}

int32_t WriteFileBytes(TOVDBFileHandle handle, const void* buffer, int32_t count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (TOVDBFileSyncObserver* o = gObserver.load()) {
    const int64_t at = ::lseek(handle, 0, SEEK_CUR);
    o->OnWrite(handle, at, count);
    if (o->FailWrite(handle, at, count)) {
      errno = EIO;
      return -1;
    }
  }
  const platform::IoResult wrote = platform::WriteFull(handle, buffer, static_cast<size_t>(count));
  return wrote.Error != 0 ? -1 : static_cast<int32_t>(wrote.Count);
}

int32_t ReadFileBytesAt(TOVDBFileHandle handle, int64_t offset, void* buffer, int32_t count, TOVDBWriteMap* map) {
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  TOVDBFileSyncObserver* o = gObserver.load();
  if (o) o->OnRead(handle, offset, count);
  if (map && count > 0 && map->Read(handle, offset, buffer, static_cast<size_t>(count))) return count;
  if (o) o->OnSystemRead(handle, offset, count);
  const platform::IoResult got = platform::ReadFull(handle, buffer, static_cast<size_t>(count), offset);
  return got.Error != 0 ? -1 : static_cast<int32_t>(got.Count);
}

int32_t WriteFileBytesAt(TOVDBFileHandle handle, int64_t offset, const void* buffer, int32_t count,
                         TOVDBWriteMap* map) {
  if (count < 0 || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  if (TOVDBFileSyncObserver* o = gObserver.load()) {
    o->OnWrite(handle, offset, count);
    if (o->FailWrite(handle, offset, count)) {
      errno = EIO;
      return -1;
    }
  }
  const iovec whole{const_cast<void*>(buffer), static_cast<size_t>(count)};
  if (map && count > 0 && map->Copy(handle, offset, &whole, 1, static_cast<size_t>(count))) return count;
  const platform::IoResult wrote =
      WriteInPieces(gObserver.load(), handle, offset, &whole, 1, static_cast<size_t>(count));
  if (map) map->Reached(offset + static_cast<int64_t>(wrote.Count));
  return wrote.Error != 0 ? -1 : static_cast<int32_t>(wrote.Count);
}

int32_t WriteFileGatheredAt(TOVDBFileHandle handle, int64_t offset, const iovec* parts, int count,
                            TOVDBWriteMap* map) {
  const size_t total = platform::GatheredSize(parts, count);
  if (count < 0 || offset < 0 || total > static_cast<size_t>(INT32_MAX)) {
    errno = EINVAL;
    return -1;
  }
  size_t limit = total;
  if (TOVDBFileSyncObserver* o = gObserver.load()) {
    o->OnWrite(handle, offset, static_cast<int32_t>(total));
    if (o->FailWrite(handle, offset, static_cast<int32_t>(total))) {
      errno = EIO;
      return -1;
    }
    const int64_t tear = o->TearWrite(handle, offset, static_cast<int32_t>(total));
    if (tear >= 0 && static_cast<size_t>(tear) < total) limit = static_cast<size_t>(tear);
  }
  // A torn write goes as the system's, its first bytes in place.
  if (map && total > 0 && limit == total && map->Copy(handle, offset, parts, count, total))
    return static_cast<int32_t>(total);
  const platform::IoResult wrote = WriteInPieces(gObserver.load(), handle, offset, parts, count, limit);
  if (map) map->Reached(offset + static_cast<int64_t>(wrote.Count));
  if (wrote.Error != 0) return -1;
  if (limit < total) {
    errno = EIO;
    return -1;
  }
  return static_cast<int32_t>(wrote.Count);
}

int32_t WriteFileGatheredFlushedAt(TOVDBFileHandle handle, int64_t offset, const iovec* parts, int count,
                                   bool metadata) {
  const size_t total = platform::GatheredSize(parts, count);
  // A long write goes in pieces, and one flush of the file follows them.
  if (count <= 0 || count > IOV_MAX || offset < 0 || total == 0 || total > PieceRoom(offset)) {
    const int32_t n = WriteFileGatheredAt(handle, offset, parts, count);
    if (n < 0 || static_cast<size_t>(n) < total) return n;
    return FlushFile(handle, metadata) ? n : -1;
  }
  if (TOVDBFileSyncObserver* o = gObserver.load()) {
    const auto size = static_cast<int32_t>(total);
    o->OnWrite(handle, offset, size);
    if (o->FailWrite(handle, offset, size)) {
      errno = EIO;
      return -1;
    }
    // Torn: its first bytes written, and no flush. A failed flush: the
    // bytes are in the file.
    const int64_t tear = o->TearWrite(handle, offset, size);
    const bool torn = tear >= 0 && tear < size;
    if (!torn) o->OnRangeFlush(handle, offset, total, metadata);
    if (torn || o->FailFlush(handle, metadata)) {
      const platform::IoResult w =
          WriteInPieces(o, handle, offset, parts, count, torn ? static_cast<size_t>(tear) : total);
      if (w.Error == 0) errno = EIO;
      return -1;
    }
    o->OnSystemWrite(handle, offset, total);
  }
  // The write and the flush of its bytes in one call: the file's other
  // unflushed pages (a header written since) stay in the cache.
  ssize_t n;
  do {
    n = ::pwritev2(handle, parts, count, offset, metadata ? RWF_SYNC : RWF_DSYNC);
  } while (n < 0 && errno == EINTR);
  if (n >= 0 && static_cast<size_t>(n) == total) return static_cast<int32_t>(total);
  if (n < 0 && errno != EOPNOTSUPP && errno != ENOSYS && errno != EINVAL) return -1;
  // Flags on writes unknown to the system, or a short write: all of it
  // again and a flush of the file.
  const platform::IoResult w = platform::WriteFullGathered(handle, parts, count, offset);
  if (w.Error != 0) return -1;
  if (w.Count < total) return static_cast<int32_t>(w.Count);
  return (metadata ? ::fsync(handle) : ::fdatasync(handle)) == 0 ? static_cast<int32_t>(total) : -1;
}

bool TruncateFileAt(TOVDBFileHandle handle, int64_t size) { return size >= 0 && ::ftruncate(handle, size) == 0; }

int64_t FileHandleSize(TOVDBFileHandle handle) {
  // The size alone: where file times are fine-grained, a look at them makes
  // the next write stamp the file anew, and the flush after that write the
  // inode too (a journal's every durable record).
  struct statx sx {};
  if (::statx(handle, "", AT_EMPTY_PATH, STATX_SIZE, &sx) == 0 && (sx.stx_mask & STATX_SIZE) != 0)
    return static_cast<int64_t>(sx.stx_size);
  struct stat st {};
  return ::fstat(handle, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool TruncateFile(TOVDBFileHandle handle) {
  const off_t at = ::lseek(handle, 0, SEEK_CUR);
  return at >= 0 && ::ftruncate(handle, at) == 0;
}

bool FlushFile(TOVDBFileHandle handle, bool metadata) {
  if (TOVDBFileSyncObserver* o = gObserver.load()) {
    o->OnFlush(handle, metadata);
    if (o->FailFlush(handle, metadata)) {
      errno = EIO;
      return false;
    }
  }
  return (metadata ? ::fsync(handle) : ::fdatasync(handle)) == 0;
}

bool SyncDirectoryOf(std::string_view path) {
  if (PathTooLong(path)) return false;
  return SyncSystemFolder(SystemFolderOf(ResolveFilePath(path, false)));
}

void SetFileSyncObserver(TOVDBFileSyncObserver* observer) { gObserver.store(observer); }

// ---- Shared mappings ----

void* MapFileShared(TOVDBFileHandle handle, int64_t offset, size_t length) {
  if (TOVDBFileSyncObserver* o = gObserver.load(); o && o->FailMap(handle)) {
    errno = ENODEV;
    return nullptr;
  }
  const int64_t size = FileHandleSize(handle);
  if (handle < 0 || length == 0 || size < 0 || offset < 0 || offset > size - static_cast<int64_t>(length)) {
    errno = EINVAL;
    return nullptr;
  }
  void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, handle, static_cast<off_t>(offset));
  return at == MAP_FAILED ? nullptr : at;
}

void UnmapFileShared(void* address, size_t length) {
  if (address) ::munmap(address, length);
}

// ---- Writes and reads through a mapping ----

namespace {

// A copy into or out of the map faults when its page cannot be had: the
// file was shortened behind the map, or the device is full or failing. The
// fault returns to the copy, which reports it; a fault anywhere else goes on
// to the handler that was there before ours.
struct TMappedCopy {
  sigjmp_buf back;
  const uint8_t* low;
  const uint8_t* high;
  volatile sig_atomic_t active;
};
thread_local TMappedCopy tCopy{};
struct sigaction gFormerBusAction {};

void OnBusFault(int sig, siginfo_t* info, void* context) {
  TMappedCopy& c = tCopy;
  const auto* at = static_cast<const uint8_t*>(info->si_addr);
  if (c.active && at >= c.low && at < c.high) {
    c.active = 0;
    // The copy's own mask: a handler that wraps ours may run with more blocked.
    ::pthread_sigmask(SIG_SETMASK, &static_cast<const ucontext_t*>(context)->uc_sigmask, nullptr);
    siglongjmp(c.back, 1);
  }
  const struct sigaction& former = gFormerBusAction;
  if ((former.sa_flags & SA_SIGINFO) != 0) {
    if (former.sa_sigaction) return former.sa_sigaction(sig, info, context);
  } else if (former.sa_handler == SIG_IGN) {
    // Ignored when sent; a fault comes again under the default action.
    if (info->si_code <= 0) return;
  } else if (former.sa_handler != SIG_DFL) {
    return former.sa_handler(sig);
  }
  // The default action: a fault comes again when this returns, a signal
  // sent is raised again.
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(SIGBUS, &standard, nullptr);
  if (info->si_code <= 0) ::raise(sig);
}

void CatchBusFaults() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction catcher {};
    catcher.sa_sigaction = OnBusFault;
    // Not blocked while handled; the jump back sets the copy's mask again,
    // with a call only when a copy faulted.
    catcher.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&catcher.sa_mask);
    ::sigaction(SIGBUS, &catcher, &gFormerBusAction);
  });
}

[[gnu::noinline]] void CopyParts(uint8_t* to, const iovec* parts, int count) {
  for (int i = 0; i < count; ++i) {
    if (parts[i].iov_len == 0) continue;  // may have no bytes to point at
    std::memcpy(to, parts[i].iov_base, parts[i].iov_len);
    to += parts[i].iov_len;
  }
}

// Parts copied to To, the Size bytes of the map from Mapped (the copy's
// target or its source) guarded; false when the copy faulted on them (some
// of it may be done).
bool GuardedCopy(uint8_t* to, const iovec* parts, int count, const uint8_t* mapped, size_t size) {
  TMappedCopy& c = tCopy;
  c.low = mapped;
  c.high = mapped + size;
  if (sigsetjmp(c.back, 0) != 0) return false;
  c.active = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  CopyParts(to, parts, count);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  c.active = 0;
  return true;
}

constexpr size_t kMapStep = size_t{1} << 20;

}  // namespace

void TOVDBWriteMap::Unmap() {
  if (base_) ::munmap(base_, length_);
  base_ = nullptr;
  length_ = 0;
  known_ = -1;
}

void TOVDBWriteMap::Release() {
  Unmap();
  refused_ = learnOnReads_ = false;
}

bool TOVDBWriteMap::Covers(TOVDBFileHandle handle, int64_t end, bool learn) {
  if (refused_ || end > static_cast<int64_t>(kWriteMapLimit)) return false;
  if (known_ < 0 && !learn) return false;
  if (known_ < 0 && (known_ = FileHandleSize(handle)) < 0) {
    refused_ = true;
    return false;
  }
  // An append goes as a system write, and what it adds is known after it.
  if (end > known_) return false;
  if (static_cast<size_t>(end) <= length_) return true;
  if (TOVDBFileSyncObserver* o = gObserver.load(); o && o->FailMap(handle)) {
    refused_ = true;
    return false;
  }
  // Room to grow: a file that grows maps again now and then, not per page.
  const size_t known = static_cast<size_t>(known_);
  const size_t want = std::min(kWriteMapLimit, (known + known / 4 + kMapStep) & ~(kMapStep - 1));
  void* at = base_ ? ::mremap(base_, length_, want, MREMAP_MAYMOVE)
                   : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, handle, 0);
  if (at == MAP_FAILED) {
    // The old map stays valid after a failed mremap.
    Unmap();
    refused_ = true;
    return false;
  }
  CatchBusFaults();
  base_ = static_cast<uint8_t*>(at);
  length_ = want;
  return true;
}

bool TOVDBWriteMap::Read(TOVDBFileHandle handle, int64_t offset, void* buffer, size_t count) {
  if (offset < 0 || !Covers(handle, offset + static_cast<int64_t>(count), learnOnReads_)) return false;
  const iovec from{base_ + offset, count};
  if (GuardedCopy(static_cast<uint8_t*>(buffer), &from, 1, base_ + offset, count)) return true;
  // The system read that follows says what went wrong.
  Unmap();
  refused_ = true;
  return false;
}

bool TOVDBWriteMap::Copy(TOVDBFileHandle handle, int64_t offset, const iovec* parts, int count, size_t total) {
  if (offset < 0 || !Covers(handle, offset + static_cast<int64_t>(total), true)) return false;
  if (GuardedCopy(base_ + offset, parts, count, base_ + offset, total)) return true;
  // The system write that follows says what went wrong, or writes it.
  Unmap();
  refused_ = true;
  return false;
}

// ---- Byte-range locks ----

bool LockFileRange(TOVDBFileHandle handle, int64_t offset, int64_t length) {
  if (!TOVDBRangeLockList::ValidRange(offset, length) || offset + (length - 1) >= kShareSentinelOffset) {
    errno = EINVAL;
    return false;
  }
  LockTables& t = Locks();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto [it, added] = t.byHandle.try_emplace(handle);
  if (!it->second.Lock(offset, length)) {
    errno = EAGAIN;
    return false;
  }
  if (SetOfdLock(handle, F_WRLCK, offset, length)) return true;
  const int e = errno;
  it->second.Unlock(offset, length, true);
  errno = IsLockConflict(e) ? EAGAIN : e;
  return false;
}

bool UnlockFileRange(TOVDBFileHandle handle, int64_t offset, int64_t length) {
  LockTables& t = Locks();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.byHandle.find(handle);
  const int released = it == t.byHandle.end()
                           ? 0
                           : it->second.UnlockWith(offset, length, true, [&] { return SetOfdLock(handle, F_UNLCK, offset, length); });
  if (released == 0) errno = ENOLCK;
  return released > 0;
}

bool UnlockFileByteRun(TOVDBFileHandle handle, int64_t offset, int64_t count) {
  LockTables& t = Locks();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.byHandle.find(handle);
  if (count <= 0 || it == t.byHandle.end()) {
    errno = ENOLCK;
    return false;
  }
  if (!it->second.HoldsBytes(offset, count)) {
    errno = ENOLCK;
    return false;
  }
  if (!SetOfdLock(handle, F_UNLCK, offset, count)) return false;
  it->second.UnlockBytes(offset, count);
  return true;
}

bool LockFileByteRun(TOVDBFileHandle handle, int64_t offset, int64_t count) {
  if (count <= 0 || !TOVDBRangeLockList::ValidRange(offset, count) || offset + (count - 1) >= kShareSentinelOffset) {
    errno = EINVAL;
    return false;
  }
  LockTables& t = Locks();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto [it, added] = t.byHandle.try_emplace(handle);
  if (!it->second.LockBytes(offset, count)) {
    errno = EAGAIN;
    return false;
  }
  if (SetOfdLock(handle, F_WRLCK, offset, count)) return true;
  const int e = errno;
  it->second.UnlockBytes(offset, count);
  errno = IsLockConflict(e) ? EAGAIN : e;
  return false;
}

// ---- Names in the file system ----

bool DeleteFileText(std::string_view path) {
  if (PathTooLong(path)) return false;
  const std::string sys = ResolveFilePath(path, false);
  if (FileInUse(sys)) {
    errno = EBUSY;
    return false;
  }
  if (FileReadOnlyState(path) == 1) {  // a read-only file is not deleted
    errno = EACCES;
    return false;
  }
  if (TOVDBFileSyncObserver* o = gObserver.load()) o->BeforeDelete(sys);
  return ::unlink(sys.c_str()) == 0;
}

bool RenameFileText(std::string_view oldPath, std::string_view newPath) {
  if (PathTooLong(oldPath) || PathTooLong(newPath)) return false;
  const std::string from = ResolveFilePath(oldPath, false);
  if (!PathExists(from)) {
    errno = ENOENT;
    return false;
  }
  if (FileInUse(from)) {
    errno = EBUSY;
    return false;
  }
  const std::string existing = ResolveFilePath(newPath, false);
  if (existing == from) return true;  // the same file under another case of its name
  if (PathExists(existing)) {
    errno = EEXIST;
    return false;
  }
  const std::string to = ResolveFilePath(newPath, true);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EXDEV) return MoveAcrossFileSystems(from, to);
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without no-replace renames: a new link fails when the name exists.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  return ::unlink(from.c_str()) == 0;
}

int FileReadOnlyState(std::string_view path) {
  struct stat st;
  const std::string sys = PathTooLong(path) ? std::string() : ResolveFilePath(path, false);
  if (sys.empty() || ::stat(sys.c_str(), &st) != 0) {
    errno = ENOENT;
    return -1;
  }
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return 1;
  struct statvfs vfs;
  return ::statvfs(sys.c_str(), &vfs) == 0 && (vfs.f_flag & ST_RDONLY) ? 1 : 0;
}

int32_t FileDosAge(std::string_view path) {
  if (PathTooLong(path)) return -1;
  struct stat st;
  if (::stat(ResolveFilePath(path, false).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  struct tm t;
  if (!::localtime_r(&st.st_mtime, &t)) return -1;
  const int year = t.tm_year + 1900;
  if (year < 1980 || year > 2107) return -1;
  const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
  const uint32_t time = static_cast<uint32_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
  return static_cast<int32_t>((date << 16) | time);
}

bool FileExistsText(std::string_view path) {
  if (PathTooLong(path)) return false;
  struct stat st;
  return ::stat(ResolveFilePath(path, false).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> FolderNamesLowerCase(std::string_view directory) {
  std::vector<std::string> names;
  const std::string sysDir = platform::Cp1252ToUtf8(WithSlashes(directory));
  DIR* d = ::opendir(sysDir.empty() ? "." : sysDir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view entry(e->d_name);
    if (entry != "." && entry != "..") names.push_back(platform::LowerCp1252(platform::Utf8ToCp1252(entry)));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool FileExistsExactly(std::string_view path) {
  if (PathTooLong(path)) return false;
  struct stat st;
  return ::stat(platform::Cp1252ToUtf8(WithSlashes(path)).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void ListFiles(std::vector<std::string>& list, std::string_view mask, bool withExtensions) {
  list.clear();
  const std::string m = WithSlashes(mask);
  const size_t slash = m.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : m.substr(0, slash + 1);
  std::string pattern = slash == std::string::npos ? m : m.substr(slash + 1);
  if (pattern == "*.*") pattern = "*";
  const std::string sysDir = platform::Cp1252ToUtf8(dir);
  DIR* d = ::opendir(sysDir.empty() ? "." : sysDir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string entry(e->d_name);
    if (entry.empty() || entry[0] == '.') continue;
    struct stat st;
    if (::stat((sysDir + entry).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string name = platform::Utf8ToCp1252(entry);
    if (platform::Cp1252ToUtf8(name) != entry) continue;  // no Windows-1252 name to give
    if (!MatchesMask(name, pattern, false, false, "")) continue;
    list.push_back(withExtensions ? name : StripFileExt(name, ""));
  }
  ::closedir(d);
}

// ---- Folders and identity ----

std::string GetCurrentDirectoryText() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? platform::Utf8ToCp1252(buf) : std::string();
}

std::string GetTempDirectory() { return platform::Utf8ToCp1252(platform::TempDir()) + "/"; }

std::string GetComputerNameText() {
  std::string host = platform::HostName();
  host = host.substr(0, host.find('.'));
  if (host.size() > 15) host.resize(15);
  return platform::UpperCp1252(platform::Utf8ToCp1252(host));
}

uint32_t GetProcessIdValue() { return static_cast<uint32_t>(::getpid()); }
uint32_t GetThreadIdValue() { return static_cast<uint32_t>(::gettid()); }

// ---- Errors ----

int GetLastOsError() { return errno; }

uint16_t OsErrorToEngineError() { return OsErrorToEngineError(errno); }

std::string OsErrorMessage(int code) {
  char buf[257];
  const char* text = ::strerror_r(code, buf, sizeof buf);
  if (!text || std::strncmp(text, "Unknown error", 13) == 0) return {};
  std::string out(text);
  if (out.size() > 256) out.resize(256);
  return out;
}

}  // namespace ov::dbengine
