// The function library: each rule reads its evaluated arguments from their
// value buffers and writes the node's value in place.
#include "dbengine/expr/expr_functions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/date_utils.h"
#include "dbengine/core/text/field_descriptor.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/expr/expr_operators.h"
#include "dbengine/expr/float_errors.h"
#include "dbengine/expr/value_conversion.h"
#include "platform/format.h"
#include "platform/text.h"

namespace ov::dbengine {

namespace {


// Only the smaller of DataSize and the buffer's size is cleared, so a DataSize larger than the
// buffer cannot write past its end.
void MakeNull(TOVDBExprToken& n) {
  n.IsNull = true;
  if (n.DataSize > 0) std::memset(n.Value(), 0, static_cast<size_t>(std::min(n.DataSize, n.BufferSize())));
}

// The text of a string or memo value; empty for NULL.
std::string_view TextOf(const TOVDBExprToken& n) {
  if (n.IsNull || !n.Value()) return {};
  const char* p = reinterpret_cast<const char*>(n.Value());
  // The scan stops at the buffer's end, so a value that fills its buffer without a terminator is
  // still bounded. The view points into the node's own buffer, so callers copy it when the text
  // must outlast a change to that buffer.
  return std::string_view(p, strnlen(p, static_cast<size_t>(n.BufferSize())));
}

// Sizes the node to the text and writes it; the empty text is NULL.
void WriteText(TOVDBExprToken& n, std::string_view text) {
  // The limit itself is refused as well, which leaves room for the terminator that is added to the
  // size below.
  if (text.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw std::length_error("Text result too long");
  // The size counts the terminator, so "abc" takes 4. It is set before any byte is written because
  // the buffer has to fit the new text.
  n.SetDataSize(static_cast<int32_t>(text.size()) + 1);
  if (!text.empty()) std::memcpy(n.Value(), text.data(), text.size());
  n.Value()[text.size()] = 0;
  if (text.empty()) n.IsNull = true;
}

// The text already in the node's buffer; the empty text is NULL.
void NullWhenEmpty(TOVDBExprToken& n) {
  if (n.Value()[0] == 0) n.IsNull = true;
}

// A missing or NULL argument counts as 0, so callers can pass what Arg returned without testing it
// first.
int32_t CountOf(const TOVDBExprToken* n) {
  if (!n || n->IsNull) return 0;
  return NumericValueAsInteger(n->DataType, n->Value());
}

// There is no NULL test here; Raising, Raising2 and Domain each make it before they call.
double NumberOf(const TOVDBExprToken& n) { return static_cast<double>(NumericValueAsFloat(n.DataType, n.Value())); }

// Cuts the fraction toward zero, so 2.9 gives 2. The range test is written as a negation so that
// NaN, for which both comparisons are false, raises too. Both limits are exclusive, so exactly
// -2^63 also raises.
int64_t Int64Of(long double x) {
  // Beyond the 64-bit range there is no integer to give.
  if (!(x > -9223372036854775808.0L && x < 9223372036854775808.0L)) throw EOVDBInvalidFloatOp();
  return static_cast<int64_t>(x);
}

// Counts matches that do not overlap, since the search resumes after the end of each match: "aa"
// in "aaaa" is found at 0 and 2, giving 2.
int64_t OccurrencesOf(std::string_view search, std::string_view text) {
  // An empty search text would match at the same position forever, as the step to the next
  // position would be 0.
  if (search.empty()) return 0;
  int64_t count = 0;
  for (size_t at = text.find(search); at != std::string_view::npos; at = text.find(search, at + search.size()))
    ++count;
  return count;
}

// The search text must not be empty, or the loop would never advance; Replace tests this first.
// Replaced text is not searched again: "a" to "aa" in "aba" appends "aa", then "b" and "aa",
// giving "aabaa".
std::string ReplaceAll(std::string_view search, std::string_view replacement, std::string_view text) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(search); at != std::string_view::npos; at = text.find(search, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + search.size();
  }
  out.append(text.substr(from));
  return out;
}

// Each thread has its own generator, seeded on its first use there, so drawing numbers needs no
// lock.
std::mt19937_64& RandomGenerator() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return generator;
}

// Guards exprClock, which ClockNow reads and SetExprClock swaps.
std::mutex clockMutex;
// While this is empty, the system's local time is used.
TOVDBExprClock exprClock;

// The clock is copied under the lock and called after its release, so a slow clock holds up no
// other thread and a clock that calls SetExprClock does not deadlock.
TOVDBLocalTime ClockNow() {
  TOVDBExprClock clock;
  {
    std::lock_guard<std::mutex> lock(clockMutex);
    clock = exprClock;
  }
  return clock ? clock() : SystemLocalTime();
}

int32_t DayNumberOf(const TOVDBLocalTime& t) {
  return DateTimeToStoredDate(platform::EncodeDate(t.Year, t.Month, t.Day));
}

// Builds the total from the hour down: 01:02:03.004 is 62 minutes, then 3723 seconds, then
// 3723004. A full day stays below 86400000, well inside 32 bits.
int32_t MSecsOfDay(const TOVDBLocalTime& t) {
  return ((t.Hour * 60 + t.Minute) * 60 + t.Second) * 1000 + t.MSecond;
}

// Evaluates one node: the node supplies the operation code and the arguments and also receives the
// result. Node and evaluator are held by reference, so both must outlive the object.
class Library {
 public:
  Library(TOVDBExprToken& n, uint32_t locale, TOVDBArgumentEvaluator& evaluator)
      : n_(n), locale_(locale), evaluator_(evaluator) {}

