// The buffer cache of a table file: its records, pages or blocks ("units")
// kept in memory by number.
//
// A table file is a header area and then an array of fixed-size units,
// numbered from 1; unit n lives at FirstBufferOffset + (n - 1) *
// BufferDiskSize. TOVDBBufferedFile caches them as TOVDBBuffer objects:
//   TOVDBBuffer* b;
//   if (!file.GetBuffer(cursor, index, b, direction, true, n)) ...;  // table changed: start over
//   ... read or change b->Data(), SetData marks it modified ...
//   file.ReleaseBuffer(b);   // a modified buffer joins the write queue
//   file.FlushWrites();      // runs of consecutive units, one transfer each
// GetBuffer finds a unit by a probe of the most recently used ones, then in
// an ordered tree whose nodes are the buffers themselves (finding costs
// O(log n), adding a unit above every other and removing one O(1) on
// average; no allocation of its own); a miss
// reads the unit together with its neighbours (read-ahead) in one transfer,
// or copies those that windows held for scans have (below).
// When the cache is full the least recently used clean, unpinned unit is
// replaced, keeping DirtyReserve units for the queue of a shared file; with
// none to replace the cache grows by GrowthStep until TrimCache. Outside a
// transaction a shared file grows only up to MaxBuffers + DirtyReserve:
// there the queue is written in its runs to make room, so appending to a
// shared table holds bounded memory. Inside a transaction, and inside a
// savepoint (a record change under way), nothing is written to make room
// and the cache grows as far as the changes need. Units are enciphered on
// their way to and from the disk by the buffer classes, with the table's
// cipher (TOVDBFileTable).
//
// A buffered file is used by one thread at a time, under its table's locks;
// every seek-and-transfer is inside EnterFile / LeaveFile because other
// tables of other sessions share the file object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/storage/engine_file.h"

namespace ov::dbengine {

class TOVDBBufferedFile;
class TOVDBBuffer;

// The cached buffers of a file by BufferNumber, ascending, each at most once:
// a tree whose links are in the buffers (a treap ordered by number, its
// shape fixed by a hash of each number). It owns the buffers it holds.
class TOVDBUnitTree {
 public:
  TOVDBUnitTree() = default;
  ~TOVDBUnitTree() { Clear(); }
  TOVDBUnitTree(const TOVDBUnitTree&) = delete;
  TOVDBUnitTree& operator=(const TOVDBUnitTree&) = delete;

  size_t Size() const { return size_; }
  TOVDBBuffer* Find(int32_t number) const;
  // The first buffer numbered Number or above, or null.
  TOVDBBuffer* LowerBound(int32_t number) const;
  TOVDBBuffer* First() const;
  // Calls F on every buffer in number order.
  template <class F>
  void ForEach(F f) const {
    for (TOVDBBuffer* b = First(); b; b = Next(b)) f(b);
  }
  TOVDBBuffer* Last() const { return last_; }
  // The buffers beside B in number order, or null.
  static TOVDBBuffer* Next(const TOVDBBuffer* b);
  static TOVDBBuffer* Prior(const TOVDBBuffer* b);
  // Takes B in; false (B not taken) when its number is held already.
  bool Insert(TOVDBBuffer* b);
  // Gives B back to the caller.
  void Erase(TOVDBBuffer* b);
  bool Holds(const TOVDBBuffer* b) const;
  // Frees every buffer.
  void Clear();
  // Whether the links, the order and the shape agree (debug checks).
  bool Sound() const;

