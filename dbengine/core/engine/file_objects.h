// File objects: one shared object per file name, on disk or in memory, with
// a handle number for every opener, and the two registries that hold them.
//
// Every open, create, rename and delete goes through TOVDBFileRegistry (the
// engine manager's Files()), which keeps each name once, so that all openers
// of a file in the process share one object and its locks. An opener's
// transfers go straight to the object with its handle number:
//   TOVDBFile* file; int32_t h = files.OpenFile(name, false, false, false, false, ro, roAttr, file);
//   file->EnterFile(); file->Seek(h, 0, at); file->Read(h, buf, n); file->LeaveFile();
//   files.CloseFile(file, false, h);
// An operating-system file has one file pointer for all its handles, so a
// seek and the transfer after it stay inside one EnterFile / LeaveFile pair.
//
// Results: handle numbers count from 1 and are never reused within an
// object; registry operations give a handle or 0 on success, else minus an
// engine error code (operating-system failures through CaptureOSError, which
// also leaves the code pending for the caller's raise). In-memory files exist
// only after CreateFile and keep their content while no handle is open, until
// they are deleted or the engine stops; a temporary file goes at the close
// of its last handle.
//
// Threads: any thread may call. Lock order: a registry's lock before an
// object's file guard, the file guard before its lock-list guard.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/storage/os_file_access.h"
#include "dbengine/core/storage/range_lock_list.h"
#include "dbengine/core/base/synchronisation.h"

namespace ov::dbengine {

class TOVDBEngineManager;

// The shared object of one file name. Its own operations are the in-memory
// behaviour (a size, a position per handle, a lock list); the operating-
// system kind uses them for handle bookkeeping only.
class TOVDBFile : public TOVDBBaseObject {
 public:
  ~TOVDBFile() override = default;

  // Slots of the Part's virtual table, in order.
  virtual int64_t GetSize();
  // A new handle, or minus an engine error code.
  virtual int32_t CreateFile();
  virtual int32_t OpenFile();
  virtual void CloseFile(int32_t handle);
  // 0, or minus an engine error code.
  virtual int32_t Rename(const std::string& newName);
  virtual int32_t Delete();
  // Bytes transferred at the handle's position; -1 on failure. A Write of 0
  // bytes ends the file at the handle's position.
  virtual int32_t Read(int32_t handle, void* buffer, int32_t count);
  virtual int32_t Write(int32_t handle, const void* buffer, int32_t count);
  // The same at Offset (a Seek, then the transfer); a physical file leaves
  // its file pointer alone. Both under the file guard.
  virtual int32_t ReadAt(int32_t handle, int64_t offset, void* buffer, int32_t count);
  virtual int32_t WriteAt(int32_t handle, int64_t offset, const void* buffer, int32_t count);
  // Count parts written one after another from Offset, as WriteAt writes
  // them joined (a physical file in one gathered write); the bytes written,
  // or -1.
  virtual int32_t WriteGatheredAt(int32_t handle, int64_t offset, const iovec* parts, int count);
  // WriteGatheredAt, and those bytes reach the device as Flush takes them;
  // other unflushed bytes of the file may not. -1 when the flush fails.
  virtual int32_t WriteGatheredFlushedAt(int32_t handle, int64_t offset, const iovec* parts, int count);
  virtual bool Flush(int32_t handle);
  // Flush, unless this process has written nothing through the descriptor
  // since it was opened or last flushed.
  virtual bool FlushWritten(int32_t handle) { return Flush(handle); }
  // The size, the handle's position left alone.
  virtual int64_t CurrentSize(int32_t handle);
  // Origin 0 start, 1 current, 2 end; the new position (0 for an unknown handle).
  virtual int64_t Seek(int32_t handle, int origin, int64_t offset);
  // Length bytes from Offset mapped shared for reading and writing
  // (MapFileShared); null for an in-memory file or when the system refuses.
  virtual void* MapShared(int64_t /*offset*/, size_t /*length*/) { return nullptr; }
  // Told by an opener whose file no other opener shortens behind its back
  // (a table's files, and a journal that calls SizeMayHaveChanged whenever
  // another may have; see TOVDBEngineFile::WritesInPlace): until the last
  // handle closes, writes may go through a map of the file.
  virtual void AllowWritesInPlace() {}
  // Another opener may have shortened the file: writes in place learn its
  // size again before the next one.
  virtual void SizeMayHaveChanged() {}
  // Told by an opener of a file written in place (AllowWritesInPlace) that
  // no other opener ever cuts it below a size a write here learnt (a
  // table's files): reads of what the writes in place made known copy out
  // of the map.
  virtual void AllowReadsInPlace() {}
  // Exclusive, non-blocking locks over every handle of the process.
  virtual bool LockRange(int64_t length, int64_t offset);
  virtual bool UnlockRange(int64_t length, int64_t offset);
  // Count one-byte locks at Offset, Offset + 1, ... released together;
  // false (none released) unless each is held.
  virtual bool UnlockByteRun(int64_t count, int64_t offset);
  // Count one-byte locks at Offset, Offset + 1, ... taken together; false
  // (none taken) when any is held.
  virtual bool LockByteRun(int64_t count, int64_t offset);

