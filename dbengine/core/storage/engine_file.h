// The engine's handle on one named file: a table's data, index or BLOB file,
// a backup file or a work file of table maintenance.
//
// An engine file never touches the operating system itself: it asks the
// engine manager's file registry (file_objects.h) for the shared object of
// its name and a handle of its own, and turns every failure into an engine
// error raised with GetName (the table's name for table files). The buffered
// files and the three table files derive from it and override its slots.
//
// Usage: set InMemory, FileName and the option flags, then Open or
// CreateFile; position and transfer inside EnterFile / LeaveFile, because
// all openers of a file share its object (and, on disk, its file pointer):
//   file.EnterFile(); file.Seek(0, offset); file.Read(buf, n, false); file.LeaveFile();
// Not thread-safe by itself: one thread uses an engine file at a time, and
// the shared object's guard orders the openers.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/storage/file_copy.h"

namespace ov::dbengine {

class TOVDBEngineManager;
class TOVDBFile;

// One transfer that WriteAt held back while its file was captured.
struct TOVDBCapturedWrite {
  int64_t Offset = 0;
  std::vector<uint8_t> Bytes;
};

// The memory of captured writes once they were made, for the next capture of
// the same files to fill again instead of allocating: blocks of bytes and
// lists of writes, within fixed bounds (a large commit's memory is let go).
class TOVDBCaptureSpares {
 public:
  // An empty block with room for Size bytes when one was kept; else an
  // empty block with no room.
  std::vector<uint8_t> Block(size_t size);
  // A block of Size bytes, from one kept when one holds it: its bytes as
  // the capture that kept it left them, zeros past them.
  std::vector<uint8_t> Filled(size_t size);
  // An empty list, with room when one was kept.
  std::vector<TOVDBCapturedWrite> List();
  void Keep(std::vector<uint8_t>&& block);
  // Its blocks as well.
  void Keep(std::vector<TOVDBCapturedWrite>&& list);
  // The room of the blocks kept.
  size_t KeptBytes() const { return keptBytes_; }

  static constexpr size_t kMostBlocks = 16;
  static constexpr size_t kMostBlockBytes = 16 * 1024;
  static constexpr size_t kMostBytes = 64 * 1024;
  static constexpr size_t kMostLists = 8;
  static constexpr size_t kMostListWrites = 64;

 private:
  // The smallest kept block that holds Size, as it was kept; none: empty.
  std::vector<uint8_t> Take(size_t size);
  std::vector<std::vector<uint8_t>> blocks_;
  size_t keptBytes_ = 0;
  std::vector<std::vector<TOVDBCapturedWrite>> lists_;
};

// Told of the bytes each positioned read of a file returned, with the file's
// write stamp (TOVDBFile::WriteStamp), unchanged from before the read.
class TOVDBReadWitness {
 public:
  virtual void Read(const TOVDBFile* file, uint64_t stamp, int64_t offset, const void* bytes, int32_t count) = 0;

 protected:
  ~TOVDBReadWitness() = default;
};

class TOVDBEngineFile : public TOVDBBaseObject {
 public:
  // Owner: the table a buffered file belongs to; the base keeps nothing.
  explicit TOVDBEngineFile(TOVDBBaseObject* owner = nullptr);
  // Closes an open file.
  ~TOVDBEngineFile() override;

  // ---- Slots ----
  // The name in error messages: FileName here, the table's name in table files.
  virtual std::string GetName() const;
  // Raises 11010 when the file does not exist, the registry's code when the
  // open fails (11013 for a sharing conflict). On disk a file that cannot be
  // written is opened for reading and ReadOnly reports it.
  virtual void Open();
  virtual void Close();
  // Creates (replacing any existing file) and opens exclusively.
  virtual void CreateFile();
  virtual void Delete();
  virtual void Rename(const std::string& newName);
  // The whole file into a new file of the same kind, plain (level 0) or
  // compressed (1-9) in the stored form of file_copy.h.
  virtual void CopyToFile(const std::string& targetName, int level, int progressStep,
                          const TCopyProgress& progress);
  // The content replaced from a file written by CopyToFile, or from a plain file.
  virtual void CopyFromFile(const std::string& sourceName, int progressStep, const TCopyProgress& progress);
  // The whole file appended at Target's current position.
  virtual void CopyToEngineFile(TOVDBEngineFile& target, int level, int progressStep,
                                const TCopyProgress& progress);
  // A copy of Length original bytes at Source's position into this file.
  virtual void CopyFromEngineFile(TOVDBEngineFile& source, int progressStep, const TCopyProgress& progress,
                                  int64_t length);
  // Source's position moved past a stored copy of Length original bytes.
  virtual void SkipCopy(TOVDBEngineFile& source, int64_t length);
  // Bytes read at the current position; raises 9217 when the file is not
  // open, the read fails, or it is short and ShortAllowed is false.
  virtual int32_t Read(void* buffer, int32_t count, bool shortAllowed);
  // A length byte, then that many characters.
  virtual void ReadShortString(std::string& text, bool shortAllowed);
  // Raises 9218 when the file is not open or fewer bytes were written. A
  // count of 0 ends the file at the current position.
  virtual void Write(const void* buffer, int32_t count);
  // What was written reaches the device; raises 9218 when the system
  // reports that it could not.
  virtual void FlushToOS();
  // FlushToOS, unless this process wrote nothing to the file since it last
  // flushed it: for a flush that covers only this process's own change.
  void FlushWrittenToOS();