 private:
  static uint32_t Rank(int32_t number);
  // B takes its parent's place, the parent becoming its child.
  void RotateUp(TOVDBBuffer* b);
  TOVDBBuffer* root_ = nullptr;
  TOVDBBuffer* last_ = nullptr;  // the highest number: an append goes after it
  size_t size_ = 0;
};

// Units close together are read in one transfer, with the units between
// them up to this many bytes: a page's worth costs less than another call.
inline constexpr int32_t kScatterGapBytes = 4096;

// What a table file needs of the open table that owns it (the table manager).
class TOVDBFileTable {
 public:
  virtual ~TOVDBFileTable() = default;
  // The table's name for messages.
  virtual std::string TableName() const = 0;
  virtual bool InTransaction() const = 0;
  // The table's written flag: one of its files wrote a header or buffers.
  virtual bool Written() const = 0;
  virtual void MarkWritten() = 0;
  // Session settings.
  virtual bool ForceBufferFlush() const = 0;
  virtual bool StrictChangeDetection() const = 0;
  // The table's cipher: whole 8-byte blocks in place, chain restarted per call.
  virtual bool IsEncrypted() const = 0;
  virtual void Encrypt(void* data, int32_t size) = 0;
  virtual void Decrypt(void* data, int32_t size) = 0;
  // Makes the session password whose check this is the table's; false when
  // the session has none that matches.
  virtual bool FindPassword(const uint8_t check[16]) = 0;
};

// What a table file asks of the cursor that reads through it.
class TOVDBFileCursor {
 public:
  virtual ~TOVDBFileCursor() = default;
  // The change check of a cache miss: read-locks the table and compares the
  // header change counters; true when the table changed (its buffers were
  // dropped and the caller must start over). Asked again after the miss's
  // read, it confirms what was read (no lock may have been taken for it).
  virtual bool TableChanged() = 0;
  // Records worth reading in one transfer in the direction, at most Limit.
  virtual int32_t RecordReadAheadCount(int direction, int32_t limit) = 0;
  // BLOB blocks the cursor still has to read.
  virtual int32_t BlobBlocksToRead() = 0;
  // One line of the verify or repair log.
  virtual void LogLine(const std::string& line) = 0;
};

enum : int { kDirectionNone = 0, kDirectionForward = 1, kDirectionBackward = 2 };

// One cached unit. Its data is BufferDataSize bytes of the owner; the disk
// image is BufferDiskSize bytes.
class TOVDBBuffer : public TOVDBBaseObject {
 public:
  explicit TOVDBBuffer(TOVDBBufferedFile& owner);
  // With DATASIZE bytes of data instead of the owner's size.
  TOVDBBuffer(TOVDBBufferedFile& owner, int32_t dataSize);
  ~TOVDBBuffer() override;
  TOVDBBuffer(const TOVDBBuffer&) = delete;
  TOVDBBuffer& operator=(const TOVDBBuffer&) = delete;

  // Modified, the number and min(own, other's) DataSize bytes of data.
  virtual void Assign(const TOVDBBuffer& other);
  // DataSize bytes in; Modified := true.
  virtual void SetData(const void* bytes);
  virtual void GetData(void* bytes) const;
  // Zero data; SkipNextLoad and Modified cleared. Queued stays: it says the
  // buffer has its entry in the write queue, which only the cache removes
  // (clearing it would queue a reused buffer twice).
  virtual void Clear(int indexNumber);
  // Keeps the data once when pinned, modified or SkipNextLoad (clearing
  // SkipNextLoad); otherwise takes the data from the image (which it may
  // decipher in place) and clears Modified.
  virtual void LoadFromDisk(uint8_t* image);
  // The data into the image (BufferDiskSize bytes, every one of them put:
  // zeros past the data); Queued, Modified := false.
  virtual void SaveToDisk(uint8_t* image);
  virtual bool SameAs(const TOVDBBuffer& other) const;
  virtual bool SameData(const void* bytes) const;
  // Whether the unit stays cached, marked, after LoadFromDisk refused an
  // image; otherwise the cache drops it, so the next read meets the damage.
  virtual bool MarksDamage() const { return false; }
  // The state a savepoint keeps of a modified unit, appended to Out: the
  // unit's header (pages and blocks keep one beside their data), then the
  // data. Restored with the data size; with Kept 0 or more the image holds
  // the header and then the data as it was from byte Kept on (the size it
  // had is where these bytes end), and the data keeps its first Kept bytes
  // (see below).
  void SaveSavepointImage(std::vector<uint8_t>& out) const;
  void RestoreSavepointImage(const uint8_t* image, size_t size, int32_t kept = -1);
  virtual size_t SavepointHeaderSize() const { return 0; }
  virtual void SaveSavepointHeader(std::vector<uint8_t>& /*out*/) const {}
  virtual void RestoreSavepointHeader(const uint8_t* /*image*/) {}
  // Whether a savepoint may keep only the header at first: the unit then
  // calls KeepBytesBelow before each change of its data, and the bytes
  // below the size it had are taken from where a change would reach them
  // (a key added after the last one of a leaf reaches none; one added in
  // the middle, the entries from its place on).
  virtual bool DefersSavepointImage() const { return false; }

  void SetBufferNumber(int32_t n) { BufferNumber = n; }
  // Resizes only when N differs: grows with zeros (a grown allocation takes
  // half its size again as room ahead, not past the owner's BufferDataSize
  // unless N is), keeps the allocation when smaller, frees it at 0.
  void SetDataSize(int32_t n);
  // Room for N bytes without a new block; the size and the bytes stay.
  void ReserveData(int32_t n);
  uint8_t* Data() { return data_; }
  const uint8_t* Data() const { return data_; }
  int32_t DataSize() const { return dataSize_; }
  TOVDBBufferedFile& Owner() const { return owner_; }

