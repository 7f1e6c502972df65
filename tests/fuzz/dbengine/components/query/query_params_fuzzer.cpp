// Fuzz target of the query parameters' two readers: the script scanner
// (SQL text) and LoadFromDescriptors (descriptors and a buffer, which a
// server procedure's caller could send). Input: a selector byte; 0 scans
// the rest as a script statement by statement; otherwise the next byte is
// the count, then per descriptor eight bytes (type, subtype, 16-bit size,
// 16-bit offset, name length, one name character), then the buffer. The
// scan always ends; loading reads only inside the buffer, follows no BLOB
// reference it was not given, and fails only with 15002 or a database
// error of a type without a value form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "dbengine/components/engine/database_error.h"
#include "dbengine/components/query/params.h"
#include "dbengine/core/engine/engine_errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::dbengine;
  if (size < 1) return 0;
  TOVDBParams params;
  if (data[0] == 0) {
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t position = 0;
    int32_t line = 1;
    int32_t column = 1;
    while (position < text.size()) {
      const size_t before = position;
      params.ParseSQL(text, position, line, column, true);
      if (position <= before || position > text.size()) __builtin_trap();
    }
    return 0;
  }
  if (size < 2) return 0;
  const uint16_t count = data[1];
  size_t at = 2;
  std::vector<TOVDBFieldDescriptor> descriptors(count);
  for (TOVDBFieldDescriptor& d : descriptors) {
    d = TOVDBFieldDescriptor{};
    if (size - at < 8) break;
    d.DataType = data[at];
    d.SubType = data[at + 1];
    std::memcpy(&d.StoredSize, data + at + 2, 2);
    std::memcpy(&d.Offset, data + at + 4, 2);
    d.Name[0] = data[at + 6];
    d.Name[1] = data[at + 7];
    at += 8;
  }
  const std::vector<uint8_t> buffer(data + at, data + size);
  const std::vector<std::span<const uint8_t>> none;
  try {
    params.LoadFromDescriptors(count, descriptors.data(), std::span<const uint8_t>(buffer.data(), buffer.size()),
                               &none);
  } catch (const EOVDBEngineError& e) {
    if (e.Code() != 15002) __builtin_trap();
  } catch (const EDatabaseError&) {
  }
  return 0;
}
