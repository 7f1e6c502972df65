// Shared file objects and their registries.
//
// Invariants: a registry holds each key once, in CompareTextIgnoreCase order;
// an operating-system object is registered only while it has handles (its
// descriptor open); an in-memory object's size never exceeds its chunk
// capacity, and bytes between its size and capacity are never read.
#include "dbengine/core/engine/file_objects.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {
namespace {

// Files whose last descriptor closed with writes of this process not yet
// flushed: their next descriptor flushes when asked, whatever it wrote.
struct TUnflushedNames {
  std::mutex lock;
  std::set<std::string> names;
};
// Never destroyed: files close from the destructors of other statics too.
TUnflushedNames& UnflushedNames() {
  static TUnflushedNames* names = new TUnflushedNames;
  return *names;
}
// The name as the registry matches it: case and delimiters ignored.
std::string UnflushedKey(const std::string& name) {
  std::string key = name;
  // tolower is undefined for negative char values, hence the cast to unsigned char. "Data\T1.DAT"
  // becomes "data/t1.dat".
  for (char& ch : key) ch = ch == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return key;
}
// Sets or withdraws the mark for one name. Repeating either is harmless, as the set holds a name
// once and erasing an absent one does nothing.
void NoteUnflushed(const std::string& fileName, bool unflushed) {
  const std::string name = UnflushedKey(fileName);
  TUnflushedNames& u = UnflushedNames();
  std::lock_guard<std::mutex> guard(u.lock);
  if (unflushed)
    u.names.insert(name);
  else
    u.names.erase(name);
}
// OpenFile takes the first unflushed_ value of a new descriptor from here, and Rename uses it to
// carry the mark to the new name. The marks live outside the file objects because the registry
// drops a disk object at its last close.
bool ClosedUnflushed(const std::string& fileName) {
  TUnflushedNames& u = UnflushedNames();
  std::lock_guard<std::mutex> guard(u.lock);
  return u.names.contains(UnflushedKey(fileName));
}

// Both codes are negated so that callers can tell them from handles, which are positive, and from
// the 0 of a plain success.
constexpr int32_t kNotFound = -static_cast<int32_t>(OVDB_OSENOENT);
constexpr int32_t kAccessDenied = -static_cast<int32_t>(OVDB_OSEACCES);

// Holds a registry's lock for the scope: for writing, or for reading.
template <bool ForWriting>
class RegistryLocked {
 public:
  // Waits without a time limit. The destructor releases in the same mode, since ForWriting is
  // fixed by the type.
  explicit RegistryLocked(TOVDBReadWriteLock& lock) : lock_(lock) {
    if (ForWriting)
      lock_.WriteLock(OVDB_INFINITE);
    else
      lock_.ReadLock(OVDB_INFINITE);
  }
  ~RegistryLocked() {
    if (ForWriting)
      lock_.WriteUnlock();
    else
      lock_.ReadUnlock();
  }
  RegistryLocked(const RegistryLocked&) = delete;
  RegistryLocked& operator=(const RegistryLocked&) = delete;

 private:
  TOVDBReadWriteLock& lock_;
};
using WriteLocked = RegistryLocked<true>;
using ReadLocked = RegistryLocked<false>;

// The five-digit prefix of temporary names.
std::string ThreadPrefix() { return std::to_string(GetThreadIdValue()).substr(0, 5); }

}  // namespace