  // True means that the code belongs to the library, even when the result is NULL or an argument
  // is missing. False means an unknown code, and the node is then left untouched.
  bool Run() {
    const uint8_t code = n_.OpCode;
    // This range test needs the extract codes to stay contiguous, with the year lowest and the
    // milliseconds highest.
    if (code >= FUNC_EXTRACT_YEAR && code <= FUNC_EXTRACT_MSECOND) {
      TOVDBExprToken* source = Arg(0);
      if (source) EvaluateExtract(*source, n_);
      return true;
    }
    switch (code) {
      case FUNC_UPPER: case FUNC_LOWER: CaseFunction(); return true;
      case FUNC_SUBSTRING: Substring(); return true;
      case FUNC_LEFT: case FUNC_RIGHT: LeftRight(); return true;
      case FUNC_REPEAT: Repeat(); return true;
      case FUNC_CONCAT: Concat(); return true;
      case FUNC_REPLACE: Replace(); return true;
      case FUNC_POSITION: case FUNC_OCCURS: Search(); return true;
      case FUNC_TRIM_LEADING: case FUNC_TRIM_TRAILING: case FUNC_TRIM_BOTH: Trim(); return true;
      case FUNC_LENGTH: {
        TOVDBExprToken* a = Arg(0);
        // Counts bytes up to the terminator, not characters. A NULL or missing argument gives 0
        // rather than NULL.
        n_.SetValueAs<int32_t>(a ? static_cast<int32_t>(TextOf(*a).size()) : 0);
        return true;
      }
      case FUNC_ABS: Abs(); return true;
      case FUNC_ROUND: case FUNC_TRUNC: RoundTrunc(); return true;
      case FUNC_CEILING: case FUNC_FLOOR: {
        const TOVDBExprToken* a = Arg(0);
        if (!a || a->IsNull) return Null();
        const long double x = NumericValueAsFloat(a->DataType, a->Value());
        // The result is a 64-bit integer whatever the argument's type: -1.5 gives -1 for CEILING
        // and -2 for FLOOR. A value beyond the range raises in Int64Of.
        n_.SetValueAs<int64_t>(Int64Of(code == FUNC_CEILING ? std::ceil(x) : std::floor(x)));
        return true;
      }
      case FUNC_SIGN: {
        const TOVDBExprToken* a = Arg(0);
        if (!a || a->IsNull) return Null();
        const long double x = NumericValueAsFloat(a->DataType, a->Value());
        n_.SetValueAs<int32_t>(x > 0 ? 1 : (x < 0 ? -1 : 0));
        return true;
      }
      case OP_MOD: {
        TOVDBExprToken* a = Arg(0);
        TOVDBExprToken* b = Arg(1);
        if (!a || !b) return Null();
        // Only missing arguments are settled here; NULL values are passed on to the shared
        // operator code.
        EvaluateBinaryOperator(OP_MOD, *a, *b, n_, locale_);
        return true;
      }
      case FUNC_PI: n_.SetValueAs<double>(3.141592653589793); return true;
      case FUNC_DEGREES: return Raising([](double x) { return x * 57.295779513082320877; });
      case FUNC_RADIANS: return Raising([](double x) { return x * 0.017453292519943295769; });
      case FUNC_SIN: return Raising([](double x) { return std::sin(x); });
      case FUNC_COS: return Raising([](double x) { return std::cos(x); });
      case FUNC_TAN: return Raising([](double x) { return std::tan(x); });
      case FUNC_ATAN: return Raising([](double x) { return std::atan(x); });
      case FUNC_SQRT: return Raising([](double x) { return std::sqrt(x); });
      case FUNC_ATAN2: return Raising2([](double y, double x) { return std::atan2(y, x); });
      case FUNC_POWER: return Raising2([](double b, double e) { return std::pow(b, e); });
      // From here to FUNC_COT a result that is not finite becomes NULL: ACOS of 2 is NaN and LOG
      // of 0 is minus infinity.
      case FUNC_ACOS: return Domain([](double x) { return std::acos(x); });
      case FUNC_ASIN: return Domain([](double x) { return std::asin(x); });
      case FUNC_EXP: return Domain([](double x) { return std::exp(x); });
      case FUNC_LOG: return Domain([](double x) { return std::log(x); });
      case FUNC_LOG10: return Domain([](double x) { return std::log10(x); });
      case FUNC_COT: return Domain([](double x) { return 1.0 / std::tan(x); });
      case FUNC_RAND: Rand(); return true;
      case FUNC_YEARSFROMMSECS: case FUNC_DAYSFROMMSECS: case FUNC_HOURSFROMMSECS:
      case FUNC_MINSFROMMSECS: case FUNC_SECSFROMMSECS: case FUNC_MSECSFROMMSECS: FromMSecs(); return true;
      case FUNC_CURRENT_DATE: n_.SetValueAs<int32_t>(DayNumberOf(ClockNow())); return true;
      case FUNC_CURRENT_TIME: n_.SetValueAs<int32_t>(MSecsOfDay(ClockNow())); return true;
      case FUNC_CURRENT_TIMESTAMP: {
        // The clock is read once for both halves. With two readings, midnight could fall between
        // them and pair the old date with the new time.
        const TOVDBLocalTime t = ClockNow();
        // The day number is made a double before the product, so the multiplication cannot
        // overflow an integer. EvaluateExtract takes the same form apart again.
        n_.SetValueAs<double>(static_cast<double>(DayNumberOf(t)) * kMSecsPerDay + MSecsOfDay(t));
        return true;
      }
      case FUNC_CURRENT_GUID: WriteText(n_, NewGuidText()); return true;
      case FUNC_TEXTSEARCH: case FUNC_TEXTOCCURS: TextSearch(); return true;
      case FUNC_CUSTOM: EvaluateCustomFunction(n_, evaluator_); return true;
      case FUNC_LASTAUTOINC: case FUNC_IDENT_CURRENT: {
        auto* table = dynamic_cast<TOVDBFunctionTable*>(n_.SourceTable);
        // A node with no source table, or with one of another kind, gives 0.
        n_.SetValueAs<int32_t>(table ? table->LastAutoIncValue() : 0);
        return true;
      }
      default: return false;
    }
  }