  void EnterFile() { fileGuard_.Enter(); }
  void LeaveFile() { fileGuard_.Leave(); }
  // For std::lock_guard / std::scoped_lock over the file guard.
  void lock() { EnterFile(); }
  void unlock() { LeaveFile(); }

  const std::string& FileName() const { return fileName_; }
  uint16_t HandleCount() const { return handleCount_; }
  // Moves on, to a value no file of this process had before, whenever this
  // process writes, cuts, creates, renames or newly opens the file: equal
  // stamps tell that the process changed nothing of it in between.
  uint64_t WriteStamp() const { return writeStamp_.load(std::memory_order_relaxed); }
  bool HasHandle(int32_t handle) const;
  virtual bool InMemory() const { return true; }

  // Set by the registry around each open and create.
  bool Exclusive = false;
  bool ReadOnly = false;
  bool ReadOnlyAttribute = false;
  bool Temporary = false;
  bool Hidden = false;
  // Set by the registry for a create that must not replace an existing file.
  bool CreateNew = false;

 protected:
  TOVDBFile(TOVDBEngineManager& owner, std::string fileName);

  struct THandleEntry {
    int32_t Handle;
    int64_t Position;
  };
  THandleEntry* FindHandle(int32_t handle);
  void NoteWrite();
  // Adds a handle at position 0 and returns its number.
  int32_t AddHandle();

  TOVDBEngineManager& owner_;
  TOVDBCriticalSection fileGuard_;
  TOVDBCriticalSection lockListGuard_;
  std::string fileName_;
  int64_t size_ = 0;  // logical size of an in-memory file
  TOVDBRangeLockList locks_;
  uint16_t handleCount_ = 0;
  std::vector<THandleEntry> handles_;
  int32_t lastHandle_ = 0;
  std::atomic<uint64_t> writeStamp_;

  friend class TOVDBFileRegistry;
};

// A file of the in-memory database: its content in zero-filled 64 KB chunks.
class TOVDBMemoryFile final : public TOVDBFile {
 public:
  static constexpr int64_t kChunkSize = 65536;

  TOVDBMemoryFile(TOVDBEngineManager& owner, std::string fileName);

  int32_t CreateFile() override;
  int32_t Read(int32_t handle, void* buffer, int32_t count) override;
  // Refuses (-1) a negative position and an end beyond MaxTableFileSize.
  int32_t Write(int32_t handle, const void* buffer, int32_t count) override;

  int64_t Capacity() const { return static_cast<int64_t>(chunks_.size()) * kChunkSize; }

 private:
  // Grows the chunks to hold Wanted bytes (never shrinks); 0 frees them all.
  void ApplyCapacity(int64_t wanted);
  void CopyOut(int64_t at, uint8_t* to, int64_t count) const;
  void CopyIn(int64_t at, const uint8_t* from, int64_t count);
  void Zero(int64_t at, int64_t count);

  std::vector<std::unique_ptr<uint8_t[]>> chunks_;
};

// An operating-system file: one descriptor shared by all handles, so
// transfers happen at its single file pointer (the handle number is only
// bookkeeping); locks are the operating system's (os_file_access.h).
class TOVDBPhysicalFile final : public TOVDBFile {
 public:
  TOVDBPhysicalFile(TOVDBEngineManager& owner, std::string fileName);
  ~TOVDBPhysicalFile() override;

  int64_t GetSize() override;  // leaves the file pointer at the end
  int32_t CreateFile() override;
  // Replaces the file, or with CreateNew makes a new one (O_EXCL).
  // Opens the descriptor for the first handle; reading only when ReadOnly
  // or the file is read-only, and reading only as a second try when the
  // read-write open fails. ReadOnly ends true whenever the descriptor
  // cannot write, also for later openers.
  int32_t OpenFile() override;
  void CloseFile(int32_t handle) override;
  int32_t Rename(const std::string& newName) override;
  int32_t Delete() override;
  int32_t Read(int32_t handle, void* buffer, int32_t count) override;
  int32_t Write(int32_t handle, const void* buffer, int32_t count) override;
  int32_t ReadAt(int32_t handle, int64_t offset, void* buffer, int32_t count) override;
  int32_t WriteAt(int32_t handle, int64_t offset, const void* buffer, int32_t count) override;
  int32_t WriteGatheredAt(int32_t handle, int64_t offset, const iovec* parts, int count) override;
  int32_t WriteGatheredFlushedAt(int32_t handle, int64_t offset, const iovec* parts, int count) override;
  bool Flush(int32_t handle) override;
  bool FlushWritten(int32_t handle) override;
  int64_t CurrentSize(int32_t handle) override;
  int64_t Seek(int32_t handle, int origin, int64_t offset) override;
  void* MapShared(int64_t offset, size_t length) override;
  void AllowWritesInPlace() override;
  void SizeMayHaveChanged() override;
  void AllowReadsInPlace() override;
  bool LockRange(int64_t length, int64_t offset) override;
  bool UnlockRange(int64_t length, int64_t offset) override;
  bool UnlockByteRun(int64_t count, int64_t offset) override;
  bool LockByteRun(int64_t count, int64_t offset) override;
  bool InMemory() const override { return false; }

