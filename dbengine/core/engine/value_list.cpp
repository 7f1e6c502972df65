/*
 * Packs values of differing sizes into one byte buffer and finds each through its recorded offset,
 * which stays valid when the buffer grows and moves. BLOB bytes live in a separate list, and the
 * value's 9-byte block holds their index there. Both ways of adding append one descriptor and one
 * offset, keeping the two lists in step.
 */
#include "dbengine/core/engine/value_list.h"

#include <algorithm>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"

namespace ov::dbengine {

void RaiseBadValueList() { RaiseEngineError(OVDB_REMOTEINVREQUEST); }

std::string_view TOVDBValueList::BlobBytes(size_t i) const {
  if (descriptors_[i].DataType != FIELD_BLOB) return {};
  uint32_t reference = 0;
  // Bytes 5 to 8 follow the null byte and the 4-byte size; copying avoids an unaligned read.
  std::memcpy(&reference, Value(i) + 5, 4);
  return blobs_[reference];
}

void TOVDBValueList::Add(const TOVDBFieldDescriptor& descriptor, const void* value, size_t length) {
  if (descriptors_.size() >= kMaxValueListCount) RaiseBadValueList();
  if (descriptor.DataType == FIELD_BLOB) {
    // Only the null state is taken from the input here; the BLOB itself starts empty.
    AddBlob(descriptor, length == 0 || static_cast<const uint8_t*>(value)[0] == 0, {});
    return;
  }
  const size_t size = size_t{descriptor.StoredSize} + 1;
  const auto offset = static_cast<uint32_t>(values_.size());
  values_.resize(values_.size() + size, 0);
  // With a StoredSize of 4 the slot has 5 bytes: 3 input bytes leave two zeros, and 8 are cut to
  // 5.
  std::memcpy(values_.data() + offset, value, std::min(size, length));
  descriptors_.push_back(descriptor);
  descriptors_.back().Offset = 0;  // its place is this list's, not the sender's
  offsets_.push_back(offset);
}

void TOVDBValueList::AddBlob(const TOVDBFieldDescriptor& descriptor, bool isNull, std::string bytes) {
  if (descriptors_.size() >= kMaxValueListCount) RaiseBadValueList();
  const auto offset = static_cast<uint32_t>(values_.size());
  const auto size = static_cast<uint32_t>(bytes.size());
  const auto reference = static_cast<uint32_t>(blobs_.size());
  values_.resize(values_.size() + 9, 0);
  values_[offset] = isNull ? 0 : 1;
  std::memcpy(values_.data() + offset + 1, &size, 4);
  std::memcpy(values_.data() + offset + 5, &reference, 4);
  // A null BLOB gets an entry too, so its reference is valid.
  blobs_.push_back(std::move(bytes));
  descriptors_.push_back(descriptor);
  descriptors_.back().Offset = 0;
  offsets_.push_back(offset);
}

void TOVDBValueList::Clear() {
  descriptors_.clear();
  offsets_.clear();
  values_.clear();
  blobs_.clear();
}

}  // namespace ov::dbengine