 private:
  // Argument I evaluated; nil when the node has none there.
  TOVDBExprToken* Arg(int i) {
    // Every call evaluates the argument again, so methods fetch each argument once and keep the
    // pointer.
    TOVDBExprToken* a = n_.GetArgument(i);
    if (a) evaluator_.EvaluateArgument(a);
    return a;
  }

  // Returns true so that a case in Run can end with it directly; the void methods discard the
  // value.
  bool Null() {
    MakeNull(n_);
    return true;
  }

  void CaseFunction() {
    const TOVDBExprToken* a = Arg(0);
    if (!a) return;
    // The value is copied first and its case changed in the copy, so the argument keeps its own
    // text.
    n_.AssignValue(*a);
    if (n_.IsNull) return;
    char* text = reinterpret_cast<char*>(n_.Value());
    if (n_.OpCode == FUNC_UPPER) {
      LocaleUpperCase(locale_, text);
    } else {
      LocaleLowerCase(locale_, text);
    }
  }

  // Positions start at 1, and a missing, NULL or smaller start is taken as 1. For "abcdef" with
  // start 3 and count 2, the rest is 6 - 3 + 1 = 4 long, the count cuts it to 2, and the result is
  // "cd".
  void Substring() {
    const TOVDBExprToken* a = Arg(0);
    const TOVDBExprToken* start = Arg(1);
    const TOVDBExprToken* count = Arg(2);
    if (!a) return;
    const std::string text(TextOf(*a));
    const int64_t from = std::max<int64_t>(1, CountOf(start));
    int64_t length = static_cast<int64_t>(text.size()) - from + 1;
    // A missing count means the rest of the text, while a count that is present but NULL reads as
    // 0 and so gives NULL.
    if (count) length = std::min<int64_t>(length, CountOf(count));
    length = std::max<int64_t>(0, length);
    // The zero case must not reach substr, which throws when the start lies beyond the end: "abc"
    // from 10 would ask for offset 9.
    WriteText(n_, length == 0 ? std::string_view() : std::string_view(text).substr(from - 1, length));
  }

