// Fuzz target of the value conversion: the input is a source type, a
// destination type, the two sizes, the destination scale and then the
// source value's bytes (a text for a string source). ConvertFieldValue
// never raises and a text it writes ends inside the buffer; an integer read
// from a text reads back the same from the text it is written as; a
// Boolean target of AssignConvertedValue ends as 0 or 1.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/text/field_types.h"
#include "dbengine/expr/expr_token.h"
#include "dbengine/expr/value_conversion.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;

namespace {

constexpr uint8_t kTypes[] = {FIELD_STRING, FIELD_DATE,      FIELD_BLOB, FIELD_BOOLEAN, FIELD_SMALLINT,
                              FIELD_INTEGER, FIELD_FLOAT,    FIELD_BCD,  FIELD_BYTES,   FIELD_TIME,
                              FIELD_TIMESTAMP, FIELD_WORD,   FIELD_VARBYTES, FIELD_LARGEINT};

uint8_t TypeOf(uint8_t b) { return kTypes[b % sizeof kTypes]; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const uint8_t sourceType = TypeOf(in.Byte());
  const uint8_t destType = TypeOf(in.Byte());
  const auto sourceSize = static_cast<uint16_t>(1 + in.Word() % kConvertBufferSize);
  const auto destSize = static_cast<uint16_t>(1 + in.Word() % kConvertBufferSize);
  const uint8_t destScale = in.Byte() % 5;
  const std::string_view rest = in.Rest();

  std::vector<uint8_t> buffer(kConvertBufferSize + 1, 0);
  std::memcpy(buffer.data(), rest.data(), std::min<size_t>(rest.size(), kConvertBufferSize - 1));
  const bool converted = ConvertFieldValue(sourceType, sourceSize, 0, destType, destSize, destScale, buffer.data());
  if (converted && destType == FIELD_STRING && sourceType != FIELD_STRING)
    Check(std::memchr(buffer.data(), 0, kConvertBufferSize) != nullptr, "text result without its end");

  // Integer text round trip.
  if (converted && sourceType == FIELD_STRING && destType == FIELD_LARGEINT) {
    std::vector<uint8_t> again(buffer);
    Check(ConvertFieldValue(FIELD_LARGEINT, 8, 0, FIELD_STRING, 40, 0, again.data()), "integer to text");
    Check(ConvertFieldValue(FIELD_STRING, 40, 0, FIELD_LARGEINT, 8, 0, again.data()), "its text read back");
    Check(std::memcmp(again.data(), buffer.data(), 8) == 0, "integer text round trip");
  }

  // The same value through nodes.
  TOVDBExprToken source;
  source.DataType = sourceType;
  source.SubType = sourceType == FIELD_BLOB && destScale % 2 ? SUBTYPE_MEMO : 0;
  source.SetDataSize(sourceSize);
  std::memcpy(source.Value(), rest.data(), std::min<size_t>(rest.size(), sourceSize));
  TOVDBExprToken target;
  target.DataType = destType;
  target.SubType = destType == FIELD_BLOB && destScale % 2 ? SUBTYPE_MEMO : 0;
  target.Scale = destScale;
  target.SetDataSize(destSize);
  AssignConvertedValue(target, source);
  if (destType == FIELD_BOOLEAN) {
    int16_t b;
    std::memcpy(&b, target.Value(), sizeof b);
    Check(b == 0 || b == 1, "Boolean target not normalised");
  }
  return 0;
}
