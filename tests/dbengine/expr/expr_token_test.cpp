// Expression nodes and trees: value buffers, arguments, shallow and deep
// copies, structural equality, the column and error-position searches, the
// export to custom functions, aggregate names and the cursor's index
// questions.
#include "dbengine/expr/expr_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/text/decimal.h"
#include "tests/dbengine/expr/expr_test_support.h"

namespace ov::dbengine {
namespace {

using test::ParseWhole;
using test::TreePtr;

// Tests the half-open range from "from" up to but not including "to". It indexes Value() with no
// bounds or null check, so callers assert BufferSize() first; on a smaller buffer the loop would
// read past the end.
bool AllZero(const TOVDBExprToken& n, int32_t from, int32_t to) {
  for (int32_t i = from; i < to; ++i)
    if (n.Value()[i] != 0) return false;
  return true;
}

TEST(ExprToken, ValueBufferSizes) {
  // A new node has no data but does have a buffer: DataSize 0 goes with 1024 zero bytes, so
  // Value() can be read before a size is set.
  TOVDBExprToken n;
  EXPECT_EQ(n.DataSize, 0);
  ASSERT_EQ(n.BufferSize(), 1024);
  EXPECT_TRUE(AllZero(n, 0, 1024));

  // Growth keeps the bytes and zero-fills the rest; at most 1024 shrinks
  // back to exactly 1024; an unchanged size does nothing.
  std::memset(n.Value(), 0xAB, 1024);
  // 2000 bytes need a larger buffer. Byte 1023, the last of the old one, must still hold 0xAB and
  // bytes 1024 to 1999 must be zero, which shows both the copy and the fill.
  n.SetDataSize(2000);
  EXPECT_EQ(n.DataSize, 2000);
  ASSERT_EQ(n.BufferSize(), 2000);
  EXPECT_EQ(n.Value()[1023], 0xAB);
  EXPECT_TRUE(AllZero(n, 1024, 2000));
  // 1500 lies between 1024 and the present 2000, so the buffer stays as it is. The drop to 10 then
  // brings it back to 1024, and byte 9, the last one inside the data, must survive that move.
  n.SetDataSize(1500);
  EXPECT_EQ(n.BufferSize(), 2000);
  n.SetDataSize(10);
  EXPECT_EQ(n.DataSize, 10);
  EXPECT_EQ(n.BufferSize(), 1024);
  EXPECT_EQ(n.Value()[9], 0xAB);
  // A request below the floor made directly on the buffer also ends at 1024.
  n.SetBufferSize(1);
  EXPECT_EQ(n.BufferSize(), 1024);

  // Size 0 is unlike other small sizes: it frees the buffer and leaves Value() null. Code that
  // sets a size of 0 must not write through Value() afterwards. Setting 0 a second time changes
  // nothing.
  n.SetDataSize(0);
  EXPECT_EQ(n.BufferSize(), 0);
  EXPECT_EQ(n.Value(), nullptr);
  n.SetDataSize(0);
  EXPECT_EQ(n.Value(), nullptr);
  // After a release, 4 bytes bring back a full 1024-byte buffer, zeroed, with nothing left of the
  // 0xAB pattern.
  n.SetDataSize(4);
  ASSERT_EQ(n.BufferSize(), 1024);
  EXPECT_TRUE(AllZero(n, 0, 1024));
}

TEST(ExprToken, Arguments) {
  // The three nodes live on the stack and n holds plain pointers to the others, so this test
  // relies on a node's destructor leaving its arguments alone.
  TOVDBExprToken n, x, y;
  EXPECT_EQ(n.GetArgument(0), nullptr);
  // Setting entry 2 of an empty list grows it to three entries, with 0 and 1 null. Filling entry 0
  // later replaces its null and shifts nothing, so the count stays 3.
  n.SetArgument(2, &x);
  ASSERT_EQ(n.ArgumentCount(), 3);
  EXPECT_EQ(n.GetArgument(0), nullptr);
  EXPECT_EQ(n.GetArgument(1), nullptr);
  EXPECT_EQ(n.GetArgument(2), &x);
  n.SetArgument(0, &y);
  EXPECT_EQ(n.GetArgument(0), &y);
  EXPECT_EQ(n.ArgumentCount(), 3);
  // Indexes beyond either end read as null, so a caller can ask for an optional argument without
  // looking at the count.
  EXPECT_EQ(n.GetArgument(5), nullptr);
  EXPECT_EQ(n.GetArgument(-1), nullptr);
}

// Assign shares the children and CopyExprTree duplicates them; neither
// keeps the source position.
TEST(ExprToken, AssignSharesAndCopyExprTreeCopies) {
  TOVDBExprParser parser(nullptr);
  test::SetFilterContext(parser);
  // The root is the AND and its left child is the comparison under test. The two leading spaces
  // count in the source columns: the call fills columns 3 to 24, so "=" stands in column 26.
  TreePtr tree = ParseWhole(parser, "  SUBSTRING(Name FROM 2) = 'x' AND b", kFilterParseOptions);
  TOVDBExprToken* equal = tree->Left;
  // The fields get values unlike a new node's, so one that Assign forgot would show up below. A
  // cost of 1 << 40 does not fit in 32 bits and would expose a narrowing copy.
  equal->OptimizeLevel = 2;
  equal->EstimatedKeys = 7;
  equal->EstimatedCost = 1LL << 40;
  equal->ConditionDepth = 3;
  equal->FieldNumber = 4;
  equal->Qualifier = "t";
  equal->Parent = tree.get();
  equal->CompareLength = 5;
  equal->IgnoreCase = true;
  equal->OutOfRange = true;
  equal->Scale = 2;
  // 3000 is above the 1024 bytes a new node starts with, so Assign has to grow the target's
  // buffer. The marker in the last byte shows that the copy reaches the end.
  equal->SetDataSize(3000);
  equal->Value()[2999] = 9;

  TOVDBExprToken shallow;
  // Both nodes now point at the same Left and Right, so no more than one of them may be freed as a
  // tree.
  shallow.Assign(*equal);
  EXPECT_EQ(shallow.Left, equal->Left);
  EXPECT_EQ(shallow.Right, equal->Right);
  EXPECT_EQ(shallow.Parent, tree.get());
  EXPECT_EQ(shallow.Text, "=");
  EXPECT_EQ(shallow.OpCode, OP_EQUAL);
  EXPECT_EQ(shallow.OptimizeLevel, 2);
  EXPECT_EQ(shallow.EstimatedKeys, 7);
  EXPECT_EQ(shallow.EstimatedCost, 1LL << 40);
  EXPECT_EQ(shallow.ConditionDepth, 3);
  EXPECT_EQ(shallow.FieldNumber, 4);
  EXPECT_EQ(shallow.Qualifier, "t");
  EXPECT_EQ(shallow.CompareLength, 5);
  EXPECT_TRUE(shallow.IgnoreCase);
  EXPECT_TRUE(shallow.OutOfRange);
  EXPECT_EQ(shallow.Scale, 2);
  EXPECT_EQ(shallow.DataSize, 3000);
  ASSERT_EQ(shallow.BufferSize(), 3000);
  EXPECT_EQ(shallow.Value()[2999], 9);
  EXPECT_EQ(equal->SourceColumn, 26);
  EXPECT_EQ(shallow.SourceLine, 0);
  EXPECT_EQ(shallow.SourceColumn, 0);
  TOVDBExprToken function;
  // Arguments are compared as pointers: the copied SUBSTRING node has its own list, but the list
  // names the same argument nodes.
  function.Assign(*equal->Left);
  EXPECT_EQ(function.Arguments, equal->Left->Arguments);

  // The copy must be equal in structure while the nodes differ in address at three levels: the
  // comparison, the function below it and the function's first argument. That last level shows
  // that argument lists are followed as well as Left and Right.
  TreePtr deep(CopyExprTree(tree.get()));
  EXPECT_TRUE(ExprTreesEqual(tree.get(), deep.get()));
  EXPECT_NE(deep->Left, tree->Left);
  EXPECT_NE(deep->Left->Left, tree->Left->Left);
  EXPECT_NE(deep->Left->Left->GetArgument(0), tree->Left->Left->GetArgument(0));
  EXPECT_EQ(deep->Left->Left->GetArgument(0)->Name, "Name");
  EXPECT_EQ(deep->Left->SourceColumn, 0);
  EXPECT_EQ(CopyExprTree(nullptr), nullptr);

  // AssignValue takes the value only.
  TOVDBExprToken value;
  // Text is set beforehand to show that it is left alone. The size of 2 is the letter x and its
  // terminator.
  value.Text = "mine";
  value.AssignValue(*tree->Left->Right);
  EXPECT_EQ(value.Text, "mine");
  EXPECT_EQ(value.DataType, FIELD_STRING);
  EXPECT_EQ(value.DataSize, 2);
  EXPECT_STREQ(reinterpret_cast<const char*>(value.Value()), "x");
}

// A node that keeps taking new values (a join's refreshed constant) holds
// each one as its source does, whatever longer value it held before: long
// and short texts, every fixed-width type, BCD, bytes and NULLs.
TEST(ExprToken, AssignValueRefreshesFromLongToShortAndBack) {
  struct Case {
    const char* what;
    uint8_t type;
    std::vector<uint8_t> bytes;
    bool null;
  };
  auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
  // The byte count comes from the argument's own type, which is why the table writes int16_t{1}
  // and not 1: a plain int would give four bytes for a two-byte field.
  auto bytesOf = [](auto v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
  };
  // 300 letters and a terminator make 301 bytes, still within the 1024-byte buffer. Going from
  // this to a short value therefore does not reallocate, and leftovers would stay in place unless
  // AssignValue clears or overwrites them.
  std::vector<uint8_t> longText = text(std::string(300, 'q'));
  longText.push_back(0);
  std::vector<uint8_t> shortText = text("ab");
  shortText.push_back(0);
  const Case cases[] = {
      {"long text", FIELD_STRING, longText, false},
      {"integer after text", FIELD_INTEGER, bytesOf(int32_t{-7}), false},
      {"short text", FIELD_STRING, shortText, false},
      {"largeint", FIELD_LARGEINT, bytesOf(int64_t{-1}), false},
      {"boolean after a wider value", FIELD_BOOLEAN, bytesOf(int16_t{1}), false},
      {"float", FIELD_FLOAT, bytesOf(2.5), false},
      {"long text again", FIELD_STRING, longText, false},
      {"smallint", FIELD_SMALLINT, bytesOf(int16_t{-3}), false},
      {"NULL integer", FIELD_INTEGER, bytesOf(int32_t{0}), true},
      {"word", FIELD_WORD, bytesOf(uint16_t{65535}), false},
      {"timestamp", FIELD_TIMESTAMP, bytesOf(63000000000000.0), false},
      {"date", FIELD_DATE, bytesOf(int32_t{738000}), false},
      {"bytes", FIELD_BYTES, std::vector<uint8_t>(40, 0xEE), false},
      {"time", FIELD_TIME, bytesOf(int32_t{3600000}), false},
      {"BCD", FIELD_BCD, std::vector<uint8_t>(sizeof(TOVDBBcd), 0x12), false},
      {"integer after BCD", FIELD_INTEGER, bytesOf(int32_t{42}), false},
      {"NULL text", FIELD_STRING, {0}, true},
      {"integer after NULL text", FIELD_INTEGER, bytesOf(int32_t{5}), false},
      {"empty text", FIELD_STRING, {0}, false},
  };
  // One node lives through the whole table, so the order of the cases matters: each value lands on
  // what the one before left behind. The source is new in each round and so has a clean tail to
  // compare with.
  TOVDBExprToken held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TOVDBExprToken source;
    source.DataType = c.type;
    source.IsNull = c.null;
    source.Scale = c.type == FIELD_BCD ? 2 : 0;
    source.SetDataSize(static_cast<int32_t>(c.bytes.size()));
    std::memcpy(source.Value(), c.bytes.data(), c.bytes.size());
    held.AssignValue(source);
    EXPECT_EQ(held.DataType, c.type);
    EXPECT_EQ(held.IsNull, c.null);
    EXPECT_EQ(held.DataSize, source.DataSize);
    EXPECT_EQ(held.Scale, source.Scale);
    // Every byte a reader may look at, texts up to the buffer's end
    // included, is the source's.
    ASSERT_EQ(held.BufferSize(), source.BufferSize());
    // The comparison covers the whole buffer and not just DataSize. For the integer after the 300
    // letters, bytes 4 to 1023 must be zero again, although only the first four are data.
    EXPECT_EQ(std::memcmp(held.Value(), source.Value(), static_cast<size_t>(source.BufferSize())), 0);
  }
}

TEST(ExprToken, ExprTreesEqual) {
  TOVDBExprParser parser(nullptr);
  test::SetFilterContext(parser);
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"Total = 5", "total=5", true},             // names without case, texts ignored
      {"Total = 5", "Total = 6", false},          // constant values differ
      {"Total = 5", "Total = 5.0", false},        // types differ
      {"x = ''", "x = NULL", false},              // a NULL string is not an untyped NULL
      {"COALESCE(a, b)", "COALESCE(a, b, c)", false},
      {"ABS(a)", "ABS(b)", false},
      {"NOT a", "NOT b", false},
      {"a + b", "b + a", false},
      {"a + b", "a - b", false},
      {"[\xC9T\xC9] = 1", "[\xE9t\xE9] = 1", true},  // the Windows-1252 fold
      {"a IS NULL", "a = NULL", true},            // IS NULL is "=" with an untyped NULL
  };
  // Both texts go through the same parser one after the other, so the first tree must stay valid
  // while the second is parsed.
  for (const auto& c : cases) {
    TreePtr a = ParseWhole(parser, c.a, kFilterParseOptions);
    TreePtr b = ParseWhole(parser, c.b, kFilterParseOptions);
    EXPECT_EQ(ExprTreesEqual(a.get(), b.get()), c.equal) << c.a << " / " << c.b;
  }
  // Two missing trees are equal, while a missing tree and a present one are not. The comparison
  // needs this for nodes that have one child or none.
  EXPECT_TRUE(ExprTreesEqual(nullptr, nullptr));
  TreePtr one = ParseWhole(parser, "a", kFilterParseOptions);
  EXPECT_FALSE(ExprTreesEqual(one.get(), nullptr));

  // Argument entries must be empty in both or equal in both.
  TOVDBExprToken f, g, arg;
  // Both lists have two entries and entry 0 is null in both, so entry 1 alone decides: &arg
  // against null differs, and &arg against itself is equal.
  f.Kind = g.Kind = EXPR_FUNCTION;
  f.SetArgument(1, &arg);
  g.SetArgument(1, nullptr);
  g.SetArgument(0, nullptr);
  EXPECT_FALSE(ExprTreesEqual(&f, &g));
  g.SetArgument(1, &arg);
  EXPECT_TRUE(ExprTreesEqual(&f, &g));
}

