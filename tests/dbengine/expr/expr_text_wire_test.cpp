// Expression text and wire form: ExprToText of each kind, text round
// trips through the parser, the 118-byte record built from the layout,
// block round trips, the old kind numbering, and a bounded random test of
// the block reader on mutated blocks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbengine/expr/expr_text.h"
#include "dbengine/expr/expr_verifier.h"
#include "dbengine/expr/expr_wire.h"
#include "tests/dbengine/expr/expr_test_support.h"

namespace ov::dbengine {
namespace {

using test::ParseWhole;
using test::TreePtr;

// Checks the two forms an expression tree can be turned into and read back from: text, through
// ExprToText and the parser, and a block of bytes, through WriteExprTree and ReadExprTree. The
// round trips go from a text to a tree, from there to one of the forms and back, and compare the
// trees with ExprTreesEqual. The texts in kGrammarTexts also feed the block round trips and the
// random mutations, so a new entry changes those tests as well. The reader hands out a raw
// pointer, which a TreePtr then owns and frees.
constexpr uint8_t kOptions = PARSE_AGGREGATES | PARSE_PREDICATES | PARSE_PARAMETERS | PARSE_QUALIFIERS;

// The texts of the grammar's own test table. RoundTrip: the rendered text
// parses back into the same tree (no parentheses were needed, and the
// node's form is one the parser reads: not LTRIM and its sisters, not
// ESCAPE, "||", CASE or DECIMAL(p,s)).
struct GrammarText {
  const char* Text;
  // False only keeps the entry out of the text round trip; the block tests use it all the same.
  bool RoundTrip;
};
const GrammarText kGrammarTexts[] = {
    {"IFT_DATE BETWEEN '2024-01-01' AND '2024-01-31'", true},
    {"NOT RF_READ AND (A = 1 OR B <> 2)", false},
    {"RF_MODEM IN (1, 2,3)", true},
    {"RF_CSID IN ('O''Brien', 'x')", true},
    {"LOWER(RF_CSID) = UPPER('abc')", true},
    {"(CURRENT_DATE - RF_DATERECV) > 30", true},
    {"EXTRACT(YEAR FROM RF_DATERECV) = 2024", true},
    {"NOT IFT_HOLD", true},
    {"ID = CURRENT_GUID() OR ID = NULL", true},
    {"RF_FILE IS  NOT NULL", true},
    {"COUNT(*) + SUM(Pages) + MAX(T.Pages)", true},
    {"LASTAUTOINC('ovssent.ovdata')", true},
    {"A = ? AND B > ?", true},
    {"Name = ''", true},
    {"[Order Total] > 1", true},
    {"\" Order Total \" > 1", true},
    {"[LENGTH] = 1", true},
    {"2147483648", true},
    {"1.5e-3", true},
    {"1-2", true},
    {"#65", true},
    {"TRUE OR false", true},
    {"-x * 2", true},
    {"a || b", false},
    {"x >< 1", true},
    {"x < > 1", true},
    {"x >= 1 AND x <= 2", true},
    {"a MOD 3", true},
    {"NOT a = 1 AND b = 2", true},
    {"a NOT LIKE 'x!%' ESCAPE '!'", false},
    {"a LIKE 'x%'", true},
    {"a NOT  IN (1)", true},
    {"a /* one\n two */ = -- rest\n 1", true},
    {"CASE x WHEN 1 THEN 'a' WHEN 2 THEN 'b' END", false},
    {"CASE WHEN a > 1 THEN 1 ELSE 2 END", false},
    {"CAST(x AS NUMERIC(10, 2))", false},
    {"TRIM(LEADING '0' FROM x)", true},
    {"TRIM(BOTH ' ' FROM x)", true},
    {"RTRIM(x)", false},
    {"SUBSTRING(x FROM 2 FOR 3)", true},
    {"REPLACE('a' WITH 'b' IN x)", true},
    {"IF(x IS NULL THEN 1 ELSE 2)", true},
    {"ROUND(x TO 2)", true},
    {"RAND(RANGE 10) + RAND + PI()", true},
    {"COALESCE(a, b, 1)", true},
    {"TEXTSEARCH('fax' IN RF_NOTES)", true},
    {"lcase(x) = Ucase(y)", true},
    {"POWER(x TO 2) + MOD(a, 3)", true},
};

class ExprTextWireTest : public ::testing::Test {
 protected:
  ExprTextWireTest() {
    test::SetFilterContext(parser_);
    verifier_.ErrorCode = OVDB_INVALIDFILTER;
    verifier_.Context = "filter expression";
  }
  TreePtr Parse(const std::string& text) { return ParseWhole(parser_, text, kOptions); }
  // The sizes of a CAST are set by the type checker: texts with one are
  // verified (without a resolver) before they are rendered.
  TreePtr ParseTyped(const std::string& text) {
    // Verify works on the tree in place; the TreePtr already owns it, so an error thrown there
    // does not leak it.
    TreePtr tree = Parse(text);
    verifier_.Verify(tree.get(), false, true);
    return tree;
  }

