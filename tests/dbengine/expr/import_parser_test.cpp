// The import line reader: token sequences of delimited lines, line and
// column counting, and its error texts.
#include "dbengine/expr/import_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "tests/dbengine/expr/expr_test_support.h"

namespace ov::dbengine {
namespace {

using test::ErrorText;

class ImportParserTest : public ::testing::Test {
 protected:
  ImportParserTest() {
    // Context supplies the "in import data" part of the error texts. The code and the table name
    // are seen only in the full message checked at the end of Errors.
    reader_.ErrorCode = OVDB_IMPORTERROR;
    reader_.ErrorTableName = "contacts";
    reader_.Context = "import data";
  }

  // Every token up to the end as "type:value", line breaks as CR and LF, a
  // CR LF pair followed by NewLine as the caller does.
  std::string Tokens(const char* text, char delimiter) {
    reader_.Delimiter = delimiter;
    reader_.SetText(text);
    std::string out;
    for (;;) {
      const uint8_t type = reader_.NextToken();
      if (!out.empty()) out += " ";
      if (type == IMPORT_TOKEN_END) return out + "END";
      if (type == 13) {
        out += "CR";
      } else if (type == 10) {
        out += "LF";
        // The line count depends on this call. Without it, the unterminated quote on the second
        // line would not be reported at 2:1.
        reader_.NewLine();
      } else if (type == static_cast<uint8_t>(delimiter) && reader_.TokenText() == std::string(1, delimiter)) {
        // A delimiter token's type is its own character code, which can equal a field type. With
        // code 4 as the delimiter, the field "b" in double quotes has type 4 too, but its text
        // still holds the quotes, so it misses this branch and prints as 4:b.
        EXPECT_EQ(reader_.TokenValue(), std::string(1, delimiter));
        out += "D";
      } else {
        out += std::to_string(type) + ":" + reader_.TokenValue();
      }
    }
  }

  std::string FirstError(const char* text, char delimiter) {
    try {
      Tokens(text, delimiter);
    } catch (const EOVDBEngineError& e) {
      return ErrorText(e);
    }
    return "no error";
  }

  TOVDBImportParser reader_{nullptr};
};

TEST_F(ImportParserTest, TokenSequences) {
  struct Case {
    const char* name;
    const char* text;
    char delimiter;
    const char* tokens;
  };
  // Type 1 is a plain field, 3 a single-quoted and 4 a double-quoted one. An empty field yields no
  // token, so it shows as two D in a row. In "1:a  D" one blank belongs to the value and the other
  // separates the tokens.
  const Case cases[] = {
      {"quoted and empty fields", "a,'b,c',,\"d\"\"e\"\r\n", ',', "1:a D 3:b,c D D 4:d\"e CR LF END"},
      {"trailing blanks stay, leading go", "a ,  b\r\n", ',', "1:a  D 1:b CR LF END"},
      {"doubled quotes in a plain field", "O''Brien;x\"\"y", ';', "1:O'Brien D 1:x\"y END"},
      {"the other quote inside a quoted field", "'say \"\"hi\"\"'|\"it''s\"", '|',
       "3:say \"\"hi\"\" D 4:it''s END"},
      {"empty text", "", ',', "END"},
      {"two delimiters", ",,", ',', "D D END"},
      {"a tab delimiter", "1\t2\n3", '\t', "1:1 D 1:2 LF 1:3 END"},
      {"a lone carriage return", "a\rb", ',', "1:a CR 1:b END"},
      // A delimiter whose code is a quoted field's type reads as its text.
      {"delimiter code 4", "a\x04\"b\"", '\x04', "1:a D 4:b END"},
  };
  for (const auto& c : cases) EXPECT_EQ(Tokens(c.text, c.delimiter), c.tokens) << c.name;
}

TEST_F(ImportParserTest, LinesColumnsAndTexts) {
  // Columns count from 1: x, the comma and two blanks fill 1 to 4, the quoted field 5 to 9, one
  // blank 10, and the CR stands at 11.
  reader_.SetText("x,  'q''' \r\nsecond");
  EXPECT_EQ(reader_.CurrentLine(), 1);
  reader_.NextToken();
  reader_.NextToken();
  EXPECT_EQ(reader_.NextToken(), IMPORT_TOKEN_SINGLE_QUOTED);
  EXPECT_EQ(reader_.TokenText(), "'q'''");
  EXPECT_EQ(reader_.TokenValue(), "q'");
  EXPECT_EQ(reader_.CurrentColumn(), 5);
  EXPECT_EQ(reader_.NextToken(), 13);  // the blank after the quote is skipped
  EXPECT_EQ(reader_.CurrentColumn(), 11);
  EXPECT_EQ(reader_.NextToken(), 10);
  reader_.NewLine();
  EXPECT_EQ(reader_.NextToken(), IMPORT_TOKEN_FIELD);
  EXPECT_EQ(reader_.CurrentLine(), 2);
  EXPECT_EQ(reader_.CurrentColumn(), 1);
  EXPECT_EQ(reader_.NextToken(), IMPORT_TOKEN_END);
  EXPECT_EQ(reader_.NextToken(), IMPORT_TOKEN_END);  // the end stays
  // The six letters of "second" fill columns 1 to 6, and reading the end twice does not move past
  // 7.
  EXPECT_EQ(reader_.CurrentColumn(), 7);
}

TEST_F(ImportParserTest, Errors) {
  // An unterminated quote: the found text stops one short of the break.
  EXPECT_EQ(FirstError("a,'abc\r\n", ','), "Expected ' but instead found 'ab in import data @1:3");
  EXPECT_EQ(FirstError("a\r\n\"x", ','), "Expected \" but instead found \" in import data @2:1");

  // The caller's errors at the current token.
  auto raised = [&](const char* text, int tokens, auto raise) {
    reader_.SetText(text);
    // The count picks the token that the error is about: two calls on 'a'b make b current, at
    // column 4.
    for (int i = 0; i < tokens; ++i) reader_.NextToken();
    try {
      raise();
    } catch (const EOVDBEngineError& e) {
      return ErrorText(e);
    }
    // The explicit std::string gives both returns one type, as a lambda with a deduced return type
    // requires.
    return std::string("no error");
  };
  // At the end or at a line break there is no text to quote, so the error says "Missing" instead
  // of "Expected ... but instead found".
  EXPECT_EQ(raised("a", 2, [&] { reader_.ExpectedCharError(','); }), "Missing , in import data @1:2");
  EXPECT_EQ(raised("a\r\n", 2, [&] { reader_.ExpectedCharError(','); }), "Missing , in import data @1:2");
  EXPECT_EQ(raised("'a'b", 2, [&] { reader_.ExpectedCharError(','); }),
            "Expected , but instead found b in import data @1:4");
  EXPECT_EQ(raised("1,x2", 3, [&] { reader_.InvalidValueError(); }),
            "Invalid expression x2 found  in import data @1:3");
  EXPECT_EQ(raised("", 1, [&] { reader_.RaiseMessage("No fields specified"); }),
            "No fields specified in import data @1:1");
  try {
    reader_.SetText("a");
    reader_.NextToken();
    reader_.RaiseMessage("Invalid number of fields");
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.Code(), OVDB_IMPORTERROR);
    // The message itself carries no position; the @line:column of the other expectations is not
    // part of what().
    EXPECT_STREQ(e.what(),
                 "OVDB Engine Error # 11309 An error occurred during the import into the table 'contacts' - "
                 "Invalid number of fields in import data");
  }
}

}  // namespace
}  // namespace ov::dbengine