  bool Modified = false;
  bool Queued = false;
  bool SkipNextLoad = false;
  // Its data lacks what its file fills in later (TOVDBBufferedFile::LeaveUnsettled).
  bool Unsettled = false;

 private:
  bool dataInline_ = false;  // beside the flags, where it takes no room
  // Read in by a walk's miss and used since only by walks: once passed,
  // the first to be replaced at the next miss of a walk.
  bool walkRead_ = false;

 public:
  uint16_t PinCount = 0;
  int32_t BufferNumber = 0;

 protected:
  // With its data in INLINEBYTES, CAPACITY zeroed bytes that the caller
  // allocated together with the object (one block per unit); larger data
  // goes to a block of its own.
  TOVDBBuffer(TOVDBBufferedFile& owner, uint8_t* inlineBytes, int32_t capacity);
  // The disk image is deciphered in place when the table is encrypted.
  void DecryptImage(uint8_t* image);
  void EncryptImage(uint8_t* image);
  // False when the data must stay as it is (pinned, modified, skipped once).
  bool TakesImage();
  // Before a change of the data from byte From on.
  void KeepBytesBelow(int32_t from);
  // Before a change of the 4 bytes at At that leaves the size and every
  // other byte as it is (a counter): the savepoint keeps those 4 bytes,
  // not the data below them.
  void KeepWordAt(int32_t at);

 private:
  friend class TOVDBBufferedFile;
  uint32_t savedIn_ = 0;  // the stamp of the savepoint that met it ...
  // The savepoint that kept only the header, the data size then and its
  // entry there.
  uint32_t deferredIn_ = 0;
  int32_t deferredFrom_ = 0;
  size_t deferredUnit_ = 0;
  TOVDBBufferedFile& owner_;
  // dataCapacity_ bytes: in the object's block (dataInline_) or in one of
  // their own (new[]). Data grown past the inline bytes leaves them unused.
  uint8_t* data_ = nullptr;
  int32_t dataSize_ = 0;
  int32_t savedAs_ = 0;  // ... under this number
  int32_t dataCapacity_ = 0;
  bool OwnsData() const { return data_ && !dataInline_; }
  TOVDBBuffer* nextInList_ = nullptr;   // towards the least recently used end
  TOVDBBuffer* priorInList_ = nullptr;  // towards the most recently used end
  friend class TOVDBUnitTree;
  TOVDBBuffer* treeParent_ = nullptr;
  TOVDBBuffer* treeLeft_ = nullptr;
  TOVDBBuffer* treeRight_ = nullptr;
};

class TOVDBBufferedFile : public TOVDBEngineFile {
 public:
  explicit TOVDBBufferedFile(TOVDBFileTable* table);
  ~TOVDBBufferedFile() override;

  // The table's name (the file name without a table).
  std::string GetName() const override;
  // Opens only when not yet open; ends with ResetCache.
  void Open() override;
  // Drops every buffer first.
  void Close() override;
  void CreateFile() override;
  // Transfers into the file move the cache generation, so that no unit
  // read past the cache outlives them.
  void WriteAt(int64_t offset, const void* buffer, int32_t count) override;
  void Write(const void* buffer, int32_t count) override;
  void CopyFromFile(const std::string& sourceName, int progressStep, const TCopyProgress& progress) override;
  void CopyFromEngineFile(TOVDBEngineFile& source, int progressStep, const TCopyProgress& progress,
                          int64_t length) override;

