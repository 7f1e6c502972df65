// The expression parser: a token reader over filter and SQL texts and the
// recursive-descent grammar that turns expressions into trees
// (expr_token.h).
//
// The token reader splits the text into tokens with line and column
// positions, gives the statement grammars their keyword tests and clause
// texts, and raises every syntax error as an engine error with the parser's
// ErrorCode in one of three forms ("Expected ... but instead found ... in
// C", "Missing ... in C", "Invalid expression ... found  in C"). The grammar
// levels, loosest first: OR, AND, NOT, one comparison or predicate,
// additive, multiplicative, unary, primary. NOT binds looser than a
// comparison, and a comparison level reads at most one comparison (a = 1 = 2
// stops at the second "=").
//
// Only literals and functions with a fixed result fix a node's type here;
// the type checker does the rest. Option bits say which constructs a caller
// accepts (a filter passes PARSE_PREDICATES only).
//
// Every grammar operation returns the root of what it read, owned by the
// caller, and leaves the token after it current. On an error it frees what
// it built and the parser keeps its text and position. Texts come from
// outside: nesting deeper than kMaxExprNestingDepth is an "Invalid
// expression" error at the token that goes too deep, so no text exhausts
// the stack.
//
// A parser is used by one thread at a time and reused: each parse starts
// with SetText and the caller's ErrorCode, context names, Context and
// CurrentOwner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

class TOVDBExprParser;
class TOVDBExprNodeHolder;
struct TOVDBExprFunctionEntry;

// ---- Seams for the statement layer ------------------------------------------------

// The parameter list of an engine statement. When the parser's Handle is
// one, every "?" read joins it in text order; a marker in a partial tree
// that the parser frees after an error leaves it again.
class TOVDBExprParameterList {
 public:
  virtual void AddParameterMarker(TOVDBExprToken* marker) = 0;
  // A marker that is not in the list is ignored.
  virtual void RemoveParameterMarker(TOVDBExprToken* marker) = 0;

 protected:
  virtual ~TOVDBExprParameterList() = default;
};

// Makes and reads the sub-query of IN (SELECT ...). Without one a parser
// refuses every sub-query.
class TOVDBSubQueryFactory {
 public:
  // A new query manager for the parser's Handle, kept (and owned) by the
  // enclosing query manager among its sub-queries, asking for a live result
  // and in the role of an IN sub-query.
  virtual TOVDBBaseObject* CreateInSubQuery(TOVDBBaseObject* handle, TOVDBBaseObject* enclosingOwner) = 0;
  // Reads the SELECT statement of the sub-query from the parser's current
  // token, the enclosing query manager being its owner, and returns the
  // sub-query's statement text. The parser's CurrentOwner is the sub-query
  // meanwhile. Raises the parser's errors.
  virtual std::string ParseInSubQuery(TOVDBBaseObject* subQuery, TOVDBExprParser& parser,
                                      TOVDBBaseObject* enclosingOwner) = 0;

 protected:
  virtual ~TOVDBSubQueryFactory() = default;
};

// ---- Options and token types --------------------------------------------------------

enum : uint8_t {
  PARSE_AGGREGATES = 1,   // SUM, RUNSUM, AVG, STDDEV, MIN, MAX, COUNT, LIST
  PARSE_STAR = 2,         // "*" or table.* as a column (first operand only)
  PARSE_PREDICATES = 4,   // [NOT] LIKE, [NOT] BETWEEN, [NOT] IN, IS [NOT] NULL
  PARSE_PARAMETERS = 8,   // the parameter marker "?"
  PARSE_SUBQUERIES = 16,  // [NOT] IN (SELECT ...)
  PARSE_QUALIFIERS = 32,  // table.column
};
constexpr uint8_t kFilterParseOptions = PARSE_PREDICATES;

// Any other type is a single character whose code is the type.
enum : uint8_t {
  TOKEN_END = 0,
  TOKEN_IDENTIFIER = 1,   // A-Z, a-z, "_", 128-254, then those, digits, "!", "$", "@"
  TOKEN_BRACKETED = 2,    // [name]
  TOKEN_STRING = 3,       // 'text', '' inside for one quote
  TOKEN_QUOTED_NAME = 4,  // "name", "" inside for one double quote
  TOKEN_CHAR_CODE = 5,    // # and digits
  TOKEN_INTEGER = 6,      // digits
  TOKEN_REAL = 7,         // digits with ".", "E", "e", and a sign after an E
};

// How deeply expressions may nest (parentheses, function arguments, signs,
// sub-queries) before the parser refuses the text.
constexpr int kMaxExprNestingDepth = 256;

class TOVDBExprParser : public TOVDBBaseObject {
 public:
  // Handle: the engine statement for SQL, the cursor for a filter.
  explicit TOVDBExprParser(TOVDBBaseObject* handle);
  ~TOVDBExprParser() override;

  TOVDBBaseObject* const Handle;
  uint16_t ErrorCode = 0;          // 10051 filters, 11949 SQL
  std::string ErrorDatabaseName;
  std::string ErrorTableName;
  std::string Context;             // ends every message after " in "
  TOVDBBaseObject* CurrentOwner = nullptr;  // written into every new node's Owner
  TOVDBSubQueryFactory* SubQueryFactory = nullptr;

