// The data file: header, column descriptions, record geometry, record slots,
// header checks and the lock bytes of records, the table and semaphores.
#include "dbengine/core/storage/data_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/md5_lanes.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/format.h"
#include "platform/text.h"

namespace ov::dbengine {
namespace {

// The link sits at offset 1 of a record, so it is not aligned for an int32_t. Copying the four
// bytes reads it without a misaligned access.
int32_t GetInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutInt32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

// For n of 0 or more: 25 gives 32 / 8 * 8 = 32, and 32 gives 39 / 8 * 8 = 32, so a multiple of 8
// stays as it is.
int32_t RoundUp8(int32_t n) { return (n + 7) / 8 * 8; }

// For these types Size is a length that CheckColumns bounds. For the others it reports a Size
// other than 0 and, when repairing, clears it.
bool IsSizedType(uint8_t type) { return type == FIELD_STRING || type == FIELD_BYTES || type == FIELD_VARBYTES; }

// The stored form: the in-memory fields of the reserved bytes zeroed.
TOVDBFieldDescriptor StoredForm(const TOVDBFieldDescriptor& f) {
  // Reading and writing of the descriptions both pass through here, so reserved bytes left in a
  // file do not reach memory and in-memory ones do not reach the file.
  TOVDBFieldDescriptor out = f;
  std::memset(out.Reserved1, 0, sizeof out.Reserved1);
  std::memset(out.Reserved2, 0, sizeof out.Reserved2);
  return out;
}

TOVDBFieldInfo SystemField(const char* name, uint16_t number, uint8_t type, uint8_t subType, uint16_t size,
                           uint16_t storedSize, uint16_t offset) {
  TOVDBFieldInfo f;
  // Clears just the plain descriptor part. The derived part holds strings and a shared pointer,
  // which are already constructed and which a memset over the whole object would destroy.
  std::memset(static_cast<TOVDBFieldDescriptor*>(&f), 0, sizeof(TOVDBFieldDescriptor));
  f.FieldNumber = number;
  SetShortText(f.Name, 60, name);
  f.DataType = type;
  f.SubType = subType;
  f.Size = size;
  f.StoredSize = storedSize;
  f.Offset = offset;
  return f;
}

}  // namespace

// The length byte may come from a damaged file, so it is capped by the capacity: a byte of 200 in
// a 60-character field yields 60 characters.
std::string ShortText(const uint8_t* field, int capacity) {
  const int n = std::min<int>(field[0], capacity);
  return std::string(reinterpret_cast<const char*>(field + 1), static_cast<size_t>(n));
}

// The field must have capacity + 1 bytes. Longer text is cut, and the field is cleared first so
// that nothing of a longer former text stays behind the new one. The text must not point into the
// field itself, as the clearing would wipe it before the copy.
void SetShortText(uint8_t* field, int capacity, std::string_view text) {
  const int n = std::min<int>(static_cast<int>(text.size()), capacity);
  std::memset(field, 0, static_cast<size_t>(capacity) + 1);
  field[0] = static_cast<uint8_t>(n);
  std::memcpy(field + 1, text.data(), static_cast<size_t>(n));
}

// ---- TOVDBRecordSlot ----

std::unique_ptr<TOVDBBuffer> TOVDBRecordSlot::Make(TOVDBBufferedFile& owner) {
  const int32_t bytes = std::max(owner.BufferDataSize(), 0);
  // The bytes start where the object ends, at its own alignment.
  constexpr size_t at = (sizeof(TOVDBRecordSlot) + alignof(TOVDBRecordSlot) - 1) & ~(alignof(TOVDBRecordSlot) - 1);
  void* block = ::operator new(at + static_cast<size_t>(bytes));
  // Placement new does not release the raw block when the constructor throws, so this is done by
  // hand before the exception goes on.
  try {
    return std::unique_ptr<TOVDBBuffer>(
        new (block) TOVDBRecordSlot(owner, static_cast<uint8_t*>(block) + at, bytes));
  } catch (...) {
    ::operator delete(block);
    throw;
  }
}

// The image is deciphered in place and then copied, so the caller's image holds plain bytes
// afterwards. The copy is bounded by the smaller of the two sizes. Modified is cleared last,
// because the slot now equals what the file holds.
void TOVDBRecordSlot::LoadFromDisk(uint8_t* image) {
  if (!TakesImage()) return;
  DecryptImage(image);
  std::memcpy(Data(), image, static_cast<size_t>(std::min(DataSize(), Owner().BufferDiskSize())));
  Modified = false;
}

// Enciphering comes last, the mirror of LoadFromDisk, which deciphers before it copies.
void TOVDBRecordSlot::SaveToDisk(uint8_t* image) {
  TOVDBBuffer::SaveToDisk(image);
  EncryptImage(image);
}

// ---- Life ----

TOVDBDataFile::TOVDBDataFile(TOVDBFileTable* table)
    : TOVDBBufferedFile(table),
      recordIdField_(SystemField("RecordID", 0xFFFF, FIELD_INTEGER, 0, 0, 4, kRecordIdOffset)),
      recordHashField_(SystemField("RecordHash", 0xFFFE, FIELD_BYTES, 100, 16, 16, kRecordHashOffset)) {
  // Even a file not yet opened gets a stamp of its own, so two objects do not look alike while
  // both have no columns.
  NewFieldsStamp();
}

// Counting starts at 1, which leaves the member's initial 0 outside the stamps handed out. Relaxed
// order is enough: the numbers have to differ between threads, but they order no other memory.
void TOVDBDataFile::NewFieldsStamp() {
  static std::atomic<uint64_t> next{0};
  fieldsStamp_ = next.fetch_add(1, std::memory_order_relaxed) + 1;
}

TOVDBDataFile::~TOVDBDataFile() {
  // The buffers go while this class is still whole. In the base destructor, virtual calls such as
  // BufferDataSize would no longer reach the overrides here, and header_ would be gone.
  DropAllBuffers();
  fields_.clear();
}

// The order matters. The header gives the column count, CheckOpenedHeader bounds it and matches
// the password, and then ReadDescriptors can size its area and decipher it. The cache is reset
// last, when the geometry is known. An exception on the way closes the file again before it is
// passed on.
void TOVDBDataFile::Open() {
  try {
    TOVDBBufferedFile::Open();
    header_ = {};
    fields_.clear();
    descriptorsChanged_ = false;
    ReadHeader();
    CheckOpenedHeader();
    ReadDescriptors();
    // A column takes its null byte and StoredSize bytes from Offset on: Offset 25 with StoredSize
    // 4 covers bytes 25 to 29 and needs a RecordSize of at least 30. Later code can then index a
    // record by these offsets without checking them again.
    if (!RepairOpen)
      for (const TOVDBFieldInfo& f : fields_)
        if (f.Offset < kRecordFieldsOffset || f.Offset + 1 + f.StoredSize > header_.RecordSize)
          Raise(OVDB_HEADERCORRUPT);
    ResetCache();
  } catch (...) {
    Close();
    throw;
  }
}

void TOVDBDataFile::CheckOpenedHeader() {
  TOVDBEngineManager& engine = Engine();
  // The version picks the error: 5 raises OVDB_OLDVERSION, while 7 or 9 raises OVDB_BADSIGNATURE.
  if (header_.Version != kTableVersion) Raise(header_.Version < 7 ? OVDB_OLDVERSION : OVDB_BADSIGNATURE);
  // A file is accepted under the engine's own signature or under the default one; it is refused
  // when both differ.
  if (std::memcmp(header_.SignatureDigest, engine.SignatureDigest().data(), 16) != 0 &&
      std::memcmp(header_.SignatureDigest, TOVDBEngineManager::DefaultSignatureDigest().data(), 16) != 0)
    Raise(OVDB_BADSIGNATURE);
  // This holds for a repair open too, because ReadDescriptors allocates by this count. At the
  // limit that is 1024 * 768 = 786432 bytes.
  if (header_.FieldCount > kMaxFieldCount) Raise(OVDB_HEADERCORRUPT);
  // Counts and sizes the rest of the file is laid out by.
  if (!RepairOpen &&
      (header_.FieldCount < 1 || header_.RecordSize < 32 || header_.RecordSize > kMaxRecordSize ||
       header_.RecordSize % 8 != 0 || header_.NextRecordNumber < 1 || header_.NextFreeRecord < 0 ||
       header_.BlobFieldCount < 0 || header_.BlobFieldCount > kMaxBlobFieldCount ||
       header_.BlobFieldCount > header_.FieldCount))
    Raise(OVDB_HEADERCORRUPT);
  // An encrypted file opened without a table has nowhere to look for a password and is refused as
  // well.
  if (header_.Encrypted && !(Table() && Table()->FindPassword(header_.PasswordCheck))) Raise(OVDB_NOTSUFFTABLERIGHTS);
}

void TOVDBDataFile::Close() {
  // The stamp changes before the columns go, so whatever was kept under the old stamp no longer
  // matches this file.
  NewFieldsStamp();
  fields_.clear();
  TOVDBBufferedFile::Close();
}

// Leaves a header without columns: FieldCount and RecordSize stay 0 until SetDescriptors, so the
// record geometry means nothing before that call. NextRecordNumber 1 stands for no records, as
// BufferCount is one less.
void TOVDBDataFile::CreateFile() {
  TOVDBBufferedFile::CreateFile();
  header_ = {};
  NewFieldsStamp();
  fields_.clear();
  descriptorsChanged_ = false;
  header_.Version = kTableVersion;
  std::memcpy(header_.SignatureDigest, Engine().SignatureDigest().data(), 16);
  header_.NextRecordNumber = 1;
  header_.HeaderChanged = 1;
}

// ---- Geometry ----

std::unique_ptr<TOVDBBuffer> TOVDBDataFile::NewBuffer() { return TOVDBRecordSlot::Make(*this); }

void TOVDBDataFile::RaiseBuffersCorrupt() { Raise(OVDB_FILECORRUPT); }

// A file that would reach exactly MaxTableFileSize with one more record may still grow; one byte
// beyond raises.
void TOVDBDataFile::CheckCanGrow() {
  if (BufferCount() >= MaxTableRecords || FileSizeFor() + BufferDiskSize() > MaxTableFileSize) Raise(OVDB_TABLEFULL);
}

// BufferCount is derived from NextRecordNumber, so this alone takes an appended record into the
// count. The mark makes the next WriteHeader store it.
void TOVDBDataFile::IncBufferCount() {
  ++header_.NextRecordNumber;
  header_.HeaderChanged = 1;
}

int32_t TOVDBDataFile::MaxBuffers() {
  const TOVDBEngineSettings& s = Engine().Settings;
  return BufferLimit(s.MaxTableDataBufferSize, s.MaxTableDataBufferCount, BufferDataSize());
}

int64_t TOVDBDataFile::MaxCacheBytes() {
  // The larger of the two limits wins, so the byte setting does not undercut what MaxBuffers
  // allows. The product is taken in 64 bits: 100000 records of 65528 bytes would overflow an
  // int32_t.
  return std::max<int64_t>(Engine().Settings.MaxTableDataBufferSize,
                           static_cast<int64_t>(MaxBuffers()) * BufferDataSize());
}

// A quarter of the buffers, but at least one: 10 gives 2, and 3 would give 0 and is raised to 1.
int32_t TOVDBDataFile::DirtyReserveCount() { return std::max(MaxBuffers() / 4, 1); }

int32_t TOVDBDataFile::ReadAheadCount(TOVDBFileCursor* cursor, int direction) {
  return cursor ? cursor->RecordReadAheadCount(direction, DirtyReserve()) : 1;
}

// ---- Header ----

void TOVDBDataFile::ReadHeader() {
  // Replaces header_ whole, so session values not yet written are lost. Callers that must keep
  // them go through ReadHeaderChanged. The copy in stored_ becomes the base against which later
  // session changes are recognised.
  ReadAt(0, &header_, kTableHeaderSize, false);
  header_.HeaderChanged = 0;
  stored_ = header_;
}

namespace {

struct THeaderField {
  size_t Offset;
  size_t Size;
};

// Offset and size come from the struct itself, so the list below follows when a field moves or
// changes its width. A field missing from the list loses its session value in a merge.
#define OV_HEADER_FIELD(name) THeaderField{offsetof(TOVDBDataHeader, name), sizeof(TOVDBDataHeader::name)}
// The values a session sets between writes. The change counter and the
// time of the last write belong to whoever writes the header next.
constexpr THeaderField kSessionFields[] = {
    OV_HEADER_FIELD(Version),          OV_HEADER_FIELD(SignatureDigest),  OV_HEADER_FIELD(NextFreeRecord),
    OV_HEADER_FIELD(NextRecordNumber), OV_HEADER_FIELD(LastRecordID),     OV_HEADER_FIELD(LastAutoIncValue),
    OV_HEADER_FIELD(RecordCount),      OV_HEADER_FIELD(RecordSize),       OV_HEADER_FIELD(FieldCount),
    OV_HEADER_FIELD(BlobFieldCount),   OV_HEADER_FIELD(BlobBlockSize),    OV_HEADER_FIELD(LastBlobChangeNumber),
    OV_HEADER_FIELD(IndexPageSize),    OV_HEADER_FIELD(Description),      OV_HEADER_FIELD(Encrypted),
    OV_HEADER_FIELD(PasswordCheck),    OV_HEADER_FIELD(LocaleID),         OV_HEADER_FIELD(UserMajorVersion),
    OV_HEADER_FIELD(UserMinorVersion),
};
#undef OV_HEADER_FIELD

}  // namespace

// The header as the file has it now, with the values this session set
// since it last read or wrote the header laid over it: they are written
// with the next header write, and another session's are seen meanwhile.
bool TOVDBDataFile::ReadHeaderChanged() { return TakeStoredHeader(true); }

// Without session changes of its own the header is the stored one: no
// copies to merge them.
void TOVDBDataFile::HeaderUnchanged() {
  if (header_.HeaderChanged) {
    TakeStoredHeader(false);
    return;
  }
  header_ = stored_;
  header_.HeaderChanged = 0;
}

// A three-way merge of the session's header, the header it started from and the file's. With a
// base of RecordCount 10 and LastRecordID 40, a session that set RecordCount to 11 and a file now
// holding LastRecordID 42 give 11 and 42. The change counter is not merged, so steps added by
// MarkHeaderChanged give way to the stored count.
bool TOVDBDataFile::TakeStoredHeader(bool read) {
  // Both copies must be taken first, because ReadHeader overwrites header_ and stored_.
  const TOVDBDataHeader own = header_, before = stored_;
  if (read) {
    ReadHeader();
  } else {
    header_ = stored_;
    header_.HeaderChanged = 0;
  }
  if (own.HeaderChanged) {
    const auto* mine = reinterpret_cast<const uint8_t*>(&own);
    const auto* base = reinterpret_cast<const uint8_t*>(&before);
    auto* merged = reinterpret_cast<uint8_t*>(&header_);
    // A field counts as the session's own when it differs from the base, not from the file.
    // Comparing with the file would put old values back over another session's newer ones.
    for (const THeaderField f : kSessionFields)
      if (std::memcmp(mine + f.Offset, base + f.Offset, f.Size) != 0)
        std::memcpy(merged + f.Offset, mine + f.Offset, f.Size);
    // Taking the stored header cleared the mark, but the merged values still have to be written.
    header_.HeaderChanged = 1;
  }
  // True when the file's counter moved since this session last read or wrote the header. Without a
  // read both sides are the same stored header, so the result is false.
  return header_.ChangeCount != before.ChangeCount;
}

// Returns whether a write took place. The raised ChangeCount is what another session's
// ReadHeaderChanged notices.
bool TOVDBDataFile::WriteHeader(bool force) {
  if (!force && !header_.HeaderChanged) return false;
  ++header_.ChangeCount;
  // The file holds the date less the bias, so a day value of 45000 is stored as -648594.
  // LastUpdated() adds the bias back.
  header_.LastUpdated = platform::Now() - kLastUpdatedBias;
  header_.HeaderChanged = 0;  // an in-memory flag: the file keeps 0
  WriteAt(0, &header_, kTableHeaderSize);
  // What was just written becomes the base, so the next merge does not take these values for
  // unsaved changes.
  stored_ = header_;
  if (Table()) Table()->MarkWritten();
  return true;
}

// Raises the counter in memory at once, and the later WriteHeader raises it again. One change can
// thus move it by two, which does no harm in TakeStoredHeader, where it is compared for difference
// and not for distance.
void TOVDBDataFile::MarkHeaderChanged() {
  ++header_.ChangeCount;
  header_.HeaderChanged = 1;
  if (Table()) Table()->MarkWritten();
}

// The numbering starts over, so the next record gets number 1 and RecordID 1. Columns, record
// size, locale and the BLOB change number stay as they were.
void TOVDBDataFile::EmptyFile() {
  TOVDBBufferedFile::EmptyFile();
  header_.ChangeCount = 0;
  header_.NextFreeRecord = 0;
  header_.NextRecordNumber = 1;
  header_.LastRecordID = 0;
  header_.LastAutoIncValue = 0;
  header_.RecordCount = 0;
  header_.HeaderChanged = 1;
}

// Sets the values in memory; they reach the file with the next WriteHeader. The password check
// must have 16 readable bytes even when encrypted is false, as it is copied either way.
void TOVDBDataFile::SetHeaderInfo(uint32_t locale, int16_t userMajor, int32_t lastAutoInc, int32_t blobBlockSize,
                                  int32_t indexPageSize, std::string_view description,
                                  const uint8_t passwordCheck[16], bool encrypted, int16_t userMinor) {
  header_.LocaleID = locale;
  header_.UserMajorVersion = userMajor;
  header_.LastAutoIncValue = lastAutoInc;
  header_.BlobBlockSize = blobBlockSize;
  header_.IndexPageSize = indexPageSize;
  SetShortText(header_.Description, 100, description);
  std::memcpy(header_.PasswordCheck, passwordCheck, 16);
  header_.Encrypted = encrypted ? 1 : 0;
  header_.UserMinorVersion = userMinor;
  header_.HeaderChanged = 1;
}

// ---- Descriptions ----

void TOVDBDataFile::SetDescriptors(const std::vector<TOVDBFieldInfo>& fields) {
  // The limits are all checked before a member changes, so a raise leaves the former descriptions
  // in place. Offsets are taken as the caller gives them and not computed here.
  if (fields.empty() || fields.size() > static_cast<size_t>(kMaxFieldCount)) Raise(OVDB_FLDLIMIT);
  int blobs = 0;
  int32_t size = kRecordFieldsOffset;
  for (const TOVDBFieldInfo& f : fields) {
    if (f.DataType == FIELD_BLOB && ++blobs > kMaxBlobFieldCount) Raise(OVDB_BLOBLIMIT);
    // A calculated column adds nothing to the record but still counts in FieldCount. Stored sizes
    // 4 and 20 give 25 + 5 + 21 = 51, rounded up to 56 below.
    if (!f.Calculated) size += f.StoredSize + 1;
  }
  size = RoundUp8(size);
  // The size is a multiple of 8 by now, so 65528 is the largest that passes and 65536 raises.
  if (size > kMaxRecordSize) Raise(OVDB_RECTOOBIG);
  NewFieldsStamp();
  fields_ = fields;
  header_.FieldCount = static_cast<uint16_t>(fields.size());
  header_.BlobFieldCount = static_cast<int16_t>(blobs);
  header_.RecordSize = static_cast<uint16_t>(size);
  header_.HeaderChanged = 1;
  descriptorsChanged_ = true;
}

// Returns the area in plain bytes; WriteDescriptors enciphers it as one piece. Copying through
// StoredForm also leaves out the in-memory part of the column information.
std::string TOVDBDataFile::EncodeDescriptors() const {
  std::string area(fields_.size() * kFieldDescriptorSize, '\0');
  for (size_t i = 0; i < fields_.size(); ++i) {
    const TOVDBFieldDescriptor stored = StoredForm(fields_[i]);
    std::memcpy(area.data() + i * kFieldDescriptorSize, &stored, kFieldDescriptorSize);
  }
  return area;
}

void TOVDBDataFile::ReadDescriptors() {
  std::string area(static_cast<size_t>(header_.FieldCount) * kFieldDescriptorSize, '\0');
  ReadAt(kTableHeaderSize, area.data(), static_cast<int32_t>(area.size()), false);
  // The area was enciphered as a whole, so it must be deciphered whole before a single column is
  // taken from it.
  if (Table() && Table()->IsEncrypted()) Table()->Decrypt(area.data(), static_cast<int32_t>(area.size()));
  NewFieldsStamp();
  fields_.assign(header_.FieldCount, TOVDBFieldInfo{});
  for (size_t i = 0; i < fields_.size(); ++i) {
    TOVDBFieldDescriptor stored;
    std::memcpy(&stored, area.data() + i * kFieldDescriptorSize, kFieldDescriptorSize);
    // Assigns the descriptor part alone; Calculated, Expression, Position and the origin fields
    // keep the defaults that assign gave them.
    static_cast<TOVDBFieldDescriptor&>(fields_[i]) = StoredForm(stored);
  }
}

bool TOVDBDataFile::WriteDescriptors() {
  if (!descriptorsChanged_) return false;
  std::string area = EncodeDescriptors();
  if (Table() && Table()->IsEncrypted()) Table()->Encrypt(area.data(), static_cast<int32_t>(area.size()));
  WriteAt(kTableHeaderSize, area.data(), static_cast<int32_t>(area.size()));
  FlushToOSIfForced();
  // Cleared after the write and the flush, so an exception in either leaves the descriptions
  // marked for another attempt.
  descriptorsChanged_ = false;
  return true;
}

// Type, size, decimals and offset are left alone, so records already in the file keep their
// layout. What changes is the naming and the rules for values.
void TOVDBDataFile::UpdateDescriptor(int position, const TOVDBFieldDescriptor& from) {
  TOVDBFieldInfo* f = FieldByPosition(position);
  // FieldByPosition also finds the two system columns at -1 and -2. They are not stored in the
  // descriptor area, so a call for them is ignored like one for an unknown position.
  if (!f || position < 1) return;
  NewFieldsStamp();
  f->FieldNumber = from.FieldNumber;
  std::memcpy(f->Name, from.Name, sizeof f->Name);
  f->SubType = from.SubType;
  std::memcpy(f->Description, from.Description, sizeof f->Description);
  f->Required = from.Required;
  std::memcpy(f->MinValue, from.MinValue, sizeof f->MinValue);
  std::memcpy(f->MaxValue, from.MaxValue, sizeof f->MaxValue);
  std::memcpy(f->DefaultValue, from.DefaultValue, sizeof f->DefaultValue);
  descriptorsChanged_ = true;
}

// The pointer leads into fields_ and goes stale when the columns are replaced or cleared, as by
// SetDescriptors, ReadDescriptors or Close.
TOVDBFieldInfo* TOVDBDataFile::FieldByPosition(int position) {
  if (position == -1) return &recordIdField_;
  if (position == -2) return &recordHashField_;
  if (position < 1 || position > static_cast<int>(fields_.size())) return nullptr;
  return &fields_[static_cast<size_t>(position - 1)];
}

// Returns the first column with this number and notes its position in it, which spares the caller
// a second search. The system columns are not searched.
TOVDBFieldInfo* TOVDBDataFile::FieldByNumber(int number) {
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].FieldNumber == number) {
      fields_[i].Position = static_cast<int16_t>(i + 1);
      return &fields_[i];
    }
  return nullptr;
}

