/*
 * Checks an expression tree bottom-up and writes a type, size and scale into its operator nodes,
 * raising an engine error at the first operand that does not fit. Verify stores the two context
 * flags, walks the tree and hands each node to VerifyOwn after its children, because a node's rule
 * reads the types its children have just received. On the way the tree itself may change: string
 * constants beside dates become dates, and a bare column or constant used as a condition becomes a
 * comparison with TRUE. Checks end in RaiseAt, and the code after a failed check relies on control
 * not coming back.
 */
#include "dbengine/expr/expr_verifier.h"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/expr/expr_type_rules.h"

namespace ov::dbengine {

// ---- Message texts -------------------------------------------------------------

namespace {

// The words of a type list in their order, with the subtype each needs
// (-1: any subtype).
struct TypeWord {
  const char* Word;
  uint8_t DataType;
  int SubType;
};
// The row order is the order of the words in a message. Types with several subtypes have one row
// for each, so a set that holds Integer with subtype 0 alone lists "Integer" but not "AutoInc".
constexpr TypeWord kTypeWords[] = {
    {"FixedChar", FIELD_STRING, SUBTYPE_FIXED}, {"GUID", FIELD_STRING, SUBTYPE_GUID},
    {"String", FIELD_STRING, 0},                {"Bytes", FIELD_BYTES, -1},
    {"VarBytes", FIELD_VARBYTES, -1},           {"Boolean", FIELD_BOOLEAN, -1},
    {"SmallInt", FIELD_SMALLINT, -1},           {"Word", FIELD_WORD, -1},
    {"AutoInc", FIELD_INTEGER, SUBTYPE_AUTOINC}, {"Integer", FIELD_INTEGER, 0},
    {"LargeInt", FIELD_LARGEINT, -1},           {"Currency", FIELD_FLOAT, SUBTYPE_MONEY},
    {"Float", FIELD_FLOAT, 0},                  {"BCD", FIELD_BCD, -1},
    {"Date", FIELD_DATE, -1},                   {"Time", FIELD_TIME, -1},
    {"Timestamp", FIELD_TIMESTAMP, -1},         {"Memo", FIELD_BLOB, SUBTYPE_MEMO},
    {"Graphic", FIELD_BLOB, SUBTYPE_GRAPHIC},   {"BLOB", FIELD_BLOB, 0},
};

// "a, b, or c" after a first word; the " or" only with two words or more.
std::string JoinWords(std::string text, const std::vector<const char*>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    text += ", ";
    // With the first word "NULL", the words Integer and Float give "NULL, Integer, or Float", a
    // single Boolean gives "NULL, Boolean", and an empty list leaves "NULL".
    if (i + 1 == words.size() && words.size() >= 2) text += "or ";
    text += words[i];
  }
  return text;
}

}  // namespace

std::string TypeListText(const TOVDBTypeSet& types) {
  std::vector<const char*> words;
  for (const auto& w : kTypeWords) {
    // Data type and subtype are tested separately, as the set keeps them in two independent lists;
    // a row with SubType -1 needs its data type only.
    if (!types.DataTypes.Has(w.DataType)) continue;
    if (w.SubType >= 0 && !types.SubTypes.Has(static_cast<uint8_t>(w.SubType))) continue;
    words.push_back(w.Word);
  }
  return JoinWords("NULL", words) + " expression";
}

std::string KindListText(uint32_t kinds) {
  std::vector<const char*> words;
  // The bit number is the kind's value, so a column (5) is bit 32 and a constant (6) is bit 64.
  // Kind 7 is left out because it has no word. Two kinds read "a, or b".
  for (uint8_t kind : {EXPR_UNARY, EXPR_BINARY, EXPR_COMPARE, EXPR_EXTENDED, EXPR_COLUMN, EXPR_CONSTANT,
                       EXPR_FUNCTION})
    if (kinds & (1u << kind)) words.push_back(ExprKindWord(kind));
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) text += i + 1 == words.size() ? ", or " : ", ";
    text += words[i];
  }
  return text;
}

// ---- Small helpers -------------------------------------------------------------

namespace {

// The types that may stand alone as a condition; BooleanContextRewrite compares them with TRUE.
bool IsConditionDataType(uint8_t t) { return t == FIELD_BOOLEAN || IsIntegerLikeType(t); }
bool IsDateTimeDataType(uint8_t t) { return t == FIELD_DATE || t == FIELD_TIME || t == FIELD_TIMESTAMP; }


}  // namespace

