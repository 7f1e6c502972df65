// The engine's only door to the file system: open and create with fixed
// access and sharing rules, reads and writes at the file pointer, writes
// through a mapping, 64-bit seeks, truncation, flushing, shared mappings,
// non-blocking byte-range locks, delete, rename without replace, attributes,
// file lists, the process's identity, and the mapping of operating-system
// errors to engine error codes.
//
// Nothing here raises: a failure comes back as the invalid handle, -1 or
// false, and errno (GetLastOsError) says why; the caller maps it with
// OsErrorToEngineError on the same thread before any other system call.
//
// What the layer keeps true on Linux:
// - Paths are Windows-1252 texts of at most 260 characters, with "/" or "\"
//   as delimiters; longer paths are refused (ENAMETOOLONG). A file name (the
//   last part of a path, never a folder) resolves without regard to case:
//   the exact name, else its lower-case form, else the one name in the folder
//   that matches ignoring case. Files and rename targets are created under
//   the lower-case form of the name unless the exact name exists.
// - Byte-range locks are exclusive and never wait. They are open-file-
//   description locks, so that other processes see them (/proc/locks), plus
//   a table per descriptor, so that two locks through one descriptor exclude
//   each other as well. Classic process locks are never taken. A range
//   touching the last byte, 2^63 - 1, is refused: that byte is the sharing
//   sentinel.
// - Sharing is emulated on the sentinel: every open descriptor holds a read
//   lock on it and an exclusive one a write lock, so an exclusive open and
//   any other open exclude each other across processes and within one
//   (EBUSY). Delete and rename refuse a file that any descriptor holds open
//   (EBUSY), as Windows does.
// - Read-only is the mode bits (no write bit at all) or a read-only mount;
//   never an access() test, which root always passes. A read-only file is
//   neither replaced by a create nor deleted (EACCES), as on Windows.
// - The hidden and temporary attributes do not exist here; the engine itself
//   deletes temporary files at their last close.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ov::dbengine {

using TOVDBFileHandle = int;
class TOVDBWriteMap;
inline constexpr TOVDBFileHandle INVALID_FILE_HANDLE = -1;
inline constexpr int kMaxPathLength = 260;
// The byte that carries the sharing locks; no lock map of the engine uses it.
inline constexpr int64_t kShareSentinelOffset = INT64_MAX;

// ---- Opening and closing ------------------------------------------------------

// Opens an existing file, for reading only or for reading and writing;
// Exclusive refuses every other opener while this one is open. An exclusive
// open of a read-only descriptor can only hold a read lock on the sentinel,
// so it then keeps out other exclusive openers but not shared ones.
TOVDBFileHandle OpenFileHandle(std::string_view path, bool readOnly, bool exclusive, bool temporary,
                               bool hidden);
// Creates the file, replacing an existing one that nobody holds open, and
// opens it for reading and writing without sharing.
TOVDBFileHandle CreateFileHandle(std::string_view path, bool temporary, bool hidden);
// Creates a new file and fails (EEXIST) when the name exists in any case or
// as a symbolic link; opened like CreateFileHandle.
TOVDBFileHandle CreateNewFileHandle(std::string_view path);
// Closes the descriptor; its locks go with it.
bool CloseFileHandle(TOVDBFileHandle handle);

// ---- Reading and writing (one system call each) ----------------------------

// Origin 0 start, 1 current position, 2 end; the new position, or -1.
int64_t SeekFile(TOVDBFileHandle handle, int origin, int64_t offset);
// Bytes transferred at the file pointer, or -1.
int32_t ReadFileBytes(TOVDBFileHandle handle, void* buffer, int32_t count);
int32_t WriteFileBytes(TOVDBFileHandle handle, const void* buffer, int32_t count);
// The same at Offset, leaving the file pointer where it was.
// With Map, bytes the map's writes made known are copied out of it
// (TOVDBWriteMap::Read); the observer is told as for a system read.
int32_t ReadFileBytesAt(TOVDBFileHandle handle, int64_t offset, void* buffer, int32_t count,
                        TOVDBWriteMap* map = nullptr);
