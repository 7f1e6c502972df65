// Query parameters: the script scanner, shared same-named values, the
// engine descriptors and buffer byte for byte, and their limits.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "dbengine/components/query/params.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/expr/expr_token.h"
#include "tests/dbengine/components/datasets/datasets_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::RefusalOf;

// Follows a parameter from a marker in SQL text to the bytes handed to the engine, and back.
// ParseSQL takes one statement at a time out of a script, puts a question mark in place of each
// marker, adds a parameter for it, and moves the caller's position, line and column on to the next
// statement. BuildParamBuffers then writes one descriptor and one slot per parameter, a flag byte
// followed by the value, with long values kept in separate copies that the slot points to.
// LoadFromDescriptors reverses this, and needs those copies alive while it reads.
struct TScanCase {
  const char* Name;
  const char* Sql;
  const char* Statement;
  std::vector<std::string> Params;
  std::vector<TFieldType> Types;
};

TEST(ParamScanner, MarkersStringsCommentsAndTypes) {
  // Each marker adds its own parameter, even when a name repeats. A colon before a blank still
  // turns into a question mark but adds no parameter, and an unknown type name after two colons is
  // swallowed and leaves ftUnknown.
  const TScanCase cases[] = {
      {"marker, colon in a string, marker in a comment", "SELECT * FROM t WHERE a = :a AND b = 'x:y :z' -- :c",
       "SELECT * FROM t WHERE a = ? AND b = 'x:y :z' -- :c", {"a"}, {ftUnknown}},
      {"block comment and double-quoted text", "SELECT \"q:r\" /* :s ; */ FROM t WHERE k = :k",
       "SELECT \"q:r\" /* :s ; */ FROM t WHERE k = ?", {"k"}, {ftUnknown}},
      {"quoted and bracketed names with blanks", "WHERE d = :\"Order Date\" OR e = :[Order Date]",
       "WHERE d = ? OR e = ?", {"Order Date", "Order Date"}, {ftUnknown, ftUnknown}},
      {"doubled quote inside a quoted name", "x = :\"a\"\"b\"", "x = ?", {"a\"b"}, {ftUnknown}},
      {"type after two colons", "x = :n::INTEGER AND y = :m::char AND z = :o::WHATEVER",
       "x = ? AND y = ? AND z = ?", {"n", "m", "o"}, {ftInteger, ftFixedChar, ftUnknown}},
      {"a single colon after the name starts the next marker", "x = :n:y", "x = ??", {"n", "y"},
       {ftUnknown, ftUnknown}},
      {"colon followed by a blank", "x = : 1", "x = ? 1", {}, {}},
      {"identifier characters", "x = :a$b@c!d_1 + 2", "x = ? + 2", {"a$b@c!d_1"}, {ftUnknown}},
      {"doubled quote inside a string", "x = 'it''s :no'", "x = 'it''s :no'", {}, {}},
      {"bracketed name in the text", "SELECT [a;b:c] FROM t", "SELECT [a;b:c] FROM t", {}, {}},
      {"a statement ends at the semicolon", "SELECT :a; SELECT :b", "SELECT ? ", {"a"}, {ftUnknown}},
      {"a marker's bracketed name does not split", "x = :[a;b]; y", "x = ? ", {"a;b"}, {ftUnknown}},
      {"blanks and a comment after the semicolon belong to it", "SELECT 1 ;  -- done\r\n", "SELECT 1   -- done\r\n",
       {}, {}},
      {"an unterminated string runs to the end", "x = 'abc;:d", "x = 'abc;:d", {}, {}},
  };
  for (const TScanCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TOVDBParams params;
    // The position counts from 0, line and column from 1. All three are updated by the call, so
    // each case needs fresh ones.
    size_t position = 0;
    int32_t line = 1;
    int32_t column = 1;
    // One call takes one statement. "SELECT :a; SELECT :b" yields "SELECT ? ": the semicolon is
    // dropped, the blank after it stays, and :b is not reached.
    EXPECT_EQ(params.ParseSQL(c.Sql, position, line, column, true), c.Statement);
    ASSERT_EQ(params.Count(), static_cast<int>(c.Params.size()));
    for (int i = 0; i < params.Count(); ++i) {
      EXPECT_EQ(params.Items(i).Name(), c.Params[static_cast<size_t>(i)]);
      EXPECT_EQ(params.Items(i).DataType(), c.Types[static_cast<size_t>(i)]);
    }
  }
}

