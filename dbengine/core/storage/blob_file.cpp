// The BLOB file: header, blocks, the free chain, chains of a BLOB and the
// header checks.
#include "dbengine/core/storage/blob_file.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"

namespace ov::dbengine {

// ---- TOVDBBlock ----

TOVDBBlock::TOVDBBlock(TOVDBBufferedFile& owner) : TOVDBBuffer(owner) { SetDataSize(0); }

// The bytes a block can hold beside its 18-byte header: 46 for a 64-byte block, 65,518 for the
// largest, which is why UsedBytes fits in 16 bits.
int32_t TOVDBBlock::Capacity() const { return Owner().BufferDataSize(); }

void TOVDBBlock::Assign(const TOVDBBuffer& other) {
  if (const auto* block = dynamic_cast<const TOVDBBlock*>(&other)) {
    header_ = block->header_;
    SetDataSize(block->DataSize());
  }
  TOVDBBuffer::Assign(other);
}

// The chain links and sizes go back with the bytes.
void TOVDBBlock::SaveSavepointHeader(std::vector<uint8_t>& out) const {
  // The header goes out as its raw packed bytes, so the image has exactly the length
  // SavepointHeaderSize reports and RestoreSavepointHeader can copy it straight back.
  const auto* h = reinterpret_cast<const uint8_t*>(&header_);
  out.insert(out.end(), h, h + sizeof header_);
}

void TOVDBBlock::RestoreSavepointHeader(const uint8_t* image) { std::memcpy(&header_, image, sizeof header_); }

void TOVDBBlock::Clear(int indexNumber) {
  TOVDBBuffer::Clear(indexNumber);
  header_ = {};
  SetDataSize(0);
}

// Deciphers the image in place, so the caller's bytes are changed. The header is checked in a
// local copy first: a damaged UsedBytes raises before this block's own header or data is touched.
void TOVDBBlock::LoadFromDisk(uint8_t* image) {
  if (!TakesImage()) return;
  DecryptImage(image);
  TOVDBBlockHeader h;
  std::memcpy(&h, image, kBlockHeaderSize);
  if (h.UsedBytes > Capacity()) Owner().RaiseBuffersCorrupt();
  header_ = h;
  SetDataSize(h.UsedBytes);
  if (h.UsedBytes > 0) std::memcpy(Data(), image + kBlockHeaderSize, h.UsedBytes);
  Modified = false;
}

void TOVDBBlock::SaveToDisk(uint8_t* image) {
  // Zeroes the whole image first, so the space behind the used bytes reaches the disk as zeros and
  // not as whatever the buffer held before.
  std::memset(image, 0, static_cast<size_t>(Owner().BufferDiskSize()));
  std::memcpy(image, &header_, kBlockHeaderSize);
  if (DataSize() > 0) std::memcpy(image + kBlockHeaderSize, Data(), static_cast<size_t>(DataSize()));
  Queued = false;
  Modified = false;
  // Enciphering comes last because it must cover the finished header and data together, as
  // LoadFromDisk deciphers the image before it reads either.
  EncryptImage(image);
}

void TOVDBBlock::SetPriorBlock(int32_t n) {
  if (header_.PriorBlock == n) return;
  header_.PriorBlock = n;
  Modified = true;
}

void TOVDBBlock::SetNextBlock(int32_t n) {
  if (header_.NextBlock == n) return;
  header_.NextBlock = n;
  Modified = true;
}

void TOVDBBlock::SetBlobChangeNumber(int32_t n) {
  if (header_.BlobChangeNumber == n) return;
  header_.BlobChangeNumber = n;
  Modified = true;
}

void TOVDBBlock::SetBlobSize(int32_t n) {
  if (header_.BlobSize == n) return;
  header_.BlobSize = n;
  Modified = true;
}

void TOVDBBlock::SetUsedBytes(int32_t n) {
  // The range is checked before the value is narrowed to 16 bits, so a negative or too large count
  // raises and is never stored cut down.
  if (n < 0 || n > Capacity()) Owner().Raise(OVDB_INVALIDBLOBLEN);
  if (header_.UsedBytes != n) Modified = true;
  header_.UsedBytes = static_cast<uint16_t>(n);
  SetDataSize(n);
}

int32_t TOVDBBlock::ReadBlockData(int32_t offset, int32_t count, void* target) const {
  if (count < 0 || count > Capacity() || offset < 0 || offset > Capacity()) Owner().Raise(OVDB_INVALIDBLOBLEN);
  // With 20 used bytes, offset 15 and count 10 give 5 bytes; an offset at or past the used bytes
  // gives 0 and leaves the target alone.
  const int32_t n = offset < header_.UsedBytes ? std::min(count, header_.UsedBytes - offset) : 0;
  if (n > 0) std::memcpy(target, Data() + offset, static_cast<size_t>(n));
  return n;
}

int32_t TOVDBBlock::WriteBlockData(int32_t offset, int32_t count, const void* source) {
  // Comparing the offset with Capacity() - count keeps the sum of two large values from
  // overflowing.
  if (count < 0 || count > Capacity() || offset < 0 || offset > Capacity() - count)
    Owner().Raise(OVDB_INVALIDBLOBLEN);
  // The block ends where this write ends: 10 bytes written at offset 0 of a block that held 46
  // leave it with 10. The data is resized here, before the copy needs the room.
  SetUsedBytes(offset + count);
  if (count > 0) std::memcpy(Data() + offset, source, static_cast<size_t>(count));
  // SetUsedBytes marks the block only when the count changes, so new bytes of the same length have
  // to be marked here.
  Modified = true;
  return count;
}

// ---- TOVDBBlobFile: life and geometry ----

TOVDBBlobFile::TOVDBBlobFile(TOVDBFileTable* table) : TOVDBBufferedFile(table) {}

// The buffers are dropped while this class's overrides still apply; once the base destructor runs,
// virtual calls no longer reach them.
TOVDBBlobFile::~TOVDBBlobFile() { DropAllBuffers(); }

void TOVDBBlobFile::Open() {
  try {
    TOVDBBufferedFile::Open();
    header_ = {};
    ReadHeader();
    CheckOpenedHeader();
    ResetCache();
  } catch (...) {
    // A header that cannot be read or is refused closes the file again before the error goes on to
    // the caller.
    Close();
    throw;
  }
}

void TOVDBBlobFile::CheckOpenedHeader() {
  // Versions below 6 are reported as old, those above 6 as a bad signature.
  if (header_.Version != 6) Raise(header_.Version < 7 ? OVDB_OLDVERSION : OVDB_BADSIGNATURE);
  // Either digest will do, the engine's current one or the default one; the file is refused only
  // when both differ.
  if (std::memcmp(header_.SignatureDigest, Engine().SignatureDigest().data(), 16) != 0 &&
      std::memcmp(header_.SignatureDigest, TOVDBEngineManager::DefaultSignatureDigest().data(), 16) != 0)
    Raise(OVDB_BADSIGNATURE);
  if (BlockSize < kMinBlobBlockSize || BlockSize > kMaxBlobBlockSize || BlockSize % 8 != 0 ||
      (!RepairOpen && (header_.NextBlockNumber < 1 || header_.FirstFreeBlock < 0)))
    Raise(OVDB_HEADERCORRUPT);
}

void TOVDBBlobFile::CreateFile() {
  if (BlockSize < kMinBlobBlockSize || BlockSize > kMaxBlobBlockSize || BlockSize % 8 != 0) Raise(OVDB_BLOBLIMIT);
  TOVDBBufferedFile::CreateFile();
  header_ = {};
  header_.Version = 6;
  std::memcpy(header_.SignatureDigest, Engine().SignatureDigest().data(), 16);
  // Block numbers start at 1, so a next number of 1 means a file without blocks.
  header_.NextBlockNumber = 1;
  header_.HeaderChanged = 1;
}

std::unique_ptr<TOVDBBuffer> TOVDBBlobFile::NewBuffer() { return std::make_unique<TOVDBBlock>(*this); }

void TOVDBBlobFile::RaiseBuffersCorrupt() { Raise(OVDB_MEMOCORRUPT); }

void TOVDBBlobFile::CheckCanGrow() {
  if (FileSizeFor() + BlockSize > MaxTableFileSize) Raise(OVDB_TABLEFULL);
}

void TOVDBBlobFile::IncBufferCount() {
  ++header_.NextBlockNumber;
  header_.HeaderChanged = 1;
}

int32_t TOVDBBlobFile::MaxBuffers() {
  const TOVDBEngineSettings& s = Engine().Settings;
  return BufferLimit(s.MaxTableBlobBufferSize, s.MaxTableBlobBufferCount, BufferDataSize());
}

int32_t TOVDBBlobFile::ReadAheadCount(TOVDBFileCursor* cursor, int /*direction*/) {
  // At least one block is read, and beyond that no more than DirtyReserve() allows, whatever the
  // cursor asks for.
  return cursor ? std::max(std::min(cursor->BlobBlocksToRead(), DirtyReserve()), 1) : 1;
}

// ---- Header ----

void TOVDBBlobFile::ReadHeader() {
  TOVDBBlobHeader h;
  ReadAt(0, &h, sizeof h, false);
  if (Table() && Table()->IsEncrypted()) Table()->Decrypt(&h, sizeof h);
  header_ = h;
  header_.HeaderChanged = 0;
}

// Replaces the header in memory with the one on disk, so header changes not yet written are lost.
// Any difference in the count, up or down, tells that the file changed.
bool TOVDBBlobFile::ReadHeaderChanged() {
  const int32_t before = header_.ChangeCount;
  ReadHeader();
  return header_.ChangeCount != before;
}

bool TOVDBBlobFile::WriteHeader(bool force) {
  if (!force && !header_.HeaderChanged) return false;
  // The count moves with every header written, which is how ReadHeaderChanged notices the change.
  ++header_.ChangeCount;
  header_.HeaderChanged = 0;  // an in-memory flag: the file keeps 0
  // Enciphers a copy, so the header in memory stays readable.
  TOVDBBlobHeader image = header_;
  if (Table() && Table()->IsEncrypted()) Table()->Encrypt(&image, sizeof image);
  WriteAt(0, &image, sizeof image);
  if (Table()) Table()->MarkWritten();
  return true;
}

// Counts a change without writing it; the header goes to disk with a later WriteHeader, which
// raises the count once more.
void TOVDBBlobFile::MarkHeaderChanged() {
  ++header_.ChangeCount;
  header_.HeaderChanged = 1;
  if (Table()) Table()->MarkWritten();
}

void TOVDBBlobFile::EmptyFile() {
  TOVDBBufferedFile::EmptyFile();
  header_.ChangeCount = 0;
  header_.Version = 6;
  header_.NextBlockNumber = 1;
  header_.FirstFreeBlock = 0;
  header_.HeaderChanged = 1;
}

void TOVDBBlobFile::ReadRemoteHeader(const TOVDBBlobHeader& header) {
  header_ = header;
  header_.HeaderChanged = 0;
}

// The number of the block TakeBlock would hand out next, without taking it.
int32_t TOVDBBlobFile::FirstFreeOrNextBlock() const {
  return header_.FirstFreeBlock != 0 ? header_.FirstFreeBlock : header_.NextBlockNumber;
}

void TOVDBBlobFile::SetFirstFreeBlock(int32_t n) {
  header_.FirstFreeBlock = n;
  header_.HeaderChanged = 1;
}

bool TOVDBBlobFile::ValidBlockPointer(int32_t p) const { return p == 0 || (p > 0 && p <= BufferCount()); }

void TOVDBBlobFile::VerifyHeader() {
  if (!ValidBlockPointer(header_.FirstFreeBlock)) Raise(OVDB_HEADERCORRUPT);
}

bool TOVDBBlobFile::CheckHeader(TOVDBFileCursor* cursor, bool reportOnly) {
  const std::string fixed = reportOnly ? "" : ", error fixed";
  bool clean = true;
  auto finding = [&](const std::string& line) {
    clean = false;
    if (cursor) cursor->LogLine(line + fixed);
  };
  const int64_t size = GetFileSize();
  // With 512-byte blocks, a file of 2,148 bytes has 1,636 behind the header: 3 whole blocks and a
  // partial one of 100 bytes, so NextBlockNumber must be 4.
  const int64_t rest = std::max<int64_t>(size - FirstBufferOffset(), 0);
  const int64_t partial = rest % BlockSize;
  if (partial != 0) {
    finding("BLOB blocks not aligned on even block size boundaries");
    if (!reportOnly) {
      WriteAt(size - partial, nullptr, 0);
      FlushToOSIfForced();
    }
  }
  const int64_t blocks = rest / BlockSize;
  if (header_.NextBlockNumber != blocks + 1) {
    finding("Physical BLOB block count not correct");
    if (!reportOnly) header_.NextBlockNumber = static_cast<int32_t>(blocks + 1);
  }
  // Tested against the blocks counted from the file size, not against the header's own count,
  // which may be the damaged value.
  if (header_.FirstFreeBlock < 0 || header_.FirstFreeBlock > blocks) {
    finding("Invalid free BLOB block pointer in header");
    if (!reportOnly) header_.FirstFreeBlock = 0;
  }
  if (!reportOnly) {
    header_.Version = 6;
    header_.HeaderChanged = 1;
  }
  return clean;
}

// ---- Chains ----

bool TOVDBBlobFile::GetBlock(TOVDBFileCursor* cursor, int32_t number, TOVDBBlock*& block) {
  TOVDBBuffer* b = nullptr;
  block = nullptr;
  if (!GetBuffer(cursor, 0, b, kDirectionForward, true, number)) return false;
  block = static_cast<TOVDBBlock*>(b);
  return true;
}

bool TOVDBBlobFile::TakeBlock(TOVDBFileCursor* cursor, TOVDBBlock*& block) {
  block = nullptr;
  const int32_t head = header_.FirstFreeBlock;
  if (head != 0) {
    if (!ValidBlockPointer(head)) RaiseBuffersCorrupt();
    if (!GetBlock(cursor, head, block)) return false;
    // The free link must be read before Clear wipes it. A block that links to itself is refused,
    // as it would stay the head and be handed out again and again.
    const int32_t next = block->NextBlock();
    if (!ValidBlockPointer(next) || next == head) {
      ReleaseBuffer(block);
      RaiseBuffersCorrupt();
    }
    SetFirstFreeBlock(next);
  } else if (!GetBlock(cursor, BufferCount() + 1, block)) {
    return false;
  }
  block->Clear(0);
  // Marked explicitly, because the setters skip values that are already 0 after Clear and the
  // block's old content must still be replaced on disk.
  block->Modified = true;
  return true;
}

bool TOVDBBlobFile::ReadChain(TOVDBFileCursor* cursor, int32_t first, std::vector<uint8_t>& stored,
                              int32_t& changeNumber) {
  stored.clear();
  changeNumber = 0;
  if (first == 0) return true;
  if (!ValidBlockPointer(first)) RaiseBuffersCorrupt();
  TOVDBBlock* block = nullptr;
  if (!GetBlock(cursor, first, block)) return false;
  const int32_t size = block->BlobSize();
  const int32_t usable = BufferDataSize();
  changeNumber = block->BlobChangeNumber();
  // The size must fit the file, so that no damaged header makes us reserve
  // or walk more than the file holds.
  if (size < 0 || block->PriorBlock() != 0 || static_cast<int64_t>(size) > static_cast<int64_t>(BufferCount()) * usable) {
    ReleaseBuffer(block);
    RaiseBuffersCorrupt();
  }
  // The block count is the header's word; memory grows only with blocks read.
  stored.reserve(static_cast<size_t>(std::min(size, 16 * usable)));
  // Remembers each block met, so that links running in a circle end in an error and not in an
  // endless walk.
  std::unordered_set<int32_t> visited{first};
  int32_t current = first;
  for (;;) {
    const int32_t left = size - static_cast<int32_t>(stored.size());
    const int32_t take = std::min(block->UsedBytes(), left);
    // The stored size decides where the BLOB ends, not the links, so a leftover tail is ignored.
    // With 46 usable bytes, a size of 100 takes 46, 46 and 8; a size of 0 ends at the first block
    // with nothing taken.
    const bool last = block->UsedBytes() >= left;
    if (!last && block->UsedBytes() != usable) {  // only a chain's last block may be partly used
      ReleaseBuffer(block);
      RaiseBuffersCorrupt();
    }
    stored.insert(stored.end(), block->Data(), block->Data() + take);
    // The link is read while the block is still held; after the release its buffer may serve
    // another block.
    const int32_t next = block->NextBlock();
    ReleaseBuffer(block);
    if (last) return true;
    if (next == 0) Raise(OVDB_ENDOFBLOB);
    if (!ValidBlockPointer(next) || !visited.insert(next).second) RaiseBuffersCorrupt();
    if (!GetBlock(cursor, next, block)) return false;
    if (block->PriorBlock() != current) {
      ReleaseBuffer(block);
      RaiseBuffersCorrupt();
    }
    current = next;
  }
}

bool TOVDBBlobFile::WriteChain(TOVDBFileCursor* cursor, int32_t& first, int32_t changeNumber, const uint8_t* data,
                               int32_t size) {
  TOVDBBlock* block = nullptr;
  if (first != 0 && !ValidBlockPointer(first)) RaiseBuffersCorrupt();
  // An empty BLOB keeps its blocks: only the first one's size and change number are set, and a
  // later write fills the same chain again.
  if (size <= 0) {
    if (first == 0) return true;
    if (!GetBlock(cursor, first, block)) return false;
    block->SetBlobSize(0);
    block->SetBlobChangeNumber(changeNumber);
    ReleaseBuffer(block);
    return true;
  }
  if (first == 0) {
    if (!TakeBlock(cursor, block)) return false;
    // The caller gets the new chain's first block number through the reference and has to keep it,
    // as nothing in the chain's blocks leads back to it.
    first = block->BufferNumber;
  } else if (!GetBlock(cursor, first, block)) {
    return false;
  }
  block->SetPriorBlock(0);
  block->SetBlobChangeNumber(changeNumber);
  block->SetBlobSize(size);
  const int32_t usable = BufferDataSize();
  std::unordered_set<int32_t> visited{first};
  int32_t written = 0;
  for (;;) {
    const int32_t n = std::min(usable, size - written);
    block->WriteBlockData(0, n, data + written);
    written += n;
    if (written >= size) {
      ReleaseBuffer(block);
      return true;
    }
    const int32_t current = block->BufferNumber;
    const int32_t next = block->NextBlock();
    TOVDBBlock* following = nullptr;
    if (next != 0) {
      if (!ValidBlockPointer(next) || !visited.insert(next).second) {
        ReleaseBuffer(block);
        RaiseBuffersCorrupt();
      }
      if (!GetBlock(cursor, next, following)) {
        ReleaseBuffer(block);
        return false;
      }
    } else {
      // The current block stays held while the next one is taken, since its link can be set only
      // once the new number is known.
      if (!TakeBlock(cursor, following)) {
        ReleaseBuffer(block);
        return false;
      }
      visited.insert(following->BufferNumber);
      block->SetNextBlock(following->BufferNumber);
    }
    // ReadChain refuses a block whose prior link does not name the block before it, so the link is
    // set for reused blocks as well as new ones.
    following->SetPriorBlock(current);
    following->SetBlobChangeNumber(0);
    following->SetBlobSize(0);
    ReleaseBuffer(block);
    block = following;
  }
}

}  // namespace ov::dbengine