  void LeftRight() {
    const TOVDBExprToken* a = Arg(0);
    const TOVDBExprToken* count = Arg(1);
    if (!a) return;
    const std::string text(TextOf(*a));
    const size_t n = static_cast<size_t>(std::max<int32_t>(0, CountOf(count)));
    if (n_.OpCode == FUNC_LEFT) {
      WriteText(n_, std::string_view(text).substr(0, n));
    } else {
      // The length is compared first because the unsigned subtraction would wrap round for a
      // larger count. RIGHT of "abcdef" by 2 starts at 4 and gives "ef"; a count above the length
      // gives the empty text, hence NULL.
      WriteText(n_, text.size() < n ? std::string_view() : std::string_view(text).substr(text.size() - n));
    }
  }

  void Repeat() {
    const TOVDBExprToken* a = Arg(0);
    const TOVDBExprToken* count = Arg(1);
    if (!a) return;
    const int64_t times = std::max<int32_t>(0, CountOf(count));
    // Sized from the argument's DataSize less its terminator: size 4 repeated 3 times is 3 * 3 + 1
    // = 10. The product is taken in 64 bits so that the limit test below sees the true size.
    const int64_t size = int64_t{std::max<int32_t>(1, a->DataSize) - 1} * times + 1;
    if (size >= std::numeric_limits<int32_t>::max()) throw std::length_error("Text result too long");
    const std::string text(TextOf(*a));
    n_.SetDataSize(static_cast<int32_t>(size));
    char* out = reinterpret_cast<char*>(n_.Value());
    // The text is never longer than the argument's size allows.
    size_t at = 0;
    // Each copy advances by the real text length, so a text shorter than its declared size leaves
    // no gaps between copies. An empty text skips the loop however large the count is.
    for (int64_t i = 0; i < times && !text.empty(); ++i, at += text.size()) std::memcpy(out + at, text.data(), text.size());
    out[at] = 0;
    if (at == 0) n_.IsNull = true;
  }

  void Concat() {
    TOVDBExprToken* a = Arg(0);
    TOVDBExprToken* b = Arg(1);
    if (!a || !b) return;
    // Both sizes include a terminator and the result needs one, so 3 for "ab" and 3 for "cd" give
    // 5.
    n_.SetDataSize(a->DataSize + b->DataSize - 1);
    n_.Scale = 0;
    EvaluateBinaryOperator(OP_ADD, *a, *b, n_, locale_);
  }

  void Replace() {
    TOVDBExprToken* searchNode = n_.GetArgument(0);
    TOVDBExprToken* replacementNode = n_.GetArgument(1);
    TOVDBExprToken* textNode = n_.GetArgument(2);
    if (!searchNode || !replacementNode || !textNode) return;
    // All three nodes are known to exist before any is evaluated, and they are evaluated from last
    // to first, unlike the methods that go through Arg in index order.
    evaluator_.EvaluateArgument(textNode);
    evaluator_.EvaluateArgument(replacementNode);
    evaluator_.EvaluateArgument(searchNode);
    const std::string text(TextOf(*textNode));
    const std::string search(TextOf(*searchNode));
    const std::string replacement(TextOf(*replacementNode));
    // The empty search text has to be caught here, since ReplaceAll would not end with it. Equal
    // texts merely save the work.
    if (search.empty() || search == replacement) {
      WriteText(n_, text);
    } else {
      WriteText(n_, ReplaceAll(search, replacement, text));
    }
  }

  void Search() {
    const TOVDBExprToken* searchNode = Arg(0);
    const TOVDBExprToken* textNode = Arg(1);
    const std::string_view search = searchNode ? TextOf(*searchNode) : std::string_view();
    const std::string_view text = textNode ? TextOf(*textNode) : std::string_view();
    int64_t result = 0;
    if (n_.OpCode == FUNC_POSITION) {
      // An empty search text would be found at offset 0; it is treated as not found, so POSITION
      // gives 0 and not 1.
      const size_t at = search.empty() ? std::string_view::npos : text.find(search);
      result = at == std::string_view::npos ? 0 : static_cast<int64_t>(at) + 1;
    } else {
      result = OccurrencesOf(search, text);
    }
    n_.SetValueAs<int32_t>(static_cast<int32_t>(result));
  }

