// The buffer cache of the table files.
//
// Invariants, asserted by CheckInvariants at the end of every public
// operation of TOVDBBufferedFile: buffers_ is sorted by BufferNumber without
// repeats and holds exactly the buffers of the recency list, whose links
// agree in both directions; every entry of writeQueue_ is a cached buffer
// marked Queued and stands there once; the read window is empty and the
// scratch areas are freed between transfers; the windows held for scans
// lie apart and are counted. (A failed flush keeps the buffers it did not
// write queued.)
#include "dbengine/core/storage/buffer_cache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstring>
#include <iterator>
#include <mutex>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"

namespace ov::dbengine {
namespace {

// The largest read window taken on the stack.
constexpr size_t kStackReadWindow = 4096;

// The change check of a miss without strict change detection (which reads
// under a lock of its own); also asked after the miss's read to confirm it.
bool ChangedAtMiss(TOVDBFileCursor* cursor, const TOVDBFileTable* table) {
  return cursor && !(table && table->StrictChangeDetection()) && cursor->TableChanged();
}

// Leaves the read window empty and its scratch area freed on every exit.
class ReadWindow {
 public:
  ReadWindow(std::vector<uint8_t>& buffer, int32_t& size, int64_t& offset)
      : buffer_(buffer), size_(size), offset_(offset) {}
  ~ReadWindow() {
    std::vector<uint8_t>().swap(buffer_);
    size_ = 0;
    offset_ = 0;
  }
  ReadWindow(const ReadWindow&) = delete;
  ReadWindow& operator=(const ReadWindow&) = delete;

 private:
  std::vector<uint8_t>& buffer_;
  int32_t& size_;
  int64_t& offset_;
};

}  // namespace

// Runs CheckInvariants when a public operation ends, by return or by raise.
class TOVDBBufferedFile::InvariantCheck {
 public:
  explicit InvariantCheck(const TOVDBBufferedFile& file) : file_(file) {}
  ~InvariantCheck() { file_.CheckInvariants(); }
  InvariantCheck(const InvariantCheck&) = delete;
  InvariantCheck& operator=(const InvariantCheck&) = delete;