// With Map, through it (TOVDBWriteMap): the observer is told as for the
// others, without OnSystemWrite for a copy.
int32_t WriteFileBytesAt(TOVDBFileHandle handle, int64_t offset, const void* buffer, int32_t count,
                         TOVDBWriteMap* map = nullptr);
// Count parts written one after another from Offset, as WriteFileBytesAt
// writes their bytes joined (one write of their total for the observer);
// the bytes written, or -1. A total past INT32_MAX is refused (EINVAL).
// Both write more than one aligned 64 KB of the file in ascending pieces, one
// system call each, none crossing such a boundary.
int32_t WriteFileGatheredAt(TOVDBFileHandle handle, int64_t offset, const iovec* parts, int count,
                            TOVDBWriteMap* map = nullptr);
// WriteFileGatheredAt, then these bytes reach the device as FlushFile would
// take them (Metadata as there); the file's other unflushed bytes may not,
// unless the write is longer than one piece, which flushes the whole file.
// -1 with EIO when the flush fails after the bytes were written.
int32_t WriteFileGatheredFlushedAt(TOVDBFileHandle handle, int64_t offset, const iovec* parts, int count,
                                   bool metadata = false);
// The file ends at the current position.
bool TruncateFile(TOVDBFileHandle handle);
// The file ends at Size; the file pointer stays.
bool TruncateFileAt(TOVDBFileHandle handle, int64_t size);
// The file's size, or -1; the file pointer stays.
int64_t FileHandleSize(TOVDBFileHandle handle);
// The file's data reaches the device; with Metadata (a file this process
// created) its inode too (fsync), else only what reading it back needs
// (fdatasync).
bool FlushFile(TOVDBFileHandle handle, bool metadata = false);
// The folder that holds Path reaches the device, so that names created,
// renamed or deleted in it survive a power loss.
bool SyncDirectoryOf(std::string_view path);

// ---- Shared mappings ---------------------------------------------------------------

// Length bytes of the file from Offset (a multiple of the page size) mapped
// for reading and writing, shared with every other mapping of the file; null
// when the system refuses. The file must already reach Offset + Length.
void* MapFileShared(TOVDBFileHandle handle, int64_t offset, size_t length);
void UnmapFileShared(void* address, size_t length);

// ---- Writes through a mapping -------------------------------------------------------

// The first kWriteMapLimit bytes of a descriptor's file mapped for writing,
// so that a write into the part the file already has is a copy into the
// system's cache, with no system call: the same pages a write reaches, which
// reads, other processes and flushes see as they see a write's. A write that
// reaches past the part known to exist (an append), one that the observer
// tears, and one whose copy faults (a file shortened behind the map, a device
// full or failing) go as system writes instead; after a fault the descriptor
// writes only so until Release. The file must not become shorter behind
// the map than its owner knows (SizeChanged): a page past a shortened end
// faults and goes as a system write, but bytes past the end inside the end's
// own page would be lost. Reads may copy out of the map the bytes that its
// writes made known (Read). So a map serves only a descriptor that no other
// opener can shorten the file through, or whose owner is told SizeChanged
// whenever another may have (see TOVDBPhysicalFile). Not
// thread-safe: its owner serialises the writes and size changes of the
// descriptor.
inline constexpr size_t kWriteMapLimit = size_t{64} << 20;

class TOVDBWriteMap {
 public:
  TOVDBWriteMap() = default;
  ~TOVDBWriteMap() { Release(); }
  TOVDBWriteMap(const TOVDBWriteMap&) = delete;
  TOVDBWriteMap& operator=(const TOVDBWriteMap&) = delete;

  // The file may have become shorter (a truncation): its size is read again
  // before the next copy.
  void SizeChanged() { known_ = -1; }
  // Unmaps and forgets the file; before its descriptor closes.
  void Release();