  // ---- Slots of the buffered files ----
  virtual std::unique_ptr<TOVDBBuffer> NewBuffer() = 0;
  [[noreturn]] virtual void RaiseBuffersCorrupt() = 0;
  // Raises 9479 when the file cannot take another unit.
  virtual void CheckCanGrow() = 0;
  virtual void IncBufferCount() = 0;
  virtual int32_t MaxBuffers() = 0;
  // The cache's memory: MaxBuffers units of data here; a file whose count
  // limit caps MaxBuffers below its byte limit has the bytes.
  virtual int64_t MaxCacheBytes() { return static_cast<int64_t>(MaxBuffers()) * BufferDataSize(); }
  virtual int32_t DirtyReserveCount() { return 1; }
  virtual int32_t BufferDiskSize() const = 0;
  virtual int32_t BufferDataSize() const = 0;
  virtual int64_t FirstBufferOffset() const = 0;
  virtual int32_t BufferCount() const = 0;
  virtual int32_t ChangeCount() const = 0;
  virtual int32_t RecentProbeDepth() const = 0;
  virtual int32_t GrowthStep() const = 0;
  virtual int32_t ReadAheadCount(TOVDBFileCursor* cursor, int direction);
  // Capacity := MaxBuffers, DirtyReserve := DirtyReserveCount.
  virtual void ResetCache();
  virtual void ReadHeader() = 0;
  // Writes the header when forced or changed; whether it wrote.
  virtual bool WriteHeader(bool force) = 0;
  virtual void MarkHeaderChanged() = 0;
  // Cuts the file back to its header area (files then reset their counters).
  virtual void EmptyFile();
  // EmptyFile leaves the bytes past the header on disk: no unit past the
  // counters is ever read, and appends overwrite them. For files nothing
  // else opens (a statement's result table).
  bool KeepLengthWhenEmptied = false;
  virtual void VerifyHeader() = 0;
  // One log line per finding; repairs them unless ReportOnly. True when
  // nothing was found.
  virtual bool CheckHeader(TOVDBFileCursor* cursor, bool reportOnly) = 0;
  // Reads the header again; whether its change counter moved.
  virtual bool ReadHeaderChanged() = 0;

  // ---- The cache ----
  // The unit, pinned. False (and no buffer) when the change check of a miss
  // found the table changed. Number BufferCount + 1 appends a new unit
  // without reading; 0 raises RaiseBuffersCorrupt.
  bool GetBuffer(TOVDBFileCursor* cursor, int indexNumber, TOVDBBuffer*& buffer, int direction,
                 bool readAheadAllowed, int32_t number) {
    return FetchBuffer(cursor, indexNumber, buffer, direction, readAheadAllowed, number, 0, nullptr);
  }
  // GetBuffer of a unit a walk reaches through the link of the one before
  // (an index's next leaf), without read-ahead: see walkRead_.
  bool GetWalkedBuffer(TOVDBFileCursor* cursor, int indexNumber, TOVDBBuffer*& buffer, int32_t number) {
    return FetchBuffer(cursor, indexNumber, buffer, kDirectionNone, false, number, 0, nullptr, true);
  }
  // The unit a buffer links to after it (Forward) or before it; 0: none.
  using TUnitLink = int32_t (*)(const TOVDBBuffer& b, bool forward);
  // GetBuffer, whose miss reads up to Window units from Number in one
  // transfer and caches of them, besides Number, the units Link names in
  // turn after it that link back (an index's leaves linked after a leaf).
  // Where an earlier linked miss met Number, the transfer instead reaches as
  // far as the links then met go from it (a lone unit alone), up to
  // kMaxLinkedWindowBytes and half the cache.
  bool GetLinkedBuffer(TOVDBFileCursor* cursor, int indexNumber, TOVDBBuffer*& buffer, int32_t number,
                       int32_t window, TUnitLink link);
  // Unpins; a modified buffer joins the write queue. Null is ignored.
  void ReleaseBuffer(TOVDBBuffer* buffer);
  // Writes the queued buffers in runs of consecutive numbers; whether
  // anything was written.
  bool FlushWrites();
  // Frees one clean, unpinned buffer, least recently used first.
  bool EvictOne();
  void TrimCache();
  // Frees every buffer, modified or not.
  void DropAllBuffers();
  int64_t FileSizeFor() const;

  TOVDBFileTable* Table() const { return table_; }
  int32_t CachedCount() const { return static_cast<int32_t>(buffers_.Size()); }
  int32_t CacheCapacity() const { return capacity_; }
  int32_t QueuedCount() const { return static_cast<int32_t>(writeQueue_.size()); }
  int32_t DirtyReserve() const { return dirtyReserve_; }
  // The cached buffer of a number, or null; neither pins nor moves it.
  TOVDBBuffer* CachedBuffer(int32_t number) const;
  // Numbers from the most to the least recently used.
  std::vector<int32_t> RecencyOrder() const;

  // Moves whenever a buffer enters or leaves the cache and with every
  // transfer into the file.
  uint64_t CacheGeneration() const { return generation_; }
  // Moves whenever a cached unit is pinned (a change may follow) and when a
  // savepoint's rollback puts units back: while it stands, and no unit is
  // pinned, an unqueued cached unit is its disk image (see TOVDBUnitScan).
  uint64_t UnitChanges() const { return unitChanges_; }
  // Whether some cached unit is pinned.
  bool AnyPinned() const { return pins_ > 0; }

