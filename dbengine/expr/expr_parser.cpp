/*
 * Turns expression text into a tree of TOVDBExprToken nodes by recursive descent, with one method
 * per precedence level from ParseOr down to ParsePrimary. SetText loads the text but reads
 * nothing, so NextToken must run once before parsing starts; afterwards the parse methods leave
 * the current token just behind what they consumed. New nodes take their text and position from
 * the mark that MarkToken sets, which is why marking comes before creating. Unfinished nodes sit
 * in holders, so a raised error frees them and withdraws their parameter markers. The options bits
 * travel down the calls and say which constructs are allowed.
 */
#include "dbengine/expr/expr_parser.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/core/text/sql_text.h"
#include "dbengine/core/text/text_utils.h"
#include "platform/format.h"
#include "platform/text.h"

namespace ov::dbengine {

// A node under construction: freed with its sub-trees unless released.
class TOVDBExprNodeHolder {
 public:
  TOVDBExprNodeHolder(TOVDBExprParser& parser, TOVDBExprToken* node) : parser_(parser), node_(node) {}
  // Goes through DiscardTree and not straight to FreeExprTree, because parameter markers in the
  // tree have to leave the statement's list before their nodes are freed.
  ~TOVDBExprNodeHolder() {
    if (node_) parser_.DiscardTree(node_);
  }
  TOVDBExprNodeHolder(const TOVDBExprNodeHolder&) = delete;
  TOVDBExprNodeHolder& operator=(const TOVDBExprNodeHolder&) = delete;

  TOVDBExprToken* get() const { return node_; }
  TOVDBExprToken* operator->() const { return node_; }
  // The holder is empty afterwards and the caller owns the node; a release without a new owner
  // leaks the tree.
  TOVDBExprToken* release() { return std::exchange(node_, nullptr); }
  void reset(TOVDBExprToken* node) {
    // Resetting to the node already held must not free it.
    if (node_ && node_ != node) parser_.DiscardTree(node_);
    node_ = node;
  }

 private:
  TOVDBExprParser& parser_;
  TOVDBExprToken* node_;
};

namespace {

using Holder = TOVDBExprNodeHolder;

// Clears PARSE_STAR in the options of operands where "*" cannot stand, such as the right side of
// an operator or the inside of parentheses.
constexpr uint8_t kNoStar = static_cast<uint8_t>(~PARSE_STAR);

// Counts nesting while it lives. The destructor also runs when an error unwinds the stack, so the
// count is right again for the next parse.
class DepthGuard {
 public:
  explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool TooDeep() const { return depth_ > kMaxExprNestingDepth; }

 private:
  int& depth_;
};

// Puts another owner in place for the length of a scope and restores the old one even when the
// parse inside raises; NewNode copies that owner into each node it makes.
class OwnerSwitch {
 public:
  OwnerSwitch(TOVDBBaseObject*& owner, TOVDBBaseObject* value) : owner_(owner), saved_(owner) { owner_ = value; }
  ~OwnerSwitch() { owner_ = saved_; }
  OwnerSwitch(const OwnerSwitch&) = delete;
  OwnerSwitch& operator=(const OwnerSwitch&) = delete;