// A table column named like a system column is hidden by it here and can be reached by position or
// number. Real positions start at 1, which leaves 0 free for "not found".
int TOVDBDataFile::FieldPosition(std::string_view name) {
  if (platform::SameTextCp1252(name, "RecordID")) return -1;
  if (platform::SameTextCp1252(name, "RecordHash")) return -2;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (platform::SameTextCp1252(FieldName(fields_[i]), name)) return static_cast<int>(i + 1);
  return 0;
}

TOVDBFieldInfo* TOVDBDataFile::FieldByName(std::string_view name) {
  const int position = FieldPosition(name);
  TOVDBFieldInfo* f = position ? FieldByPosition(position) : nullptr;
  if (f) f->Position = static_cast<int16_t>(position);
  return f;
}

// ---- Header values ----

void TOVDBDataFile::SetRecordCount(int32_t n) {
  header_.RecordCount = n;
  header_.HeaderChanged = 1;
}

void TOVDBDataFile::SetLastRecordID(int32_t id) {
  header_.LastRecordID = id;
  header_.HeaderChanged = 1;
}

int32_t TOVDBDataFile::NewRecordID() const {
  // The test avoids the overflow of a signed addition at 2147483647.
  return header_.LastRecordID == std::numeric_limits<int32_t>::max() ? 1 : header_.LastRecordID + 1;
}

