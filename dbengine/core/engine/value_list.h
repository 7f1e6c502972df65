// A parameter value list as it travels with a server procedure call: a
// 2-byte count, one 768-byte column descriptor per value, then per value
// either a block of the descriptor's stored size plus 1 (the null byte and
// the value in the record format) or, for a BLOB, a 9-byte header block
// (null byte, size, 4 bytes without meaning) and a block with its bytes.
//
// The list is outside input on both ends of the wire. Reading never trusts
// a count, a descriptor's offset or a stated BLOB size: at most 1023 values,
// every descriptor and value a block that lies inside the message, each
// value placed at an offset of this list's own buffer, each BLOB's size the
// length of the block that holds it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/text/field_descriptor.h"
#include "dbengine/core/text/field_types.h"

namespace ov::dbengine {

inline constexpr uint16_t kMaxValueListCount = 1023;

class TOVDBValueList {
 public:
  size_t Count() const { return descriptors_.size(); }
  const TOVDBFieldDescriptor& Descriptor(size_t i) const { return descriptors_[i]; }
  // The null byte (1: a value) and the value; for a BLOB the null byte, its
  // 4-byte size and its 4-byte reference.
  const uint8_t* Value(size_t i) const { return values_.data() + offsets_[i]; }
  bool IsNull(size_t i) const { return Value(i)[0] == 0; }
  // A BLOB value's bytes; empty for any other.
  std::string_view BlobBytes(size_t i) const;

  // Value is the null byte and StoredSize value bytes; shorter input is
  // padded with zeros. A BLOB descriptor takes its bytes from Blob.
  void Add(const TOVDBFieldDescriptor& descriptor, const void* value, size_t length);
  void AddBlob(const TOVDBFieldDescriptor& descriptor, bool isNull, std::string bytes);
  void Clear();

 private:
  std::vector<TOVDBFieldDescriptor> descriptors_;
  std::vector<uint32_t> offsets_;
  std::vector<uint8_t> values_;
  std::vector<std::string> blobs_;
};

// Raised for a list that breaks the layout: 11308, the invalid request.
[[noreturn]] void RaiseBadValueList();

// Reader: GetBuffer(destination, width) → length, GetString(text), both
// raising when a block does not lie inside the message.
template <class Reader>
void ReadValueList(Reader& reader, TOVDBValueList& list) {
  list.Clear();
  uint16_t count = 0;
  if (reader.GetBuffer(&count, 2) != 2 || count > kMaxValueListCount) RaiseBadValueList();
  // Every value takes a descriptor block and a value block at least.
  if constexpr (requires { reader.Remaining(); }) {
    if (uint64_t{count} * (8 + sizeof(TOVDBFieldDescriptor)) > reader.Remaining()) RaiseBadValueList();
  }
  std::vector<TOVDBFieldDescriptor> descriptors;
  for (uint16_t i = 0; i < count; ++i) {
    TOVDBFieldDescriptor d{};
    if (reader.GetBuffer(&d, sizeof d) != sizeof d) RaiseBadValueList();
    descriptors.push_back(d);  // grows only with blocks that were there
  }
  std::vector<uint8_t> value;
  for (const TOVDBFieldDescriptor& d : descriptors) {
    if (d.DataType == FIELD_BLOB) {
      uint8_t header[9] = {};
      if (reader.GetBuffer(header, sizeof header) != sizeof header) RaiseBadValueList();
      std::string bytes;
      reader.GetString(bytes);
      list.AddBlob(d, header[0] == 0, std::move(bytes));
    } else {
      value.assign(size_t{d.StoredSize} + 1, 0);
      reader.GetBuffer(value.data(), static_cast<uint32_t>(value.size()));
      list.Add(d, value.data(), value.size());
    }
  }
}

// Writer: PutBuffer(data, length), PutString(text).
template <class Writer>
void WriteValueList(Writer& writer, const TOVDBValueList& list) {
  const auto count = static_cast<uint16_t>(list.Count());
  writer.PutBuffer(&count, 2);
  for (size_t i = 0; i < list.Count(); ++i) writer.PutBuffer(&list.Descriptor(i), sizeof(TOVDBFieldDescriptor));
  for (size_t i = 0; i < list.Count(); ++i) {
    const TOVDBFieldDescriptor& d = list.Descriptor(i);
    if (d.DataType == FIELD_BLOB) {
      uint8_t header[9] = {};
      std::memcpy(header, list.Value(i), 5);  // the null byte and the size; no reference leaves
      writer.PutBuffer(header, sizeof header);
      writer.PutString(list.BlobBytes(i));
    } else {
      writer.PutBuffer(list.Value(i), static_cast<uint32_t>(d.StoredSize) + 1);
    }
  }
}

}  // namespace ov::dbengine