  // While set on an exclusive file no buffer is evicted.
  bool NoEviction = false;

  // The bytes of units that scans read past the cache and left in its free
  // room (TOVDBUnitScan::HoldWindows): with the cached buffers' data never
  // more than MaxCacheBytes, given back first when a buffer needs the room.
  int64_t HeldBytes() const { return heldBytes_; }

  // ---- Units left unsettled ----
  // A change may leave a modified unit without the bytes its file derives
  // from the rest of it (a record's hash), for SettleUnits to put them into
  // many units at once. Every unsettled unit is settled before a fetch
  // returns one, before a scan gives a unit from its buffer, before the
  // queue is written and before a savepoint rolls back; and whenever
  // kSettleBatch of them wait.
  void LeaveUnsettled(TOVDBBuffer* b);
  void SettleAll();
  bool AnyUnsettled() const { return !unsettled_.empty(); }
  static constexpr size_t kSettleBatch = 16;

  // ---- Savepoints ----
  // A record change opens one before it touches the cache and ends it once
  // its flush is done. When the change fails, RollbackSavepoint gives every
  // unit and the header the state they had when it opened and drops the
  // units appended since. While one is open the cache writes nothing to make
  // room (it grows instead), so no part of an unfinished change reaches the
  // file.
  void BeginSavepoint();
  void EndSavepoint();
  void RollbackSavepoint();
  // A unit whose savepoint kept only its header: its data as it was from
  // byte From on goes into the image before a change reaches it (what lies
  // below stays unchanged and untaken), and all of it before the unit
  // leaves the cache.
  void TakeDeferredImage(TOVDBBuffer& b, int32_t from = 0);
  // The 4 bytes at At of such a unit as they are, before a change of those
  // alone; false when its savepoint is not the open one.
  bool KeepWord(TOVDBBuffer& b, int32_t at);
  bool InSavepoint() const { return savepoint_.Open; }

 protected:
  // The header as held in memory, for a savepoint (into the savepoint's
  // own vector, which keeps its memory from one change to the next).
  virtual void SaveHeaderState(std::vector<uint8_t>& state) const { state.clear(); }
  virtual void RestoreHeaderState(const std::vector<uint8_t>& /*state*/) {}
  template <class Header>
  static void HeaderBytes(const Header& h, std::vector<uint8_t>& state) {
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    state.assign(p, p + sizeof h);
  }
  template <class Header>
  static void TakeHeaderBytes(Header& h, const std::vector<uint8_t>& state) {
    if (state.size() == sizeof h) std::memcpy(&h, state.data(), sizeof h);
  }
  // The engine's limit for S bytes or C buffers of DataSize bytes.
  static int32_t BufferLimit(int32_t maxBytes, int32_t maxCount, int32_t dataSize);
  // Puts the derived bytes into each of the units.
  virtual void SettleUnits(TOVDBBuffer* const* /*units*/, size_t /*count*/) {}
  bool ShortReadsAllowed() const;
  void FlushToOSIfForced();