int32_t TOVDBDataFile::NextRecordID() {
  SetLastRecordID(NewRecordID());
  return header_.LastRecordID;
}

void TOVDBDataFile::NoteRecordID(int32_t id) {
  // A lower number leaves the header unmarked: with 50 as the last, 51 is taken over and 49 causes
  // no header write.
  if (id > header_.LastRecordID) SetLastRecordID(id);
}

void TOVDBDataFile::SetLastAutoIncValue(int32_t v) {
  header_.LastAutoIncValue = v;
  header_.HeaderChanged = 1;
}

// After 2147483647 the count goes on at 1, which avoids signed overflow and skips 0.
int32_t TOVDBDataFile::NextBlobChangeNumber() {
  const int32_t last = header_.LastBlobChangeNumber;
  header_.LastBlobChangeNumber = last == std::numeric_limits<int32_t>::max() ? 1 : last + 1;
  header_.HeaderChanged = 1;
  return header_.LastBlobChangeNumber;
}

// Nothing is marked as changed, because these values already came from the server. FieldCount is
// taken from the columns passed in, so it agrees with fields_ whatever the header says.
void TOVDBDataFile::ReadRemoteHeader(const TOVDBDataHeader& header, const std::vector<TOVDBFieldInfo>& fields) {
  header_ = header;
  header_.HeaderChanged = 0;
  NewFieldsStamp();
  fields_ = fields;
  header_.FieldCount = static_cast<uint16_t>(fields_.size());
  descriptorsChanged_ = false;
}

