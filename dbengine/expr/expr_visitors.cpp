/*
 * Answers yes-or-no questions about an expression tree and rearranges comparisons and AND chains
 * in place. Six of the questions differ only in the rule they hand to one shared walk: the rule
 * sees a node and settles the whole answer, closes that branch or lets the walk go on into the
 * parts. ExprAnyNode has its own loop, because it enters nodes of every kind and also follows
 * FoldedSource. The rearrangements change operators and links of existing nodes; only AndCombine
 * allocates one.
 */
#include "dbengine/expr/expr_visitors.h"

#include <utility>
#include <vector>

namespace ov::dbengine {

namespace {

// False closes only the branch below the node. Nodes still pending are looked at, so one False
// does not end the search.
enum class Answer { True, False, Look };

// True when Rule answers True for a node reached by looking into parts
// from the root.
template <typename Rule>
bool AnyNode(const TOVDBExprToken* root, Rule rule) {
  // Nil operands are pushed as they are and dropped when popped, so a nil root simply gives false.
  std::vector<const TOVDBExprToken*> pending{root};
  while (!pending.empty()) {
    const TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    switch (rule(*n)) {
      case Answer::True: return true;
      case Answer::False: break;
      case Answer::Look:
        pending.push_back(n->Left);
        pending.push_back(n->Right);
        for (const TOVDBExprToken* a : n->Arguments) pending.push_back(a);
        break;
    }
  }
  return false;
}

// A kind not listed here ends its branch, so a new kind with operands must be added or the
// questions miss what lies below it.
bool LooksIntoParts(uint8_t kind) {
  return kind == EXPR_UNARY || kind == EXPR_BINARY || kind == EXPR_COMPARE || kind == EXPR_EXTENDED ||
         kind == EXPR_FUNCTION;
}

// The slot of Node's parent that holds it; nil without one.
TOVDBExprToken** ParentSlot(TOVDBExprToken& node) {
  TOVDBExprToken* parent = node.Parent;
  if (!parent) return nullptr;
  if (parent->Left == &node) return &parent->Left;
  if (parent->Right == &node) return &parent->Right;
  return nullptr;
}

}  // namespace

bool ExprReferencesColumn(const TOVDBExprToken* tree) {
  return AnyNode(tree, [](const TOVDBExprToken& n) {
    if (n.Kind == EXPR_COLUMN) return Answer::True;
    return LooksIntoParts(n.Kind) ? Answer::Look : Answer::False;
  });
}

bool ExprReferencesColumnOutsideAggregate(const TOVDBExprToken* tree) {
  return AnyNode(tree, [](const TOVDBExprToken& n) {
    if (n.Kind == EXPR_COLUMN) return Answer::True;
    // Tested before LooksIntoParts, which would enter the call like any function. For SUM(a) + b
    // the walk closes SUM(a) and still answers true at b.
    if (n.Kind == EXPR_FUNCTION && IsAggregateCode(n.OpCode)) return Answer::False;
    return LooksIntoParts(n.Kind) ? Answer::Look : Answer::False;
  });
}

bool ExprContainsAggregate(const TOVDBExprToken* tree) {
  return AnyNode(tree, [](const TOVDBExprToken& n) {
    if (n.Kind == EXPR_FUNCTION && IsAggregateCode(n.OpCode)) return Answer::True;
    // SUM(a) + 1 answers true, but SUM(a) > 1 answers false, and so does an AND of two such
    // comparisons.
    if (n.Kind == EXPR_COMPARE) return Answer::False;
    return LooksIntoParts(n.Kind) ? Answer::Look : Answer::False;
  });
}

bool ExprContainsConstant(const TOVDBExprToken* tree) {
  return AnyNode(tree, [](const TOVDBExprToken& n) {
    if (n.Kind == EXPR_CONSTANT) return Answer::True;
    return LooksIntoParts(n.Kind) ? Answer::Look : Answer::False;
  });
}

bool ExprContainsNot(const TOVDBExprToken* tree) {
  return AnyNode(tree, [](const TOVDBExprToken& n) {
    if (n.Kind == EXPR_UNARY) return n.OpCode == OP_NOT ? Answer::True : Answer::False;
    return LooksIntoParts(n.Kind) ? Answer::Look : Answer::False;
  });
}

bool ExprContainsTextSearch(const TOVDBExprToken* tree) {
  return AnyNode(tree, [](const TOVDBExprToken& n) {
    if (n.Kind == EXPR_FUNCTION && n.OpCode == FUNC_TEXTSEARCH) return Answer::True;
    return LooksIntoParts(n.Kind) ? Answer::Look : Answer::False;
  });
}

bool ExprAnyNode(const TOVDBExprToken* tree, const std::function<bool(const TOVDBExprToken&)>& test) {
  std::vector<const TOVDBExprToken*> pending{tree};
  while (!pending.empty()) {
    const TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    if (test(*n)) return true;
    pending.push_back(n->Left);
    pending.push_back(n->Right);
    pending.push_back(n->FoldedSource);
    for (const TOVDBExprToken* a : n->Arguments) pending.push_back(a);
  }
  return false;
}

// This is not a negation: > becomes <, not <=, which is right only once the operands change places
// too.
void MirrorComparison(TOVDBExprToken& node) {
  switch (node.OpCode) {
    case OP_GREATER: node.OpCode = OP_LESS; break;
    case OP_LESS: node.OpCode = OP_GREATER; break;
    case OP_GREATER_EQUAL: node.OpCode = OP_LESS_EQUAL; break;
    case OP_LESS_EQUAL: node.OpCode = OP_GREATER_EQUAL; break;
    default: break;
  }
}

void SwapOperands(TOVDBExprToken& node) { std::swap(node.Left, node.Right); }

void ReverseComparison(TOVDBExprToken& node) {
  MirrorComparison(node);
  SwapOperands(node);
}

// Neither node may lie inside the other's sub-tree, because relinking would then close a cycle.
// Each node keeps its own operands and so carries its whole sub-tree along.
void ExchangeSubtrees(TOVDBExprToken& a, TOVDBExprToken& b) {
  if (&a == &b) return;
  // Both slots are found before either changes: A and B may share a parent.
  TOVDBExprToken** slotA = ParentSlot(a);
  TOVDBExprToken** slotB = ParentSlot(b);
  if (slotA) *slotA = &b;
  if (slotB) *slotB = &a;
  std::swap(a.Parent, b.Parent);
}

// Called with a, b and c in turn on an empty variable, this builds (a AND b) AND c. The first
// condition is stored with its Parent unchanged.
void AndCombine(TOVDBExprToken*& variable, TOVDBExprToken* condition) {
  if (!variable) {
    variable = condition;
    return;
  }
  auto* node = new TOVDBExprToken;
  node->Kind = EXPR_BINARY;
  node->OpCode = OP_AND;
  node->Text = "AND";
  node->DataType = FIELD_BOOLEAN;
  node->SetDataSize(2);
  node->Owner = variable->Owner;
  // The held tree's Parent is read before that link is pointed at the new node, and the variable
  // changes last because Left is taken from it.
  node->Parent = variable->Parent;
  node->Left = variable;
  node->Right = condition;
  variable->Parent = node;
  if (condition) condition->Parent = node;
  variable = node;
}

}  // namespace ov::dbengine