// ---- The verifier ----------------------------------------------------------------

TOVDBExprVerifier::TOVDBExprVerifier(TOVDBBaseObject* handle) : Handle(handle) {}
TOVDBExprVerifier::~TOVDBExprVerifier() = default;

// Without a resolver, column nodes are accepted with the type they already carry. The owner is
// handed back to the resolver on each call.
void TOVDBExprVerifier::SetColumnResolver(TOVDBBaseObject* owner, TOVDBColumnResolver resolver) {
  resolverOwner_ = owner;
  resolver_ = std::move(resolver);
}

namespace {

// The children that the walk verifies before the node's own checks.
void ChildrenToVerify(const TOVDBExprToken& n, std::vector<TOVDBExprToken*>& out) {
  // The vector is reused from node to node, hence the clear. Nil children may be put in it; the
  // walk skips them and the node's own check deals with them.
  out.clear();
  switch (n.Kind) {
    case EXPR_UNARY:
      out.push_back(n.Left);
      break;
    case EXPR_BINARY:
    case EXPR_COMPARE:
      out.push_back(n.Left);
      out.push_back(n.Right);
      break;
    case EXPR_EXTENDED:
      out = n.Arguments;
      break;
    case EXPR_FUNCTION:
      if (n.OpCode == FUNC_CAST) {
        // Only the value is an expression to type; the length, precision and scale that follow it
        // are not walked and get no Parent here.
        out.push_back(n.GetArgument(0));
      } else if (n.OpCode == FUNC_NULLIF) {
        out.push_back(n.GetArgument(0));
        out.push_back(n.GetArgument(1));
      } else if (n.OpCode == FUNC_CUSTOM) {
        const TOVDBEngineManager* engine = GetEngineManager();
        const TOVDBCustomFunctionDef* def = engine ? engine->FindCustomFunction(n.Text) : nullptr;
        // Limited to the parameters the definition declares: 2 declared and 3 given walks 2, and
        // an unknown function walks none.
        const size_t count = def ? std::min(def->Params.size(), n.Arguments.size()) : 0;
        out.assign(n.Arguments.begin(), n.Arguments.begin() + static_cast<std::ptrdiff_t>(count));
      } else {
        // For CASE these are the nodes 107 and 108, function nodes themselves, whose own arguments
        // are walked in turn.
        out = n.Arguments;
      }
      break;
    default:
      // Columns, constants and supplied values are leaves; the walk does not enter the sub-query
      // behind a column node's Owner.
      break;
  }
}

}  // namespace

void TOVDBExprVerifier::Verify(TOVDBExprToken* tree, bool booleanContext, bool allowNull) {
  if (!tree) return;
  // The flags hold for the whole walk and are read by the checks of every node, so one verifier
  // cannot run two walks at once. A nil tree leaves them untouched.
  booleanContext_ = booleanContext;
  allowNull_ = allowNull;
  // A nil Parent marks the root, which BooleanContextRewrite treats as the place of a condition.
  tree->Parent = nullptr;
  // Post-order on an explicit stack: a node's own checks run after those of
  // the children it verifies, which run in their order.
  struct Frame {
    TOVDBExprToken* Node;
    bool Expanded;
  };
  std::vector<Frame> stack{{tree, false}};
  std::vector<TOVDBExprToken*> children;
  while (!stack.empty()) {
    // Second visit: the children have been checked, so their types can be relied on.
    if (stack.back().Expanded) {
      TOVDBExprToken* node = stack.back().Node;
      stack.pop_back();
      VerifyOwn(node);
      continue;
    }
    // Marked before the children are pushed, since push_back may move the frames and end the
    // reference that back() returned.
    stack.back().Expanded = true;
    TOVDBExprToken* node = stack.back().Node;
    ChildrenToVerify(*node, children);
    // Pushed in reverse so that the first child is popped first. For a + b the stack grows to +,
    // b, a and the checks run a, b, +, so an error in a is reported before one in b.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      // Parent must be set before the child is checked, because the rewrite of a condition looks
      // at it.
      if (!*it) continue;
      (*it)->Parent = node;
      stack.push_back({*it, false});
    }
  }
}