  void TextSearch() {
    const TOVDBExprToken* searchNode = Arg(0);
    const TOVDBExprToken* column = Arg(1);
    // The search is done by the table behind the column, not on the column's current value. An
    // argument without such a table gives 0 for both functions.
    auto* table = column ? dynamic_cast<TOVDBFunctionTable*>(column->SourceTable) : nullptr;
    const std::string search(searchNode ? TextOf(*searchNode) : std::string_view());
    if (n_.OpCode == FUNC_TEXTSEARCH) {
      n_.SetValueAs<int16_t>(table && table->TextSearch(*column, search) ? 1 : 0);
    } else {
      n_.SetValueAs<int32_t>(table ? table->TextOccurs(*column, search) : 0);
    }
  }

  void Trim() {
    const TOVDBExprToken* what = Arg(0);
    const TOVDBExprToken* a = Arg(1);
    if (!a) return;
    // Only the first character of this text is used for trimming. When it is empty, NULL or
    // missing, the value is copied without trimming.
    const std::string_view chars = what ? TextOf(*what) : std::string_view();
    n_.AssignValue(*a);
    if (n_.IsNull) return;
    if (!chars.empty()) {
      char* text = reinterpret_cast<char*>(n_.Value());
      switch (n_.OpCode) {
        case FUNC_TRIM_LEADING: TrimLeadingChar(text, chars[0]); break;
        case FUNC_TRIM_TRAILING: TrimTrailingChar(text, chars[0]); break;
        default: TrimChar(text, chars[0]); break;
      }
    }
    NullWhenEmpty(n_);
  }

  void Abs() {
    const TOVDBExprToken* a = Arg(0);
    if (!a || a->IsNull) return void(Null());
    switch (a->DataType) {
      case FIELD_SMALLINT: {
        const int16_t v = a->ValueAs<int16_t>();
        // The lowest value has no positive counterpart in its own type, so -32768 is returned as
        // it is. The 32-bit and 64-bit cases do the same, where negating would overflow.
        n_.SetValueAs<int16_t>(v == std::numeric_limits<int16_t>::min() ? v : static_cast<int16_t>(v < 0 ? -v : v));
        break;
      }
      case FIELD_INTEGER: {
        const int32_t v = a->ValueAs<int32_t>();
        n_.SetValueAs<int32_t>(v == std::numeric_limits<int32_t>::min() ? v : (v < 0 ? -v : v));
        break;
      }
      case FIELD_WORD: n_.SetValueAs<uint16_t>(a->ValueAs<uint16_t>()); break;
      case FIELD_LARGEINT: {
        const int64_t v = a->ValueAs<int64_t>();
        n_.SetValueAs<int64_t>(v == std::numeric_limits<int64_t>::min() ? v : (v < 0 ? -v : v));
        break;
      }
      case FIELD_FLOAT: n_.SetValueAs<double>(std::fabs(a->ValueAs<double>())); break;
      case FIELD_BCD: {
        const Currency c = BcdToCurrency(a->ValueAs<TOVDBBcd>());
        TOVDBBcd bcd;
        // The value passes through Currency and is rebuilt with the argument's scale, not the
        // node's.
        CurrencyToBcd(a->Scale, bcd, c < 0 ? -c : c);
        n_.SetValueAs(bcd);
        break;
      }
      default: Null(); break;
    }
  }

  void RoundTrunc() {
    const TOVDBExprToken* a = Arg(0);
    const TOVDBExprToken* digitsNode = Arg(1);
    if (!a || a->IsNull) return void(Null());
    // Only the low byte of the count is kept: 256 becomes 0, and -1 becomes 255, which the caps
    // below turn into 20 for a float or 4 for a BCD value.
    const int digits = CountOf(digitsNode) & 0xFF;
    const bool round = n_.OpCode == FUNC_ROUND;
    switch (a->DataType) {
      case FIELD_FLOAT: {
        const double x = a->ValueAs<double>();
        n_.SetValueAs<double>(round ? RoundFloatTo(std::min(digits, 20), x) : TruncFloatTo(std::min(digits, 20), x));
        break;
      }
      case FIELD_BCD: {
        const Currency c = BcdToCurrency(a->ValueAs<TOVDBBcd>());
        const int places = std::min(digits, 4);
        TOVDBBcd bcd;
        // A rounded value is stored with the node's scale, a truncated one with the argument's.
        CurrencyToBcd(round ? n_.Scale : a->Scale, bcd, round ? RoundCurrencyTo(places, c) : TruncCurrencyTo(places, c));
        n_.SetValueAs(bcd);
        break;
      }
      default:
        // Other types are copied whole, and the digit count has no effect on them.
        n_.AssignValue(*a);
        break;
    }
  }

