// The index file: header, index descriptions, page geometry, the free page
// chain, index definitions and the header checks.
#include "dbengine/core/storage/index_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/text.h"

namespace ov::dbengine {
namespace {

// The name as stored, whatever its length byte says: up to 255 characters
// from byte 1 of the description.
std::string RawIndexName(const TOVDBIndexDescriptor& d) {
  // Byte 0 is the length and may exceed the 60 characters a name has room for. IndexName would
  // hide that by its limit, so Check reads names this way to find those that are too long.
  const auto* raw = reinterpret_cast<const char*>(&d);
  return std::string(raw + 1, static_cast<uint8_t>(raw[0]));
}

// Names are compared in this form, so blanks around them and upper or lower case make no
// difference.
std::string NameKey(std::string_view name) { return platform::UpperCp1252(TrimBlanks(name)); }

bool IsTextColumn(const TOVDBFieldDescriptor& f) {
  return f.DataType == FIELD_STRING || (f.DataType == FIELD_BLOB && f.SubType == SUBTYPE_MEMO);
}

}  // namespace

std::string IndexName(const TOVDBIndexDescriptor& d) { return ShortText(d.Name, 60); }

void SetIndexName(TOVDBIndexDescriptor& d, std::string_view name) { SetShortText(d.Name, 60, name); }

TOVDBIndexDescriptor DefaultPrimaryIndex() {
  TOVDBIndexDescriptor d{};
  // The length must equal what ComputedKeyLength gives for the record ID field, since Open and
  // Check compare the two. A unique index has no record ID added on top.
  d.KeyLength = 5;
  d.Unique = 1;
  d.KeyFieldCount = 1;
  d.KeyFields[0] = kRecordIdField;
  return d;
}

TOVDBIndexDescriptor DefaultTextIndex() {
  TOVDBIndexDescriptor d{};
  SetIndexName(d, kTextIndexName);
  // Check compares the name, key length, compression and statistics flag with these same values,
  // so a change here needs the same change there.
  d.KeyLength = kTextIndexKeyLength;
  d.Compression = kCompressFull;
  d.NoKeyStatistics = 1;
  return d;
}

// ---- Life ----

TOVDBIndexFile::TOVDBIndexFile(TOVDBFileTable* table) : TOVDBBufferedFile(table) { NewDescriptorStamp(); }

void TOVDBIndexFile::NewDescriptorStamp() {
  // The counter is shared by all index files, so a stamp taken by one file is not given out again
  // to another, and a reopened file gets a new one. Relaxed order is enough because only the
  // number's uniqueness counts. The first stamp is 1.
  static std::atomic<uint64_t> next{0};
  descriptorStamp_ = next.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Buffers are pages built on a reference to this object, so they are dropped while it is still
// complete.
TOVDBIndexFile::~TOVDBIndexFile() { DropAllBuffers(); }

void TOVDBIndexFile::Open() {
  try {
    // The page size is set before the call and every size below depends on it, so it is checked
    // before the file is touched.
    if (PageSize < kMinIndexPageSize || PageSize > kMaxIndexPageSize) Raise(OVDB_HEADERCORRUPT);
    TOVDBBufferedFile::Open();
    header_ = {};
    descriptors_ = {};
    descriptorsChanged_ = false;
    // The header comes first because its index count tells ReadDescriptors which descriptions to
    // take. A failure at any of these steps closes the file before the error goes on.
    ReadHeader();
    CheckOpenedHeader();
    ReadDescriptors();
    // A repair has to open files with bad descriptions in order to mend them, so these checks are
    // left out for it and Check does the work later.
    if (!RepairOpen) {
      // The sizes every page and key buffer is laid out by.
      const int32_t third = (PageSize - 13) / 3;
      for (int i = 0; i < kIndexCount; ++i) {
        if (i > header_.SecondaryIndexCount && i != kTextIndex) continue;
        const TOVDBIndexDescriptor& d = descriptors_[static_cast<size_t>(i)];
        // Keys of an index that is not unique carry the record ID as well, so its stored key
        // length is larger by that size.
        const int32_t id = d.Unique ? 0 : kRecordIdKeySize;
        if (d.KeyFieldCount > kMaxKeyFields || d.Compression > kCompressFull ||
            d.KeyLength > std::min(kMaxKeyLength, third) + id)
          Raise(OVDB_HEADERCORRUPT);
        // The columns can be looked up only with a data file attached; without one just the upper
        // limits above are checked.
        if (DataFile && i != kTextIndex && d.KeyFieldCount > 0 && ComputedKeyLength(d) + id != d.KeyLength)
          Raise(OVDB_HEADERCORRUPT);
      }
    }
    ResetCache();
  } catch (...) {
    Close();
    throw;
  }
}

void TOVDBIndexFile::CheckOpenedHeader() {
  TOVDBEngineManager& engine = Engine();
  // A version below 7 is reported as an old table, and any other mismatch as a bad signature. Both
  // also stop a repair.
  if (header_.Version != kTableVersion) Raise(header_.Version < 7 ? OVDB_OLDVERSION : OVDB_BADSIGNATURE);
  // Either the engine's own signature or the default one is accepted.
  if (std::memcmp(header_.SignatureDigest, engine.SignatureDigest().data(), 16) != 0 &&
      std::memcmp(header_.SignatureDigest, TOVDBEngineManager::DefaultSignatureDigest().data(), 16) != 0)
    Raise(OVDB_BADSIGNATURE);
  if (header_.SecondaryIndexCount > kMaxSecondaryIndexes || header_.NextPageNumber < 1) Raise(OVDB_HEADERCORRUPT);
  // Check can reset a bad free page pointer to 0, so a repair is let through here.
  if (!RepairOpen && !ValidPagePointer(header_.FirstFreePage)) Raise(OVDB_HEADERCORRUPT);
}

void TOVDBIndexFile::Close() {
  // The new stamp tells the descriptions cleared here apart from those that were in use while the
  // file was open.
  NewDescriptorStamp();
  descriptors_ = {};
  TOVDBBufferedFile::Close();
}

void TOVDBIndexFile::CreateFile() {
  if (PageSize < kMinIndexPageSize || PageSize > kMaxIndexPageSize) Raise(OVDB_INDEXLIMIT);
  TOVDBBufferedFile::CreateFile();
  header_ = {};
  NewDescriptorStamp();
  descriptors_ = {};
  header_.Version = kTableVersion;
  std::memcpy(header_.SignatureDigest, Engine().SignatureDigest().data(), 16);
  // Page numbers start at 1 because 0 stands for no page; a next number of 1 therefore means the
  // file has no pages yet.
  header_.NextPageNumber = 1;
  // The header and descriptions are only marked here; WriteHeader and WriteDescriptors put them
  // into the file.
  header_.HeaderChanged = 1;
  descriptorsChanged_ = true;
}

// ---- Geometry ----

std::unique_ptr<TOVDBBuffer> TOVDBIndexFile::NewBuffer() { return std::make_unique<TOVDBPage>(*this); }

void TOVDBIndexFile::RaiseBuffersCorrupt() { Raise(OVDB_INDEXCORRUPT); }

void TOVDBIndexFile::CheckCanGrow() {
  // Must pass before IncBufferCount, which adds 1 without a check and would overflow at the
  // largest 32-bit number. The file size is tested with the new page included.
  if (header_.NextPageNumber == std::numeric_limits<int32_t>::max() || FileSizeFor() + PageSize > MaxTableFileSize)
    Raise(OVDB_TABLEFULL);
}

void TOVDBIndexFile::IncBufferCount() {
  ++header_.NextPageNumber;
  header_.HeaderChanged = 1;
}

int32_t TOVDBIndexFile::MaxBuffers() {
  const TOVDBEngineSettings& s = Engine().Settings;
  return BufferLimit(s.MaxTableIndexBufferSize, s.MaxTableIndexBufferCount, BufferDataSize());
}

bool TOVDBIndexFile::ValidPagePointer(int32_t p) const {
  // With NextPageNumber 5 the pointers 0 to 4 are valid; with 1 only 0 is, since no page exists.
  return p == 0 || (header_.NextPageNumber > 1 && p > 0 && p <= header_.NextPageNumber - 1);
}

// ---- Header ----

int32_t TOVDBIndexFile::ReadArea(int64_t offset, void* area, int32_t size) {
  const int32_t got = ReadAt(offset, area, size, RepairOpen);
  const bool encrypted = Table() && Table()->IsEncrypted();
  if (encrypted) Table()->Decrypt(area, size);
  // A cipher block cut in two holds nothing that can be read.
  const int32_t whole = encrypted ? got - got % 8 : got;
  // Clearing comes after decryption, which ran over the full area and left meaningless bytes where
  // the file gave none. An encrypted read of 21 bytes keeps 16 and zeroes the rest.
  std::memset(static_cast<uint8_t*>(area) + whole, 0, static_cast<size_t>(size - whole));
  return whole;
}

void TOVDBIndexFile::ReadHeader() {
  // Without the index count nothing of the file can be told apart.
  if (ReadArea(0, &header_, kTableHeaderSize) < kRepairHeaderMinimum) Raise(OVDB_READERR);
  // The flag is part of the header structure, so it is reset after loading: memory and file now
  // agree.
  header_.HeaderChanged = 0;
}

bool TOVDBIndexFile::ReadHeaderChanged() {
  // The header in memory is replaced by the one in the file, so header changes not yet written are
  // lost by this call. Any difference in the count, up or down, is taken as a change.
  const int32_t before = header_.ChangeCount;
  ReadHeader();
  return header_.ChangeCount != before;
}

bool TOVDBIndexFile::WriteHeader(bool force) {
  if (!force && !header_.HeaderChanged) return false;
  // The count is raised with each write, which is how ReadHeaderChanged notices it elsewhere.
  ++header_.ChangeCount;
  header_.HeaderChanged = 0;
  // Encryption works in place, so it is done on a copy and header_ stays readable.
  TOVDBIndexHeader image = header_;
  if (Table() && Table()->IsEncrypted()) Table()->Encrypt(&image, kTableHeaderSize);
  WriteAt(0, &image, kTableHeaderSize);
  if (Table()) Table()->MarkWritten();
  return true;
}

void TOVDBIndexFile::MarkHeaderChanged() {
  // The count goes up without a write, and WriteHeader raises it once more: a count of 7 becomes 8
  // here and 9 in the file.
  ++header_.ChangeCount;
  header_.HeaderChanged = 1;
  if (Table()) Table()->MarkWritten();
}

void TOVDBIndexFile::EmptyFile() {
  TOVDBBufferedFile::EmptyFile();
  // Only the header's counters and page pointers are reset. The index count and the descriptions
  // stay, so the emptied file still has the same indexes, each without a tree.
  header_.ChangeCount = 0;
  header_.Version = kTableVersion;
  header_.NextPageNumber = 1;
  header_.FirstFreePage = 0;
  for (int i = 0; i < kIndexCount; ++i) header_.RootPages[i] = header_.DataRootPages[i] = 0;
  header_.HeaderChanged = 1;
}

bool TOVDBIndexFile::ReadRemoteHeader(const uint8_t* reply, size_t size) {
  if (size < static_cast<size_t>(kTableHeaderSize)) return false;
  TOVDBIndexHeader h;
  std::memcpy(&h, reply, kTableHeaderSize);
  // The count is limited before it is used for the size check and the copy, so it cannot lead past
  // the array of descriptions.
  const int count = std::min<int>(h.SecondaryIndexCount, kMaxSecondaryIndexes);
  // Besides the secondary indexes the reply holds the primary and the text index: a count of 3
  // needs 5 descriptions, or 3,840 bytes. Both size checks come before any member is changed, so a
  // false result leaves the old state in place.
  if (size < static_cast<size_t>(kTableHeaderSize) + static_cast<size_t>(count + 2) * 768) return false;
  header_ = h;
  header_.SecondaryIndexCount = static_cast<uint8_t>(count);
  header_.HeaderChanged = 0;
  NewDescriptorStamp();
  descriptors_ = {};
  const uint8_t* at = reply + kTableHeaderSize;
  for (int i = 0; i <= count; ++i, at += 768) std::memcpy(&descriptors_[static_cast<size_t>(i)], at, 768);
  // In the reply the text index follows directly after the last secondary index, while in memory
  // and in the file it has its own fixed slot.
  std::memcpy(&descriptors_[kTextIndex], at, 768);
  CountTextIndexFields(descriptors_[kTextIndex]);
  descriptorsChanged_ = false;
  return true;
}

void TOVDBIndexFile::SetRootPage(int i, int32_t page) {
  // An index number out of range is ignored without an error; the page number itself is not
  // checked.
  if (i < 0 || i >= kIndexCount) return;
  header_.RootPages[i] = page;
  header_.HeaderChanged = 1;
}

int32_t TOVDBIndexFile::GetDataRootPage(int i) const {
  return i >= 0 && i < kIndexCount ? header_.DataRootPages[i] : 0;
}

void TOVDBIndexFile::SetDataRootPage(int i, int32_t page) {
  if (i < 0 || i >= kIndexCount) return;
  header_.DataRootPages[i] = page;
  header_.HeaderChanged = 1;
}

int32_t TOVDBIndexFile::FirstFreeOrNextPage() const {
  // Names the page that would be handed out next, the head of the free chain or else a new one,
  // without taking it.
  return header_.FirstFreePage != 0 ? header_.FirstFreePage : header_.NextPageNumber;
}

void TOVDBIndexFile::SetFirstFreePage(int32_t page) {
  header_.FirstFreePage = page;
  header_.HeaderChanged = 1;
}

void TOVDBIndexFile::SetSecondaryIndexCount(int n) {
  // The clamp keeps a negative or too large number from wrapping when it is cut down to one byte.
  header_.SecondaryIndexCount = static_cast<uint8_t>(std::clamp(n, 0, kMaxSecondaryIndexes));
  header_.HeaderChanged = 1;
}

// ---- Descriptions ----

// Tables made before the text index kept its count hold 0 beside a list
// that a zero ends: the count is the list's length.
void TOVDBIndexFile::CountTextIndexFields(TOVDBIndexDescriptor& d) {
  // A count that is already set is kept. With a count of 0, the fields 3, 7, 0 give 2, and a full
  // list without a zero gives kMaxKeyFields.
  if (d.KeyFieldCount != 0) return;
  int n = 0;
  while (n < kMaxKeyFields && d.KeyFields[n] != 0) ++n;
  d.KeyFieldCount = static_cast<uint8_t>(n);
}

void TOVDBIndexFile::ReadDescriptors() {
  std::vector<uint8_t> area(kIndexDescriptorsSize);
  ReadArea(kIndexDescriptorsOffset, area.data(), kIndexDescriptorsSize);
  NewDescriptorStamp();
  descriptors_ = {};
  const int count = std::min<int>(header_.SecondaryIndexCount, kMaxSecondaryIndexes);
  for (int i = 0; i < kIndexCount; ++i) {
    // Slots past the count may hold leftovers, so they stay zeroed in memory. The text index is
    // read whatever the count is.
    if (i > count && i != kTextIndex) continue;
    TOVDBIndexDescriptor& d = descriptors_[static_cast<size_t>(i)];
    std::memcpy(&d, area.data() + static_cast<size_t>(i) * 768, 768);
    // The mark tells Check's repair which indexes to delete, so a stored value must not carry
    // over.
    d.RemoveIndex = 0;
  }
  CountTextIndexFields(descriptors_[kTextIndex]);
  descriptorsChanged_ = false;
}

bool TOVDBIndexFile::WriteDescriptors(bool force) {
  if (!force && !descriptorsChanged_) return false;
  // The whole area is written each time, with unused slots as zeros, so a deleted index leaves no
  // description behind.
  std::vector<uint8_t> area(kIndexDescriptorsSize, 0);
  for (int i = 0; i < kIndexCount; ++i) {
    // The count used here is stored by WriteHeader, not by this method. After indexes are added or
    // deleted both writes are needed, or the next ReadDescriptors takes the wrong number of slots.
    if (i > header_.SecondaryIndexCount && i != kTextIndex) continue;
    TOVDBIndexDescriptor d = descriptors_[static_cast<size_t>(i)];
    d.RemoveIndex = 0;
    std::memcpy(area.data() + static_cast<size_t>(i) * 768, &d, 768);
  }
  if (Table() && Table()->IsEncrypted()) Table()->Encrypt(area.data(), kIndexDescriptorsSize);
  WriteAt(kIndexDescriptorsOffset, area.data(), kIndexDescriptorsSize);
  FlushToOSIfForced();
  if (Table()) Table()->MarkWritten();
  descriptorsChanged_ = false;
  return true;
}


bool TOVDBIndexFile::IndexExists(std::string_view name) const {
  const std::string key = NameKey(name);
  // Slot 0 is searched too, and the primary index has an empty name, so a blank name is found
  // there.
  for (int i = 0; i <= header_.SecondaryIndexCount && i < kIndexCount; ++i)
    if (NameKey(IndexName(descriptors_[static_cast<size_t>(i)])) == key) return true;
  return false;
}

bool TOVDBIndexFile::PrimaryIsDefault() const { return descriptors_[0].KeyFields[0] == kRecordIdField; }

const TOVDBFieldDescriptor* TOVDBIndexFile::KeyColumn(int16_t fieldNumber) const {
  if (!DataFile || fieldNumber == 0) return nullptr;
  // These two special numbers are looked up by position and ordinary columns by field number.
  // Other negative numbers, 0 and a missing data file give null.
  if (fieldNumber == kRecordIdField || fieldNumber == kRecordHashField) return DataFile->FieldByPosition(fieldNumber);
  return fieldNumber > 0 ? DataFile->FieldByNumber(fieldNumber) : nullptr;
}

int32_t TOVDBIndexFile::ComputedKeyLength(const TOVDBIndexDescriptor& d) const {
  int32_t length = 0;
  for (int j = 0; j < std::min<int>(d.KeyFieldCount, kMaxKeyFields); ++j) {
    const TOVDBFieldDescriptor* column = KeyColumn(d.KeyFields[j]);
    if (!column) return -1;
    // Each field takes one byte more than its key size: fields of 4 and 20 bytes give 5 + 21 = 26.
    // The record ID of an index that is not unique is left for the caller to add. A column that
    // cannot be found makes the result -1, and no fields make it 0.
    length += FieldKeySize(*column) + 1;
  }
  return length;
}

void TOVDBIndexFile::RaiseIndexError(uint16_t code, std::string_view index, std::string_view field) const {
  TOVDBErrorContext context;
  context.TableName = GetName();
  context.IndexName = std::string(index);
  context.FieldName = std::string(field);
  Engine().RaiseError(code, context);
}

void TOVDBIndexFile::CheckKeyFields(const TOVDBIndexDescriptor& d, std::string_view name) const {
  if (d.KeyFieldCount > kMaxKeyFields) Raise(OVDB_INDEXLIMIT);
  for (int j = 0; j < d.KeyFieldCount; ++j) {
    const TOVDBFieldDescriptor* column = KeyColumn(d.KeyFields[j]);
    // Only columns that can be found are tested, so without a data file the types are not checked
    // here.
    if (column && column->DataType == FIELD_BLOB) RaiseIndexError(OVDB_SEARCHCOLREQD, name, ShortText(column->Name, 60));
  }
}

void TOVDBIndexFile::AddPrimaryIndex(const TOVDBIndexDescriptor& d) {
  const TOVDBIndexDescriptor& current = descriptors_[0];
  // A primary index may be set when there is none or only the default one on the record ID.
  // Another one must first be taken away with DeleteIndex.
  if (current.KeyFieldCount > 0 && current.KeyFields[0] != 0 && !PrimaryIsDefault()) Raise(OVDB_PRIMARYKEYREDEFINE);
  CheckKeyFields(d, "Primary");
  NewDescriptorStamp();
  TOVDBIndexDescriptor& p = descriptors_[0];
  // The key length is taken over from the caller as it is, while the name and uniqueness are
  // forced to what Check demands of a primary index.
  p = d;
  SetIndexName(p, "");
  p.Unique = 1;
  p.RemoveIndex = 0;
  header_.RootPages[0] = 0;
  header_.DataRootPages[0] = 0;
  header_.HeaderChanged = 1;
  descriptorsChanged_ = true;
}

void TOVDBIndexFile::AddIndex(const TOVDBIndexDescriptor& d) {
  const int count = header_.SecondaryIndexCount;
  // All checks come before the first change, so a refused index leaves the descriptions and the
  // header as they were.
  if (count >= kMaxSecondaryIndexes || d.KeyFieldCount > kMaxKeyFields) Raise(OVDB_INDEXLIMIT);
  const std::string name = IndexName(d);
  if (TrimBlanks(name).empty()) Raise(OVDB_INDEXNAMEREQUIRED);
  // The test for an empty name has to come first, because this one reads the first character. It
  // looks at the name untrimmed.
  if (!IsIdentStartChar(name[0])) RaiseIndexError(OVDB_INVALIDINDEXNAME, name);
  for (int i = 1; i <= count; ++i)
    if (NameKey(IndexName(descriptors_[static_cast<size_t>(i)])) == NameKey(name))
      RaiseIndexError(OVDB_INDEXEXISTS, name);
  CheckKeyFields(d, name);
  // Secondary indexes fill slots 1 to count without gaps: with 2 present the new one goes into
  // slot 3. It starts with no tree.
  const int n = count + 1;
  NewDescriptorStamp();
  descriptors_[static_cast<size_t>(n)] = d;
  descriptors_[static_cast<size_t>(n)].RemoveIndex = 0;
  header_.RootPages[n] = 0;
  header_.DataRootPages[n] = 0;
  header_.SecondaryIndexCount = static_cast<uint8_t>(n);
  header_.HeaderChanged = 1;
  descriptorsChanged_ = true;
}

void TOVDBIndexFile::SetIndexDescriptor(int i, const TOVDBIndexDescriptor& d) {
  if (i < 0 || i >= kIndexCount) return;
  NewDescriptorStamp();
  TOVDBIndexDescriptor& t = descriptors_[static_cast<size_t>(i)];
  // The slot is cleared and then filled field by field, so RemoveIndex and whatever is not copied
  // end up as 0.
  t = {};
  std::memcpy(t.Name, d.Name, sizeof t.Name);
  t.KeyLength = d.KeyLength;
  t.Descending = d.Descending;
  t.CaseInsensitive = d.CaseInsensitive;
  t.Unique = d.Unique;
  t.Compression = d.Compression;
  t.NoKeyStatistics = d.NoKeyStatistics;
  t.KeyFieldCount = d.KeyFieldCount;
  std::memcpy(t.KeyFields, d.KeyFields, sizeof t.KeyFields);
  std::memcpy(t.DescendingFields, d.DescendingFields, sizeof t.DescendingFields);
  // The old tree was built for the earlier definition and must not be read with the new one, so
  // the root is dropped.
  header_.RootPages[i] = 0;
  header_.HeaderChanged = 1;
  descriptorsChanged_ = true;
}

void TOVDBIndexFile::UpdateIndexDescriptor(int i, const TOVDBIndexDescriptor& d) {
  if (i < 0 || i >= kIndexCount) return;
  NewDescriptorStamp();
  TOVDBIndexDescriptor& t = descriptors_[static_cast<size_t>(i)];
  // Unlike SetIndexDescriptor this keeps the tree and leaves key length, compression and
  // uniqueness alone, so it fits only changes after which the stored keys still hold, such as a
  // new name.
  std::memcpy(t.Name, d.Name, sizeof t.Name);
  t.KeyFieldCount = d.KeyFieldCount;
  std::memcpy(t.KeyFields, d.KeyFields, sizeof t.KeyFields);
  std::memcpy(t.DescendingFields, d.DescendingFields, sizeof t.DescendingFields);
  descriptorsChanged_ = true;
}

void TOVDBIndexFile::DeleteIndex(int i, bool remove) {
  if (i < 0 || i >= kIndexCount) return;
  NewDescriptorStamp();
  const int count = header_.SecondaryIndexCount;
  if (remove && i >= 1 && i <= count) {
    // The later indexes move down with their page pointers. Deleting 2 of 4 moves 3 to 2 and 4 to
    // 3, clears slot 4 and leaves a count of 3, so index numbers held by a caller above the
    // deleted one no longer fit.
    for (int k = i; k < count; ++k) {
      descriptors_[static_cast<size_t>(k)] = descriptors_[static_cast<size_t>(k + 1)];
      header_.RootPages[k] = header_.RootPages[k + 1];
      header_.DataRootPages[k] = header_.DataRootPages[k + 1];
    }
    descriptors_[static_cast<size_t>(count)] = {};
    header_.RootPages[count] = 0;
    header_.DataRootPages[count] = 0;
    header_.SecondaryIndexCount = static_cast<uint8_t>(count - 1);
  } else {
    // Without removal, and for the primary and text index, the slot stays and the index loses its
    // root page.
    header_.RootPages[i] = 0;
  }
  // A table is not left without a primary index: the description goes back to the record ID
  // default.
  if (i == kPrimaryIndex) descriptors_[0] = DefaultPrimaryIndex();
  header_.HeaderChanged = 1;
  descriptorsChanged_ = true;
}

// ---- Checks ----

void TOVDBIndexFile::VerifyHeader() { Check(nullptr, false, true); }

bool TOVDBIndexFile::CheckHeader(TOVDBFileCursor* cursor, bool reportOnly) { return Check(cursor, !reportOnly, false); }

// The checks run on copies of the header and the descriptions, which take
// every fix; a repair keeps them. So a report lists the same findings that a
// repair fixes.
bool TOVDBIndexFile::Check(TOVDBFileCursor* log, bool repair, bool raise) {
  // Turns false with the first finding and stays so after a repair: the result tells whether the
  // header was in order beforehand, not whether it is now.
  bool clean = true;
  auto finding = [&](const std::string& line, const char* fix) {
    clean = false;
    // In raising mode the first finding ends the check, so neither the log nor the members are
    // touched.
    if (raise) Raise(OVDB_HEADERCORRUPT);
    if (log) log->LogLine(repair ? line + fix : line);
  };
  const char* fixed = ", error fixed";
  const char* fieldRemoved = ", error fixed and field removed from index";
  TOVDBIndexHeader h = header_;
  std::array<TOVDBIndexDescriptor, kIndexCount> desc = descriptors_;
  const int count = std::min<int>(h.SecondaryIndexCount, kMaxSecondaryIndexes);

  if (!ValidPagePointer(h.FirstFreePage)) {
    finding("Invalid free index page pointer", fixed);
    h.FirstFreePage = 0;
  }

  // Names are mended before the other checks, whose messages quote them.
  for (int i = 1; i <= count; ++i) {
    TOVDBIndexDescriptor& d = desc[static_cast<size_t>(i)];
    const std::string raw = RawIndexName(d);
    const std::string upper = NameKey(raw);
    std::string name = raw.substr(0, 60);
    if (upper.empty() || !IsIdentStartChar(upper[0])) {
      finding("Invalid index name for index " + upper, fixed);
      // An empty name becomes "_". The cut afterwards keeps a name that already had 60 characters
      // within the limit.
      name = ("_" + name).substr(0, 60);
    }
    if (upper.size() > 60) {
      finding("Invalid index name (too long) for index " + upper, fixed);
      name = name.substr(0, 60);
    }
    for (int k = 1; k <= count; ++k) {
      // Fixed names are stored as the loop goes on, so of two indexes named ABC the first becomes
      // _ABC and the second then finds no duplicate and keeps its name.
      if (k == i || NameKey(RawIndexName(desc[static_cast<size_t>(k)])) != upper) continue;
      finding("Duplicate index name for index " + upper, fixed);
      name = ("_" + name).substr(0, 60);
      break;
    }
    SetIndexName(d, name);
  }

  {
    TOVDBIndexDescriptor& p = desc[0];
    if (!RawIndexName(p).empty() || !p.Unique || p.KeyFieldCount == 0 || p.KeyFields[0] == 0) {
      finding("Invalid primary index definition", fixed);
      SetIndexName(p, "");
      p.Unique = 1;
      // The default replaces the index only if it has no first key field; otherwise its own fields
      // stay and just the name and uniqueness are set. This runs before the key length check
      // below, which depends on Unique.
      if (p.KeyFieldCount == 0 || p.KeyFields[0] == 0) p = DefaultPrimaryIndex();
    }
  }

  // The same limit as in Open: a page size of 4096 gives 4083 / 3 = 1361 bytes as the longest key
  // without the record ID.
  const int32_t third = (PageSize - 13) / 3;
  for (int i = 0; i < kIndexCount; ++i) {
    if (i > count && i != kTextIndex) continue;
    TOVDBIndexDescriptor& d = desc[static_cast<size_t>(i)];
    const bool text = i == kTextIndex;
    const std::string name = IndexName(d);
    if (text && (name != kTextIndexName || d.KeyLength != kTextIndexKeyLength || d.Compression != kCompressFull ||
                 d.NoKeyStatistics != 1 || d.KeyFieldCount > kMaxKeyFields)) {
      finding("Invalid index definition for index " + name, fixed);
      SetIndexName(d, kTextIndexName);
      d.KeyLength = kTextIndexKeyLength;
      d.Compression = kCompressFull;
      d.NoKeyStatistics = 1;
      // The other settings are simply set again, but the count is only capped, so that the listed
      // fields can still be checked one by one below.
      d.KeyFieldCount = static_cast<uint8_t>(std::min<int>(d.KeyFieldCount, kMaxKeyFields));
    }
    // The key fields that stand, in order. The text index may leave its
    // count 0 and end its list with a zero.
    int listed = std::min<int>(d.KeyFieldCount, kMaxKeyFields);
    // Remembered because such a count of 0 is valid and must not be reported further down as a
    // wrong field count.
    const bool zeroEnded = text && d.KeyFieldCount == 0;
    if (zeroEnded)
      while (listed < kMaxKeyFields && d.KeyFields[listed] != 0) ++listed;
    int kept = 0;
    int16_t fields[kMaxKeyFields] = {};
    uint8_t descending[kMaxKeyFields] = {};
    for (int j = 0; j < listed; ++j) {
      const int16_t f = d.KeyFields[j];
      const TOVDBFieldDescriptor* column = KeyColumn(f);
      // Blob columns pass here for the text index alone; the next test then lets through only
      // those that hold memo text.
      if (!column || (!text && column->DataType == FIELD_BLOB)) {
        finding("Invalid field number " + std::to_string(f) + " in index " + name, fieldRemoved);
        continue;
      }
      if (text && !IsTextColumn(*column)) {
        finding("Invalid field type " +
                    SqlTypeName(column->DataType, column->SubType, column->StoredSize, column->StoredScale) +
                    " in index " + name,
                fieldRemoved);
        continue;
      }
      fields[kept] = f;
      // The descending flag moves together with its field. If a text index lists 3, 9, 5 and
      // column 9 is gone, 3 and 5 move together and the rest of both lists is zeroed.
      descending[kept] = d.DescendingFields[j];
      ++kept;
    }
    std::memcpy(d.KeyFields, fields, sizeof fields);
    std::memcpy(d.DescendingFields, descending, sizeof descending);
    if (!text) {
      const int32_t length = ComputedKeyLength(d);
      const int32_t stored = d.KeyLength;
      // A length of -1, for a column that was not found, is shown as 0 in the message. The index
      // is only marked here, because deleting it now would shift the slots this loop is walking
      // through.
      if (length <= 0 || length > kMaxKeyLength || length > third) {
        finding("Invalid key size of " + std::to_string(std::max(length, 0)) + " for index " + name,
                ", error fixed and index removed");
        d.RemoveIndex = 1;
      } else if (const int32_t expected = length + (d.Unique ? 0 : kRecordIdKeySize); stored != expected) {
        finding("Invalid key size of " + std::to_string(stored) + " for index " + name, fixed);
        d.KeyLength = static_cast<uint16_t>(expected);
      }
    }
    if (!zeroEnded && kept != d.KeyFieldCount) {
      finding("Invalid key field count of " + std::to_string(d.KeyFieldCount) + " for index " + name, fixed);
      d.KeyFieldCount = static_cast<uint8_t>(kept);
    }
    if (!ValidPagePointer(h.RootPages[i])) {
      finding("Invalid root page pointer for index " + name, fixed);
      // 0 means that the index has no tree, so later reads do not follow a pointer to a page that
      // does not exist.
      h.RootPages[i] = 0;
    }
    if (!ValidPagePointer(h.DataRootPages[i])) {
      finding("Invalid data root page pointer for index " + name, fixed);
      h.DataRootPages[i] = 0;
    }
  }

  if (repair) {
    // The header has to be taken over before the deletions, since DeleteIndex moves the page
    // pointers and the count in header_ itself.
    header_ = h;
    NewDescriptorStamp();
    descriptors_ = desc;
    // Going from the highest slot down keeps the marks in place, as each deletion shifts only the
    // slots above it. A marked primary index is not removed but becomes the default one.
    for (int i = kIndexCount - 1; i >= 0; --i)
      if (descriptors_[static_cast<size_t>(i)].RemoveIndex) DeleteIndex(i, true);
    for (TOVDBIndexDescriptor& d : descriptors_) d.RemoveIndex = 0;
    header_.Version = kTableVersion;
    header_.HeaderChanged = 1;
    // The repair changes memory only; the file gets it with the next WriteHeader and
    // WriteDescriptors.
    descriptorsChanged_ = true;
  }
  return clean;
}

}  // namespace ov::dbengine
