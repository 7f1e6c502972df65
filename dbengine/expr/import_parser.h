// The token reader of a table import: splits delimited text (one record a
// line, fields separated by a delimiter, optionally quoted with ' or ")
// into tokens and raises the import's syntax errors with line and column.
//
// The importing cursor owns one, hands it each chunk of the file, reads the
// tokens and decides what each means; the reader knows nothing of columns
// or records. It reads the caller's zero-terminated buffer in place and
// never copies it: the buffer must outlive the reading. Errors leave the
// reader where they were raised. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbengine/core/base/base_object.h"

namespace ov::dbengine {

class TOVDBCursor;

// Token types besides these: a line feed (10), a carriage return (13) and
// the delimiter, each its own code.
enum : uint8_t {
  IMPORT_TOKEN_END = 0,
  IMPORT_TOKEN_FIELD = 1,          // up to the next delimiter, line break or end
  IMPORT_TOKEN_SINGLE_QUOTED = 3,  // '...', '' inside for one quote
  IMPORT_TOKEN_DOUBLE_QUOTED = 4,  // "...", "" inside for one double quote
};

class TOVDBImportParser : public TOVDBBaseObject {
 public:
  explicit TOVDBImportParser(TOVDBCursor* cursor) : Cursor(cursor) {}
  ~TOVDBImportParser() override;

  TOVDBCursor* const Cursor;
  char Delimiter = ',';
  uint16_t ErrorCode = 0;  // 11309 for an import
  std::string ErrorDatabaseName;
  std::string ErrorTableName;
  std::string Context;     // "import data"

  // REQUIRES: Text stays valid and zero-terminated while it is read.
  void SetText(const char* text);
  uint8_t NextToken();
  // Line + 1; the line starts at the scan position (after a CR LF pair).
  void NewLine();
  bool IsToken(uint8_t type) const { return tokenType_ == type; }
  uint8_t TokenType() const { return tokenType_; }
  std::string TokenText() const;
  // Quoted fields without their quotes, each doubled quote of their kind
  // made single; any other token as written with both kinds made single.
  std::string TokenValue() const;
  int32_t CurrentLine() const { return line_; }
  int32_t CurrentColumn() const;
  // Where the next token starts (the zero byte at the end of the text).
  const char* ScanPosition() const { return pos_; }

  // ---- Errors (they raise and never return) ----
  [[noreturn]] void ExpectedCharError(char expected);
  [[noreturn]] void InvalidValueError();
  [[noreturn]] void RaiseMessage(std::string_view message);

 private:
  [[noreturn]] void Raise(const std::string& message);

  const char* text_ = nullptr;
  const char* pos_ = nullptr;
  const char* tokenStart_ = nullptr;
  const char* tokenEnd_ = nullptr;
  uint8_t tokenType_ = IMPORT_TOKEN_END;
  int32_t line_ = 1;
  const char* lineStart_ = nullptr;
};

}  // namespace ov::dbengine
