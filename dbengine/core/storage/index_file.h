// A table's index file: a 512-byte header, the descriptions of the table's
// 32 indexes, then the B-tree pages of all of them.
//
// Layout (little-endian, packed; when the table is encrypted the header, the
// description area as one area, and each page are enciphered on their own):
//   0                          TOVDBIndexHeader (512 bytes)
//   512 + 768 * i              TOVDBIndexDescriptor of index i (0 to 31):
//                              0 primary, 1 to 30 secondary, 31 full-text;
//                              0 to SecondaryIndexCount and 31 in use, the
//                              rest zero
//   25088 + (n - 1) * PageSize page n (index_page.h); PageSize comes from
//                              the data file header, 1024 to 16384 bytes
//
// A key is, per key field, a null-flag byte and the field's key form
// (field_types.h); a key that is not unique ends with the record's RecordID
// so that all keys differ. KeyLength = sum over the key fields of (key size
// + 1), 5 for RecordID and 17 for RecordHash, plus 4 when not unique; before
// the 4 it is 1 to 4106 and at most a third of the page data size.
//
// The file keeps the header and the descriptions in memory, defines and
// removes indexes, checks and repairs its header, keeps the root pages and
// the chain of free pages (linked through their NextPage from
// FirstFreePage). The trees themselves are the cursor's. Counts, sizes and
// pointers read from the file are checked before they are used: a damaged
// header gives 8961, a damaged page 8965, never a read out of bounds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "dbengine/core/storage/buffer_cache.h"

namespace ov::dbengine {

class TOVDBDataFile;
struct TOVDBFieldDescriptor;

#pragma pack(push, 1)
struct TOVDBIndexHeader {
  int32_t ChangeCount;           //   0  +1 on every header write
  uint8_t Reserved0[4];          //   4
  uint8_t Version;               //   8  always 6
  uint8_t SignatureDigest[16];   //   9  MD5 of the engine signature
  int32_t FirstFreePage;         //  25  head of the free page chain, 0 = none
  int32_t NextPageNumber;        //  29  pages in the file + 1
  uint8_t SecondaryIndexCount;   //  33  0 to 30
  int32_t RootPages[32];         //  34  root page of each index, 0 = empty
  int32_t DataRootPages[32];     // 162  first data page; only [31] is used
  uint8_t HeaderChanged;         // 290  in memory only; ignored on reading
  uint8_t Reserved1[221];        // 291
};

struct TOVDBIndexDescriptor {
  uint8_t Name[61];              //   0  length byte + up to 60; empty for the primary
  uint16_t KeyLength;            //  61  bytes of one key
  uint8_t Reserved0[63];         //  63
  uint8_t Descending;            // 126
  uint8_t CaseInsensitive;       // 127
  uint8_t Unique;                // 128  a key that is not unique ends with the RecordID
  uint8_t Compression;           // 129  TOVDBKeyCompression
  uint8_t KeyFieldCount;         // 130  1 to 128 (0 for the text index)
  uint8_t DescendingFields[128]; // 131  per key field: 1 = descending
  int16_t KeyFields[128];        // 259  field numbers; -1 RecordID, -2 RecordHash
  uint8_t NoKeyStatistics;       // 515  1: branch entries carry no subtree counts
  uint8_t Reserved1;             // 516
  uint8_t RemoveIndex;           // 517  in memory only: marked by the repair
  uint8_t Reserved2[250];        // 518
};
#pragma pack(pop)
static_assert(sizeof(TOVDBIndexHeader) == 512);
static_assert(offsetof(TOVDBIndexHeader, FirstFreePage) == 25);
static_assert(offsetof(TOVDBIndexHeader, NextPageNumber) == 29);
static_assert(offsetof(TOVDBIndexHeader, SecondaryIndexCount) == 33);
static_assert(offsetof(TOVDBIndexHeader, RootPages) == 34);
static_assert(offsetof(TOVDBIndexHeader, DataRootPages) == 162);
static_assert(offsetof(TOVDBIndexHeader, HeaderChanged) == 290);
static_assert(sizeof(TOVDBIndexDescriptor) == 768);
static_assert(offsetof(TOVDBIndexDescriptor, KeyLength) == 61);
static_assert(offsetof(TOVDBIndexDescriptor, Descending) == 126);
static_assert(offsetof(TOVDBIndexDescriptor, Compression) == 129);
static_assert(offsetof(TOVDBIndexDescriptor, KeyFieldCount) == 130);
static_assert(offsetof(TOVDBIndexDescriptor, DescendingFields) == 131);
static_assert(offsetof(TOVDBIndexDescriptor, KeyFields) == 259);
static_assert(offsetof(TOVDBIndexDescriptor, NoKeyStatistics) == 515);
static_assert(offsetof(TOVDBIndexDescriptor, RemoveIndex) == 517);

enum TOVDBKeyCompression : uint8_t {
  kCompressNone = 0,
  kCompressDuplicate = 1,  // leading bytes shared with the previous key left out
  kCompressTrailing = 2,   // trailing zero bytes left out
  kCompressFull = 3,       // both
};

inline constexpr int kIndexCount = 32;
inline constexpr int kPrimaryIndex = 0;
inline constexpr int kMaxSecondaryIndexes = 30;
inline constexpr int kTextIndex = 31;
inline constexpr int kNoIndexLoaded = 128;
inline constexpr int kPhysicalOrder = 255;
inline constexpr int kMaxKeyFields = 128;
inline constexpr int kMaxKeyLength = 4106;  // before the RecordID of a key that is not unique
inline constexpr int kRecordIdKeySize = 4;
inline constexpr int kTextIndexKeyLength = 68;
// The header bytes through SecondaryIndexCount, in whole cipher blocks.
inline constexpr int32_t kRepairHeaderMinimum = 40;
static_assert(kRepairHeaderMinimum > offsetof(TOVDBIndexHeader, SecondaryIndexCount) && kRepairHeaderMinimum % 8 == 0);
inline constexpr int64_t kIndexDescriptorsOffset = 512;
inline constexpr int kIndexDescriptorsSize = kIndexCount * 768;
inline constexpr int64_t kFirstPageOffset = 512 + kIndexDescriptorsSize;  // 25088
inline constexpr int32_t kMinIndexPageSize = 1024;
inline constexpr int32_t kMaxIndexPageSize = 16384;
inline constexpr int16_t kRecordIdField = -1;
inline constexpr int16_t kRecordHashField = -2;
inline constexpr const char* kTextIndexName = "Sys Text";
static_assert(kFirstPageOffset == 25088);

// The index's name as stored.
std::string IndexName(const TOVDBIndexDescriptor& d);
void SetIndexName(TOVDBIndexDescriptor& d, std::string_view name);
// The primary index of a table without a primary key: unique on RecordID.
TOVDBIndexDescriptor DefaultPrimaryIndex();
// The full-text index without key fields.
TOVDBIndexDescriptor DefaultTextIndex();

class TOVDBIndexFile : public TOVDBBufferedFile {
 public:
  explicit TOVDBIndexFile(TOVDBFileTable* table);
  ~TOVDBIndexFile() override;