 private:
  class InvariantCheck;
  // Asserts the cache's invariants (buffer_cache.cpp); every public
  // operation of the cache ends with it, also when it raises. Compiled to
  // nothing with NDEBUG.
  void CheckInvariants() const;
  // FlushWrites without the check, for the replacement inside a read.
  bool WriteQueue();
  void LinkFront(TOVDBBuffer* b);
  void Unlink(TOVDBBuffer* b);
  void MoveToFront(TOVDBBuffer* b);
  // A buffer for a new number, inserted at its place: a new one while below
  // capacity, else a replaced one, else a new one with the capacity grown.
  TOVDBBuffer* ObtainBuffer(int indexNumber, int32_t number);
  // The clean, unpinned buffer nearest the least recently used end. Within
  // one read transfer the search goes on after the buffers it passed before:
  // they stay modified or pinned until the queue is written.
  TOVDBBuffer* FindVictim();
  // Frees the buffer, taken out of the tree, the slots and the list.
  void Drop(TOVDBBuffer* b);
  bool victimWalk_ = false;
  TOVDBBuffer* victimPassed_ = nullptr;
  // A shared file outside a transaction holding MaxBuffers + DirtyReserve
  // buffers: its queue is written to make room rather than the cache grown.
  bool AtSharedBound();
  // Inserts at its sorted place; a number already cached is corrupt (the
  // buffer, linked in the recency list, is then freed).
  void Insert(TOVDBBuffer* b);
  bool FetchBuffer(TOVDBFileCursor* cursor, int indexNumber, TOVDBBuffer*& buffer, int direction,
                   bool readAheadAllowed, int32_t number, int32_t window, TUnitLink link, bool walk = false);
  TOVDBBuffer* ReadBuffers(int indexNumber, int32_t number, int32_t n, int direction, TUnitLink link = nullptr,
                           bool walked = false);
  // The units the last miss of a walk (a linked read or GetWalkedBuffer)
  // read in. A walk through leaves that exceed the cache would otherwise
  // cycle every buffer, each leaf landing in the least recently used,
  // coldest one: at the walk's next miss those it has let go of move to
  // the least recently used end and take the new units, and the rest of
  // the cache stays.
  std::vector<int32_t> walkRead_;
  void PassWalkRead();
  // The link after each unit as the last linked miss met it: how far ahead
  // it points (1 .. kLinkFar - 1), kLinkFar (further, behind, or none), or
  // 0 (not met). A hint only: the units read are checked as before.
  static constexpr int32_t kMaxLinkedWindowBytes = 64 * 1024;
  static constexpr uint8_t kLinkFar = 255;
  static constexpr int32_t kMaxLinkHints = 1 << 20;
  std::vector<uint8_t> linkAhead_;
  void NoteLink(int32_t unit, int32_t next);
  int32_t LinkedWindow(int32_t number, int32_t window) const;
  bool InReadWindow(int64_t offset) const;

