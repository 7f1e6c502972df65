// The statement's checks and messages in the verifier's forms.
//
// The messages are the verifier's texts at a node's position. Sizing a data
// type, the type check of a one-character option and computing a constant
// text are the expression layer's rules; this implementation gives them for
// the literal forms the grammars accept: a type name with its length, scale
// and the fixed sizes; a String constant; texts joined with + or ||.
#include <cstring>
#include <memory>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/expr/expr_token.h"
#include "dbengine/sql/statement_checks.h"

namespace ov::dbengine {

namespace {

// Counted in bytes: CheckTypeParameters doubles the length of a wide string before comparing it
// with this limit, so a narrow string may have 512 characters and a wide one 256.
constexpr int32_t kMaxTypeLength = 512;

// Holds the error code, names and context that go into a message, so SetErrorContext and
// SetContext have to run before the parse whose errors are to carry them; until then the member
// defaults apply. Every raising path ends in Raise. CheckTypeParameters writes its sizes into the
// node, while the two constant-text methods leave the tree unchanged.
class TOVDBStatementMessages : public TOVDBStatementChecks {
 public:
  void SetErrorContext(uint16_t errorCode, const std::string& databaseName, const std::string& tableName) override {
    errorCode_ = errorCode;
    databaseName_ = databaseName;
    tableName_ = tableName;
  }
  void SetContext(const std::string& context) override { context_ = context; }
  const std::string& Context() const override { return context_; }

  [[noreturn]] void RaiseExpectedAt(const TOVDBExprToken* node, std::string_view words) override {
    ExpectedAt(node, words);
  }
  [[noreturn]] void RaiseAt(int32_t line, int32_t column, std::string_view message) override {
    At(line, column, message);
  }

  // Argument 1 is the length and argument 2 the scale; without a length, strings and byte types
  // get a size of 10. IntegerArgument gives 0 for a length that is not an integer literal, and
  // that 0 then fails the lower bound and raises the length message.
  void CheckTypeParameters(TOVDBExprToken* node) override {
    const TOVDBExprToken* length = node->GetArgument(1);
    const TOVDBExprToken* scale = node->GetArgument(2);
    switch (node->DataType) {
      case FIELD_STRING:
        // Tested before the length: a GUID has a fixed size, and a length written after it is
        // neither read nor checked.
        if (node->SubType == SUBTYPE_GUID) {
          node->SetDataSize(39);
        } else if (length) {
          const int64_t n = IntegerArgument(length);
          const int64_t chars = node->SubType == SUBTYPE_WIDE ? 2 * n : n;
          if (chars < 1 || chars > kMaxTypeLength)
            RaiseAtNode(node, "Length argument must be greater than 0 and less than or equal to 512");
          // The size is one larger than the declared length, so 20 gives 21; the byte types below
          // take the length as it is.
          node->SetDataSize(static_cast<int32_t>(n + 1));
        } else {
          node->SetDataSize(10);
        }
        break;
      case FIELD_BYTES:
      case FIELD_VARBYTES:
        if (length) {
          const int64_t n = IntegerArgument(length);
          if (n < 1 || n > kMaxTypeLength)
            RaiseAtNode(node, "Length argument must be greater than 0 and less than or equal to 512");
          node->SetDataSize(static_cast<int32_t>(n));
        } else {
          node->SetDataSize(10);
        }
        break;
      case FIELD_DATE:
      case FIELD_INTEGER:
      case FIELD_TIME: node->SetDataSize(4); break;
      case FIELD_BOOLEAN:
      case FIELD_SMALLINT:
      case FIELD_WORD: node->SetDataSize(2); break;
      case FIELD_FLOAT:
      case FIELD_TIMESTAMP:
      case FIELD_LARGEINT: node->SetDataSize(8); break;
      case FIELD_BCD:
        node->SetDataSize(34);
        if (length && scale) {
          const int64_t n = IntegerArgument(scale);
          if (static_cast<uint8_t>(n) >= 5)
            RaiseAtNode(scale,
                        "Scale argument must be an integer less than or equal to 4 but greater than or equal to 0");
          node->Scale = static_cast<uint8_t>(n);
        }
        break;
      default: break;  // BLOB types keep their size
    }
  }