TEST(ParamScanner, StatementStartsByLineAndColumn) {
  struct TCase {
    const char* Name;
    const char* Sql;
    std::vector<std::pair<int32_t, int32_t>> Starts;
  };
  const TCase cases[] = {
      {"second statement on the next line", "SELECT 1;\r\nSELECT 2", {{1, 1}, {2, 1}}},
      {"three on one line", "A;B; C", {{1, 1}, {1, 3}, {1, 6}}},
      {"LF, CR and CR LF each count one break", "A;\n\r\r\nB", {{1, 1}, {4, 1}}},
      {"breaks inside the statement", "SELECT\r\n x\r\n FROM t;\r\n  C", {{1, 1}, {4, 3}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TOVDBParams params;
    const std::string text = c.Sql;
    size_t position = 0;
    int32_t line = 1;
    int32_t column = 1;
    std::vector<std::pair<int32_t, int32_t>> starts;
    // Position, line and column carry over from call to call. The loop ends because every call
    // moves the position forward, at the latest to the end of the text.
    while (position < text.size()) {
      int32_t startLine = 0;
      int32_t startColumn = 0;
      params.ParseSQL(text, position, line, column, true, &startLine, &startColumn);
      starts.emplace_back(startLine, startColumn);
    }
    EXPECT_EQ(starts, c.Starts);
  }
}

TEST(ParamScanner, BlankStatements) {
  EXPECT_TRUE(IsBlankSQL(""));
  // Blanks, line breaks and both kinds of comment count as nothing; one word outside them makes
  // the statement non-blank.
  EXPECT_TRUE(IsBlankSQL(" \r\n -- x\r\n /* y */ "));
  EXPECT_FALSE(IsBlankSQL(" /* y */ SELECT"));
}

TEST(Params, SameNamedMarkersShareOneValueAndType) {
  TOVDBParams params;
  size_t position = 0;
  int32_t line = 1;
  int32_t column = 1;
  params.ParseSQL("WHERE a = :x OR b = :X", position, line, column, true);
  ASSERT_EQ(params.Count(), 2);
  // Written through the second marker and read through the first: :x and :X are two parameters
  // over one value, matched without regard to case.
  params.Items(1).SetAsInteger(7);
  EXPECT_EQ(params.Items(0).AsInteger(), 7);
  EXPECT_EQ(params.Items(0).DataType(), ftInteger);
  params.Items(0).SetAsString("q");
  EXPECT_EQ(params.Items(1).AsString(), "q");

  TOVDBParamBuffers b;
  // Sharing ends at the buffer: each marker gets its own slot of 3 bytes, so the second begins at
  // offset 3 and its text at byte 4.
  ASSERT_EQ(params.BuildParamBuffers(b), 2);
  ASSERT_EQ(b.Buffer.size(), 6u);  // two slots of indicator, "q" and its zero
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b.Buffer[1])), "q");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b.Buffer[4])), "q");
  EXPECT_EQ(b.Descriptors[1].Offset, 3);
}

TEST(Params, TypeAndValueRules) {
  TOVDBParams params;
  TOVDBParam& p = params.Add("p");
  // A value on an untyped parameter gives it the value's type.
  p.SetValue(int64_t{5});
  EXPECT_EQ(p.DataType(), ftLargeint);
  EXPECT_TRUE(p.Bound());
  // Setting the type after the value clears the value.
  p.SetDataType(ftInteger);
  EXPECT_TRUE(p.IsNull());
  // A typed setter sets the type first, so the value stays.
  p.SetAsFloat(2.5);
  EXPECT_EQ(p.DataType(), ftFloat);
  EXPECT_DOUBLE_EQ(p.AsFloat(), 2.5);
  p.SetAsBoolean(true);
  EXPECT_EQ(p.AsString(), "True");
  p.Clear();
  // A cleared parameter reads as 0 or as empty text and raises no error, so IsNull is the way to
  // tell it from a real zero.
  EXPECT_EQ(p.AsInteger(), 0);
  EXPECT_EQ(p.AsString(), "");
  EXPECT_EQ(RefusalOf([&] { params.ParamByName("nope"); }), "Parameter 'nope' not found");
  EXPECT_EQ(&params.ParamByName("P"), &p);
}