  // The result passes through CheckedFloatResult before it is stored, where Domain tests for a
  // finite value itself and gives NULL.
  template <typename F>
  bool Raising(F f) {
    const TOVDBExprToken* a = Arg(0);
    if (!a || a->IsNull) return Null();
    n_.SetValueAs<double>(CheckedFloatResult(f(NumberOf(*a))));
    return true;
  }

  // Both arguments are evaluated before either is tested for NULL. They reach the function in
  // argument order, so ATAN2 takes y first and POWER takes the base first.
  template <typename F>
  bool Raising2(F f) {
    const TOVDBExprToken* a = Arg(0);
    const TOVDBExprToken* b = Arg(1);
    if (!a || !b || a->IsNull || b->IsNull) return Null();
    n_.SetValueAs<double>(CheckedFloatResult(f(NumberOf(*a), NumberOf(*b))));
    return true;
  }

  // A result outside the function's domain (NaN or an infinity) is NULL.
  template <typename F>
  bool Domain(F f) {
    const TOVDBExprToken* a = Arg(0);
    if (!a || a->IsNull) return Null();
    const double y = f(NumberOf(*a));
    if (!std::isfinite(y)) return Null();
    n_.SetValueAs<double>(y);
    return true;
  }

  // Without a range, or with a NULL one, the result is a fraction from 0 up to but not including
  // 1. With a range of 6 it is a whole number from 0 to 5, still stored as a double.
  void Rand() {
    const TOVDBExprToken* range = Arg(0);
    std::mt19937_64& generator = RandomGenerator();
    if (!range || range->IsNull) {
      n_.SetValueAs<double>(std::uniform_real_distribution<double>(0.0, 1.0)(generator));
      return;
    }
    const int32_t n = CountOf(range);
    // A range of 0 or less is settled as 0.0 because the distribution requires its upper bound, n
    // - 1, to be no lower than 0.
    n_.SetValueAs<double>(n <= 0 ? 0.0 : static_cast<double>(std::uniform_int_distribution<int32_t>(0, n - 1)(generator)));
  }

  void FromMSecs() {
    const TOVDBExprToken* a = Arg(0);
    if (!a || a->IsNull) return void(Null());
    // The fraction is cut toward zero before the interval is split, so -1.5 counts as -1; a value
    // beyond 64 bits raises.
    const int64_t m = Int64Of(std::trunc(NumericValueAsFloat(a->DataType, a->Value())));
    int64_t part = 0;
    switch (n_.OpCode) {
      case FUNC_YEARSFROMMSECS: part = IntervalYears(m); break;
      case FUNC_DAYSFROMMSECS: part = IntervalDays(m); break;
      case FUNC_HOURSFROMMSECS: part = IntervalHours(m); break;
      case FUNC_MINSFROMMSECS: part = IntervalMinutes(m); break;
      case FUNC_SECSFROMMSECS: part = IntervalSeconds(m); break;
      default: part = IntervalMilliseconds(m); break;
    }
    n_.SetValueAs<int32_t>(static_cast<int32_t>(part));
  }

  TOVDBExprToken& n_;
  uint32_t locale_;
  TOVDBArgumentEvaluator& evaluator_;
};

// ---- Custom functions ------------------------------------------------------------

// A value for the function: not NULL, and for a string a text that is not
// empty once trailing blanks are cut (a CHAR column keeps its blanks).
bool HasValue(const TOVDBExprToken& a) {
  if (a.IsNull) return false;
  if (a.DataType != FIELD_STRING) return true;
  std::string_view text = TextOf(a);
  // A string of blanks therefore counts as no value, unless its subtype is SUBTYPE_FIXED, where
  // the blanks themselves are a value.
  if (a.SubType != SUBTYPE_FIXED) {
    const size_t end = text.find_last_not_of(' ');
    text = end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
  }
  return !text.empty();
}

// A column of table T named Price in second place becomes "T_Price_2"; any other argument there,
// or a missing one, becomes "Param_2". The cut to 60 keeps the length within the single byte that
// precedes the name in the descriptor, and may drop the number of a long name.
std::string ParameterName(const TOVDBExprToken* a, int number) {
  std::string name;
  if (a && a->Kind == EXPR_COLUMN) {
    auto* table = dynamic_cast<const TOVDBFunctionTable*>(a->SourceTable);
    name = (table ? table->FunctionTableName() : a->Qualifier) + "_" + a->Name + "_" + std::to_string(number);
  } else {
    name = "Param_" + std::to_string(number);
  }
  return name.substr(0, 60);
}

constexpr size_t kMaxParameterOffset = 0xFFFF;  // offsets are 16-bit

}  // namespace

