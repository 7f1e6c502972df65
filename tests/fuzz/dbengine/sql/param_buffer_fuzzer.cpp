// Fuzz target of parameter binding, whose descriptors and buffer a server
// receives from its client. Input: a count byte and a capacity byte, then
// per descriptor six bytes (type, subtype, 16-bit size, 16-bit offset),
// then the parameter buffer. Binding gives three "?" markers their values
// or raises 15002; it never reads outside the buffer (the sanitizers
// watch) and never follows a BLOB reference it was not given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "dbengine/core/text/field_descriptor.h"
#include "tests/dbengine/sql/statement_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::dbengine;
  if (size < 2) return 0;
  const uint16_t count = data[0];
  const uint16_t capacity = data[1];
  size_t at = 2;
  std::vector<TOVDBFieldDescriptor> descriptors(count);
  for (TOVDBFieldDescriptor& d : descriptors) {
    d = TOVDBFieldDescriptor{};
    if (size - at < 6) break;
    d.DataType = data[at];
    d.SubType = data[at + 1];
    std::memcpy(&d.Size, data + at + 2, 2);
    std::memcpy(&d.Offset, data + at + 4, 2);
    at += 6;
  }
  // The buffer on the heap at its exact length.
  const std::vector<uint8_t> buffer(data + at, data + size);
  test::FakeHost host;
  TOVDBStatementManager statement(host);
  statement.Parse("SELECT * FROM t WHERE a = ? AND b = ? AND c = ?", 1, 1);
  try {
    statement.BindParams(count, descriptors.data(), capacity, std::span<const uint8_t>(buffer.data(), buffer.size()));
  } catch (const EOVDBEngineError& e) {
    if (e.Code() != 15002) __builtin_trap();
  }
  return 0;
}
