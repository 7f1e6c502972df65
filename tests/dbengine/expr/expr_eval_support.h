// Helpers of the evaluation tests: a table of named column values, the
// callback that serves them, and a parse of a whole SQL expression whose
// nodes get the value descriptions that evaluation expects.
//
// The descriptions come from a small typer that knows the constructs these
// tests use (comparisons, predicates, arithmetic, the conditional functions
// and CAST); it stands in for the type checker, whose rules it follows for
// them.
#pragma once


#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "dbengine/expr/expr_evaluator.h"
#include "dbengine/expr/expr_parser.h"
#include "tests/dbengine/expr/expr_test_support.h"
#include "tests/dbengine/expr/expr_value_support.h"

namespace ov::dbengine::test {

using ColumnTable = std::map<std::string, NodePtr>;

// Copies the column's current value into the node.
inline void FillColumn(const ColumnTable& columns, TOVDBExprToken& node) {
  auto it = columns.find(node.Name);
  if (it == columns.end()) throw std::runtime_error("no column " + node.Name);
  const TOVDBExprToken& v = *it->second;
  node.SetDataSize(v.DataSize);
  std::memcpy(node.Value(), v.Value(), static_cast<size_t>(v.DataSize));
  node.IsNull = v.IsNull;
}

inline TOVDBColumnValueCallback ColumnCallback(const ColumnTable& columns) {
  return [&columns](TOVDBBaseObject*, void*, TOVDBExprToken& node) { FillColumn(columns, node); };
}

inline int32_t FixedSize(uint8_t type) {
  switch (type) {
    case FIELD_BOOLEAN: case FIELD_SMALLINT: case FIELD_WORD: return 2;
    case FIELD_DATE: case FIELD_TIME: case FIELD_INTEGER: return 4;
    case FIELD_FLOAT: case FIELD_TIMESTAMP: case FIELD_LARGEINT: return 8;
    case FIELD_BCD: return 34;
    default: return 0;
  }
}

inline void Describe(TOVDBExprToken& n, uint8_t type, int32_t size, uint8_t subType = 0, uint8_t scale = 0) {
  n.DataType = type;
  n.SubType = subType;
  n.Scale = scale;
  if (size > 0) n.SetDataSize(size);
}

inline void DescribeLike(TOVDBExprToken& n, const TOVDBExprToken* from) {
  if (from) Describe(n, from->DataType, from->DataSize, from->SubType, from->Scale);
}

inline bool IsTextNode(const TOVDBExprToken& n) {
  return n.DataType == FIELD_STRING || (n.DataType == FIELD_BLOB && n.SubType == SUBTYPE_MEMO);
}

// The description of an arithmetic result.
inline void DescribeArithmetic(TOVDBExprToken& n, const TOVDBExprToken& l, const TOVDBExprToken& r) {
  const uint8_t a = l.DataType;
  const uint8_t b = r.DataType;
  auto isInt = [](uint8_t t) { return IsIntegerLikeType(t); };
  auto isTemporal = [](uint8_t t) { return t == FIELD_DATE || t == FIELD_TIME || t == FIELD_TIMESTAMP; };
  if (n.OpCode == OP_ADD && (IsTextNode(l) || IsTextNode(r))) {
    Describe(n, FIELD_STRING, l.DataSize + r.DataSize - 1);
  } else if (a == VALUE_NULL || b == VALUE_NULL) {
    DescribeLike(n, a == VALUE_NULL ? &r : &l);
  } else if (isTemporal(a) && isTemporal(b)) {
    Describe(n, a == FIELD_TIMESTAMP ? FIELD_FLOAT : FIELD_INTEGER, a == FIELD_TIMESTAMP ? 8 : 4);
  } else if (isTemporal(a) || isTemporal(b)) {
    DescribeLike(n, isTemporal(a) ? &l : &r);
  } else if (a == FIELD_FLOAT || b == FIELD_FLOAT || (n.OpCode == OP_DIVIDE && isInt(a) && isInt(b))) {
    Describe(n, FIELD_FLOAT, 8);
  } else if (a == FIELD_BCD || b == FIELD_BCD) {
    Describe(n, FIELD_BCD, 34, 0,
             static_cast<uint8_t>(std::max(a == FIELD_BCD ? l.Scale : 0, b == FIELD_BCD ? r.Scale : 0)));
  } else if (a == FIELD_LARGEINT || b == FIELD_LARGEINT) {
    Describe(n, FIELD_LARGEINT, 8);
  } else {
    Describe(n, FIELD_INTEGER, 4);
  }
}

// The first argument from First on that has a type.
inline const TOVDBExprToken* FirstTyped(const TOVDBExprToken& n, int first) {
  for (int i = first; i < n.ArgumentCount(); ++i)
    if (n.GetArgument(i) && n.GetArgument(i)->DataType != VALUE_NULL) return n.GetArgument(i);
  return nullptr;
}

// The type of the first typed argument from First on, with the largest
// size and scale of them all.
inline void DescribeCommon(TOVDBExprToken& n, const TOVDBExprToken& list, int first) {
  const TOVDBExprToken* typed = FirstTyped(list, first);
  if (!typed) return;
  int32_t size = 0;
  uint8_t scale = 0;
  for (int i = first; i < list.ArgumentCount(); ++i) {
    const TOVDBExprToken* a = list.GetArgument(i);
    if (!a || a->DataType == VALUE_NULL) continue;
    size = std::max(size, a->DataSize);
    scale = std::max(scale, a->Scale);
  }
  Describe(n, typed->DataType, size, typed->SubType, scale);
}

inline int32_t ConstantInteger(const TOVDBExprToken* n) {
  return n ? ReadAs<int32_t>(n->Value()) : 0;
}

inline void TypeTree(TOVDBExprToken* n, const ColumnTable& columns) {
  if (!n) return;
  TypeTree(n->Left, columns);
  TypeTree(n->Right, columns);
  for (TOVDBExprToken* a : n->Arguments) TypeTree(a, columns);
  switch (n->Kind) {
    case EXPR_COLUMN: {
      auto it = columns.find(n->Name);
      if (it != columns.end()) DescribeLike(*n, it->second.get());
      break;
    }
    case EXPR_UNARY:
      if (n->OpCode == OP_NOT) Describe(*n, FIELD_BOOLEAN, 2);
      else DescribeLike(*n, n->Left);
      break;
    case EXPR_BINARY: case EXPR_COMPARE:
      if (n->OpCode >= OP_EQUAL && n->OpCode <= OP_OR) Describe(*n, FIELD_BOOLEAN, 2);
      else DescribeArithmetic(*n, *n->Left, *n->Right);
      break;
    case EXPR_EXTENDED: Describe(*n, FIELD_BOOLEAN, 2); break;
    case EXPR_FUNCTION:
      switch (n->OpCode) {
        case FUNC_CAST:
          if (n->DataType == FIELD_STRING) Describe(*n, FIELD_STRING, ConstantInteger(n->GetArgument(1)) + 1, n->SubType);
          else Describe(*n, n->DataType, FixedSize(n->DataType), n->SubType,
                        static_cast<uint8_t>(ConstantInteger(n->GetArgument(2))));
          break;
        case FUNC_IF: case FUNC_IFNULL: DescribeCommon(*n, *n, 1); break;
        case FUNC_COALESCE: DescribeCommon(*n, *n, 0); break;
        case FUNC_NULLIF: {
          DescribeCommon(*n, *n, 0);
          auto* work = new TOVDBExprToken;
          Describe(*work, FIELD_BOOLEAN, 2);
          n->SetArgument(2, work);
          break;
        }
        case FUNC_CASE: DescribeCommon(*n, *n->GetArgument(1), 0); break;
        default: break;
      }
      break;
    default: break;
  }
}

inline TreePtr ParseTyped(std::string_view text, const ColumnTable& columns) {
  TOVDBExprParser parser(nullptr);
  parser.ErrorCode = OVDB_SQLPARSE;
  parser.Context = "SELECT SQL statement";
  TreePtr tree = ParseWhole(parser, text, PARSE_PREDICATES | PARSE_QUALIFIERS);
  TypeTree(tree.get(), columns);
  return tree;
}

// The text form of the root after one evaluation.
inline std::string Evaluated(std::string_view text, const ColumnTable& columns) {
  TreePtr tree = ParseTyped(text, columns);
  EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
  return ValueText(*tree);
}

}  // namespace ov::dbengine::test
