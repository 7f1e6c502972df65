/*
 * Splits a caller's text buffer into tokens by moving pointers through it. SetText resets the
 * scan, each NextToken call leaves one token between tokenStart_ and tokenEnd_, and TokenText and
 * TokenValue build strings from that span on request. Line breaks come back as tokens, but the
 * line count moves only when the caller then calls NewLine. The error methods share these
 * positions: they end in Raise, which adds line, column and the names the caller has set.
 */
#include "dbengine/expr/import_parser.h"

#include <algorithm>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {

namespace {

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

TOVDBImportParser::~TOVDBImportParser() { text_ = pos_ = tokenStart_ = tokenEnd_ = lineStart_ = nullptr; }

void TOVDBImportParser::SetText(const char* text) {
  text_ = pos_ = tokenStart_ = tokenEnd_ = lineStart_ = text;
  tokenType_ = IMPORT_TOKEN_END;
  line_ = 1;
}

uint8_t TOVDBImportParser::NextToken() {
  const char* p = pos_;
  // Without a text the reader reports its end instead of reading through a null pointer.
  if (!p) return tokenType_ = IMPORT_TOKEN_END;
  while (*p == ' ') ++p;
  tokenStart_ = p;
  const char c = *p;
  if (c == '\'' || c == '"') {
    ++p;
    for (;;) {
      if (*p == c) {
        // A doubled quote belongs to the content: 'it''s' is one token, and only its last quote
        // ends the loop.
        if (p[1] != c) break;
        p += 2;
      } else if (*p == '\0' || IsLineBreak(*p)) {
        // The found text stops one character short of the break.
        tokenEnd_ = std::max(tokenStart_, p - 1);
        ExpectedCharError(c);
      } else {
        ++p;
      }
    }
    ++p;
    tokenType_ = c == '\'' ? IMPORT_TOKEN_SINGLE_QUOTED : IMPORT_TOKEN_DOUBLE_QUOTED;
  } else {
    auto isStop = [&](char x) { return x == '\0' || IsLineBreak(x) || x == Delimiter; };
    if (isStop(c)) {
      tokenType_ = static_cast<uint8_t>(c);
      // The zero byte is not stepped over, so further calls keep returning IMPORT_TOKEN_END; a
      // comma delimiter is stepped over and has type 44.
      if (c != '\0') ++p;
    } else {
      while (!isStop(*p)) ++p;
      tokenType_ = IMPORT_TOKEN_FIELD;
    }
  }
  pos_ = p;
  tokenEnd_ = p;
  return tokenType_;
}

void TOVDBImportParser::NewLine() {
  ++line_;
  lineStart_ = pos_;
}

std::string TOVDBImportParser::TokenText() const {
  if (!tokenStart_ || tokenEnd_ <= tokenStart_) return {};
  return std::string(tokenStart_, static_cast<size_t>(tokenEnd_ - tokenStart_));
}

std::string TOVDBImportParser::TokenValue() const {
  // A delimiter whose code is 3 or 4 has the type of a quoted field: only a
  // token that opens with its quote is one.
  const char quote = tokenType_ == IMPORT_TOKEN_SINGLE_QUOTED ? '\'' : '"';
  // The 2 takes off the opening and the closing quote, so '' gives an empty span.
  if ((tokenType_ == IMPORT_TOKEN_SINGLE_QUOTED || tokenType_ == IMPORT_TOKEN_DOUBLE_QUOTED) &&
      tokenStart_ && *tokenStart_ == quote)
    return UnquoteText(quote, std::string_view(tokenStart_ + 1, static_cast<size_t>(tokenEnd_ - tokenStart_ - 2)));
  // A quote character other than ' or " makes both kinds single.
  return UnquoteText('\0', TokenText());
}

int32_t TOVDBImportParser::CurrentColumn() const {
  // Counts bytes from 1: a token starting four bytes after lineStart_ is in column 5.
  return static_cast<int32_t>(tokenStart_ - lineStart_) + 1;
}

void TOVDBImportParser::Raise(const std::string& message) {
  TOVDBErrorContext context;
  context.Message = message;
  context.Line = static_cast<uint32_t>(line_);
  context.Column = static_cast<uint32_t>(CurrentColumn());
  context.DatabaseName = ErrorDatabaseName;
  context.TableName = ErrorTableName;
  RaiseEngineError(ErrorCode, context);
}

void TOVDBImportParser::ExpectedCharError(char expected) {
  const std::string x(1, expected);
  const char first = tokenStart_ ? *tokenStart_ : '\0';
  if (first == '\0' || IsLineBreak(first)) Raise("Missing " + x + " in " + Context);
  Raise("Expected " + x + " but instead found " + TokenText() + " in " + Context);
}

void TOVDBImportParser::InvalidValueError() {
  Raise("Invalid expression " + TokenText() + " found " + " in " + Context);
}

void TOVDBImportParser::RaiseMessage(std::string_view message) {
  Raise(std::string(message) + " in " + Context);
}

}  // namespace ov::dbengine