  // Set by the owner before Open or CreateFile: the page size of the data
  // file header, and the data file whose columns the key fields name.
  int32_t PageSize = 0;
  TOVDBDataFile* DataFile = nullptr;
  // Set for the open of a table repair, whose CheckHeader finds and fixes
  // what the layout checks of Open would refuse. The header and the
  // descriptions of a file cut short then read as far as they go and as
  // zero beyond; a file too short to hold the index count still gives 9217.
  bool RepairOpen = false;

  // Raises 12035 / 12036 for another version, 12036 for an unknown
  // signature, 8961 for more than 30 secondary indexes; and, unless
  // RepairOpen, 8961 for a page size, page count or description outside the
  // layout (a key length beyond the rule, more than 128 key fields, an
  // unknown compression).
  void Open() override;
  // Zeroes the descriptions, drops the buffers, closes.
  void Close() override;
  // Raises 9487 for a page size outside 1024 to 16384.
  void CreateFile() override;

  std::unique_ptr<TOVDBBuffer> NewBuffer() override;
  [[noreturn]] void RaiseBuffersCorrupt() override;
  void CheckCanGrow() override;
  void IncBufferCount() override;
  int32_t MaxBuffers() override;
  int32_t BufferDiskSize() const override { return PageSize; }
  int32_t BufferDataSize() const override { return PageSize - 13; }
  int64_t FirstBufferOffset() const override { return kFirstPageOffset; }
  int32_t BufferCount() const override { return header_.NextPageNumber - 1; }
  int32_t ChangeCount() const override { return header_.ChangeCount; }
  int32_t RecentProbeDepth() const override { return 2; }
  int32_t GrowthStep() const override { return 4; }
  void ReadHeader() override;
  bool WriteHeader(bool force) override;
  void MarkHeaderChanged() override;
  // Cuts the file back to its first page and resets the counters, roots and
  // the free chain; the descriptions stay.
  void EmptyFile() override;
  void VerifyHeader() override;
  bool CheckHeader(TOVDBFileCursor* cursor, bool reportOnly) override;
  bool ReadHeaderChanged() override;
  void SaveHeaderState(std::vector<uint8_t>& state) const override { HeaderBytes(header_, state); }
  void RestoreHeaderState(const std::vector<uint8_t>& state) override { TakeHeaderBytes(header_, state); }

