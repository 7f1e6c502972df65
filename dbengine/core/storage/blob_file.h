// A table's BLOB file: the contents of its BLOB columns as chains of
// fixed-size blocks.
//
// Layout (little-endian, packed; the header and every block enciphered on
// its own when the table is encrypted):
//   0                          TOVDBBlobHeader (512 bytes)
//   512 + (n - 1) * BlockSize  block n: an 18-byte TOVDBBlockHeader, then
//                              BlockSize - 18 bytes of data
// A chain's first block carries the BLOB's change number and stored size;
// every block but the last of a chain is full. Free blocks are chained
// through NextBlock from FirstFreeBlock. The block size comes from the data
// file header (64 to 65,536, a multiple of 8).
//
// The cursor's BLOB operations read and write chains through ReadChain and
// WriteChain, which check every link against the file and the chain itself:
// a link outside the file, a block met twice or whose prior link is wrong
// gives 8963, a chain shorter than its size 8711.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/storage/buffer_cache.h"

namespace ov::dbengine {

#pragma pack(push, 1)
struct TOVDBBlobHeader {
  int32_t ChangeCount;          //   0
  uint8_t Reserved0[4];         //   4
  uint8_t Version;              //   8  always 6
  uint8_t SignatureDigest[16];  //   9
  int32_t FirstFreeBlock;       //  25  0 = none
  int32_t NextBlockNumber;      //  29  blocks in the file + 1
  uint8_t HeaderChanged;        //  33  in memory only
  uint8_t Reserved1[478];       //  34
};

struct TOVDBBlockHeader {
  int32_t PriorBlock;        //  0  previous block of the chain, 0 = first
  int32_t NextBlock;         //  4  next block of the chain or of the free chain, 0 = none
  uint16_t UsedBytes;        //  8  BLOB bytes in this block
  int32_t BlobChangeNumber;  // 10  first block only
  int32_t BlobSize;          // 14  first block only: stored size of the whole BLOB
};
#pragma pack(pop)
static_assert(sizeof(TOVDBBlobHeader) == 512);
static_assert(offsetof(TOVDBBlobHeader, FirstFreeBlock) == 25);
static_assert(offsetof(TOVDBBlobHeader, HeaderChanged) == 33);
static_assert(sizeof(TOVDBBlockHeader) == 18);
static_assert(offsetof(TOVDBBlockHeader, BlobChangeNumber) == 10);

inline constexpr int kBlockHeaderSize = 18;
inline constexpr int32_t kMinBlobBlockSize = 64;
inline constexpr int32_t kMaxBlobBlockSize = 65536;

class TOVDBBlobFile;

// A block buffer: its header and, as data, the UsedBytes it holds.
class TOVDBBlock final : public TOVDBBuffer {
 public:
  explicit TOVDBBlock(TOVDBBufferedFile& owner);

  void Assign(const TOVDBBuffer& other) override;
  void Clear(int indexNumber) override;
  // Raises 8963 for a UsedBytes beyond the block.
  void LoadFromDisk(uint8_t* image) override;
  void SaveToDisk(uint8_t* image) override;
  size_t SavepointHeaderSize() const override { return sizeof header_; }
  void SaveSavepointHeader(std::vector<uint8_t>& out) const override;
  void RestoreSavepointHeader(const uint8_t* image) override;

  const TOVDBBlockHeader& Header() const { return header_; }
  int32_t PriorBlock() const { return header_.PriorBlock; }
  int32_t NextBlock() const { return header_.NextBlock; }
  int32_t UsedBytes() const { return header_.UsedBytes; }
  int32_t BlobChangeNumber() const { return header_.BlobChangeNumber; }
  int32_t BlobSize() const { return header_.BlobSize; }
  // The setters mark the block modified when the value changes.
  void SetPriorBlock(int32_t n);
  void SetNextBlock(int32_t n);
  void SetBlobChangeNumber(int32_t n);
  void SetBlobSize(int32_t n);
  // Also resizes the data.
  void SetUsedBytes(int32_t n);
  // Raise 10029 for a count or range beyond the block's data; the read
  // copies what the block holds from Offset, at most Count.
  int32_t ReadBlockData(int32_t offset, int32_t count, void* target) const;
  int32_t WriteBlockData(int32_t offset, int32_t count, const void* source);

