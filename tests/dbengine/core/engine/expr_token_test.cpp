// The questions the engine asks of an expression node: case functions,
// text searches and argument access.
#include "dbengine/core/engine/expr_token.h"

#include <gtest/gtest.h>

namespace ov::dbengine {
namespace {

// Each node holds plain pointers to its arguments, so the column and the constant are declared
// before the functions over them.
TEST(ExprTokens, CaseAndTextSearchTests) {
  TOVDBExprToken column{EXPR_COLUMN, 0, {}};
  TOVDBExprToken constant{EXPR_CONSTANT, 0, {}};
  TOVDBExprToken upper{EXPR_FUNCTION, FUNC_UPPER, {&column}};
  TOVDBExprToken lowerOfConst{EXPR_FUNCTION, FUNC_LOWER, {&constant}};
  TOVDBExprToken round{EXPR_FUNCTION, FUNC_ROUND, {&column}};
  TOVDBExprToken search{EXPR_FUNCTION, FUNC_TEXTSEARCH, {&column, &constant}};
  EXPECT_TRUE(IsCaseFunctionToken(&upper));
  EXPECT_TRUE(IsCaseFunctionToken(&lowerOfConst));
  EXPECT_FALSE(IsCaseFunctionToken(&round));
  EXPECT_TRUE(IsCaseFunctionOfField(&upper));
  // LOWER of a constant is still a case function, but not one of a field: only the kind of
  // argument makes this answer differ from the one for upper.
  EXPECT_FALSE(IsCaseFunctionOfField(&lowerOfConst));
  EXPECT_TRUE(IsTextSearchToken(&search));
  EXPECT_FALSE(IsTextSearchToken(&upper));
  EXPECT_EQ(GetArgument(&search, 1), &constant);
  // Argument numbers start at zero. The search has two, so 1 is the constant and 2 is past the
  // end, which gives null.
  EXPECT_EQ(GetArgument(&search, 2), nullptr);
  EXPECT_FALSE(IsCaseFunctionToken(nullptr));
}

}  // namespace
}  // namespace ov::dbengine