// Letter case is kept in the key, so the file is created under the name as given; Find ignores
// case when it compares. " db\Orders.dat " becomes "db/Orders.dat".
std::string FileRegistryKey(std::string_view name) {
  std::string key(TrimBlanks(name));
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

// ---- TOVDBFile: the shared, in-memory behaviour ----

namespace {
// One counter serves all files of the process, so two files never show the same stamp. Relaxed
// order is enough because only the uniqueness of the number matters, and fetch_add gives each
// caller its own; the first stamp is 1.
uint64_t NextWriteStamp() {
  static std::atomic<uint64_t> stamps{0};
  return stamps.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

TOVDBFile::TOVDBFile(TOVDBEngineManager& owner, std::string fileName)
    : owner_(owner), fileName_(std::move(fileName)), writeStamp_(NextWriteStamp()) {
  handles_.reserve(64);
}

void TOVDBFile::NoteWrite() { writeStamp_.store(NextWriteStamp(), std::memory_order_relaxed); }

// The pointer leads into handles_, so it holds only until a handle is added or closed. Callers
// keep the file guard while they use it.
TOVDBFile::THandleEntry* TOVDBFile::FindHandle(int32_t handle) {
  for (THandleEntry& e : handles_)
    if (e.Handle == handle) return &e;
  return nullptr;
}

bool TOVDBFile::HasHandle(int32_t handle) const {
  return std::any_of(handles_.begin(), handles_.end(), [&](const THandleEntry& e) { return e.Handle == handle; });
}

int32_t TOVDBFile::AddHandle() {
  ++handleCount_;
  // After INT32_MAX the numbering restarts at 1, because the registry reads a negative result as
  // an error. With 7 as the last handle the next is 8, even if 7 was closed meanwhile.
  lastHandle_ = lastHandle_ == INT32_MAX ? 1 : lastHandle_ + 1;
  handles_.push_back(THandleEntry{lastHandle_, 0});
  return lastHandle_;
}

int64_t TOVDBFile::GetSize() {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  return size_;
}

int32_t TOVDBFile::CreateFile() {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  NoteWrite();
  size_ = 0;
  return AddHandle();
}

int32_t TOVDBFile::OpenFile() {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  return AddHandle();
}

void TOVDBFile::CloseFile(int32_t handle) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  auto it = std::find_if(handles_.begin(), handles_.end(), [&](const THandleEntry& e) { return e.Handle == handle; });
  // An unknown handle changes nothing, so closing the same one twice lowers the count once.
  if (it == handles_.end()) return;
  handles_.erase(it);
  --handleCount_;
}

int32_t TOVDBFile::Rename(const std::string& newName) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  NoteWrite();
  fileName_ = newName;
  return 0;
}

int32_t TOVDBFile::Delete() { return 0; }

int32_t TOVDBFile::Read(int32_t handle, void* /*buffer*/, int32_t count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  THandleEntry* h = FindHandle(handle);
  if (!h || h->Position < 0 || h->Position > size_ || count <= 0) return 0;
  // A read is cut at the end of the file: with size 100, position 90 and count 50 it gives 10 and
  // moves to 100, and the next read gives 0.
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, size_ - h->Position));
  h->Position += n;
  return n;
}

// Only moves the size and the position; TOVDBMemoryFile stores the bytes itself and relies on this
// for the bookkeeping. A write inside the file leaves the size alone, one past the end extends it.
int32_t TOVDBFile::Write(int32_t handle, const void* /*buffer*/, int32_t count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  NoteWrite();
  THandleEntry* h = FindHandle(handle);
  if (!h) return 0;
  if (h->Position < 0 || count < 0) return -1;
  if (count == 0) {
    size_ = h->Position;
    return 0;
  }
  size_ = std::max(size_, h->Position + count);
  h->Position += count;
  return count;
}

// Holds the guard over both steps, so no other thread can move the handle in between. Seek and
// Read take the same guard again, which therefore has to be re-entrant, and both are virtual, so a
// derived file's own transfer runs.
int32_t TOVDBFile::ReadAt(int32_t handle, int64_t offset, void* buffer, int32_t count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  Seek(handle, 0, offset);
  return Read(handle, buffer, count);
}

int32_t TOVDBFile::WriteAt(int32_t handle, int64_t offset, const void* buffer, int32_t count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  Seek(handle, 0, offset);
  return Write(handle, buffer, count);
}

int32_t TOVDBFile::WriteGatheredAt(int32_t handle, int64_t offset, const iovec* parts, int count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  int64_t done = 0;
  for (int i = 0; i < count; ++i) {
    // An empty part must be skipped: passed on, its count of 0 would make WriteAt end the file at
    // that offset.
    if (parts[i].iov_len == 0) continue;
    const auto size = static_cast<int64_t>(parts[i].iov_len);
    // The total is returned as an int32_t, so a sum beyond INT32_MAX is refused. Parts before this
    // one are written by then.
    if (done + size > INT32_MAX) return -1;
    const int32_t n = WriteAt(handle, offset + done, parts[i].iov_base, static_cast<int32_t>(size));
    if (n < 0) return -1;
    done += n;
    // After a short write the loop stops, since a later part would leave a gap; the result covers
    // the unbroken bytes from the offset.
    if (n < size) break;
  }
  return static_cast<int32_t>(done);
}

// A successful write followed by a failed flush gives -1, although the bytes are in the file by
// then.
int32_t TOVDBFile::WriteGatheredFlushedAt(int32_t handle, int64_t offset, const iovec* parts, int count) {
  const int32_t n = WriteGatheredAt(handle, offset, parts, count);
  return n < 0 || !Flush(handle) ? -1 : n;
}

bool TOVDBFile::Flush(int32_t /*handle*/) { return true; }