  TOVDBExprParser parser_{nullptr};
  TOVDBExprVerifier verifier_{nullptr};
};

TEST_F(ExprTextWireTest, TextOfEachKind) {
  struct Case {
    const char* text;
    bool typed;
    const char* expected;
  };
  // The texts are compared exactly, blanks included: IS NULL ends in one, and the IN list has one
  // on both sides of its comma.
  const Case cases[] = {
      {"Qty BETWEEN 1 AND 5", false, "Qty BETWEEN 1 AND 5"},
      {"x IN (1, 2)", false, "x IN (1 , 2)"},
      {"x NOT IN (1)", false, "x NOT IN (1)"},
      {"x IS NULL", false, "x IS NULL "},
      {"x IS NOT NULL", false, "x IS NOT NULL "},
      {"LTRIM(Name)", false, "LTRIM(LEADING  ,Name)"},
      {"TRIM(TRAILING 'x' FROM Name)", false, "TRIM(TRAILING 'x',Name)"},
      {"CAST(x AS CHAR(10))", true, "CAST(x,CHAR(10))"},
      {"CAST(x AS VARCHAR(20))", true, "CAST(x,VARCHAR(20))"},
      {"CAST(x AS DECIMAL(10,2))", true, "CAST(x,DECIMAL(0,2))"},
      {"CAST(x AS MEMO)", true, "CAST(x,MEMO)"},
      {"EXTRACT(YEAR FROM d)", false, "EXTRACT(YEAR,d)"},
      {"EXTRACT(MSECOND FROM d)", false, "EXTRACT(MSECOND,d)"},
      {"a LIKE 'x!%' ESCAPE '!'", false, "a LIKE 'x!%' '!'"},
      {"NOT a", false, "NOT a"},
      {"-x + +y", false, "-x + +y"},
      {"SUBSTRING(x FROM 2 FOR 3)", false, "SUBSTRING(x,2,3)"},
      {"CURRENT_DATE", false, "CURRENT_DATE()"},
      {"o.Total*2", false, "o.Total * 2"},
      {"CASE WHEN a THEN 1 END", false, "CASE(CASE(a),CASE(1,NULL))"},
  };
  for (const auto& c : cases) {
    TreePtr tree = c.typed ? ParseTyped(c.text) : Parse(c.text);
    EXPECT_EQ(ExprToText(tree.get()), c.expected) << c.text;
  }
  EXPECT_EQ(ExprToText(nullptr), "");
}

TEST_F(ExprTextWireTest, RenderedTextsParseBackIntoTheSameTree) {
  for (const auto& g : kGrammarTexts) {
    if (!g.RoundTrip) continue;
    TreePtr tree = Parse(g.Text);
    const std::string text = ExprToText(tree.get());
    TreePtr again = Parse(text);
    EXPECT_TRUE(ExprTreesEqual(tree.get(), again.get())) << g.Text << " -> " << text;
  }
  // Both trees pass through the verifier, so that the sizes it fills in are there on each side of
  // the comparison.
  for (const char* typed : {"CAST(x AS CHAR(10))", "CAST(x, VARCHAR(20)) = 'a'", "CAST(x AS INT IDENTITY)"}) {
    TreePtr tree = ParseTyped(typed);
    const std::string text = ExprToText(tree.get());
    TreePtr again = ParseTyped(text);
    EXPECT_TRUE(ExprTreesEqual(tree.get(), again.get())) << typed << " -> " << text;
  }
}

// One record built item by item from the layout: the items in order, each
// a 32-bit little-endian length and its bytes.
class RecordBuilder {
 public:
  RecordBuilder& Bytes(const std::string& b) {
    Number(static_cast<uint32_t>(b.size()), 4, false);
    out_ += b;
    return *this;
  }
  // Item(3, 4) writes 04 00 00 00 and then 03 00 00 00.
  RecordBuilder& Item(uint32_t v, int length) {
    Number(v, length, true);
    return *this;
  }
  const std::string& Block() const { return out_; }

