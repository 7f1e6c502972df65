/*
 * Finds the operator's speed for a fax number by using its digits as the name of a registry
 * subkey; a result of 0 means that no speed applies.
 */
#include "jobs/modem/special_transmit_rules.h"

#include <charconv>
#include <string>

#include "foundation/settings/settings_reader.h"
#include "foundation/utils/file_name_templates.h"
#include "platform/registry.h"

namespace ov::jobs {

int32_t SpecialTransmitRate(std::string_view faxNumber) {
  const std::string digits = foundation::DigitsOnly(faxNumber);
  if (digits.empty()) return 0;
  platform::Registry reg(platform::KEY_READ);
  // The rule's subkey is named by its number: digits only, as the dialog keeps them.
  if (!reg.OpenKeyReadOnly(foundation::SettingsKey(kSpecialTransmitRulesSection) + "\\" + digits)) return 0;
  // A rule that exists without a text "Baud Rate" counts as 4800.
  std::string rate = "4800";
  if (reg.GetDataType("Baud Rate") == platform::RegDataType::String) rate = reg.ReadString("Baud Rate");
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), value);
  // The whole text must be a number: "9600" gives 9600, while "9600 bps" and an empty text give 0.
  if (ec != std::errc() || end != rate.data() + rate.size() || value < 0) return 0;
  return value;
}

}  // namespace ov::jobs
