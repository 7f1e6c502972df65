// Questions about an expression tree and small rearrangements of
// comparisons, for the optimisers and the statement preparation.
//
// The questions walk the tree without recursion. A node that looks into its
// parts answers true when one of them does: unary nodes look into their
// operand, binary and compare nodes into both operands, predicates (LIKE,
// BETWEEN, IN) and functions into every argument, unless a question says
// otherwise.
#pragma once

#include <functional>

#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

// A column anywhere in the tree.
bool ExprReferencesColumn(const TOVDBExprToken* tree);
// The same, but an aggregate call answers false without looking into its
// argument.
bool ExprReferencesColumnOutsideAggregate(const TOVDBExprToken* tree);
// An aggregate call; compare nodes answer false without looking.
bool ExprContainsAggregate(const TOVDBExprToken* tree);
// A constant anywhere.
bool ExprContainsConstant(const TOVDBExprToken* tree);
// A NOT; a unary node answers without looking into its operand.
bool ExprContainsNot(const TOVDBExprToken* tree);
// A TEXTSEARCH call.
bool ExprContainsTextSearch(const TOVDBExprToken* tree);
// A node, any node (every part looked into, and a folded node's source),
// for which Test holds.
bool ExprAnyNode(const TOVDBExprToken* tree, const std::function<bool(const TOVDBExprToken&)>& test);

// > and <, >= and <= change places; = and <> stay.
void MirrorComparison(TOVDBExprToken& node);
// Left and Right change places.
void SwapOperands(TOVDBExprToken& node);
// Both: value > column reads column < value.
void ReverseComparison(TOVDBExprToken& node);
// The operand slot of A's parent that held A holds B and the slot of B's
// parent that held B holds A; the parent links change too. A node without
// a parent has no slot to change.
void ExchangeSubtrees(TOVDBExprToken& a, TOVDBExprToken& b);
// Variable takes Condition when it is empty, else a new AND of the tree it
// held (left) and Condition (right), with the held tree's owner.
void AndCombine(TOVDBExprToken*& variable, TOVDBExprToken* condition);

}  // namespace ov::dbengine