namespace {

// An operand or argument that the node's form requires.
TOVDBExprToken* Required(TOVDBExprVerifier& v, TOVDBExprToken* node, TOVDBExprToken* child) {
  // Callers use the returned node without a further test, so this is the point where a nil operand
  // stops.
  if (!child) v.RaiseExpectedAt(node, "expression");
  return child;
}

}  // namespace

void TOVDBExprVerifier::VerifyOwn(TOVDBExprToken* node) {
  switch (node->Kind) {
    case EXPR_UNARY: {
      TOVDBExprToken* operand = Required(*this, node, node->Left);
      if (node->OpCode == OP_NOT) {
        CheckType(operand, kBooleanTypes, allowNull_);
        node->DataType = FIELD_BOOLEAN;
        node->SubType = 0;
      } else if (node->OpCode == OP_NEGATE || node->OpCode == OP_UNARY_PLUS) {
        // A sign keeps its operand's description: minus a Currency stays Currency, and a BCD keeps
        // its scale through the lines below.
        CheckNumericValue(operand, allowNull_);
        node->DataType = operand->DataType;
        node->SubType = operand->SubType;
      } else {
        RaiseExpectedAt(node, "unary operator");
      }
      SetNodeSize(*node, operand->DataSize);
      node->Scale = operand->Scale;
      break;
    }
    case EXPR_BINARY:
      VerifyBinary(node);
      break;
    case EXPR_COMPARE:
      // A folded text comparison (a tree that travelled): text on both sides.
      VerifyBinary(node);
      // VerifyBinary alone would let two integers pass for =; these checks narrow both sides to
      // text. They come second because VerifyBinary has first made sure that both operands exist.
      CheckTextValue(node->Left, allowNull_);
      CheckTextValue(node->Right, allowNull_);
      break;
    case EXPR_EXTENDED:
      VerifyExtended(node);
      break;
    case EXPR_COLUMN:
      // A star is not resolved. The resolver comes before the rewrite, which reads DataType and
      // must see any type that the resolver fills in.
      if (node->Name != "*" && resolver_ && !resolver_(resolverOwner_, node)) RaiseKindError(node, KIND_BIT_COLUMN);
      BooleanContextRewrite(node);
      break;
    case EXPR_CONSTANT:
      BooleanContextRewrite(node);
      break;
    case EXPR_FUNCTION:
      VerifyFunction(node);
      break;
    default:
      // A supplied value keeps the type it came with.
      break;
  }
}

void TOVDBExprVerifier::VerifyBinary(TOVDBExprToken* node) {
  TOVDBExprToken* left = Required(*this, node, node->Left);
  TOVDBExprToken* right = Required(*this, node, node->Right);
  if (!IsBinaryOperatorCode(node->OpCode)) RaiseExpectedAt(node, "binary operator");
  // Either side may be the constant, hence both directions; after one side is converted the other
  // call finds nothing to do. This must precede CheckOperands, which would refuse a String beside
  // a Date.
  CoerceDateConstant(left, right);
  CoerceDateConstant(right, left);
  if (node->OpCode == OP_ADD) {
    // Only + needs this: String + an untyped NULL would otherwise get result type 0 instead of
    // String. When both sides are untyped NULLs, neither changes.
    TypeNullBesideText(left, right);
    TypeNullBesideText(right, left);
  }
  // DescribeBinaryResult reports nothing itself, so unsuitable pairs have to be stopped first.
  CheckOperands(node->OpCode, left, right);
  DescribeBinaryResult(*node, node->OpCode, *left, *right);
}