  TOVDBFileTable* table_;
  std::vector<uint8_t> readBuffer_;
  int32_t readWindowSize_ = 0;
  int64_t readWindowOffset_ = 0;
  std::vector<uint8_t> writeBuffer_;
  TOVDBBuffer* listHead_ = nullptr;  // most recently used
  TOVDBBuffer* listTail_ = nullptr;  // least recently used
  TOVDBUnitTree buffers_;  // by BufferNumber
  // A direct-mapped index in front of the tree: slot number & (size - 1)
  // holds the last buffer inserted or found there, or null; a lookup checks the
  // number. Twice the buffers held or more, at most SlotLimit() (from the
  // capacity, which a transaction's cache grows).
  static constexpr size_t kFirstSlots = 64;
  std::vector<TOVDBBuffer*> slots_;
  size_t SlotLimit() const;
  void ResizeSlots(size_t slots);
  // Through the slot, else the tree (the slot then takes the buffer found).
  TOVDBBuffer* Lookup(int32_t number);
  void Remember(TOVDBBuffer* b);
  void Forget(int32_t number, const TOVDBBuffer* b);
  void FitSlots();
  int32_t capacity_ = 1;
  std::vector<TOVDBBuffer*> writeQueue_;
  std::vector<TOVDBBuffer*> unsettled_;
  int32_t dirtyReserve_ = 1;
  uint64_t generation_ = 0;
  uint64_t unitChanges_ = 0;
  int64_t pins_ = 0;  // the pins of the cached buffers, summed
  void Pin(TOVDBBuffer* b) {
    ++b->PinCount;
    ++pins_;
    ++unitChanges_;
  }
  // A unit as it was when the savepoint first met it: a dirty one with its
  // data (at Offset in the savepoint's Images), a clean one as it is on disk.
  struct TSavedUnit {
    int32_t Number = 0;
    bool Dirty = false;
    bool Queued = false;
    size_t Offset = 0;
    size_t Size = 0;
    // The header, then the data from Kept to End as it was: the first Kept
    // data bytes are unchanged, End is the size it had (-1: the whole image).
    int32_t Kept = -1;
    int32_t End = -1;
  };
  struct TSavepoint {
    bool Open = false;
    int32_t Count = 0;  // units of the file when it opened
    std::vector<uint8_t> Header;
    // Every buffer was dropped since: a rollback drops all and reads the
    // header from the file, which the change has not written.
    bool Dropped = false;
    // In the order met; a unit evicted and read again may stand twice, the
    // first entry counts. The vectors keep their memory for the next change.
    std::vector<TSavedUnit> Units;
    std::vector<uint8_t> Images;
    // Words changed in units that kept their header alone, each with its
    // bytes as they were, in the order changed (KeepWordAt).
    struct TSavedWord {
      int32_t Number = 0;
      int32_t At = 0;
      uint8_t Bytes[4] = {};
    };
    std::vector<TSavedWord> Words;
    uint32_t Stamp = 0;  // marks the buffers met (TOVDBBuffer::savedIn_)
  };
  TSavepoint savepoint_;
  uint32_t savepointStamps_ = 0;
  // The windows held, by their first unit; each as read from the file at
  // its write stamp, so it stands only while no write of this process
  // moved the stamp and no change check found the table changed.
  struct THeldWindow {
    int32_t Units = 0;
    int32_t Disk = 0;
    uint64_t Stamp = 0;
    std::vector<uint8_t> Bytes;
  };
  // Shared with the scan reading one, so that a window given back under it
  // lives until the scan moves on.
  using THeld = std::shared_ptr<const THeldWindow>;
  std::map<int32_t, THeld> held_;
  int64_t heldBytes_ = 0;
  // The held window of unit Number that still stands, or null; one whose
  // stamp or shape moved drops them all.
  THeld HeldWindowOf(int32_t number, int32_t& first);
  // N units from First into To, those of held windows copied from them,
  // the others read; the bytes got (short only where the file ends).
  int32_t ReadUnits(int32_t first, int32_t n, uint8_t* to);
  // The first unit above Number that a window holds, or 0.
  int32_t NextHeldUnit(int32_t number) const;
  // Takes Bytes (Units images from First, read at Stamp) when the free room
  // has them; the window kept, or null (Bytes left alone).
  THeld HoldWindow(int32_t first, int32_t units, uint64_t stamp, std::vector<uint8_t>& bytes);
  uint64_t FileStamp() const;
  // Gives back windows from the last until Units more buffers fit.
  bool HeldFit(int64_t moreBytes);
  void MakeRoomForBuffers(int32_t units);
  void DropHeld();
  void ClearSavepoint();
  void NoteSavepoint(TOVDBBuffer* b);
  void Unqueue(TOVDBBuffer* b);
  friend class TOVDBUnitScan;
};

inline void TOVDBBuffer::KeepBytesBelow(int32_t from) {
  if (deferredIn_ != 0 && from < deferredFrom_) owner_.TakeDeferredImage(*this, from);
}

// Units read forward past the cache, for scans of a file whose units hold
// their deciphered disk image as data (the records of a data file):
//   TOVDBUnitScan scan(file, cursor, units);
//   if (!scan.Read(n, data, size)) ...;  // table changed: ask again
// A cached unit that can hold changes not yet written (queued or pinned) is
// read from its buffer; the others from a window of up to `windowUnits`
// consecutive units (as many as the cursor's read-ahead count asks) read in
// one transfer after the change check, so a scan neither fills the cache nor
// pays for its upkeep. Once a unit of the file is pinned after the window
// was read, every cached unit of the window is read from its buffer. The
// window is read again when the cache generation moved since it was read.
// A window kept between reads stands for the cache the way its units would
// have: it is not checked for others' changes until a miss.
// A walk whose next units lie apart (an index's keys) names them: they are
// read one transfer each after a single change check, and kept the same way.
class TOVDBUnitScan {
 public:
  TOVDBUnitScan(TOVDBBufferedFile& file, TOVDBFileCursor* cursor, int32_t windowUnits);
  // A scan over the whole file in order: windows it reads stay in the
  // cache's free room, and a window read there earlier is taken after the
  // change check instead of being read again, so a repeated scan reads only
  // what did not fit. Nothing is evicted for them.
  void HoldWindows(bool on) { holdWindows_ = on; }
  // Unit `number` (1..BufferCount); the bytes stay valid until the next
  // call or the next use of the cache. Ahead, when not empty, holds the
  // units the walk reads next, `number` first: on a miss they are read
  // instead of a window.
  bool Read(int32_t number, const uint8_t*& data, int32_t& size, const std::vector<int32_t>& ahead = {}) {
    // The common step of a scan: a clear window of the current cache
    // generation that holds the unit and none of its cached units.
    const int32_t k = number - first_;
    if (k >= 0 && k < units_ && cached_.empty() && scatteredUnits_.empty() && !encrypted_ && RunsStand() &&
        disk_ == file_.BufferDiskSize()) {
      data = base_ + static_cast<size_t>(k) * static_cast<size_t>(disk_);
      size = dataSize_;
      return true;
    }
    return ReadAny(number, data, size, ahead);
  }
  // The units from `number` on, at most `max`, that Read would answer from
  // the window's disk images as they stand (up to its next cached unit):
  // they lie `stride` bytes apart from `data`, each `size` bytes of data.
  // 0 when Read must be asked.
  int32_t Span(int32_t number, int32_t max, const uint8_t*& data, int32_t& stride, int32_t& size) const;
  // Whether what Span gave still stands: no unit entered or left the cache,
  // and none was pinned since where the window serves cached units from its
  // images.
  bool RunsStand() const {
    return generation_ == file_.CacheGeneration() && (allCached_ || changes_ == file_.UnitChanges());
  }
  // Whether Read answers for the unit without a transfer.
  bool Holds(int32_t number) const;
  const TOVDBBufferedFile& File() const { return file_; }
  int32_t WindowUnits() const { return windowUnits_; }
  // Reads the units named (any order) for the Read calls that follow, units
  // close together in one transfer; false as Read.
  bool ReadUnits(const std::vector<int32_t>& numbers) { return ReadScattered(numbers); }
  // Units another reader of the file met at cache generation `generation`
  // (Add in ascending order), held for the Read calls that follow as the
  // units of ReadUnits are; nothing is held when the generation moved since.
  class TKeptUnits {
   public:
    // Unit `number` as a read gave it: its data, or its cache buffer (which
    // holds the same data). False, and nothing kept, once the images would
    // pass `maxBytes` or a unit comes out of order.
    bool Add(int32_t number, const uint8_t* data, int32_t size, TOVDBBuffer* cached, int32_t disk, int64_t maxBytes);

