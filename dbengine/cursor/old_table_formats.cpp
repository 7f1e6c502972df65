/*
 * Converts whole in-memory images of a table's data, index and BLOB files from format versions 0
 * to 5 into the latest layout. UpgradeDataImage goes first: it fills the TOVDBOldHeader that
 * UpgradeIndexImage and UpgradeBlobImage read for version, encryption and block size, and it
 * builds the data image whose BLOB references UpgradeBlobImage may rewrite. The converters return
 * 0 or a negated error code, and an output image counts only after 0. Progress and log lines go
 * through the callbacks of the report. The new images come out in plain form; EncryptUpgradedImage
 * enciphers one as a last, separate step.
 */
#include "dbengine/cursor/old_table_formats.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/storage/blob_file.h"
#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/number_utils.h"
#include "dbengine/core/text/sql_text.h"

namespace ov::dbengine {
namespace {

// Old fields lie at odd offsets, such as 9 and 13 in the data header, so values are copied out
// bytewise instead of read through a cast pointer, which could be misaligned. The byte order is
// the machine's own.
template <typename T>
T Get(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void Put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// 61 gives 68 / 8 * 8 = 64; a multiple of 8 stays as it is.
int32_t RoundUp8(int32_t n) { return (n + 7) / 8 * 8; }

// A length-prefixed old text of at most `most` characters.
std::string OldText(const uint8_t* p, int most) { return std::string(reinterpret_cast<const char*>(p + 1), std::min<int>(p[0], most)); }

// The cast to unsigned char matters: tolower is undefined for a negative char, which a letter
// beyond ASCII can be.
bool SameNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// Byte offset of an old BLOB block into its block number; false beyond `blocks`.
bool OffsetToBlock(int32_t offset, int32_t blockSize, int32_t blocks, int32_t& out) {
  // Offset 0 means no block and stays 0, so links and references that are unset pass every bound.
  if (offset == 0) {
    out = 0;
    return true;
  }
  if (offset < kOldBlobHeaderSize || blockSize <= 0) return false;
  // Blocks count from 1 behind the header: header size plus 2 * blockSize gives block 3. An offset
  // inside a block gives that block. A negative count of blocks switches the upper bound off.
  out = (offset - kOldBlobHeaderSize) / blockSize + 1;
  return blocks < 0 || out <= blocks;
}

std::string Upgraded(const TOVDBUpgradeReport& r) { return " upgraded to latest table version " + r.VersionText; }

// Keeps in Last the percentage reported, which StepEnd uses to send a closing 1 of 1 only when the
// loop did not already end at 100. A count of 0 counts as 100.
void Step(TOVDBUpgradeReport& r, const std::string& text, int done, int count, int& last) {
  if (!r.Step) return;
  r.Step(text, done, count);
  last = count > 0 ? done * 100 / count : 100;
}
void StepEnd(TOVDBUpgradeReport& r, const std::string& text, int last) {
  if (r.Step && last != 100) r.Step(text, 1, 1);
}

// Old value bytes of a column in the record (after its null byte).
int OldValueSize(const TOVDBFieldInfo& f, uint8_t version) {
  // Up to version 3 a BLOB column held only a 4-byte block offset; from version 4 on a 4-byte
  // change number follows it.
  if (f.DataType == FIELD_BLOB) return version <= 3 ? 4 : 8;
  // These versions keep the number as a 64-bit scaled integer, which UpgradeDataImage turns into a
  // TOVDBBcd.
  if (f.DataType == FIELD_BCD && version <= 4) return 8;
  return f.StoredSize;
}
// Such a column has no null byte in an old record, so its value starts right at the old offset and
// is one byte shorter than the others.
bool IsAutoInc(const TOVDBFieldInfo& f) { return f.DataType == FIELD_INTEGER && f.SubType == SUBTYPE_AUTOINC; }

}  // namespace

int OldFieldDescriptorSize(uint8_t version) { return version <= 2 ? 265 : 768; }
int OldIndexHeaderSize(uint8_t version) { return version <= 2 ? 2560 : 4096; }

// Works on a copy of the header bytes, so the image stays scrambled as it was. Out is reset and
// partly filled even when an error is returned.
int ReadOldDataHeader(const uint8_t* image, size_t size, const TOVDBDigest& signature, TOVDBOldHeader& out) {
  if (size < static_cast<size_t>(kOldDataHeaderSize)) return -OVDB_HEADERCORRUPT;
  uint8_t h[kOldDataHeaderSize];
  std::memcpy(h, image, sizeof h);
  out = {};
  out.Version = h[8];
  if (out.Version > 5) return -OVDB_BADSIGNATURE;
  // The version at 8 and this flag at 86 lie outside the two scrambled spans, 35 to 85 and 87 to
  // 102, so both can be read before anything is unscrambled.
  const bool encrypted = h[86] != 0;
  if (encrypted) {
    XorScrambleBuffer(h + 35, 51, kOldHeaderSeedA, kOldHeaderSeedB);
    XorScrambleBuffer(h + 87, 16, kOldHeaderSeedA, kOldHeaderSeedB);
  }
  // Checked only after unscrambling, since the length bytes of the description and the password
  // are scrambled with their texts.
  if (h[35] > 50 || h[87] > 15) return -OVDB_HEADERCORRUPT;
  TOVDBDataHeader& n = out.Header;
  n.ChangeCount = Get<int32_t>(h + 0);
  out.OldBlobBlockSize = Get<int32_t>(h + 4);
  // Still the old size; UpgradeDataImage rounds this copy and the record size up, while
  // OldBlobBlockSize and OldRecordSize keep describing the old files.
  n.BlobBlockSize = out.OldBlobBlockSize;
  n.Version = kTableVersion;
  std::memcpy(n.SignatureDigest, signature.data(), 16);
  n.NextFreeRecord = Get<int32_t>(h + 9);
  n.NextRecordNumber = Get<int32_t>(h + 13);
  n.LastRecordID = Get<int32_t>(h + 17);
  n.LastAutoIncValue = n.LastRecordID;
  out.OldRecordSize = Get<uint16_t>(h + 21);
  n.RecordSize = out.OldRecordSize;
  n.FieldCount = Get<uint16_t>(h + 23);
  n.BlobFieldCount = Get<int16_t>(h + 25);
  n.LastUpdated = Get<double>(h + 27);
  SetShortText(n.Description, 100, OldText(h + 35, 50));
  n.Encrypted = encrypted ? 1 : 0;
  if (encrypted) out.Password = OldText(h + 87, 15);
  // Two 16-bit halves, the low one first: 0x0409 and 0x0001 make 0x00010409.
  n.LocaleID = static_cast<uint32_t>(Get<uint16_t>(h + 103)) | (static_cast<uint32_t>(Get<uint16_t>(h + 105)) << 16);
  n.UserMajorVersion = Get<int16_t>(h + 107);
  n.UserMinorVersion = Get<int16_t>(h + 109);
  n.IndexPageSize = kOldIndexPageSize;
  n.RecordCount = 0;
  // NextRecordNumber of at least 1 makes the record count, one less, never negative. The smallest
  // old record is 16 bytes shorter than the new prefix because it has no record hash.
  if (n.FieldCount < 1 || n.FieldCount > kMaxFieldCount || n.BlobFieldCount < 0 || n.BlobFieldCount > n.FieldCount ||
      n.NextRecordNumber < 1 || n.NextFreeRecord < 0 || n.NextFreeRecord >= n.NextRecordNumber ||
      out.OldRecordSize < kRecordFieldsOffset - 16)
    return -OVDB_HEADERCORRUPT;
  // UpgradeBlobImage divides by this size and relies on this check, which is made only for a table
  // with BLOB columns.
  if (n.BlobFieldCount > 0 && (out.OldBlobBlockSize < kMinBlobBlockSize || out.OldBlobBlockSize > kMaxBlobBlockSize))
    return -OVDB_HEADERCORRUPT;
  // Before version 4 there were no change numbers. UpgradeDataImage numbers every BLOB value in
  // record order, so the highest is columns times records: 2 BLOB columns and 10 records give 20.
  n.LastBlobChangeNumber = out.Version >= 4 ? Get<int32_t>(h + 112)
                                            : static_cast<int32_t>(static_cast<int64_t>(n.BlobFieldCount) * (n.NextRecordNumber - 1));
  return 0;
}

// Turns a minimum, maximum or default text written in local format into its SQL form. A text that
// does not parse as the column's type comes back unchanged and never fails the upgrade.
std::string UpgradeDefaultText(std::string_view text, uint8_t fieldType, const platform::TFormatSettings& local) {
  const std::string same(text);
  if (text.empty()) return same;
  TDateTime t = 0;
  const bool isTime = platform::TryStrToTime(text, local, t);
  TDateTime dt = 0;
  const bool parsed = platform::TryStrToDateTime(text, local, dt);
  // The date-and-time parse also succeeds for a date alone, so the separator tells the two apart.
  // The colon is accepted too, whatever the local separator is.
  const bool hasTime = text.find(local.TimeSeparator) != std::string_view::npos || text.find(':') != std::string_view::npos;
  const bool isDate = parsed && !isTime && !hasTime;
  const bool isDateTime = parsed && !isTime && hasTime;
  switch (fieldType) {
    case FIELD_DATE:
      if (SameNoCase(text, "DATE")) return "CURRENT_DATE";
      if (isDate) return DateToSqlText(dt);
      return same;
    case FIELD_TIME:
      if (SameNoCase(text, "TIME")) return "CURRENT_TIME";
      if (isTime) return TimeToSqlText(true, t);
      return same;
    // A timestamp column can hold a full timestamp, a date alone or a time alone; each keeps its
    // kind, so a bare date does not gain a midnight time.
    case FIELD_TIMESTAMP:
      if (SameNoCase(text, "NOW")) return "CURRENT_TIMESTAMP";
      if (SameNoCase(text, "DATE")) return "CURRENT_DATE";
      if (SameNoCase(text, "TIME")) return "CURRENT_TIME";
      if (isDateTime) return DateTimeToSqlText(true, dt);
      if (isDate) return DateToSqlText(dt);
      if (isTime) return TimeToSqlText(true, t);
      return same;
    // With a comma as local decimal separator, 1,5 is read as one and a half and written again as
    // an SQL number.
    case FIELD_FLOAT: {
      double x = 0;
      return TryParseFloat(text, local.DecimalSeparator, x) ? FloatToSqlText(x) : same;
    }
    case FIELD_BCD: {
      Currency c = 0;
      return TryParseCurrency(text, local.DecimalSeparator, c) ? CurrencyToSqlText(c) : same;
    }
    default:
      return same;
  }
}

// Checks and converts all columns first, then allocates the new image, then converts record by
// record. Out is untouched until the columns and the file size have passed; a bad BLOB offset
// found later leaves it half filled.
int UpgradeDataImage(const std::vector<uint8_t>& old, const TOVDBDigest& signature,
                     const platform::TFormatSettings& local, TOVDBUpgradeReport& report, std::vector<uint8_t>& out,
                     TOVDBOldHeader& oh) {
  if (const int rc = ReadOldDataHeader(old.data(), old.size(), signature, oh); rc != 0) return rc;
  TOVDBDataHeader& nh = oh.Header;
  const uint8_t version = oh.Version;
  const int count = nh.FieldCount;
  const int descSize = OldFieldDescriptorSize(version);
  const size_t areaSize = static_cast<size_t>(count) * descSize;
  if (old.size() < kOldDataHeaderSize + areaSize) return -OVDB_HEADERCORRUPT;
  std::vector<uint8_t> area(old.begin() + kOldDataHeaderSize, old.begin() + kOldDataHeaderSize + areaSize);
  // The column area is scrambled as one piece. Below version 4 the length was cut to 16 bits: 100
  // columns of 768 bytes are 76800, so only 11264 is passed, and passing the full size would
  // garble the rest.
  if (nh.Encrypted)
    XorScrambleBuffer(area.data(), version < 4 ? static_cast<uint32_t>(areaSize % 65536) : static_cast<uint32_t>(areaSize),
                      kOldDataSeedA, kOldDataSeedB);
  // From version 3 on, the fields from the BCD scale onwards sit two bytes further in the
  // descriptor.
  const bool v3up = version >= 3;
  std::vector<TOVDBOldColumn> cols(static_cast<size_t>(count));
  int running = kRecordFieldsOffset;
  int blobs = 0;
  int last = -1;
  for (int j = 0; j < count; ++j) {
    const uint8_t* d = area.data() + static_cast<size_t>(j) * descSize;
    TOVDBOldColumn& c = cols[static_cast<size_t>(j)];
    TOVDBFieldInfo& f = c.Field;
    if (d[2] > 30 || d[33] > 50 || d[v3up ? 94 : 92] > 50 || d[v3up ? 145 : 143] > 50 || d[v3up ? 196 : 194] > 50)
      return -OVDB_HEADERCORRUPT;
    f.FieldNumber = Get<uint16_t>(d);
    std::string name = OldText(d + 2, 30);
    // These names belong to the new format's own columns, so a user column gets a leading
    // underscore: RecordID becomes _RecordID. The old name is kept for the log.
    if (SameNoCase(name, "RecordID") || SameNoCase(name, "RecordHash")) {
      c.RenamedFrom = name;
      name = ("_" + name).substr(0, 60);
    }
    SetShortText(f.Name, 60, name);
    SetShortText(f.Description, 100, OldText(d + 33, 50));
    f.DataType = d[84];
    f.SubType = d[85];
    if (f.DataType == FIELD_BLOB && f.SubType != 0 && f.SubType != SUBTYPE_MEMO && f.SubType != SUBTYPE_GRAPHIC) f.SubType = 0;
    f.Size = d[86];
    f.Decimals = d[87];
    c.OldBcdScale = d[v3up ? 89 : 87];
    c.OldOffset = Get<uint16_t>(d + (v3up ? 90 : 88));
    f.Required = d[v3up ? 92 : 90];
    f.CharCase = version >= 4 ? d[93] : 0;
    std::string texts[3] = {OldText(d + (v3up ? 94 : 92), 50), OldText(d + (v3up ? 145 : 143), 50),
                            OldText(d + (v3up ? 196 : 194), 50)};
    // Version 5 texts are taken over as they are; older ones are in local format.
    if (version < 5)
      for (std::string& t : texts) t = UpgradeDefaultText(t, f.DataType, local);
    SetShortText(f.MinValue, 100, texts[0]);
    SetShortText(f.MaxValue, 100, texts[1]);
    SetShortText(f.DefaultValue, 100, texts[2]);
    f.Compression = 0;
    if (f.DataType == 0 || f.DataType > FIELD_LARGEINT) return -OVDB_HEADERCORRUPT;
    if (f.DataType != FIELD_BCD) f.Decimals = 0;
    // Sets StoredSize, which the old size check and the new offsets below depend on, so type, size
    // and decimals have to be final here.
    SetFieldPhysicalSize(f);
    SetFieldPhysicalScale(f);
    if (f.DataType == FIELD_BLOB) ++blobs;
    // The old value must lie inside the old record.
    const int oldEnd = c.OldOffset + (IsAutoInc(f) ? 0 : 1) + OldValueSize(f, version);
    // The first 9 bytes of an old record are its prefix, not column data. An ordinary 4-byte value
    // at offset 9 ends at 14, an auto-increment one at 13. This check is what lets the record loop
    // read without further bounds.
    if (c.OldOffset < 9 || oldEnd > oh.OldRecordSize) return -OVDB_HEADERCORRUPT;
    // New columns are packed in their old order, each a null byte followed by its value.
    f.Offset = static_cast<uint16_t>(running);
    running += f.StoredSize + 1;
    if (running > kMaxRecordSize) return -OVDB_HEADERCORRUPT;
    if (!c.RenamedFrom.empty() && report.Log)
      report.Log("Field name '" + c.RenamedFrom + "' is a reserved field name and has been changed to '" + name + "'");
    Step(report, "Upgrading field definitions for " + report.TableName, j + 1, count, last);
  }
  // The change numbers made up for old BLOB values are spaced by the header's count, so a
  // different real count would produce duplicates or gaps.
  if (blobs != nh.BlobFieldCount) return -OVDB_HEADERCORRUPT;
  const int32_t records = nh.NextRecordNumber - 1;
  const size_t recordsAt = kOldDataHeaderSize + areaSize;
  // Dividing the bytes present avoids a product of two values from the file. Extra bytes after the
  // last record are tolerated.
  if ((old.size() - recordsAt) / oh.OldRecordSize < static_cast<size_t>(records)) return -OVDB_FILECORRUPT;
  nh.RecordSize = static_cast<uint16_t>(RoundUp8(running));
  nh.BlobBlockSize = RoundUp8(nh.BlobBlockSize);
  // The zero fill matters: the padding after the last column is part of the record hash, so it
  // must have a fixed value.
  out.assign(kTableHeaderSize + static_cast<size_t>(count) * kFieldDescriptorSize +
                 static_cast<size_t>(records) * nh.RecordSize,
             0);
  std::memcpy(out.data(), &nh, sizeof nh);
  for (int j = 0; j < count; ++j)
    std::memcpy(out.data() + kTableHeaderSize + static_cast<size_t>(j) * kFieldDescriptorSize, &cols[static_cast<size_t>(j)].Field,
                sizeof(TOVDBFieldDescriptor));
  StepEnd(report, "Upgrading field definitions for " + report.TableName, last);
  if (report.Log) report.Log("Field definitions of " + report.TableName + Upgraded(report));

  // Old BLOB block count bounds the converted references when it is known;
  // the BLOB file conversion checks them against the file.
  last = -1;
  std::vector<uint8_t> rec(oh.OldRecordSize);
  std::vector<uint8_t> hashCopy;
  for (int32_t i = 1; i <= records; ++i) {
    std::memcpy(rec.data(), old.data() + recordsAt + static_cast<size_t>(i - 1) * oh.OldRecordSize, rec.size());
    // Every record was scrambled on its own from the same seeds, so it is unscrambled singly.
    if (nh.Encrypted) XorScrambleBuffer(rec.data(), static_cast<uint32_t>(rec.size()), kOldDataSeedA, kOldDataSeedB);
    uint8_t* n = out.data() + kTableHeaderSize + static_cast<size_t>(count) * kFieldDescriptorSize +
                 static_cast<size_t>(i - 1) * nh.RecordSize;
    std::memcpy(n, rec.data(), 9);
    int k = 0;
    for (const TOVDBOldColumn& c : cols) {
      const TOVDBFieldInfo& f = c.Field;
      const uint8_t* o = rec.data() + c.OldOffset;
      uint8_t* v = n + f.Offset;
      // The old value had no null byte. The new one gets 1, meaning a value is present, and the 4
      // bytes move up by one.
      if (IsAutoInc(f)) {
        v[0] = 1;
        std::memcpy(v + 1, o, 4);
      } else if (f.DataType == FIELD_BLOB) {
        ++k;
        v[0] = o[0];
        if (version == 5) {
          std::memcpy(v + 1, o + 1, 8);
        } else {
          int32_t block = 0;
          // Only negative offsets and those inside the BLOB header fail here, as no upper bound is
          // given.
          if (!OffsetToBlock(Get<int32_t>(o + 1), oh.OldBlobBlockSize, -1, block)) return -OVDB_FILECORRUPT;
          Put<int32_t>(v + 1, block);
          // Version 4 has a stored change number. For older tables, record 3 with 2 BLOB columns
          // gets 2 * 2 + 1 = 5 and 2 * 2 + 2 = 6.
          Put<int32_t>(v + 5, version == 4 ? Get<int32_t>(o + 5)
                                           : static_cast<int32_t>((i - 1) * nh.BlobFieldCount + k));
        }
      } else if (f.DataType == FIELD_BCD && version <= 4) {
        v[0] = o[0];
        TOVDBBcd bcd{};
        // The old integer means nothing without the scale from its own descriptor byte, which is
        // why OldBcdScale is kept apart from Decimals.
        CurrencyToBcd(c.OldBcdScale, bcd, Get<int64_t>(o + 1));
        std::memcpy(v + 1, &bcd, std::min<size_t>(sizeof bcd, f.StoredSize));
      } else {
        std::memcpy(v, o, static_cast<size_t>(f.StoredSize) + 1);
      }
    }
    // The hash is taken over a copy with BLOB and hidden columns zeroed. UpgradeBlobImage can
    // therefore change BLOB references in the finished data image without the hashes having to be
    // computed again.
    hashCopy.assign(n, n + nh.RecordSize);
    for (const TOVDBOldColumn& c : cols)
      if (c.Field.DataType == FIELD_BLOB || c.Field.Hidden)
        std::memset(hashCopy.data() + c.Field.Offset, 0, static_cast<size_t>(c.Field.StoredSize) + 1);
    const TOVDBDigest hash = Md5OfBuffer(hashCopy.data() + kRecordFieldsOffset, hashCopy.size() - kRecordFieldsOffset);
    std::memcpy(n + kRecordHashOffset, hash.data(), 16);
    Step(report, "Upgrading records for " + report.TableName, i, records, last);
  }
  StepEnd(report, "Upgrading records for " + report.TableName, last);
  if (report.Log) report.Log(std::to_string(records) + " records of " + report.TableName + Upgraded(report));
  return 0;
}

// Carries over the index definitions and, from version 5, the text-parameter pages. Key pages are
// not copied and no key root is set, so the indexes come out without keys.
int UpgradeIndexImage(const std::vector<uint8_t>& old, const TOVDBOldHeader& oh, const TOVDBDigest& signature,
                      TOVDBUpgradeReport& report, std::vector<uint8_t>& out) {
  const uint8_t version = oh.Version;
  const int headerSize = OldIndexHeaderSize(version);
  if (old.size() < static_cast<size_t>(headerSize)) return -OVDB_INDEXCORRUPT;
  std::vector<uint8_t> h(old.begin(), old.begin() + headerSize);
  if (oh.Header.Encrypted) XorScrambleBuffer(h.data(), static_cast<uint32_t>(h.size()), kOldDataSeedA, kOldDataSeedB);
  const bool wide = headerSize == 4096;
  const int defSize = wide ? 120 : 76;
  const int secondary = h[13];
  // The primary index and 30 secondary ones end at 14 + 31 * 120 = 3734 in the wide header, before
  // the text index fields at 3891, and at 14 + 31 * 76 = 2370 in the narrow one.
  if (secondary > 30 || 14 + (secondary + 1) * defSize > (wide ? 3891 : headerSize)) return -OVDB_INDEXCORRUPT;
  TOVDBIndexHeader nh{};
  nh.ChangeCount = Get<int32_t>(h.data());
  nh.Version = kTableVersion;
  std::memcpy(nh.SignatureDigest, signature.data(), 16);
  nh.FirstFreePage = 0;
  nh.NextPageNumber = 1;
  nh.SecondaryIndexCount = static_cast<uint8_t>(secondary);
  std::vector<TOVDBIndexDescriptor> defs(32);
  int last = -1;
  for (int s = 0; s <= secondary; ++s) {
    const uint8_t* d = h.data() + 14 + s * defSize;
    TOVDBIndexDescriptor& x = defs[static_cast<size_t>(s)];
    if (d[0] > 30) return -OVDB_INDEXCORRUPT;
    SetIndexName(x, OldText(d, 30));
    x.KeyLength = wide ? Get<uint16_t>(d + 31) : d[31];
    x.Descending = d[wide ? 33 : 32];
    x.CaseInsensitive = d[wide ? 34 : 33];
    x.Unique = d[wide ? 35 : 34];
    x.Compression = wide ? d[36] : 0;
    x.KeyFieldCount = d[wide ? 37 : 35];
    if (x.KeyFieldCount > 16) return -OVDB_INDEXCORRUPT;
    for (int k = 0; k < 16; ++k) {
      x.KeyFields[k] = Get<int16_t>(d + (wide ? 54 : 36) + 2 * k);
      // The old format has one direction for the whole index; the new one has one per key field. A
      // descending index on 3 fields sets the first 3 entries and leaves 13 at 0.
      x.DescendingFields[k] = k < x.KeyFieldCount ? x.Descending : 0;
    }
    Step(report, "Upgrading index definitions for " + report.TableName, s, secondary, last);
  }
  // A nonzero byte here discards the stored primary index definition in favour of the default one.
  if (wide && h[3978] != 0) defs[0] = DefaultPrimaryIndex();
  TOVDBIndexDescriptor& text = defs[kTextIndex];
  text = DefaultTextIndex();
  SetIndexName(text, kTextIndexName);
  text.KeyLength = 68;
  text.Compression = 3;
  text.NoKeyStatistics = 1;
  // Only version 5 stores columns for the text index; for the others the slot keeps its default
  // fields.
  if (version == 5) {
    const int n = h[3891];
    if (n > 16) return -OVDB_INDEXCORRUPT;
    text.KeyFieldCount = static_cast<uint8_t>(n);
    for (int k = 0; k < n; ++k) text.KeyFields[k] = Get<int16_t>(h.data() + 3908 + 2 * k);
  }
  StepEnd(report, "Upgrading index definitions for " + report.TableName, last);
  if (report.Log) report.Log("Index definitions of " + report.TableName + Upgraded(report));
  out.assign(kTableHeaderSize + kNewIndexAreaSize, 0);
  for (int s = 0; s < 32; ++s)
    std::memcpy(out.data() + kTableHeaderSize + s * 768, &defs[static_cast<size_t>(s)], 768);
  if (version == 5) {
    // The chain of old text-parameter pages, which must stay inside the file
    // and must not loop.
    const size_t pages = old.size() / kOldIndexPageSize;
    // Old page numbers count from the start of the file, so page p starts at p times the page size
    // and 0 ends the chain.
    int32_t p = Get<int32_t>(h.data() + 3950);
    std::vector<bool> seen(pages, false);
    int copied = 0;
    while (p != 0) {
      if (p < 1 || static_cast<size_t>(p) >= pages || seen[static_cast<size_t>(p)]) return -OVDB_INDEXCORRUPT;
      seen[static_cast<size_t>(p)] = true;
      std::vector<uint8_t> page(old.begin() + static_cast<std::ptrdiff_t>(p) * kOldIndexPageSize,
                                old.begin() + static_cast<std::ptrdiff_t>(p + 1) * kOldIndexPageSize);
      if (oh.Header.Encrypted) XorScrambleBuffer(page.data(), kOldIndexPageSize, kOldDataSeedA, kOldDataSeedB);
      // The old link has to be read before the same bytes are cleared below.
      p = Get<int32_t>(page.data() + 7);
      ++copied;
      Put<int32_t>(page.data() + 3, copied - 1);
      // Pages are numbered anew in chain order, and the page before, still the last one in Out,
      // gets its forward link now. An old chain 7, 3, 9 becomes 1, 2, 3 with backward links 0, 1,
      // 2 and forward links 2, 3, 0.
      if (copied > 1) Put<int32_t>(out.data() + out.size() - kOldIndexPageSize + 7, copied);
      Put<int32_t>(page.data() + 7, 0);
      out.insert(out.end(), page.begin(), page.end());
    }
    if (copied > 0) {
      nh.NextPageNumber = copied + 1;
      nh.DataRootPages[kTextIndex] = 1;
    }
  }
  // Written last, because the page chain above still sets the next page number and the text
  // index's data root.
  std::memcpy(out.data(), &nh, sizeof nh);
  return 0;
}

// DataImage has to be the output of UpgradeDataImage for the same table, with BLOB references
// already as block numbers. It is changed only when rounding alters the block size.
int UpgradeBlobImage(const std::vector<uint8_t>& old, const TOVDBOldHeader& oh, const TOVDBDigest& signature,
                     TOVDBUpgradeReport& report, std::vector<uint8_t>& dataImage, std::vector<uint8_t>& out) {
  if (old.size() < static_cast<size_t>(kOldBlobHeaderSize)) return -OVDB_MEMOCORRUPT;
  std::vector<uint8_t> h(old.begin(), old.begin() + kOldBlobHeaderSize);
  const bool encrypted = oh.Header.Encrypted != 0;
  if (encrypted) XorScrambleBuffer(h.data(), kOldBlobHeaderSize, kOldDataSeedA, kOldDataSeedB);
  const int32_t oldSize = oh.OldBlobBlockSize;
  const int32_t newSize = RoundUp8(oldSize);
  const int32_t inFile = static_cast<int32_t>((old.size() - kOldBlobHeaderSize) / static_cast<size_t>(oldSize));
  const bool offsets = oh.Version < 5;
  TOVDBBlobHeader nh{};
  nh.ChangeCount = Get<int32_t>(h.data());
  nh.Version = kTableVersion;
  std::memcpy(nh.SignatureDigest, signature.data(), 16);
  nh.FirstFreeBlock = Get<int32_t>(h.data() + 9);
  nh.NextBlockNumber = Get<int32_t>(h.data() + 13);
  if (offsets) {
    // The next block is an offset one past the last block.
    const int32_t next = nh.NextBlockNumber;
    if (next < kOldBlobHeaderSize || (next - kOldBlobHeaderSize) % oldSize != 0) return -OVDB_MEMOCORRUPT;
    // A next offset of header size plus 3 blocks gives 4, so blocks 1 to 3 exist. This comes
    // before the free block's conversion, which uses it as its bound.
    nh.NextBlockNumber = (next - kOldBlobHeaderSize) / oldSize + 1;
    int32_t free = 0;
    if (!OffsetToBlock(nh.FirstFreeBlock, oldSize, nh.NextBlockNumber - 1, free)) return -OVDB_MEMOCORRUPT;
    nh.FirstFreeBlock = free;
  }
  const int32_t blocks = nh.NextBlockNumber - 1;
  // The header may not claim more blocks than the file holds; the copy loop below reads up to that
  // count without another check.
  if (blocks < 0 || blocks > inFile || nh.FirstFreeBlock < 0 || nh.FirstFreeBlock > blocks) return -OVDB_MEMOCORRUPT;
  if (report.Log) report.Log("BLOB header of " + report.TableName + Upgraded(report));
  // The old blocks, unscrambled, links as block numbers.
  std::vector<std::vector<uint8_t>> all(static_cast<size_t>(blocks) + 1);
  int last = -1;
  for (int32_t k = 1; k <= blocks; ++k) {
    std::vector<uint8_t>& b = all[static_cast<size_t>(k)];
    b.assign(old.begin() + kOldBlobHeaderSize + static_cast<std::ptrdiff_t>(k - 1) * oldSize,
             old.begin() + kOldBlobHeaderSize + static_cast<std::ptrdiff_t>(k) * oldSize);
    // A block's header and its content were scrambled separately, each starting from the seeds, so
    // one call over the whole block would give wrong content.
    if (encrypted) {
      XorScrambleBuffer(b.data(), kBlockHeaderSize, kOldDataSeedA, kOldDataSeedB);
      XorScrambleBuffer(b.data() + kBlockHeaderSize, static_cast<uint32_t>(oldSize - kBlockHeaderSize), kOldDataSeedA,
                        kOldDataSeedB);
    }
    // The chain copy below appends this many bytes from the block, so it must not reach past its
    // end.
    if (Get<uint16_t>(b.data() + 8) > oldSize - kBlockHeaderSize) return -OVDB_MEMOCORRUPT;
    // The links to the block before and after. Once converted, both lie within 0 to the block
    // count, which lets the chain walk use them as indexes unchecked.
    for (int at : {0, 4}) {
      int32_t n = Get<int32_t>(b.data() + at);
      if (offsets ? !OffsetToBlock(n, oldSize, blocks, n) : n < 0 || n > blocks) return -OVDB_MEMOCORRUPT;
      Put<int32_t>(b.data() + at, n);
    }
    Step(report, "Upgrading BLOB blocks for " + report.TableName, k, blocks, last);
  }
  // With an unchanged size every block keeps its number, so references and the free chain stay
  // valid as they are.
  if (newSize == oldSize) {
    out.assign(kTableHeaderSize + static_cast<size_t>(blocks) * newSize, 0);
    for (int32_t k = 1; k <= blocks; ++k)
      std::memcpy(out.data() + kTableHeaderSize + static_cast<size_t>(k - 1) * newSize, all[static_cast<size_t>(k)].data(),
                  static_cast<size_t>(oldSize));
  } else {
    // Every block of a chain but its last must be full, so padded blocks
    // would break the chains: each BLOB a record refers to is laid out anew
    // in blocks of the new size and its reference moved; free blocks go.
    TOVDBDataHeader dh;
    std::memcpy(&dh, dataImage.data(), sizeof dh);
    const size_t recordsAt = kTableHeaderSize + static_cast<size_t>(dh.FieldCount) * kFieldDescriptorSize;
    const int usable = newSize - kBlockHeaderSize;
    out.assign(kTableHeaderSize, 0);
    int32_t written = 0;
    // The new first block of each chain already copied, by its old first block; 0 means not yet. A
    // second reference to the same chain gets the same new number instead of another copy.
    std::vector<int32_t> moved(static_cast<size_t>(blocks) + 1, 0);
    for (int j = 0; j < dh.FieldCount; ++j) {
      TOVDBFieldDescriptor f;
      std::memcpy(&f, dataImage.data() + kTableHeaderSize + static_cast<size_t>(j) * kFieldDescriptorSize, sizeof f);
      if (f.DataType != FIELD_BLOB) continue;
      for (int32_t i = 0; i < dh.NextRecordNumber - 1; ++i) {
        uint8_t* v = dataImage.data() + recordsAt + static_cast<size_t>(i) * dh.RecordSize + f.Offset;
        const int32_t head = Get<int32_t>(v + 1);
        if (v[0] == 0 || head == 0) continue;
        // UpgradeDataImage had no upper bound for references, so it is applied here, before the
        // number is used as an index.
        if (head < 0 || head > blocks) return -OVDB_FILECORRUPT;
        if (moved[static_cast<size_t>(head)] != 0) {
          Put<int32_t>(v + 1, moved[static_cast<size_t>(head)]);
          continue;
        }
        std::string bytes;
        std::vector<bool> seen(static_cast<size_t>(blocks) + 1, false);
        for (int32_t k = head; k != 0; k = Get<int32_t>(all[static_cast<size_t>(k)].data() + 4)) {
          // A block met twice means the chain loops, and the walk would never end.
          if (seen[static_cast<size_t>(k)]) return -OVDB_MEMOCORRUPT;
          seen[static_cast<size_t>(k)] = true;
          const uint8_t* b = all[static_cast<size_t>(k)].data();
          bytes.append(reinterpret_cast<const char*>(b + kBlockHeaderSize), Get<uint16_t>(b + 8));
        }
        const uint8_t* first = all[static_cast<size_t>(head)].data();
        // Rounded up: 1000 bytes at 486 usable bytes a block need 1485 / 486 = 3 blocks, holding
        // 486, 486 and 28. An empty BLOB still gets one block, so its reference has something to
        // point to.
        const int32_t count = std::max<int32_t>(1, static_cast<int32_t>((bytes.size() + usable - 1) / usable));
        moved[static_cast<size_t>(head)] = written + 1;
        Put<int32_t>(v + 1, written + 1);
        for (int32_t n = 0; n < count; ++n) {
          std::vector<uint8_t> block(static_cast<size_t>(newSize), 0);
          const size_t from = static_cast<size_t>(n) * usable;
          const size_t used = std::min<size_t>(usable, bytes.size() - from);
          // Written is the number of blocks before this chain. With 5 written and a count of 3 the
          // chain is 6, 7, 8, and its middle block (n = 1) links back to 6 and on to 8.
          Put<int32_t>(block.data(), n == 0 ? 0 : written + n);
          Put<int32_t>(block.data() + 4, n + 1 == count ? 0 : written + n + 2);
          Put<uint16_t>(block.data() + 8, static_cast<uint16_t>(used));
          if (n == 0) std::memcpy(block.data() + 10, first + 10, 8);  // change number and size
          std::memcpy(block.data() + kBlockHeaderSize, bytes.data() + from, used);
          out.insert(out.end(), block.begin(), block.end());
        }
        written += count;
      }
    }
    // Only referenced chains were copied, so there is no free chain and the next block follows the
    // last one written.
    nh.FirstFreeBlock = 0;
    nh.NextBlockNumber = written + 1;
  }
  std::memcpy(out.data(), &nh, sizeof nh);
  StepEnd(report, "Upgrading BLOB blocks for " + report.TableName, last);
  if (report.Log) report.Log(std::to_string(blocks) + " BLOB blocks of " + report.TableName + Upgraded(report));
  return 0;
}

// File is 0 for the data image, 1 for the index image and anything else for the BLOB image. Header
// must be the upgraded one: the old record or block size would cut the units in the wrong places.
void EncryptUpgradedImage(int file, const TOVDBDataHeader& header, std::vector<uint8_t>& image,
                          const TOVDBAreaCipher& encrypt) {
  // The areas in front of the units, and the unit size.
  std::vector<int32_t> areas;
  int32_t unit = 0;
  switch (file) {
    case 0:
      areas = {static_cast<int32_t>(header.FieldCount) * kFieldDescriptorSize};
      unit = header.RecordSize;
      break;
    case 1:
      areas = {kTableHeaderSize, kNewIndexAreaSize};
      unit = header.IndexPageSize;
      break;
    default:
      areas = {kTableHeaderSize};
      unit = header.BlobBlockSize;
      break;
  }
  // The data file's table header stays in plain form; the other two files have theirs enciphered
  // as their first area.
  size_t at = file == 0 ? kTableHeaderSize : 0;
  for (const int32_t size : areas) {
    assert(at + static_cast<size_t>(size) <= image.size());
    encrypt(image.data() + at, size);
    at += static_cast<size_t>(size);
  }
  assert(unit > 0 && (image.size() - at) % static_cast<size_t>(unit) == 0);
  // Each record, page or block is enciphered by a call of its own, not as part of one long run.
  for (; at < image.size(); at += static_cast<size_t>(unit)) encrypt(image.data() + at, unit);
}

}  // namespace ov::dbengine