  void CheckConstantText(TOVDBExprToken* node) override {
    // The type is tested before the kind, so an integer constant gets the String message, and a
    // String column gets the one about a constant.
    if (node->DataType != FIELD_STRING || node->SubType != 0) ExpectedAt(node, "NULL, String expression");
    if (node->Kind != EXPR_CONSTANT) ExpectedAt(node, "constant value");
  }

  std::string EvaluateConstantText(TOVDBExprToken* node) override {
    if (node->Kind == EXPR_CONSTANT) {
      // Comes before the type test, because a NULL yields empty text whatever its type: 'a' + NULL
      // gives 'a' here and does not make the whole text NULL.
      if (node->IsNull) return {};
      if (node->DataType != FIELD_STRING) ExpectedAt(node, "NULL, String expression");
      // The text ends at the first zero byte, and the buffer size bounds the search when there is
      // none.
      return std::string(reinterpret_cast<const char*>(node->Value()),
                         strnlen(reinterpret_cast<const char*>(node->Value()),
                                 static_cast<size_t>(node->BufferSize())));
    }
    if (node->Kind == EXPR_BINARY && node->OpCode == OP_ADD && node->Left && node->Right) {
      // Left-deep chains: walk down the left side, then join on the way up.
      std::vector<TOVDBExprToken*> rights;
      TOVDBExprToken* n = node;
      // 'a' + 'b' + 'c' is ('a' + 'b') + 'c': the loop collects 'c', then 'b', and stops at 'a';
      // the join below takes them in reverse and gives 'abc'. Recursion is left for the leftmost
      // and the right operands, so a long chain does not deepen the call stack. The condition
      // above already holds for the first node, so n moves at least once.
      while (n->Kind == EXPR_BINARY && n->OpCode == OP_ADD && n->Left && n->Right) {
        rights.push_back(n->Right);
        n = n->Left;
      }
      std::string text = EvaluateConstantText(n);
      for (auto it = rights.rbegin(); it != rights.rend(); ++it) text += EvaluateConstantText(*it);
      return text;
    }
    ExpectedAt(node, "constant value");
  }

 private:
  [[noreturn]] void ExpectedAt(const TOVDBExprToken* node, std::string_view words) {
    Raise("Expected " + std::string(words) + " but instead found " + node->Text + " in " + context_,
          node->SourceLine, node->SourceColumn);
  }
  [[noreturn]] void At(int32_t line, int32_t column, std::string_view message) {
    Raise(std::string(message) + " in " + context_, line, column);
  }

  // The value of a length or scale written as an integer literal; 0 for
  // anything else (not verified here).
  static int64_t IntegerArgument(const TOVDBExprToken* n) {
    if (n->Kind != EXPR_CONSTANT || n->IsNull) return 0;
    if (n->DataType == FIELD_INTEGER) {
      int32_t v;
      std::memcpy(&v, n->Value(), sizeof v);
      return v;
    }
    if (n->DataType == FIELD_LARGEINT) {
      int64_t v;
      std::memcpy(&v, n->Value(), sizeof v);
      return v;
    }
    return 0;
  }

  [[noreturn]] void RaiseAtNode(const TOVDBExprToken* node, std::string_view message) {
    // ErrorPositionNode may choose another node than the one passed, and the cast only serves its
    // parameter type. ExpectedAt, in contrast, reports the node's own position.
    const TOVDBExprToken* at = ErrorPositionNode(const_cast<TOVDBExprToken*>(node));
    At(at->SourceLine, at->SourceColumn, message);
  }

  [[noreturn]] void Raise(const std::string& message, int32_t line, int32_t column) {
    TOVDBErrorContext context;
    context.Message = message;
    context.Line = static_cast<uint32_t>(line);
    context.Column = static_cast<uint32_t>(column);
    context.DatabaseName = databaseName_;
    context.TableName = tableName_;
    RaiseEngineError(errorCode_, context);
  }

  uint16_t errorCode_ = OVDB_SQLPARSE;
  std::string databaseName_;
  std::string tableName_;
  std::string context_ = "SQL statement";
};

}  // namespace

std::unique_ptr<TOVDBStatementChecks> MakeStatementChecks() { return std::make_unique<TOVDBStatementMessages>(); }

}  // namespace ov::dbengine