void TOVDBDataFile::ReadRemoteCounts(int32_t recordCount, int32_t lastAutoInc, double lastUpdated,
                                     int32_t liveCount) {
  // With recordCount 20 this becomes 21, so BufferCount() returns 20 again. That is the number of
  // physical records; the live ones are passed separately.
  header_.NextRecordNumber = recordCount + 1;
  header_.LastAutoIncValue = lastAutoInc;
  header_.LastUpdated = lastUpdated - kLastUpdatedBias;
  header_.RecordCount = liveCount;
}

// ---- Record slots ----

int32_t TOVDBDataFile::FirstFreeOrNextRecord() const {
  // Looks without taking: AllocateRecord moves the chain on. Record numbers start at 1, so 0 can
  // mean an empty chain.
  return header_.NextFreeRecord != 0 ? header_.NextFreeRecord : header_.NextRecordNumber;
}

void TOVDBDataFile::SetNextFreeRecord(int32_t n) {
  header_.NextFreeRecord = n;
  header_.HeaderChanged = 1;
}

bool TOVDBDataFile::AllocateRecord(TOVDBFileCursor* cursor, TOVDBBuffer*& record) {
  record = nullptr;
  const bool fromChain = header_.NextFreeRecord != 0;
  const int32_t a = FirstFreeOrNextRecord();
  // The head comes from the file, so it is checked before it is used as a buffer number.
  if (fromChain && (a < 1 || a > BufferCount())) RaiseBuffersCorrupt();
  TOVDBBuffer* b = nullptr;
  // On false the caller gets a null record, and the chain still has its old head.
  if (!GetBuffer(cursor, 0, b, kDirectionNone, false, a)) return false;
  if (fromChain) {
    // Only a deleted record may head the chain; anything else is a live
    // record that must not be handed out again.
    const int32_t next = GetInt32(b->Data() + kRecordLink);
    // A link to the record itself would hand out the same slot on the next insert too. The buffer
    // is released before the raise, as the caller has no pointer with which to do it.
    if (b->Data()[kRecordStatus] != kRecordDeleted || next < 0 || next > BufferCount() || next == a) {
      ReleaseBuffer(b);
      RaiseBuffersCorrupt();
    }
    // With head 7 whose link is 3, record 7 is handed out and 3 becomes the head.
    SetNextFreeRecord(next);
  }
  // The link bytes now carry the record's own number, the mark of a live one. The status byte is
  // not touched here, so a slot from the chain still reads as deleted until the caller sets it.
  PutInt32(b->Data() + kRecordLink, a);
  b->Modified = true;
  record = b;
  return true;
}