 private:
  int32_t Failure();  // minus the captured engine code of errno

  TOVDBFileHandle fd_ = INVALID_FILE_HANDLE;
  bool fdReadOnly_ = false;
  bool fdCreated_ = false;  // made by this descriptor: its flushes take the inode too
  bool unflushed_ = true;   // written since the last flush, or not known
  // Writes go through writeMap_ only where no other opener shortens the
  // file: a descriptor this object created or opened exclusively, or one
  // whose opener said so (AllowWritesInPlace); until the descriptor closes.
  bool mapWrites_ = false;
  bool mapReads_ = false;   // and reads, where the writes made the size known
  TOVDBWriteMap writeMap_;  // in-place writes without a system call each
};

// The engine's two registries of shared file objects, one of in-memory files
// and one of operating-system files, each sorted by name (blanks trimmed,
// "\" read as "/", case ignored).
class TOVDBFileRegistry {
 public:
  explicit TOVDBFileRegistry(TOVDBEngineManager& owner);
  ~TOVDBFileRegistry();
  TOVDBFileRegistry(const TOVDBFileRegistry&) = delete;
  TOVDBFileRegistry& operator=(const TOVDBFileRegistry&) = delete;

  // Creates (replacing) and opens exclusively; -11013 while the name is open.
  // With CreateNew an existing file is never replaced: -11013 when it exists.
  int32_t CreateFile(std::string_view name, bool inMemory, bool temporary, bool hidden, TOVDBFile*& file,
                     bool createNew = false);
  // ReadOnly in: reading only is asked; out: the file was opened so.
  // -11010 for an in-memory file never created, -11013 for an exclusive
  // conflict within the process.
  int32_t OpenFile(std::string_view name, bool inMemory, bool exclusive, bool temporary, bool hidden,
                   bool& readOnly, bool& readOnlyAttribute, TOVDBFile*& file);
  // 0, or -11010 when the object holds no open handle.
  int32_t CloseFile(TOVDBFile* file, bool inMemory, int32_t handle);
  // -11013 when either name is open (or the new one registered).
  int32_t RenameFile(std::string_view oldName, bool inMemory, std::string_view newName);
  int32_t DeleteFile(std::string_view name, bool inMemory);
  bool FileExists(std::string_view name, bool inMemory);
  // Whether the name is registered, and the index of its entry or of the
  // place where it would go.
  bool FindFile(std::string_view name, bool inMemory, size_t& index);
  // Empties List, then adds the matching names: registered ones for memory
  // (with their folder when WithPath), listed ones for disk (ListFiles).
  void GetFileNames(bool inMemory, std::string_view mask, std::vector<std::string>& list, bool withExtensions,
                    bool withPath);
  // Directory + the first five digits of the thread id + a counter +
  // Extension, for the first counter whose name is free. The name is claimed
  // before it is returned (an empty file on disk made with O_EXCL, an empty
  // in-memory file), so two threads or processes never get the same one; the
  // caller's CreateFile then replaces the claim. Empty when 65,536 counters
  // are taken or the claim fails otherwise.
  std::string MakeTempFileName(std::string_view directory, std::string_view extension, bool inMemory);

  size_t Count(bool inMemory);
  // Frees every object of both registries (engine stop): in-memory contents
  // are lost, descriptors closed.
  void Clear();

 private:
  struct TList {
    TOVDBReadWriteLock lock;
    std::vector<std::unique_ptr<TOVDBFile>> files;
  };
  TList& ListOf(bool inMemory) { return inMemory ? memory_ : disk_; }
  // REQUIRES: the list's lock is held.
  static bool Find(const TList& list, std::string_view key, size_t& index);
  std::unique_ptr<TOVDBFile> NewFile(bool inMemory, std::string name);
  int32_t RenameFileLocked(TList& list, bool inMemory, const std::string& from, const std::string& to);
  int32_t DeleteFileLocked(TList& list, bool inMemory, const std::string& key);

  TOVDBEngineManager& owner_;
  TList memory_;
  TList disk_;
};

// The registry key of a file name: blanks trimmed, "\" read as "/".
std::string FileRegistryKey(std::string_view name);

}  // namespace ov::dbengine
