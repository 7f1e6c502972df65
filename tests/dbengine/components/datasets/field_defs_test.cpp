// Field and index definitions: the Add checks and their messages, the
// descending rules, the index search, and definitions turned into the
// engine's descriptors and back.
#include "dbengine/components/datasets/field_defs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "dbengine/components/engine/database_error.h"
#include "tests/dbengine/components/engine/components_support.h"

namespace ov::dbengine {
namespace {

using test::RefusalOf;

// Checks field and index definitions in memory, without a table or an engine database. The first
// tests add definitions to a list and compare refusal texts, counts and the options that setters
// change as a side effect. The later ones build engine descriptors from definitions and read them
// back, first with chosen keys and then with random ones. Index descriptors hold field numbers
// instead of names, so building and reading them both need the field list.
TEST(FieldDefsTest, AddChecksAndMessages) {
  struct TCase {
    const char* name;
    TFieldType type;
    int32_t size;
    const char* refusal;
    // Compared for accepted definitions alone; in the refused rows it is just a filler.
    int32_t storedSize;
  };
  // The rows sit on both sides of the limits: a string takes 512 but not 600, a BCD 32 but not 33,
  // and an integer accepts no explicit size, not even 4.
  const TCase cases[] = {
      {"Name", ftString, 40, "", 40},  {"Blank", ftString, 0, "", 0},
      {"Big", ftString, 512, "", 512}, {"TooBig", ftString, 600, "Invalid field size", 0},
      {"Count", ftInteger, 0, "", 0},  {"Count4", ftInteger, 4, "Invalid field size", 0},
      {"Money", ftBCD, 32, "", 32},    {"Money33", ftBCD, 33, "Invalid field size", 0},
      {"Id", ftGuid, 38, "", 38},      {"", ftInteger, 0, "Field name missing", 0},
  };
  TOVDBFieldDefs defs("jobs");
  // Counts the accepted definitions, so a refused Add that still grew the list would be noticed at
  // once.
  int expected = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusalOf([&] { defs.Add(c.name, c.type, c.size, false); }), c.refusal);
    if (*c.refusal == 0) {
      ++expected;
      EXPECT_EQ(defs.Find(c.name).Size(), c.storedSize);
    } else {
      EXPECT_EQ(defs.FindOrNull(c.name), nullptr) << "a failed Add leaves nothing behind";
    }
    EXPECT_EQ(defs.Count(), expected);
  }
  EXPECT_EQ(RefusalOf([&] { defs.Find("missing"); }), "Field 'missing' not found");
  // Comparing addresses shows that the search ignores case and returns the stored definition
  // itself, not a copy.
  EXPECT_EQ(&defs.Find("NAME"), &defs.GetItem(0));

  TOVDBFieldDef d;
  // Choosing a type also resets the size to that type's default: 20 for a string, 0 for an
  // integer.
  d.SetDataType(ftString);
  EXPECT_EQ(d.Size(), 20);
  d.SetDataType(ftInteger);
  EXPECT_EQ(d.Size(), 0);
  d.SetDataType(ftString);
  // The size is stored before the check raises, so a caller that catches the error still finds 513
  // in the definition.
  EXPECT_EQ(RefusalOf([&] { d.SetSize(513); }), "Invalid field size");
  EXPECT_EQ(d.Size(), 513) << "the size stays as set";
}