TEST(Params, LoadFromFileAndStream) {
  test::TempDir dir;
  const std::string file = dir.path() + "/page.tif";
  // The length is given because the data contains a zero byte, at which a plain C string would
  // end.
  const std::string bytes("II*\0\x01\x02", 6);
  std::ofstream(file, std::ios::binary) << bytes;
  TOVDBParams params;
  TOVDBParam& p = params.Add("img");
  p.LoadFromFile(file, ftBlob);
  EXPECT_EQ(p.DataType(), ftBlob);
  EXPECT_EQ(p.AsString(), bytes);
  std::istringstream in("memo text");
  // Moves the stream one character on. The whole text is still expected, so loading starts at the
  // beginning of the stream and not at its current position.
  in.get();
  p.LoadFromStream(in, ftMemo);
  EXPECT_EQ(p.AsString(), "memo text");
  EXPECT_EQ(RefusalOf([&] { p.LoadFromFile(dir.path() + "/missing", ftBlob); }),
            "Cannot open file \"" + dir.path() + "/missing\"");
}

// ---- The binary form ----

// A descriptor as the layout says: every byte 0 but these.
TOVDBFieldDescriptor Expected(uint16_t number, const std::string& name, uint8_t type, uint8_t subType, uint16_t size,
                              uint8_t decimals, uint16_t offset) {
  // Built from raw bytes and not through the struct's fields, so that a shifted field or a stray
  // value in an unused byte shows up in the comparison.
  std::vector<uint8_t> raw(768, 0);
  // 16-bit numbers are stored low byte first: a size of 513 becomes the bytes 1 and 2.
  raw[0] = static_cast<uint8_t>(number);
  raw[1] = static_cast<uint8_t>(number >> 8);
  raw[2] = static_cast<uint8_t>(name.size());
  std::memcpy(&raw[3], name.data(), name.size());
  raw[164] = type;
  raw[165] = subType;
  // Size and decimals are stored twice, at 166 to 168 and again at 169 to 171.
  raw[166] = raw[169] = static_cast<uint8_t>(size);
  raw[167] = raw[170] = static_cast<uint8_t>(size >> 8);
  raw[168] = raw[171] = decimals;
  raw[172] = static_cast<uint8_t>(offset);
  raw[173] = static_cast<uint8_t>(offset >> 8);
  TOVDBFieldDescriptor d;
  std::memcpy(&d, raw.data(), sizeof d);
  return d;
}

template <class T>
void PutBytes(std::vector<uint8_t>& buffer, const T& value) {
  // Appends the value's bytes as they lie in memory, with no padding for alignment, since slots
  // follow each other directly.
  const auto* p = reinterpret_cast<const uint8_t*>(&value);
  buffer.insert(buffer.end(), p, p + sizeof value);
}

