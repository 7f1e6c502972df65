// A table's data file: a 512-byte header, one 768-byte column description
// per column, then the records, all of one size.
//
// Layout (little-endian, packed):
//   0                      TOVDBDataHeader (512 bytes, never encrypted)
//   512 + 768 * (N - 1)    TOVDBFieldDescriptor of column N (field_descriptor.h);
//                          the whole area enciphered as one when encrypted
//   512 + 768 * FieldCount record n at + (n - 1) * RecordSize, each
//                          enciphered on its own
// Record:
//   0   1   status: 1 deleted; anything else live (0, or 3 from maintenance)
//   1   4   live: its own number; deleted: the next deleted record (0 = end)
//   5   4   RecordID, never reused while the table lives
//   9   16  RecordHash: MD5 of bytes 25 .. RecordSize - 1 (BLOB and hidden
//           columns zeroed first when the table has BLOB columns)
//   25  ... per column at its Offset a null byte (0 = null) and StoredSize
//           bytes of value; padding up to RecordSize (a multiple of 8)
//
// The data file keeps the header and the descriptions in memory, gives the
// buffer cache its geometry, checks and repairs its header, hands out and
// frees record slots (a last-in, first-out chain of deleted records), and
// takes the byte-range locks of records, the whole table and semaphores far
// beyond the end of the file. Everything read from the file is checked
// against the layout before it is used: a damaged header gives 8961, a
// damaged deleted-record chain 8962, never a read out of bounds.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/storage/buffer_cache.h"
#include "dbengine/core/text/field_descriptor.h"

namespace ov::dbengine {

class TOVDBExprToken;

static_assert(std::endian::native == std::endian::little, "table files are read as little-endian structures");

#pragma pack(push, 1)
struct TOVDBDataHeader {
  int32_t ChangeCount;           //   0  +1 on every header write
  uint8_t Reserved0[4];          //   4
  uint8_t Version;               //   8  always 6
  uint8_t SignatureDigest[16];   //   9  MD5 of the engine signature
  int32_t NextFreeRecord;        //  25  head of the deleted chain, 0 = none
  int32_t NextRecordNumber;      //  29  physical records + 1
  int32_t LastRecordID;          //  33
  int32_t LastAutoIncValue;      //  37
  int32_t RecordCount;           //  41  live records
  uint16_t RecordSize;           //  45  a multiple of 8
  uint16_t FieldCount;           //  47  1 to 1024
  int16_t BlobFieldCount;        //  49  at most 256
  int32_t BlobBlockSize;         //  51
  int32_t LastBlobChangeNumber;  //  55
  int32_t IndexPageSize;         //  59
  double LastUpdated;            //  63  local days since 1899-12-30, minus 693594
  uint8_t Description[101];      //  71  length byte + up to 100 characters
  uint8_t Encrypted;             // 172
  uint8_t PasswordCheck[16];     // 173
  uint32_t LocaleID;             // 189
  int16_t UserMajorVersion;      // 193
  int16_t UserMinorVersion;      // 195
  uint8_t HeaderChanged;         // 197  in memory only; ignored on reading
  uint8_t Reserved1[314];        // 198
};
#pragma pack(pop)
static_assert(sizeof(TOVDBDataHeader) == 512);
static_assert(offsetof(TOVDBDataHeader, NextFreeRecord) == 25);
static_assert(offsetof(TOVDBDataHeader, RecordSize) == 45);
static_assert(offsetof(TOVDBDataHeader, LastUpdated) == 63);
static_assert(offsetof(TOVDBDataHeader, Encrypted) == 172);
static_assert(offsetof(TOVDBDataHeader, LocaleID) == 189);
static_assert(offsetof(TOVDBDataHeader, HeaderChanged) == 197);

inline constexpr int kTableHeaderSize = 512;
inline constexpr int kFieldDescriptorSize = 768;
inline constexpr uint8_t kTableVersion = 6;
inline constexpr int kMaxFieldCount = 1024;
inline constexpr int kMaxBlobFieldCount = 256;
inline constexpr int kMaxRecordSize = 65534;
inline constexpr double kLastUpdatedBias = 693594;  // stored = date-time - bias

// Record layout.
inline constexpr int kRecordStatus = 0;
inline constexpr int kRecordLink = 1;
inline constexpr int kRecordIdOffset = 5;
inline constexpr int kRecordHashOffset = 9;
inline constexpr int kRecordFieldsOffset = 25;
inline constexpr uint8_t kRecordDeleted = 1;
inline constexpr uint8_t kRecordMaintenance = 3;

// A column description as the engine holds it: the stored form and the
// fields that are never written.
struct TOVDBFieldInfo : TOVDBFieldDescriptor {
  bool Calculated = false;          // computed by a query; no room in the record
  // The expression of a calculated column (a cursor's own copy of the tree).
  std::shared_ptr<TOVDBExprToken> Expression;
  std::string Origin;               // origin text, table and column joined by a point
  uint16_t OriginFieldNumber = 0;
  int16_t Position = 0;             // where the last lookup found it
  std::string OriginDatabase;
};

// Texts of the descriptions and headers: a length byte and the characters.
std::string ShortText(const uint8_t* field, int capacity);
void SetShortText(uint8_t* field, int capacity, std::string_view text);
inline std::string FieldName(const TOVDBFieldDescriptor& f) { return ShortText(f.Name, 60); }

// A record buffer.
// A cached record. Make allocates the object and the record's bytes in one
// block: a transaction holding a buffer per appended row then makes and
// frees one block per row, not two.
class TOVDBRecordSlot final : public TOVDBBuffer {
 public:
  using TOVDBBuffer::TOVDBBuffer;
  static std::unique_ptr<TOVDBBuffer> Make(TOVDBBufferedFile& owner);
  // The block of Make or of a plain new, which the global new allocated.
  static void operator delete(void* p) { ::operator delete(p); }
  void LoadFromDisk(uint8_t* image) override;
  void SaveToDisk(uint8_t* image) override;