   private:
    friend class TOVDBUnitScan;
    std::vector<int32_t> numbers_;
    std::vector<TOVDBBuffer*> cached_;
    std::vector<int64_t> offsets_;
    std::vector<uint8_t> images_;
    int32_t disk_ = 0;
  };
  void KeepUnits(TKeptUnits&& units, uint64_t generation);
  // Whether Read answers every unit named (ascending) without a transfer,
  // the table unchanged since they were read (one change check).
  bool HoldsCurrent(const std::vector<int32_t>& numbers);
  // Takes over the units `other` (a reader of the same file) holds from
  // ReadUnits or KeepUnits, when the table is unchanged since they were read
  // (one change check); false, and nothing taken, otherwise. Only Holds and
  // Read of the units taken are meant to follow: a miss reads anew.
  bool TakeHeldUnits(TOVDBUnitScan& other);

 private:
  bool ReadAny(int32_t number, const uint8_t*& data, int32_t& size, const std::vector<int32_t>& ahead);
  bool ReadWindow(int32_t number);
  // cached_ for the window: every cached unit in it (All), or those that
  // can differ from their disk image.
  void NoteCachedUnits(bool all);
  bool ReadScattered(const std::vector<int32_t>& numbers);
  // Whether the window or the scattered units hold unit Number.
  bool FromScattered(int32_t number, const uint8_t*& data, int32_t& size);
  void NoteFileShape();
  TOVDBBufferedFile& file_;
  TOVDBFileCursor* cursor_;
  int32_t windowUnits_;
  std::vector<uint8_t> window_;
  // The window's images: window_ or held_, a window the file holds.
  const uint8_t* base_ = nullptr;
  std::shared_ptr<const TOVDBBufferedFile::THeldWindow> held_;
  bool holdWindows_ = false;
  std::vector<bool> deciphered_;
  int32_t first_ = 0;  // the window holds units first_ .. first_ + span_ - 1,
  int32_t span_ = 0;   // of which the first `units_` came from the disk
  int32_t units_ = 0;
  // The file's sizes and unit count and the table's cipher when it was read.
  int32_t disk_ = 0;
  int32_t dataSize_ = 0;
  int32_t count_ = 0;
  bool encrypted_ = false;
  uint64_t generation_ = 0;
  std::vector<TOVDBBuffer*> cached_;  // the window's units read from buffers, in order
  // Whether cached_ holds every cached unit of the window; if not, it stands
  // while the file's UnitChanges is changes_.
  bool allCached_ = true;
  uint64_t changes_ = 0;
  // The scattered units by number: their cache buffer, or their image at
  // Offset in scattered_ (-1: past what the file holds).
  struct TScattered {
    int32_t Number;
    TOVDBBuffer* Cached;
    int64_t Offset;
    bool Deciphered;
  };
  std::vector<TScattered> scatteredUnits_;
  std::vector<uint8_t> scattered_;
  uint64_t scatteredGeneration_ = 0;
  // The entry of unit Number in scatteredUnits_, or -1. The entry found
  // last is a hint: a walk in ascending order finds the next beside it.
  std::ptrdiff_t ScatteredAt(int32_t number) const;
  mutable size_t scatteredHint_ = 0;
};

}  // namespace ov::dbengine