TEST(ExprToken, FirstColumnAndErrorPosition) {
  TOVDBExprParser parser(nullptr);
  test::SetFilterContext(parser);
  // The search goes down through the sign, the addition and the function's arguments, left before
  // right. It passes over the constant 1 and finds x before it gets to y.
  TreePtr tree = ParseWhole(parser, "-(1 + LOWER(x)) > y", kFilterParseOptions);
  EXPECT_EQ(FirstColumnNode(tree.get())->Name, "x");
  tree = ParseWhole(parser, "1 = 2", kFilterParseOptions);
  EXPECT_EQ(FirstColumnNode(tree.get()), nullptr);
  EXPECT_EQ(FirstColumnNode(nullptr), nullptr);

  // b stands on a later line than a.
  tree = ParseWhole(parser, "      a +\nb", kFilterParseOptions);
  EXPECT_EQ(ErrorPositionNode(tree.get())->Name, "b");
  // Through unary nodes and nested operators to the latest operand.
  tree = ParseWhole(parser, "(c * d) = -(e)", kFilterParseOptions);
  EXPECT_EQ(ErrorPositionNode(tree.get())->Name, "e");
  // A function is an end point of this search: LOWER itself is returned and not its argument c.
  tree = ParseWhole(parser, "LOWER(c) = d", kFilterParseOptions);
  EXPECT_EQ(ErrorPositionNode(tree->Left), tree->Left);
  // On a tie the right side wins.
  TOVDBExprToken plus, left, right;
  plus.Kind = EXPR_BINARY;
  plus.Left = &left;
  plus.Right = &right;
  EXPECT_EQ(ErrorPositionNode(&plus), &right);
  left.SourceColumn = 1;
  EXPECT_EQ(ErrorPositionNode(&plus), &left);
}