int64_t TOVDBFile::CurrentSize(int32_t handle) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  // Saves the position, moves to the end to learn the size and moves back. The guard covers all
  // three steps, so no other thread sees the handle at the end.
  const int64_t at = Seek(handle, 1, 0);
  const int64_t size = Seek(handle, 2, 0);
  Seek(handle, 0, at);
  return size;
}

// The new position is not checked here: it may lie past the end or below 0. Read then gives 0
// bytes, and Write refuses a negative position.
int64_t TOVDBFile::Seek(int32_t handle, int origin, int64_t offset) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  THandleEntry* h = FindHandle(handle);
  if (!h) return 0;
  switch (origin) {
    case 0: h->Position = offset; break;
    case 1: h->Position += offset; break;
    case 2: h->Position = size_ + offset; break;
    default: break;
  }
  return h->Position;
}

// The lock list has a guard of its own, so a lock request need not wait for a transfer that holds
// the file guard.
bool TOVDBFile::LockRange(int64_t length, int64_t offset) {
  std::lock_guard<TOVDBCriticalSection> guard(lockListGuard_);
  return locks_.Lock(offset, length);
}

bool TOVDBFile::UnlockRange(int64_t length, int64_t offset) {
  std::lock_guard<TOVDBCriticalSection> guard(lockListGuard_);
  // Any range that starts at Offset; a byte of a run only by itself.
  return locks_.Unlock(offset, 0, false) || (length == 1 && locks_.UnlockBytes(offset, 1));
}

bool TOVDBFile::UnlockByteRun(int64_t count, int64_t offset) {
  std::lock_guard<TOVDBCriticalSection> guard(lockListGuard_);
  return locks_.UnlockBytes(offset, count);
}

bool TOVDBFile::LockByteRun(int64_t count, int64_t offset) {
  std::lock_guard<TOVDBCriticalSection> guard(lockListGuard_);
  return locks_.LockBytes(offset, count);
}

// ---- TOVDBMemoryFile ----

TOVDBMemoryFile::TOVDBMemoryFile(TOVDBEngineManager& owner, std::string fileName)
    : TOVDBFile(owner, std::move(fileName)) {}

// Keeps spare chunks when less is wanted, so capacity can exceed the size; Write zeroes what a cut
// left behind before the file grows over it.
void TOVDBMemoryFile::ApplyCapacity(int64_t wanted) {
  if (wanted <= 0) {
    chunks_.clear();
    return;
  }
  // 70,000 bytes round up to 131,072, which is two chunks.
  const int64_t target = RoundUpToMultiple<int64_t>(wanted, kChunkSize);
  while (Capacity() < target) chunks_.push_back(std::make_unique<uint8_t[]>(kChunkSize));  // zero-filled
}

// Walks the range chunk by chunk, as neighbouring chunks are not adjacent in memory. Ten bytes
// from 65,530 take 6 from the end of chunk 0 and 4 from the start of chunk 1. The range must lie
// within the capacity.
void TOVDBMemoryFile::CopyOut(int64_t at, uint8_t* to, int64_t count) const {
  assert(at >= 0 && at + count <= Capacity());
  while (count > 0) {
    const int64_t within = at % kChunkSize;
    const int64_t n = std::min(count, kChunkSize - within);
    std::memcpy(to, chunks_[static_cast<size_t>(at / kChunkSize)].get() + within, static_cast<size_t>(n));
    at += n;
    to += n;
    count -= n;
  }
}

void TOVDBMemoryFile::CopyIn(int64_t at, const uint8_t* from, int64_t count) {
  assert(at >= 0 && at + count <= Capacity());
  while (count > 0) {
    const int64_t within = at % kChunkSize;
    const int64_t n = std::min(count, kChunkSize - within);
    std::memcpy(chunks_[static_cast<size_t>(at / kChunkSize)].get() + within, from, static_cast<size_t>(n));
    at += n;
    from += n;
    count -= n;
  }
}

// Splits the range at chunk borders like CopyOut. It is needed for reused chunks, which may hold
// bytes from before a cut; new ones are zero already.
void TOVDBMemoryFile::Zero(int64_t at, int64_t count) {
  assert(at >= 0 && at + count <= Capacity());
  while (count > 0) {
    const int64_t within = at % kChunkSize;
    const int64_t n = std::min(count, kChunkSize - within);
    std::memset(chunks_[static_cast<size_t>(at / kChunkSize)].get() + within, 0, static_cast<size_t>(n));
    at += n;
    count -= n;
  }
}

int32_t TOVDBMemoryFile::CreateFile() {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  // The old content goes first, and the base then sets the size to 0. Both happen under one guard,
  // so no reader meets a size without chunks behind it.
  chunks_.clear();
  return TOVDBFile::CreateFile();
}

