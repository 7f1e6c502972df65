// Caller-ID and distinctive-ring report parsing (see caller_id.h).
#include "faxengine/protocol/caller_id.h"

#include <charconv>
#include <cstdint>
#include <optional>

#include "faxengine/protocol/modem_commands.h"

namespace ov::faxengine {
namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The trimmed text after the first occurrence of `key`, or nothing.
std::optional<std::string> ValueAfter(std::string_view line, std::string_view key) {
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return TrimText(line.substr(at + key.size()));
}

// A decimal number with an optional sign that fills `text` wholly.
std::optional<int64_t> WholeNumber(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

// The decimal number at the start of `text`, if it starts with one.
std::optional<int64_t> LeadingNumber(std::string_view text) {
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr == text.data()) return std::nullopt;
  return value;
}

}  // namespace

std::string CallerIdInitCommand(std::string_view command) {
  std::string out(command);
  if (!Contains(out, "=1")) out += "=1";
  return out;
}

TCallerIdLine ParseCallerIdLine(std::string_view line) {
  // "NAME = " before "NAME=" would never be reached by a line holding both,
  // so each keyword is tried in its spaced form first.
  struct Key {
    std::string_view text;
    TCallerIdField field;
  };
  static constexpr Key kKeys[] = {
      {"NAME = ", TCallerIdField::Name},
      {"NAME=", TCallerIdField::Name},
      {"NMBR = ", TCallerIdField::Number},
      {"NMBR=", TCallerIdField::Number},
  };
  const bool hasName = Contains(line, "NAME=") || Contains(line, "NAME = ");
  for (const Key& key : kKeys) {
    if (hasName && key.field != TCallerIdField::Name) break;
    if (auto value = ValueAfter(line, key.text)) return {key.field, *value};
  }
  return {};
}

bool IsRingReport(std::string_view line) { return Contains(line, "RING"); }

std::string RingCallerIdValue(std::string_view line) {
  return ValueAfter(line, "RING CID:").value_or(std::string());
}

bool IsDronReport(std::string_view line) { return Contains(line, "DRON"); }

bool MatchDistinctiveRing(std::string_view expected, std::string_view response) {
  const std::optional<int64_t> v = WholeNumber(TrimText(expected));
  if (!v) return false;
  std::string packed;
  for (char c : response)
    if (c != ' ') packed += c;
  constexpr std::string_view kKey = "DRON=";
  for (std::size_t at = packed.find(kKey); at != std::string::npos; at = packed.find(kKey, at + 1)) {
    const std::optional<int64_t> n = LeadingNumber(std::string_view(packed).substr(at + kKey.size()));
    if (!n) continue;
    // The distance in unsigned arithmetic, exact also at the ends of the range.
    const auto un = static_cast<uint64_t>(*n), uv = static_cast<uint64_t>(*v);
    if ((*n >= *v ? un - uv : uv - un) <= 1) return true;
  }
  return false;
}

}  // namespace ov::faxengine