  // ---- Token reader ----
  // Clear, then a copy of the text whose first character stands at the line
  // and column given. The caller then reads the first token.
  void SetText(std::string_view text, int32_t line, int32_t column);
  void Clear();
  uint8_t NextToken();
  uint8_t TokenType() const { return tokenType_; }
  void MarkToken();
  void MarkClause();
  void MarkClause2();
  // From the first clause mark to the end of the previous token, as written.
  std::string ClauseText() const;
  // From the second clause mark to the end of the previous token, without
  // carriage returns and line feeds.
  std::string ClauseTextJoined() const;
  std::string TokenText() const;
  // From the marked token's start to the end of the current token.
  std::string MarkedText() const;
  // A quoted token without its delimiters; doubled quotes made single (only
  // "'" in a string, both kinds in everything else).
  std::string TokenValue() const;
  bool IsNameToken() const;
  bool IsStringToken() const { return tokenType_ == TOKEN_STRING; }
  bool IsToken(uint8_t type) const { return tokenType_ == type; }
  // An identifier equal to the word without case; never inside brackets or
  // double quotes.
  bool IsKeyword(std::string_view word) const;
  void ExpectToken(uint8_t type);
  void SkipToken(uint8_t type);
  bool SkipIfToken(uint8_t type);
  // Does not advance.
  void ExpectKeyword(std::string_view word);
  int32_t CurrentLine() const { return line_; }
  int32_t CurrentColumn() const;
  int32_t MarkLine() const { return markLine_; }
  // Counted from the marked token's line start with the current column base.
  int32_t MarkColumn() const;
  // A node with Text = MarkedText, the mark's position and CurrentOwner.
  TOVDBExprToken* NewNode();
  const std::string& GetSQLText() const { return text_; }
  // Offsets into the text, for the statement grammars: the start of the
  // current token, the end of the previous one, and the text between an
  // offset and that end.
  size_t TokenStartOffset() const { return tokenStart_; }
  size_t PreviousTokenEnd() const { return prevTokenEnd_; }
  std::string TextFrom(size_t from) const { return TextBetween(from, prevTokenEnd_); }

  // ---- Errors (they raise and never return) ----
  [[noreturn]] void ExpectedCharError(char expected);
  [[noreturn]] void ExpectedError(std::string_view words, bool atMark);
  [[noreturn]] void InvalidExpressionError(bool atMark);

  // ---- Grammar ----
  TOVDBExprToken* ParseOr(uint8_t options);
  TOVDBExprToken* ParseAnd(uint8_t options);
  TOVDBExprToken* ParseNot(uint8_t options);
  TOVDBExprToken* ParseComparison(uint8_t options);
  TOVDBExprToken* ParseAdditive(uint8_t options);
  TOVDBExprToken* ParseMultiplicative(uint8_t options);
  TOVDBExprToken* ParseUnary(uint8_t options);
  TOVDBExprToken* ParsePrimary(uint8_t options);
  // An SQL type name into the node's type and subtype, its length or
  // precision and scale into arguments 1 and 2. With Optional an unknown
  // name gives false without an error and without advancing.
  bool ParseDataTypeName(TOVDBExprToken* node, uint8_t options, bool optional);
  // A column node named "*" is an "Invalid expression" error at the mark.
  void CheckNotStar(const TOVDBExprToken* node);

 private:
  friend class TOVDBExprNodeHolder;

  char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  bool AtTextEnd(size_t i) const { return At(i) == '\0'; }
  size_t PassLineBreak(size_t p);
  void SkipBlockComment(size_t& p);
  [[noreturn]] void UnterminatedToken(size_t breakAt, char delimiter);
  [[noreturn]] void Raise(const std::string& message, int32_t line, int32_t column);
  std::string TextBetween(size_t from, size_t to) const;

  TOVDBExprToken* NewBinaryNode(uint8_t kind, uint8_t code, TOVDBExprToken* left);
  TOVDBExprToken* ExtendChain(TOVDBExprNodeHolder& chain, uint8_t code);
  TOVDBExprToken* ParseComparisonTail(TOVDBExprToken* left, uint8_t options);
  TOVDBExprToken* ParsePredicate(TOVDBExprToken* left, uint8_t code, uint8_t options);
  void ParseInList(TOVDBExprToken* node, bool negated, uint8_t options);
  TOVDBExprToken* ParseConstant();
  TOVDBExprToken* ParseIdentifier(uint8_t options);
  TOVDBExprToken* ParseColumnQualifier(TOVDBExprToken* column, uint8_t options);
  TOVDBExprToken* ParseFunction(const TOVDBExprFunctionEntry& f, uint8_t options);
  TOVDBExprToken* ParseCustomFunction(const TOVDBCustomFunctionDef& def, uint8_t options);
  void ParseCase(TOVDBExprToken* node, uint8_t options);
  void SkipKeywordOrComma(std::string_view keyword, std::string_view words);
  // Frees a partial tree, taking its parameter markers out of the list.
  void DiscardTree(TOVDBExprToken* node);

  bool hasText_ = false;
  std::string text_;
  // Scanner state: indices into text_.
  size_t pos_ = 0;
  size_t tokenStart_ = 0;
  size_t tokenEnd_ = 0;
  uint8_t tokenType_ = TOKEN_END;
  size_t markStart_ = 0;
  int32_t markLine_ = 0;
  size_t markLineStart_ = 0;
  size_t clauseMark_ = 0;
  size_t clauseMark2_ = 0;
  size_t prevTokenEnd_ = 0;
  int32_t line_ = 0;
  size_t lineStart_ = 0;
  int32_t columnBase_ = 1;

  int depth_ = 0;
  // The markers of this text that joined the Handle's parameter list.
  std::vector<TOVDBExprToken*> markers_;
};

}  // namespace ov::dbengine