int32_t TOVDBMemoryFile::Read(int32_t handle, void* buffer, int32_t count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  const int32_t n = TOVDBFile::Read(handle, buffer, count);
  // The base has already cut the count at the end of the file and moved the position on, so the
  // bytes begin n before it.
  if (n > 0) CopyOut(FindHandle(handle)->Position - n, static_cast<uint8_t*>(buffer), n);
  return n;
}

int32_t TOVDBMemoryFile::Write(int32_t handle, const void* buffer, int32_t count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  THandleEntry* h = FindHandle(handle);
  if (!h) return 0;
  // Subtracting count from the limit, rather than adding it to the position, keeps the comparison
  // from overflowing for a very large position.
  if (h->Position < 0 || count < 0 || h->Position > MaxTableFileSize - count) {
    errno = EFBIG;
    return -1;
  }
  const int64_t oldSize = size_;
  const int64_t start = h->Position;
  // Memory is obtained before the size, the position or the content changes, so a failed
  // allocation leaves the file as it was, apart from spare chunks. Ending the file at position 0
  // frees every chunk.
  try {
    if (count == 0)
      ApplyCapacity(start);
    else if (oldSize < start + count)
      ApplyCapacity(start + count);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    return -1;
  }
  // A file cut short keeps its chunks; bytes past the old end read as zeros
  // once the file grows over them again.
  if (start > oldSize) Zero(oldSize, start - oldSize);
  // The base moves the position past the new bytes, which is why the copy below uses the start
  // saved earlier.
  TOVDBFile::Write(handle, buffer, count);
  if (count == 0) return 0;
  CopyIn(start, static_cast<const uint8_t*>(buffer), count);
  return count;
}

// ---- TOVDBPhysicalFile ----

TOVDBPhysicalFile::TOVDBPhysicalFile(TOVDBEngineManager& owner, std::string fileName)
    : TOVDBFile(owner, std::move(fileName)) {}

// Covers objects freed with their descriptor still open, as when the registry is cleared. The map
// goes before the descriptor it belongs to. An object that was only used to rename or delete has
// no descriptor to close.
TOVDBPhysicalFile::~TOVDBPhysicalFile() {
  writeMap_.Release();
  if (fd_ != INVALID_FILE_HANDLE) CloseFileHandle(fd_);
}

// Has to run right after the failed call, before anything else can change errno.
int32_t TOVDBPhysicalFile::Failure() { return -static_cast<int32_t>(owner_.CaptureOSError()); }

int64_t TOVDBPhysicalFile::GetSize() {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  return SeekFile(fd_, 2, 0);
}

int32_t TOVDBPhysicalFile::CreateFile() {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  // A descriptor that is already open is not replaced, since its handles would then point at
  // another file.
  if (fd_ != INVALID_FILE_HANDLE) return kAccessDenied;
  fd_ = CreateNew ? CreateNewFileHandle(fileName_) : CreateFileHandle(fileName_, Temporary, Hidden);
  if (fd_ == INVALID_FILE_HANDLE) return Failure();
  fdReadOnly_ = false;
  fdCreated_ = true;
  mapWrites_ = true;  // created under the exclusive share lock
  writeMap_.LearnOnReads(true);
  // The new file counts as unflushed before any write, so that FlushWritten also flushes a file
  // that was created and left empty.
  unflushed_ = true;
  ReadOnly = false;
  ReadOnlyAttribute = false;
  return TOVDBFile::CreateFile();
}

int32_t TOVDBPhysicalFile::OpenFile() {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  // Only the first handle opens the descriptor; later ones share it and just get a number.
  if (handleCount_ == 0 && fd_ == INVALID_FILE_HANDLE) {
    ReadOnlyAttribute = false;
    const int state = FileReadOnlyState(fileName_);
    // A file whose state cannot be read, such as a missing one, fails here before any open is
    // tried.
    if (state < 0) return Failure();
    if (state == 1) {
      ReadOnly = true;
      ReadOnlyAttribute = true;
    }
    fd_ = OpenFileHandle(fileName_, ReadOnly, Exclusive, Temporary, Hidden);
    // Read-only again only when writing was refused; a file another opener
    // holds (EBUSY) is not read-only, and opened so it could never be locked.
    if (fd_ == INVALID_FILE_HANDLE && !ReadOnly && errno != EBUSY) {
      fd_ = OpenFileHandle(fileName_, true, Exclusive, Temporary, Hidden);
      if (fd_ != INVALID_FILE_HANDLE) ReadOnly = true;
    }
    if (fd_ == INVALID_FILE_HANDLE) return Failure();
    // Remembers what the descriptor can do, because the registry overwrites ReadOnly with each
    // opener's request.
    fdReadOnly_ = ReadOnly;
    fdCreated_ = false;
    // A shared open: another process may shorten the file behind the map.
    mapWrites_ = Exclusive && !ReadOnly;
    // No other opener: a read may learn the file's size.
    writeMap_.LearnOnReads(mapWrites_);
    unflushed_ = ClosedUnflushed(fileName_);
    NoteWrite();  // another may have replaced or written it while closed
  }
  // A later opener who asked for writing learns here that the shared descriptor only reads.
  ReadOnly = ReadOnly || fdReadOnly_;
  return TOVDBFile::OpenFile();
}