// Works in stages: find the definition, evaluate the arguments, describe their layout, fill the
// record, make the call and take over its result. Errors raised while evaluating arguments pass
// through to the caller; only those from the call itself become NULL.
void EvaluateCustomFunction(TOVDBExprToken& n, TOVDBArgumentEvaluator& evaluator) {
  TOVDBEngineManager* engine = GetEngineManager();
  // The definition is kept on the node once found, so later evaluations skip the lookup.
  if (!n.CustomFunction && engine) n.CustomFunction = engine->FindCustomFunction(n.Text);
  const TOVDBCustomFunctionDef* def = n.CustomFunction;
  if (!engine || !def) {
    MakeNull(n);
    return;
  }
  const int count = static_cast<int>(def->Params.size());
  std::vector<TOVDBExprToken*> args(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    // The arguments are taken by the definition's parameter count, so further arguments on the
    // node are not evaluated. All are evaluated before the layout, which reads types and sizes
    // from them.
    TOVDBExprToken* a = n.GetArgument(i);
    if (a) evaluator.EvaluateArgument(a);
    args[static_cast<size_t>(i)] = a;
  }
  std::vector<TOVDBFieldDescriptor> descriptors(static_cast<size_t>(count));
  // Descriptor fields that are not set below stay zero.
  if (!descriptors.empty()) std::memset(descriptors.data(), 0, descriptors.size() * sizeof(TOVDBFieldDescriptor));
  size_t size = 0;
  for (int i = 0; i < count; ++i) {
    const TOVDBExprToken* a = args[static_cast<size_t>(i)];
    TOVDBFieldDescriptor& d = descriptors[static_cast<size_t>(i)];
    if (size > kMaxParameterOffset) {
      // The flag's offset cannot be described: no call.
      MakeNull(n);
      return;
    }
    d.FieldNumber = static_cast<uint16_t>(i + 1);
    const std::string name = ParameterName(a, i + 1);
    d.Name[0] = static_cast<uint8_t>(name.size());
    std::memcpy(d.Name + 1, name.data(), name.size());
    // A missing argument takes its type from the definition and has size 0, so it occupies only
    // its flag byte.
    d.DataType = a ? a->ExportType() : def->Params[static_cast<size_t>(i)].DataType;
    d.SubType = a ? a->ExportSubType() : def->Params[static_cast<size_t>(i)].SubType;
    const int32_t valueSize = a ? std::max(0, a->ExportSize()) : 0;
    // The described size stops at 65535, while the layout below still advances by the full size.
    d.StoredSize = static_cast<uint16_t>(std::min<int32_t>(valueSize, 0xFFFF));
    d.StoredScale = a ? a->Scale : 0;
    d.Decimals = d.StoredScale;
    d.Offset = static_cast<uint16_t>(size);
    // Each parameter takes one flag byte and then its value. Sizes 4 and 11 put the flags at
    // offsets 0 and 5 and make the record 17 bytes long.
    size += 1 + static_cast<size_t>(valueSize);
  }
  // At least one byte is kept so that a function without parameters still gets a valid pointer.
  // The zero fill leaves the flag of a missing argument at 0.
  std::vector<uint8_t> record(std::max<size_t>(size, 1), 0);
  for (int i = 0; i < count; ++i) {
    const TOVDBExprToken* a = args[static_cast<size_t>(i)];
    if (!a) continue;
    const size_t at = descriptors[static_cast<size_t>(i)].Offset;
    record[at] = HasValue(*a) ? 1 : 0;
    // The value is exported even when its flag is 0; the flag alone tells the function whether to
    // use it.
    a->ExportValue(record.data() + at + 1);
  }
  TOVDBCustomFunctionCall call;
  call.Name = platform::UpperCp1252(n.Text);
  call.ParamCount = count;
  call.ResultType = n.DataType;
  call.ResultSubType = n.SubType;
  // The record and the descriptors belong to this method's vectors, so these pointers are valid
  // only until it returns.
  call.ParamRecord = record.data();
  call.ParamData = descriptors.data();
  try {
    engine->CallCustomFunction(call);
  } catch (...) {
    // A failing function gives NULL.
    MakeNull(n);
    return;
  }
  // No result, an empty one, or one too large for a 32-bit size gives NULL.
  if (!call.HasResult || call.Result.empty() ||
      call.Result.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    MakeNull(n);
    return;
  }
  n.SetDataSize(static_cast<int32_t>(call.Result.size()));
  // The bytes are taken over as delivered, with no conversion and no added terminator.
  std::memcpy(n.Value(), call.Result.data(), call.Result.size());
}