 private:
  const TOVDBBufferedFile& file_;
};

// ---- TOVDBUnitTree ----

// A hash that mixes every bit of the number: distinct numbers rank apart
// (it is a bijection), and numbers in a run rank as if at random, so the
// tree stays shallow whatever order the units come in.
uint32_t TOVDBUnitTree::Rank(int32_t number) {
  auto h = static_cast<uint32_t>(number);
  h ^= h >> 16;
  h *= 0x85ebca6bU;
  h ^= h >> 13;
  h *= 0xc2b2ae35U;
  h ^= h >> 16;
  return h;
}

TOVDBBuffer* TOVDBUnitTree::Find(int32_t number) const {
  TOVDBBuffer* b = root_;
  while (b && b->BufferNumber != number) b = number < b->BufferNumber ? b->treeLeft_ : b->treeRight_;
  return b;
}

TOVDBBuffer* TOVDBUnitTree::LowerBound(int32_t number) const {
  TOVDBBuffer* found = nullptr;
  for (TOVDBBuffer* b = root_; b;) {
    if (b->BufferNumber >= number) {
      found = b;
      b = b->treeLeft_;
    } else {
      b = b->treeRight_;
    }
  }
  return found;
}

TOVDBBuffer* TOVDBUnitTree::First() const {
  TOVDBBuffer* b = root_;
  while (b && b->treeLeft_) b = b->treeLeft_;
  return b;
}

TOVDBBuffer* TOVDBUnitTree::Next(const TOVDBBuffer* b) {
  if (b->treeRight_) {
    TOVDBBuffer* n = b->treeRight_;
    while (n->treeLeft_) n = n->treeLeft_;
    return n;
  }
  while (b->treeParent_ && b->treeParent_->treeRight_ == b) b = b->treeParent_;
  return b->treeParent_;
}

TOVDBBuffer* TOVDBUnitTree::Prior(const TOVDBBuffer* b) {
  if (b->treeLeft_) {
    TOVDBBuffer* n = b->treeLeft_;
    while (n->treeRight_) n = n->treeRight_;
    return n;
  }
  while (b->treeParent_ && b->treeParent_->treeLeft_ == b) b = b->treeParent_;
  return b->treeParent_;
}

bool TOVDBUnitTree::Holds(const TOVDBBuffer* b) const { return b->treeParent_ || root_ == b; }

void TOVDBUnitTree::RotateUp(TOVDBBuffer* b) {
  TOVDBBuffer* p = b->treeParent_;
  TOVDBBuffer* g = p->treeParent_;
  if (p->treeLeft_ == b) {
    p->treeLeft_ = b->treeRight_;
    if (b->treeRight_) b->treeRight_->treeParent_ = p;
    b->treeRight_ = p;
  } else {
    p->treeRight_ = b->treeLeft_;
    if (b->treeLeft_) b->treeLeft_->treeParent_ = p;
    b->treeLeft_ = p;
  }
  p->treeParent_ = b;
  b->treeParent_ = g;
  if (!g)
    root_ = b;
  else if (g->treeLeft_ == p)
    g->treeLeft_ = b;
  else
    g->treeRight_ = b;
}

bool TOVDBUnitTree::Insert(TOVDBBuffer* b) {
  const int32_t number = b->BufferNumber;
  b->treeParent_ = b->treeLeft_ = b->treeRight_ = nullptr;
  if (!root_) {
    root_ = last_ = b;
    size_ = 1;
    return true;
  }
  if (number > last_->BufferNumber) {
    // An append: the leaf after the highest, with no search.
    last_->treeRight_ = b;
    b->treeParent_ = last_;
    last_ = b;
  } else {
    TOVDBBuffer* p = root_;
    for (;;) {
      if (number == p->BufferNumber) return false;
      TOVDBBuffer*& child = number < p->BufferNumber ? p->treeLeft_ : p->treeRight_;
      if (!child) {
        child = b;
        b->treeParent_ = p;
        break;
      }
      p = child;
    }
  }
  const uint32_t rank = Rank(number);
  while (b->treeParent_ && rank > Rank(b->treeParent_->BufferNumber)) RotateUp(b);
  ++size_;
  return true;
}

void TOVDBUnitTree::Erase(TOVDBBuffer* b) {
  if (last_ == b) last_ = Prior(b);
  // Down to at most one child, the higher ranked child taking its place.
  while (b->treeLeft_ && b->treeRight_)
    RotateUp(Rank(b->treeLeft_->BufferNumber) > Rank(b->treeRight_->BufferNumber) ? b->treeLeft_ : b->treeRight_);
  TOVDBBuffer* child = b->treeLeft_ ? b->treeLeft_ : b->treeRight_;
  TOVDBBuffer* p = b->treeParent_;
  if (child) child->treeParent_ = p;
  if (!p)
    root_ = child;
  else if (p->treeLeft_ == b)
    p->treeLeft_ = child;
  else
    p->treeRight_ = child;
  b->treeParent_ = b->treeLeft_ = b->treeRight_ = nullptr;
  --size_;
}

void TOVDBUnitTree::Clear() {
  // Leaves first, walking back up through the parents.
  TOVDBBuffer* b = root_;
  while (b) {
    if (b->treeLeft_) {
      b = b->treeLeft_;
    } else if (b->treeRight_) {
      b = b->treeRight_;
    } else {
      TOVDBBuffer* p = b->treeParent_;
      if (p) (p->treeLeft_ == b ? p->treeLeft_ : p->treeRight_) = nullptr;
      b->treeParent_ = nullptr;
      delete b;
      b = p;
    }
  }
  root_ = last_ = nullptr;
  size_ = 0;
}

bool TOVDBUnitTree::Sound() const {
  if (root_ && root_->treeParent_) return false;
  size_t n = 0;
  const TOVDBBuffer* prior = nullptr;
  for (const TOVDBBuffer* b = First(); b; prior = b, b = Next(b)) {
    if (++n > size_ || (prior && prior->BufferNumber >= b->BufferNumber)) return false;
    for (const TOVDBBuffer* c : {b->treeLeft_, b->treeRight_})
      if (c && (c->treeParent_ != b || Rank(c->BufferNumber) > Rank(b->BufferNumber))) return false;
  }
  return n == size_ && last_ == prior;
}

// ---- TOVDBBuffer ----

TOVDBBuffer::TOVDBBuffer(TOVDBBufferedFile& owner) : TOVDBBuffer(owner, owner.BufferDataSize()) {}

TOVDBBuffer::TOVDBBuffer(TOVDBBufferedFile& owner, int32_t dataSize) : owner_(owner) { SetDataSize(dataSize); }

TOVDBBuffer::TOVDBBuffer(TOVDBBufferedFile& owner, uint8_t* inlineBytes, int32_t capacity) : owner_(owner) {
  if (inlineBytes && capacity > 0) {
    std::memset(inlineBytes, 0, static_cast<size_t>(capacity));
    data_ = inlineBytes;
    dataCapacity_ = capacity;
    dataInline_ = true;
  }
  SetDataSize(owner.BufferDataSize());
}

TOVDBBuffer::~TOVDBBuffer() {
  if (OwnsData()) delete[] data_;
}

void TOVDBBuffer::SetDataSize(int32_t n) {
  if (n == dataSize_) return;
  if (n < dataSize_) KeepBytesBelow(n);
  if (n <= 0) {
    if (dataInline_) {
      // The inline bytes stay; they come back as zeros.
      std::memset(data_, 0, static_cast<size_t>(dataCapacity_));
    } else {
      delete[] data_;
      data_ = nullptr;
      dataCapacity_ = 0;
    }
    dataSize_ = 0;
    return;
  }
  if (n > dataCapacity_) {
    // Data that grows step by step (an index page taking one key after
    // another) gets room ahead, not a new block per step. Within the
    // owner's unit size the room ends there; only data already past it (a
    // compressed leaf held expanded) grows by half again.
    const int32_t unit = owner_.BufferDataSize();
    int32_t room = dataCapacity_ + dataCapacity_ / 2;
    if (n <= unit) room = std::min(room, unit);
    ReserveData(dataSize_ > 0 ? std::max(n, room) : n);
  }
  // Bytes past a shrunk size come back as zeros when it grows again.
  if (n < dataSize_) std::memset(data_ + n, 0, static_cast<size_t>(dataSize_ - n));
  dataSize_ = n;
}

void TOVDBBuffer::ReserveData(int32_t n) {
  if (n <= dataCapacity_) return;
  auto* grown = new uint8_t[static_cast<size_t>(n)]();  // zeroed
  if (dataSize_ > 0) std::memcpy(grown, data_, static_cast<size_t>(dataSize_));
  if (OwnsData()) delete[] data_;
  data_ = grown;
  dataInline_ = false;
  dataCapacity_ = n;
}

void TOVDBBuffer::SaveSavepointImage(std::vector<uint8_t>& out) const {
  SaveSavepointHeader(out);
  out.insert(out.end(), Data(), Data() + DataSize());
}

void TOVDBBuffer::RestoreSavepointImage(const uint8_t* image, size_t size, int32_t kept) {
  const size_t header = SavepointHeaderSize();
  if (size < header || (kept >= 0 && (kept > DataSize() || size - header > static_cast<size_t>(INT32_MAX - kept))))
    owner_.RaiseBuffersCorrupt();
  RestoreSavepointHeader(image);
  if (kept >= 0) {
    const size_t tail = size - header;
    SetDataSize(kept + static_cast<int32_t>(tail));
    if (tail > 0) std::memcpy(Data() + kept, image + header, tail);
    return;
  }
  SetDataSize(static_cast<int32_t>(size - header));
  if (size > header) std::memcpy(Data(), image + header, size - header);
}

void TOVDBBuffer::KeepWordAt(int32_t at) {
  if (deferredIn_ == 0 || at >= deferredFrom_) return;
  if (at >= 0 && at + 4 <= deferredFrom_ && at + 4 <= dataSize_ && owner_.KeepWord(*this, at)) return;
  owner_.TakeDeferredImage(*this, at);
}

void TOVDBBuffer::Assign(const TOVDBBuffer& other) {
  KeepBytesBelow(0);
  Modified = other.Modified;
  BufferNumber = other.BufferNumber;
  const int32_t n = std::min(dataSize_, other.dataSize_);
  if (n > 0) std::memcpy(data_, other.data_, static_cast<size_t>(n));
}

void TOVDBBuffer::SetData(const void* bytes) {
  KeepBytesBelow(0);
  if (dataSize_ > 0) std::memcpy(data_, bytes, static_cast<size_t>(dataSize_));
  Modified = true;
}

void TOVDBBuffer::GetData(void* bytes) const {
  if (dataSize_ > 0) std::memcpy(bytes, data_, static_cast<size_t>(dataSize_));
}

void TOVDBBuffer::Clear(int /*indexNumber*/) {
  KeepBytesBelow(0);
  if (dataCapacity_ > 0) std::memset(data_, 0, static_cast<size_t>(dataCapacity_));
  SkipNextLoad = false;
  Modified = false;
}

bool TOVDBBuffer::TakesImage() {
  if (PinCount > 0 || Modified || SkipNextLoad) {
    SkipNextLoad = false;
    return false;
  }
  return true;
}

void TOVDBBuffer::DecryptImage(uint8_t* image) {
  TOVDBFileTable* table = owner_.Table();
  if (table && table->IsEncrypted()) table->Decrypt(image, owner_.BufferDiskSize());
}

void TOVDBBuffer::EncryptImage(uint8_t* image) {
  TOVDBFileTable* table = owner_.Table();
  if (table && table->IsEncrypted()) table->Encrypt(image, owner_.BufferDiskSize());
}

void TOVDBBuffer::LoadFromDisk(uint8_t* image) {
  KeepBytesBelow(0);
  if (!TakesImage()) return;
  const int32_t n = std::min(owner_.BufferDataSize(), dataSize_);
  if (n > 0) std::memcpy(data_, image, static_cast<size_t>(n));
  Modified = false;
}

void TOVDBBuffer::SaveToDisk(uint8_t* image) {
  const int32_t disk = owner_.BufferDiskSize();
  const int32_t n = std::min(disk, dataSize_);
  if (n > 0) std::memcpy(image, data_, static_cast<size_t>(n));
  if (n < disk) std::memset(image + std::max(n, 0), 0, static_cast<size_t>(disk - std::max(n, 0)));
  Queued = false;
  Modified = false;
}

bool TOVDBBuffer::SameAs(const TOVDBBuffer& other) const {
  return dataSize_ <= other.dataSize_ && std::memcmp(data_, other.data_, static_cast<size_t>(dataSize_)) == 0;
}

bool TOVDBBuffer::SameData(const void* bytes) const {
  return std::memcmp(data_, bytes, static_cast<size_t>(dataSize_)) == 0;
}

// ---- TOVDBBufferedFile: life ----

// A table's files: see WritesInPlace.
TOVDBBufferedFile::TOVDBBufferedFile(TOVDBFileTable* table) : table_(table) {
  WritesInPlace = true;
  ReadsInPlace = true;
}

TOVDBBufferedFile::~TOVDBBufferedFile() { DropAllBuffers(); }

std::string TOVDBBufferedFile::GetName() const { return table_ ? table_->TableName() : FileName; }

void TOVDBBufferedFile::Open() {
  InvariantCheck check(*this);
  if (!Opened()) TOVDBEngineFile::Open();
  ResetCache();
}

void TOVDBBufferedFile::Close() {
  InvariantCheck check(*this);
  DropAllBuffers();
  std::vector<uint8_t>().swap(linkAhead_);
  TOVDBEngineFile::Close();
}

void TOVDBBufferedFile::CreateFile() {
  InvariantCheck check(*this);
  DropAllBuffers();
  std::vector<uint8_t>().swap(linkAhead_);
  TOVDBEngineFile::CreateFile();
  ResetCache();
}

int32_t TOVDBBufferedFile::BufferLimit(int32_t maxBytes, int32_t maxCount, int32_t dataSize) {
  const int32_t bySize = dataSize > 0 ? maxBytes / dataSize : maxCount;
  return std::max(std::min(bySize, maxCount), 1);
}

int32_t TOVDBBufferedFile::ReadAheadCount(TOVDBFileCursor* /*cursor*/, int /*direction*/) { return 1; }

void TOVDBBufferedFile::ResetCache() {
  InvariantCheck check(*this);
  capacity_ = std::max(MaxBuffers(), 1);
  writeQueue_.reserve(static_cast<size_t>(capacity_));
  dirtyReserve_ = DirtyReserveCount();
  FitSlots();
  MakeRoomForBuffers(0);
}

size_t TOVDBBufferedFile::SlotLimit() const { return std::bit_ceil(static_cast<size_t>(std::max(capacity_, 16))); }

// The slots grow with the buffers held (Insert), up to one per unit the
// cache may hold, which follows a transaction's cache past its limit; an
// open of a table with a large cache clears no large array. Here they are
// fitted to the buffers held, down too.
void TOVDBBufferedFile::FitSlots() {
  const size_t slots = std::min(SlotLimit(), std::bit_ceil(std::max<size_t>(buffers_.Size() * 2, kFirstSlots)));
  if (slots != slots_.size()) ResizeSlots(slots);
}

void TOVDBBufferedFile::ResizeSlots(size_t slots) {
  std::vector<TOVDBBuffer*> old(slots, nullptr);
  old.swap(slots_);  // assign would keep the old memory
  if (!old.empty() && slots > old.size()) {
    // Growing: numbers that share a new slot shared an old one, so the old
    // slots are placed again as they are, without walking the tree. A
    // buffer they had lost is placed when a lookup finds it in the tree.
    for (TOVDBBuffer* b : old)
      if (b) Remember(b);
    return;
  }
  buffers_.ForEach([&](TOVDBBuffer* b) { Remember(b); });
}

bool TOVDBBufferedFile::ShortReadsAllowed() const {
  return (Exclusive || (table_ && table_->InTransaction())) && table_ && table_->Written();
}

void TOVDBBufferedFile::FlushToOSIfForced() {
  if (table_ && table_->ForceBufferFlush()) FlushToOS();
}

void TOVDBBufferedFile::WriteAt(int64_t offset, const void* buffer, int32_t count) {
  DropHeld();
  ++generation_;
  TOVDBEngineFile::WriteAt(offset, buffer, count);
}

void TOVDBBufferedFile::Write(const void* buffer, int32_t count) {
  DropHeld();
  ++generation_;
  TOVDBEngineFile::Write(buffer, count);
}

void TOVDBBufferedFile::CopyFromFile(const std::string& sourceName, int progressStep, const TCopyProgress& progress) {
  DropHeld();
  ++generation_;
  TOVDBEngineFile::CopyFromFile(sourceName, progressStep, progress);
}

void TOVDBBufferedFile::CopyFromEngineFile(TOVDBEngineFile& source, int progressStep, const TCopyProgress& progress,
                                           int64_t length) {
  DropHeld();
  ++generation_;
  TOVDBEngineFile::CopyFromEngineFile(source, progressStep, progress, length);
}

void TOVDBBufferedFile::EmptyFile() {
  DropHeld();
  if (KeepLengthWhenEmptied)
    ++generation_;
  else
    WriteAt(FirstBufferOffset(), nullptr, 0);
  FlushToOSIfForced();
  if (table_) table_->MarkWritten();
}

int64_t TOVDBBufferedFile::FileSizeFor() const {
  return FirstBufferOffset() + static_cast<int64_t>(BufferCount()) * BufferDiskSize();
}

// ---- The recency list and the sorted list ----

void TOVDBBufferedFile::LinkFront(TOVDBBuffer* b) {
  b->priorInList_ = nullptr;
  b->nextInList_ = listHead_;
  if (listHead_) listHead_->priorInList_ = b;
  listHead_ = b;
  if (!listTail_) listTail_ = b;
}

void TOVDBBufferedFile::Unlink(TOVDBBuffer* b) {
  if (b->priorInList_)
    b->priorInList_->nextInList_ = b->nextInList_;
  else
    listHead_ = b->nextInList_;
  if (b->nextInList_)
    b->nextInList_->priorInList_ = b->priorInList_;
  else
    listTail_ = b->priorInList_;
  b->nextInList_ = b->priorInList_ = nullptr;
}

void TOVDBBufferedFile::MoveToFront(TOVDBBuffer* b) {
  if (listHead_ == b) return;
  Unlink(b);
  LinkFront(b);
}

TOVDBBuffer* TOVDBBufferedFile::CachedBuffer(int32_t number) const { return buffers_.Find(number); }

TOVDBBuffer* TOVDBBufferedFile::Lookup(int32_t number) {
  if (!slots_.empty()) {
    TOVDBBuffer* b = slots_[static_cast<uint32_t>(number) & (slots_.size() - 1)];
    if (b && b->BufferNumber == number) return b;
  }
  TOVDBBuffer* b = CachedBuffer(number);
  if (b) Remember(b);  // the slot keeps the unit last used there
  return b;
}

void TOVDBBufferedFile::Remember(TOVDBBuffer* b) {
  if (!slots_.empty()) slots_[static_cast<uint32_t>(b->BufferNumber) & (slots_.size() - 1)] = b;
}

void TOVDBBufferedFile::Forget(int32_t number, const TOVDBBuffer* b) {
  if (slots_.empty()) return;
  TOVDBBuffer*& slot = slots_[static_cast<uint32_t>(number) & (slots_.size() - 1)];
  if (slot == b) slot = nullptr;
}

std::vector<int32_t> TOVDBBufferedFile::RecencyOrder() const {
  std::vector<int32_t> out;
  for (const TOVDBBuffer* b = listHead_; b; b = b->nextInList_) out.push_back(b->BufferNumber);
  return out;
}

void TOVDBBufferedFile::Insert(TOVDBBuffer* b) {
  ++generation_;
  if (!buffers_.Insert(b)) {
    // The number was cached already; unlink the entry before it is freed.
    Unlink(b);
    delete b;
    RaiseBuffersCorrupt();
  }
  Remember(b);
  // Growing fourfold places each unit again O(1) times on average.
  if (buffers_.Size() * 2 > slots_.size() && slots_.size() < SlotLimit())
    ResizeSlots(std::min(SlotLimit(), std::max(kFirstSlots, slots_.size() * 4)));
}

void TOVDBBufferedFile::CheckInvariants() const {
#ifndef NDEBUG
  assert(buffers_.Sound() && "cached buffers sorted without repeats");
  for (size_t i = 0; i < slots_.size(); ++i) {
    const TOVDBBuffer* b = slots_[i];
    assert((!b || CachedBuffer(b->BufferNumber) == b) && "the slots hold only cached buffers");
    assert((!b || (static_cast<uint32_t>(b->BufferNumber) & (slots_.size() - 1)) == i) &&
           "a slot holds a buffer of its own number");
  }
  size_t linked = 0;
  int64_t pins = 0;
  size_t queuedFlags = 0;
  size_t unqueuedChanges = 0;
  size_t unsettledFlags = 0;
  const TOVDBBuffer* prior = nullptr;
  for (const TOVDBBuffer* b = listHead_; b; prior = b, b = b->nextInList_) {
    assert(++linked <= buffers_.Size() && "the recency list holds no more than the cached buffers");
    assert(b->priorInList_ == prior && "recency links agree in both directions");
    assert(CachedBuffer(b->BufferNumber) == b && "every listed buffer is cached");
    pins += b->PinCount;
    if (b->Unsettled) ++unsettledFlags;
    if (b->Queued) ++queuedFlags;
    if (b->Modified && b->PinCount == 0 && !b->Queued) ++unqueuedChanges;
  }
  assert(listTail_ == prior && linked == buffers_.Size() && "the recency list is the set of cached buffers");
  assert(pins == pins_ && "the pins are counted");
  for (const TOVDBBuffer* b : unsettled_)
    assert(CachedBuffer(b->BufferNumber) == b && b->Unsettled && b->Modified &&
           "every unsettled entry is a cached modified buffer marked unsettled");
  assert(unsettledFlags == unsettled_.size() && unsettled_.size() < kSettleBatch &&
         "an unsettled buffer stands in the list once");
  for (const TOVDBBuffer* b : writeQueue_) {
    assert(CachedBuffer(b->BufferNumber) == b && b->Queued && "every queue entry is a cached buffer marked queued");
  }
  std::vector<const TOVDBBuffer*> queued(writeQueue_.begin(), writeQueue_.end());
  std::sort(queued.begin(), queued.end());
  assert(std::adjacent_find(queued.begin(), queued.end()) == queued.end() &&
         "every queued buffer stands in the queue once");
  // What a scan of a shared file serves from its window's images relies on these.
  assert((Exclusive || queuedFlags == writeQueue_.size()) && "a queued buffer of a shared file stands in the queue");
  assert((Exclusive || unqueuedChanges == 0) && "an unpinned modified buffer of a shared file is queued");
  assert(readWindowSize_ == 0 && readBuffer_.capacity() == 0 && writeBuffer_.capacity() == 0 &&
         "no transfer outlives its operation");
  int64_t held = 0;
  int32_t end = 0;
  for (const auto& [first, held_window] : held_) {
    const THeldWindow& w = *held_window;
    assert(first > end && w.Units > 0 && w.Bytes.size() == static_cast<size_t>(w.Units) * w.Disk &&
           "held windows lie apart and hold their units");
    end = first + w.Units - 1;
    held += static_cast<int64_t>(w.Bytes.size());
  }
  assert(held == heldBytes_ && "the held bytes are counted");
#endif
}

// ---- Replacement ----

TOVDBBuffer* TOVDBBufferedFile::FindVictim() {
  TOVDBBuffer* b = victimWalk_ && victimPassed_ ? victimPassed_->priorInList_ : listTail_;
  for (; b; b = b->priorInList_) {
    if (!b->Modified && b->PinCount == 0) {
      // The next victim of a trim, fetched while this one is dropped.
      if (b->priorInList_) __builtin_prefetch(b->priorInList_);
      return b;
    }
    if (victimWalk_) victimPassed_ = b;
  }
  return nullptr;
}

bool TOVDBBufferedFile::AtSharedBound() {
  return !Exclusive && !(table_ && table_->InTransaction()) &&
         static_cast<int64_t>(buffers_.Size()) >= static_cast<int64_t>(MaxBuffers()) + dirtyReserve_;
}

TOVDBBuffer* TOVDBBufferedFile::ObtainBuffer(int indexNumber, int32_t number) {
  const bool full = static_cast<int32_t>(buffers_.Size()) >= capacity_;
  const bool bound = AtSharedBound();
  if (full || bound) {
    TOVDBBuffer* victim = nullptr;
    if (Exclusive) {
      if (!NoEviction) {
        victim = FindVictim();
        if (!victim && !savepoint_.Open && WriteQueue()) victim = FindVictim();
      }
    } else {
      if (static_cast<int32_t>(buffers_.Size()) > static_cast<int32_t>(writeQueue_.size()) + dirtyReserve_)
        victim = FindVictim();
      // At the bound outside a transaction the queue is written in its runs
      // instead of growing further (unless a queued buffer is pinned).
      if (!victim && bound && !savepoint_.Open &&
          std::none_of(writeQueue_.begin(), writeQueue_.end(), [](const TOVDBBuffer* b) { return b->PinCount > 0; }) &&
          WriteQueue())
        victim = FindVictim();
    }
    if (victim) {
      if (!buffers_.Holds(victim)) RaiseBuffersCorrupt();
      buffers_.Erase(victim);
      Forget(victim->BufferNumber, victim);
      MoveToFront(victim);
      victim->walkRead_ = false;
      victim->Clear(indexNumber);
      victim->SetBufferNumber(number);
      Insert(victim);
      return victim;
    }
    if (full) capacity_ += GrowthStep();
  }
  MakeRoomForBuffers(1);
  std::unique_ptr<TOVDBBuffer> made = NewBuffer();
  made->Clear(indexNumber);
  made->SetBufferNumber(number);
  TOVDBBuffer* b = made.release();
  LinkFront(b);
  Insert(b);
  return b;
}

bool TOVDBBufferedFile::EvictOne() {
  InvariantCheck check(*this);
  TOVDBBuffer* victim = FindVictim();
  if (!victim) return false;
  if (!buffers_.Holds(victim)) RaiseBuffersCorrupt();
  Drop(victim);
  return true;
}

void TOVDBBufferedFile::Drop(TOVDBBuffer* b) {
  if (b->deferredIn_ != 0) TakeDeferredImage(*b);
  if (b->Unsettled) std::erase(unsettled_, b);
  pins_ -= b->PinCount;
  Forget(b->BufferNumber, b);
  Unlink(b);
  buffers_.Erase(b);
  delete b;
  ++generation_;
}

void TOVDBBufferedFile::TrimCache() {
  InvariantCheck check(*this);
  const int32_t limit = MaxBuffers();
  while (static_cast<int32_t>(buffers_.Size()) > limit && EvictOne()) {
  }
  capacity_ = std::max(static_cast<int32_t>(buffers_.Size()), limit);
  writeQueue_.reserve(static_cast<size_t>(capacity_));
  FitSlots();
  MakeRoomForBuffers(0);
}

void TOVDBBufferedFile::DropAllBuffers() {
  InvariantCheck check(*this);
  if (savepoint_.Open) {
    savepoint_.Units.clear();
    savepoint_.Images.clear();
    savepoint_.Words.clear();
    savepoint_.Count = 0;
    savepoint_.Dropped = true;
  }
  writeQueue_.clear();
  unsettled_.clear();
  listHead_ = listTail_ = nullptr;
  victimPassed_ = nullptr;
  // A few buffers in a large cache (a small result's): their own slots.
  if (buffers_.Size() * 8 < slots_.size()) {
    buffers_.ForEach([&](TOVDBBuffer* b) { Forget(b->BufferNumber, b); });
  } else {
    std::fill(slots_.begin(), slots_.end(), nullptr);
  }
  buffers_.Clear();
  pins_ = 0;
  DropHeld();
  ++generation_;
}

// ---- Windows held for scans ----

uint64_t TOVDBBufferedFile::FileStamp() const { return File() ? File()->WriteStamp() : 0; }

void TOVDBBufferedFile::DropHeld() {
  if (held_.empty()) return;
  held_.clear();
  heldBytes_ = 0;
  ++generation_;
}

bool TOVDBBufferedFile::HeldFit(int64_t moreBytes) {
  const int64_t cached = static_cast<int64_t>(buffers_.Size()) * std::max(BufferDataSize(), 0);
  return cached + heldBytes_ + moreBytes <= MaxCacheBytes();
}

void TOVDBBufferedFile::MakeRoomForBuffers(int32_t units) {
  if (heldBytes_ == 0) return;
  const int64_t more = static_cast<int64_t>(units) * std::max(BufferDataSize(), 0);
  while (!held_.empty() && !HeldFit(more)) {
    const auto last = std::prev(held_.end());
    heldBytes_ -= static_cast<int64_t>(last->second->Bytes.size());
    held_.erase(last);
    ++generation_;
  }
}

TOVDBBufferedFile::THeld TOVDBBufferedFile::HeldWindowOf(int32_t number, int32_t& first) {
  auto it = held_.upper_bound(number);
  if (it == held_.begin()) return nullptr;
  --it;
  const THeldWindow& w = *it->second;
  if (number >= it->first + w.Units) return nullptr;
  if (w.Stamp != FileStamp() || w.Disk != BufferDiskSize() || it->first + w.Units - 1 > BufferCount()) {
    DropHeld();
    return nullptr;
  }
  first = it->first;
  return it->second;
}

int32_t TOVDBBufferedFile::ReadUnits(int32_t first, int32_t n, uint8_t* to) {
  const int32_t disk = BufferDiskSize();
  const int64_t offset = FirstBufferOffset() + static_cast<int64_t>(first - 1) * disk;
  if (held_.empty() || ReadWitness) return ReadAt(offset, to, n * disk, ShortReadsAllowed());
  // The runs the held windows have are copied, the others read.
  int32_t got = 0;
  for (int32_t u = first; u < first + n;) {
    int32_t from = 0;
    int32_t run = 0;
    if (const THeld w = HeldWindowOf(u, from)) {
      run = std::min(from + w->Units, first + n) - u;
      std::memcpy(to + got, w->Bytes.data() + static_cast<size_t>(u - from) * disk, static_cast<size_t>(run) * disk);
      got += run * disk;
    } else {
      const int32_t next = NextHeldUnit(u);
      run = (next > u ? std::min(next, first + n) : first + n) - u;
      const int32_t read = ReadAt(offset + static_cast<int64_t>(u - first) * disk, to + got, run * disk,
                                  ShortReadsAllowed());
      got += read;
      if (read < run * disk) break;
    }
    u += run;
  }
  return got;
}

int32_t TOVDBBufferedFile::NextHeldUnit(int32_t number) const {
  const auto it = held_.upper_bound(number);
  return it == held_.end() ? 0 : it->first;
}

TOVDBBufferedFile::THeld TOVDBBufferedFile::HoldWindow(int32_t first, int32_t units, uint64_t stamp,
                                                     std::vector<uint8_t>& bytes) {
  const int32_t disk = BufferDiskSize();
  // An in-memory file's read is a copy already.
  if (InMemory || !File() || units <= 0 || disk <= 0 || bytes.size() != static_cast<size_t>(units) * disk ||
      !HeldFit(static_cast<int64_t>(bytes.size())))
    return nullptr;
  const auto next = held_.lower_bound(first);
  if (next != held_.end() && next->first < first + units) return nullptr;
  if (next != held_.begin() && std::prev(next)->first + std::prev(next)->second->Units > first) return nullptr;
  const auto at =
      held_.emplace_hint(next, first, std::make_shared<const THeldWindow>(THeldWindow{units, disk, stamp, std::move(bytes)}));
  heldBytes_ += static_cast<int64_t>(at->second->Bytes.size());
  return at->second;
}

// ---- Reading ----

bool TOVDBBufferedFile::GetLinkedBuffer(TOVDBFileCursor* cursor, int indexNumber, TOVDBBuffer*& buffer,
                                        int32_t number, int32_t window, TUnitLink link) {
  return FetchBuffer(cursor, indexNumber, buffer, kDirectionForward, true, number, window, link);
}

bool TOVDBBufferedFile::FetchBuffer(TOVDBFileCursor* cursor, int indexNumber, TOVDBBuffer*& buffer, int direction,
                                    bool readAheadAllowed, int32_t number, int32_t window, TUnitLink link,
                                    bool walk) {
  InvariantCheck check(*this);
  walk = walk || link;
  buffer = nullptr;
  const int32_t count = BufferCount();
  if (number < 1 || number > count + 1) RaiseBuffersCorrupt();

  if (number == count + 1) {  // append: nothing to read
    CheckCanGrow();
    TOVDBBuffer* b = ObtainBuffer(indexNumber, number);
    Pin(b);
    IncBufferCount();
    buffer = b;
    return true;
  }

  // A hit: the unit's slot, else the most recently used units, else the
  // index of every cached unit.
  TOVDBBuffer* hit = nullptr;
  if (!slots_.empty()) {
    TOVDBBuffer* b = slots_[static_cast<uint32_t>(number) & (slots_.size() - 1)];
    if (b && b->BufferNumber == number) hit = b;
  }
  if (!hit) {
    int depth = 0;
    const int probes = RecentProbeDepth();
    for (TOVDBBuffer* b = listHead_; b && depth < probes && !hit; b = b->nextInList_, ++depth)
      if (b->BufferNumber == number) hit = b;
  }
  if (!hit) hit = Lookup(number);
  if (hit) {
    if (hit->Unsettled) SettleAll();
    if (!walk) hit->walkRead_ = false;
    MoveToFront(hit);
    NoteSavepoint(hit);
    Pin(hit);
    buffer = hit;
    return true;
  }
  // The nearest cached units above and below.
  const TOVDBBuffer* above = buffers_.LowerBound(number);
  const TOVDBBuffer* below = above ? TOVDBUnitTree::Prior(above) : buffers_.Last();

  if (ChangedAtMiss(cursor, table_)) return false;

  int32_t n = readAheadAllowed && direction != kDirectionNone
                  ? std::max(link ? LinkedWindow(number, window) : ReadAheadCount(cursor, direction), 1)
                  : 1;
  if (direction == kDirectionBackward) {
    n = below ? std::min(n, number - below->BufferNumber) : std::min(n, number);
  } else if (below && above) {
    n = std::min(n, above->BufferNumber - number);
  } else {
    n = std::min(n, count + 1 - number);
  }
  if (walk) PassWalkRead();
  TOVDBBuffer* b = nullptr;
  try {
    b = ReadBuffers(indexNumber, number, std::max(n, 1), direction, link, walk);
  } catch (const EOVDBEngineError&) {
    // An image refused while another session changed the table is read again.
    if (ChangedAtMiss(cursor, table_)) return false;
    throw;
  }
  // Units read while a writer began are dropped with the caches.
  if (ChangedAtMiss(cursor, table_)) return false;
  if (!b || b->BufferNumber != number) RaiseBuffersCorrupt();
  NoteSavepoint(b);
  Pin(b);
  buffer = b;
  return true;
}

TOVDBBuffer* TOVDBBufferedFile::ReadBuffers(int indexNumber, int32_t number, int32_t n, int direction, TUnitLink link,
                                            bool walked) {
  const int32_t disk = BufferDiskSize();
  if (disk <= 0) RaiseBuffersCorrupt();
  const int32_t first = direction == kDirectionBackward ? number - n + 1 : number;
  ReadWindow window(readBuffer_, readWindowSize_, readWindowOffset_);
  struct VictimWalk {
    TOVDBBufferedFile& f;
    ~VictimWalk() {
      f.victimWalk_ = false;
      f.victimPassed_ = nullptr;
    }
  } walk{*this};
  victimWalk_ = true;
  victimPassed_ = nullptr;
  readWindowSize_ = n * disk;
  readWindowOffset_ = FirstBufferOffset() + static_cast<int64_t>(first - 1) * disk;
  // A window of a few units (a page a descent misses) is read on the stack:
  // no block made, zeroed and dropped per miss.
  std::array<uint8_t, kStackReadWindow> local;
  const size_t size = static_cast<size_t>(readWindowSize_);
  uint8_t* bytes = local.data();
  if (size > local.size()) {
    readBuffer_.resize(size);
    bytes = readBuffer_.data();
  }
  const int32_t got = ReadUnits(first, n, bytes);
  // What was not read stays zero, as in a fresh block.
  if (bytes == local.data() && static_cast<size_t>(std::max(got, 0)) < size)
    std::memset(bytes + std::max(got, 0), 0, size - static_cast<size_t>(std::max(got, 0)));
  const int32_t units = got / disk;

  // The requested unit is handled last, so that it ends most recently used.
  // The units come in order, so each is looked for beside the one before,
  // which stays cached (a replaced buffer takes its new number at once).
  TOVDBBuffer* result = nullptr;
  bool started = false;
  TOVDBBuffer* near = nullptr;  // the unit handled before
  auto load = [&](int32_t u, bool descending) {
    uint8_t* image = bytes + static_cast<size_t>(u - first) * static_cast<size_t>(disk);
    TOVDBBuffer* b = !started     ? buffers_.LowerBound(u)
                     : descending ? TOVDBUnitTree::Prior(near)
                                  : TOVDBUnitTree::Next(near);
    started = true;
    if (!b || b->BufferNumber != u) b = ObtainBuffer(indexNumber, u);
    try {
      b->LoadFromDisk(image);
    } catch (...) {
      // An image the unit refuses leaves no copy of it in the cache (unless
      // the unit marks the damage itself).
      if (!b->MarksDamage() && b->PinCount == 0 && !b->Modified) {
        if (b->Queued) writeQueue_.erase(std::remove(writeQueue_.begin(), writeQueue_.end(), b), writeQueue_.end());
        Drop(b);
      }
      throw;
    }
    if (u == number) result = b;
    near = b;
    if (walked) {
      b->walkRead_ = true;
      walkRead_.push_back(u);
    }
  };
  if (link && units > 0) {
    // The asked unit first, held while the units it links to in the window
    // join it, and made most recent at the end. A linked unit the cache
    // holds, or one whose image is refused, ends the chain: it is met
    // again when it is asked for.
    load(number, false);
    ++result->PinCount;
    struct Unpin {
      TOVDBBuffer* b;
      ~Unpin() { --b->PinCount; }
    } unpin{result};
    // A unit read ahead that does not fit leaves no copy.
    auto forget = [&](int32_t u) {
      TOVDBBuffer* b = CachedBuffer(u);
      if (!b || b->PinCount > 0 || b->Modified) return;
      if (b->Queued) writeQueue_.erase(std::remove(writeQueue_.begin(), writeQueue_.end(), b), writeQueue_.end());
      Drop(b);
    };
    int32_t last = number;
    int32_t u = link(*result, true);
    NoteLink(number, u);
    while (u > last && u < first + units && !CachedBuffer(u)) {
      started = false;
      try {
        load(u, false);
      } catch (const EOVDBEngineError&) {
        forget(u);
        break;
      }
      if (link(*near, false) != last) {
        forget(u);
        break;
      }
      last = u;
      u = link(*near, true);
      NoteLink(last, u);
    }
    MoveToFront(result);
    return result;
  }
  if (direction == kDirectionBackward) {
    for (int32_t u = first; u <= number && u - first < units; ++u) load(u, false);
  } else {
    for (int32_t u = first + units - 1; u >= number; --u) load(u, true);
  }
  return result;
}

void TOVDBBufferedFile::PassWalkRead() {
  for (const int32_t u : walkRead_) {
    TOVDBBuffer* b = Lookup(u);
    if (!b || !b->walkRead_ || b->PinCount > 0 || b->Modified || b == listTail_) continue;
    Unlink(b);
    b->priorInList_ = listTail_;
    listTail_->nextInList_ = b;
    listTail_ = b;
  }
  walkRead_.clear();
}

void TOVDBBufferedFile::NoteLink(int32_t unit, int32_t next) {
  if (unit < 1 || unit >= kMaxLinkHints) return;
  if (static_cast<size_t>(unit) >= linkAhead_.size())
    linkAhead_.resize(std::min<size_t>(std::max<size_t>(static_cast<size_t>(unit) + 1, 2 * linkAhead_.size()),
                                       static_cast<size_t>(kMaxLinkHints)),
                      0);
  const int32_t ahead = next - unit;
  linkAhead_[static_cast<size_t>(unit)] = ahead > 0 && ahead < kLinkFar ? static_cast<uint8_t>(ahead) : kLinkFar;
}

int32_t TOVDBBufferedFile::LinkedWindow(int32_t number, int32_t window) const {
  const auto hint = [this](int32_t u) -> uint8_t {
    return u >= 1 && static_cast<size_t>(u) < linkAhead_.size() ? linkAhead_[static_cast<size_t>(u)] : 0;
  };
  if (hint(number) == 0) return window;
  // The units read with it stay cached while the walk goes over them.
  const int32_t most =
      std::max(std::min(kMaxLinkedWindowBytes / std::max(BufferDiskSize(), 1), capacity_ / 2), window);
  const int32_t gap = std::max(kScatterGapBytes / std::max(BufferDiskSize(), 1), 0);
  int32_t end = number;
  for (uint8_t ahead = hint(number); ahead != 0 && ahead != kLinkFar && ahead - 1 <= gap && end + ahead - number < most;
       ahead = hint(end))
    end += ahead;
  return end - number + 1;
}

void TOVDBBufferedFile::ReleaseBuffer(TOVDBBuffer* buffer) {
  InvariantCheck check(*this);
  if (!buffer) return;
  if (buffer->PinCount > 0) {
    --buffer->PinCount;
    --pins_;
  }
  if (buffer->Modified && !buffer->Queued) {
    buffer->Queued = true;
    writeQueue_.push_back(buffer);
  }
}

// ---- Writing ----

bool TOVDBBufferedFile::InReadWindow(int64_t offset) const {
  return readWindowSize_ > 0 && offset >= readWindowOffset_ && offset < readWindowOffset_ + readWindowSize_;
}

bool TOVDBBufferedFile::FlushWrites() {
  InvariantCheck check(*this);
  return WriteQueue();
}

namespace {

// Units fetched ahead by the loops over a whole queue or cache.
constexpr size_t kUnitsAhead = 8;

// A unit's object and the bytes after it (a record keeps its bytes there).
void PrefetchUnit(const TOVDBBuffer* b) {
  const char* p = reinterpret_cast<const char*>(b);
  for (int line = 0; line < 4; ++line) __builtin_prefetch(p + line * 64);
}

}  // namespace

bool TOVDBBufferedFile::WriteQueue() {
  // The queue's first `written` entries are on disk. A write that fails
  // leaves the rest queued and dirty, so that the next flush writes them.
  size_t written = 0;
  struct Cleanup {
    TOVDBBufferedFile& f;
    const size_t& written;
    ~Cleanup() {
      f.writeQueue_.erase(f.writeQueue_.begin(), f.writeQueue_.begin() + static_cast<std::ptrdiff_t>(written));
      for (TOVDBBuffer* b : f.writeQueue_) b->Modified = b->Queued = true;
      std::vector<uint8_t>().swap(f.writeBuffer_);
    }
  } cleanup{*this, written};
  victimPassed_ = nullptr;  // written buffers are clean
  SettleAll();

  if (Exclusive) {
    writeQueue_.clear();
    buffers_.ForEach([&](TOVDBBuffer* b) {
      if (b->Queued && b->PinCount == 0) writeQueue_.push_back(b);
    });
  }
  const int32_t disk = BufferDiskSize();
  bool wrote = false;
  size_t i = 0;
  while (i < writeQueue_.size()) {
    written = i;
    // The run of units that follow each other from i, none of them pinned:
    // one pass over the units, each fetched ahead (a commit's queue is far
    // larger than the processor's caches).
    size_t j = i;
    if (writeQueue_[i]->PinCount > 0) RaiseBuffersCorrupt();
    while (j + 1 < writeQueue_.size() && writeQueue_[j + 1]->BufferNumber == writeQueue_[j]->BufferNumber + 1) {
      ++j;
      if (j + kUnitsAhead < writeQueue_.size()) __builtin_prefetch(writeQueue_[j + kUnitsAhead]);
      if (writeQueue_[j]->PinCount > 0) RaiseBuffersCorrupt();
    }
    const int32_t units = static_cast<int32_t>(j - i + 1);
    const size_t runBytes = static_cast<size_t>(units) * static_cast<size_t>(disk);
    // A captured run goes into a block a former capture gave back, as that
    // left it: each unit's SaveToDisk puts every byte of its image.
    if (Capture && CaptureSpares) {
      if (writeBuffer_.capacity() < runBytes) writeBuffer_ = CaptureSpares->Filled(runBytes);
      writeBuffer_.resize(runBytes);
    } else {
      writeBuffer_.assign(runBytes, 0);
    }
    const int64_t start = FirstBufferOffset() + static_cast<int64_t>(writeQueue_[i]->BufferNumber - 1) * disk;
    for (int32_t k = 0; k < units; ++k) {
      TOVDBBuffer* b = writeQueue_[i + static_cast<size_t>(k)];
      if (static_cast<size_t>(k) + kUnitsAhead < static_cast<size_t>(units))
        PrefetchUnit(writeQueue_[i + static_cast<size_t>(k) + kUnitsAhead]);
      b->SaveToDisk(writeBuffer_.data() + static_cast<size_t>(k) * static_cast<size_t>(disk));
      if (InReadWindow(start + static_cast<int64_t>(k) * disk)) b->SkipNextLoad = true;
    }
    if (Capture && File()) {
      // A captured flush keeps the run's block itself, not a copy of it.
      ++generation_;
      Capture->push_back({start, std::move(writeBuffer_)});
      writeBuffer_ = {};
    } else {
      WriteAt(start, writeBuffer_.data(), static_cast<int32_t>(writeBuffer_.size()));
    }
    if (table_) table_->MarkWritten();
    wrote = true;
    i = j + 1;
  }
  written = writeQueue_.size();
  return wrote;
}

// ---- Units left unsettled ----

void TOVDBBufferedFile::LeaveUnsettled(TOVDBBuffer* b) {
  InvariantCheck check(*this);
  if (!b->Modified) RaiseBuffersCorrupt();
  if (b->Unsettled) return;
  b->Unsettled = true;
  unsettled_.push_back(b);
  if (unsettled_.size() >= kSettleBatch) SettleAll();
}

void TOVDBBufferedFile::SettleAll() {
  if (unsettled_.empty()) return;
  SettleUnits(unsettled_.data(), unsettled_.size());
  for (TOVDBBuffer* b : unsettled_) b->Unsettled = false;
  unsettled_.clear();
}

// ---- Savepoints ----

void TOVDBBufferedFile::ClearSavepoint() {
  // A change that met many units does not keep their memory.
  constexpr size_t kKeptImageBytes = 64 * 1024;
  savepoint_.Open = savepoint_.Dropped = false;
  savepoint_.Count = 0;
  savepoint_.Header.clear();
  savepoint_.Units.clear();
  savepoint_.Images.clear();
  savepoint_.Words.clear();
  if (savepoint_.Words.capacity() * sizeof(TSavepoint::TSavedWord) > kKeptImageBytes)
    std::vector<TSavepoint::TSavedWord>().swap(savepoint_.Words);
  if (savepoint_.Images.capacity() > kKeptImageBytes) std::vector<uint8_t>().swap(savepoint_.Images);
  if (savepoint_.Units.capacity() * sizeof(TSavedUnit) > kKeptImageBytes)
    std::vector<TSavedUnit>().swap(savepoint_.Units);
}

void TOVDBBufferedFile::BeginSavepoint() {
  ClearSavepoint();
  savepoint_.Open = true;
  if (++savepointStamps_ == 0) {
    // Wrapped: no buffer may carry the stamp of an old savepoint.
    buffers_.ForEach([](TOVDBBuffer* b) { b->savedIn_ = b->deferredIn_ = 0; });
    savepointStamps_ = 1;
  }
  savepoint_.Stamp = savepointStamps_;
  savepoint_.Count = BufferCount();
  SaveHeaderState(savepoint_.Header);
}

void TOVDBBufferedFile::EndSavepoint() { ClearSavepoint(); }

void TOVDBBufferedFile::NoteSavepoint(TOVDBBuffer* b) {
  if (!savepoint_.Open || b->BufferNumber > savepoint_.Count) return;
  if (b->savedIn_ == savepoint_.Stamp && b->savedAs_ == b->BufferNumber) return;
  b->savedIn_ = savepoint_.Stamp;
  b->savedAs_ = b->BufferNumber;
  const bool dirty = b->Modified;
  size_t offset = 0;
  size_t size = 0;
  int32_t kept = -1;
  if (dirty) {
    offset = savepoint_.Images.size();
    if (b->DefersSavepointImage()) {
      b->SaveSavepointHeader(savepoint_.Images);
      kept = b->DataSize();
      b->deferredIn_ = savepoint_.Stamp;
      b->deferredFrom_ = kept;
      b->deferredUnit_ = savepoint_.Units.size();
    } else {
      b->SaveSavepointImage(savepoint_.Images);
    }
    size = savepoint_.Images.size() - offset;
  }
  // Filled in place: met on every unit a change fetches.
  TSavedUnit& u = savepoint_.Units.emplace_back();
  u.Number = b->BufferNumber;
  u.Dirty = dirty;
  u.Queued = b->Queued;
  u.Offset = offset;
  u.Size = size;
  u.Kept = u.End = kept;
}

void TOVDBBufferedFile::TakeDeferredImage(TOVDBBuffer& b, int32_t from) {
  const uint32_t in = b.deferredIn_;
  b.deferredIn_ = 0;
  if (!savepoint_.Open || in != savepoint_.Stamp) return;
  if (b.deferredUnit_ >= savepoint_.Units.size()) RaiseBuffersCorrupt();
  TSavedUnit& u = savepoint_.Units[b.deferredUnit_];
  if (u.Number != b.BufferNumber || u.Kept < 0 || u.Kept > b.DataSize() || u.End < u.Kept ||
      u.Size < static_cast<size_t>(u.End - u.Kept))
    RaiseBuffersCorrupt();
  from = std::clamp(from, 0, u.Kept);
  if (from == u.Kept && from > 0) {  // taken already
    b.deferredIn_ = in;
    return;
  }
  // The header as first met, the bytes from From that no change has reached
  // yet, then those taken before.
  const size_t taken = static_cast<size_t>(u.End - u.Kept);
  const size_t header = u.Size - taken;
  const size_t more = static_cast<size_t>(u.Kept - from);
  std::vector<uint8_t>& images = savepoint_.Images;
  const size_t at = images.size();
  images.resize(at + header);
  if (header > 0) std::memcpy(images.data() + at, images.data() + u.Offset, header);
  images.insert(images.end(), b.Data() + from, b.Data() + u.Kept);
  if (taken > 0) {
    images.resize(at + header + more + taken);
    std::memcpy(images.data() + at + header + more, images.data() + u.Offset + header, taken);
  }
  u.Offset = at;
  u.Size += more;
  u.Kept = from;
  // The bytes below From are still as they were.
  if (from > 0) {
    b.deferredIn_ = in;
    b.deferredFrom_ = from;
  }
}

bool TOVDBBufferedFile::KeepWord(TOVDBBuffer& b, int32_t at) {
  if (!savepoint_.Open || b.deferredIn_ != savepoint_.Stamp) return false;
  TSavepoint::TSavedWord& w = savepoint_.Words.emplace_back();
  w.Number = b.BufferNumber;
  w.At = at;
  std::memcpy(w.Bytes, b.Data() + at, sizeof w.Bytes);
  return true;
}

void TOVDBBufferedFile::Unqueue(TOVDBBuffer* b) {
  if (!b->Queued) return;
  writeQueue_.erase(std::remove(writeQueue_.begin(), writeQueue_.end(), b), writeQueue_.end());
  b->Queued = false;
}

void TOVDBBufferedFile::RollbackSavepoint() {
  InvariantCheck check(*this);
  if (!savepoint_.Open) return;
  // Restored units take their images whole, settled or not.
  SettleAll();
  ++unitChanges_;
  TSavepoint sp = std::move(savepoint_);
  savepoint_ = {};
  victimPassed_ = nullptr;
  // By number, the first note of each unit first.
  std::stable_sort(sp.Units.begin(), sp.Units.end(),
                   [](const TSavedUnit& a, const TSavedUnit& b) { return a.Number < b.Number; });
  // Units appended since the savepoint opened are gone again.
  for (TOVDBBuffer* b = buffers_.LowerBound(sp.Count + 1); b;) {
    TOVDBBuffer* const next = TOVDBUnitTree::Next(b);
    Unqueue(b);
    Drop(b);
    b = next;
  }
  const int32_t disk = BufferDiskSize();
  std::vector<uint8_t> image(static_cast<size_t>(std::max(disk, 0)));
  for (size_t i = 0; i < sp.Units.size(); ++i) {
    const TSavedUnit& u = sp.Units[i];
    const int32_t number = u.Number;
    if (i > 0 && sp.Units[i - 1].Number == number) continue;
    TOVDBBuffer* b = CachedBuffer(number);
    if (!b) continue;
    if (u.Dirty) {
      b->RestoreSavepointImage(sp.Images.data() + u.Offset, u.Size, u.Kept);
      b->Modified = true;
      if (!u.Queued) Unqueue(b);
      continue;
    }
    // A clean unit may have been changed, or written into a flush that did
    // not reach the file: it takes its disk image again.
    Unqueue(b);
    b->Modified = false;
    b->SkipNextLoad = false;
    bool loaded = false;
    try {
      const int64_t offset = FirstBufferOffset() + static_cast<int64_t>(number - 1) * disk;
      if (ReadAt(offset, image.data(), disk, true) == disk) {
        const uint16_t pins = b->PinCount;
        b->PinCount = 0;
        try {
          b->LoadFromDisk(image.data());
        } catch (...) {
          b->PinCount = pins;
          throw;
        }
        b->PinCount = pins;
        loaded = true;
      }
    } catch (const EOVDBEngineError&) {
    }
    if (!loaded && b->PinCount == 0) Drop(b);
  }
  // Over the restored data, last change first, so each word ends as it was
  // when the savepoint opened.
  for (auto w = sp.Words.rbegin(); w != sp.Words.rend(); ++w) {
    TOVDBBuffer* b = CachedBuffer(w->Number);
    if (!b) continue;  // as its unit above
    if (w->At < 0 || w->At + 4 > b->DataSize()) RaiseBuffersCorrupt();
    std::memcpy(b->Data() + w->At, w->Bytes, sizeof w->Bytes);
  }
  if (sp.Dropped)
    ReadHeader();
  else
    RestoreHeaderState(sp.Header);
}

// ---- Scans past the cache ----

TOVDBUnitScan::TOVDBUnitScan(TOVDBBufferedFile& file, TOVDBFileCursor* cursor, int32_t windowUnits)
    : file_(file), cursor_(cursor), windowUnits_(std::max(windowUnits, 1)) {}

void TOVDBUnitScan::NoteFileShape() {
  const TOVDBFileTable* table = file_.Table();
  disk_ = file_.BufferDiskSize();
  if (disk_ <= 0) file_.RaiseBuffersCorrupt();
  dataSize_ = std::min(file_.BufferDataSize(), disk_);
  count_ = file_.BufferCount();
  encrypted_ = table && table->IsEncrypted();
}

namespace {
constexpr int32_t kQueuePassLimit = 32;
}  // namespace

bool TOVDBUnitScan::ReadWindow(int32_t number) {
  span_ = units_ = 0;
  TOVDBFileTable* table = file_.Table();
  // A change found drops the held windows with the buffers.
  if (ChangedAtMiss(cursor_, table)) {
    file_.DropHeld();
    return false;
  }
  NoteFileShape();
  const bool hold = holdWindows_ && !encrypted_;
  int32_t n = 0;
  held_.reset();
  if (TOVDBBufferedFile::THeld held = hold ? file_.HeldWindowOf(number, first_) : nullptr) {
    span_ = units_ = n = held->Units;
    held_ = std::move(held);
    base_ = held_->Bytes.data();
  } else {
    n = cursor_ ? cursor_->RecordReadAheadCount(kDirectionForward, windowUnits_) : windowUnits_;
    n = std::clamp(n, 1, std::max(count_ + 1 - number, 1));
    // Up to the next window held: only the runs missing are read.
    const int32_t next = hold ? file_.NextHeldUnit(number) : 0;
    if (next > number) n = std::min(n, next - number);
    const uint64_t stamp = file_.FileStamp();
    window_.resize(static_cast<size_t>(n) * static_cast<size_t>(disk_));
    const int64_t offset = file_.FirstBufferOffset() + static_cast<int64_t>(number - 1) * disk_;
    const int32_t got = file_.ReadAt(offset, window_.data(), n * disk_, file_.ShortReadsAllowed());
    if (ChangedAtMiss(cursor_, table)) {
      file_.DropHeld();
      return false;
    }
    first_ = number;
    span_ = n;
    units_ = got / disk_;
    base_ = window_.data();
    // Only whole windows (up to the file's end or the next held one): the
    // short ones of a walk over scattered records would only crowd them.
    if (hold && units_ == n && (n == windowUnits_ || number + n > count_ || number + n == next))
      if ((held_ = file_.HoldWindow(number, n, stamp, window_))) base_ = held_->Bytes.data();
  }
  deciphered_.assign(static_cast<size_t>(units_), false);
  // A shared file changes a unit only pinned and queues it when it lets go
  // of it: with none pinned, the units not queued are their disk images,
  // which the window holds (an exclusive file keeps no such queue). A long
  // queue (a transaction's) costs more to pass than the cached units.
  NoteCachedUnits(file_.Exclusive || file_.AnyPinned() || units_ < n ||
                  file_.writeQueue_.size() > static_cast<size_t>(std::min(n, kQueuePassLimit)));
  generation_ = file_.CacheGeneration();
  return true;
}

void TOVDBUnitScan::NoteCachedUnits(bool all) {
  cached_.clear();
  allCached_ = all;
  changes_ = file_.UnitChanges();
  const int32_t end = first_ + span_;
  if (all) {
    for (TOVDBBuffer* b = file_.buffers_.LowerBound(first_); b && b->BufferNumber < end; b = TOVDBUnitTree::Next(b))
      cached_.push_back(b);
    return;
  }
  for (TOVDBBuffer* b : file_.writeQueue_)
    if (b->BufferNumber >= first_ && b->BufferNumber < end) cached_.push_back(b);
  std::sort(cached_.begin(), cached_.end(),
            [](const TOVDBBuffer* a, const TOVDBBuffer* b) { return a->BufferNumber < b->BufferNumber; });
}

bool TOVDBUnitScan::ReadScattered(const std::vector<int32_t>& numbers) {
  span_ = units_ = 0;
  scatteredUnits_.clear();
  TOVDBFileTable* table = file_.Table();
  if (ChangedAtMiss(cursor_, table)) return false;
  NoteFileShape();
  std::vector<int32_t> wanted;
  wanted.reserve(numbers.size());
  for (const int32_t number : numbers)
    if (number >= 1 && number <= count_) wanted.push_back(number);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Units close together are read in one transfer, the few between them
  // with it: a page's worth of gap costs less than another system call.
  const int32_t gap = std::max(kScatterGapBytes / disk_, 0);
  struct TRun {
    int32_t First, Last;
    int64_t At;
  };
  std::vector<TRun> runs;
  int64_t bytes = 0;
  // The units between read at most as many bytes again as the named ones.
  int64_t between = static_cast<int64_t>(wanted.size()) * disk_;
  for (const int32_t number : wanted) {
    TScattered u{number, file_.CachedBuffer(number), -1, false};
    scatteredUnits_.push_back(u);
    if (u.Cached) continue;
    const int64_t skipped = runs.empty() ? 0 : static_cast<int64_t>(number - runs.back().Last - 1) * disk_;
    if (!runs.empty() && number - runs.back().Last - 1 <= gap && number - runs.back().First < windowUnits_ &&
        skipped <= between) {
      between -= skipped;
      bytes += static_cast<int64_t>(number - runs.back().Last) * disk_;
      runs.back().Last = number;
    } else {
      runs.push_back({number, number, bytes});
      bytes += disk_;
    }
  }
  scattered_.resize(static_cast<size_t>(bytes));
  auto unit = scatteredUnits_.begin();
  for (const TRun& r : runs) {
    const int64_t offset = file_.FirstBufferOffset() + static_cast<int64_t>(r.First - 1) * disk_;
    const int32_t length = (r.Last - r.First + 1) * disk_;
    const int32_t got = file_.ReadAt(offset, scattered_.data() + r.At, length, file_.ShortReadsAllowed());
    for (; unit != scatteredUnits_.end() && unit->Number <= r.Last; ++unit) {
      if (unit->Cached || unit->Number < r.First) continue;
      const int64_t inRun = static_cast<int64_t>(unit->Number - r.First) * disk_;
      if (inRun + disk_ <= got) unit->Offset = r.At + inRun;
    }
  }
  if (ChangedAtMiss(cursor_, table)) {
    scatteredUnits_.clear();
    return false;
  }
  scatteredGeneration_ = generation_ = file_.CacheGeneration();
  return true;
}

bool TOVDBUnitScan::TKeptUnits::Add(int32_t number, const uint8_t* data, int32_t size, TOVDBBuffer* cached,
                                    int32_t disk, int64_t maxBytes) {
  const bool fits = disk > 0 && (disk_ == 0 || disk_ == disk) && (numbers_.empty() || numbers_.back() < number) &&
                    (cached || static_cast<int64_t>(images_.size()) + disk <= maxBytes);
  if (!fits) {
    *this = TKeptUnits();
    return false;
  }
  disk_ = disk;
  numbers_.push_back(number);
  cached_.push_back(cached);
  if (cached) {
    offsets_.push_back(-1);
    return true;
  }
  offsets_.push_back(static_cast<int64_t>(images_.size()));
  images_.resize(images_.size() + static_cast<size_t>(disk));
  std::memcpy(images_.data() + offsets_.back(), data, static_cast<size_t>(std::clamp(size, 0, disk)));
  return true;
}

void TOVDBUnitScan::KeepUnits(TKeptUnits&& units, uint64_t generation) {
  span_ = units_ = 0;
  scatteredUnits_.clear();
  if (units.numbers_.empty() || generation != file_.CacheGeneration() || units.disk_ != file_.BufferDiskSize())
    return;
  NoteFileShape();
  scatteredUnits_.reserve(units.numbers_.size());
  for (size_t i = 0; i < units.numbers_.size(); ++i) {
    if (units.numbers_[i] < 1 || units.numbers_[i] > count_) {
      scatteredUnits_.clear();
      return;
    }
    // The images came deciphered from the other reader.
    scatteredUnits_.push_back({units.numbers_[i], units.cached_[i], units.offsets_[i], true});
  }
  scattered_ = std::move(units.images_);
  scatteredGeneration_ = generation_ = generation;
}

bool TOVDBUnitScan::HoldsCurrent(const std::vector<int32_t>& numbers) {
  if (scatteredUnits_.empty() || scatteredGeneration_ != file_.CacheGeneration() || disk_ != file_.BufferDiskSize())
    return false;
  auto it = scatteredUnits_.begin();
  for (const int32_t number : numbers) {
    it = std::lower_bound(it, scatteredUnits_.end(), number,
                          [](const TScattered& u, int32_t n) { return u.Number < n; });
    if (it == scatteredUnits_.end() || it->Number != number) return false;
  }
  // Another session's change drops the caches, and the generation moves.
  if (ChangedAtMiss(cursor_, file_.Table())) return false;
  return scatteredGeneration_ == file_.CacheGeneration();
}

bool TOVDBUnitScan::TakeHeldUnits(TOVDBUnitScan& other) {
  auto current = [&] {
    return &other.file_ == &file_ && !other.scatteredUnits_.empty() &&
           other.scatteredGeneration_ == file_.CacheGeneration() && other.disk_ == file_.BufferDiskSize();
  };
  if (!current()) return false;
  // Another session's change drops the caches, and the generation moves.
  if (ChangedAtMiss(cursor_, file_.Table()) || !current()) return false;
  NoteFileShape();
  span_ = units_ = 0;
  scatteredUnits_ = std::move(other.scatteredUnits_);
  scattered_ = std::move(other.scattered_);
  scatteredGeneration_ = generation_ = other.scatteredGeneration_;
  other.scatteredUnits_.clear();
  other.scattered_.clear();
  return true;
}

std::ptrdiff_t TOVDBUnitScan::ScatteredAt(int32_t number) const {
  const size_t n = scatteredUnits_.size();
  for (const size_t at : {scatteredHint_, scatteredHint_ + 1})
    if (at < n && scatteredUnits_[at].Number == number) return static_cast<std::ptrdiff_t>(scatteredHint_ = at);
  const auto it = std::lower_bound(scatteredUnits_.begin(), scatteredUnits_.end(), number,
                                   [](const TScattered& u, int32_t k) { return u.Number < k; });
  if (it == scatteredUnits_.end() || it->Number != number) return -1;
  scatteredHint_ = static_cast<size_t>(it - scatteredUnits_.begin());
  return static_cast<std::ptrdiff_t>(scatteredHint_);
}

bool TOVDBUnitScan::FromScattered(int32_t number, const uint8_t*& data, int32_t& size) {
  if (scatteredUnits_.empty() || scatteredGeneration_ != file_.CacheGeneration() || disk_ != file_.BufferDiskSize())
    return false;
  const std::ptrdiff_t at = ScatteredAt(number);
  if (at < 0) return false;
  TScattered* const it = &scatteredUnits_[static_cast<size_t>(at)];
  if (it->Cached) {
    data = it->Cached->Data();
    size = it->Cached->DataSize();
    return true;
  }
  if (it->Offset < 0) file_.RaiseBuffersCorrupt();
  uint8_t* image = scattered_.data() + it->Offset;
  if (encrypted_ && !it->Deciphered) {
    file_.Table()->Decrypt(image, disk_);
    it->Deciphered = true;
  }
  data = image;
  size = dataSize_;
  return true;
}

int32_t TOVDBUnitScan::Span(int32_t number, int32_t max, const uint8_t*& data, int32_t& stride,
                            int32_t& size) const {
  const int32_t k = number - first_;
  if (k < 0 || k >= units_ || !scatteredUnits_.empty() || encrypted_ || !RunsStand() ||
      disk_ != file_.BufferDiskSize())
    return 0;
  int32_t count = std::min(units_ - k, max);
  const auto cached = std::lower_bound(cached_.begin(), cached_.end(), number,
                                       [](const TOVDBBuffer* b, int32_t n) { return b->BufferNumber < n; });
  if (cached != cached_.end()) count = std::min(count, (*cached)->BufferNumber - number);
  if (count <= 0) return 0;
  data = base_ + static_cast<size_t>(k) * static_cast<size_t>(disk_);
  stride = disk_;
  size = dataSize_;
  return count;
}

bool TOVDBUnitScan::Holds(int32_t number) const {
  if (disk_ != file_.BufferDiskSize()) return false;
  if (!scatteredUnits_.empty() && scatteredGeneration_ == file_.CacheGeneration() && ScatteredAt(number) >= 0)
    return true;
  return generation_ == file_.CacheGeneration() && number >= first_ && number < first_ + span_;
}

bool TOVDBUnitScan::ReadAny(int32_t number, const uint8_t*& data, int32_t& size,
                            const std::vector<int32_t>& ahead) {
  // Units that can be given from their buffers are settled.
  if (file_.AnyUnsettled()) file_.SettleAll();
  if (!scatteredUnits_.empty() && FromScattered(number, data, size)) return true;
  // Units enter the cache (an append among them) only with the generation.
  if (generation_ != file_.CacheGeneration() || number < first_ || number >= first_ + span_ ||
      disk_ != file_.BufferDiskSize()) {
    if (number < 1 || number > file_.BufferCount()) file_.RaiseBuffersCorrupt();
    if (ahead.size() > 1) {
      if (!ReadScattered(ahead)) return false;
      if (FromScattered(number, data, size)) return true;
      file_.RaiseBuffersCorrupt();
    }
    scatteredUnits_.clear();
    if (!ReadWindow(number)) return false;
  }
  // A unit pinned since the window was read may have been changed.
  if (!allCached_ && changes_ != file_.UnitChanges()) NoteCachedUnits(true);
  if (!cached_.empty()) {
    const auto at = std::lower_bound(cached_.begin(), cached_.end(), number,
                                     [](const TOVDBBuffer* b, int32_t n) { return b->BufferNumber < n; });
    if (at != cached_.end() && (*at)->BufferNumber == number) {
      data = (*at)->Data();
      size = (*at)->DataSize();
      return true;
    }
  }
  const int32_t k = number - first_;
  if (k >= units_) file_.RaiseBuffersCorrupt();
  const uint8_t* image = base_ + static_cast<size_t>(k) * static_cast<size_t>(disk_);
  if (encrypted_ && !deciphered_[static_cast<size_t>(k)]) {
    // An enciphered window is the scan's own, never held.
    file_.Table()->Decrypt(window_.data() + static_cast<size_t>(k) * static_cast<size_t>(disk_), disk_);
    deciphered_[static_cast<size_t>(k)] = true;
  }
  data = image;
  size = dataSize_;
  return true;
}

}  // namespace ov::dbengine
