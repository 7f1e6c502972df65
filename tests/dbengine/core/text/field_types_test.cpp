// Field type sizes, key forms, default texts and list orderings.
#include "dbengine/core/text/field_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dbengine/core/text/date_utils.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/key_encoding.h"

namespace ov::dbengine {
namespace {

// Tests the step from a field's declaration to its stored size, its key bytes and its other text
// and ordering rules. Field fills in the declared type, subtype, size and decimals and has the
// engine derive the stored size and scale; KeyOf then turns a value of such a field into key
// bytes. The key tests compare those byte vectors lexicographically, so a smaller value has to
// give a smaller vector. The tests of default texts, orderings and wide text need no descriptor
// and call their functions directly on literal cases.
TOVDBFieldDescriptor Field(uint8_t type, uint8_t sub = 0, uint16_t size = 0, uint8_t decimals = 0) {
  TOVDBFieldDescriptor f{};
  f.DataType = type;
  f.SubType = sub;
  f.Size = size;
  f.Decimals = decimals;
  SetFieldPhysicalSize(f);
  SetFieldPhysicalScale(f);
  return f;
}

// The key bytes (without the null-flag byte) of a stored value.
std::vector<uint8_t> KeyOf(const TOVDBFieldDescriptor& f, const void* value, bool ci = false) {
  // The slot has one byte more than the key, for the null flag in front. The 0xEE fill shows which
  // bytes FieldValueToKey leaves alone: the flag here, and the tail after a terminator in the text
  // test.
  std::vector<uint8_t> slot(1u + FieldKeySize(f), 0xEE);
  FieldValueToKey(f, value, slot.data(), ci, 0);
  EXPECT_EQ(slot[0], 0xEE) << "the null flag belongs to the caller";
  return {slot.begin() + 1, slot.end()};
}

TEST(FieldTypes, SizesByType) {
  // A plain string stores one byte beyond its declared size, 20 giving 21, and a wide one two
  // bytes per unit and one more, 20 * 2 + 1 = 41. The key is as long as the stored value except
  // for BCD, which stores 34 bytes and keys in 8.
  struct Case {
    uint8_t type, sub;
    uint16_t size;
    uint16_t stored, value, key;
  } cases[] = {
      {FIELD_STRING, 0, 20, 21, 513, 21},
      {FIELD_STRING, SUBTYPE_WIDE, 20, 41, 256, 41},
      {FIELD_STRING, SUBTYPE_GUID, 38, 39, 39, 39},
      {FIELD_DATE, 0, 0, 4, 4, 4},
      {FIELD_BLOB, SUBTYPE_MEMO, 0, 8, 513, 8},
      {FIELD_BOOLEAN, 0, 0, 2, 2, 2},
      {FIELD_SMALLINT, 0, 0, 2, 2, 2},
      {FIELD_INTEGER, SUBTYPE_AUTOINC, 0, 4, 4, 4},
      {FIELD_FLOAT, 0, 0, 8, 8, 8},
      {FIELD_BCD, 0, 12, 34, 34, 8},
      {FIELD_BYTES, 0, 10, 10, 513, 10},
      {FIELD_TIME, 0, 0, 4, 4, 4},
      {FIELD_TIMESTAMP, 0, 0, 8, 8, 8},
      {FIELD_WORD, 0, 0, 2, 2, 2},
      {FIELD_VARBYTES, 0, 100, 100, 513, 100},
      {FIELD_LARGEINT, 0, 0, 8, 8, 8},
      {13, 0, 7, 7, 0, 7},  // outside the table: the declared size, no value buffer
  };
  for (const auto& c : cases) {
    // The unary plus below promotes the uint8_t type to int, so a failure prints a number and not
    // a raw character.
    const TOVDBFieldDescriptor f = Field(c.type, c.sub, c.size);
    EXPECT_EQ(uint16_t{f.StoredSize}, c.stored) << +c.type;
    EXPECT_EQ(ValueBufferSize(c.type, c.sub), c.value) << +c.type;
    EXPECT_EQ(FieldKeySize(f), c.key) << +c.type;
  }
  EXPECT_EQ(int{Field(FIELD_BCD, 0, 0, 2).StoredScale}, 2);
}

TEST(FieldKeys, NumbersFollowValueOrder) {
  const TOVDBFieldDescriptor integer = Field(FIELD_INTEGER);
  int32_t v = -1;
  // The expected key is the integer high byte first with its sign bit flipped. -1 is FF FF FF FF
  // and becomes 7F FF FF FF, just below the 80 00 00 00 of zero; without the flip negatives would
  // sort last.
  EXPECT_EQ(KeyOf(integer, &v), (std::vector<uint8_t>{0x7F, 0xFF, 0xFF, 0xFF}));
  v = 0;
  EXPECT_EQ(KeyOf(integer, &v), (std::vector<uint8_t>{0x80, 0, 0, 0}));
  v = 1;
  EXPECT_EQ(KeyOf(integer, &v), (std::vector<uint8_t>{0x80, 0, 0, 1}));

  const TOVDBFieldDescriptor flt = Field(FIELD_FLOAT);
  std::vector<std::vector<uint8_t>> keys;
  // -0.0 and 0.0 compare equal but differ in their sign bit, so the encoder has to bring them to
  // one key.
  for (double d : {-2.5, -0.0, 0.0, 2.5}) keys.push_back(KeyOf(flt, &d));
  EXPECT_LT(keys[0], keys[1]);
  EXPECT_EQ(keys[1], keys[2]);
  EXPECT_LT(keys[2], keys[3]);

  const TOVDBFieldDescriptor boolean = Field(FIELD_BOOLEAN);
  uint16_t t = 1, f = 0;
  EXPECT_LT(KeyOf(boolean, &f), KeyOf(boolean, &t));
}

TEST(FieldKeys, EveryTypeSortsByValueUnderRandomValues) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int32_t> i32(-100000, 100000);
  struct Typed {
    TOVDBFieldDescriptor field;
    std::vector<std::pair<double, std::vector<uint8_t>>> keys;
  };
  // Sorting by value first leaves only neighbours to check, as the order carries over from pair to
  // pair. Equal values must share a key, since the random draws can repeat.
  auto check = [](Typed& t) {
    std::sort(t.keys.begin(), t.keys.end());
    for (size_t i = 1; i < t.keys.size(); ++i) {
      if (t.keys[i - 1].first == t.keys[i].first)
        EXPECT_EQ(t.keys[i - 1].second, t.keys[i].second);
      else
        EXPECT_LT(t.keys[i - 1].second, t.keys[i].second) << +t.field.DataType << " " << t.keys[i].first;
    }
  };
  Typed date{Field(FIELD_DATE), {}}, time{Field(FIELD_TIME), {}}, small{Field(FIELD_SMALLINT), {}},
      word{Field(FIELD_WORD), {}}, large{Field(FIELD_LARGEINT), {}}, stamp{Field(FIELD_TIMESTAMP), {}},
      bcd{Field(FIELD_BCD, 0, 0, 4), {}};
  for (int n = 0; n < 500; ++n) {
    const int32_t x = i32(rng);
    // x lies within 100000 of zero, so the day number runs from 593594 to 793594 and stays
    // positive.
    const int32_t day = 693594 + x;
    date.keys.push_back({double(day), KeyOf(date.field, &day)});
    // At most 100000 * 800 = 80,000,000 ms, which is under the 86,400,000 of a full day.
    const int32_t ms = x < 0 ? -x * 800 : x * 800;
    time.keys.push_back({double(ms), KeyOf(time.field, &ms)});
    // The remainder keeps its sign and stays within -32767 to 32767, so the cast cannot wrap:
    // 100000 becomes 1696.
    const auto s = static_cast<int16_t>(x % 32768);
    small.keys.push_back({double(s), KeyOf(small.field, &s)});
    // Negative draws fill the upper half of the unsigned range; -1 becomes 65535.
    const auto w = static_cast<uint16_t>(x & 0xFFFF);
    word.keys.push_back({double(w), KeyOf(word.field, &w)});
    // The largest product, about 9.22e15, is past the 2^53 up to which a double holds every
    // integer. Different draws lie at least 92 billion apart, so rounding in double(l) can neither
    // merge nor reorder them.
    const int64_t l = int64_t(x) * 92233720368LL;
    large.keys.push_back({double(l), KeyOf(large.field, &l)});
    const double ts = DateTimeToStoredTimeStamp(x / 7.0);
    stamp.keys.push_back({ts, KeyOf(stamp.field, &ts)});
    TOVDBBcd b;
    // Only the order matters to check, so x * 3 serves as the sort value whatever scale the
    // decimal has.
    CurrencyToBcd(4, b, Currency(x) * 3);
    bcd.keys.push_back({double(x) * 3, KeyOf(bcd.field, &b)});
  }
  for (Typed* t : {&date, &time, &small, &word, &large, &stamp, &bcd}) check(*t);
}

TEST(FieldKeys, DecimalsKeyAtFourPlaces) {
  const TOVDBFieldDescriptor field = Field(FIELD_BCD, 0, 0, 6);
  auto withSixPlaces = [](int64_t digits) {
    TOVDBBcd b{};
    b.Precision = 32;
    b.SignPlaces = 6;
    // Digits are filled from position 31 leftwards. For 1234561 the leading 1 lands at position 25
    // and six digits follow it, which with six places reads 1.234561. The loop ends at zero, so
    // the helper suits positive values only.
    for (int pos = 31; digits > 0; --pos, digits /= 10) b.SetDigit(pos, static_cast<int>(digits % 10));
    return b;
  };
  const TOVDBBcd a = withSixPlaces(1234561), b = withSixPlaces(1234564);  // 1.234561, 1.234564
  // Cut to four places both are 1.2345, rounded both are 1.2346. Two different stored decimals can
  // therefore share a key.
  EXPECT_EQ(KeyOf(field, &a), KeyOf(field, &b));  // differ only in the fifth place and beyond
  TOVDBBcd none{};
  Currency zero = 0;
  std::vector<uint8_t> zeroKey(8);
  CurrencyToKey(zero, zeroKey.data());
  EXPECT_EQ(KeyOf(field, &none), zeroKey);  // precision 0 keys as 0
}

TEST(FieldKeys, TextsCopyTheirTerminatorAndFoldCase) {
  const TOVDBFieldDescriptor text = Field(FIELD_STRING, 0, 9);
  char abc[10] = "abc", ABC[10] = "ABC";
  // Whole keys can be compared here because KeyOf fills each slot with the same byte first; the
  // encoder itself leaves the tail after the terminator as it was.
  std::vector<uint8_t> lower = KeyOf(text, abc), upper = KeyOf(text, ABC);
  EXPECT_LT(upper, lower);  // byte order when case counts
  EXPECT_EQ(KeyOf(text, abc, true), KeyOf(text, ABC, true));
  EXPECT_EQ(lower[3], 0);     // the terminator is copied
  EXPECT_EQ(lower[4], 0xEE);  // bytes after it are not written

  // A stored value without a terminator never reads past its stored size.
  const TOVDBFieldDescriptor narrow = Field(FIELD_STRING, 0, 3);  // stored size 4
  char full[4] = {'w', 'x', 'y', 'z'};
  EXPECT_EQ(KeyOf(narrow, full), (std::vector<uint8_t>{'w', 'x', 'y', 'z'}));

  const TOVDBFieldDescriptor bytes = Field(FIELD_BYTES, 0, 3);
  // A zero inside a byte field is data and does not end the copy as it would in a text.
  const uint8_t raw[3] = {0, 0xFF, 7};
  EXPECT_EQ(KeyOf(bytes, raw), (std::vector<uint8_t>{0, 0xFF, 7}));
}

TEST(DefaultTexts, ByType) {
  // The two keywords are accepted in either case but depend on the type: a timestamp takes both, a
  // date only CURRENT_DATE. Numbers are held to the range of their type, so 40000 is too big for a
  // smallint (32767) but fits a word (65535). An empty text passes for an integer.
  struct Case {
    const char* text;
    uint8_t type;
    bool valid;
  } cases[] = {
      {"anything", FIELD_STRING, true},
      {"", FIELD_INTEGER, true},
      {"current_date", FIELD_TIMESTAMP, true},
      {"CURRENT_TIME", FIELD_TIMESTAMP, true},
      {"2024-03-07 10:00", FIELD_TIMESTAMP, true},
      {"10:00", FIELD_TIMESTAMP, true},
      {" CURRENT_DATE", FIELD_DATE, false},  // not trimmed
      {"CURRENT_DATE", FIELD_DATE, true},
      {"CURRENT_TIME", FIELD_DATE, false},
      {"2024-02-29", FIELD_DATE, true},
      {"x", FIELD_BLOB, false},
      {"True", FIELD_BOOLEAN, true},
      {"1", FIELD_BOOLEAN, false},
      {"40000", FIELD_SMALLINT, false},
      {"40000", FIELD_WORD, true},
      {"-1", FIELD_WORD, false},
      {"12.5", FIELD_INTEGER, false},
      {"9000000000", FIELD_LARGEINT, true},
      {"1.5E3", FIELD_FLOAT, true},
      {"12.3456", FIELD_BCD, true},
      {"abc", FIELD_BCD, false},
      {"whatever", 13, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidDefaultText(c.text, c.type), c.valid) << c.text;
}

TEST(Orderings, BuffersTablesAndSlots) {
  EXPECT_EQ(CompareBufferNumber(3, 5), -1);
  EXPECT_EQ(CompareBufferNumber(5, 5), 0);
  // Buffer numbers compare as unsigned; read as signed, 0xFFFFFFFF would be -1 and come first.
  EXPECT_EQ(CompareBufferNumber(0xFFFFFFFF, 1), 1);
  EXPECT_EQ(CompareOpenTableName(" Jobs ", "JOBS"), 0);
  EXPECT_EQ(CompareOpenTableName("alpha", "Beta"), -1);
  // A false flag sorts before a true one, and the numbers decide only when both flags are true: 9
  // and 2 tie when both are false.
  EXPECT_EQ(CompareLockSlot(false, 0, true, 1), -1);
  EXPECT_EQ(CompareLockSlot(true, 1, false, 0), 1);
  EXPECT_EQ(CompareLockSlot(false, 9, false, 2), 0);
  EXPECT_EQ(CompareLockSlot(true, 2, true, 9), -1);
}


// Which stored layouts of a wide value are read as the old 8-bit text.
TEST(WideText, BothStoredFormsRead) {
  // Ten two-byte units and one mark byte: the nine characters fill bytes 0 to 17, the zero unit 18
  // and 19, and the mark is byte 20.
  constexpr uint16_t kStored = 21;  // WIDECHAR(9)
  struct Case {
    std::vector<uint8_t> bytes;  // the start of the area, zeros after
    bool mark;
    std::u16string text;
  } cases[] = {
      {{'f', 'a', 'x'}, false, u"fax"},                       // odd 8-bit length
      {{'f', 'a', 'x', '!'}, false, u"fax!"},                 // even, printable: 8-bit
      {{0xFC, 'b', 'e', 'r'}, false, u"über"},               // Windows-1252 letters
      {{0x80}, false, u"\u0080"},                             // one byte is one unit either way
      {{'f', 0, 'a', 0, 'x', 0}, false, u"fax"},              // UTF-16 with zero bytes
      {{0x1F, 0x04, 0x40, 0x04}, false, u"Пр"},               // no zero byte, control-range byte
      {{0xD5, 0x30, 0xA1, 0x30}, true, u"ファ"},              // the engine's mark decides
      {{0xD5, 0x30, 0xA1, 0x30}, false, u"\u00D50\u00A10"},  // unmarked: read as 8-bit
      {{}, false, u""},
  };
  for (const Case& k : cases) {
    std::vector<uint8_t> area(kStored, 0);
    std::copy(k.bytes.begin(), k.bytes.end(), area.begin());
    if (k.mark) area[kStored - 1] = 1;
    // The texts are compared before the macro sees them, so a failure shows the byte count of the
    // case and not the strings.
    EXPECT_EQ(ReadWideText(area.data(), kStored) == k.text, true) << k.bytes.size();
  }
  // Written: units, the zero unit, the mark; cut to the nine characters.
  std::vector<uint8_t> area(kStored, 0xEE);
  // The text has eleven characters, so the last two are dropped. The area starts as 0xEE, which
  // means the zeros at 18 and 19 must have been written. The first character, U+30D5, is stored
  // low byte first as D5 30.
  WriteWideText(u"ファクス送信テストです", area.data(), kStored);
  EXPECT_EQ(ReadWideText(area.data(), kStored) == u"ファクス送信テスト", true);
  EXPECT_EQ(area[18], 0);
  EXPECT_EQ(area[19], 0);
  EXPECT_EQ(area[20], 1);
  EXPECT_EQ(area[0], 0xD5);
  EXPECT_EQ(area[1], 0x30);
}

}  // namespace
}  // namespace ov::dbengine
