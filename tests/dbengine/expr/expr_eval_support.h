// Helpers of the evaluation tests: a table of named column values, the
// callback that serves them, and a parse of a whole SQL expression that the
// type checker has verified, its columns bound to the table's types.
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
#include "dbengine/expr/expr_verifier.h"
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

inline TreePtr ParseTyped(std::string_view text, const ColumnTable& columns,
                          uint8_t options = PARSE_PREDICATES | PARSE_QUALIFIERS) {
  TOVDBExprParser parser(nullptr);
  parser.ErrorCode = OVDB_SQLPARSE;
  parser.Context = "SELECT SQL statement";
  TreePtr tree = ParseWhole(parser, text, options);
  TOVDBExprVerifier verifier(nullptr);
  verifier.ErrorCode = OVDB_SQLPARSE;
  verifier.Context = parser.Context;
  verifier.SetColumnResolver(nullptr, [&columns](TOVDBBaseObject*, TOVDBExprToken* node) {
    auto it = columns.find(node->Name);
    if (it == columns.end()) return false;
    DescribeLike(*node, it->second.get());
    return true;
  });
  verifier.Verify(tree.get(), false, true);
  return tree;
}

// The text form of the root after one evaluation.
inline std::string Evaluated(std::string_view text, const ColumnTable& columns) {
  TreePtr tree = ParseTyped(text, columns);
  EvaluateExpr(tree.get(), nullptr, nullptr, 0, ColumnCallback(columns));
  return ValueText(*tree);
}

}  // namespace ov::dbengine::test