void TOVDBExprVerifier::VerifyExtended(TOVDBExprToken* node) {
  const int count = node->ArgumentCount();
  for (int i = 0; i < count; ++i) Required(*this, node, node->GetArgument(i));
  TOVDBExprToken* value = count > 0 ? node->GetArgument(0) : nullptr;
  auto needCount = [&](bool ok) {
    // An empty argument list leaves value nil and is refused here, before the loops below use it.
    if (!ok || !value) RaiseExpectedAt(node, "expression");
  };
  switch (node->OpCode) {
    case OP_LIKE:
    case OP_NOT_LIKE:
      needCount(count == 2 || count == 3);
      for (int i = 0; i < count; ++i) CheckTextValue(node->GetArgument(i), allowNull_);
      break;
    case OP_IN:
    case OP_NOT_IN:
    case OP_BETWEEN:
    case OP_NOT_BETWEEN:
    case OP_IN_SUBQUERY:
    case OP_NOT_IN_SUBQUERY: {
      const bool between = node->OpCode == OP_BETWEEN || node->OpCode == OP_NOT_BETWEEN;
      const bool subQuery = node->OpCode == OP_IN_SUBQUERY || node->OpCode == OP_NOT_IN_SUBQUERY;
      // BETWEEN needs exactly 3 arguments (3 - 0), the sub-query form exactly 2 (3 - 1), and a
      // value list at least 2: the tested value and one item.
      needCount(between || subQuery ? count == 3 - subQuery : count >= 2);
      for (int i = 1; i < count; ++i) {
        TOVDBExprToken* item = node->GetArgument(i);
        CoerceDateConstant(value, item);
        // The tested value may itself be the string constant; once an item has turned it into a
        // date, later items are checked against the new type.
        CoerceDateConstant(item, value);
        // Each bound or item has to suit the tested value as it would for =.
        CheckOperands(OP_EQUAL, value, item);
      }
      break;
    }
    default:
      RaiseExpectedAt(node, "extended binary operator");
  }
  // The operands' types do not matter to the result: each form, NOT forms included, is a 2-byte
  // Boolean.
  SetNodeType(*node, FIELD_BOOLEAN, 2);
}

// Checks the left operand against the operator's set, then the right one against a set chosen by
// the left one's type. A left operand of type NULL that passes leaves the right one unchecked,
// since there is no type to choose by.
void TOVDBExprVerifier::CheckOperands(uint8_t code, const TOVDBExprToken* l, const TOVDBExprToken* r) {
  const bool nullOk = allowNull_;
  // Only NULL passes beside a plain BLOB or a Graphic.
  auto textLike = [&] { CheckType(r, r->DataType == FIELD_STRING ? kTextTypes : kTextOrMemoTypes, nullOk); };
  // The rule for the right side of =, also used for text with +. With ordered true an integer on
  // the left takes kNumericTypes instead of kBooleanOrNumericTypes, so it can be tested for
  // equality with a Boolean but not ranked against one.
  auto asEqual = [&](bool ordered) {
    switch (l->DataType) {
      case FIELD_STRING: textLike(); break;
      case FIELD_BLOB:
        if (l->SubType == SUBTYPE_MEMO) textLike();
        else CheckType(r, kNoTypes, nullOk);
        break;
      case FIELD_DATE:
      case FIELD_TIMESTAMP: CheckType(r, kDateOrTimestampTypes, nullOk); break;
      case FIELD_TIME: CheckType(r, kTimeTypes, nullOk); break;
      case FIELD_BOOLEAN: CheckType(r, kConditionTypes, nullOk); break;
      case FIELD_SMALLINT:
      case FIELD_INTEGER:
      case FIELD_WORD:
      case FIELD_LARGEINT: CheckType(r, ordered ? kNumericTypes : kBooleanOrNumericTypes, nullOk); break;
      case FIELD_FLOAT:
      case FIELD_BCD: CheckType(r, kNumericTypes, nullOk); break;
      case FIELD_BYTES:
      case FIELD_VARBYTES:
        if (!ordered) CheckType(r, kBytesTypes, nullOk);
        break;
      default: break;
    }
  };
  switch (code) {
    case OP_EQUAL:
    case OP_NOT_EQUAL:
      CheckType(l, kAnyValueTypes, nullOk);
      if (l->DataType != VALUE_NULL) asEqual(false);
      break;
    case OP_GREATER:
    case OP_LESS:
    case OP_GREATER_EQUAL:
    case OP_LESS_EQUAL:
      CheckType(l, kOrderedValueTypes, nullOk);
      if (l->DataType != VALUE_NULL) asEqual(true);
      break;
    case OP_AND:
    case OP_OR:
      CheckType(l, kBooleanTypes, nullOk);
      if (l->DataType == FIELD_BOOLEAN) CheckType(r, kBooleanTypes, nullOk);
      break;
    case OP_ADD:
      CheckType(l, kAddLeftTypes, nullOk);
      switch (l->DataType) {
        case FIELD_STRING:
        case FIELD_BLOB: asEqual(false); break;
        case FIELD_DATE:
        case FIELD_TIME:
        case FIELD_TIMESTAMP: CheckType(r, kIntegerTypes, nullOk); break;
        case FIELD_SMALLINT:
        case FIELD_INTEGER:
        case FIELD_WORD:
        // Wider than for a Float on the left, because an integer may be added to a date: 1 +
        // DateColumn is as good as DateColumn + 1.
        case FIELD_LARGEINT: CheckType(r, kAddIntegerRightTypes, nullOk); break;
        case FIELD_FLOAT:
        case FIELD_BCD: CheckType(r, kNumericTypes, nullOk); break;
        default: break;
      }
      break;
    case OP_SUBTRACT:
      CheckType(l, kSubtractLeftTypes, nullOk);
      switch (l->DataType) {
        case FIELD_DATE: CheckType(r, kDateMinusTypes, nullOk); break;
        case FIELD_TIME: CheckType(r, kTimeMinusTypes, nullOk); break;
        case FIELD_TIMESTAMP: CheckType(r, kTimestampMinusTypes, nullOk); break;
        // Named so that it does not reach the default, which would demand a number on the right.
        case VALUE_NULL: break;
        default: CheckType(r, kNumericTypes, nullOk); break;
      }
      break;
    case OP_MULTIPLY:
    case OP_DIVIDE:
      CheckType(l, kNumericTypes, nullOk);
      if (IsNumericType(l->DataType)) CheckType(r, kNumericTypes, nullOk);
      break;
    case OP_MOD:
      CheckType(l, kIntegerTypes, nullOk);
      if (IsIntegerLikeType(l->DataType)) CheckType(r, kIntegerTypes, nullOk);
      break;
    default:
      break;
  }
}