bool EvaluateLibraryFunction(TOVDBExprToken& n, uint32_t locale, TOVDBArgumentEvaluator& evaluator) {
  return Library(n, locale, evaluator).Run();
}

// Splits the source into a day number and milliseconds of the day, then picks the part by the
// node's operation code. A part that the type lacks is 0, not NULL: the hour of a date, or the
// year of a time. The source must already be evaluated.
void EvaluateExtract(const TOVDBExprToken& source, TOVDBExprToken& node) {
  if (source.IsNull || source.DataType == VALUE_NULL) {
    MakeNull(node);
    return;
  }
  bool hasDate = false;
  bool hasTime = false;
  int32_t day = 0;
  int64_t msecs = 0;
  switch (source.DataType) {
    case FIELD_DATE:
      hasDate = true;
      day = source.ValueAs<int32_t>();
      break;
    case FIELD_TIME:
      hasTime = true;
      msecs = source.ValueAs<int32_t>();
      break;
    case FIELD_TIMESTAMP: {
      const double stamp = std::round(source.ValueAs<double>());
      // Tested before the cast, which is undefined for values outside 64 bits. The negated form
      // also catches NaN.
      if (!(std::fabs(stamp) < 9.0e18)) {
        MakeNull(node);
        return;
      }
      const int64_t whole = static_cast<int64_t>(stamp);
      int64_t days = whole / kMSecsPerDay;
      msecs = whole % kMSecsPerDay;
      // Division rounds toward zero, so a stamp before day 0 is shifted to a positive time on the
      // day before: -1 becomes day -1 with kMSecsPerDay - 1 milliseconds.
      if (msecs < 0) {
        msecs += kMSecsPerDay;
        --days;
      }
      if (days < std::numeric_limits<int32_t>::min() || days > std::numeric_limits<int32_t>::max()) {
        MakeNull(node);
        return;
      }
      day = static_cast<int32_t>(days);
      hasDate = hasTime = true;
      break;
    }
    default: break;
  }
  const uint8_t part = node.OpCode;
  int64_t result = 0;
  // This depends on the order of the codes: date parts up to the day of the year, time parts after
  // it. A date part not named in the switch below is taken as the ISO week.
  if (part <= FUNC_EXTRACT_DAYOFYEAR) {
    if (hasDate) {
      const TDateTime date = StoredDateToDateTime(day);
      // A day number outside the calendar gives NULL before any decoding is tried.
      if (!IsCalendarDate(date)) {
        MakeNull(node);
        return;
      }
      const platform::DateTimeParts p = platform::DecodeDateTime(date);
      switch (part) {
        case FUNC_EXTRACT_YEAR: result = p.year; break;
        case FUNC_EXTRACT_MONTH: result = p.month; break;
        case FUNC_EXTRACT_DAY: result = p.day; break;
        case FUNC_EXTRACT_DAYOFWEEK: result = IsoDayOfWeek(date); break;
        case FUNC_EXTRACT_DAYOFYEAR: result = DayOfYear(date).value_or(0); break;
        default: result = IsoWeekNumber(date).value_or(0); break;
      }
    }
  } else if (hasTime) {
    // For 3723004 milliseconds the hour is 1, the minute 62 % 60 = 2, the second 3723 % 60 = 3 and
    // the remainder 4.
    switch (part) {
      case FUNC_EXTRACT_HOUR: result = msecs / 3600000; break;
      case FUNC_EXTRACT_MINUTE: result = msecs / 60000 % 60; break;
      case FUNC_EXTRACT_SECOND: result = msecs / 1000 % 60; break;
      default: result = msecs % 1000; break;
    }
  }
  node.SetValueAs<int32_t>(static_cast<int32_t>(result));
}

TOVDBLocalTime SystemLocalTime() {
  // All fields come from one reading of the time, so they belong to the same instant.
  const platform::DateTimeParts p = platform::DecodeDateTime(platform::Now());
  return TOVDBLocalTime{p.year, p.month, p.day, p.hour, p.minute, p.second, p.msec};
}

// Hands back the clock that was set before, so a caller can restore it later; an empty clock
// returns to system time. An evaluation that has already copied the old clock may still call it
// after the swap.
TOVDBExprClock SetExprClock(TOVDBExprClock clock) {
  std::lock_guard<std::mutex> lock(clockMutex);
  TOVDBExprClock previous = std::move(exprClock);
  exprClock = std::move(clock);
  return previous;
}

}  // namespace ov::dbengine
