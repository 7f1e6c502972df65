// Fuzz target of the caller-ID and distinctive-ring readers: the input is an
// expected ring pattern up to a zero byte, then report lines as a ringing
// modem sends them. Values come back trimmed, and a line that is no report
// gives none.
#include <cstdint>
#include <string>
#include <string_view>

#include "faxengine/protocol/caller_id.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::faxengine;
using ov::fuzz::Check;

namespace {

bool Trimmed(std::string_view v) {
  return v.empty() || (static_cast<uint8_t>(v.front()) > ' ' && static_cast<uint8_t>(v.back()) > ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const std::string_view expected = in.Field();
  std::string_view rest = in.Rest();
  while (!rest.empty()) {
    const size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));

    const TCallerIdLine id = ParseCallerIdLine(line);
    Check(id.Field != TCallerIdField::None || id.Value.empty(), "a value from a line that is no report");
    Check(Trimmed(id.Value), "an untrimmed caller-ID value");
    const std::string number = RingCallerIdValue(line);
    Check(Trimmed(number), "an untrimmed ring number");
    if (IsDronReport(line)) MatchDistinctiveRing(expected, line);
  }
  CallerIdInitCommand(expected);
  return 0;
}
