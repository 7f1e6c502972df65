// Fuzz target of the SQL text readers and of the import and export forms:
// the input is a date format and a time format, each up to a zero byte
// (cut to 32 characters), a decimal character, then a text. The text goes
// through every reader; the readers may refuse it with the conversion error,
// nothing else. A date or a currency value read back from its own SQL text
// is the same value. The first 34 bytes of the text also stand as stored
// values (dates, times, timestamps, floats, decimals) that are formatted.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/sql_text.h"
#include "platform/format.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using ov::fuzz::Check;
using ov::platform::EConvertError;

namespace {

// Runs a reader; a conversion error is a refusal.
template <class F>
bool Reads(F&& read) {
  try {
    read();
    return true;
  } catch (const EConvertError&) {
    return false;
  }
}

constexpr uint8_t kDateTypes[] = {FIELD_DATE, FIELD_TIME, FIELD_TIMESTAMP};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ov::fuzz::FuzzInput in(data, size);
  const std::string dateFormat(in.Field().substr(0, 32));
  const std::string timeFormat(in.Field().substr(0, 32));
  const char decimalChar = static_cast<char>(in.Byte());
  const std::string text(in.Rest());

  TDateTime date = 0;
  if (Reads([&] { date = SqlTextToDate(text); })) {
    TDateTime again = 0;
    Check(Reads([&] { again = SqlTextToDate(DateToSqlText(date)); }) && again == date,
          "a date does not read back from its SQL text");
  }
  Reads([&] { SqlTextToTime(text); });
  Reads([&] { SqlTextToDateTime(text); });
  Reads([&] { SqlTextToBool(text); });
  Reads([&] { SqlTextToFloat(text); });
  Currency money = 0;
  if (Reads([&] { money = SqlTextToCurrency(text); })) {
    Currency again = 0;
    Check(Reads([&] { again = SqlTextToCurrency(CurrencyToSqlText(money)); }) && again == money,
          "a currency value does not read back from its SQL text");
  }
  Reads([&] { ParseFloatWithChar(text, decimalChar); });
  Reads([&] { ParseCurrencyWithChar(text, decimalChar); });
  double f = 0;
  TryParseFloat(text, decimalChar, f);
  Currency c = 0;
  TryParseCurrency(text, decimalChar, c);
  Reads([&] { ParseDateByFormat(text, dateFormat, 2024); });
  Reads([&] { ParseTimeByFormat(text, timeFormat); });
  Reads([&] { ParseDateTimeByFormat(text, dateFormat, timeFormat, 2024); });

  // In place: the text in a record buffer with room for any stored value.
  std::vector<char> buffer(std::max<size_t>(text.size() + 1, 64), '\0');
  for (uint8_t type : kDateTypes) {
    std::copy(text.begin(), text.end(), buffer.begin());
    SqlTextToStoredDateTime(buffer.data(), type);
    std::copy(text.begin(), text.end(), buffer.begin());
    TextToStoredDateTime(buffer.data(), type, dateFormat, timeFormat);
  }
  for (uint8_t type : {uint8_t{FIELD_FLOAT}, uint8_t{FIELD_BCD}}) {
    std::copy(text.begin(), text.end(), buffer.begin());
    TextToStoredNumber(buffer.data(), type, decimalChar & 7, decimalChar);
  }

  // Stored values of a damaged record, formatted for export.
  std::vector<char> stored(64, '\0');
  std::copy_n(text.begin(), std::min<size_t>(text.size(), sizeof(TOVDBBcd)), stored.begin());
  for (uint8_t type : kDateTypes) {
    std::vector<char> b = stored;
    StoredDateTimeToText(b.data(), b.size(), type, dateFormat, timeFormat);
    Check(std::find(b.begin(), b.end(), '\0') != b.end(), "an export text without its terminator");
  }
  for (uint8_t type : {uint8_t{FIELD_FLOAT}, uint8_t{FIELD_BCD}}) {
    std::vector<char> b = stored;
    Reads([&] { StoredNumberToText(b.data(), b.size(), type, decimalChar); });
    Check(std::find(b.begin(), b.end(), '\0') != b.end(), "an export text without its terminator");
  }
  return 0;
}