 private:
  void Number(uint32_t v, int length, bool prefixed) {
    if (prefixed) Number(static_cast<uint32_t>(length), 4, false);
    for (int i = 0; i < length; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string out_;
};

TEST_F(ExprTextWireTest, TheRecordOfAStringConstant) {
  RecordBuilder record;
  // Text keeps the quotes of the source, four characters, while the value further down is bare and
  // ends in a NUL, which DataSize 3 counts.
  record.Bytes("'ab'")      // Text
      .Item(EXPR_CONSTANT, 1)
      .Item(0, 1)           // OpCode
      .Item(0, 1)           // OptimizeLevel
      .Bytes("")            // Name
      .Item(0, 2)           // FieldNumber
      .Item(3, 4)           // DataSize
      .Bytes(std::string("ab\0", 3))
      .Item(0, 1)           // IsNull
      .Item(0, 4)           // CompareLength
      .Item(0, 1)           // IgnoreCase
      .Item(0, 1)           // reserved
      .Item(FIELD_STRING, 1)
      .Item(0, 1)           // SubType
      .Item(0, 1)           // Scale
      .Item(0, 4)           // LeftOffset
      .Item(0, 4)           // RightOffset
      .Item(0, 4)           // argument count
      .Item(0, 4);          // ArgumentsOffset
  const std::string& golden = record.Block();
  // 19 items take 19 * 4 = 76 bytes of lengths and 42 bytes of content: 4 for the text, 3 for the
  // value, 35 for the numbers.
  ASSERT_EQ(golden.size(), 118u);

  TreePtr constant = Parse("'ab'");
  std::vector<uint8_t> block;
  ASSERT_EQ(WriteExprTree(constant.get(), block), 118);
  // Writer and reader are each held against the hand-built record, since a layout mistake shared
  // by both would pass a plain round trip.
  EXPECT_EQ(std::string(block.begin(), block.end()), golden);

  TOVDBExprToken* read = nullptr;
  ASSERT_EQ(ReadExprTree(reinterpret_cast<const uint8_t*>(golden.data()), golden.size(), read), 118);
  TreePtr held(read);
  EXPECT_EQ(read->Text, "'ab'");
  EXPECT_EQ(read->Kind, EXPR_CONSTANT);
  EXPECT_EQ(read->DataType, FIELD_STRING);
  EXPECT_EQ(read->DataSize, 3);
  EXPECT_FALSE(read->IsNull);
  EXPECT_EQ(std::memcmp(read->Value(), "ab", 3), 0);
  EXPECT_TRUE(!read->Left && !read->Right && read->Arguments.empty());
  EXPECT_TRUE(ExprTreesEqual(read, constant.get()));

  // Nil in, nothing out.
  std::vector<uint8_t> untouched{9};
  EXPECT_EQ(WriteExprTree(nullptr, untouched), 0);
  EXPECT_EQ(untouched, std::vector<uint8_t>{9});
  // A second pointer to the tree that held owns; it must come back unchanged, neither cleared nor
  // replaced.
  TOVDBExprToken* keep = read;
  EXPECT_EQ(ReadExprTree(nullptr, 0, keep), 0);
  EXPECT_EQ(keep, read);
}

// Pre-order with the offsets of the sub-trees that follow.
TEST_F(ExprTextWireTest, OffsetsMarkTheSubTreesInPreOrder) {
  TreePtr tree = Parse("a = 1");
  std::vector<uint8_t> block;
  // Writing also stores the offsets in the tree's own nodes, which the checks below read.
  const int32_t size = WriteExprTree(tree.get(), block);
  const int32_t root = ExprRecordSize(*tree);
  const int32_t left = ExprRecordSize(*tree->Left);
  EXPECT_EQ(size, root + left + ExprRecordSize(*tree->Right));
  EXPECT_EQ(tree->LeftOffset, root);
  EXPECT_EQ(tree->RightOffset, root + left);
  EXPECT_EQ(tree->ArgumentsOffset, 0);
  TOVDBExprToken column;
  // Starts at the left child's offset, reads that one record and returns the position after it,
  // here the start of the right child.
  EXPECT_EQ(ReadExprRecord(column, block.data(), block.size(), root), root + left);
  EXPECT_EQ(column.Name, "a");
}

TEST_F(ExprTextWireTest, BlocksReadBackIntoEqualTrees) {
  for (const auto& g : kGrammarTexts) {
    for (bool typed : {false, true}) {
      // Parsed anew for each pass, because Verify changes the tree.
      TreePtr tree = Parse(g.Text);
      if (typed) {
        try {
          verifier_.Verify(tree.get(), true, true);
        } catch (const EOVDBEngineError&) {
          continue;  // not every grammar text is well typed without columns
        }
      }
      // The qualifier does not travel.
      std::vector<TOVDBExprToken*> pending{tree.get()};
      while (!pending.empty()) {
        TOVDBExprToken* n = pending.back();
        pending.pop_back();
        n->Qualifier.clear();
        for (TOVDBExprToken* c : {n->Left, n->Right}) if (c) pending.push_back(c);
        for (TOVDBExprToken* c : n->Arguments) if (c) pending.push_back(c);
      }
      std::vector<uint8_t> block;
      const int32_t size = WriteExprTree(tree.get(), block);
      // The vector starts empty, so the returned size must be the whole block.
      ASSERT_EQ(static_cast<size_t>(size), block.size()) << g.Text;
      TOVDBExprToken* read = nullptr;
      EXPECT_EQ(ReadExprTree(block.data(), block.size(), read), size) << g.Text;
      TreePtr held(read);
      EXPECT_TRUE(ExprTreesEqual(tree.get(), read)) << g.Text << (typed ? " (typed)" : "");
      EXPECT_EQ(ExprToText(read), ExprToText(tree.get())) << g.Text;
    }
  }
}

TEST_F(ExprTextWireTest, OldKindNumberingAndBack) {
  TreePtr tree = Parse("x BETWEEN 1 AND LENGTH(y) OR NOT z IN (1) AND -a > b");
  std::vector<uint8_t> kinds, old;
  // Lists the kinds in an order that depends only on the tree's shape, so the same index in two
  // lists means the same node.
  auto collect = [](TOVDBExprToken* t, std::vector<uint8_t>& out) {
    out.clear();
    std::vector<TOVDBExprToken*> pending{t};
    while (!pending.empty()) {
      TOVDBExprToken* n = pending.back();
      pending.pop_back();
      out.push_back(n->Kind);
      for (TOVDBExprToken* c : {n->Left, n->Right}) if (c) pending.push_back(c);
      for (TOVDBExprToken* c : n->Arguments) if (c) pending.push_back(c);
    }
  };
  collect(tree.get(), kinds);
  ExprKindsToOldNumbering(tree.get());
  collect(tree.get(), old);
  // Indexed by the new kind: 4 becomes 12, 5 becomes 4 and 8 becomes 10. No value occurs twice,
  // which is what lets the step back restore the kinds.
  const uint8_t kOld[] = {0, 1, 2, 3, 12, 4, 5, 6, 10};
  ASSERT_EQ(kinds.size(), old.size());
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(old[i], kOld[kinds[i]]) << i;
  // A block of old kinds reads like any other; renumbering restores them.
  std::vector<uint8_t> block;
  WriteExprTree(tree.get(), block);
  TOVDBExprToken* read = nullptr;
  ReadExprTree(block.data(), block.size(), read);
  TreePtr held(read);
  ExprKindsFromOldNumbering(read);
  collect(read, old);
  EXPECT_EQ(old, kinds);
  ExprKindsToOldNumbering(nullptr);
  ExprKindsFromOldNumbering(nullptr);
}

// Blocks that break the layout: the reader refuses each with 15002.
TEST_F(ExprTextWireTest, BrokenBlocksAreRefused) {
  TreePtr tree = Parse("a = 'xy'");
  std::vector<uint8_t> good;
  WriteExprTree(tree.get(), good);
  // Overwrites four bytes, low byte first, without changing the block's length; at + 4 must lie
  // within it.
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  // Offsets of the root record's items: Text "=" (4 + 1), then Kind.
  const size_t kindAt = 5;
  // An item of one byte takes 4 + 1 bytes, so the code's item starts at 10 and its byte is at 14.
  const size_t opCodeAt = kindAt + 5;
  const size_t root = static_cast<size_t>(ExprRecordSize(*tree));
  // The record ends with the argument count and ArgumentsOffset, 8 bytes each with their lengths,
  // so the count starts 16 before the end and RightOffset 24.
  const size_t countAt = root - 16;  // the length of the argument count
  const size_t rightAt = root - 24;
  struct Case {
    const char* name;
    std::vector<uint8_t> block;
  };
  std::vector<Case> cases;
  // Each case changes its own copy of the good block, so one defect cannot hide behind another.
  auto mutate = [&](const char* name, auto change) {
    std::vector<uint8_t> b = good;
    change(b);
    cases.push_back({name, b});
  };
  mutate("text longer than the block", [&](auto& b) { put32(b, 0, 0x7FFFFFFF); });
  mutate("kind item of two bytes", [&](auto& b) { put32(b, kindAt, 2); });
  // kOld in the test above has new kinds 0 to 8 and old ones 0 to 6, 10 and 12; 9 is in neither.
  mutate("unknown kind", [&](auto& b) { b[kindAt + 4] = 9; });
  mutate("unknown code", [&](auto& b) { b[opCodeAt + 4] = 13; });
  // ArgumentsOffset stays 0, so the record claims a child it does not place.
  mutate("argument count without offset", [&](auto& b) { put32(b, countAt + 4, 1); });
  mutate("huge argument count", [&](auto& b) { put32(b, countAt + 4, 0x40000000); });
  // The block's size is the first position past its last byte, the smallest offset that is out of
  // range.
  mutate("right offset past the block", [&](auto& b) { put32(b, rightAt + 4, static_cast<uint32_t>(b.size())); });
  mutate("truncated", [&](auto& b) { b.resize(b.size() - 1); });
  // The root is intact, but its left offset equals the new size and its right offset lies beyond
  // it.
  mutate("only the root", [&](auto& b) { b.resize(root); });
  mutate("empty", [&](auto& b) { b.clear(); });
  // A value bigger than the cap, with its bytes present.
  {
    TOVDBExprToken big;
    big.Kind = EXPR_CONSTANT;
    big.DataType = FIELD_STRING;
    // One byte over the limit, in a block that is otherwise well formed, so that only the cap can
    // refuse it.
    big.SetDataSize(kMaxWireValueSize + 1);
    std::vector<uint8_t> b;
    WriteExprTree(&big, b);
    cases.push_back({"value over the cap", b});
  }
  // A chain deeper than the cap.
  {
    std::string text = "a";
    // N additions make N + 1 levels, the last one a column, so with N = kMaxWireTreeDepth the
    // chain has one level more than the cap.
    for (int i = 0; i < kMaxWireTreeDepth; ++i) text += " + a";
    TreePtr deep = Parse(text);
    std::vector<uint8_t> b;
    WriteExprTree(deep.get(), b);
    cases.push_back({"too deep", b});
  }
  for (auto& c : cases) {
    // A heap copy of exactly the block's size lets an address sanitizer see a read one byte past
    // the end, which spare vector capacity could hide. For the empty block new still gives a
    // non-null pointer, so this is not the null case that returns 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.block.size()]);
    if (!c.block.empty()) std::memcpy(exact.get(), c.block.data(), c.block.size());
    TOVDBExprToken* read = nullptr;
    try {
      ReadExprTree(exact.get(), c.block.size(), read);
      ADD_FAILURE() << c.name;
      FreeExprTree(read);
    } catch (const EOVDBEngineError& e) {
      EXPECT_EQ(e.Context().Code, OVDB_UNCOMPRESS) << c.name;
      EXPECT_EQ(read, nullptr) << c.name;
    }
  }
  // Just under the depth cap still reads.
  std::string text = "a";
  // Two additions fewer than the case above: N - 2 additions make N - 1 levels.
  for (int i = 0; i < kMaxWireTreeDepth - 2; ++i) text += " + a";
  TreePtr deep = Parse(text);
  std::vector<uint8_t> b;
  WriteExprTree(deep.get(), b);
  TOVDBExprToken* read = nullptr;
  ReadExprTree(b.data(), b.size(), read);
  TreePtr held(read);
  EXPECT_TRUE(ExprTreesEqual(read, deep.get()));
}

// Mutated blocks (lengths, offsets, counts, single bytes, truncation) give
// a tree or error 15002: never a crash or a read past the block, which the
// sanitizer build would report. A tree that reads is then checked by the
// verifier, which may only raise engine errors, and rendered.
TEST_F(ExprTextWireTest, MutatedBlocksGiveATreeOr15002) {
  // The sequence of mt19937 is fixed by the standard, and the plain remainders below keep the
  // choices the same with each library.
  std::mt19937 random(20261217);
  std::vector<std::vector<uint8_t>> blocks;
  for (const auto& g : kGrammarTexts) {
    TreePtr tree = Parse(g.Text);
    blocks.emplace_back();
    WriteExprTree(tree.get(), blocks.back());
  }
  int trees = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint8_t> b = blocks[random() % blocks.size()];
    const int changes = 1 + static_cast<int>(random() % 3);
    // A truncation can leave the block empty, and the next remainder by its size would divide by
    // zero.
    for (int k = 0; k < changes && !b.empty(); ++k) {
      const size_t at = random() % b.size();
      switch (random() % 5) {
        case 0: b[at] = static_cast<uint8_t>(random()); break;
        case 1: b.resize(at); break;
        case 2:  // a small or huge 32-bit number where a length or offset may stand
          if (at + 4 <= b.size()) {
            // Half of the numbers stay below 300, a range where lengths and offsets of these
            // blocks can fall; the rest span all 32 bits.
            const uint32_t v = static_cast<uint32_t>(random() % 2 ? random() % 300 : random());
            for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
          }
          break;
        case 3: b[at] ^= static_cast<uint8_t>(1u << (random() % 8)); break;
        // An inserted byte lengthens the block and shifts what follows it, so later items are read
        // one byte off.
        default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
      }
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[std::max<size_t>(b.size(), 1)]);
    if (!b.empty()) std::memcpy(exact.get(), b.data(), b.size());
    TOVDBExprToken* read = nullptr;
    try {
      ReadExprTree(exact.get(), b.size(), read);
    } catch (const EOVDBEngineError& e) {
      ASSERT_EQ(e.Context().Code, OVDB_UNCOMPRESS);
      ++refused;
      continue;
    }
    ++trees;
    TreePtr held(read);
    (void)ExprToText(read);
    try {
      // The fields may hold values the parser would not produce. Whether the verifier accepts the
      // tree does not matter here, only that nothing but an engine error comes out.
      verifier_.Verify(read, true, true);
    } catch (const EOVDBEngineError&) {
    }
  }
  std::printf("mutated blocks: %d trees, %d refused\n", trees, refused);
  // Both outcomes must occur, or the mutations would test only half of the reader.
  EXPECT_GT(trees, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace ov::dbengine