void TOVDBPhysicalFile::CloseFile(int32_t handle) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  TOVDBFile::CloseFile(handle);
  if (handleCount_ == 0 && fd_ != INVALID_FILE_HANDLE) {
    // The object may go after this close, so the debt of unflushed writes moves to the
    // process-wide set under the file's name. A read-only descriptor wrote nothing and leaves the
    // set alone.
    if (unflushed_ && !fdReadOnly_) NoteUnflushed(fileName_, true);
    writeMap_.Release();
    // Both permissions were given for this descriptor; the next one has to earn them again in
    // OpenFile or from its opener.
    mapWrites_ = mapReads_ = false;
    CloseFileHandle(fd_);
    fd_ = INVALID_FILE_HANDLE;
  }
}

int32_t TOVDBPhysicalFile::Rename(const std::string& newName) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  // The file on disk is renamed first, so after a failure fileName_ still names the file that
  // exists.
  if (!RenameFileText(fileName_, newName)) return Failure();
  // An object that never opened its file still has unflushed_ at its initial true, so the new name
  // is marked then too. That costs at most one extra flush.
  if (unflushed_ || ClosedUnflushed(fileName_)) NoteUnflushed(newName, true);
  return TOVDBFile::Rename(newName);
}

int32_t TOVDBPhysicalFile::Delete() {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  if (!DeleteFileText(fileName_)) return Failure();
  NoteWrite();
  // Withdraws the mark, so that a new file of the same name does not inherit it.
  NoteUnflushed(fileName_, false);
  return 0;
}

int32_t TOVDBPhysicalFile::Read(int32_t /*handle*/, void* buffer, int32_t count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  return ReadFileBytes(fd_, buffer, count);
}

int32_t TOVDBPhysicalFile::Write(int32_t /*handle*/, const void* buffer, int32_t count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  NoteWrite();
  unflushed_ = true;
  if (count == 0) {
    // A cut makes the size known to the map stale, and touching mapped pages beyond the end of a
    // file raises SIGBUS. The map is therefore told before the file is cut.
    writeMap_.SizeChanged();
    return TruncateFile(fd_) ? 0 : -1;
  }
  return WriteFileBytes(fd_, buffer, count);
}

int32_t TOVDBPhysicalFile::ReadAt(int32_t /*handle*/, int64_t offset, void* buffer, int32_t count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  // Reading through the map takes both permissions: writes in place make the size known, and the
  // opener must have said that nobody cuts the file below it. Otherwise no map is passed.
  return ReadFileBytesAt(fd_, offset, buffer, count, mapWrites_ && mapReads_ ? &writeMap_ : nullptr);
}

int32_t TOVDBPhysicalFile::WriteAt(int32_t /*handle*/, int64_t offset, const void* buffer, int32_t count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  NoteWrite();
  unflushed_ = true;
  if (count == 0) {
    writeMap_.SizeChanged();
    return TruncateFileAt(fd_, offset) ? 0 : -1;
  }
  return WriteFileBytesAt(fd_, offset, buffer, count, mapWrites_ ? &writeMap_ : nullptr);
}

int32_t TOVDBPhysicalFile::WriteGatheredAt(int32_t /*handle*/, int64_t offset, const iovec* parts, int count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  NoteWrite();
  unflushed_ = true;
  return WriteFileGatheredAt(fd_, offset, parts, count, mapWrites_ ? &writeMap_ : nullptr);
}

int32_t TOVDBPhysicalFile::WriteGatheredFlushedAt(int32_t /*handle*/, int64_t offset, const iovec* parts, int count) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  NoteWrite();
  // The rest of the file stays unflushed.
  unflushed_ = true;
  // No map is passed here, unlike in WriteGatheredAt. unflushed_ stays true even on success,
  // because this call answers only for its own parts and a later FlushWritten must still flush the
  // rest.
  return WriteFileGatheredFlushedAt(fd_, offset, parts, count, fdCreated_);
}

int64_t TOVDBPhysicalFile::CurrentSize(int32_t /*handle*/) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  return FileHandleSize(fd_);
}

