/*
 * Runs the read-or-default accessors for registry values through the combinations of what is
 * stored and how the key was opened, then checks the two functions that delete the subkeys missing
 * from a list. An accessor returns the stored value or the caller's default, and writes that
 * default back when the key is open for writing. A value of the wrong type raises an error instead
 * of giving the default.
 */
#include "foundation/settings/registry_utils.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

using platform::KEY_READ;
using platform::RegDataType;
using platform::RegistryError;

class RegistryUtilsTest : public test::TempEnvTest {};

// What the value "V" holds before the accessor reads it.
enum class Stored { Missing, Present, WrongType };
enum class Access { ReadOnly, Writable };

// One read-or-default accessor, as the table below exercises it.
struct Accessor {
  const char* name;
  // The type a stored or written-back value must have; it also decides which other type the
  // WrongType case stores.
  RegDataType type;
  std::function<void(Registry&)> store;          // writes a value of the accessor's own type
  std::function<std::string(Registry&)> readDef;  // reads with the default, result as text
  std::string storedText;                          // what readDef gives for the stored value
  std::string defaultText;                         // what it gives for the default
};

TEST_F(RegistryUtilsTest, AccessorMatrix) {
  // Stored values and defaults differ in each row, so the result shows which of the two was taken.
  // The string row stores an empty text: it is present, and must not be mistaken for a missing
  // value.
  const Accessor accessors[] = {
      {"ReadRegBoolDef", RegDataType::Integer, [](Registry& r) { r.WriteBool("V", false); },
       [](Registry& r) { return std::string(ReadRegBoolDef(r, "V", true) ? "true" : "false"); }, "false", "true"},
      {"ReadRegIntDef", RegDataType::Integer, [](Registry& r) { r.WriteInteger("V", 42); },
       [](Registry& r) { return std::to_string(ReadRegIntDef(r, "V", 7)); }, "42", "7"},
      {"ReadRegStrDef", RegDataType::String, [](Registry& r) { r.WriteString("V", ""); },
       [](Registry& r) { return ReadRegStrDef(r, "V", "default"); }, "", "default"},
      {"ReadRegDateDef", RegDataType::Binary, [](Registry& r) { r.WriteDate("V", 45000.0); },
       [](Registry& r) { return std::to_string(ReadRegDateDef(r, "V", 36526.0)); }, "45000.000000", "36526.000000"},
      {"ReadRegDateTimeDef", RegDataType::Binary, [](Registry& r) { r.WriteDateTime("V", 45000.5); },
       [](Registry& r) { return std::to_string(ReadRegDateTimeDef(r, "V", 1.25)); }, "45000.500000", "1.250000"},
  };
  for (const auto& acc : accessors) {
    for (Stored stored : {Stored::Missing, Stored::Present, Stored::WrongType}) {
      for (Access access : {Access::ReadOnly, Access::Writable}) {
        SCOPED_TRACE(std::string(acc.name) + " stored=" + std::to_string(int(stored)) +
                     " access=" + std::to_string(int(access)));
        {
          Registry setup;
          // All rounds share the key "\M", so it is deleted first; a default written back in the
          // round before would otherwise look like a stored value.
          setup.DeleteKey("\\M");
          ASSERT_TRUE(setup.OpenKey("\\M", true));
          if (stored == Stored::Present) acc.store(setup);
          // A value of another type: a text where a number or a date belongs, a number where a text belongs.
          if (stored == Stored::WrongType) {
            if (acc.type == RegDataType::String)
              setup.WriteInteger("V", 1);
            else
              setup.WriteString("V", "1");
          }
        }
        Registry reg;
        // The false means that OpenKey may not create the key; the setup block has already made
        // it.
        ASSERT_TRUE(access == Access::ReadOnly ? reg.OpenKeyReadOnly("\\M") : reg.OpenKey("\\M", false));
        if (stored == Stored::WrongType) {
          // The error is expected in both access modes, and the checks on writing back do not
          // apply here.
          EXPECT_THROW(acc.readDef(reg), RegistryError);
          continue;
        }
        EXPECT_EQ(acc.readDef(reg), stored == Stored::Present ? acc.storedText : acc.defaultText);
        reg.CloseKey();

        Registry check(KEY_READ);
        ASSERT_TRUE(check.OpenKeyReadOnly("\\M"));
        // A missing value exists afterwards only if the accessor could write it, that is, with a
        // writable key.
        bool expectValue = stored == Stored::Present || access == Access::Writable;
        EXPECT_EQ(check.ValueExists("V"), expectValue);
        if (expectValue) {
          EXPECT_EQ(check.GetDataType("V"), acc.type);
          // What was written back is the default, read again the same way.
          if (stored == Stored::Missing) {
            EXPECT_EQ(acc.readDef(check), acc.defaultText);
          }
        }
      }
    }
  }
}

TEST_F(RegistryUtilsTest, DeleteSubKeysKeepsTheListedNames) {
  Registry reg;
  for (const char* k : {"\\Modems\\Modem 0", "\\Modems\\Modem 3", "\\Modems\\Modem 3\\Deep", "\\Modems\\MODEM 5"})
    ASSERT_TRUE(reg.CreateKey(k));
  // The match ignores case, so "modem 0" keeps "Modem 0". "Modem 3" goes although it has a subkey
  // of its own.
  DeleteSubKeysExcept(reg, "\\Modems", {"modem 0"});
  EXPECT_TRUE(reg.KeyExists("\\Modems\\Modem 0"));
  EXPECT_FALSE(reg.KeyExists("\\Modems\\Modem 3"));
  EXPECT_FALSE(reg.KeyExists("\\Modems\\MODEM 5"));

  ASSERT_TRUE(reg.CreateKey("\\Lists\\\xC4rzte"));  // Ä
  ASSERT_TRUE(reg.CreateKey("\\Lists\\Other"));
  // C4 and E4 are the two cases of one letter in Windows-1252, so folding ASCII letters alone
  // would delete this key.
  DeleteSubKeysNotListed(reg, "\\Lists", {"\xE4RZTE"});  // folded: ä
  EXPECT_TRUE(reg.KeyExists("\\Lists\\\xC4rzte"));
  EXPECT_FALSE(reg.KeyExists("\\Lists\\Other"));
  // Neither function leaves the caller's Registry object with a key open.
  EXPECT_FALSE(reg.HasOpenKey());

  // A missing key is not created.
  DeleteSubKeysExcept(reg, "\\Nowhere", {});
  EXPECT_FALSE(reg.KeyExists("\\Nowhere"));
}

}  // namespace
}  // namespace ov::foundation
