// Parameter binding: the values a parameter buffer gives the "?" markers,
// the rule for markers without a parameter, and buffers that lie about
// their sizes, offsets, counts and BLOBs.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "dbengine/core/text/field_descriptor.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/expr/expr_token.h"
#include "tests/dbengine/sql/statement_test_support.h"

namespace ov::dbengine {
namespace {

using test::FakeHost;

// Descriptors and a buffer laid out as the query component lays them out.
struct TParamBuffer {
  std::vector<TOVDBFieldDescriptor> Descriptors;
  std::vector<uint8_t> Buffer;
  // Each BLOB's bytes live in their own heap block. When a later AddBlob grows this outer vector
  // the inner vectors are moved, not copied, so the spans in Copies and the raw pointers already
  // written into Buffer stay valid. A copy of the whole struct would still point into the
  // original's blocks.
  std::vector<std::vector<uint8_t>> Blobs;
  std::vector<std::span<const uint8_t>> Copies;

  // Each value is one indicator byte, 1 for a value and 0 for NULL, followed by size bytes; Offset
  // names the indicator, not the value. AddInteger and then AddString give offsets 0 and 5 and a
  // buffer of 5 + 22 = 27 bytes. The returned reference lasts only until the next Add, which may
  // reallocate Descriptors.
  TOVDBFieldDescriptor& Add(uint8_t type, uint8_t subType, uint16_t size, const void* value, uint8_t decimals = 0) {
    TOVDBFieldDescriptor d{};
    d.FieldNumber = static_cast<uint16_t>(Descriptors.size() + 1);
    d.DataType = type;
    d.SubType = subType;
    d.Size = size;
    d.Decimals = decimals;
    d.Offset = static_cast<uint16_t>(Buffer.size());
    Buffer.push_back(value ? 1 : 0);
    // A NULL still reserves its full width as zeros, so the next value starts where it would if
    // this one were set.
    Buffer.resize(Buffer.size() + size, 0);
    if (value) std::memcpy(Buffer.data() + d.Offset + 1, value, size);
    Descriptors.push_back(d);
    return Descriptors.back();
  }
  TOVDBFieldDescriptor& AddInteger(int32_t v) { return Add(FIELD_INTEGER, 0, 4, &v); }
  TOVDBFieldDescriptor& AddNull() { return Add(FIELD_INTEGER, 0, 4, nullptr); }
  TOVDBFieldDescriptor& AddString(const std::string& s) {
    std::string text(21, '\0');
    // Overwrites the front of 21 zeros, so a text of up to 20 characters keeps its terminating
    // zero and the length stays 21.
    text.replace(0, s.size(), s);
    return Add(FIELD_STRING, 0, 21, text.data());
  }
  // A BLOB as its length and a reference to a copy of the bytes.
  TOVDBFieldDescriptor& AddBlob(uint8_t subType, const std::string& bytes) {
    Blobs.emplace_back(bytes.begin(), bytes.end());
    Copies.emplace_back(Blobs.back());
    std::vector<uint8_t> slot(kExportReferenceSlotSize);
    const auto length = static_cast<uint32_t>(bytes.size());
    const uint8_t* reference = Blobs.back().data();
    std::memcpy(slot.data(), &length, 4);
    // The slot holds the 32-bit length at 0 and the raw pointer from 4 on. The pointer value
    // itself is copied, not the bytes it points to.
    std::memcpy(slot.data() + 4, static_cast<const void*>(&reference), sizeof reference);
    return Add(FIELD_BLOB, subType, static_cast<uint16_t>(slot.size()), slot.data());
  }
};

class StatementParameters : public ::testing::Test {
 protected:
  TOVDBStatementManager& Parse(const std::string& sql) {
    statement_.Parse(sql, 1, 1);
    return statement_;
  }
  // Markers are indexed from 0 in the order of ParamTokens, the same order in which the
  // descriptors are added.
  TOVDBExprToken& Marker(int i) { return *static_cast<TOVDBExprToken*>(statement_.ParamTokens()->GetItem(i)); }
  void Bind(const TParamBuffer& p, uint16_t count, uint16_t capacity = 1023) {
    // Bounds are checked against the span, not the vector's capacity.
    statement_.BindParams(count, p.Descriptors.data(), capacity,
                          std::span<const uint8_t>(p.Buffer.data(), p.Buffer.size()), p.Copies);
  }
  void Bind(const TParamBuffer& p) { Bind(p, static_cast<uint16_t>(p.Descriptors.size())); }
  // The engine error code of binding, 0 when it binds.
  int BindError(const TParamBuffer& p, uint16_t count, uint16_t capacity = 1023) {
    // Only engine errors become a code; any other exception leaves this function and fails the
    // test.
    try {
      Bind(p, count, capacity);
      return 0;
    } catch (const EOVDBEngineError& e) {
      return e.Code();
    }
  }

