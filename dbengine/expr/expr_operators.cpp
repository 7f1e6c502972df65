// Operands are sorted into families first (text, bytes, Boolean, the 32-bit
// integer family, largeint, float, BCD, date, time, timestamp); the NULL
// rules come before any family rule, and each family pairing then has one
// comparison and one arithmetic rule.
#include "dbengine/expr/expr_operators.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "dbengine/core/text/date_utils.h"
#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/locale_text.h"
#include "dbengine/core/text/number_utils.h"
#include "dbengine/expr/float_errors.h"
#include "dbengine/expr/value_conversion.h"

namespace ov::dbengine {

namespace {

// SMALLINT, WORD and INTEGER share Int32, since IntegerOf reads all three into 64 bits. Other has
// no rule: between non-NULL operands a pairing with it compares false, even for <>, and arithmetic
// leaves the result as it was.
enum class Family { Text, Bytes, Boolean, Int32, Int64, Float, Bcd, Date, Time, Timestamp, Other };

Family FamilyOf(const TOVDBExprToken& n) {
  switch (n.DataType) {
    case FIELD_STRING: return Family::Text;
    // Only a memo blob counts as text; other blob subtypes have no ordering and no arithmetic.
    case FIELD_BLOB: return n.SubType == SUBTYPE_MEMO ? Family::Text : Family::Other;
    case FIELD_BYTES: case FIELD_VARBYTES: return Family::Bytes;
    case FIELD_BOOLEAN: return Family::Boolean;
    case FIELD_SMALLINT: case FIELD_INTEGER: case FIELD_WORD: return Family::Int32;
    case FIELD_LARGEINT: return Family::Int64;
    case FIELD_FLOAT: return Family::Float;
    case FIELD_BCD: return Family::Bcd;
    case FIELD_DATE: return Family::Date;
    case FIELD_TIME: return Family::Time;
    case FIELD_TIMESTAMP: return Family::Timestamp;
    default: return Family::Other;
  }
}

bool IsIntegerFamily(Family f) { return f == Family::Int32 || f == Family::Int64; }
bool IsNumberFamily(Family f) { return IsIntegerFamily(f) || f == Family::Float || f == Family::Bcd; }


// Reads the stored 16 bits without looking at IsNull, so a NULL Boolean counts as false only while
// its value bytes are zero.
int16_t BooleanValue(const TOVDBExprToken& n) { return n.ValueAs<int16_t>(); }

void WriteBoolean(TOVDBExprToken& result, bool v) { result.SetValueAs<int16_t>(v ? 1 : 0); }

// A NULL text is the empty text.
const char* TextOf(const TOVDBExprToken& n) {
  return n.IsNull ? "" : reinterpret_cast<const char*>(n.Value());
}

// WORD is read unsigned and SMALLINT signed: sixteen set bits give 65535 for the one and -1 for
// the other. Dates and times come out as their 32-bit counts, and a type outside the list reads as
// 0.
int64_t IntegerOf(const TOVDBExprToken& n) {
  switch (n.DataType) {
    case FIELD_SMALLINT: return n.ValueAs<int16_t>();
    case FIELD_WORD: return n.ValueAs<uint16_t>();
    case FIELD_INTEGER: case FIELD_DATE: case FIELD_TIME: return n.ValueAs<int32_t>();
    case FIELD_LARGEINT: return n.ValueAs<int64_t>();
    default: return 0;
  }
}

Currency CurrencyOf(const TOVDBExprToken& n) { return BcdToCurrency(n.ValueAs<TOVDBBcd>()); }

double FloatOf(const TOVDBExprToken& n) {
  return static_cast<double>(NumericValueAsFloat(n.DataType, n.Value()));
}

// A number as currency: BCD as it is, an integer times 10,000.
Currency AsCurrency(const TOVDBExprToken& n) {
  if (n.DataType == FIELD_BCD) return CurrencyOf(n);
  Currency c;
  // Overflow raises here, because a wrapped product would pass for a valid amount. The integer 3
  // becomes 30,000; above 922,337,203,685,477 the product no longer fits 64 bits.
  if (__builtin_mul_overflow(IntegerOf(n), kCurrencyScale, &c)) throw EOVDBInvalidFloatOp();
  return c;
}

// A NaN is neither less nor greater than anything, so a pair that contains one gives 0 and counts
// as equal.
template <typename T>
int Sign3(T a, T b) { return a < b ? -1 : a > b ? 1 : 0; }

// -1, 0 or 1 by value; none for a pairing without an ordering.
std::optional<int> CompareValues(const TOVDBExprToken& left, const TOVDBExprToken& right,
                                 uint32_t locale) {
  const Family l = FamilyOf(left);
  const Family r = FamilyOf(right);
  if (l == Family::Text && r == Family::Text)
    return SignOf(LocaleCompareText(locale, TextOf(left), TextOf(right), false, 0));
  if (l == Family::Bytes && r == Family::Bytes) {
    // The left DataSize sets the length and both buffers cap it, so no byte is read past either
    // value. With a left size of 4 and a right buffer of 6, four bytes are compared and the last
    // two do not matter.
    const int count = std::max(0, std::min({left.DataSize, left.BufferSize(), right.BufferSize()}));
    return SignOf(CompareBytes(left.Value(), right.Value(), count, false));
  }
  // An integer is reduced to zero or non-zero before the comparison: TRUE = 5 holds, and TRUE < 5
  // does not.
  if ((l == Family::Boolean && (r == Family::Boolean || IsIntegerFamily(r))) ||
      (r == Family::Boolean && IsIntegerFamily(l))) {
    const bool a = l == Family::Boolean ? BooleanValue(left) != 0 : IntegerOf(left) != 0;
    const bool b = r == Family::Boolean ? BooleanValue(right) != 0 : IntegerOf(right) != 0;
    return Sign3<int>(a, b);
  }
  if (IsNumberFamily(l) && IsNumberFamily(r)) {
    // The tests run from float through BCD to integer, so a mixed pair is compared in the form of
    // the first of these that either side has.
    if (l == Family::Float || r == Family::Float)
      return Sign3(NumericValueAsFloat(left.DataType, left.Value()),
                   NumericValueAsFloat(right.DataType, right.Value()));
    if (l == Family::Bcd || r == Family::Bcd) {
      // An integer side times 10,000 may leave 64 bits.
      auto scaled = [](const TOVDBExprToken& n) -> __int128 {
        return n.DataType == FIELD_BCD ? CurrencyOf(n) : static_cast<__int128>(IntegerOf(n)) * kCurrencyScale;
      };
      return Sign3(scaled(left), scaled(right));
    }
    return Sign3(IntegerOf(left), IntegerOf(right));
  }
  if (l == Family::Date && r == Family::Date) return Sign3(IntegerOf(left), IntegerOf(right));
  if (l == Family::Time && r == Family::Time) return Sign3(IntegerOf(left), IntegerOf(right));
  if (l == Family::Timestamp && r == Family::Timestamp) return Sign3(left.ValueAs<double>(), right.ValueAs<double>());
  // A date is scaled to milliseconds to meet a timestamp: day 2 becomes 172,800,000. It therefore
  // equals only the timestamp of its own midnight and is less than later times of that day.
  if (l == Family::Date && r == Family::Timestamp)
    return Sign3(static_cast<double>(IntegerOf(left)) * kMSecsPerDay, right.ValueAs<double>());
  if (l == Family::Timestamp && r == Family::Date)
    return Sign3(left.ValueAs<double>(), static_cast<double>(IntegerOf(right)) * kMSecsPerDay);
  // Pairings such as a time with a timestamp, or a text with a number, end here; Compare then
  // answers false for every operator, <> included.
  return std::nullopt;
}

bool ComparisonHolds(uint8_t op, int sign) {
  switch (op) {
    case OP_EQUAL: return sign == 0;
    case OP_NOT_EQUAL: return sign != 0;
    case OP_GREATER: return sign > 0;
    case OP_LESS: return sign < 0;
    case OP_GREATER_EQUAL: return sign >= 0;
    case OP_LESS_EQUAL: return sign <= 0;
    default: return false;
  }
}

bool Compare(uint8_t op, const TOVDBExprToken& left, const TOVDBExprToken& right, uint32_t locale) {
  const bool ln = left.IsNull;
  const bool rn = right.IsNull;
  // Equality settles NULLs before the text rule below can read them as empty. A NULL text is thus
  // not equal to a non-NULL empty text, although >= and <= both hold between the two.
  if (op == OP_EQUAL && (ln || rn)) return ln && rn;
  if (op == OP_NOT_EQUAL && (ln || rn)) return !(ln && rn);
  // An untyped NULL on the right joins the text rule for >= and <= only, where TextOf turns it
  // into the empty text. With > or < it goes on to the NULL test below and gives false.
  const bool texts = FamilyOf(left) == Family::Text &&
                     (FamilyOf(right) == Family::Text ||
                      ((op == OP_GREATER_EQUAL || op == OP_LESS_EQUAL) && rn && right.DataType == VALUE_NULL));
  if (texts) return ComparisonHolds(op, SignOf(LocaleCompareText(locale, TextOf(left), TextOf(right), false, 0)));
  if (op == OP_GREATER || op == OP_LESS) {
    if (ln || rn) return false;
  } else if (op == OP_GREATER_EQUAL || op == OP_LESS_EQUAL) {
    // The inclusive orderings contain equality, so two NULLs satisfy them, in line with NULL =
    // NULL.
    if (ln && rn) return true;
    if (ln || rn) return false;
  }
  // Both operands are non-NULL from here on, which CompareValues needs because its number, date
  // and Boolean reads do not test the flag.
  const std::optional<int> sign = CompareValues(left, right, locale);
  return sign && ComparisonHolds(op, *sign);
}

// ---- Results in the result node's type -------------------------------------------

void ZeroValue(TOVDBExprToken& n) {
  if (n.DataSize > 0 && n.Value())
    std::memset(n.Value(), 0, static_cast<size_t>(std::min(n.DataSize, n.BufferSize())));
}

// The bytes are cleared along with setting the flag, so code that reads the value without testing
// IsNull finds zero and not the outcome of an earlier evaluation.
void SetNullResult(TOVDBExprToken& result) {
  result.IsNull = true;
  ZeroValue(result);
}

// The result has to be float or BCD, since any other type would receive a BCD record. An amount of
// 12,345 is stored as 1.2345 in a float result.
void StoreCurrency(TOVDBExprToken& result, Currency c, int scale) {
  if (result.DataType == FIELD_FLOAT) {
    result.SetValueAs(static_cast<double>(c) / kCurrencyScale);
    return;
  }
  TOVDBBcd bcd;
  CurrencyToBcd(scale, bcd, c);
  result.SetValueAs(bcd);
}

void StoreInteger(TOVDBExprToken& result, int64_t v) {
  switch (result.DataType) {
    // The low 16 bits are kept and serve both types, so a value out of range wraps without an
    // error: 70,000 is stored as 4,464.
    case FIELD_SMALLINT: case FIELD_WORD: result.SetValueAs(static_cast<uint16_t>(v)); break;
    case FIELD_INTEGER: case FIELD_DATE: case FIELD_TIME: result.SetValueAs(static_cast<uint32_t>(v)); break;
    case FIELD_FLOAT: case FIELD_TIMESTAMP: result.SetValueAs(static_cast<double>(v)); break;
    case FIELD_BCD: {
      Currency c;
      // Unlike the integer types, a BCD result does not wrap; an integer too large for the
      // currency form raises.
      if (__builtin_mul_overflow(v, kCurrencyScale, &c)) throw EOVDBInvalidFloatOp();
      StoreCurrency(result, c, result.Scale);
      break;
    }
    default: result.SetValueAs(v); break;
  }
}

// A whole number of ten-thousandths, ties to even; outside the currency
// range an invalid operation.
Currency RoundToCurrency(long double scaled) {
  // nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5
  // gives 4.
  const long double r = std::nearbyint(scaled);
  constexpr long double kLimit = 9223372036854775808.0L;
  // The limit is 2 to the 63rd, itself too large for 64 bits, hence < above and >= below. Written
  // as a negated range, the test also catches a NaN, which fails both comparisons.
  if (!(r < kLimit && r >= -kLimit)) throw EOVDBInvalidFloatOp();
  return static_cast<Currency>(r);
}

void StoreFloat(TOVDBExprToken& result, double x) {
  switch (result.DataType) {
    case FIELD_SMALLINT: case FIELD_WORD: case FIELD_INTEGER: case FIELD_LARGEINT: case FIELD_DATE:
    case FIELD_TIME: {
      // Integer, date and time results cut the fraction towards zero: 3.5 gives 3 and -3.5 gives
      // -3.
      const double t = std::trunc(x);
      // The range has to be tested before the cast, because converting a double that does not fit
      // int64_t is undefined. StoreInteger may still wrap the value to a narrower result:
      // 5,000,000,000 becomes 705,032,704 in 32 bits.
      if (!(t < 9223372036854775808.0 && t >= -9223372036854775808.0)) throw EOVDBInvalidFloatOp();
      StoreInteger(result, static_cast<int64_t>(t));
      break;
    }
    case FIELD_BCD: StoreCurrency(result, RoundToCurrency(static_cast<long double>(x) * kCurrencyScale), result.Scale); break;
    default: result.SetValueAs(x); break;
  }
}

// The result of a float operation of finite operands.
double Checked(double result, double a, double b) {
  // Only a fault born in this operation raises. Infinity minus infinity gives a new NaN and
  // raises, whereas an operand that is already NaN passes on to the result.
  if (std::isnan(result) && !std::isnan(a) && !std::isnan(b)) throw EOVDBInvalidFloatOp();
  // 1e308 * 10 raises, but an infinite operand may give an infinite result.
  if (std::isinf(result) && std::isfinite(a) && std::isfinite(b)) throw EOVDBFloatOverflow();
  return result;
}

// ---- Arithmetic by family -----------------------------------------------------------

void JoinTexts(const TOVDBExprToken& left, const TOVDBExprToken& right, TOVDBExprToken& result) {
  const char* a = TextOf(left);
  const char* b = TextOf(right);
  // The scan is bounded by the buffer, so a text without a terminator cannot run past it. The
  // bound is at least 1 because TextOf may return the one-byte empty literal for a node without a
  // buffer.
  const size_t la = strnlen(a, static_cast<size_t>(std::max(left.BufferSize(), 1)));
  const size_t lb = strnlen(b, static_cast<size_t>(std::max(right.BufferSize(), 1)));
  const auto needed = static_cast<int32_t>(la + lb + 1);
  // Growing the result never moves the operands: they are other nodes.
  if (result.BufferSize() < needed) result.SetBufferSize(needed);
  // The pointer is taken after the growth above, which may have replaced the buffer.
  char* out = reinterpret_cast<char*>(result.Value());
  std::memmove(out, a, la);
  std::memmove(out + la, b, lb);
  out[la + lb] = '\0';
  // Joining two NULL texts also ends here, with an empty text that is not NULL.
  result.IsNull = false;
}

void FloatArithmetic(uint8_t op, double a, double b, TOVDBExprToken& result) {
  double r = 0;
  switch (op) {
    case OP_ADD: r = a + b; break;
    case OP_SUBTRACT: r = a - b; break;
    case OP_MULTIPLY: r = a * b; break;
    case OP_DIVIDE:
      // The test comes before the division so that Checked never sees the infinity or NaN of a
      // zero divisor; it holds for -0.0 too.
      if (b == 0.0) {
        result.IsNull = true;
        return;
      }
      r = a / b;
      break;
    case OP_MOD:
      if (b == 0.0) {
        result.IsNull = true;
        return;
      }
      // The remainder takes the sign of the dividend: -7 MOD 3 gives -1.
      r = std::fmod(a, b);
      break;
    default: return;
  }
  StoreFloat(result, Checked(r, a, b));
}

// The finer of two BCD scales is kept, and an integer operand adds none: scales 2 and 4 give 4,
// scale 2 with an integer gives 2.
int BcdScaleOf(const TOVDBExprToken& left, const TOVDBExprToken& right) {
  if (left.DataType == FIELD_BCD && right.DataType == FIELD_BCD) return std::max(left.Scale, right.Scale);
  return left.DataType == FIELD_BCD ? left.Scale : right.Scale;
}

void BcdArithmetic(uint8_t op, const TOVDBExprToken& left, const TOVDBExprToken& right,
                   TOVDBExprToken& result) {
  const Currency a = AsCurrency(left);
  const Currency b = AsCurrency(right);
  const long double la = static_cast<long double>(a);
  const long double lb = static_cast<long double>(b);
  Currency c = 0;
  switch (op) {
    case OP_ADD:
      if (__builtin_add_overflow(a, b, &c)) throw EOVDBInvalidFloatOp();
      break;
    case OP_SUBTRACT:
      if (__builtin_sub_overflow(a, b, &c)) throw EOVDBInvalidFloatOp();
      break;
    case OP_MULTIPLY:
      // Currency times currency carries the scale twice.
      c = RoundToCurrency(la * lb / kCurrencyScale);
      break;
    case OP_DIVIDE:
      if (b == 0) {
        result.IsNull = true;
        return;
      }
      // The scales of the two amounts cancel in the quotient, so it is multiplied once more: 1 / 3
      // is 10,000 / 30,000 * 10,000, rounded to 3,333, which is 0.3333.
      c = RoundToCurrency(la / lb * kCurrencyScale);
      break;
    default: return;
  }
  StoreCurrency(result, c, BcdScaleOf(left, right));
}

void IntegerArithmetic(uint8_t op, const TOVDBExprToken& left, const TOVDBExprToken& right,
                       TOVDBExprToken& result) {
  // The operand types decide where the arithmetic wraps, not the result type.
  const bool wide = left.DataType == FIELD_LARGEINT || right.DataType == FIELD_LARGEINT;
  const int64_t a = IntegerOf(left);
  const int64_t b = IntegerOf(right);
  // The sums are formed unsigned because signed overflow is undefined in C++. Without a LARGEINT
  // operand, 2147483647 + 1 becomes -2147483648 even when the result node is wider.
  auto wrap = [wide](uint64_t v) -> int64_t {
    return wide ? static_cast<int64_t>(v) : static_cast<int32_t>(static_cast<uint32_t>(v));
  };
  const uint64_t ua = static_cast<uint64_t>(a);
  const uint64_t ub = static_cast<uint64_t>(b);
  switch (op) {
    case OP_ADD: StoreInteger(result, wrap(ua + ub)); return;
    case OP_SUBTRACT: StoreInteger(result, wrap(ua - ub)); return;
    case OP_MULTIPLY: StoreInteger(result, wrap(ua * ub)); return;
    case OP_DIVIDE:
      if (b == 0) {
        result.IsNull = true;
        return;
      }
      // The quotient is formed as a double and the result type decides what remains: 7 / 2 is 3.5
      // in a float result and 3 in an integer one.
      StoreFloat(result, static_cast<double>(a) / static_cast<double>(b));
      return;
    case OP_MOD:
      if (b == 0) {
        result.IsNull = true;
        return;
      }
      // The one quotient that leaves the range has remainder 0.
      StoreInteger(result, b == -1 ? 0 : wrap(static_cast<uint64_t>(a % b)));
      return;
    default: return;
  }
}

// Dates count days, times and timestamps milliseconds. False when the
// pairing is not one of theirs.
bool DateTimeArithmetic(uint8_t op, const TOVDBExprToken& left, const TOVDBExprToken& right,
                        TOVDBExprToken& result) {
  const Family l = FamilyOf(left);
  const Family r = FamilyOf(right);
  const bool add = op == OP_ADD;
  const bool sub = op == OP_SUBTRACT;
  auto low32 = [](int64_t v) { return static_cast<uint32_t>(v); };
  // Works modulo 32 bits and restores the sign before storing, so a wider result is right as well:
  // 3 - 5 gives 4294967294 unsigned and is stored as -2.
  auto shift32 = [&](const TOVDBExprToken& base, const TOVDBExprToken& n, bool plus) {
    const uint32_t v = plus ? low32(IntegerOf(base)) + low32(IntegerOf(n)) : low32(IntegerOf(base)) - low32(IntegerOf(n));
    StoreInteger(result, static_cast<int32_t>(v));
  };
  if ((l == Family::Date || l == Family::Time) && IsIntegerFamily(r) && (add || sub)) {
    shift32(left, right, add);
    return true;
  }
  // Only addition commutes; an integer minus a date or time is no pairing here.
  if ((r == Family::Date || r == Family::Time) && IsIntegerFamily(l) && add) {
    shift32(right, left, true);
    return true;
  }
  if (sub && ((l == Family::Date && r == Family::Date) || (l == Family::Time && r == Family::Time))) {
    shift32(left, right, false);
    return true;
  }
  // The integer counts milliseconds, so a timestamp plus 1,000 lies one second later, while a date
  // plus 1,000 lies 1,000 days later.
  if (l == Family::Timestamp && IsIntegerFamily(r) && (add || sub)) {
    const double a = left.ValueAs<double>();
    const double n = static_cast<double>(IntegerOf(right));
    StoreFloat(result, Checked(add ? a + n : a - n, a, n));
    return true;
  }
  if (r == Family::Timestamp && IsIntegerFamily(l) && add) {
    const double a = right.ValueAs<double>();
    const double n = static_cast<double>(IntegerOf(left));
    StoreFloat(result, Checked(a + n, a, n));
    return true;
  }
  // The right side is brought to milliseconds first: a date is multiplied by the length of a day,
  // and a time already counts them.
  if (l == Family::Timestamp && sub &&
      (r == Family::Timestamp || r == Family::Date || r == Family::Time)) {
    const double a = left.ValueAs<double>();
    const double b = r == Family::Timestamp ? right.ValueAs<double>()
                     : r == Family::Date    ? static_cast<double>(IntegerOf(right)) * kMSecsPerDay
                                            : static_cast<double>(IntegerOf(right));
    StoreFloat(result, Checked(a - b, a, b));
    return true;
  }
  return false;
}

void Arithmetic(uint8_t op, const TOVDBExprToken& left, const TOVDBExprToken& right,
                TOVDBExprToken& result) {
  const Family l = FamilyOf(left);
  const Family r = FamilyOf(right);
  // Joining comes before the NULL rule, so 'a' + NULL gives 'a'. A text with a non-NULL number
  // fails the second condition and is not joined.
  if (op == OP_ADD && (l == Family::Text || r == Family::Text) &&
      (l == Family::Text || left.IsNull) && (r == Family::Text || right.IsNull)) {
    JoinTexts(left, right, result);
    return;
  }
  if (left.IsNull || right.IsNull) {
    SetNullResult(result);
    return;
  }
  if (DateTimeArithmetic(op, left, right, result)) return;
  // A pairing without an arithmetic rule leaves the result node untouched.
  if (!IsNumberFamily(l) || !IsNumberFamily(r)) return;
  if (l == Family::Float || r == Family::Float) {
    FloatArithmetic(op, FloatOf(left), FloatOf(right), result);
  } else if (l == Family::Bcd || r == Family::Bcd) {
    BcdArithmetic(op, left, right, result);
  } else {
    IntegerArithmetic(op, left, right, result);
  }
}

}  // namespace

void EvaluateBinaryOperator(uint8_t op, const TOVDBExprToken& left, const TOVDBExprToken& right,
                            TOVDBExprToken& result, uint32_t locale) {
  switch (op) {
    case OP_EQUAL: case OP_NOT_EQUAL: case OP_GREATER: case OP_LESS: case OP_GREATER_EQUAL:
    case OP_LESS_EQUAL:
      WriteBoolean(result, Compare(op, left, right, locale));
      return;
    case OP_AND: WriteBoolean(result, BooleanValue(left) != 0 && BooleanValue(right) != 0); return;
    case OP_OR: WriteBoolean(result, BooleanValue(left) != 0 || BooleanValue(right) != 0); return;
    case OP_ADD: case OP_SUBTRACT: case OP_MULTIPLY: case OP_DIVIDE: case OP_MOD:
      Arithmetic(op, left, right, result);
      return;
    default: return;
  }
}

void EvaluateUnaryOperator(uint8_t op, const TOVDBExprToken& operand, TOVDBExprToken& result) {
  if (op == OP_NOT) {
    WriteBoolean(result, BooleanValue(operand) == 0);
    return;
  }
  if (op != OP_NEGATE && op != OP_UNARY_PLUS) return;
  if (operand.IsNull) {
    result.IsNull = true;
    return;
  }
  const bool negate = op == OP_NEGATE;
  switch (operand.DataType) {
    case FIELD_SMALLINT: case FIELD_WORD: {
      // Negating the unsigned bits avoids signed overflow: SMALLINT -32768 gives itself, and WORD
      // 5 gives 65531. The value is written at the operand's width, so the result node must have
      // the operand's type.
      const uint16_t v = operand.ValueAs<uint16_t>();
      result.SetValueAs<uint16_t>(negate ? static_cast<uint16_t>(0u - v) : v);
      break;
    }
    case FIELD_INTEGER: case FIELD_DATE: case FIELD_TIME: {
      const uint32_t v = operand.ValueAs<uint32_t>();
      result.SetValueAs<uint32_t>(negate ? 0u - v : v);
      break;
    }
    case FIELD_LARGEINT: {
      const uint64_t v = operand.ValueAs<uint64_t>();
      result.SetValueAs<uint64_t>(negate ? 0u - v : v);
      break;
    }
    case FIELD_FLOAT: case FIELD_TIMESTAMP: {
      const double v = operand.ValueAs<double>();
      result.SetValueAs<double>(negate ? -v : v);
      break;
    }
    case FIELD_BCD: {
      const Currency c = CurrencyOf(operand);
      TOVDBBcd bcd;
      // The amount keeps the operand's scale, so a sign never changes the number of decimals.
      CurrencyToBcd(operand.Scale, bcd, negate ? 0 - c : c);
      result.SetValueAs(bcd);
      break;
    }
    default:
      // A plus sign on the remaining types copies the bytes. The same node may serve as operand
      // and result, and memcpy must not be given overlapping memory.
      if (!negate && &operand != &result) {
        const int32_t n = std::max(0, std::min({operand.DataSize, operand.BufferSize(), result.BufferSize()}));
        std::memcpy(result.Value(), operand.Value(), static_cast<size_t>(n));
      }
      break;
  }
}

void EvaluateLocateComparison(uint8_t op, uint16_t compareLength, bool ignoreCase, uint32_t locale,
                              TOVDBExprToken& result, const TOVDBExprToken& left,
                              const TOVDBExprToken& right) {
  if (op != OP_EQUAL && op != OP_NOT_EQUAL) return;
  const bool ln = left.IsNull;
  const bool rn = right.IsNull;
  // A NULL is not read as the empty text here: NULL = '' is false when the empty text itself is
  // not NULL.
  if (ln || rn) {
    WriteBoolean(result, op == OP_EQUAL ? ln && rn : !(ln && rn));
    return;
  }
  if (FamilyOf(left) != Family::Text || FamilyOf(right) != Family::Text) return;
  const int c = LocaleCompareText(locale, TextOf(left), TextOf(right), ignoreCase, compareLength);
  WriteBoolean(result, op == OP_EQUAL ? c == 0 : c != 0);
}

}  // namespace ov::dbengine