TEST(ParamBuffers, TypedValuesByteForByte) {
  TOVDBParams params;
  params.Add("n").SetAsInteger(-2);
  params.Add("s").SetAsString("fax  ");
  // Set in two steps, type first, to keep ftFixedChar; this is the counterpart to "s", which also
  // ends in blanks but is an ordinary string.
  params.Add("fixed").SetDataType(ftFixedChar);
  params.GetItem(2).SetValue(std::string("ab "));
  params.Add("blank").SetAsString("   ");
  params.Add("d").SetAsDate(46023.0);            // 2026-01-01
  params.Add("t").SetAsTime(0.5);                // 12:00
  params.Add("ts").SetAsDateTime(46023.25);      // 2026-01-01 06:00
  params.Add("b").SetAsBoolean(true);
  params.Add("f").SetAsFloat(1.5);
  params.Add("m").SetAsBCD(12.3456);
  params.Add("null").SetDataType(ftInteger);
  params.Add("w").SetAsWord(65535);
  // This and the next parameter straddle the limit for text kept in the slot: 512 characters fit,
  // 513 do not.
  params.Add("long").SetAsString(std::string(513, 'x'));
  params.Add("s512").SetAsString(std::string(512, 'y'));
  params.Add("g").SetAsLargeInt(-5000000000LL);

  TOVDBParamBuffers b;
  ASSERT_EQ(params.BuildParamBuffers(b), 15);

  std::vector<uint8_t> want;
  std::vector<TOVDBFieldDescriptor> descriptors;
  // Takes the offset from the current length of the expected buffer before adding the flag byte,
  // so it points at the flag. The value's bytes must therefore be appended before the next call.
  auto slot = [&](const char* name, uint8_t type, uint8_t subType, uint16_t size, uint8_t decimals, uint8_t flag) {
    descriptors.push_back(Expected(static_cast<uint16_t>(descriptors.size() + 1), name, type, subType, size,
                                   decimals, static_cast<uint16_t>(want.size())));
    want.push_back(flag);
  };
  slot("n", 6, 0, 4, 0, 1);
  PutBytes(want, int32_t{-2});
  // The size comes from the uncut text, 5 characters and a zero. The cut blanks are filled with
  // zeros, so the slot remains 6 bytes long.
  slot("s", 1, 0, 6, 0, 1);  // trailing blanks cut
  for (char c : std::string("fax\0\0\0", 6)) want.push_back(static_cast<uint8_t>(c));
  slot("fixed", 1, 31, 4, 0, 1);  // kept
  for (char c : std::string("ab \0", 4)) want.push_back(static_cast<uint8_t>(c));
  slot("blank", 1, 0, 4, 0, 0);  // all blank: NULL
  // A NULL still takes up its full slot, filled with zeros behind a flag of 0.
  want.insert(want.end(), 4, 0);
  slot("d", 2, 0, 4, 0, 1);
  // 46023 days plus the offset of 693594 gives 739617.
  PutBytes(want, int32_t{46023 + 693594});
  slot("t", 10, 0, 4, 0, 1);
  // Milliseconds since midnight: 12 * 3,600,000.
  PutBytes(want, int32_t{43200000});
  slot("ts", 11, 0, 8, 0, 1);
  // Milliseconds as a double: the whole days times 86,400,000, plus 21,600,000 for six hours.
  PutBytes(want, (46023.0 + 693594) * 86400000.0 + 21600000.0);
  slot("b", 4, 0, 2, 0, 1);
  PutBytes(want, uint16_t{1});
  slot("f", 7, 0, 8, 0, 1);
  PutBytes(want, 1.5);
  slot("m", 8, 0, 34, 4, 1);
  TOVDBBcd bcd{};
  // 12.3456 is passed as a whole number scaled by four decimals, 123456.
  CurrencyToBcd(4, bcd, 123456);
  PutBytes(want, bcd);
  slot("null", 6, 0, 4, 0, 0);
  want.insert(want.end(), 4, 0);
  slot("w", 12, 0, 2, 0, 1);
  PutBytes(want, uint16_t{65535});
  slot("long", 3, 22, static_cast<uint16_t>(kExportReferenceSlotSize), 0, 1);
  ASSERT_EQ(b.BlobCopies.size(), 1u);
  PutBytes(want, uint32_t{513});
  // The address is known only after the build, so it is taken from the result. The text behind it
  // is checked separately below.
  const uint8_t* reference = b.BlobCopies[0]->data();
  PutBytes(want, reference);
  slot("s512", 1, 0, 513, 0, 1);
  want.insert(want.end(), 512, 'y');
  want.push_back(0);
  slot("g", 18, 0, 8, 0, 1);
  PutBytes(want, int64_t{-5000000000LL});

  ASSERT_EQ(b.Descriptors.size(), descriptors.size());
  for (size_t i = 0; i < descriptors.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::memcmp(&b.Descriptors[i], &descriptors[i], sizeof(TOVDBFieldDescriptor)), 0);
  }
  EXPECT_EQ(b.Buffer, want);
  EXPECT_EQ(std::string(b.BlobCopies[0]->begin(), b.BlobCopies[0]->end()), std::string(513, 'x'));

  // And back.
  TOVDBParams back;
  // The slot of "long" holds just a length and a pointer, so b has to outlive this call.
  back.LoadFromDescriptors(15, b.Descriptors.data(), b.Buffer);
  ASSERT_EQ(back.Count(), 15);
  EXPECT_EQ(back.ParamByName("n").AsInteger(), -2);
  EXPECT_EQ(back.ParamByName("s").AsString(), "fax");
  EXPECT_EQ(back.ParamByName("fixed").DataType(), ftFixedChar);
  EXPECT_EQ(back.ParamByName("fixed").AsString(), "ab ");
  // The round trip is not exact for text of blanks only: it went out as NULL and comes back as
  // NULL.
  EXPECT_TRUE(back.ParamByName("blank").IsNull());
  EXPECT_EQ(back.ParamByName("d").DataType(), ftDate);
  EXPECT_DOUBLE_EQ(back.ParamByName("d").AsDateTime(), 46023.0);
  EXPECT_DOUBLE_EQ(back.ParamByName("t").AsDateTime(), 0.5);
  EXPECT_DOUBLE_EQ(back.ParamByName("ts").AsDateTime(), 46023.25);
  EXPECT_TRUE(back.ParamByName("b").AsBoolean());
  EXPECT_DOUBLE_EQ(back.ParamByName("f").AsFloat(), 1.5);
  EXPECT_EQ(back.ParamByName("m").DataType(), ftBCD);
  EXPECT_DOUBLE_EQ(back.ParamByName("m").AsBCD(), 12.3456);
  EXPECT_TRUE(back.ParamByName("null").IsNull());
  EXPECT_EQ(back.ParamByName("w").AsInteger(), 65535);
  EXPECT_EQ(back.ParamByName("long").AsString(), std::string(513, 'x'));
  EXPECT_EQ(back.ParamByName("s512").AsString(), std::string(512, 'y'));
  EXPECT_EQ(back.ParamByName("g").AsLargeInt(), -5000000000LL);
}