  FakeHost host_;
  TOVDBStatementManager statement_{host_};
};

TEST_F(StatementParameters, EachMarkerTakesItsValueTypeAndNullness) {
  Parse("SELECT * FROM t WHERE a = ? AND b = ? AND c = ? AND d = ? AND e = ? AND f = ?");
  ASSERT_EQ(statement_.ParamTokens()->Count(), 6);
  TParamBuffer p;
  p.AddInteger(42);
  p.AddString("fax");
  p.AddNull();
  p.AddBlob(SUBTYPE_MEMO, "memo text");
  // The explicit length is needed because the first byte is zero: built from the literal alone,
  // the string would be empty.
  p.AddBlob(0, std::string("\x00\x01\x02", 3));
  const uint8_t bcd[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  p.Add(FIELD_BCD, 0, 8, bcd, 4);
  Bind(p);

  EXPECT_EQ(Marker(0).DataType, FIELD_INTEGER);
  EXPECT_EQ(Marker(0).DataSize, 4);
  EXPECT_FALSE(Marker(0).IsNull);
  EXPECT_EQ(Marker(0).ValueAs<int32_t>(), 42);
  EXPECT_EQ(Marker(1).DataType, FIELD_STRING);
  EXPECT_EQ(Marker(1).DataSize, 21);
  EXPECT_STREQ(reinterpret_cast<const char*>(Marker(1).Value()), "fax");
  EXPECT_TRUE(Marker(2).IsNull);
  // A memo takes its length and one more for its terminating zero.
  EXPECT_EQ(Marker(3).DataType, FIELD_BLOB);
  EXPECT_EQ(Marker(3).SubType, SUBTYPE_MEMO);
  EXPECT_EQ(Marker(3).DataSize, 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Marker(3).Value()), 10), std::string("memo text\0", 10));
  // Any other BLOB takes its bytes alone.
  EXPECT_EQ(Marker(4).DataSize, 3);
  EXPECT_EQ(std::memcmp(Marker(4).Value(), "\x00\x01\x02", 3), 0);
  EXPECT_EQ(Marker(5).Scale, 4);
  EXPECT_EQ(std::memcmp(Marker(5).Value(), bcd, 8), 0);
}

TEST_F(StatementParameters, AMarkerWithoutAParameterKeepsItsValueAndExtraParametersAreIgnored) {
  Parse("SELECT * FROM t WHERE a = ? AND b = ?");
  TParamBuffer first;
  first.AddInteger(1);
  first.AddInteger(2);
  Bind(first);
  // Binds one value to the same parsed statement: the first marker changes to 10 while the second
  // keeps the 2 from the earlier binding.
  TParamBuffer second;
  second.AddInteger(10);
  Bind(second);
  EXPECT_EQ(Marker(0).ValueAs<int32_t>(), 10);
  EXPECT_EQ(Marker(1).ValueAs<int32_t>(), 2);

  TParamBuffer third;
  third.AddInteger(7);
  third.AddInteger(8);
  third.AddInteger(9);
  Bind(third);
  EXPECT_EQ(Marker(0).ValueAs<int32_t>(), 7);
  EXPECT_EQ(Marker(1).ValueAs<int32_t>(), 8);
}

TEST_F(StatementParameters, ABufferThatLiesAboutItsLayoutIsRefusedWithoutReadingPastIt) {
  Parse("SELECT * FROM t WHERE a = ? AND b = ?");
  struct Case {
    const char* name;
    // Runs on a complete, valid buffer, so a case only has to change what it tests.
    std::function<void(TParamBuffer&)> spoil;
    uint16_t count;
    uint16_t capacity;
  };
  // Each case starts from an integer at offsets 0 to 4 and a BLOB whose indicator is at 5 and
  // whose slot starts at 6. The last two cases leave the buffer alone and rely on count and
  // capacity: 2 descriptors against a capacity of 1, then 1024 against 1024.
  const std::vector<Case> cases = {
      {"value size past the end", [](TParamBuffer& p) { p.Descriptors[1].Size = 5; }, 2, 1023},
      {"offset past the end", [](TParamBuffer& p) { p.Descriptors[1].Offset = 60000; }, 2, 1023},
      {"indicator at the end", [](TParamBuffer& p) { p.Descriptors[1].Offset = static_cast<uint16_t>(p.Buffer.size()); }, 2,
       1023},
      {"BLOB length past its copy",
       [](TParamBuffer& p) {
         // The copy holds the 3 bytes of "abc", so a length of 1000 claims far more than was
         // handed over.
         const uint32_t length = 1000;
         std::memcpy(p.Buffer.data() + p.Descriptors[1].Offset + 1, &length, 4);
       },
       2, 1023},
      {"BLOB reference to no copy", [](TParamBuffer& p) { p.Copies.clear(); }, 2, 1023},
      {"BLOB slot too small", [](TParamBuffer& p) { p.Descriptors[1].Size = 4; }, 2, 1023},
      {"more descriptors than the capacity", [](TParamBuffer&) {}, 2, 1},
      {"1024 descriptors", [](TParamBuffer&) {}, 1024, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TParamBuffer p;
    p.AddInteger(5);
    p.AddBlob(0, "abc");
    // The added descriptors repeat the valid integer at offset 0, so the array really has 1024
    // readable entries and the count itself is what must be refused.
    if (c.count > 2) p.Descriptors.resize(c.count, p.Descriptors[0]);
    c.spoil(p);
    // The buffer ends where its last value ends: a read past it is caught
    // by the address sanitizer too.
    p.Buffer.shrink_to_fit();
    EXPECT_EQ(BindError(p, c.count, c.capacity), 15002);
  }
  // A NULL BLOB needs no copy.
  TParamBuffer p;
  // The same statement has just refused every case above, so this also shows that a failed binding
  // does not stop a later good one.
  p.AddInteger(5);
  p.Add(FIELD_BLOB, 0, static_cast<uint16_t>(kExportReferenceSlotSize), nullptr);
  EXPECT_EQ(BindError(p, 2), 0);
  EXPECT_TRUE(Marker(1).IsNull);
  // The size is 0 although the descriptor states the full slot size.
  EXPECT_EQ(Marker(1).DataSize, 0);
}

}  // namespace
}  // namespace ov::dbengine