TEST(ExprToken, ExportToCustomFunctions) {
  struct Case {
    const char* name;
    uint8_t type;
    uint8_t subType;
    int32_t size;
    uint8_t exportType;
    uint8_t exportSubType;
    int32_t exportSize;
  };
  // Sizes of strings include the terminator: 601 is 600 characters and 513 is 512, the longest
  // seen here to stay a String.
  const Case cases[] = {
      {"600 characters go as a Memo", FIELD_STRING, 0, 601, FIELD_BLOB, SUBTYPE_MEMO, kExportReferenceSlotSize},
      {"512 characters stay a String", FIELD_STRING, 0, 513, FIELD_STRING, 0, 513},
      {"a BLOB goes as a reference", FIELD_BLOB, SUBTYPE_GRAPHIC, 40, FIELD_BLOB, SUBTYPE_GRAPHIC,
       kExportReferenceSlotSize},
      {"an integer as its bytes", FIELD_INTEGER, 0, 4, FIELD_INTEGER, 0, 4},
  };
  for (const auto& c : cases) {
    TOVDBExprToken n;
    n.DataType = c.type;
    n.SubType = c.subType;
    n.SetDataSize(c.size);
    // The fill covers the terminator's byte too. A scan for the zero would count 601 letters, so
    // the length of 600 expected below has to come from DataSize.
    std::memset(n.Value(), 'a', static_cast<size_t>(c.size));
    EXPECT_EQ(n.ExportType(), c.exportType) << c.name;
    EXPECT_EQ(n.ExportSubType(), c.exportSubType) << c.name;
    EXPECT_EQ(n.ExportSize(), c.exportSize) << c.name;
    std::vector<uint8_t> out(static_cast<size_t>(n.ExportSize()) + 1, 0xEE);
    n.ExportValue(out.data());
    EXPECT_EQ(out.back(), 0xEE) << c.name;  // nothing written beyond the slot
    // A reference slot holds a 4-byte length and then the address of the node's own buffer, so it
    // is good only as long as the node keeps that buffer. The address starts at offset 4, which
    // need not be aligned for a pointer, hence the memcpy.
    if (n.ExportsAsReference()) {
      uint32_t length = 0;
      const void* reference = nullptr;
      std::memcpy(&length, out.data(), 4);
      std::memcpy(&reference, out.data() + 4, sizeof reference);
      // A string leaves its terminator out of the length, 601 giving 600. A BLOB has none and
      // counts its 40 bytes in full.
      EXPECT_EQ(length, static_cast<uint32_t>(c.type == FIELD_STRING ? c.size - 1 : c.size)) << c.name;
      EXPECT_EQ(reference, n.Value()) << c.name;
    } else {
      EXPECT_EQ(std::memcmp(out.data(), n.Value(), static_cast<size_t>(c.size)), 0) << c.name;
    }
  }
}