void TOVDBExprVerifier::BooleanContextRewrite(TOVDBExprToken* node) {
  // Turns a bare condition into a comparison: in "Active AND Total > 5" the first side becomes
  // "Active = TRUE". Only the root and the operands of NOT, AND and OR (codes 9 to 11) qualify, so
  // in "Active = FALSE" or inside a function argument the column stays as it is. The node is
  // changed in place, which keeps its holder's link valid, and the new children are not put on the
  // walk's stack, so the copy is not rewritten again.
  if (!booleanContext_ || !IsConditionDataType(node->DataType)) return;
  const TOVDBExprToken* parent = node->Parent;
  if (parent && !((parent->Kind == EXPR_UNARY || parent->Kind == EXPR_BINARY) && parent->OpCode >= OP_NOT &&
                  parent->OpCode <= OP_OR))
    return;
  // The copy takes over the original column or constant. Until the links are made at the end, the
  // unique_ptr frees it if a later allocation throws.
  auto copy = std::make_unique<TOVDBExprToken>();
  copy->Assign(*node);
  // Assign leaves the position out; without it an error about the operand would point nowhere.
  copy->SourceLine = node->SourceLine;
  copy->SourceColumn = node->SourceColumn;
  copy->Parent = node;
  // The links are shared with the node, which is about to drop them, so these children must now
  // name the copy as their Parent.
  for (TOVDBExprToken* child : {copy->Left, copy->Right})
    if (child) child->Parent = copy.get();
  for (TOVDBExprToken* arg : copy->Arguments)
    if (arg) arg->Parent = copy.get();
  auto isTrue = std::make_unique<TOVDBExprToken>();
  isTrue->Kind = EXPR_CONSTANT;
  isTrue->Text = "TRUE";
  SetNodeType(*isTrue, FIELD_BOOLEAN, 2);
  // A Boolean value is stored as a 16-bit number, 1 for true.
  const int16_t one = 1;
  std::memcpy(isTrue->Value(), &one, sizeof one);
  isTrue->SourceLine = node->SourceLine;
  isTrue->SourceColumn = node->SourceColumn;
  isTrue->Parent = node;

  node->Kind = EXPR_BINARY;
  node->OpCode = OP_EQUAL;
  node->Text = "=";
  // The node is no longer a column: a leftover name would still count in SameAs and make equal
  // comparisons differ.
  node->Name.clear();
  node->Qualifier.clear();
  node->FieldNumber = 0;
  node->SourceTable = nullptr;
  node->IsNull = false;
  node->OutOfRange = false;
  node->CompareLength = 0;
  node->IgnoreCase = false;
  SetNodeType(*node, FIELD_BOOLEAN, 2);
  // The entries belong to the copy now. Left in both lists, they would be freed twice by
  // FreeExprTree.
  node->Arguments.clear();
  // From here the tree owns both nodes, and they are freed with its root.
  node->Left = copy.release();
  node->Right = isTrue.release();
}