// The record count is not lowered here; that is left to the caller. In maintenance mode just the
// status changes, and the chain and the record's link stay as they were.
void TOVDBDataFile::FreeRecord(TOVDBBuffer& record, bool maintenanceMode) {
  record.Data()[kRecordStatus] = kRecordDeleted;
  if (!maintenanceMode) {
    // The old head must go into the link before the record becomes the head. Freeing 7 with head 3
    // gives record 7 the link 3 and the header the head 7; the other order would link 7 to itself.
    PutInt32(record.Data() + kRecordLink, header_.NextFreeRecord);
    SetNextFreeRecord(record.BufferNumber);
  }
  record.Modified = true;
}

std::array<uint8_t, 16> TOVDBDataFile::RecordHash(const uint8_t* record, bool zeroBlobAndHidden) const {
  const int32_t size = header_.RecordSize;
  if (size <= kRecordFieldsOffset) return Md5OfBuffer(nullptr, 0);
  const auto zeroed = [](const TOVDBFieldInfo& f) { return f.DataType == FIELD_BLOB || f.Hidden; };
  // With nothing to zero, the record is hashed where it lies, without a copy.
  if (!zeroBlobAndHidden || std::none_of(fields_.begin(), fields_.end(), zeroed))
    return Md5OfBuffer(record + kRecordFieldsOffset, static_cast<size_t>(size - kRecordFieldsOffset));
  // The zeroing works on a copy, so the caller's record keeps its bytes. The copy starts at record
  // byte 25, hence the shifted offsets below.
  std::vector<uint8_t> copy(record + kRecordFieldsOffset, record + size);
  for (const TOVDBFieldInfo& f : fields_) {
    if (!zeroed(f)) continue;
    const int32_t from = f.Offset - kRecordFieldsOffset;
    // Offset 30 with StoredSize 8 gives bytes 5 up to but not including 14 of the copy: the null
    // byte and the value. The clipping keeps a wrong offset, which a repair open lets through,
    // from writing outside the copy.
    const int32_t to = std::min<int32_t>(from + 1 + f.StoredSize, size - kRecordFieldsOffset);
    if (from >= 0 && from < to) std::fill(copy.begin() + from, copy.begin() + to, 0);
  }
  return Md5OfBuffer(copy.data(), copy.size());
}