bool TOVDBPhysicalFile::Flush(int32_t /*handle*/) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  // A failed flush keeps unflushed_ and the name's mark, so the next FlushWritten tries again
  // instead of reporting success.
  if (!FlushFile(fd_, fdCreated_)) return false;
  if (unflushed_) NoteUnflushed(fileName_, false);
  unflushed_ = false;
  return true;
}

bool TOVDBPhysicalFile::FlushWritten(int32_t handle) {
  {
    // The guard covers the look at the flag and is released before Flush, which takes it for
    // itself.
    std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
    if (!unflushed_) return true;
  }
  return Flush(handle);
}

int64_t TOVDBPhysicalFile::Seek(int32_t /*handle*/, int origin, int64_t offset) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  return SeekFile(fd_, origin, offset);
}

void TOVDBPhysicalFile::AllowWritesInPlace() {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  // Without a descriptor the permission is dropped, as it would otherwise carry over to one opened
  // later under other terms.
  if (fd_ != INVALID_FILE_HANDLE) mapWrites_ = true;
}

void TOVDBPhysicalFile::AllowReadsInPlace() {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  if (fd_ != INVALID_FILE_HANDLE) mapReads_ = true;
}

void TOVDBPhysicalFile::SizeMayHaveChanged() {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  writeMap_.SizeChanged();
}

void* TOVDBPhysicalFile::MapShared(int64_t offset, size_t length) {
  std::lock_guard<TOVDBCriticalSection> guard(fileGuard_);
  // A descriptor open for reading only cannot back a shared writable map, so it is refused without
  // a system call.
  return fdReadOnly_ ? nullptr : MapFileShared(fd_, offset, length);
}

// The process's lock table of the descriptor serialises these under its own
// mutex, check, system call and record together.
bool TOVDBPhysicalFile::LockRange(int64_t length, int64_t offset) { return LockFileRange(fd_, offset, length); }

// Mind the order of the arguments: the length comes first in these methods, the offset first in
// the functions they call.
bool TOVDBPhysicalFile::UnlockRange(int64_t length, int64_t offset) { return UnlockFileRange(fd_, offset, length); }

bool TOVDBPhysicalFile::UnlockByteRun(int64_t count, int64_t offset) { return UnlockFileByteRun(fd_, offset, count); }

bool TOVDBPhysicalFile::LockByteRun(int64_t count, int64_t offset) { return LockFileByteRun(fd_, offset, count); }

// ---- TOVDBFileRegistry ----

TOVDBFileRegistry::TOVDBFileRegistry(TOVDBEngineManager& owner) : owner_(owner) {}

TOVDBFileRegistry::~TOVDBFileRegistry() { Clear(); }

// Binary search over the sorted names. Without a match, index is the place that keeps the order:
// for "d" in a, c, e, the search passes c, stops before e and gives 2. Callers insert there, which
// is right only while they still hold the lock.
bool TOVDBFileRegistry::Find(const TList& list, std::string_view key, size_t& index) {
  size_t lo = 0, hi = list.files.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = CompareTextIgnoreCase(list.files[mid]->FileName(), key);
    if (c == 0) {
      index = mid;
      return true;
    }
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  index = lo;
  return false;
}

std::unique_ptr<TOVDBFile> TOVDBFileRegistry::NewFile(bool inMemory, std::string name) {
  if (inMemory) return std::make_unique<TOVDBMemoryFile>(owner_, std::move(name));
  return std::make_unique<TOVDBPhysicalFile>(owner_, std::move(name));
}

bool TOVDBFileRegistry::FindFile(std::string_view name, bool inMemory, size_t& index) {
  TList& list = ListOf(inMemory);
  // The lock ends with the return, so the index may be out of date as soon as another thread adds
  // or removes a file.
  ReadLocked guard(list.lock);
  return Find(list, FileRegistryKey(name), index);
}

int32_t TOVDBFileRegistry::CreateFile(std::string_view name, bool inMemory, bool temporary, bool hidden,
                                      TOVDBFile*& file, bool createNew) {
  file = nullptr;
  const std::string key = FileRegistryKey(name);
  TList& list = ListOf(inMemory);
  // Held from the search to the insertion, so "at" stays the right place and two threads cannot
  // both create an object for one name.
  WriteLocked guard(list.lock);
  size_t at;
  TOVDBFile* f = Find(list, key, at) ? list.files[at].get() : nullptr;
  if (f && f->HandleCount() > 0) return kAccessDenied;
  if (f && createNew && inMemory) return kAccessDenied;  // an in-memory file exists while registered
  std::unique_ptr<TOVDBFile> made = f ? nullptr : NewFile(inMemory, key);
  if (made) f = made.get();
  f->CreateNew = createNew;
  // A creator holds the file exclusively, so OpenFile refuses further openers until this handle is
  // closed.
  f->Exclusive = true;
  f->Temporary = temporary;
  f->Hidden = hidden;
  const int32_t result = f->CreateFile();
  // The new object is not in the list yet and is freed by its unique_ptr. One that was registered
  // before stays.
  if (result < 0) return result;  // a new object goes with its failure
  if (made) list.files.insert(list.files.begin() + static_cast<std::ptrdiff_t>(at), std::move(made));
  file = f;
  return result;
}