 private:
  TOVDBRecordSlot(TOVDBBufferedFile& owner, uint8_t* inlineBytes, int32_t capacity)
      : TOVDBBuffer(owner, inlineBytes, capacity) {}
};

class TOVDBDataFile : public TOVDBBufferedFile {
 public:
  explicit TOVDBDataFile(TOVDBFileTable* table);
  ~TOVDBDataFile() override;

  // Raises 12035 / 12036 for another version, 12036 for an unknown
  // signature, 8961 for more than 1024 columns, 10498 when the table is
  // encrypted and no session password matches; and, unless RepairOpen,
  // 8961 for counts, sizes and column offsets outside the layout.
  void Open() override;
  // Set for the open of a table repair, whose CheckHeader finds and fixes
  // what the layout checks of Open would refuse.
  bool RepairOpen = false;
  void Close() override;
  void CreateFile() override;

  std::unique_ptr<TOVDBBuffer> NewBuffer() override;
  [[noreturn]] void RaiseBuffersCorrupt() override;
  void CheckCanGrow() override;
  void IncBufferCount() override;
  int32_t MaxBuffers() override;
  int64_t MaxCacheBytes() override;
  int32_t DirtyReserveCount() override;
  // Puts each record's hash, all its columns counted (a table without BLOB
  // columns leaves appended records so).
  void SettleUnits(TOVDBBuffer* const* units, size_t count) override;
  int32_t BufferDiskSize() const override { return header_.RecordSize; }
  int32_t BufferDataSize() const override { return header_.RecordSize; }
  int64_t FirstBufferOffset() const override {
    return kTableHeaderSize + static_cast<int64_t>(kFieldDescriptorSize) * header_.FieldCount;
  }
  int32_t BufferCount() const override { return header_.NextRecordNumber - 1; }
  int32_t ChangeCount() const override { return header_.ChangeCount; }
  int32_t RecentProbeDepth() const override { return 4; }
  int32_t GrowthStep() const override { return 64; }
  int32_t ReadAheadCount(TOVDBFileCursor* cursor, int direction) override;
  void ReadHeader() override;
  bool WriteHeader(bool force) override;
  void MarkHeaderChanged() override;
  void EmptyFile() override;
  void VerifyHeader() override;
  bool CheckHeader(TOVDBFileCursor* cursor, bool reportOnly) override;
  bool ReadHeaderChanged() override;
  // What ReadHeaderChanged makes of a file known to hold the header as this
  // session last read or wrote it, without reading it.
  void HeaderUnchanged();
  void SaveHeaderState(std::vector<uint8_t>& state) const override { HeaderBytes(header_, state); }
  void RestoreHeaderState(const std::vector<uint8_t>& state) override { TakeHeaderBytes(header_, state); }

  // ---- Header and descriptions ----
  const TOVDBDataHeader& Header() const { return header_; }
  TOVDBDataHeader GetHeader() const { return header_; }
  void SetHeaderInfo(uint32_t locale, int16_t userMajor, int32_t lastAutoInc, int32_t blobBlockSize,
                     int32_t indexPageSize, std::string_view description, const uint8_t passwordCheck[16],
                     bool encrypted, int16_t userMinor);
  // Copies of the descriptions; counts the BLOB columns (a 257th raises
  // 9498) and sums RecordSize over the stored ones (above 65534 raises 9477).
  void SetDescriptors(const std::vector<TOVDBFieldInfo>& fields);
  void ReadDescriptors();
  // Only when they changed; whether they were written.
  bool WriteDescriptors();
  // Number, name, subtype, description, Required, minimum, maximum, default.
  void UpdateDescriptor(int position, const TOVDBFieldDescriptor& from);
  bool HeaderChanged() const { return header_.HeaderChanged != 0; }
  bool DescriptorsChanged() const { return descriptorsChanged_; }

  // Taken anew, from a count all data files share, before the column
  // descriptions change: equal stamps mean the same columns of the same file.
  uint64_t FieldsStamp() const { return fieldsStamp_; }