  // ---- Header ----
  const TOVDBIndexHeader& Header() const { return header_; }
  TOVDBIndexHeader GetHeader() const { return header_; }
  bool HeaderChanged() const { return header_.HeaderChanged != 0; }
  // Client side of a remote table: the header, then descriptions 0 to
  // SecondaryIndexCount and 31, 768 bytes each. False when the reply is short.
  bool ReadRemoteHeader(const uint8_t* reply, size_t size);

  int32_t GetRootPage(int i) const { return i >= 0 && i < kIndexCount ? header_.RootPages[i] : 0; }
  void SetRootPage(int i, int32_t page);
  int32_t GetDataRootPage(int i) const;
  void SetDataRootPage(int i, int32_t page);
  int32_t FirstFreePage() const { return header_.FirstFreePage; }
  // FirstFreePage when not 0, else NextPageNumber.
  int32_t FirstFreeOrNextPage() const;
  void SetFirstFreePage(int32_t page);
  int SecondaryIndexCount() const { return header_.SecondaryIndexCount; }
  void SetSecondaryIndexCount(int n);
  // 0, or the number of a page of the file.
  bool ValidPagePointer(int32_t p) const;

  // ---- Descriptions ----
  void ReadDescriptors();
  static void CountTextIndexFields(TOVDBIndexDescriptor& d);
  // When forced or changed; whether they were written.
  bool WriteDescriptors(bool force);
  bool DescriptorsChanged() const { return descriptorsChanged_; }
  // Taken anew, from a count all index files share, before the descriptions
  // change: equal stamps mean the same descriptions of the same file.
  uint64_t DescriptorStamp() const { return descriptorStamp_; }
  // Index 0 to 31; REQUIRES: 0 <= i < 32.
  const TOVDBIndexDescriptor& Descriptor(int i) const { return descriptors_.at(static_cast<size_t>(i)); }
  // The names of indexes 0 to SecondaryIndexCount, trimmed, ignoring case.
  bool IndexExists(std::string_view name) const;
  // The first key field of index 0 is RecordID.
  bool PrimaryIsDefault() const;

  // 9993 when a primary index of its own is defined, 9487 for more than 128
  // key fields, 12292 for a BLOB key field. Index 0 takes the description
  // with an empty name, unique; its roots are 0.
  void AddPrimaryIndex(const TOVDBIndexDescriptor& d);
  // 9487 when 30 secondary indexes exist or for more than 128 key fields,
  // 10010 for an empty name, 10022 for a bad first character, 10027 for a
  // name a secondary index has, 12292 for a BLOB key field. The description
  // becomes index SecondaryIndexCount + 1 with roots 0.
  void AddIndex(const TOVDBIndexDescriptor& d);
  // Name, key length, the option bytes, NoKeyStatistics, the key fields and
  // their directions; the reserved bytes and the root page cleared.
  void SetIndexDescriptor(int i, const TOVDBIndexDescriptor& d);
  // Only the name, the key fields and their directions.
  void UpdateIndexDescriptor(int i, const TOVDBIndexDescriptor& d);
  // Remove: a secondary index is taken out, those above move down with
  // their roots. Otherwise the root of i is 0 (the caller frees its pages).
  // Index 0 becomes the default primary index either way.
  void DeleteIndex(int i, bool remove);

  // The key length the key fields of D give, before the 4 bytes of the
  // RecordID; -1 when a field is not a column of the data file.
  int32_t ComputedKeyLength(const TOVDBIndexDescriptor& d) const;
  // The column of a key field (-1 and -2 the system columns); null when
  // unknown.
  const TOVDBFieldDescriptor* KeyColumn(int16_t fieldNumber) const;

 private:
  void CheckOpenedHeader();
  // Raises the error with the table, index and field names.
  [[noreturn]] void RaiseIndexError(uint16_t code, std::string_view index, std::string_view field = {}) const;
  // 9487 for too many key fields, 12292 for a BLOB one.
  void CheckKeyFields(const TOVDBIndexDescriptor& d, std::string_view name) const;
  // The findings of VerifyHeader (Raise: the first one raises 8961) and of
  // CheckHeader (one line each to Log; fixed when Repair).
  bool Check(TOVDBFileCursor* log, bool repair, bool raise);
  // Reads and deciphers an area; 9217 when the file ends inside it, unless
  // RepairOpen, which takes the bytes there are and zeroes the rest. The
  // bytes read.
  int32_t ReadArea(int64_t offset, void* area, int32_t size);

  TOVDBIndexHeader header_{};
  void NewDescriptorStamp();

  std::array<TOVDBIndexDescriptor, kIndexCount> descriptors_{};
  bool descriptorsChanged_ = false;
  uint64_t descriptorStamp_ = 0;
};

}  // namespace ov::dbengine