  // Total bytes of Parts copied into the file at Offset; false when they
  // must go as a system write (nothing known written).
  bool Copy(TOVDBFileHandle handle, int64_t offset, const iovec* parts, int count, size_t total);
  // A system write of this descriptor reached End.
  void Reached(int64_t end) {
    if (known_ >= 0 && end > known_) known_ = end;
  }
  // Count bytes at Offset copied out of the map, where this map's writes
  // learnt that the file reaches past them (a read learns no size: another
  // writer may be about to cut back what it added), or, on a descriptor no
  // other opener has (LearnOnReads), wherever the file reaches; false when
  // they must be read by the system.
  bool Read(TOVDBFileHandle handle, int64_t offset, void* buffer, size_t count);
  void LearnOnReads(bool on) { learnOnReads_ = on; }

 private:
  // The map reaches End, mapped or grown now; Learn: the file's size may be
  // read when not known.
  bool Covers(TOVDBFileHandle handle, int64_t end, bool learn);
  void Unmap();

  uint8_t* base_ = nullptr;
  size_t length_ = 0;
  int64_t known_ = -1;     // the file reaches at least this far; -1 unknown
  bool refused_ = false;   // no mapping here, or a copy faulted
  bool learnOnReads_ = false;
};

// ---- Byte-range locks ------------------------------------------------------------

// Locks Length bytes from Offset exclusively, at once or not at all: false
// when any part is locked through this or another descriptor, of this or
// another process. Ranges beyond the end of the file can be locked. Other
// processes are kept out only through a descriptor open for writing.
bool LockFileRange(TOVDBFileHandle handle, int64_t offset, int64_t length);
// Releases exactly such a range; false when this descriptor holds no lock of
// that offset and length.
bool UnlockFileRange(TOVDBFileHandle handle, int64_t offset, int64_t length);
// Releases Count one-byte locks at Offset, Offset + 1, ... with one call to
// the system; false (nothing released) unless this descriptor holds each.
bool UnlockFileByteRun(TOVDBFileHandle handle, int64_t offset, int64_t count);
// Takes Count one-byte locks at Offset, Offset + 1, ... with one call to the
// system, each released on its own or with UnlockFileByteRun; false (none
// taken) when any of them is held.
bool LockFileByteRun(TOVDBFileHandle handle, int64_t offset, int64_t count);

// ---- Names in the file system ----------------------------------------------------

bool DeleteFileText(std::string_view path);
// Moves or renames a file; fails (EEXIST) when NewPath exists in any case.
// Into a folder on another file system, where no rename reaches, the file is
// copied to a new file, flushed, and then the old one deleted.
bool RenameFileText(std::string_view oldPath, std::string_view newPath);
// -1 when the attributes cannot be read (errno ENOENT), 1 when read-only, 0 otherwise.
int FileReadOnlyState(std::string_view path);
// The last-write time of a plain file in local time, DOS packed (date in the
// high 16 bits, time in the low 16); -1 when there is no such file or its
// time lies outside 1980-2107.
int32_t FileDosAge(std::string_view path);
// Whether a plain file (not a folder) of that name exists.
bool FileExistsText(std::string_view path);
// The same for a name the engine gives its own files in one case: no search
// of the folder for the name in another case.
bool FileExistsExactly(std::string_view path);
// Clears List, then adds the name (without folder) of every plain file that
// matches Mask (its last part, "*" wildcards, case ignored; "*.*" is "*"), in
// the order the system gives them, without extension unless WithExtensions.
// Folders and hidden (dot) files are left out.
void ListFiles(std::vector<std::string>& list, std::string_view mask, bool withExtensions);
// Every entry name of the folder (folders and dot names too), lower-cased
// and sorted: many names tested against one reading of the folder, where
// each miss of FileExistsText reads it again. A name found here in any case
// may still be no plain file, or one of two spellings.
std::vector<std::string> FolderNamesLowerCase(std::string_view directory);