// Gives the records the hash RecordHash returns with zeroBlobAndHidden false, but hands the whole
// batch to the digest code at once.
void TOVDBDataFile::SettleUnits(TOVDBBuffer* const* units, size_t count) {
  const int32_t size = header_.RecordSize;
  const size_t length = size > kRecordFieldsOffset ? static_cast<size_t>(size - kRecordFieldsOffset) : 0;
  // The cache settles its units before more than a batch wait.
  if (count > kSettleBatch) RaiseBuffersCorrupt();
  const uint8_t* fields[kSettleBatch] = {};
  TOVDBDigest digests[kSettleBatch];
  for (size_t k = 0; k < count; ++k) {
    // A buffer shorter than the present record size would be read past its end. All buffers are
    // tested before the first hash is written, so a raise leaves them unchanged.
    if (units[k]->DataSize() < size) RaiseBuffersCorrupt();
    fields[k] = units[k]->Data() + kRecordFieldsOffset;
  }
  Md5OfBuffers(fields, length, count, digests);
  for (size_t k = 0; k < count; ++k) std::memcpy(units[k]->Data() + kRecordHashOffset, digests[k].data(), 16);
}

// ---- Locks ----
// Record n at RecordLockTop - n; the table range is the MaxTableRecords bytes
// just below RecordLockTop, so it meets every record byte; semaphore n just
// below the table range.