 private:
  int32_t Capacity() const;
  TOVDBBlockHeader header_{};
};

class TOVDBBlobFile : public TOVDBBufferedFile {
 public:
  explicit TOVDBBlobFile(TOVDBFileTable* table);
  ~TOVDBBlobFile() override;

  // From the data file header; set before Open or CreateFile.
  int32_t BlockSize = 0;

  // Set for the open of a table repair, whose CheckHeader finds and fixes
  // a bad block count or free-chain head instead.
  bool RepairOpen = false;

  // Raises 12035 / 12036 for another version or signature, 8961 for a block
  // size or (unless RepairOpen) block count outside the layout.
  void Open() override;
  void CreateFile() override;

  std::unique_ptr<TOVDBBuffer> NewBuffer() override;
  [[noreturn]] void RaiseBuffersCorrupt() override;
  void CheckCanGrow() override;
  void IncBufferCount() override;
  int32_t MaxBuffers() override;
  int32_t BufferDiskSize() const override { return BlockSize; }
  int32_t BufferDataSize() const override { return BlockSize - kBlockHeaderSize; }
  int64_t FirstBufferOffset() const override { return 512; }
  int32_t BufferCount() const override { return header_.NextBlockNumber - 1; }
  int32_t ChangeCount() const override { return header_.ChangeCount; }
  int32_t RecentProbeDepth() const override { return 4; }
  int32_t GrowthStep() const override { return 32; }
  int32_t ReadAheadCount(TOVDBFileCursor* cursor, int direction) override;
  void ReadHeader() override;
  bool WriteHeader(bool force) override;
  void MarkHeaderChanged() override;
  void EmptyFile() override;
  void VerifyHeader() override;
  bool CheckHeader(TOVDBFileCursor* cursor, bool reportOnly) override;
  bool ReadHeaderChanged() override;
  void SaveHeaderState(std::vector<uint8_t>& state) const override { HeaderBytes(header_, state); }
  void RestoreHeaderState(const std::vector<uint8_t>& state) override { TakeHeaderBytes(header_, state); }

  const TOVDBBlobHeader& Header() const { return header_; }
  TOVDBBlobHeader GetHeader() const { return header_; }
  void ReadRemoteHeader(const TOVDBBlobHeader& header);
  bool HeaderChanged() const { return header_.HeaderChanged != 0; }
  int32_t FirstFreeOrNextBlock() const;
  void SetFirstFreeBlock(int32_t n);
  // Whether P is 0 or the number of a block of the file.
  bool ValidBlockPointer(int32_t p) const;

  // ---- Chains ----
  // A block for a new part of a chain, pinned and cleared: the head of the
  // free chain, else a new block at the end. False when the table changed.
  bool TakeBlock(TOVDBFileCursor* cursor, TOVDBBlock*& block);
  // The stored bytes of the chain from First, and the change number of its
  // first block. False when the table changed.
  bool ReadChain(TOVDBFileCursor* cursor, int32_t first, std::vector<uint8_t>& stored, int32_t& changeNumber);
  // Writes Size stored bytes over the chain from First (0: a new chain),
  // taking new blocks where the chain ends; the first block gets the change
  // number and the size. A chain longer than needed keeps its tail linked.
  // First comes back as the chain's first block (0 for an empty BLOB
  // without blocks). False when the table changed.
  bool WriteChain(TOVDBFileCursor* cursor, int32_t& first, int32_t changeNumber, const uint8_t* data, int32_t size);

 private:
  void CheckOpenedHeader();
  bool GetBlock(TOVDBFileCursor* cursor, int32_t number, TOVDBBlock*& block);

  TOVDBBlobHeader header_{};
};

}  // namespace ov::dbengine