 private:
  TOVDBBaseObject*& owner_;
  TOVDBBaseObject* saved_;
};

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

void SetBoolean(TOVDBExprToken& node) { node.DataType = FIELD_BOOLEAN; }

void SetType(TOVDBExprToken& node, uint8_t type, uint8_t subType, int32_t size) {
  node.DataType = type;
  node.SubType = subType;
  // A size of 0 means that the size is not known yet, so the node's own is left alone.
  if (size > 0) node.SetDataSize(size);
}

template <class T>
void StoreValue(TOVDBExprToken& node, uint8_t type, T value) {
  node.DataType = type;
  // The size is set before the copy so that Value() has room for it. The bytes are copied because
  // the buffer need not be aligned for T.
  node.SetDataSize(static_cast<int32_t>(sizeof value));
  std::memcpy(node.Value(), &value, sizeof value);
}

std::string Trimmed(std::string_view text) { return std::string(TrimBlanks(text)); }

const std::string& TableDataExtension() {
  // Serves when there is no engine manager. It is static because the function returns a reference.
  static const std::string fallback = TOVDBEngineSettings{}.TableDataExtension;
  const TOVDBEngineManager* engine = GetEngineManager();
  return engine ? engine->Settings.TableDataExtension : fallback;
}

}  // namespace

// ---- The function table ----------------------------------------------------------

// The grammar of a function call; "(" and ")" are required unless the form
// says otherwise. a = ParseAdditive, p = ParsePrimary, e = ParseOr.
enum class FunctionForm : uint8_t {
  Aggregate,      // (a), COUNT(* or a), LIST(a [, a])
  One,            // (a)
  TwoFor,         // (a FOR|, a)
  TwoWith,        // (a WITH|, a)
  Substring,      // (a FROM|, a [FOR|, a])
  Replace,        // (a WITH|, a IN|, a)
  TwoIn,          // (a IN|, a)
  Cast,           // (e AS|, type name)
  Trim,           // (LEADING|TRAILING|BOTH p FROM|, a)
  TrimBlanks,     // (a), a blank put before it
  Extract,        // (part FROM|, a)
  RoundTo,        // (a [TO|, p])
  TwoComma,       // (a, a)
  OptionalEmpty,  // [()]
  PowerTo,        // (a TO|, a)
  Rand,           // [([RANGE] [a])]
  If,             // (c THEN|, c ELSE|, c), c = e with predicates
  IfNull,         // (e THEN|, e ELSE|, e)
  NullIf,         // (e, e)
  Case,           // CASE ... END
  Coalesce,       // (e {, e})
  Search,         // (a IN|, p)
  Table,          // (p)
};

// Code becomes the node's OpCode. For TRIM and EXTRACT it is only a starting value, which
// ParseFunction replaces by the side or the part it reads.
struct TOVDBExprFunctionEntry {
  const char* Name;
  uint8_t Code;
  FunctionForm Form;
  uint8_t DataType;  // 0: left to the type checker
  uint8_t SubType;
  int32_t DataSize;  // 0: not fixed here
};

namespace {

using F = FunctionForm;

// In the order in which names are tested.
const TOVDBExprFunctionEntry kFunctions[] = {
    {"SUM", FUNC_SUM, F::Aggregate, 0, 0, 0},
    {"RUNSUM", FUNC_RUNSUM, F::Aggregate, 0, 0, 0},
    {"AVG", FUNC_AVG, F::Aggregate, 0, 0, 0},
    {"STDDEV", FUNC_STDDEV, F::Aggregate, 0, 0, 0},
    {"MIN", FUNC_MIN, F::Aggregate, 0, 0, 0},
    {"MAX", FUNC_MAX, F::Aggregate, 0, 0, 0},
    {"COUNT", FUNC_COUNT, F::Aggregate, 0, 0, 0},
    {"LIST", FUNC_LIST, F::Aggregate, 0, 0, 0},
    {"LOWER", FUNC_LOWER, F::One, FIELD_STRING, 0, 0},
    {"LCASE", FUNC_LOWER, F::One, FIELD_STRING, 0, 0},
    {"UPPER", FUNC_UPPER, F::One, FIELD_STRING, 0, 0},
    {"UCASE", FUNC_UPPER, F::One, FIELD_STRING, 0, 0},
    {"LEFT", FUNC_LEFT, F::TwoFor, FIELD_STRING, 0, 0},
    {"RIGHT", FUNC_RIGHT, F::TwoFor, FIELD_STRING, 0, 0},
    {"REPEAT", FUNC_REPEAT, F::TwoFor, FIELD_STRING, 0, 0},
    {"CONCAT", FUNC_CONCAT, F::TwoWith, FIELD_STRING, 0, 0},
    {"LENGTH", FUNC_LENGTH, F::One, FIELD_INTEGER, 0, 4},
    {"SUBSTRING", FUNC_SUBSTRING, F::Substring, FIELD_STRING, 0, 0},
    {"REPLACE", FUNC_REPLACE, F::Replace, FIELD_STRING, 0, 0},
    {"POS", FUNC_POSITION, F::TwoIn, FIELD_INTEGER, 0, 4},
    {"POSITION", FUNC_POSITION, F::TwoIn, FIELD_INTEGER, 0, 4},
    {"OCCURS", FUNC_OCCURS, F::TwoIn, FIELD_INTEGER, 0, 4},
    {"CAST", FUNC_CAST, F::Cast, 0, 0, 0},
    {"TRIM", FUNC_TRIM_BOTH, F::Trim, FIELD_STRING, 0, 0},
    {"ALLTRIM", FUNC_TRIM_BOTH, F::TrimBlanks, FIELD_STRING, 0, 0},
    {"LTRIM", FUNC_TRIM_LEADING, F::TrimBlanks, FIELD_STRING, 0, 0},
    {"RTRIM", FUNC_TRIM_TRAILING, F::TrimBlanks, FIELD_STRING, 0, 0},
    {"EXTRACT", FUNC_EXTRACT_YEAR, F::Extract, FIELD_INTEGER, 0, 4},
    {"YEARSFROMMSECS", FUNC_YEARSFROMMSECS, F::One, FIELD_INTEGER, 0, 4},
    {"DAYSFROMMSECS", FUNC_DAYSFROMMSECS, F::One, FIELD_INTEGER, 0, 4},
    {"HOURSFROMMSECS", FUNC_HOURSFROMMSECS, F::One, FIELD_INTEGER, 0, 4},
    {"MINSFROMMSECS", FUNC_MINSFROMMSECS, F::One, FIELD_INTEGER, 0, 4},
    {"SECSFROMMSECS", FUNC_SECSFROMMSECS, F::One, FIELD_INTEGER, 0, 4},
    {"MSECSFROMMSECS", FUNC_MSECSFROMMSECS, F::One, FIELD_INTEGER, 0, 4},
    {"ABS", FUNC_ABS, F::One, 0, 0, 0},
    {"ROUND", FUNC_ROUND, F::RoundTo, 0, 0, 0},
    {"MOD", OP_MOD, F::TwoComma, 0, 0, 0},
    {"ACOS", FUNC_ACOS, F::One, FIELD_FLOAT, 0, 8},
    {"ASIN", FUNC_ASIN, F::One, FIELD_FLOAT, 0, 8},
    {"ATAN", FUNC_ATAN, F::One, FIELD_FLOAT, 0, 8},
    {"ATAN2", FUNC_ATAN2, F::TwoComma, FIELD_FLOAT, 0, 8},
    {"CEILING", FUNC_CEILING, F::One, FIELD_LARGEINT, 0, 8},
    {"CEIL", FUNC_CEILING, F::One, FIELD_LARGEINT, 0, 8},
    {"COS", FUNC_COS, F::One, FIELD_FLOAT, 0, 8},
    {"COT", FUNC_COT, F::One, FIELD_FLOAT, 0, 8},
    {"DEGREES", FUNC_DEGREES, F::One, FIELD_FLOAT, 0, 8},
    {"EXP", FUNC_EXP, F::One, FIELD_FLOAT, 0, 8},
    {"FLOOR", FUNC_FLOOR, F::One, FIELD_LARGEINT, 0, 8},
    {"LOG", FUNC_LOG, F::One, FIELD_FLOAT, 0, 8},
    {"LOG10", FUNC_LOG10, F::One, FIELD_FLOAT, 0, 8},
    {"PI", FUNC_PI, F::OptionalEmpty, FIELD_FLOAT, 0, 8},
    {"POWER", FUNC_POWER, F::PowerTo, FIELD_FLOAT, 0, 8},
    {"RADIANS", FUNC_RADIANS, F::One, FIELD_FLOAT, 0, 8},
    {"RAND", FUNC_RAND, F::Rand, FIELD_FLOAT, 0, 8},
    {"SIGN", FUNC_SIGN, F::One, FIELD_INTEGER, 0, 4},
    {"SIN", FUNC_SIN, F::One, FIELD_FLOAT, 0, 8},
    {"SQRT", FUNC_SQRT, F::One, FIELD_FLOAT, 0, 8},
    {"TAN", FUNC_TAN, F::One, FIELD_FLOAT, 0, 8},
    {"TRUNCATE", FUNC_TRUNC, F::RoundTo, 0, 0, 0},
    {"TRUNC", FUNC_TRUNC, F::RoundTo, 0, 0, 0},
    {"IF", FUNC_IF, F::If, 0, 0, 0},
    {"IFNULL", FUNC_IFNULL, F::IfNull, 0, 0, 0},
    {"NULLIF", FUNC_NULLIF, F::NullIf, 0, 0, 0},
    {"CASE", FUNC_CASE, F::Case, 0, 0, 0},
    {"COALESCE", FUNC_COALESCE, F::Coalesce, 0, 0, 0},
    {"TEXTSEARCH", FUNC_TEXTSEARCH, F::Search, FIELD_BOOLEAN, 0, 0},
    {"TEXTOCCURS", FUNC_TEXTOCCURS, F::Search, FIELD_WORD, 0, 0},
    {"LASTAUTOINC", FUNC_LASTAUTOINC, F::Table, FIELD_INTEGER, 0, 4},
    {"IDENT_CURRENT", FUNC_IDENT_CURRENT, F::Table, FIELD_INTEGER, 0, 4},
    {"CURRENT_DATE", FUNC_CURRENT_DATE, F::OptionalEmpty, FIELD_DATE, 0, 4},
    {"CURRENT_TIME", FUNC_CURRENT_TIME, F::OptionalEmpty, FIELD_TIME, 0, 4},
    {"CURRENT_TIMESTAMP", FUNC_CURRENT_TIMESTAMP, F::OptionalEmpty, FIELD_TIMESTAMP, 0, 8},
    {"CURRENT_GUID", FUNC_CURRENT_GUID, F::OptionalEmpty, FIELD_STRING, 0, 39},
};

const TOVDBExprFunctionEntry* FindFunctionEntry(std::string_view name) {
  // Names are unique, so a lookup by the folded name finds what a test in
  // table order would.
  static const std::unordered_map<std::string, const TOVDBExprFunctionEntry*> index = [] {
    // Built once, on the first lookup. The entries point into the static table, so they stay valid
    // for the life of the program.
    std::unordered_map<std::string, const TOVDBExprFunctionEntry*> map;
    for (const auto& f : kFunctions) map.emplace(platform::LowerCp1252(f.Name), &f);
    return map;
  }();
  // The name is folded like the keys, so "Sum" finds SUM. Only unquoted identifiers are looked up
  // here, so a column named like a function can be written in brackets or double quotes.
  auto it = index.find(platform::LowerCp1252(name));
  return it == index.end() ? nullptr : it->second;
}

// The SQL type names of CAST and of column definitions.
enum class TypeParams : uint8_t { None, Identity, OptionalPair, Length };

// Params says what may or must follow the type name: nothing, IDENTITY, an optional pair in
// parentheses, or a required length.
struct TypeNameEntry {
  const char* Name;
  uint8_t DataType;
  uint8_t SubType;
  TypeParams Params;
};

// Synonyms give the same type and subtype. IsKeyword compares whole words, so INT and INTEGER do
// not disturb each other whatever their order.
constexpr TypeNameEntry kTypeNames[] = {
    {"SMALLINT", FIELD_SMALLINT, 0, TypeParams::None},
    {"WORD", FIELD_WORD, 0, TypeParams::None},
    {"INTEGER", FIELD_INTEGER, 0, TypeParams::Identity},
    {"INT", FIELD_INTEGER, 0, TypeParams::Identity},
    {"LARGEINT", FIELD_LARGEINT, 0, TypeParams::None},
    {"AUTOINC", FIELD_INTEGER, SUBTYPE_AUTOINC, TypeParams::None},
    {"DECIMAL", FIELD_BCD, 0, TypeParams::OptionalPair},
    {"NUMERIC", FIELD_BCD, 0, TypeParams::OptionalPair},
    {"FLOAT", FIELD_FLOAT, 0, TypeParams::OptionalPair},
    {"MONEY", FIELD_FLOAT, SUBTYPE_MONEY, TypeParams::None},
    {"CHARACTER", FIELD_STRING, SUBTYPE_FIXED, TypeParams::Length},
    {"CHAR", FIELD_STRING, SUBTYPE_FIXED, TypeParams::Length},
    {"VARCHAR", FIELD_STRING, 0, TypeParams::Length},
    {"WIDECHAR", FIELD_STRING, SUBTYPE_WIDE, TypeParams::Length},
    {"GUID", FIELD_STRING, SUBTYPE_GUID, TypeParams::None},
    {"BYTES", FIELD_BYTES, 0, TypeParams::Length},
    {"BINARY", FIELD_BYTES, 0, TypeParams::Length},
    {"VARBYTES", FIELD_VARBYTES, 0, TypeParams::Length},
    {"VARBINARY", FIELD_VARBYTES, 0, TypeParams::Length},
    {"DATE", FIELD_DATE, 0, TypeParams::None},
    {"TIME", FIELD_TIME, 0, TypeParams::None},
    {"TIMESTAMP", FIELD_TIMESTAMP, 0, TypeParams::None},
    {"BOOLEAN", FIELD_BOOLEAN, 0, TypeParams::None},
    {"BOOL", FIELD_BOOLEAN, 0, TypeParams::None},
    {"BIT", FIELD_BOOLEAN, 0, TypeParams::None},
    {"BLOB", FIELD_BLOB, 0, TypeParams::None},
    {"LONGVARBINARY", FIELD_BLOB, 0, TypeParams::None},
    {"LONGVARCHAR", FIELD_BLOB, SUBTYPE_MEMO, TypeParams::None},
    {"MEMO", FIELD_BLOB, SUBTYPE_MEMO, TypeParams::None},
    {"GRAPHIC", FIELD_BLOB, SUBTYPE_GRAPHIC, TypeParams::None},
};

// The order is bound to the FUNC_EXTRACT_ codes: ParseFunction adds the index to
// FUNC_EXTRACT_YEAR, so WEEK at index 2 must be that code plus 2.
constexpr const char* kExtractParts[] = {"YEAR",      "MONTH", "WEEK",   "DAY",    "DAYOFWEEK",
                                         "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND", "MSECOND"};

}  // namespace

// ---- Life ------------------------------------------------------------------------

TOVDBExprParser::TOVDBExprParser(TOVDBBaseObject* handle) : Handle(handle) {}

// Frees no nodes: a finished tree belongs to the caller.
TOVDBExprParser::~TOVDBExprParser() { Clear(); }

// ---- Token reader ------------------------------------------------------------------

void TOVDBExprParser::SetText(std::string_view text, int32_t line, int32_t column) {
  // Clear comes first because it resets the line and the column base, which are set below. The
  // text is copied, so the caller's buffer may go away afterwards.
  Clear();
  text_.assign(text);
  hasText_ = true;
  line_ = line;
  // Text cut from a larger source starts at the given line and column, so errors are reported in
  // that source's terms.
  columnBase_ = column;
  markLine_ = line;
}

void TOVDBExprParser::Clear() {
  if (!hasText_) return;
  hasText_ = false;
  text_.clear();
  pos_ = tokenStart_ = tokenEnd_ = 0;
  tokenType_ = TOKEN_END;
  markStart_ = markLineStart_ = clauseMark_ = clauseMark2_ = prevTokenEnd_ = lineStart_ = 0;
  markLine_ = line_ = 0;
  columnBase_ = 1;
  depth_ = 0;
  // The list only points at marker nodes that live in trees, so forgetting them frees nothing.
  markers_.clear();
}

// A line feed, a carriage return, or both in that order: one new line.
size_t TOVDBExprParser::PassLineBreak(size_t p) {
  // The carriage return of a pair is stepped over first, so the pair raises the line count once.
  if (At(p) == '\r' && At(p + 1) == '\n') ++p;
  ++p;
  ++line_;
  // The starting column applies to the first line only; later lines count from 1.
  columnBase_ = 1;
  lineStart_ = p;
  return p;
}

void TOVDBExprParser::SkipBlockComment(size_t& p) {
  p += 2;
  for (;;) {
    const char c = At(p);
    if (c == '\0') {
      // The found text runs from the token before the comment to the end,
      // which may lie on an earlier line: its column is then the first.
      tokenEnd_ = p;
      Raise("Expected / but instead found " + TokenText() + " in " + Context, line_,
            std::max(CurrentColumn(), 1));
    }
    if (c == '*' && At(p + 1) == '/') {
      p += 2;
      return;
    }
    p = IsLineBreak(c) ? PassLineBreak(p) : p + 1;
  }
}

// Raises, and the scan loops rely on it not returning. The position reported is that of the
// opening delimiter, because tokenStart_ has not moved.
void TOVDBExprParser::UnterminatedToken(size_t breakAt, char delimiter) {
  // The found text stops one character short of the break.
  tokenEnd_ = std::max(tokenStart_, breakAt - 1);
  ExpectedCharError(delimiter);
}

uint8_t TOVDBExprParser::NextToken() {
  // Kept for the clause texts, which end with the token before the current one and so leave out
  // the blanks and comments between the two.
  prevTokenEnd_ = tokenEnd_;
  size_t p = pos_;
  // Skips blanks, line breaks and comments in any mixture. A "--" comment stops at its line break
  // so that the next turn passes through PassLineBreak and counts the line. Since "--" starts a
  // comment, 5--3 reads as 5, and a double minus needs a blank: 5 - -3.
  for (;;) {
    const char c = At(p);
    if (c == '\0') break;
    if (IsLineBreak(c)) {
      p = PassLineBreak(p);
    } else if (static_cast<unsigned char>(c) <= ' ') {
      ++p;
    } else if (c == '-' && At(p + 1) == '-') {
      while (!AtTextEnd(p) && !IsLineBreak(At(p))) ++p;
    } else if (c == '/' && At(p + 1) == '*') {
      SkipBlockComment(p);
    } else {
      break;
    }
  }

  tokenStart_ = p;
  const char c = At(p);
  auto isDigit = [&](size_t i) { return IsDigit(At(i)); };
  if (c == '\0') {
    // The position does not move at the end, so further calls keep giving TOKEN_END.
    tokenType_ = TOKEN_END;
  } else if (IsIdentStartChar(c)) {
    ++p;
    while (IsIdentChar(At(p)) || IsExtraIdentChar(At(p))) ++p;
    tokenType_ = TOKEN_IDENTIFIER;
  } else if (c == '[') {
    ++p;
    // The first "]" closes the name; there is no doubling as with quotes, and the name cannot run
    // over a line break.
    while (At(p) != ']') {
      if (AtTextEnd(p) || IsLineBreak(At(p))) UnterminatedToken(p, ']');
      ++p;
    }
    ++p;
    tokenType_ = TOKEN_BRACKETED;
  } else if (c == '\'' || c == '"') {
    ++p;
    for (;;) {
      const char q = At(p);
      if (q == c) {
        // A doubled delimiter stays inside the token, so 'it''s' is one string; TokenValue undoes
        // the doubling.
        if (At(p + 1) != c) break;
        p += 2;
      } else if (q == '\0' || IsLineBreak(q)) {
        UnterminatedToken(p, c);
      } else {
        ++p;
      }
    }
    ++p;
    tokenType_ = c == '\'' ? TOKEN_STRING : TOKEN_QUOTED_NAME;
  } else if (c == '#') {
    ++p;
    while (isDigit(p)) ++p;
    // A "#" without digits is still this token; ParseConstant refuses it.
    tokenType_ = TOKEN_CHAR_CODE;
  } else if (IsDigit(c) || (c == '.' && isDigit(p + 1))) {
    // Digits, then (for a real number) digits, ".", "E", "e" and a sign
    // directly after an E; a number after a leading "." takes no second ".".
    bool real = c == '.';
    const bool pointAllowed = c != '.';
    ++p;
    // Takes the longest run that looks like a number: 1E-5 is one token because the sign follows
    // an E, while 1-5 stops before the minus. A run such as 1.2.3 is also taken whole, and
    // ParseConstant's conversion decides whether it is a number.
    for (;;) {
      const char d = At(p);
      const char before = At(p - 1);
      if (IsDigit(d)) {
        ++p;
      } else if ((d == '.' && pointAllowed) || d == 'E' || d == 'e' ||
                 ((d == '+' || d == '-') && (before == 'E' || before == 'e'))) {
        real = true;
        ++p;
      } else {
        break;
      }
    }
    tokenType_ = real ? TOKEN_REAL : TOKEN_INTEGER;
  } else {
    ++p;
    // Any other character is its own token type, which lets the grammar compare tokenType_ with
    // '(' or ','. The TOKEN_ constants must not coincide with such characters.
    tokenType_ = static_cast<uint8_t>(c);
  }
  pos_ = p;
  tokenEnd_ = p;
  return tokenType_;
}

// Remembers where a construct starts, with its line, since both move on as tokens are read.
// Parsing an operand moves the mark too, so code that needs it afterwards has to mark again.
void TOVDBExprParser::MarkToken() {
  markStart_ = tokenStart_;
  markLine_ = line_;
  markLineStart_ = lineStart_;
}

// The two clause marks are separate from the token mark, so parsing expressions inside a clause
// does not move them. ClauseText starts at this one and ClauseTextJoined at the other.
void TOVDBExprParser::MarkClause() { clauseMark_ = tokenStart_; }
void TOVDBExprParser::MarkClause2() { clauseMark2_ = tokenStart_; }

std::string TOVDBExprParser::TextBetween(size_t from, size_t to) const {
  to = std::min(to, text_.size());
  // Marks in the wrong order give an empty text; the test also keeps substr from raising on a
  // start past the end.
  if (from >= to) return {};
  return text_.substr(from, to - from);
}

std::string TOVDBExprParser::ClauseText() const { return TextBetween(clauseMark_, prevTokenEnd_); }

std::string TOVDBExprParser::ClauseTextJoined() const {
  return RemoveLineBreaks(TextBetween(clauseMark2_, prevTokenEnd_));
}

std::string TOVDBExprParser::TokenText() const { return TextBetween(tokenStart_, tokenEnd_); }

// Reaches to the end of the current token, so it grows as tokens are read and includes the blanks
// between them.
std::string TOVDBExprParser::MarkedText() const { return TextBetween(markStart_, tokenEnd_); }

std::string TOVDBExprParser::TokenValue() const {
  const bool delimited =
      tokenType_ == TOKEN_BRACKETED || tokenType_ == TOKEN_STRING || tokenType_ == TOKEN_QUOTED_NAME;
  // The delimiters are cut before the quotes are made single: for 'it''s' UnquoteText receives
  // it''s.
  const std::string value = delimited ? TextBetween(tokenStart_ + 1, tokenEnd_ - 1) : TokenText();
  // A quote character other than ' or " makes both kinds single.
  return UnquoteText(tokenType_ == TOKEN_STRING ? '\'' : '\0', value);
}

bool TOVDBExprParser::IsNameToken() const {
  return tokenType_ == TOKEN_IDENTIFIER || tokenType_ == TOKEN_BRACKETED || tokenType_ == TOKEN_QUOTED_NAME;
}

// Only an unquoted identifier can be a keyword, so [OR] and "OR" stay names. The case of the
// letters does not matter.
bool TOVDBExprParser::IsKeyword(std::string_view word) const {
  return tokenType_ == TOKEN_IDENTIFIER &&
         platform::SameTextCp1252(std::string_view(text_).substr(tokenStart_, tokenEnd_ - tokenStart_), word);
}

// The type is printed as a character in the error, so this suits punctuation tokens and not the
// TOKEN_ kinds.
void TOVDBExprParser::ExpectToken(uint8_t type) {
  if (tokenType_ != type) ExpectedCharError(static_cast<char>(type));
}

void TOVDBExprParser::SkipToken(uint8_t type) {
  ExpectToken(type);
  NextToken();
}

bool TOVDBExprParser::SkipIfToken(uint8_t type) {
  if (tokenType_ != type) return false;
  NextToken();
  return true;
}

void TOVDBExprParser::ExpectKeyword(std::string_view word) {
  if (!IsKeyword(word)) ExpectedError(word, false);
}

// With a starting column of 20, a token at offset 5 of the first line is in column 25; at offset 5
// of a later line it is in column 6.
int32_t TOVDBExprParser::CurrentColumn() const {
  return static_cast<int32_t>(static_cast<int64_t>(tokenStart_) - static_cast<int64_t>(lineStart_)) + columnBase_;
}

int32_t TOVDBExprParser::MarkColumn() const {
  return static_cast<int32_t>(static_cast<int64_t>(markStart_) - static_cast<int64_t>(markLineStart_)) +
         columnBase_;
}

// The text runs from the mark to the current token, so a node has to be made before NextToken
// moves on. With the mark on NOT and LIKE as the current token, the text is "NOT LIKE". The caller
// owns the node.
TOVDBExprToken* TOVDBExprParser::NewNode() {
  auto* node = new TOVDBExprToken;
  node->Text = MarkedText();
  node->SourceLine = markLine_;
  node->SourceColumn = MarkColumn();
  node->Owner = CurrentOwner;
  return node;
}

// ---- Errors ----------------------------------------------------------------------

void TOVDBExprParser::Raise(const std::string& message, int32_t line, int32_t column) {
  TOVDBErrorContext context;
  context.Message = message;
  context.Line = static_cast<uint32_t>(line);
  context.Column = static_cast<uint32_t>(column);
  context.DatabaseName = ErrorDatabaseName;
  context.TableName = ErrorTableName;
  RaiseEngineError(ErrorCode, context);
}

void TOVDBExprParser::ExpectedCharError(char expected) {
  const std::string x(1, expected);
  const char first = At(tokenStart_);
  // At the end of the text there is no token to quote, so the message says what is missing.
  if (first == '\0' || IsLineBreak(first)) Raise("Missing " + x + " in " + Context, line_, CurrentColumn());
  Raise("Expected " + x + " but instead found " + TokenText() + " in " + Context, line_, CurrentColumn());
}

// With atMark the whole construct since the mark is quoted and located; otherwise only the current
// token is.
void TOVDBExprParser::ExpectedError(std::string_view words, bool atMark) {
  const int32_t line = atMark ? markLine_ : line_;
  const int32_t column = atMark ? MarkColumn() : CurrentColumn();
  if (AtTextEnd(tokenStart_)) Raise("Missing " + std::string(words) + " in " + Context, line, column);
  const std::string found = atMark ? MarkedText() : TokenText();
  Raise("Expected " + std::string(words) + " but instead found " + found + " in " + Context, line, column);
}

void TOVDBExprParser::InvalidExpressionError(bool atMark) {
  const std::string found = atMark ? MarkedText() : TokenText();
  Raise("Invalid expression " + found + " found " + " in " + Context, atMark ? markLine_ : line_,
        atMark ? MarkColumn() : CurrentColumn());
}

// ---- Grammar: operators ------------------------------------------------------------

void TOVDBExprParser::CheckNotStar(const TOVDBExprToken* node) {
  // "*" is parsed as a column of that name, and only a following operator shows that it was used
  // as a value. COUNT(*) passes, while COUNT(* + 1) is refused here when the plus is met.
  if (node && node->Kind == EXPR_COLUMN && node->Name == "*") InvalidExpressionError(true);
}

void TOVDBExprParser::DiscardTree(TOVDBExprToken* node) {
  // Parameter markers are registered with the statement by address, so those in this tree are
  // withdrawn before it is freed. Without markers the walk is skipped.
  if (!markers_.empty()) {
    auto* list = dynamic_cast<TOVDBExprParameterList*>(Handle);
    // An explicit stack replaces recursion, so a long operator chain does not deepen the call
    // stack. The walk ends early once no marker is left to find.
    std::vector<TOVDBExprToken*> pending{node};
    while (!pending.empty() && !markers_.empty()) {
      TOVDBExprToken* n = pending.back();
      pending.pop_back();
      if (!n) continue;
      auto it = std::find(markers_.begin(), markers_.end(), n);
      if (it != markers_.end()) {
        markers_.erase(it);
        if (list) list->RemoveParameterMarker(n);
      }
      pending.push_back(n->Left);
      pending.push_back(n->Right);
      pending.insert(pending.end(), n->Arguments.begin(), n->Arguments.end());
    }
  }
  FreeExprTree(node);
}

// A binary or unary node at the current token (marked), Left the given side.
TOVDBExprToken* TOVDBExprParser::NewBinaryNode(uint8_t kind, uint8_t code, TOVDBExprToken* left) {
  MarkToken();
  TOVDBExprToken* node = NewNode();
  node->Kind = kind;
  node->OpCode = code;
  // The caller's holder keeps Left until this returns and releases it afterwards; were NewNode to
  // raise, that holder would still free it.
  node->Left = left;
  return node;
}

// The next operator of a left-associative chain: a binary node at the
// current token whose Left is the chain so far, which it now holds.
TOVDBExprToken* TOVDBExprParser::ExtendChain(TOVDBExprNodeHolder& chain, uint8_t code) {
  CheckNotStar(chain.get());
  TOVDBExprToken* node = NewBinaryNode(EXPR_BINARY, code, chain.get());
  // The release has to precede the reset, which would otherwise free the chain that is now the new
  // node's Left. For a - b - c the second minus gets (a - b) as its left side.
  chain.release();
  chain.reset(node);
  return node;
}

TOVDBExprToken* TOVDBExprParser::ParseOr(uint8_t options) {
  // AND is parsed one level down and so binds tighter: a OR b AND c gives a OR (b AND c). Only the
  // first operand keeps the caller's PARSE_STAR.
  Holder chain(*this, ParseAnd(options));
  while (IsKeyword("OR")) {
    TOVDBExprToken* node = ExtendChain(chain, OP_OR);
    SetBoolean(*node);
    NextToken();
    // The node is already held by the chain, so an error in the right operand frees all that has
    // been parsed.
    node->Right = ParseAnd(options & kNoStar);
  }
  return chain.release();
}

TOVDBExprToken* TOVDBExprParser::ParseAnd(uint8_t options) {
  Holder chain(*this, ParseNot(options));
  while (IsKeyword("AND")) {
    TOVDBExprToken* node = ExtendChain(chain, OP_AND);
    SetBoolean(*node);
    NextToken();
    node->Right = ParseNot(options & kNoStar);
  }
  return chain.release();
}

TOVDBExprToken* TOVDBExprParser::ParseNot(uint8_t options) {
  if (!IsKeyword("NOT")) return ParseComparison(options);
  Holder node(*this, NewBinaryNode(EXPR_UNARY, OP_NOT, nullptr));
  SetBoolean(*node.get());
  NextToken();
  // The operand is a single comparison: NOT a = b AND c means (NOT (a = b)) AND c.
  node->Left = ParseComparison(options & kNoStar);
  return node.release();
}

TOVDBExprToken* TOVDBExprParser::ParseComparison(uint8_t options) {
  return ParseComparisonTail(ParseAdditive(options), options & kNoStar);
}

// At most one comparison or predicate after the left side. Owns Left from
// the call on: the result holds it, or it is freed with the error.
TOVDBExprToken* TOVDBExprParser::ParseComparisonTail(TOVDBExprToken* leftSide, uint8_t options) {
  Holder left(*this, leftSide);
  auto comparison = [&](uint8_t code, bool twoChars) {
    CheckNotStar(left.get());
    Holder node(*this, NewBinaryNode(EXPR_BINARY, code, left.get()));
    left.release();
    SetBoolean(*node.get());
    NextToken();
    if (twoChars) {
      // "<" or ">" with its second character, blanks allowed between.
      const uint8_t second = tokenType_;
      if (code == OP_LESS && (second == '>' || second == '=')) node->OpCode = second == '>' ? OP_NOT_EQUAL : OP_LESS_EQUAL;
      // "><" is accepted as another spelling of "<>".
      if (code == OP_GREATER && (second == '<' || second == '='))
        node->OpCode = second == '<' ? OP_NOT_EQUAL : OP_GREATER_EQUAL;
      if (node->OpCode != code) {
        // The text is taken again so that it covers both characters of the operator.
        node->Text = MarkedText();
        NextToken();
      }
    }
    node->Right = ParseAdditive(options);
    return node.release();
  };

  switch (tokenType_) {
    case '=': return comparison(OP_EQUAL, false);
    case '<': return comparison(OP_LESS, true);
    case '>': return comparison(OP_GREATER, true);
    default: break;
  }
  if (IsKeyword("LIKE")) return ParsePredicate(left.release(), OP_LIKE, options);
  if (IsKeyword("BETWEEN")) return ParsePredicate(left.release(), OP_BETWEEN, options);
  if (IsKeyword("IN")) return ParsePredicate(left.release(), OP_IN, options);
  // After a left side NOT can only begin NOT LIKE, NOT BETWEEN or NOT IN. The star check has to
  // run before MarkToken, because its error quotes the text at the mark.
  if (IsKeyword("NOT")) {
    CheckNotStar(left.get());
    MarkToken();
    NextToken();
    if (IsKeyword("LIKE")) return ParsePredicate(left.release(), OP_NOT_LIKE, options);
    if (IsKeyword("BETWEEN")) return ParsePredicate(left.release(), OP_NOT_BETWEEN, options);
    if (IsKeyword("IN")) return ParsePredicate(left.release(), OP_NOT_IN, options);
    ExpectedError("expression", false);
  }
  if (IsKeyword("IS")) {
    CheckNotStar(left.get());
    MarkToken();
    NextToken();
    // IS NULL becomes a comparison with a NULL constant by =, and IS NOT NULL by <>. This works
    // because the evaluator takes NULL = NULL as true.
    uint8_t code = OP_EQUAL;
    if (IsKeyword("NOT")) {
      code = OP_NOT_EQUAL;
      NextToken();
      if (!IsKeyword("NULL")) ExpectedError("NULL", false);
    } else if (!IsKeyword("NULL")) {
      ExpectedError("NULL or NOT", false);
    }
    // Tested only after NULL has been read, so the error quotes the whole predicate.
    if (!(options & PARSE_PREDICATES)) InvalidExpressionError(true);
    Holder node(*this, NewNode());
    node->Kind = EXPR_BINARY;
    node->OpCode = code;
    node->Left = left.release();
    SetBoolean(*node.get());
    TOVDBExprToken* null = NewNode();
    null->Kind = EXPR_CONSTANT;
    null->IsNull = true;
    // NewNode gave the constant the text of the whole predicate, which belongs to the parent only.
    null->Text.clear();
    node->Right = null;
    NextToken();
    return node.release();
  }
  return left.release();
}

// LIKE, BETWEEN, IN and their NOT forms; the current token is the (last)
// keyword, and for the NOT forms the mark is on NOT.
TOVDBExprToken* TOVDBExprParser::ParsePredicate(TOVDBExprToken* leftSide, uint8_t code, uint8_t options) {
  Holder left(*this, leftSide);
  const bool negated = code == OP_NOT_LIKE || code == OP_NOT_BETWEEN || code == OP_NOT_IN;
  if (!negated) {
    CheckNotStar(left.get());
    MarkToken();
  }
  // The mark is on the keyword, or on NOT for the negated forms, so the error quotes the predicate
  // and not its left side.
  if (!(options & PARSE_PREDICATES)) InvalidExpressionError(true);
  Holder node(*this, NewNode());
  node->Kind = EXPR_EXTENDED;
  node->OpCode = code;
  SetBoolean(*node.get());
  // The holder owns the argument until the vector has taken it, so a failing push_back does not
  // leak it.
  auto addArgument = [&](TOVDBExprToken* arg) {
    Holder held(*this, arg);
    node->Arguments.push_back(held.get());
    held.release();
  };
  // The left side is argument 0. Behind it come the pattern and the optional escape, the two
  // bounds, or the items of the list.
  addArgument(left.release());
  NextToken();
  switch (code) {
    case OP_LIKE:
    case OP_NOT_LIKE:
      addArgument(ParseAdditive(options));
      if (IsKeyword("ESCAPE")) {
        NextToken();
        addArgument(ParsePrimary(options));
      }
      break;
    case OP_BETWEEN:
    case OP_NOT_BETWEEN:
      // The bounds are read below the level of AND, so the first AND belongs to BETWEEN: a BETWEEN
      // 1 AND 5 AND b gives (a BETWEEN 1 AND 5) AND b.
      addArgument(ParseAdditive(options));
      ExpectKeyword("AND");
      NextToken();
      addArgument(ParseAdditive(options));
      break;
    default:
      ParseInList(node.get(), negated, options);
      break;
  }
  return node.release();
}

// "(" then a sub-query or a list of items, then ")".
void TOVDBExprParser::ParseInList(TOVDBExprToken* node, bool negated, uint8_t options) {
  SkipToken('(');
  if (IsKeyword("SELECT")) {
    // A sub-query needs both the caller's permission and a factory that can parse it.
    if (!(options & PARSE_SUBQUERIES) || !SubQueryFactory) InvalidExpressionError(false);
    node->OpCode = negated ? OP_NOT_IN_SUBQUERY : OP_IN_SUBQUERY;
    MarkToken();
    Holder held(*this, NewNode());
    // The column joins the node before the sub-query is parsed, so an error in there frees it with
    // the node.
    node->Arguments.push_back(held.get());
    TOVDBExprToken* column = held.release();
    column->Kind = EXPR_COLUMN;
    // Kept because the factory is handed the outer owner while CurrentOwner is switched to the
    // sub-query.
    TOVDBBaseObject* enclosing = CurrentOwner;
    TOVDBBaseObject* subQuery = SubQueryFactory->CreateInSubQuery(Handle, enclosing);
    column->Owner = subQuery;
    {
      // The factory gets this same parser and may come back into the grammar, so sub-queries count
      // towards the nesting limit.
      DepthGuard depth(depth_);
      if (depth.TooDeep()) InvalidExpressionError(false);
      OwnerSwitch owner(CurrentOwner, subQuery);
      column->Text = SubQueryFactory->ParseInSubQuery(subQuery, *this, enclosing);
    }
  } else {
    for (;;) {
      // At least one item is required: "IN ()" fails because ")" starts no expression.
      Holder item(*this, ParseAdditive(options));
      node->Arguments.push_back(item.get());
      item.release();
      if (!SkipIfToken(',')) break;
    }
  }
  SkipToken(')');
}

TOVDBExprToken* TOVDBExprParser::ParseAdditive(uint8_t options) {
  Holder chain(*this, ParseMultiplicative(options));
  for (;;) {
    const uint8_t type = tokenType_;
    if (type != '+' && type != '-' && type != '|') break;
    // Both "+" and "||" become OP_ADD; the operand types decide at run time whether values are
    // added or texts joined.
    TOVDBExprToken* node = ExtendChain(chain, type == '-' ? OP_SUBTRACT : OP_ADD);
    // The node starts out with the type of its left operand.
    node->DataType = node->Left->DataType;
    NextToken();
    // Each bar is a token of its own, so blanks between the two are accepted.
    if (type == '|') {
      // Concatenation is two bars; the node's text is the first.
      if (tokenType_ != '|') ExpectedCharError('|');
      NextToken();
    }
    node->Right = ParseMultiplicative(options & kNoStar);
  }
  return chain.release();
}

TOVDBExprToken* TOVDBExprParser::ParseMultiplicative(uint8_t options) {
  Holder chain(*this, ParseUnary(options));
  for (;;) {
    uint8_t code;
    // Position tells the two uses of "*" apart: after an operand it multiplies here, and where an
    // operand is expected ParsePrimary reads it as the star column.
    if (tokenType_ == '*') {
      code = OP_MULTIPLY;
    } else if (tokenType_ == '/') {
      code = OP_DIVIDE;
    } else if (IsKeyword("MOD")) {
      // The infix form gives the same code as the function MOD(a, b), which is found when the word
      // stands where an operand is expected.
      code = OP_MOD;
    } else {
      break;
    }
    TOVDBExprToken* node = ExtendChain(chain, code);
    NextToken();
    node->Right = ParseUnary(options & kNoStar);
  }
  return chain.release();
}

TOVDBExprToken* TOVDBExprParser::ParseUnary(uint8_t options) {
  if (tokenType_ != '+' && tokenType_ != '-') return ParsePrimary(options);
  Holder node(*this, NewBinaryNode(EXPR_UNARY, tokenType_ == '-' ? OP_NEGATE : OP_UNARY_PLUS, nullptr));
  NextToken();
  // A sign cannot follow a sign: the operand is a primary.
  node->Left = ParsePrimary(options & kNoStar);
  node->DataType = node->Left->DataType;
  // The text is the sign followed directly by the operand's text, so "- 5" is kept as "-5".
  node->Text += node->Left->Text;
  return node.release();
}

// ---- Grammar: primaries -------------------------------------------------------------

TOVDBExprToken* TOVDBExprParser::ParsePrimary(uint8_t options) {
  // Parentheses and function arguments recurse through here, so this limit bounds the call stack.
  // A long chain such as a + b + c adds no depth.
  DepthGuard depth(depth_);
  if (depth.TooDeep()) InvalidExpressionError(false);
  switch (tokenType_) {
    case '(': {
      NextToken();
      // Parentheses leave no node of their own; the shape of the tree carries the grouping.
      Holder inner(*this, ParseOr(options & kNoStar));
      SkipToken(')');
      return inner.release();
    }
    case TOKEN_STRING:
    case TOKEN_CHAR_CODE:
    case TOKEN_INTEGER:
    case TOKEN_REAL:
      return ParseConstant();
    case '*': {
      if (!(options & PARSE_STAR)) InvalidExpressionError(false);
      MarkToken();
      Holder star(*this, NewNode());
      star->Kind = EXPR_COLUMN;
      star->Name = "*";
      NextToken();
      return star.release();
    }
    case '?': {
      if (!(options & PARSE_PARAMETERS)) InvalidExpressionError(false);
      MarkToken();
      Holder marker(*this, NewNode());
      marker->Kind = EXPR_CONSTANT;
      marker->IsNull = true;
      if (auto* list = dynamic_cast<TOVDBExprParameterList*>(Handle)) {
        // Remembered before it is registered. In the reverse order a failing push_back would leave
        // the statement's list with a marker that DiscardTree does not know and so frees without
        // withdrawing.
        markers_.push_back(marker.get());
        list->AddParameterMarker(marker.get());
      }
      NextToken();
      return marker.release();
    }
    // A delimited name is always a column, even when it spells a function or a keyword.
    case TOKEN_BRACKETED:
    case TOKEN_QUOTED_NAME: {
      MarkToken();
      Holder column(*this, NewNode());
      column->Kind = EXPR_COLUMN;
      column->Name = Trimmed(TokenValue());
      NextToken();
      return ParseColumnQualifier(column.release(), options);
    }
    case TOKEN_IDENTIFIER:
      return ParseIdentifier(options);
    default:
      ExpectedError("expression", false);
  }
}

TOVDBExprToken* TOVDBExprParser::ParseConstant() {
  MarkToken();
  Holder node(*this, NewNode());
  node->Kind = EXPR_CONSTANT;
  const std::string text = TokenText();
  switch (tokenType_) {
    case TOKEN_STRING: {
      const std::string value = TokenValue();
      node->DataType = FIELD_STRING;
      // The size includes the terminator, so 'abc' takes 4 bytes.
      node->SetDataSize(static_cast<int32_t>(value.size()) + 1);
      std::memcpy(node->Value(), value.c_str(), value.size() + 1);
      // The empty literal '' is a NULL text constant.
      node->IsNull = value.empty();
      break;
    }
    case TOKEN_CHAR_CODE: {
      // -1 stands for an invalid code and covers "#" without digits. Stopping above 255 also keeps
      // a long run of digits from overflowing: #65 gives the text A, and #256 is refused.
      int code = text.size() > 1 ? 0 : -1;
      for (size_t i = 1; i < text.size() && code >= 0; ++i) {
        code = code * 10 + (text[i] - '0');
        if (code > 255) code = -1;
      }
      if (code < 0) ExpectedError("character constant", false);
      node->DataType = FIELD_STRING;
      node->SetDataSize(2);
      node->Value()[0] = static_cast<uint8_t>(code);
      node->Value()[1] = 0;
      break;
    }
    case TOKEN_INTEGER: {
      int32_t i32 = 0;
      int64_t i64 = 0;
      double f = 0;
      // The first type that holds the number wins: 5 is an INTEGER, 5000000000 a LARGEINT, and
      // longer numbers become FLOAT. The sign is a separate token, so -2147483648 is a LARGEINT
      // under a unary minus.
      if (platform::TryStrToInt(text, i32)) {
        StoreValue(*node.get(), FIELD_INTEGER, i32);
      } else if (platform::TryStrToInt64(text, i64)) {
        StoreValue(*node.get(), FIELD_LARGEINT, i64);
      } else if (TryParseFloat(text, '.', f)) {
        StoreValue(*node.get(), FIELD_FLOAT, f);
      } else {
        ExpectedError("numeric expression", false);
      }
      break;
    }
    default: {
      double f = 0;
      if (!TryParseFloat(text, '.', f)) ExpectedError("numeric expression", false);
      StoreValue(*node.get(), FIELD_FLOAT, f);
      break;
    }
  }
  NextToken();
  return node.release();
}

TOVDBExprToken* TOVDBExprParser::ParseIdentifier(uint8_t options) {
  MarkToken();
  const std::string value = TokenValue();
  // Built-in functions are tried first, then TRUE, FALSE and NULL, then custom functions, and what
  // remains is a column. A custom function therefore cannot replace a built-in one, and an
  // unquoted column named LEFT is read as the function.
  if (const TOVDBExprFunctionEntry* f = FindFunctionEntry(value)) return ParseFunction(*f, options);
  const bool isTrue = IsKeyword("TRUE");
  if (isTrue || IsKeyword("FALSE")) {
    Holder node(*this, NewNode());
    node->Kind = EXPR_CONSTANT;
    // Stored as the 16-bit 0 or 1 that the operators read.
    StoreValue<int16_t>(*node.get(), FIELD_BOOLEAN, isTrue ? 1 : 0);
    NextToken();
    return node.release();
  }
  if (IsKeyword("NULL")) {
    Holder node(*this, NewNode());
    node->Kind = EXPR_CONSTANT;
    node->IsNull = true;
    NextToken();
    return node.release();
  }
  // Without an engine manager there are no custom functions, and the name is taken as a column.
  if (const TOVDBEngineManager* engine = GetEngineManager())
    if (const TOVDBCustomFunctionDef* def = engine->FindCustomFunction(value))
      return ParseCustomFunction(*def, options);
  Holder column(*this, NewNode());
  column->Kind = EXPR_COLUMN;
  column->Name = Trimmed(value);
  NextToken();
  return ParseColumnQualifier(column.release(), options);
}

// The current token follows a column name (marked); one "." and a second
// name or "*" make it qualified.
TOVDBExprToken* TOVDBExprParser::ParseColumnQualifier(TOVDBExprToken* columnNode, uint8_t options) {
  Holder column(*this, columnNode);
  if (!IsToken('.')) return column.release();
  if (!(options & PARSE_QUALIFIERS)) InvalidExpressionError(false);
  NextToken();
  std::string name;
  if (IsNameToken()) {
    name = Trimmed(TokenValue());
  } else if (IsToken('*')) {
    if (!(options & PARSE_STAR)) InvalidExpressionError(false);
    name = "*";
  } else {
    ExpectedError("identifier", false);
  }
  // The name read first turns out to be the table, so it has to be moved to Qualifier before Name
  // is overwritten.
  column->Qualifier = TableFileName(column->Name, TableDataExtension());
  column->Name = name;
  // The mark is still on the first name, so the text covers the whole qualified name.
  column->Text = MarkedText();
  NextToken();
  return column.release();
}

// Tests for the keyword or a comma, while words is only the wording of the error. LEFT(a FOR 3)
// and LEFT(a, 3) therefore give the same arguments.
void TOVDBExprParser::SkipKeywordOrComma(std::string_view keyword, std::string_view words) {
  if (!IsKeyword(keyword) && !IsToken(',')) ExpectedError(words, false);
  NextToken();
}

TOVDBExprToken* TOVDBExprParser::ParseFunction(const TOVDBExprFunctionEntry& f, uint8_t options) {
  if (f.Form == F::Aggregate && !(options & PARSE_AGGREGATES)) InvalidExpressionError(false);
  // Made while the mark and the current token are on the name, so the node's text is the function
  // name alone.
  Holder node(*this, NewNode());
  node->Kind = EXPR_FUNCTION;
  node->OpCode = f.Code;
  SetType(*node.get(), f.DataType, f.SubType, f.DataSize);
  NextToken();

  const uint8_t inner = options & kNoStar;
  auto add = [&](TOVDBExprToken* arg) {
    Holder held(*this, arg);
    node->Arguments.push_back(held.get());
    held.release();
  };
  // The three lambdas carry the letters used in the FunctionForm grammar.
  auto a = [&] { add(ParseAdditive(inner)); };
  auto p = [&] { add(ParsePrimary(inner)); };
  auto e = [&] { add(ParseOr(inner)); };

  // CASE, the forms with optional parentheses and RAND are finished before the "(" that the
  // remaining forms require.
  if (f.Form == F::Case) {
    ParseCase(node.get(), inner);
    return node.release();
  }
  if (f.Form == F::OptionalEmpty) {
    if (SkipIfToken('(')) SkipToken(')');
    return node.release();
  }
  if (f.Form == F::Rand) {
    if (SkipIfToken('(')) {
      // After RANGE the argument is required, so RAND(RANGE) fails while RAND() and RAND(10) pass.
      if (IsKeyword("RANGE")) {
        NextToken();
        a();
      } else if (!IsToken(')')) {
        a();
      }
      SkipToken(')');
    }
    return node.release();
  }

  SkipToken('(');
  switch (f.Form) {
    case F::Aggregate:
      // Only COUNT gets the star permission back, and only for its argument itself.
      add(ParseAdditive(f.Code == FUNC_COUNT ? inner | PARSE_STAR : inner));
      if (f.Code == FUNC_LIST && SkipIfToken(',')) a();
      break;
    case F::One:
      a();
      break;
    case F::TwoFor:
      a();
      SkipKeywordOrComma("FOR", "FOR or ,");
      a();
      break;
    case F::TwoWith:
      a();
      SkipKeywordOrComma("WITH", "WITH or ,");
      a();
      break;
    case F::Substring:
      a();
      SkipKeywordOrComma("FROM", "FROM or ,");
      a();
      if (IsKeyword("FOR") || IsToken(',')) {
        NextToken();
        a();
      }
      break;
    case F::Replace:
      a();
      SkipKeywordOrComma("WITH", "WITH or ,");
      a();
      SkipKeywordOrComma("IN", "IN or ,");
      a();
      break;
    case F::TwoIn:
      a();
      SkipKeywordOrComma("IN", "IN or ,");
      a();
      break;
    case F::Cast:
      e();
      SkipKeywordOrComma("AS", "AS or ,");
      // The value to convert is argument 0; the type's size parameters follow as arguments 1 and
      // 2.
      ParseDataTypeName(node.get(), inner, false);
      break;
    case F::Trim:
      if (IsKeyword("LEADING")) {
        node->OpCode = FUNC_TRIM_LEADING;
      } else if (IsKeyword("TRAILING")) {
        node->OpCode = FUNC_TRIM_TRAILING;
      } else if (IsKeyword("BOTH")) {
        node->OpCode = FUNC_TRIM_BOTH;
      } else {
        ExpectedError("LEADING, TRAILING, or BOTH", false);
      }
      NextToken();
      p();
      SkipKeywordOrComma("FROM", "FROM or ,");
      a();
      break;
    // Builds the argument layout of TRIM, characters first and then the text, so LTRIM(x) becomes
    // the same call as TRIM(LEADING ' ' FROM x).
    case F::TrimBlanks: {
      TOVDBExprToken* blank = NewNode();
      add(blank);
      blank->Kind = EXPR_CONSTANT;
      blank->Text = " ";
      blank->DataType = FIELD_STRING;
      blank->SetDataSize(2);
      blank->Value()[0] = ' ';
      blank->Value()[1] = 0;
      a();
      break;
    }
    case F::Extract: {
      bool found = false;
      for (size_t i = 0; i < std::size(kExtractParts) && !found; ++i) {
        if (IsKeyword(kExtractParts[i])) {
          // For WEEK i is 2, and the node gets the code FUNC_EXTRACT_YEAR + 2.
          node->OpCode = static_cast<uint8_t>(FUNC_EXTRACT_YEAR + i);
          found = true;
        }
      }
      if (!found) ExpectedError("YEAR, MONTH, WEEK, DAY, DAYOFWEEK, DAYOFYEAR, HOUR, MINUTE, SECOND, or MSECOND", false);
      NextToken();
      SkipKeywordOrComma("FROM", "FROM or ,");
      a();
      break;
    }
    case F::RoundTo:
      a();
      if (IsKeyword("TO") || IsToken(',')) {
        NextToken();
        // The count is a primary, which takes no sign: a negative count has to be written in
        // parentheses, as in ROUND(x, (-1)).
        p();
      }
      break;
    case F::TwoComma:
      a();
      SkipToken(',');
      a();
      break;
    case F::PowerTo:
      a();
      SkipKeywordOrComma("TO", "TO or ,");
      a();
      break;
    case F::If: {
      // Predicates such as LIKE or IS NULL are allowed in all three parts even where the
      // surrounding expression forbids them.
      const uint8_t condition = inner | PARSE_PREDICATES;
      add(ParseOr(condition));
      SkipKeywordOrComma("THEN", "THEN or ,");
      add(ParseOr(condition));
      SkipKeywordOrComma("ELSE", "ELSE or ,");
      add(ParseOr(condition));
      break;
    }
    case F::IfNull:
      e();
      SkipKeywordOrComma("THEN", "THEN or ,");
      e();
      SkipKeywordOrComma("ELSE", "ELSE or ,");
      e();
      break;
    case F::NullIf:
      e();
      if (!IsToken(',')) ExpectedError(",", false);
      NextToken();
      e();
      break;
    case F::Coalesce:
      e();
      while (SkipIfToken(',')) e();
      break;
    case F::Search:
      a();
      SkipKeywordOrComma("IN", "IN or ,");
      p();
      break;
    case F::Table:
      p();
      break;
    default:
      break;
  }
  SkipToken(')');
  return node.release();
}

TOVDBExprToken* TOVDBExprParser::ParseCustomFunction(const TOVDBCustomFunctionDef& def, uint8_t options) {
  Holder node(*this, NewNode());
  node->Kind = EXPR_FUNCTION;
  node->OpCode = FUNC_CUSTOM;
  node->DataType = def.ResultType;
  node->SubType = def.ResultSubType;
  node->SetDataSize(ValueBufferSize(def.ResultType, def.ResultSubType));
  NextToken();
  SkipToken('(');
  // The definition fixes the number of arguments: one too few fails at the missing comma, one too
  // many at the missing ")". A function without parameters still needs "()".
  for (size_t i = 0; i < def.Params.size(); ++i) {
    if (i > 0) SkipToken(',');
    Holder arg(*this, ParseOr(options & kNoStar));
    node->Arguments.push_back(arg.get());
    arg.release();
  }
  SkipToken(')');
  return node.release();
}

// After CASE: [selector] WHEN x THEN r {WHEN x THEN r} [ELSE r] END.
void TOVDBExprParser::ParseCase(TOVDBExprToken* node, uint8_t options) {
  auto newList = [&](uint8_t code) {
    Holder held(*this, NewNode());
    node->Arguments.push_back(held.get());
    TOVDBExprToken* list = held.release();
    list->Kind = EXPR_FUNCTION;
    list->OpCode = code;
    list->Text = node->Text;
    return list;
  };
  // The CASE node has two lists as arguments 0 and 1. Condition i belongs to result i, and the
  // results hold one more entry at the end for ELSE: CASE WHEN a THEN 1 ELSE 2 END gives the lists
  // (a) and (1, 2).
  TOVDBExprToken* conditions = newList(FUNC_CASE_CONDITIONS);
  TOVDBExprToken* results = newList(FUNC_CASE_RESULTS);
  auto add = [&](TOVDBExprToken* list, TOVDBExprToken* item) {
    Holder held(*this, item);
    list->Arguments.push_back(held.get());
    held.release();
  };

  Holder selector(*this, nullptr);
  if (!IsKeyword("WHEN")) {
    const size_t markersBefore = markers_.size();
    selector.reset(ParseOr(options));
    // Each WHEN compares a copy of the selector, and the selector itself is
    // freed: a parameter marker in it would leave the statement's list
    // pointing at a freed node, and its copies would never be bound.
    if (markers_.size() > markersBefore) {
      // Markers are appended in the order they are read, so the one at the old size is the first
      // inside the selector.
      const TOVDBExprToken* marker = markers_[markersBefore];
      Raise("Invalid expression " + marker->Text + " found " + " in " + Context, marker->SourceLine,
            marker->SourceColumn);
    }
  }
  ExpectKeyword("WHEN");
  while (IsKeyword("WHEN")) {
    MarkToken();
    NextToken();
    if (selector.get()) {
      TOVDBExprToken* equal = NewNode();
      // The comparison joins the list before it is filled, so an error in its right side frees it
      // with the CASE node.
      add(conditions, equal);
      equal->Kind = EXPR_BINARY;
      equal->OpCode = OP_EQUAL;
      equal->Text = "=";
      SetBoolean(*equal);
      // Each comparison needs its own copy because a tree frees its sub-trees. CASE x WHEN 1
      // becomes x = 1, and by the rule for = a NULL selector matches WHEN NULL.
      equal->Left = CopyExprTree(selector.get());
      equal->Right = ParseOr(options);
    } else {
      add(conditions, ParseOr(options));
    }
    ExpectKeyword("THEN");
    NextToken();
    add(results, ParseOr(options));
  }
  if (IsKeyword("ELSE")) {
    NextToken();
    add(results, ParseOr(options));
  } else {
    // Without ELSE a NULL constant takes its place, so the results always have one entry more than
    // the conditions.
    MarkToken();
    TOVDBExprToken* null = NewNode();
    add(results, null);
    null->Kind = EXPR_CONSTANT;
    null->IsNull = true;
    null->Text = "NULL";
  }
  ExpectKeyword("END");
  NextToken();
}

// Fills Node's type and subtype and stores the size parameters as its arguments 1 and 2. With
// optional set, a token that names no type returns false and is not consumed, so the caller can go
// on with it.
bool TOVDBExprParser::ParseDataTypeName(TOVDBExprToken* node, uint8_t options, bool optional) {
  const TypeNameEntry* entry = nullptr;
  if (tokenType_ == TOKEN_IDENTIFIER) {
    for (const auto& t : kTypeNames) {
      if (IsKeyword(t.Name)) {
        entry = &t;
        break;
      }
    }
  }
  if (!entry) {
    if (optional) return false;
    ExpectedError("SQL data type", false);
  }
  node->DataType = entry->DataType;
  node->SubType = entry->SubType;
  NextToken();
  const uint8_t inner = options & kNoStar;
  auto parameter = [&](int position) {
    Holder value(*this, ParsePrimary(inner));
    // Positions 1 and 2 leave argument 0 to the value of a CAST. The holder lets go only after the
    // node has taken the parameter.
    node->SetArgument(position, value.get());
    value.release();
  };
  switch (entry->Params) {
    case TypeParams::Identity:
      if (IsKeyword("IDENTITY")) {
        // INTEGER IDENTITY gives the same type and subtype as AUTOINC.
        node->SubType = SUBTYPE_AUTOINC;
        NextToken();
      }
      break;
    case TypeParams::OptionalPair:
      // The pair is optional, but once opened it needs both numbers: DECIMAL(10, 2) passes and
      // DECIMAL(10) fails at the missing comma.
      if (SkipIfToken('(')) {
        parameter(1);
        SkipToken(',');
        parameter(2);
        SkipToken(')');
      }
      break;
    case TypeParams::Length:
      // The length cannot be left out: CAST(x AS VARCHAR) fails here, and VARCHAR(20) passes.
      SkipToken('(');
      parameter(1);
      SkipToken(')');
      break;
    case TypeParams::None:
      break;
  }
  return true;
}

}  // namespace ov::dbengine