// ---- Checks on one node ----------------------------------------------------------

void TOVDBExprVerifier::CheckType(const TOVDBExprToken* node, const TOVDBTypeSet& types, bool allowNull) {
  // Tests the type, not IsNull: a NULL that already has a type, such as a String NULL, must still
  // fit the set.
  if (allowNull && node->DataType == VALUE_NULL) return;
  if (!types.Has(node->DataType, node->SubType)) RaiseTypeError(node, types);
}

void TOVDBExprVerifier::CheckTextValue(const TOVDBExprToken* node, bool allowNull) {
  // The node's own data type picks the set: String is held against kTextTypes, anything else
  // against kMemoTypes. The chosen set also words the message.
  CheckType(node, node->DataType == FIELD_STRING ? kTextTypes : kMemoTypes, allowNull);
}
void TOVDBExprVerifier::CheckBlobValue(const TOVDBExprToken* node, bool allowNull) {
  CheckType(node, kAnyBlobTypes, allowNull);
}
void TOVDBExprVerifier::CheckOrderedValue(const TOVDBExprToken* node, bool allowNull) {
  CheckType(node, kOrderedCheckTypes, allowNull);
}
void TOVDBExprVerifier::CheckConditionValue(const TOVDBExprToken* node, bool allowNull) {
  CheckType(node, kConditionTypes, allowNull);
}
void TOVDBExprVerifier::CheckNumericValue(const TOVDBExprToken* node, bool allowNull) {
  CheckType(node, kNumericTypes, allowNull);
}
void TOVDBExprVerifier::CheckAverageValue(const TOVDBExprToken* node, bool allowNull) {
  CheckType(node, kAverageTypes, allowNull);
}
void TOVDBExprVerifier::CheckIntegerValue(const TOVDBExprToken* node, bool allowNull) {
  CheckType(node, kIntegerTypes, allowNull);
}
void TOVDBExprVerifier::CheckDateTimeValue(const TOVDBExprToken* node, bool allowNull) {
  CheckType(node, kDateTimeTypes, allowNull);
}

// Checks whether two values can stand for each other, as opposed to being operands: a BLOB that is
// not a Memo accepts kAnyBlobTypes here, where CheckOperands lets only NULL pass. The first value
// chooses the set, so swapping the arguments can change the outcome: a Float draws kNumericTypes,
// an Integer kBooleanOrNumericTypes. A first value of type NULL leaves the second unchecked.
void TOVDBExprVerifier::CheckCompatible(const TOVDBExprToken* first, const TOVDBExprToken* second,
                                        bool allowNull) {
  CheckType(first, kAnyValueTypes, allowNull);
  const bool secondText = second->DataType == FIELD_STRING;
  switch (first->DataType) {
    case FIELD_STRING: CheckType(second, secondText ? kTextTypes : kTextOrMemoTypes, allowNull); break;
    case FIELD_BLOB:
      if (first->SubType == SUBTYPE_MEMO) CheckType(second, secondText ? kTextTypes : kMemoTypes, allowNull);
      else CheckType(second, kAnyBlobTypes, allowNull);
      break;
    case FIELD_DATE:
    case FIELD_TIMESTAMP: CheckType(second, kDateOrTimestampTypes, allowNull); break;
    case FIELD_BOOLEAN: CheckType(second, kConditionTypes, allowNull); break;
    case FIELD_SMALLINT:
    case FIELD_INTEGER:
    case FIELD_WORD:
    case FIELD_LARGEINT: CheckType(second, kBooleanOrNumericTypes, allowNull); break;
    case FIELD_FLOAT:
    case FIELD_BCD: CheckType(second, kNumericTypes, allowNull); break;
    case FIELD_BYTES:
    case FIELD_VARBYTES: CheckType(second, kBytesTypes, allowNull); break;
    case FIELD_TIME: CheckType(second, kTimeTypes, allowNull); break;
    default: break;
  }
}