  // Positions 1..FieldCount, -1 RecordID, -2 RecordHash; null otherwise.
  TOVDBFieldInfo* FieldByPosition(int position);
  TOVDBFieldInfo* FieldByNumber(int number);
  // RecordID and RecordHash first, then the names ignoring case.
  TOVDBFieldInfo* FieldByName(std::string_view name);
  // -1, -2, the position, or 0.
  int FieldPosition(std::string_view name);

  int FieldCount() const { return header_.FieldCount; }
  int BlobFieldCount() const { return header_.BlobFieldCount; }
  int32_t RecordCount() const { return header_.RecordCount; }
  void SetRecordCount(int32_t n);
  void IncRecordCount() { SetRecordCount(header_.RecordCount + 1); }
  void DecRecordCount() { SetRecordCount(header_.RecordCount - 1); }
  int32_t LastRecordID() const { return header_.LastRecordID; }
  void SetLastRecordID(int32_t id);
  // LastRecordID + 1 (1 after 2147483647), stored.
  int32_t NextRecordID();
  // The RecordID of a new record, not stored.
  int32_t NewRecordID() const;
  // LastRecordID := max(LastRecordID, Id) once the record is written.
  void NoteRecordID(int32_t id);
  int32_t LastAutoIncValue() const { return header_.LastAutoIncValue; }
  void SetLastAutoIncValue(int32_t v);
  int32_t NextBlobChangeNumber();
  int32_t BlobBlockSize() const { return header_.BlobBlockSize; }
  int32_t IndexPageSize() const { return header_.IndexPageSize; }
  uint32_t LocaleID() const { return header_.LocaleID; }
  int16_t UserMajorVersion() const { return header_.UserMajorVersion; }
  int16_t UserMinorVersion() const { return header_.UserMinorVersion; }
  std::string Description() const { return ShortText(header_.Description, 100); }
  double LastUpdated() const { return header_.LastUpdated + kLastUpdatedBias; }
  bool Encrypted() const { return header_.Encrypted != 0; }

  // ---- Remote tables (no file; the values come from the server) ----
  void ReadRemoteHeader(const TOVDBDataHeader& header, const std::vector<TOVDBFieldInfo>& fields);
  void ReadRemoteCounts(int32_t recordCount, int32_t lastAutoInc, double lastUpdated, int32_t liveCount);

  // ---- Record slots ----
  int32_t FirstFreeOrNextRecord() const;
  void SetNextFreeRecord(int32_t n);
  // The slot for an insert, pinned, its bytes 1-4 set to its number: the head
  // of the deleted chain, else a new record at the end. False when the table
  // changed (GetBuffer). A chain head that is not a deleted record, or a link
  // outside the file, raises 8962.
  bool AllocateRecord(TOVDBFileCursor* cursor, TOVDBBuffer*& record);
  // Status 1; outside maintenance mode the record heads the deleted chain.
  void FreeRecord(TOVDBBuffer& record, bool maintenanceMode);
  // MD5 of bytes 25.. of a RecordSize-byte record; BLOB and hidden columns
  // count as zero when ZeroBlobAndHidden.
  std::array<uint8_t, 16> RecordHash(const uint8_t* record, bool zeroBlobAndHidden) const;

  // ---- Locks ----
  bool LockRecordByte(int32_t n);
  bool UnlockRecordByte(int32_t n);
  // The bytes of records First..Last at once, each held as its own.
  bool LockRecordBytes(int32_t first, int32_t last);
  bool UnlockRecordBytes(int32_t first, int32_t last);
  bool LockTableRange();
  bool UnlockTableRange();
  bool LockSemaphoreByte(int32_t n);
  bool UnlockSemaphoreByte(int32_t n);

 private:
  // The header checks of Open after a read; raises.
  void CheckOpenedHeader();
  // How Check treats what it finds.
  enum class TCheckMode {
    Verify,  // VerifyHeader: the first finding raises 8961
    Report,  // CheckHeader reporting only: one line each to the log
    Repair,  // CheckHeader repairing: one line each, and fixed where it can be
  };
  struct TCheckFindings;
  // The findings of the column checks, then of the geometry checks; true
  // when there were none.
  bool Check(TCheckMode mode, TOVDBFileCursor* log);
  // Each column description on its own and against the others; the end of
  // the last column's stored bytes.
  int32_t CheckColumns(TCheckFindings& findings);
  // The record length against the columns and the file's size against the
  // record length, the record count and the free-record pointer.
  void CheckGeometry(TCheckFindings& findings, int32_t columnsEnd);
  std::string EncodeDescriptors() const;

  TOVDBDataHeader header_{};
  // The header as last read from or written to the file.
  TOVDBDataHeader stored_{};
  // Stored as the file now holds it (read from it, or not), then this
  // session's own values laid over it.
  bool TakeStoredHeader(bool read);
  void NewFieldsStamp();
  bool descriptorsChanged_ = false;
  uint64_t fieldsStamp_ = 0;
  std::vector<TOVDBFieldInfo> fields_;  // positions 1..FieldCount at 0..FieldCount-1
  TOVDBFieldInfo recordIdField_;
  TOVDBFieldInfo recordHashField_;
};

}  // namespace ov::dbengine
