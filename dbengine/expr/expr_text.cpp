/*
 * Turns an expression tree into one line of text with a work stack in place of recursion.
 * ExprToText pops one piece at a time: text is appended to the result, while a node is replaced by
 * the pieces Expand gives for it, a mix of ready text and child nodes in output order. The text
 * therefore grows strictly from left to right, and a deep tree costs heap memory rather than call
 * stack.
 */
#include "dbengine/expr/expr_text.h"

#include <iterator>
#include <variant>
#include <vector>

#include "dbengine/core/text/text_utils.h"

namespace ov::dbengine {

namespace {

// Indexed by OpCode minus FUNC_EXTRACT_YEAR, so the words must stay in the order of the
// FUNC_EXTRACT codes.
constexpr const char* kExtractWords[] = {"YEAR",      "MONTH", "WEEK",   "DAY",    "DAYOFWEEK",
                                         "DAYOFYEAR", "HOUR",  "MINUTE", "SECOND", "MSECOND"};

// A piece of the output: a node still to render or text as it is.
using Piece = std::variant<const TOVDBExprToken*, std::string>;

// The pieces of one node in output order.
void Expand(const TOVDBExprToken& n, std::vector<Piece>& out) {
  auto arg = [&](int i) { out.emplace_back(n.GetArgument(i)); };
  switch (n.Kind) {
    case EXPR_UNARY:
      out.emplace_back(n.Text);
      if (n.OpCode == OP_NOT) {
        out.emplace_back(std::string(" "));
        out.emplace_back(n.Left);
      }
      return;
    case EXPR_BINARY:
    case EXPR_COMPARE:
      out.emplace_back(n.Left);
      out.emplace_back(" " + n.Text + " ");
      out.emplace_back(n.Right);
      return;
    case EXPR_EXTENDED: {
      arg(0);
      out.emplace_back(" " + n.Text);
      const bool list = n.OpCode == OP_IN || n.OpCode == OP_NOT_IN;
      const bool between = n.OpCode == OP_BETWEEN || n.OpCode == OP_NOT_BETWEEN;
      // Argument 0 is the tested operand and is already put out, so separators start at argument
      // 1. With Text "IN" and the arguments a, 1 and 2 the result is "a IN (1 , 2)".
      for (int i = 1; i < n.ArgumentCount(); ++i) {
        if (list) out.emplace_back(std::string(i == 1 ? " (" : " , "));
        else if (between) out.emplace_back(std::string(i == 1 ? " " : " AND "));
        else out.emplace_back(std::string(" "));
        arg(i);
      }
      // The opening parenthesis comes with argument 1, so a list without that argument gets no
      // closing one either.
      if (list && n.ArgumentCount() > 1) out.emplace_back(std::string(")"));
      return;
    }
    case EXPR_FUNCTION:
      out.emplace_back(n.Text + "(");
      if (n.OpCode >= FUNC_TRIM_LEADING && n.OpCode <= FUNC_TRIM_BOTH) {
        static constexpr const char* kTrimWords[] = {"LEADING", "TRAILING", "BOTH"};
        out.emplace_back(std::string(kTrimWords[n.OpCode - FUNC_TRIM_LEADING]) + " ");
        arg(0);
        out.emplace_back(std::string(","));
        arg(1);
      } else if (n.OpCode == FUNC_CAST) {
        arg(0);
        out.emplace_back("," + SqlTypeName(n.DataType, n.SubType, n.DataSize, n.Scale));
      } else if (n.OpCode >= FUNC_EXTRACT_YEAR && n.OpCode <= FUNC_EXTRACT_MSECOND) {
        out.emplace_back(std::string(kExtractWords[n.OpCode - FUNC_EXTRACT_YEAR]) + ",");
        arg(0);
      } else {
        for (int i = 0; i < n.ArgumentCount(); ++i) {
          if (i > 0) out.emplace_back(std::string(","));
          arg(i);
        }
      }
      out.emplace_back(std::string(")"));
      return;
    default:
      out.emplace_back(n.Text);
      return;
  }
}

}  // namespace

std::string ExprToText(const TOVDBExprToken* tree) {
  std::string text;
  std::vector<Piece> stack{tree};
  std::vector<Piece> pieces;
  while (!stack.empty()) {
    Piece piece = std::move(stack.back());
    stack.pop_back();
    if (auto* s = std::get_if<std::string>(&piece)) {
      text += *s;
      continue;
    }
    const TOVDBExprToken* node = std::get<const TOVDBExprToken*>(piece);
    // An empty child slot adds nothing to the text.
    if (!node) continue;
    pieces.clear();
    Expand(*node, pieces);
    // Pushed in reverse so that the first piece ends up on top: for a = 1 the stack receives 1, "
    // = ", a, and a is popped first.
    stack.insert(stack.end(), std::make_move_iterator(pieces.rbegin()), std::make_move_iterator(pieces.rend()));
  }
  return text;
}

}  // namespace ov::dbengine