// ---- Folders and identity ------------------------------------------------------------

std::string GetCurrentDirectoryText();
// $TMPDIR (default /tmp) with a trailing "/".
std::string GetTempDirectory();
// The host name up to its first dot, cut to 15 characters, in capitals.
std::string GetComputerNameText();
uint32_t GetProcessIdValue();
uint32_t GetThreadIdValue();

// The path as the system sees it: "/" delimiters, UTF-8, the file name
// resolved without regard to case (see above). ForCreate gives the name to
// create when none matches: its lower-case form.
std::string ResolveFilePath(std::string_view path, bool forCreate);

// ---- Observing writes and flushes ---------------------------------------------------

// Told of every write, file flush and folder flush of the layer, on the
// calling thread; for tests of write order and durability.
class TOVDBFileSyncObserver {
 public:
  virtual ~TOVDBFileSyncObserver() = default;
  // Count bytes at Offset through the descriptor.
  virtual void OnWrite(TOVDBFileHandle handle, int64_t offset, int32_t count) = 0;
  // A read of Count bytes at Offset (tests that count what a change reads).
  virtual void OnRead(TOVDBFileHandle /*handle*/, int64_t /*offset*/, int32_t /*count*/) {}
  // Each piece a write above is made of, with its place and bytes: one
  // system call unless the system takes fewer bytes and the rest follows
  // (tests that count the calls a write takes).
  virtual void OnSystemWrite(TOVDBFileHandle /*handle*/, int64_t /*offset*/, size_t /*count*/) {}
  // A read above that goes to the system rather than out of a map.
  virtual void OnSystemRead(TOVDBFileHandle /*handle*/, int64_t /*offset*/, int32_t /*count*/) {}
  // Metadata: fsync, else fdatasync.
  virtual void OnFlush(TOVDBFileHandle handle, bool metadata) = 0;
  // A flush of only the Count bytes at Offset that the write before it put
  // there (WriteFileGatheredFlushedAt); FailFlush is asked as for OnFlush.
  virtual void OnRangeFlush(TOVDBFileHandle handle, int64_t /*offset*/, size_t /*count*/, bool metadata) {
    OnFlush(handle, metadata);
  }
  // The folder as the system names it, without a trailing "/".
  virtual void OnDirectorySync(const std::string& directory) = 0;
  // True makes this write fail with EIO before it reaches the file (tests
  // of failure paths).
  virtual bool FailWrite(TOVDBFileHandle /*handle*/, int64_t /*offset*/, int32_t /*count*/) { return false; }
  // For a gathered write that FailWrite let through: that many of its first
  // bytes reach the file, then it fails with EIO (tests of a torn write);
  // negative for none.
  virtual int64_t TearWrite(TOVDBFileHandle /*handle*/, int64_t /*offset*/, int32_t /*count*/) { return -1; }
  // True makes this file flush fail with EIO.
  virtual bool FailFlush(TOVDBFileHandle /*handle*/, bool /*metadata*/) { return false; }
  // True makes this folder flush fail with EIO.
  virtual bool FailDirectorySync(const std::string& /*directory*/) { return false; }
  // True makes this shared mapping fail (a file system without mappings).
  virtual bool FailMap(TOVDBFileHandle /*handle*/) { return false; }
  // A file found unused and about to be unlinked (tests of what another
  // process does meanwhile).
  virtual void BeforeDelete(const std::string& /*path*/) {}
};
// Null for none; the caller keeps the observer alive while it is set.
void SetFileSyncObserver(TOVDBFileSyncObserver* observer);

// ---- Errors --------------------------------------------------------------------------

// The calling thread's errno.
int GetLastOsError();
// The engine code of the calling thread's last error (engine_errors.h).
uint16_t OsErrorToEngineError();
// The system's text for an errno value, at most 256 characters; empty when
// it has none.
std::string OsErrorMessage(int code);

}  // namespace ov::dbengine
