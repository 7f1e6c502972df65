/*
 * Checks the lookup of a transmit rate by fax number. Rules are registry keys named by digits, and
 * a dialled number must find its rule whatever punctuation it carries. A result of 0 means that no
 * usable rate was found.
 */
#include "jobs/modem/special_transmit_rules.h"

#include <gtest/gtest.h>

#include "foundation/settings/settings_reader.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace ov::jobs {
namespace {

class SpecialTransmitRateTest : public test::TempEnvTest {};

TEST_F(SpecialTransmitRateTest, TheRuleOfTheDialledDigits) {
  auto rule = [](const char* number, const char* rate) {
    platform::Registry reg;
    ASSERT_TRUE(reg.OpenKey(foundation::SettingsKey("Special Transmit Rules\\") + number, true));
    // A null rate leaves the key without a Baud Rate value, which is how 5551234 comes to the
    // default of 4800.
    if (rate) reg.WriteString("Baud Rate", rate);
  };
  EXPECT_EQ(SpecialTransmitRate("18885551212"), 0) << "no rules at all";
  rule("18885551212", "9600");
  rule("5551234", nullptr);
  rule("5559999", "fast");
  struct Case {
    const char* number;
    int32_t rate;
  } cases[] = {
      {"18885551212", 9600}, {"1-888-555-1212", 9600}, {"1 (888) 555-1212", 9600},
      {"5551234", 4800},  // the rule's default
      {"5559999", 0},     // not a number
      {"18885551213", 0}, {"", 0}, {"---", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SpecialTransmitRate(c.number), c.rate) << c.number;
}

}  // namespace
}  // namespace ov::jobs