bool TOVDBDataFile::LockRecordByte(int32_t n) { return LockRange(true, 1, RecordLockTop - n); }
bool TOVDBDataFile::UnlockRecordByte(int32_t n) { return LockRange(false, 1, RecordLockTop - n); }
bool TOVDBDataFile::LockRecordBytes(int32_t first, int32_t last) {
  // Higher record numbers lie at lower offsets, so the run starts at the last record: 5 to 8 takes
  // four bytes from RecordLockTop - 8 to RecordLockTop - 5. The length is computed in 64 bits, so
  // a wide range does not overflow. An empty range returns false without locking.
  return first <= last && LockByteRun(int64_t{last} - first + 1, RecordLockTop - last);
}
bool TOVDBDataFile::UnlockRecordBytes(int32_t first, int32_t last) {
  return first <= last && UnlockByteRun(int64_t{last} - first + 1, RecordLockTop - last);
}
bool TOVDBDataFile::LockTableRange() { return LockRange(true, MaxTableRecords64, RecordLockTop - MaxTableRecords64); }
bool TOVDBDataFile::UnlockTableRange() {
  return LockRange(false, MaxTableRecords64, RecordLockTop - MaxTableRecords64);
}
bool TOVDBDataFile::LockSemaphoreByte(int32_t n) { return LockRange(true, 1, SemaphoreLockTop - n); }
bool TOVDBDataFile::UnlockSemaphoreByte(int32_t n) { return LockRange(false, 1, SemaphoreLockTop - n); }

// ---- Checks ----

// What a check found so far, and what it does with each finding.
struct TOVDBDataFile::TCheckFindings {
  const TOVDBDataFile& File;
  TCheckMode Mode;
  TOVDBFileCursor* Log;
  bool Clean = true;

  bool Repair() const { return Mode == TCheckMode::Repair; }
  bool Verifying() const { return Mode == TCheckMode::Verify; }
  // ", error fixed" when repairing.
  std::string Fixed() const { return Repair() ? ", error fixed" : ""; }
  // When verifying, the raise leaves the check at once, so code after a Note does not run in that
  // mode. The log may be null, in which case a finding still clears Clean.
  void Note(const std::string& line) {
    Clean = false;
    if (Verifying()) File.Raise(OVDB_HEADERCORRUPT);
    if (Log) Log->LogLine(line);
  }
};

namespace {
const std::string kInTableHeader = " in table header";
}  // namespace

void TOVDBDataFile::VerifyHeader() {
  // The locale is tested first because it has an error of its own; as a finding it would raise
  // OVDB_HEADERCORRUPT. Check therefore leaves it out when verifying.
  if (header_.LocaleID != 0 && !IsInstalledLocale(header_.LocaleID)) Raise(OVDB_CANNOTLOADLDDRV);
  Check(TCheckMode::Verify, nullptr);
}

bool TOVDBDataFile::CheckHeader(TOVDBFileCursor* cursor, bool reportOnly) {
  // The result tells whether anything was found, so a repair that fixed all its findings still
  // returns false.
  return Check(reportOnly ? TCheckMode::Report : TCheckMode::Repair, cursor);
}

bool TOVDBDataFile::Check(TCheckMode mode, TOVDBFileCursor* log) {
  TCheckFindings findings{*this, mode, log};
  // CheckColumns is the argument and so runs first. The geometry is then judged by the columns as
  // checked, with their corrected sizes and offsets.
  CheckGeometry(findings, CheckColumns(findings));
  if (!findings.Verifying()) {
    // The open refuses a locale that is not installed (VerifyHeader).
    if (header_.LocaleID != 0 && !IsInstalledLocale(header_.LocaleID)) {
      findings.Note("Invalid locale " + std::to_string(header_.LocaleID) + kInTableHeader + findings.Fixed());
      if (findings.Repair()) header_.LocaleID = 0;
    }
    const auto blobs = std::count_if(fields_.begin(), fields_.end(),
                                     [](const TOVDBFieldInfo& f) { return f.DataType == FIELD_BLOB; });
    if (header_.BlobFieldCount != blobs) {
      findings.Note("Invalid BLOB field count" + kInTableHeader + findings.Fixed());
      if (findings.Repair()) header_.BlobFieldCount = static_cast<int16_t>(blobs);
    }
  }
  // A repair does this even without findings. The chain is dropped, so AllocateRecord appends
  // until records are linked again, and both the header and the descriptions are marked for
  // writing.
  if (findings.Repair()) {
    header_.Version = kTableVersion;
    header_.NextFreeRecord = 0;
    header_.HeaderChanged = 1;
    descriptorsChanged_ = true;
  }
  return findings.Clean;
}

