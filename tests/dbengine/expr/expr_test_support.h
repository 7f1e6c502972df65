// Helpers of the expression tests: a compact dump of a tree and a parse of
// a whole text that gives the dump or the error.
//
// Dump of a node: a kind letter (U unary, B binary, P compare, X extended,
// C column, K constant, S supplied, F function) with the code, then
// ":type/size" when either is set, the Text in double quotes, for columns
// " name=" and " qual=" when they differ from the text or are set, for
// constants "=value" or " null", then the children: "(Left, Right)" for
// operators, "[arguments]" for the others, a missing child as "-".
#pragma once

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/expr/expr_parser.h"
#include "dbengine/expr/expr_token.h"

namespace ov::dbengine::test {

inline std::string DumpValue(const TOVDBExprToken& n) {
  if (n.IsNull) return " null";
  const uint8_t* v = n.Value();
  auto read = [&](auto x) {
    std::memcpy(&x, v, sizeof x);
    return x;
  };
  switch (n.DataType) {
    case FIELD_STRING: return "='" + std::string(reinterpret_cast<const char*>(v)) + "'";
    case FIELD_BOOLEAN: return "=" + std::to_string(read(int16_t{}));
    case FIELD_INTEGER: return "=" + std::to_string(read(int32_t{}));
    case FIELD_LARGEINT: return "=" + std::to_string(read(int64_t{}));
    case FIELD_FLOAT: {
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.15g", read(double{}));
      return std::string("=") + buf;
    }
    default: return "";
  }
}

inline std::string Dump(const TOVDBExprToken* n) {
  if (!n) return "-";
  static constexpr char kLetters[] = "?UBPXCKSF";
  std::string out(1, n->Kind <= 8 ? kLetters[n->Kind] : '?');
  if (n->OpCode) out += std::to_string(n->OpCode);
  if (n->DataType || n->DataSize)
    out += ":" + std::to_string(n->DataType) + "/" + std::to_string(n->DataSize);
  out += " \"" + n->Text + "\"";
  if (n->Kind == EXPR_COLUMN) {
    if (n->Name != n->Text) out += " name=" + n->Name;
    if (!n->Qualifier.empty()) out += " qual=" + n->Qualifier;
  }
  if (n->Kind == EXPR_CONSTANT) out += DumpValue(*n);
  if (n->Kind == EXPR_UNARY) out += " (" + Dump(n->Left) + ")";
  if (n->Kind == EXPR_BINARY || n->Kind == EXPR_COMPARE)
    out += " (" + Dump(n->Left) + ", " + Dump(n->Right) + ")";
  if (!n->Arguments.empty()) {
    out += " [";
    for (size_t i = 0; i < n->Arguments.size(); ++i) out += (i ? ", " : "") + Dump(n->Arguments[i]);
    out += "]";
  }
  return out;
}

// An engine error as "Message @line:column".
inline std::string ErrorText(const EOVDBEngineError& e) {
  const auto& c = e.Context();
  return c.Message + " @" + std::to_string(c.Line) + ":" + std::to_string(c.Column);
}

struct TreeDeleter {
  void operator()(TOVDBExprToken* n) const { FreeExprTree(n); }
};
using TreePtr = std::unique_ptr<TOVDBExprToken, TreeDeleter>;

// A filter parser: code 10051, context "filter expression".
inline void SetFilterContext(TOVDBExprParser& parser) {
  parser.ErrorCode = OVDB_INVALIDFILTER;
  parser.ErrorDatabaseName = "Data";
  parser.ErrorTableName = "ovsrecv";
  parser.Context = "filter expression";
}

// The whole text as one expression: the tree, or an error when a token is
// left over ("Expected end of expression ..."), as a filter's caller does.
inline TreePtr ParseWhole(TOVDBExprParser& parser, std::string_view text, uint8_t options,
                          int32_t line = 1, int32_t column = 1) {
  parser.SetText(text, line, column);
  parser.NextToken();
  TreePtr tree(parser.ParseOr(options));
  if (!parser.IsToken(TOKEN_END)) parser.ExpectedError("end of expression", false);
  return tree;
}

// The dump of the whole text, or "error: " and ErrorText.
inline std::string ParseToDump(TOVDBExprParser& parser, std::string_view text, uint8_t options) {
  try {
    return Dump(ParseWhole(parser, text, options).get());
  } catch (const EOVDBEngineError& e) {
    return "error: " + ErrorText(e);
  }
}

// The random choices of the tests' expression generators, under a fixed seed.
class RandomPicker {
 public:
  explicit RandomPicker(uint32_t seed) : rng_(seed) {}

  // 0 to N - 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <size_t N>
  const char* OneOf(const char* const (&items)[N]) {
    return items[Pick(static_cast<int>(N))];
  }

 private:
  std::mt19937 rng_;
};

// Runs Work on a thread with a stack of StackBytes and waits for it: a walk
// that recursed once per tree level would overflow it.
inline void RunOnSmallStack(size_t stackBytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_t thread;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&work)) != 0) std::abort();
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace ov::dbengine::test