TEST(ParamBuffers, TypeErrorsBeforeAnythingIsBuilt) {
  TOVDBParams params;
  params.Add("ok").SetAsInteger(1);
  params.Add("what");
  TOVDBParamBuffers b;
  EXPECT_EQ(RefusalOf([&] { params.BuildParamBuffers(b); }), "Field 'what' is of an unknown type");
  // The first parameter is valid, yet nothing of it was written: all types are checked before the
  // output is touched.
  EXPECT_TRUE(b.Descriptors.empty());
  // ftADT is a known type without an engine form, hence a different message from ftUnknown.
  params.GetItem(1).SetDataType(ftADT);
  EXPECT_EQ(RefusalOf([&] { params.BuildParamBuffers(b); }), "Field 'what' is of an unsupported type");
}

// Beyond 1023 parameters or 65,535 bytes the 16-bit numbers would wrap.
TEST(ParamBuffers, LimitsAreRefused) {
  TOVDBParams many;
  for (int i = 0; i < 1024; ++i) many.Add("p" + std::to_string(i)).SetAsInteger(i);
  TOVDBParamBuffers b;
  EXPECT_EQ(RefusalOf([&] { many.BuildParamBuffers(b); }), "Too many parameters");
  EXPECT_TRUE(b.Buffer.empty());
  many.Clear();
  for (int i = 0; i < 1023; ++i) many.Add("p" + std::to_string(i)).SetAsInteger(i);
  EXPECT_EQ(many.BuildParamBuffers(b), 1023);

  TOVDBParams big;
  // Each slot takes a flag, 510 characters and a zero, 512 bytes. 128 of them make 65,536, one
  // byte over the limit, while the 127 below make 65,024.
  for (int i = 0; i < 128; ++i) big.Add("s" + std::to_string(i)).SetAsString(std::string(510, 'z'));
  EXPECT_EQ(RefusalOf([&] { big.BuildParamBuffers(b); }), "Parameter data too large");
  big.Clear();
  for (int i = 0; i < 127; ++i) big.Add("s" + std::to_string(i)).SetAsString(std::string(510, 'z'));
  EXPECT_EQ(big.BuildParamBuffers(b), 127);
  // The last slot starts behind 126 others, at 64,512, which still fits the 16-bit offset.
  EXPECT_EQ(b.Descriptors.back().Offset, 126 * 512);
}

TEST(ParamBuffers, LoadFromDescriptorsChecksItsBuffer) {
  TOVDBParams params;
  params.Add("a").SetAsInteger(3);
  params.Add("memo").SetAsMemo("text");
  TOVDBParamBuffers b;
  params.BuildParamBuffers(b);
  TOVDBParams back;
  const std::vector<std::span<const uint8_t>> known = b.BlobSpans();
  back.LoadFromDescriptors(2, b.Descriptors.data(), b.Buffer, &known);
  EXPECT_EQ(back.ParamByName("memo").AsString(), "text");

  auto code = [&](std::span<const uint8_t> buffer, const std::vector<std::span<const uint8_t>>* blobs) {
    return test::EngineCodeOf([&] { back.LoadFromDescriptors(2, b.Descriptors.data(), buffer, blobs); });
  };
  // One missing byte cuts into the last slot, the memo's. The length must be checked against the
  // descriptors, as the slot could not be read whole.
  EXPECT_EQ(code(std::span(b.Buffer).first(b.Buffer.size() - 1), &known), OVDB_UNCOMPRESS);
  const std::vector<std::span<const uint8_t>> none;
  // The buffer is complete here, but the memo's slot refers to data that the given list does not
  // contain, and the load is refused with the same code.
  EXPECT_EQ(code(b.Buffer, &none), OVDB_UNCOMPRESS);
}

}  // namespace
}  // namespace ov::dbengine
