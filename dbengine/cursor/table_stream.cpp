/*
 * Turns table stream heads and record heads into bytes and back. The writer appends to the
 * caller's vector; the reader walks a block it does not own, and its reads all pass through Bytes,
 * which checks the length and moves the position. Header comes first on both sides, because the
 * version it yields decides the width of the size field and whether RecordHeader expects a hash.
 */
#include "dbengine/cursor/table_stream.h"

#include <algorithm>
#include <cstring>

namespace ov::dbengine {

void TOVDBStreamWriter::Int(int64_t v, int bytes) {
  // Lowest byte first: 44500 in 8 bytes starts D4 AD and ends in zeros. The unsigned cast lets
  // negative values shift as plain bits.
  for (int i = 0; i < bytes; ++i) out_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

void TOVDBStreamWriter::Bytes(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  out_.insert(out_.end(), b, b + n);
}

void TOVDBStreamWriter::Header(const uint8_t* digest16, const std::vector<TOVDBStreamColumn>& columns) {
  Bytes(digest16, 16);
  Int(kStreamEngineVersion, 8);
  Int(static_cast<int64_t>(columns.size()), 2);
  for (const TOVDBStreamColumn& c : columns) {
    Byte(c.Type);
    Int(c.StoredSize, 2);
    Byte(c.StoredScale);
    // The length has one byte, so a longer name is cut to 255 bytes.
    const size_t n = std::min<size_t>(c.Name.size(), 255);
    Byte(static_cast<uint8_t>(n));
    Bytes(c.Name.data(), n);
  }
}

void TOVDBStreamWriter::RecordHeader(const TOVDBStreamRecordHeader& h) {
  Int(h.SlotLink, 4);
  Int(h.RecordID, 4);
  // Written whatever HasHash says, because the version that Header writes is one whose readers
  // expect a hash.
  Bytes(h.Hash, 16);
  Byte(h.Status);
}

bool TOVDBStreamReader::Bytes(void* target, size_t count) {
  // A short read copies nothing and leaves the position where it was.
  if (count > left_) return false;
  if (target && count) std::memcpy(target, p_, count);
  p_ += count;
  left_ -= count;
  return true;
}

bool TOVDBStreamReader::Int(int64_t& v, int bytes) {
  uint8_t b[8] = {};
  if (!Bytes(b, static_cast<size_t>(bytes))) return false;
  uint64_t u = 0;
  // Bytes must be 1 to 8. FF FF read as two bytes gives 0xFFFF, whose top bit is set, so the
  // result is -1; callers that want an unsigned value mask it.
  for (int i = bytes - 1; i >= 0; --i) u = (u << 8) | b[i];
  // Sign-extend the narrow forms.
  if (bytes < 8 && (u >> (8 * bytes - 1)) & 1) u |= ~uint64_t{0} << (8 * bytes);
  v = static_cast<int64_t>(u);
  return true;
}

std::string TOVDBStreamReader::Header(const uint8_t* digest16, const uint8_t* defaultDigest16, int64_t& version,
                                      std::vector<TOVDBStreamColumn>& columns) {
  uint8_t digest[16];
  if (!Bytes(digest, 16) || (std::memcmp(digest, digest16, 16) != 0 && std::memcmp(digest, defaultDigest16, 16) != 0))
    return "Invalid signature in stream data";
  if (!Int(version, 8)) return "Invalid engine version number in stream data";
  int64_t count = 0;
  if (!Int(count, 2)) return "Invalid field count in stream data";
  // Undoes the sign extension: 00 80 arrives as -32768 and becomes 32768, which the limit refuses.
  // Unmasked, it would pass as a table without columns.
  count &= 0xFFFF;
  if (count > kStreamMaxColumns) return "Invalid field count in stream data";
  columns.clear();
  for (int64_t i = 0; i < count; ++i) {
    TOVDBStreamColumn c;
    int64_t size = 0, length = 0;
    uint8_t type = 0, scale = 0;
    if (!Bytes(&type, 1) || !Int(size, version < kStreamWideSizeVersion ? 1 : 2) || !Bytes(&scale, 1) ||
        !Int(length, 1))
      return "Invalid field definitions in stream data";
    c.Type = type;
    // A one-byte size of C8 arrives as -56 and is masked back to 200.
    c.StoredSize = static_cast<uint16_t>(size & (version < kStreamWideSizeVersion ? 0xFF : 0xFFFF));
    c.StoredScale = scale;
    c.Name.resize(static_cast<size_t>(length & 0xFF));
    if (!Bytes(c.Name.data(), c.Name.size())) return "Invalid field definitions in stream data";
    columns.push_back(std::move(c));
  }
  return {};
}

bool TOVDBStreamReader::RecordHeader(int64_t version, TOVDBStreamRecordHeader& h) {
  int64_t link = 0, id = 0;
  if (!Int(link, 4) || !Int(id, 4)) return false;
  h.SlotLink = static_cast<int32_t>(link);
  h.RecordID = static_cast<int32_t>(id);
  h.HasHash = version >= kStreamHashVersion;
  if (h.HasHash && !Bytes(h.Hash, 16)) return false;
  return Bytes(&h.Status, 1);
}

bool TOVDBStreamReader::Presence(bool& present) {
  uint8_t b = 0;
  if (!Bytes(&b, 1)) return false;
  present = b != 0;
  return true;
}

bool TOVDBStreamReader::BlobSize(int32_t& size) {
  int64_t v = 0;
  if (!Int(v, 4)) return false;
  size = static_cast<int32_t>(v);
  return true;
}

}  // namespace ov::dbengine