TEST(IndexDefsTest, AddRulesAndTheSearchForFields) {
  TOVDBIndexDefs defs("jobs");
  defs.Add("", "ID", ixPrimary);
  // The primary index was added under an empty name, so a second empty name counts as a duplicate
  // like any other.
  EXPECT_EQ(RefusalOf([&] { defs.Add("", "Name", 0); }), "Duplicate index name ''");
  // The first Add succeeds and the second differs in case alone. The message quotes the name as
  // given in the refused call.
  EXPECT_EQ(RefusalOf([&] {
              defs.Add("BYID", "ID", 0);
              defs.Add("byid", "ID", 0);
            }),
            "Duplicate index name 'byid'");
  EXPECT_EQ(defs.GetItem(0).DisplayName(), "<Primary>");

  TOVDBIndexDef& desc = defs.Add("ByDate", "A;B", 0, "B");
  EXPECT_EQ(desc.Options(), ixDescending) << "descending fields set the option";
  TOVDBIndexDef& all = defs.Add("AllDesc", "C;D", 0);
  all.SetOptions(ixDescending);
  EXPECT_EQ(all.DescFields(), "C;D") << "the option copies the fields";
  // Expression and field list exclude each other: setting the option clears the fields, and
  // setting fields clears the option again.
  all.SetOptions(ixExpression);
  EXPECT_EQ(all.Fields(), "");
  all.SetFields("C");
  EXPECT_EQ(all.Options() & ixExpression, 0);
  EXPECT_EQ(RefusalOf([&] { defs.Find("none"); }), "Index 'none' not found");

  TOVDBIndexDefs search;
  // This index comes first and its list A;B begins with A, so a search that took the first prefix
  // match would return it for A instead of OnA.
  search.Add("AB", "A;B", 0);
  search.Add("OnA", "a", 0);
  search.Add("ABC", "AB;C", ixCaseInsensitive);
  EXPECT_EQ(search.FindIndexForFields("A", false)->Name, "OnA") << "an exact list wins over an earlier prefix";
  EXPECT_EQ(search.FindIndexForFields("A;B", false)->Name, "AB");
  // AB matches here as a prefix, because in AB;C it is followed by a separator.
  EXPECT_EQ(search.FindIndexForFields("AB", true)->Name, "ABC");
  EXPECT_EQ(search.FindIndexForFields("A", true), nullptr) << "only case-insensitive indexes when asked";
  TOVDBIndexDefs only;
  only.Add("ABC", "AB;C", 0);
  EXPECT_EQ(only.FindIndexForFields("A", false), nullptr) << "the prefix A is not followed by ';'";
  // Where FindIndexForFields returns null, GetIndexForFields raises.
  EXPECT_EQ(RefusalOf([&] { only.GetIndexForFields("A", false); }), "No index for fields 'A'");
}

TEST(IndexDescriptorTest, KeyFieldsByNumberPseudoColumnsAndTheLimit) {
  TOVDBFieldDefs fields;
  for (int i = 1; i <= 3; ++i) fields.Add(i, "F" + std::to_string(i), ftInteger, 0, false);
  TOVDBIndexDefs x;
  TOVDBIndexDescriptor d;
  // The pseudo column is no entry in the field list. It is found whatever its case, stored as the
  // number 65535 and read back in its fixed spelling, RecordID.
  BuildIndexDescriptor(d, x.Add("ById", "recordid", 0), fields);
  EXPECT_EQ(d.KeyFieldCount, 1);
  EXPECT_EQ(static_cast<uint16_t>(d.KeyFields[0]), 65535);
  EXPECT_EQ(ReadIndexDescriptor(d, 1, fields).Fields(), "RecordID");

  std::string many;
  // Alternating F1 and F2 gives 130 valid names. The descriptor keeps the first 128 and drops the
  // rest without an error, unlike an unknown name, which is refused below.
  for (int i = 0; i < 130; ++i) many += (i ? ";" : "") + std::string(i % 2 ? "F2" : "F1");
  BuildIndexDescriptor(d, x.Add("Many", many, 0), fields);
  EXPECT_EQ(d.KeyFieldCount, 128);
  EXPECT_EQ(RefusalOf([&] { BuildIndexDescriptor(d, x.Add("Bad", "F1;Nope", 0), fields); }), "Field 'Nope' not found");

  // The descending flags run parallel to the key fields. F1 is the second key, so the flag at
  // position 1 is set and the one at position 0 stays 0.
  BuildIndexDescriptor(d, x.Add("Desc", "F3;F1;RecordHash", ixUnique | ixCaseInsensitive, "F1"), fields);
  EXPECT_EQ(d.DescendingFields[0], 0);
  EXPECT_EQ(d.DescendingFields[1], 1);
  EXPECT_EQ(static_cast<uint16_t>(d.KeyFields[2]), 65534);
  TOVDBIndexDescriptor text;
  BuildTextIndexDescriptor(text, "F2;F3", fields);
  EXPECT_EQ(IndexName(text), "Sys Text");
  EXPECT_EQ(text.KeyFieldCount, 2);
  EXPECT_EQ(text.Compression, icFull);
  EXPECT_EQ(text.NoKeyStatistics, 1);
  EXPECT_EQ(text.Unique + text.Descending + text.CaseInsensitive, 0);
  // Index number 0 makes the definition read back as primary, which is why ixPrimary appears
  // though it was not among the options given. ixDescending comes from the descending field F1.
  const TOVDBIndexDef back = ReadIndexDescriptor(d, 0, fields);
  EXPECT_EQ(back.Fields(), "F3;F1;RecordHash");
  EXPECT_EQ(back.DescFields(), "F1");
  EXPECT_EQ(back.Options(), ixPrimary | ixUnique | ixCaseInsensitive | ixDescending);
}

