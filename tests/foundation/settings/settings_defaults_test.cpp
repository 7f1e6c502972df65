/*
 * Checks the table of setting defaults as a whole, then single entries through the typed lookup
 * functions. The first test guards what those functions build on: unique names, and default texts
 * that can be read as the declared type.
 */
#include "foundation/settings/settings_defaults.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "platform/text.h"

namespace ov::foundation {
namespace {

TEST(SettingsDefaultsTest, TableIsConsistent) {
  std::set<std::string> seen;
  for (const auto& d : SettingDefaults()) {
    SCOPED_TRACE(std::string(d.Section) + " " + std::string(d.Value));
    EXPECT_FALSE(d.Value.empty());
    // One entry per name; names that differ only in case are the same name.
    EXPECT_TRUE(seen.insert(platform::UpperCp1252(std::string(d.Section) + "|" + std::string(d.Value))).second);
    // A computed setting has no fixed default; its entry carries a rule in place of the text.
    if (d.Computed) {
      EXPECT_TRUE(d.Default.empty());
      EXPECT_FALSE(d.Rule.empty());
    } else if (d.Type == TSettingType::Boolean) {
      EXPECT_TRUE(d.Default == "0" || d.Default == "1");
    } else if (d.Type == TSettingType::Integer) {
      // std::stol throws when the text is empty or does not begin with a number.
      EXPECT_NO_THROW((void)std::stol(std::string(d.Default)));
    }
  }
}

TEST(SettingsDefaultsTest, WhereReadersDifferedTheTableDecides) {
  EXPECT_EQ(ModemDefaultInt("Used For"), 2);
  EXPECT_EQ(ModemDefaultInt("Fax Class"), 2);
  EXPECT_EQ(ModemDefaultInt("baud rate in"), 0);
  EXPECT_FALSE(ModemDefaultBool("Receive Mode at Startup"));
  EXPECT_EQ(ModemDefaultInt("Answer On Ring"), 2);
  EXPECT_EQ(ModemDefaultText("DR DRON Value"), "9");
  EXPECT_EQ(DefaultInt("Email", "Smtp Port"), 25);
  EXPECT_EQ(DefaultText("Forwarding\\General\\ToEmail", "Email Subject"), "Fax Received From: $F On: $D at $T");
  EXPECT_TRUE(DefaultBool("Fax", "Move to Root"));
  ASSERT_NE(FindSettingDefault("File Storage\\Incoming", "Sub By CSID"), nullptr);  // either spelling
  EXPECT_FALSE(DefaultBool("File Storage\\Incoming", "Sub By CSID"));
}

// The typed lookups raise the same exception for an absent name, a computed setting and a setting
// of another type. FindSettingDefault reports an absent name with a null pointer instead.
TEST(SettingsDefaultsTest, UnknownOrComputedNamesRaise) {
  EXPECT_THROW(DefaultInt("General", "No Such Value"), std::logic_error);
  EXPECT_THROW(DefaultText("General", "Data Path"), std::logic_error);  // computed
  EXPECT_THROW(DefaultBool("Email", "Smtp Port"), std::logic_error);  // an integer
  EXPECT_EQ(FindSettingDefault("Nowhere", "Used For"), nullptr);
}

}  // namespace
}  // namespace ov::foundation