void TOVDBExprVerifier::CheckColumnNode(const TOVDBExprToken* node) {
  if (node->Kind != EXPR_COLUMN) RaiseKindError(node, KIND_BIT_COLUMN);
}
void TOVDBExprVerifier::CheckConstantNode(const TOVDBExprToken* node) {
  if (node->Kind != EXPR_CONSTANT) RaiseKindError(node, KIND_BIT_CONSTANT);
}
void TOVDBExprVerifier::CheckColumnOrConstantNode(const TOVDBExprToken* node) {
  // Passing both bits makes the message name both kinds.
  if (node->Kind != EXPR_COLUMN && node->Kind != EXPR_CONSTANT) RaiseKindError(node, KIND_BIT_COLUMN | KIND_BIT_CONSTANT);
}

void TOVDBExprVerifier::CoerceDateConstant(const TOVDBExprToken* typed, TOVDBExprToken* constant) {
  // Only constants are converted; a String column or function beside a date is left for the type
  // checks to judge.
  if (!IsDateTimeDataType(typed->DataType) || constant->Kind != EXPR_CONSTANT ||
      constant->DataType != FIELD_STRING)
    return;
  // Reads the value buffer, as Text still has the quotes. On failure the constant is unchanged, so
  // the message shows it as written.
  if (!StoreDateTimeText(*constant, NodeText(*constant), typed->DataType))
    RaiseTypeError(constant, kDateTimeTypes);
  // StoreDateTimeText has set subtype and scale to 0; the constant now takes the description of
  // the value beside it.
  constant->SubType = typed->SubType;
  SetNodeSize(*constant, typed->DataSize);
  constant->Scale = typed->Scale;
}

void TOVDBExprVerifier::TypeNullBesideText(const TOVDBExprToken* typed, TOVDBExprToken* constant) {
  // A plain BLOB or a Graphic does not count as text here.
  const bool text = typed->DataType == FIELD_STRING || (typed->DataType == FIELD_BLOB && typed->SubType == SUBTYPE_MEMO);
  if (!text || constant->Kind != EXPR_CONSTANT ||
      constant->DataType != VALUE_NULL || !constant->IsNull)
    return;
  // Size 1 is an empty text with its terminator, so 'abc' (4) + NULL gets size 4 + 1 - 1 = 4.
  // IsNull stays set: only the type changes, not the fact that the value is NULL.
  SetNodeType(*constant, FIELD_STRING, 1);
  constant->Value()[0] = 0;
}

// ---- Messages ----------------------------------------------------------------------

void TOVDBExprVerifier::RaiseTypeError(const TOVDBExprToken* node, const TOVDBTypeSet& types) {
  RaiseExpectedAt(node, TypeListText(types));
}

void TOVDBExprVerifier::RaiseKindError(const TOVDBExprToken* node, uint32_t kinds) {
  RaiseExpectedAt(node, KindListText(kinds));
}

void TOVDBExprVerifier::RaiseExpectedAt(const TOVDBExprToken* node, std::string_view words) {
  // The position is the node's own and the text only that node's, so a failing a + b is shown as
  // "+".
  RaiseAt(node->SourceLine, node->SourceColumn,
          "Expected " + std::string(words) + " but instead found " + node->Text);
}

void TOVDBExprVerifier::RaiseAt(int32_t line, int32_t column, std::string_view message) {
  TOVDBErrorContext context;
  // Context, ErrorCode and the two names are read at this moment, so they have to be set before
  // the walk starts.
  context.Message = std::string(message) + " in " + Context;
  context.Line = static_cast<uint32_t>(line);
  context.Column = static_cast<uint32_t>(column);
  context.DatabaseName = ErrorDatabaseName;
  context.TableName = ErrorTableName;
  RaiseEngineError(ErrorCode, context);
}

void TOVDBExprVerifier::RaiseAtNode(TOVDBExprToken* node, std::string_view message) {
  // Unlike RaiseExpectedAt, this reports the position ErrorPositionNode picks, for a binary node
  // the side standing later in the text. That search can end at a nil operand, in which case the
  // node's own position serves.
  const TOVDBExprToken* at = ErrorPositionNode(node);
  if (!at) at = node;
  RaiseAt(at->SourceLine, at->SourceColumn, message);
}

}  // namespace ov::dbengine