int32_t TOVDBDataFile::CheckColumns(TCheckFindings& findings) {
  const bool repair = findings.Repair();
  if (repair) NewFieldsStamp();
  const std::string fixed = findings.Fixed();
  const std::string& tail = kInTableHeader;
  auto finding = [&](const std::string& line) { findings.Note(line); };

  // Where the next column must begin. Columns follow one another without gaps from byte 25.
  int32_t running = kRecordFieldsOffset;
  for (size_t j = 1; j <= fields_.size(); ++j) {
    TOVDBFieldInfo& stored = fields_[j - 1];
    TOVDBFieldInfo f = stored;  // the checks run on a copy; a repair writes it back
    // The derived sizes are set anew on the copy before the running offset is built on them.
    SetFieldPhysicalSize(f);
    SetFieldPhysicalScale(f);
    // The name as stored, whatever its length byte says (the record holds
    // up to 255 characters from offset 3).
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&stored) + offsetof(TOVDBFieldDescriptor, Name);
    const std::string name(reinterpret_cast<const char*>(raw + 1), raw[0]);
    const std::string upper = platform::UpperCp1252(name);
    const std::string number = std::to_string(stored.FieldNumber);
    std::string newName = name;
    // The blank test must come first: the other branch looks at the first character, which an
    // empty name does not have.
    if (TrimBlanks(name).empty()) {
      finding("Invalid field name (blank) for field # " + number + tail + fixed);
      newName = "Repaired_Fld" + number;
    } else {
      if (!IsIdentStartChar(upper[0])) {
        finding("Invalid field name (first character) for field " + name + tail + fixed);
        newName = ("_" + newName).substr(0, 60);
      }
      if (name.size() > 60) {
        finding("Invalid field name (too long) for field " + name + tail + fixed);
        newName = newName.substr(0, 60);
      }
      const std::string trimmed(TrimBlanks(upper));
      // Blanks around the name and case are ignored. A repair writes columns back as it goes, so
      // of two equal names the first gets its number in front and the second then no longer
      // matches. A report names both. The break keeps it to one finding per column.
      for (size_t k = 1; k <= fields_.size(); ++k) {
        if (k == j || !platform::SameTextCp1252(std::string(TrimBlanks(FieldName(fields_[k - 1]))), trimmed)) continue;
        finding("Invalid field name (duplicate) for field " + name + tail + fixed);
        newName = (number + newName).substr(0, 60);
        break;
      }
    }
    SetShortText(f.Name, 60, newName);
    // A column without a type cannot be restored from anything in the header, so even a repair
    // just notes it.
    if (f.DataType == 0)
      finding("Invalid field data type (Unknown) for field " + name + tail + (repair ? ", error cannot be fixed" : ""));
    // A wide column of size 300 is cut to 256, while the same size in another sized column stays.
    const uint16_t limit = f.SubType == SUBTYPE_WIDE ? 256 : 512;
    const std::string lengthLine = "Invalid field length for field " + name + tail;
    if (IsSizedType(f.DataType) && f.Size > limit) {
      finding(lengthLine + " (" + std::to_string(f.Size) + (repair ? "), error fixed" : ")"));
      f.Size = limit;
      SetFieldPhysicalSize(f);
    } else if (IsSizedType(f.DataType) && f.Size == 0) {
      // A length of 0 does not stop a table from opening; it appears in a report or a repair and
      // is left unchanged.
      if (!findings.Verifying()) finding(lengthLine + (repair ? " (0), error cannot be fixed" : " (0)"));
    } else if (!IsSizedType(f.DataType) && f.Size != 0) {
      finding(lengthLine + fixed);
      f.Size = 0;
      // The stored size depends on Size and is added to the running offset below, so it is worked
      // out again after the change.
      SetFieldPhysicalSize(f);
    }
    struct {
      uint8_t* text;
      const char* what;
    } bounds[] = {{f.DefaultValue, "default"}, {f.MinValue, "minimum"}, {f.MaxValue, "maximum"}};
    for (auto& b : bounds)
      if (!IsValidDefaultText(ShortText(b.text, 100), f.DataType)) {
        finding(std::string("Invalid ") + b.what + " value for field " + name + tail + fixed);
        SetShortText(b.text, 100, "");
      }
    if (f.DataType != FIELD_BCD && f.Decimals != 0) {
      finding("Invalid field decimals for field " + name + tail + fixed);
      f.Decimals = 0;
      SetFieldPhysicalScale(f);
    }
    // After a column at 25 with StoredSize 4, the next must be at 30. One wrong stored size
    // therefore shows up as offset findings in the columns behind it.
    if (f.Offset != running) {
      finding("Invalid field offset for field " + name + tail + fixed);
      f.Offset = static_cast<uint16_t>(running);
    }
    if (f.FieldNumber != j) {
      finding("Invalid field number for field " + name + tail + fixed);
      f.FieldNumber = static_cast<uint16_t>(j);
    }
    running += f.StoredSize + 1;
    // Written back inside the loop, so that the columns after this one are compared with its
    // repaired name.
    if (repair) stored = f;
  }
  return running;
}

void TOVDBDataFile::CheckGeometry(TCheckFindings& findings, int32_t columnsEnd) {
  const bool repair = findings.Repair();
  const std::string fixed = findings.Fixed();
  // The same rounding as in SetDescriptors: columns ending at 51 need records of 56 bytes. The
  // length from the columns, not the one in the header, is used for the division below.
  const int32_t recordSize = RoundUp8(columnsEnd);
  if (header_.RecordSize != recordSize) {
    findings.Note("Invalid physical record length" + kInTableHeader + fixed);
    if (repair) header_.RecordSize = static_cast<uint16_t>(std::min(recordSize, kMaxRecordSize));
  }
  const int64_t area = FirstBufferOffset();
  const int64_t size = GetFileSize();
  // A file that ends before its first record has nothing to divide, and a record size of 0 would
  // divide by zero.
  if (size < area || recordSize <= 0) return;
  const int64_t rest = size - area;
  // One column puts the first record at 1280. A file of 1390 bytes with records of 32 leaves 110
  // bytes: three records and 14 bytes over. A repair then aims its empty write at 1376, the end of
  // the last whole record.
  const int64_t partial = rest % recordSize;
  if (partial != 0) {
    findings.Note("Physical records not aligned on even record size boundaries" + fixed);
    if (repair) {
      WriteAt(size - partial, nullptr, 0);
      FlushToOSIfForced();
    }
  }
  // The division drops the partial record by itself, so the example gives 3 records and a
  // NextRecordNumber of 4.
  const int64_t records = rest / recordSize;
  if (header_.NextRecordNumber != records + 1) {
    findings.Note("Physical record count not correct" + fixed);
    if (repair) header_.NextRecordNumber = static_cast<int32_t>(records + 1);
  }
  // 0 passes as the empty chain. A head beyond the last whole record would send AllocateRecord
  // outside the file.
  if (header_.NextFreeRecord < 0 || header_.NextFreeRecord > records) {
    findings.Note("Invalid next free record pointer" + fixed);
    if (repair) header_.NextFreeRecord = 0;
  }
}

}  // namespace ov::dbengine
