// The parameter values of an execution: the descriptors and the buffer that
// the query component builds, or that a server receives from its client.
#include <algorithm>
#include <cstring>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/field_descriptor.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/expr/expr_token.h"
#include "dbengine/sql/statement_manager.h"

namespace ov::dbengine {

namespace {

// A malformed parameter buffer.
[[noreturn]] void RaiseBadBuffer() { RaiseEngineError(OVDB_UNCOMPRESS); }

// Whether [offset, offset + size) lies inside a buffer of the given length.
bool Inside(size_t offset, size_t size, size_t length) { return offset <= length && size <= length - offset; }

// The value size; the buffer stays, also for an empty value.
void SizeValue(TOVDBExprToken& marker, int32_t size) {
  marker.SetBufferSize(std::max(size, 1));
  marker.DataSize = size;
}

}  // namespace

void TOVDBStatementManager::BindParams(uint16_t count, const TOVDBFieldDescriptor* descriptors, uint16_t capacity,
                                       std::span<const uint8_t> buffer,
                                       std::span<const std::span<const uint8_t>> blobCopies) {
  if (count == 0) return;
  if (count > capacity || count > kMaxParamDescriptors || !descriptors) RaiseBadBuffer();
  const int32_t markers = paramTokens_ ? paramTokens_->Count() : 0;
  const int32_t bound = std::min<int32_t>(count, markers);
  for (int32_t i = 0; i < bound; ++i) {
    const TOVDBFieldDescriptor& d = descriptors[i];
    auto* marker = static_cast<TOVDBExprToken*>(paramTokens_->GetItem(i));
    const size_t at = d.Offset;
    if (!Inside(at, size_t{1} + d.Size, buffer.size())) RaiseBadBuffer();
    const bool isNull = buffer[at] == 0;
    const uint8_t* value = buffer.data() + at + 1;

    if (d.DataType != FIELD_BLOB) {
      marker->DataType = d.DataType;
      marker->SubType = d.SubType;
      SizeValue(*marker, d.Size);
      marker->Scale = d.Decimals;
      marker->IsNull = isNull;
      if (d.Size) std::memcpy(marker->Value(), value, d.Size);
      continue;
    }

    // A BLOB slot: the length, then the reference.
    if (d.Size < kExportReferenceSlotSize) RaiseBadBuffer();
    uint32_t length = 0;
    const uint8_t* bytes = nullptr;
    std::memcpy(&length, value, sizeof length);
    std::memcpy(static_cast<void*>(&bytes), value + sizeof length, sizeof bytes);
    if (!isNull) {
      const bool known = std::any_of(blobCopies.begin(), blobCopies.end(), [&](std::span<const uint8_t> copy) {
        return copy.data() == bytes && length <= copy.size();
      });
      if (!known || length >= static_cast<uint32_t>(INT32_MAX)) RaiseBadBuffer();
    } else {
      length = 0;
    }
    const bool memo = d.SubType == SUBTYPE_MEMO;
    marker->DataType = d.DataType;
    marker->SubType = d.SubType;
    SizeValue(*marker, static_cast<int32_t>(length) + (memo ? 1 : 0));
    marker->Scale = 0;
    marker->IsNull = isNull;
    if (length) std::memcpy(marker->Value(), bytes, length);
    if (memo) marker->Value()[length] = 0;
  }
}

}  // namespace ov::dbengine
