/*
 * Works out what a binary operator yields from the types of its two operands, and holds the
 * setters and readers through which a node's type, size and value change together.
 * DescribeBinaryResult takes the data type from BinaryResultType and then derives subtype, size
 * and scale from the operands, so both must be typed before it runs. Nothing here reports an
 * error: a pair that no rule names gives type 0, a text that does not read gives false, and the
 * caller has to act on it. Sizes are set through SetNodeSize, which keeps a node from losing its
 * buffer.
 */
#include "dbengine/expr/expr_type_rules.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <vector>

#include "dbengine/core/text/decimal.h"
#include "dbengine/core/text/sql_text.h"

namespace ov::dbengine {

namespace {

bool IsSmallInteger(uint8_t t) { return t == FIELD_SMALLINT || t == FIELD_INTEGER || t == FIELD_WORD; }
bool IsAnyInteger(uint8_t t) { return IsSmallInteger(t) || t == FIELD_LARGEINT; }
bool IsTextOrBlob(uint8_t t) { return t == FIELD_STRING || t == FIELD_BLOB; }

// The numeric rule of +, - and *.
uint8_t ArithmeticType(uint8_t l, uint8_t r) {
  // The order of the tests decides: Float is tried before BCD, so BCD with Float gives Float, and
  // BCD results only beside BCD or an integer. SmallInt with Word gives Integer, Integer with
  // LargeInt gives LargeInt.
  if (IsSmallInteger(l) && IsSmallInteger(r)) return FIELD_INTEGER;
  if ((l == FIELD_LARGEINT && IsAnyInteger(r)) || (r == FIELD_LARGEINT && IsAnyInteger(l))) return FIELD_LARGEINT;
  if ((l == FIELD_FLOAT && IsNumericType(r)) || (r == FIELD_FLOAT && IsNumericType(l))) return FIELD_FLOAT;
  if ((l == FIELD_BCD && (IsAnyInteger(r) || r == FIELD_BCD)) || (r == FIELD_BCD && IsAnyInteger(l)))
    return FIELD_BCD;
  return VALUE_NULL;
}

// Date, Time or Timestamp with an integer, in either order.
uint8_t DateTimeWithInteger(uint8_t l, uint8_t r) {
  for (uint8_t t : {FIELD_DATE, FIELD_TIME, FIELD_TIMESTAMP})
    if ((l == t && IsAnyInteger(r)) || (r == t && IsAnyInteger(l))) return t;
  return VALUE_NULL;
}

}  // namespace

bool IsBinaryOperatorCode(uint8_t code) {
  // NOT (9) and the signs (15, 16) lie between the ranges and are refused. MOD (72) lies outside
  // the arithmetic range and needs its own test.
  return (code >= OP_EQUAL && code <= OP_LESS_EQUAL) || code == OP_AND || code == OP_OR ||
         (code >= OP_ADD && code <= OP_DIVIDE) || code == OP_MOD;
}

uint8_t BinaryResultType(uint8_t code, uint8_t l, uint8_t r) {
  switch (code) {
    case OP_EQUAL:
    case OP_NOT_EQUAL:
    case OP_GREATER:
    case OP_LESS:
    case OP_GREATER_EQUAL:
    case OP_LESS_EQUAL:
    case OP_AND:
    case OP_OR:
      return FIELD_BOOLEAN;
    case OP_ADD:
      if (l == FIELD_STRING && r == FIELD_STRING) return FIELD_STRING;
      // At least one side is a BLOB here, since two Strings have already returned.
      if (IsTextOrBlob(l) && IsTextOrBlob(r)) return FIELD_BLOB;
      if (uint8_t t = DateTimeWithInteger(l, r)) return t;
      return ArithmeticType(l, r);
    case OP_SUBTRACT:
      if (l == FIELD_DATE && r == FIELD_DATE) return FIELD_INTEGER;
      if (l == FIELD_TIME && r == FIELD_TIME) return FIELD_INTEGER;
      if (l == FIELD_TIMESTAMP && (r == FIELD_DATE || r == FIELD_TIME || r == FIELD_TIMESTAMP)) return FIELD_FLOAT;
      // Unlike +, the order counts: Date - Integer is a Date, but Integer - Date falls through to
      // ArithmeticType and gives 0.
      for (uint8_t t : {FIELD_DATE, FIELD_TIME, FIELD_TIMESTAMP})
        if (l == t && IsAnyInteger(r)) return t;
      return ArithmeticType(l, r);
    case OP_MULTIPLY:
      return ArithmeticType(l, r);
    case OP_DIVIDE:
      // Two integers divide to a Float, so 1 / 2 can keep its fraction; BCD / Integer follows the
      // common rule and stays BCD.
      if (IsAnyInteger(l) && IsAnyInteger(r)) return FIELD_FLOAT;
      return ArithmeticType(l, r);
    case OP_MOD:
      if (IsSmallInteger(l) && IsSmallInteger(r)) return FIELD_INTEGER;
      if ((l == FIELD_LARGEINT && IsAnyInteger(r)) || (r == FIELD_LARGEINT && IsAnyInteger(l))) return FIELD_LARGEINT;
      return VALUE_NULL;
    default:
      return VALUE_NULL;
  }
}

int32_t FixedResultSize(uint8_t dataType) {
  switch (dataType) {
    case FIELD_DATE: return 4;
    case FIELD_BLOB: return 8;
    case FIELD_BOOLEAN: return 2;
    case FIELD_SMALLINT: return 2;
    case FIELD_INTEGER: return 4;
    case FIELD_FLOAT: return 8;
    case FIELD_BCD: return 34;
    case FIELD_TIME: return 4;
    case FIELD_TIMESTAMP: return 8;
    case FIELD_WORD: return 2;
    case FIELD_LARGEINT: return 8;
    default: return -1;
  }
}

void DescribeBinaryResult(TOVDBExprToken& node, uint8_t code, const TOVDBExprToken& left,
                          const TOVDBExprToken& right) {
  const uint8_t type = BinaryResultType(code, left.DataType, right.DataType);
  node.DataType = type;
  // MOD is outside this range and so gets no money subtype. Within it Currency carries over:
  // Currency * Integer and BCD - Currency are both Float with the money subtype.
  const bool arithmetic = code >= OP_ADD && code <= OP_DIVIDE;
  const bool leftMoney = left.DataType == FIELD_FLOAT && left.SubType == SUBTYPE_MONEY;
  const bool rightMoney = right.DataType == FIELD_FLOAT && right.SubType == SUBTYPE_MONEY;
  if (code == OP_ADD && type == FIELD_BLOB && (left.DataType == FIELD_BLOB || right.DataType == FIELD_BLOB))
    node.SubType = SUBTYPE_MEMO;
  else if (arithmetic && type != VALUE_NULL &&
           ((leftMoney && IsNumericType(right.DataType)) || (rightMoney && IsNumericType(left.DataType))))
    node.SubType = SUBTYPE_MONEY;
  else
    node.SubType = 0;
  if (code == OP_ADD && IsTextOrBlob(left.DataType) && IsTextOrBlob(right.DataType)) {
    // Each text size counts a terminator and the result needs only one: 'ab' (3) and 'cde' (4)
    // give 6.
    SetNodeSize(node, left.DataSize + right.DataSize - 1);
    node.Scale = 0;
    return;
  }
  const int32_t size = FixedResultSize(type);
  if (size < 0) return;  // NULL-typed: size and scale stay
  SetNodeSize(node, size);
  // The larger scale wins for every operator that yields BCD: scales 2 and 4 give 4, also for *
  // and /.
  node.Scale = type == FIELD_BCD ? std::max(left.Scale, right.Scale) : 0;
}

void SetNodeSize(TOVDBExprToken& node, int32_t n) {
  if (n <= 0) {
    // Set directly, because SetDataSize(0) would free the value buffer that evaluation writes
    // into.
    node.DataSize = 0;
    if (node.BufferSize() == 0) node.SetBufferSize(kMinValueBufferSize);
    return;
  }
  node.SetDataSize(n);
}

void SetNodeType(TOVDBExprToken& node, uint8_t dataType, int32_t n) {
  node.DataType = dataType;
  node.SubType = 0;
  SetNodeSize(node, n);
  node.Scale = 0;
}

void CopyNodeType(TOVDBExprToken& node, const TOVDBExprToken& source) {
  node.DataType = source.DataType;
  node.SubType = source.SubType;
  SetNodeSize(node, source.DataSize);
  node.Scale = source.Scale;
}

int64_t NodeIntegerValue(const TOVDBExprToken& node) {
  const uint8_t* v = node.Value();
  if (!v) return 0;
  // A buffer too short for the type reads as 0. IsNull is not consulted, so a NULL node yields
  // whatever its buffer holds.
  auto read = [&](auto x) {
    if (node.BufferSize() < static_cast<int32_t>(sizeof x)) return decltype(x){};
    std::memcpy(&x, v, sizeof x);
    return x;
  };
  switch (node.DataType) {
    case FIELD_BOOLEAN:
    case FIELD_SMALLINT: return read(int16_t{});
    case FIELD_WORD: return read(uint16_t{});
    case FIELD_INTEGER: return read(int32_t{});
    case FIELD_LARGEINT: return read(int64_t{});
    case FIELD_FLOAT: {
      const double d = read(double{});
      // Converting a double outside the int64_t range is undefined in C++; 9.2e18 lies just under
      // 2^63 (about 9.223e18). NaN and the infinities give 0 as well, and -3.7 becomes -3.
      if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
      return static_cast<int64_t>(d);
    }
    case FIELD_BCD: {
      TOVDBBcd bcd{};
      if (node.BufferSize() < static_cast<int32_t>(sizeof bcd)) return 0;
      std::memcpy(&bcd, v, sizeof bcd);
      return BcdToCurrency(bcd) / kCurrencyScale;
    }
    default: return 0;
  }
}

std::string NodeText(const TOVDBExprToken& node) {
  const char* p = reinterpret_cast<const char*>(node.Value());
  if (!p) return {};
  // Bounded by size and capacity, so a text without a terminator ends there.
  const size_t limit = static_cast<size_t>(std::max(0, std::min(node.DataSize, node.BufferSize())));
  return std::string(p, strnlen(p, limit));
}

bool StoreDateTimeText(TOVDBExprToken& node, const std::string& text, uint8_t dataType) {
  // The conversion overwrites the text in place with the stored value of up to 8 bytes, so the
  // spare bytes give room even when the text is empty. Working on a copy leaves the node as it was
  // when the text does not read.
  std::vector<char> buffer(text.size() + 16, '\0');
  std::memcpy(buffer.data(), text.data(), text.size());
  if (!SqlTextToStoredDateTime(buffer.data(), dataType)) return false;
  const int32_t size = dataType == FIELD_TIMESTAMP ? 8 : 4;
  SetNodeType(node, dataType, size);
  std::memcpy(node.Value(), buffer.data(), static_cast<size_t>(size));
  node.IsNull = false;
  return true;
}

}  // namespace ov::dbengine