  // ---- Other operations ----
  // Writes in place learn the file's size again before the next one:
  // another opener may have shortened it.
  void SizeMayHaveChanged();
  // A byte-range lock (Lock) or unlock; false when not open or refused.
  bool LockRange(bool lock, int64_t length, int64_t offset);
  // Count one-byte locks from Offset up released at once; false (none
  // released) when not open or one of them is not held.
  bool UnlockByteRun(int64_t count, int64_t offset);
  // Count one-byte locks from Offset up taken at once; false (none taken)
  // when not open or one of them is held.
  bool LockByteRun(int64_t count, int64_t offset);
  // A byte of min(255, length), then that many characters.
  void WriteShortString(std::string_view text);
  // Origin 0 start, 1 current, 2 end; 0 when not open.
  int64_t Seek(int origin, int64_t offset);
  // 0 when not open; the position is left where it was.
  int64_t GetFileSize();
  bool Exists();
  void EnterFile();
  void LeaveFile();
  // One transfer at Offset under the file guard, raising as Read and Write
  // do; the position is not used (a disk file leaves it alone). A WriteAt
  // of 0 bytes ends the file at Offset.
  virtual int32_t ReadAt(int64_t offset, void* buffer, int32_t count, bool shortAllowed);
  virtual void WriteAt(int64_t offset, const void* buffer, int32_t count);
  // Count parts written one after another from Offset, as WriteAt writes
  // them joined: captured as one transfer, raising as WriteAt does.
  void WriteGatheredAt(int64_t offset, const iovec* parts, int count);
  // WriteGatheredAt, then FlushToOS of those bytes alone: the file's other
  // unflushed bytes may stay in the system's cache.
  void WriteGatheredFlushedAt(int64_t offset, const iovec* parts, int count);

  // Set by the owner before opening.
  bool InMemory = false;
  std::string FileName;
  // The name is in the case the engine makes the file with: Exists looks for
  // it alone, without searching the folder for the name in another case.
  bool ExactName = false;
  bool Exclusive = false;
  bool ReadOnly = false;  // in: open for reading only; out: opened so
  bool ReadOnlyAttribute = false;  // out: the file is read-only on disk
  bool Temporary = false;
  bool Hidden = false;
  // CreateFile fails (11013) instead of replacing a file that exists.
  bool CreateNew = false;
  // No other opener shortens the file behind this one's back, so its
  // writes may go through a map of it (TOVDBWriteMap): set for a table's
  // files, which are shortened only by an exclusive open or by the writer
  // that holds the table's write lock, back to no less than their size when
  // it took the lock; and for a journal, whose writer calls
  // SizeMayHaveChanged under its lock whenever another may have emptied it.
  bool WritesInPlace = false;
  // With WritesInPlace, reads copy out of the map what its writes made
  // known: for a file that no other opener ever cuts below a size a write
  // here learnt (a table's files; not a journal, which others empty and
  // which is read outside its writers' lock).
  bool ReadsInPlace = false;

  // While set, WriteAt of one or more bytes appends the transfer here
  // instead of making it, and FlushToOS does nothing: the change journal
  // writes what a flush produced as one unit (change_journal.h).
  std::vector<TOVDBCapturedWrite>* Capture = nullptr;
  // Where a captured write takes its block from, when set with Capture.
  TOVDBCaptureSpares* CaptureSpares = nullptr;
  // Told of every ReadAt that returned bytes, when set.
  TOVDBReadWitness* ReadWitness = nullptr;

  TOVDBFile* File() const { return file_; }
  // > 0 while open; after a failed open the negative code until the next one.
  int32_t Handle() const { return handle_; }
  bool Opened() const { return opened_; }
  TOVDBBaseObject* Owner() const { return owner_; }

  // Raises the engine error with GetName as the table name.
  [[noreturn]] void Raise(uint16_t code) const;

 protected:
  static TOVDBEngineManager& Engine();
  // Raises minus Result when it is negative.
  void Check(int32_t result) const;

 private:
  TOVDBBaseObject* owner_;
  TOVDBFile* file_ = nullptr;
  int32_t handle_ = 0;
  bool opened_ = false;
};

}  // namespace ov::dbengine