// Random definitions of the types that map one to one, turned into the
// engine's descriptors and read back, give the same definitions.
TEST(DescriptorRoundTripTest, RandomDefinitionsComeBackEqual) {
  const TFieldType types[] = {ftString,  ftFixedChar, ftGuid,     ftDate,    ftBlob,     ftMemo,     ftGraphic,
                              ftBoolean, ftSmallint,  ftInteger,  ftAutoInc, ftFloat,    ftCurrency, ftBCD,
                              ftBytes,   ftTime,      ftDateTime, ftWord,    ftVarBytes, ftLargeint};
  // The fixed seed gives the same definitions on each run, so a failing round can be repeated by
  // its number.
  std::mt19937 rng(20261218);
  auto text = [&](size_t most) {
    // The length runs from 0 to most, so empty texts are covered too.
    std::string s(rng() % (most + 1), ' ');
    for (char& c : s) c = static_cast<char>('A' + rng() % 26);
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    TOVDBFieldDefs fields("t");
    const int count = 1 + static_cast<int>(rng() % 12);
    for (int i = 1; i <= count; ++i) {
      const TFieldType type = types[rng() % std::size(types)];
      int32_t size = 0;
      if (type == ftString || type == ftFixedChar || type == ftBytes || type == ftVarBytes)
        size = 1 + static_cast<int32_t>(rng() % 512);
      // BCD sizes run from 0 to 32 and a GUID has 38. The types not named here keep 0, since Add
      // refuses a size for a type such as integer.
      if (type == ftBCD) size = static_cast<int32_t>(rng() % 33);
      if (type == ftGuid) size = 38;
      // The running number after C keeps the names unique, even when the random text behind it is
      // empty.
      fields.Add(i, "C" + std::to_string(i) + text(40), type, size, rng() % 2 == 0, text(100), text(100), text(100),
                 text(100), static_cast<TFieldCharCase>(rng() % 3), static_cast<uint8_t>(rng() % 10));
    }
    TOVDBFieldDefs back("t");
    for (int i = 0; i < count; ++i) {
      TOVDBFieldDescriptor d;
      // The position plus one equals the number given to Add above, so the rebuilt definition can
      // match in its number as well.
      BuildFieldDescriptor(d, fields.GetItem(i), i + 1);
      AddFieldDefFromDescriptor(back, d);
    }
    for (int i = 0; i < count; ++i) EXPECT_TRUE(back.GetItem(i) == fields.GetItem(i)) << fields.GetItem(i).Name;

    TOVDBIndexDefs indexes;
    std::string keys, desc;
    const int keyCount = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < keyCount; ++k) {
      const std::string name = fields.GetItem(static_cast<int>(rng() % count)).Name;
      // This looks for the name anywhere in the list, so C1 is also skipped once C10 is in it. The
      // first name is always taken, so the key list cannot end up empty.
      if (keys.find(name) != std::string::npos) continue;
      keys += (keys.empty() ? "" : ";") + name;
      if (rng() % 2) desc += (desc.empty() ? "" : ";") + name;
    }
    // The descending option is set exactly when there are descending fields, because Add would set
    // it by itself and the expected options should say so. Primary is left out, as the descriptor
    // is read back as index 1.
    const TIndexOptions options = static_cast<TIndexOptions>(
        (rng() % 2 ? ixUnique : 0) | (rng() % 2 ? ixCaseInsensitive : 0) | (desc.empty() ? 0 : ixDescending));
    TOVDBIndexDef& x =
        indexes.Add("I" + text(50), keys, options, desc, static_cast<TIndexCompression>(rng() % 4), rng() % 2 == 0);
    TOVDBIndexDescriptor d;
    BuildIndexDescriptor(d, x, fields);
    // The descriptor is read against the rebuilt fields, so its field numbers must lead to the
    // same names there as in the original list.
    EXPECT_TRUE(ReadIndexDescriptor(d, 1, back) == x) << keys << " / " << desc;
  }
}

}  // namespace
}  // namespace ov::dbengine
