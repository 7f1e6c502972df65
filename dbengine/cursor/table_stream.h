// The layout of a table stream, written and read in one place.
//
// Little-endian, no padding: the signature digest (16), the engine version
// (8), the column count (2, at most 1024), per column its type (1), stored
// size (2; 1 below engine version 40200), stored scale (1), name length (1)
// and name; then the records to the end: in modes 1 and 2 a record header
// (slot link 4, RecordID 4, hash 16 from version 41800 on, status 1), then
// per column a presence byte and, when 1, a BLOB's size (4) and bytes or
// the column's stored bytes.
//
// The reader is given bytes from outside: every read is checked against the
// bytes left and a short one gives false, never a read past the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ov::dbengine {

inline constexpr int64_t kStreamEngineVersion = 44500;
inline constexpr int64_t kStreamWideSizeVersion = 40200;
inline constexpr int64_t kStreamHashVersion = 41800;
inline constexpr uint16_t kStreamMaxColumns = 1024;

struct TOVDBStreamColumn {
  uint8_t Type = 0;
  uint16_t StoredSize = 0;
  uint8_t StoredScale = 0;
  std::string Name;
};

struct TOVDBStreamRecordHeader {
  int32_t SlotLink = 0;
  int32_t RecordID = 0;
  uint8_t Hash[16] = {};
  bool HasHash = false;
  uint8_t Status = 0;
};

class TOVDBStreamWriter {
 public:
  explicit TOVDBStreamWriter(std::vector<uint8_t>& out) : out_(out) {}
  void Header(const uint8_t* digest16, const std::vector<TOVDBStreamColumn>& columns);
  void RecordHeader(const TOVDBStreamRecordHeader& h);
  void Presence(bool present) { Byte(present ? 1 : 0); }
  void BlobSize(int32_t size) { Int(size, 4); }
  void Bytes(const void* p, size_t n);

 private:
  void Byte(uint8_t b) { out_.push_back(b); }
  void Int(int64_t v, int bytes);
  std::vector<uint8_t>& out_;
};

class TOVDBStreamReader {
 public:
  TOVDBStreamReader(const uint8_t* data, size_t size) : p_(data), left_(size), size_(size) {}
  // The messages of a bad head: empty when it was read.
  std::string Header(const uint8_t* digest16, const uint8_t* defaultDigest16, int64_t& version,
                     std::vector<TOVDBStreamColumn>& columns);
  bool RecordHeader(int64_t version, TOVDBStreamRecordHeader& h);
  bool Presence(bool& present);
  bool BlobSize(int32_t& size);
  // Count bytes into Target (null: skipped).
  bool Bytes(void* target, size_t count);
  bool AtEnd() const { return left_ == 0; }
  size_t Left() const { return left_; }
  size_t Consumed() const { return size_ - left_; }

 private:
  bool Int(int64_t& v, int bytes);
  const uint8_t* p_;
  size_t left_;
  size_t size_;
};

}  // namespace ov::dbengine