TEST(ExprToken, AggregateCodeOfName) {
  // Names match in any case but as a whole: "SUMS" is not taken for SUM. 0 means that the name is
  // no aggregate.
  const std::pair<const char*, uint8_t> cases[] = {
      {"SUM", FUNC_SUM}, {"runsum", FUNC_RUNSUM}, {"Avg", FUNC_AVG}, {"STDDEV", FUNC_STDDEV},
      {"min", FUNC_MIN}, {"MAX", FUNC_MAX},       {"Count", FUNC_COUNT}, {"LIST", FUNC_LIST},
      {"UPPER", 0},      {"", 0},                 {"SUMS", 0},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(AggregateCodeOfName(name), code) << name;
  EXPECT_TRUE(IsAggregateCode(FUNC_LIST));
  EXPECT_FALSE(IsAggregateCode(OP_LIKE));
  // The subtype can change the word: a float with the money subtype is called Currency.
  EXPECT_STREQ(ValueTypeWord(FIELD_FLOAT, SUBTYPE_MONEY), "Currency");
  EXPECT_STREQ(ValueTypeWord(VALUE_NULL, 0), "NULL");
  EXPECT_STREQ(ExprKindWord(EXPR_EXTENDED), "extended binary operator");
}

// The cursor asks whether an index can serve an expression.
TEST(ExprToken, IndexQuestions) {
  TOVDBExprToken column, constant, upper, lowerOfConstant, round, search;
  column.Kind = EXPR_COLUMN;
  constant.Kind = EXPR_CONSTANT;
  // Fills the argument list directly with borrowed pointers, which lets one column node serve
  // several functions.
  auto function = [](TOVDBExprToken& n, uint8_t code, std::vector<TOVDBExprToken*> args) {
    n.Kind = EXPR_FUNCTION;
    n.OpCode = code;
    n.Arguments = std::move(args);
  };
  function(upper, FUNC_UPPER, {&column});
  function(lowerOfConstant, FUNC_LOWER, {&constant});
  function(round, FUNC_ROUND, {&column});
  function(search, FUNC_TEXTSEARCH, {&column, &constant});

  // IsCaseFunctionToken
  EXPECT_TRUE(IsCaseFunctionToken(&upper));
  // This question looks at the function alone, so LOWER of a constant counts too. The next one
  // also looks at what the function is applied to.
  EXPECT_TRUE(IsCaseFunctionToken(&lowerOfConstant));
  EXPECT_FALSE(IsCaseFunctionToken(&round));
  EXPECT_FALSE(IsCaseFunctionToken(nullptr));
  // IsCaseFunctionOfField
  EXPECT_TRUE(IsCaseFunctionOfField(&upper));
  EXPECT_FALSE(IsCaseFunctionOfField(&lowerOfConstant));
  // A second argument ends the match even though the first is still a column: the function must
  // have exactly one.
  upper.Arguments.push_back(&column);
  EXPECT_FALSE(IsCaseFunctionOfField(&upper));
  // IsTextSearchToken
  EXPECT_TRUE(IsTextSearchToken(&search));
  EXPECT_FALSE(IsTextSearchToken(&upper));
  EXPECT_FALSE(IsTextSearchToken(nullptr));
}

// A long chain of operators is as deep as it is long: copying, comparing,
// searching and freeing it must not recurse, so they run here on a stack
// that one frame per level would overflow.
TEST(ExprToken, DeepTreesNeedNoRecursion) {
  // 64 KiB over 10000 levels leaves about 6.5 bytes a level, less than a 64-bit return address, so
  // recursion along the chain cannot fit.
  constexpr int kDepth = 10000;
  test::RunOnSmallStack(64 * 1024, [] {
    TOVDBExprToken* root = nullptr;
    // Builds from the bottom up: the previous root becomes the new node's Left, so the depth is
    // all on the left side and the innermost Left stays null.
    for (int i = 0; i < kDepth; ++i) {
      auto* n = new TOVDBExprToken;
      n->Kind = EXPR_BINARY;
      n->OpCode = OP_ADD;
      n->Left = root;
      n->Right = new TOVDBExprToken;
      n->Right->Kind = EXPR_CONSTANT;
      root = n;
    }
    TOVDBExprToken* copy = CopyExprTree(root);
    EXPECT_TRUE(ExprTreesEqual(root, copy));
    EXPECT_EQ(FirstColumnNode(copy), nullptr);
    // No position was set, so both sides tie at each level and the right one wins at the root.
    EXPECT_EQ(ErrorPositionNode(copy), copy->Right);
    FreeExprTree(copy);
    // FreeExprTree takes the pointer by reference and clears it, so the caller is not left with a
    // dangling one.
    EXPECT_EQ(copy, nullptr);
    FreeExprTree(root);
  });
}

}  // namespace
}  // namespace ov::dbengine
