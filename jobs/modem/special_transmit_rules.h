// The operator's special transmit rules: fax numbers whose lines need a
// lower speed, one subkey of "Special Transmit Rules" per number with its
// "Baud Rate". The outgoing side lowers a session's speed with it.
#pragma once

#include <cstdint>
#include <string_view>

namespace ov::jobs {

inline constexpr const char* kSpecialTransmitRulesSection = "Special Transmit Rules";

// The "Baud Rate" of the rule whose number equals the digits of the dialled
// number; 0 when no rule matches (or its rate is not a number). Read-only.
int32_t SpecialTransmitRate(std::string_view faxNumber);

}  // namespace ov::jobs