int32_t TOVDBFileRegistry::OpenFile(std::string_view name, bool inMemory, bool exclusive, bool temporary,
                                    bool hidden, bool& readOnly, bool& readOnlyAttribute, TOVDBFile*& file) {
  file = nullptr;
  const std::string key = FileRegistryKey(name);
  TList& list = ListOf(inMemory);
  WriteLocked guard(list.lock);
  size_t at;
  TOVDBFile* f = Find(list, key, at) ? list.files[at].get() : nullptr;
  if (!f && inMemory) return kNotFound;  // in-memory files exist only after CreateFile
  // Exclusion works both ways: an exclusive holder keeps everyone out, and an exclusive request
  // needs a file without handles. Shared openers pass together.
  if (f && f->HandleCount() > 0 && (f->Exclusive || exclusive)) return kAccessDenied;
  std::unique_ptr<TOVDBFile> made = f ? nullptr : NewFile(false, key);
  if (made) f = made.get();
  // These describe the descriptor, so only the first opener sets them; a later one cannot turn a
  // temporary file into a lasting one.
  if (f->HandleCount() == 0) {
    f->Exclusive = exclusive;
    f->Temporary = temporary;
    f->Hidden = hidden;
  }
  // Set for every opener as its request; the physical file's OpenFile turns it to true when the
  // descriptor cannot write.
  f->ReadOnly = readOnly;
  const int32_t result = f->OpenFile();
  if (result < 0) return result;
  readOnly = f->ReadOnly;
  readOnlyAttribute = f->ReadOnlyAttribute;
  if (made) list.files.insert(list.files.begin() + static_cast<std::ptrdiff_t>(at), std::move(made));
  file = f;
  return result;
}

int32_t TOVDBFileRegistry::CloseFile(TOVDBFile* file, bool inMemory, int32_t handle) {
  if (!file) return kNotFound;
  TList& list = ListOf(inMemory);
  WriteLocked guard(list.lock);
  size_t at;
  // The name must lead to this very object, which rules out another one registered under the same
  // name.
  if (!Find(list, file->FileName(), at) || list.files[at].get() != file || file->HandleCount() == 0)
    return kNotFound;
  file->CloseFile(handle);
  if (file->HandleCount() > 0) return 0;
  // Deleting waits for the last handle, and its result is not passed on: the close still gives 0.
  if (file->Temporary) file->Delete();
  // Frees the object, so the caller's pointer is dead after the last close of a disk or temporary
  // file. Other in-memory files stay, as the registry is what keeps their content.
  if (!inMemory || file->Temporary) list.files.erase(list.files.begin() + static_cast<std::ptrdiff_t>(at));
  return 0;
}

int32_t TOVDBFileRegistry::RenameFileLocked(TList& list, bool inMemory, const std::string& from,
                                            const std::string& to) {
  size_t at, target;
  if (Find(list, to, target)) {
    // Another name of the same object (a change of case) is a rename too.
    if (!(Find(list, from, at) && at == target)) return kAccessDenied;
  }
  if (Find(list, from, at)) {
    if (list.files[at]->HandleCount() > 0) return kAccessDenied;
    // Taken out of the list before its name changes, since an entry with a new name in the old
    // place would break the order that Find needs.
    std::unique_ptr<TOVDBFile> f = std::move(list.files[at]);
    list.files.erase(list.files.begin() + static_cast<std::ptrdiff_t>(at));
    const int32_t result = f->Rename(to);
    // The place is searched with the object's current name. If the rename failed that is still the
    // old one, and the entry returns to where it was.
    Find(list, f->FileName(), at);
    list.files.insert(list.files.begin() + static_cast<std::ptrdiff_t>(at), std::move(f));
    return result;
  }
  if (inMemory) return kNotFound;
  // A disk file that nobody has open needs no entry: a passing object does the rename and goes
  // without ever opening a descriptor.
  TOVDBPhysicalFile mover(owner_, from);
  return mover.Rename(to);
}

int32_t TOVDBFileRegistry::RenameFile(std::string_view oldName, bool inMemory, std::string_view newName) {
  TList& list = ListOf(inMemory);
  WriteLocked guard(list.lock);
  return RenameFileLocked(list, inMemory, FileRegistryKey(oldName), FileRegistryKey(newName));
}

int32_t TOVDBFileRegistry::DeleteFileLocked(TList& list, bool inMemory, const std::string& key) {
  size_t at;
  if (Find(list, key, at)) {
    if (list.files[at]->HandleCount() > 0) return kAccessDenied;
    const int32_t result = list.files[at]->Delete();
    // The entry goes even when the deletion failed; a later open of the name makes a new object.
    list.files.erase(list.files.begin() + static_cast<std::ptrdiff_t>(at));
    return result;
  }
  if (inMemory) return kNotFound;
  // As in RenameFileLocked, an unregistered disk file is handled by a passing object.
  TOVDBPhysicalFile deleter(owner_, key);
  return deleter.Delete();
}

int32_t TOVDBFileRegistry::DeleteFile(std::string_view name, bool inMemory) {
  TList& list = ListOf(inMemory);
  WriteLocked guard(list.lock);
  return DeleteFileLocked(list, inMemory, FileRegistryKey(name));
}

bool TOVDBFileRegistry::FileExists(std::string_view name, bool inMemory) {
  // Disk files are looked up in the file system, not in the registry, which only knows those in
  // use.
  if (!inMemory) return FileExistsText(FileRegistryKey(name));
  ReadLocked guard(memory_.lock);
  size_t at;
  return Find(memory_, FileRegistryKey(name), at);
}

void TOVDBFileRegistry::GetFileNames(bool inMemory, std::string_view mask, std::vector<std::string>& list,
                                     bool withExtensions, bool withPath) {
  list.clear();
  if (!inMemory) {
    ListFiles(list, mask, withExtensions);
    return;
  }
  const std::string m = FileRegistryKey(mask);
  ReadLocked guard(memory_.lock);
  for (const auto& f : memory_.files) {
    const std::string& name = f->FileName();
    // The mask is compared with the whole registered name, folder included, before the folder is
    // taken off.
    if (!MatchesMask(name, m, false, false, "")) continue;
    const size_t slash = name.rfind('/');
    // "db/orders.dat" gives "orders.dat", and with its path "db/orders.dat" again.
    std::string entry = slash == std::string::npos ? name : name.substr(slash + 1);
    if (!withExtensions) entry = StripFileExt(entry, "");
    if (withPath && slash != std::string::npos) entry = name.substr(0, slash + 1) + entry;
    list.push_back(std::move(entry));
  }
}

std::string TOVDBFileRegistry::MakeTempFileName(std::string_view directory, std::string_view extension,
                                                bool inMemory) {
  // Thread id 1234567 gives the prefix "12345", so with the extension ".tmp" the first names tried
  // end in "123450.tmp" and "123451.tmp". A shorter id is used whole.
  const std::string base = AddTrailingPathDelimiter(directory) + ThreadPrefix();
  TList& list = ListOf(inMemory);
  WriteLocked guard(list.lock);
  for (int counter = 0; counter <= 0xFFFF; ++counter) {
    const std::string name = FileRegistryKey(base + std::to_string(counter) + std::string(extension));
    size_t at;
    if (inMemory) {
      if (Find(list, name, at)) continue;
      // The insertion is the claim, made under the same write lock as the search. The object has
      // no handles yet, so a CreateFile without CreateNew can take it over.
      list.files.insert(list.files.begin() + static_cast<std::ptrdiff_t>(at), NewFile(true, name));
      return name;
    }
    if (Find(list, name, at) || FileExistsText(name)) continue;
    // Another process may have made the file since the check above. The exclusive creation settles
    // that: EEXIST moves on to the next counter, while any other error, such as a missing folder,
    // would meet every name and ends the search.
    const TOVDBFileHandle fd = CreateNewFileHandle(name);
    if (fd != INVALID_FILE_HANDLE) {
      CloseFileHandle(fd);
      return name;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

size_t TOVDBFileRegistry::Count(bool inMemory) {
  TList& list = ListOf(inMemory);
  ReadLocked guard(list.lock);
  return list.files.size();
}

void TOVDBFileRegistry::Clear() {
  {
    // The two locks are taken one after the other, never together. Pointers to file objects that
    // callers still hold are dead afterwards.
    WriteLocked guard(disk_.lock);
    disk_.files.clear();
  }
  WriteLocked guard(memory_.lock);
  memory_.files.clear();
}

}  // namespace ov::dbengine
