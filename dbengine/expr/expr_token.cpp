/*
 * Implements the expression node and the operations on whole trees: value storage, copying,
 * comparing, exporting and searching. A node holds raw pointers to its children and its destructor
 * leaves them alone, so a tree is released through FreeExprTree. Assign copies these pointers as
 * they are, CopyExprNode clears them, and CopyExprTree fills them with copies of the children;
 * SetExprParents then has to renew the Parent links. The tree walks keep a vector of pending nodes
 * instead of recursing, so depth costs heap memory and not call stack.
 */
#include "dbengine/expr/expr_token.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "dbengine/core/text/locale_text.h"
#include "platform/text.h"

namespace ov::dbengine {

const char* ExprKindWord(uint8_t kind) {
  switch (kind) {
    case EXPR_UNARY: return "unary operator";
    case EXPR_BINARY: return "binary operator";
    case EXPR_COMPARE: return "compare operator";
    case EXPR_EXTENDED: return "extended binary operator";
    case EXPR_COLUMN: return "column name";
    case EXPR_CONSTANT: return "constant value";
    case EXPR_FUNCTION: return "function name";
    default: return "";
  }
}

// Both parts must match one table entry; a pair that is not in the table gives an empty string,
// not null.
const char* ValueTypeWord(uint8_t dataType, uint8_t subType) {
  for (const auto& t : kExprValueTypes)
    if (t.DataType == dataType && t.SubType == subType) return t.Word;
  return "";
}

// ---- The node ----------------------------------------------------------------------

TOVDBExprToken::TOVDBExprToken() { SetBufferSize(kMinValueBufferSize); }

TOVDBExprToken::~TOVDBExprToken() { SetBufferSize(0); }

// Sizes from 1 to kMinValueBufferSize all ask for kMinValueBufferSize, so small values share one
// capacity; only a larger request passes on its own size.
void TOVDBExprToken::ResizeBuffer(int32_t n) {
  if (n <= 0) {
    ReallocBuffer(0, value_, bufferSize_, true);
  } else if (n <= kMinValueBufferSize) {
    ReallocBuffer(kMinValueBufferSize, value_, bufferSize_, true);
  } else {
    ReallocBuffer(n, value_, bufferSize_, false);
  }
}

// Grows the list as needed and fills the gap with null: index 2 on an empty list gives three
// slots, the first two null. A negative index is ignored. A node already in the slot is
// overwritten and not freed, so the caller must still hold it or free it first.
void TOVDBExprToken::SetArgument(int i, TOVDBExprToken* node) {
  if (i < 0) return;
  if (i >= ArgumentCount()) Arguments.resize(static_cast<size_t>(i) + 1, nullptr);
  Arguments[static_cast<size_t>(i)] = node;
}

// A shallow copy: afterwards both nodes point to the same children, and the children this node had
// before are dropped without being freed. Unless the links are replaced, as CopyExprNode does,
// freeing both trees would delete the shared children twice.
void TOVDBExprToken::Assign(const TOVDBExprToken& source) {
  if (&source == this) return;
  Text = source.Text;
  Kind = source.Kind;
  OpCode = source.OpCode;
  OptimizeLevel = source.OptimizeLevel;
  EstimatedKeys = source.EstimatedKeys;
  EstimatedCost = source.EstimatedCost;
  ConditionDepth = source.ConditionDepth;
  Name = source.Name;
  FieldNumber = source.FieldNumber;
  Qualifier = source.Qualifier;
  SourceTable = source.SourceTable;
  Owner = source.Owner;
  AssignValue(source);
  CompareLength = source.CompareLength;
  IgnoreCase = source.IgnoreCase;
  Reserved = source.Reserved;
  SourceLine = 0;
  SourceColumn = 0;
  Parent = source.Parent;
  Left = source.Left;
  Right = source.Right;
  FoldedSource = source.FoldedSource;  // a reference, never owned
  Arguments = source.Arguments;
}

namespace {

// The width that every reader of a non-NULL value of this type reads (as
// its C++ type), 0 for types read by their text or bytes.
int32_t FixedValueWidth(uint8_t dataType) {
  switch (dataType) {
    case FIELD_BOOLEAN: case FIELD_SMALLINT: case FIELD_WORD: return 2;
    case FIELD_INTEGER: case FIELD_DATE: case FIELD_TIME: return 4;
    case FIELD_FLOAT: case FIELD_TIMESTAMP: case FIELD_LARGEINT: return 8;
    default: return 0;
  }
}

}  // namespace

void TOVDBExprToken::AssignValue(const TOVDBExprToken& source) {
  if (&source == this) return;
  // A NULL gets width 0 and so takes the whole-buffer path below, whatever its type.
  const int32_t width = source.IsNull ? 0 : FixedValueWidth(source.DataType);
  if (width > 0 && source.DataSize == width && source.BufferSize() >= width && bufferSize_ >= width) {
    // A number, date, time or boolean is read as its width only: those
    // bytes, and zeros over what a longer value here used before.
    std::memcpy(value_, source.value_, static_cast<size_t>(width));
    // DataSize is still the old size of this node here, which is why the fields are assigned only
    // after the copy. If a 21-byte string is replaced by a 4-byte integer, bytes 0 to 3 are copied
    // and the 17 bytes from 4 to 20 are cleared. The limit to bufferSize_ keeps the clearing
    // inside the buffer when DataSize claims more.
    const int32_t used = std::min(DataSize, bufferSize_);
    if (used > width) std::memset(value_ + width, 0, static_cast<size_t>(used - width));
  } else {
    // Sized to the source's capacity (a larger buffer is kept) and copied whole.
    SetBufferSize(source.BufferSize());
    if (source.BufferSize() > 0)
      std::memcpy(value_, source.value_, static_cast<size_t>(source.BufferSize()));
  }
  IsNull = source.IsNull;
  OutOfRange = source.OutOfRange;
  DataType = source.DataType;
  SubType = source.SubType;
  DataSize = source.DataSize;
  Scale = source.Scale;
}

namespace {

// The first DataSize bytes of two values; a value whose size the buffer
// does not hold never equals another.
bool SameValueBytes(const TOVDBExprToken& a, const TOVDBExprToken& b) {
  const int32_t n = a.DataSize;
  // Two values without bytes are equal. Taking the size from one side is enough because SameAs has
  // already compared both DataSize fields.
  if (n <= 0) return true;
  if (a.BufferSize() < n || b.BufferSize() < n) return false;
  return std::memcmp(a.Value(), b.Value(), static_cast<size_t>(n)) == 0;
}

}  // namespace

// Compares this one node and not its children, which ExprTreesEqual adds. Text and source position
// do not count, so the same column read at two places in a statement can match.
bool TOVDBExprToken::SameAs(const TOVDBExprToken& other) const {
  if (Kind != other.Kind || OpCode != other.OpCode || CompareLength != other.CompareLength ||
      IgnoreCase != other.IgnoreCase || Reserved != other.Reserved || DataType != other.DataType ||
      SubType != other.SubType || DataSize != other.DataSize || Scale != other.Scale)
    return false;
  if (!platform::SameTextCp1252(Name, other.Name)) return false;
  if (CompareTextIgnoreCase(Qualifier, other.Qualifier) != 0) return false;
  // Only a constant has its value compared; for other kinds the buffer contents do not matter.
  if (Kind == EXPR_CONSTANT) return IsNull == other.IsNull && SameValueBytes(*this, other);
  return true;
}

bool TOVDBExprToken::ExportsAsReference() const {
  // DataSize of a string counts its terminator, so a string of exactly kMaxExportStringLength
  // characters is still exported inline and one character more makes it a reference.
  const bool longString = DataType == FIELD_STRING && DataSize - 1 > kMaxExportStringLength;
  return longString || DataType == FIELD_BLOB;
}

// A long string presents itself as a memo blob. ExportType, ExportSubType, ExportSize and
// ExportValue all rest on ExportsAsReference, so the announced type and size agree with the layout
// written.
uint8_t TOVDBExprToken::ExportType() const {
  if (DataType == FIELD_STRING && ExportsAsReference()) return FIELD_BLOB;
  return DataType;
}

uint8_t TOVDBExprToken::ExportSubType() const {
  if (DataType == FIELD_STRING && ExportsAsReference()) return SUBTYPE_MEMO;
  return SubType;
}

int32_t TOVDBExprToken::ExportSize() const {
  return ExportsAsReference() ? kExportReferenceSlotSize : DataSize;
}

// The destination needs room for ExportSize bytes. In reference form it receives a 4-byte length
// directly followed by a pointer into this node's own buffer, so the reference holds only while
// the node lives and its buffer is neither moved nor changed.
void TOVDBExprToken::ExportValue(void* destination) const {
  auto* out = static_cast<uint8_t*>(destination);
  if (ExportsAsReference()) {
    // A memo's length leaves out the terminator the String holds.
    const uint32_t length = static_cast<uint32_t>(DataType == FIELD_STRING ? DataSize - 1 : DataSize);
    const void* reference = value_;
    std::memcpy(out, &length, sizeof length);
    std::memcpy(out + sizeof length, &reference, sizeof reference);
    return;
  }
  // Copies no more than the buffer holds; if DataSize is larger, the rest of the destination stays
  // as it was.
  const int32_t n = DataSize < bufferSize_ ? DataSize : bufferSize_;
  if (n > 0) std::memcpy(out, value_, static_cast<size_t>(n));
}

// ---- Trees -----------------------------------------------------------------------

namespace {

// The children of a node in the order every walk uses: Left, Right, then the
// arguments.
template <class F>
void ForEachChildSlot(TOVDBExprToken& node, F&& visit) {
  visit(node.Left);
  visit(node.Right);
  for (auto& arg : node.Arguments) visit(arg);
}

}  // namespace

// The argument list keeps its length with null entries, which lets CopyExprTree fill the slots by
// index. Parent still points into the source tree, and FoldedSource is shared with it.
TOVDBExprToken* CopyExprNode(const TOVDBExprToken& node) {
  auto* to = new TOVDBExprToken;
  to->Assign(node);
  to->Left = nullptr;
  to->Right = nullptr;
  for (auto& arg : to->Arguments) arg = nullptr;
  return to;
}

TOVDBExprToken* CopyExprTree(const TOVDBExprToken* node) {
  if (!node) return nullptr;
  // Each copy's links are set once the copies of its children exist.
  TOVDBExprToken* root = CopyExprNode(*node);
  std::vector<std::pair<const TOVDBExprToken*, TOVDBExprToken*>> pending{{node, root}};
  try {
    while (!pending.empty()) {
      auto [from, to] = pending.back();
      pending.pop_back();
      auto copyChild = [&](const TOVDBExprToken* child, TOVDBExprToken*& slot) {
        if (!child) return;
        // The copy is linked into the new tree before it is queued. If a later step throws, it can
        // be reached from root and the handler frees it.
        slot = CopyExprNode(*child);
        pending.emplace_back(child, slot);
      };
      copyChild(from->Left, to->Left);
      copyChild(from->Right, to->Right);
      for (size_t i = 0; i < from->Arguments.size(); ++i) copyChild(from->Arguments[i], to->Arguments[i]);
    }
  } catch (...) {
    FreeExprTree(root);
    throw;
  }
  return root;
}

// The node passed in becomes a root with a null Parent, so calling this on a subtree cuts its
// upward link while the parent still points down to it.
void SetExprParents(TOVDBExprToken* root) {
  if (!root) return;
  root->Parent = nullptr;
  std::vector<TOVDBExprToken*> pending{root};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    auto adopt = [&](TOVDBExprToken* child) {
      if (!child) return;
      child->Parent = n;
      pending.push_back(child);
    };
    adopt(n->Left);
    adopt(n->Right);
    for (TOVDBExprToken* a : n->Arguments) adopt(a);
  }
}

// Operand order counts: a = 1 and 1 = a differ, because the left sides are a column and a
// constant. Two null trees are equal.
bool ExprTreesEqual(const TOVDBExprToken* a, const TOVDBExprToken* b) {
  std::vector<std::pair<const TOVDBExprToken*, const TOVDBExprToken*>> pending{{a, b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!x && !y) continue;
    if (!x || !y) return false;
    // The argument counts are compared first because the loop below indexes both lists by the size
    // of x's list.
    if (x->Arguments.size() != y->Arguments.size() || !x->SameAs(*y)) return false;
    pending.emplace_back(x->Left, y->Left);
    pending.emplace_back(x->Right, y->Right);
    for (size_t i = 0; i < x->Arguments.size(); ++i) pending.emplace_back(x->Arguments[i], y->Arguments[i]);
  }
  return true;
}

// Sets the caller's pointer to null, so passing a parent's own slot also unlinks the subtree. Each
// node must hang in one slot only, since a shared one would be deleted twice. FoldedSource is left
// alone.
void FreeExprTree(TOVDBExprToken*& node) {
  if (!node) return;
  std::vector<TOVDBExprToken*> pending{std::exchange(node, nullptr)};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    ForEachChildSlot(*n, [&](TOVDBExprToken*& child) {
      if (child) pending.push_back(std::exchange(child, nullptr));
    });
    delete n;
  }
}

TOVDBExprToken* FirstColumnNode(TOVDBExprToken* node) {
  // Depth first, children in order: pushed in reverse.
  std::vector<TOVDBExprToken*> pending{node};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (!n) continue;
    switch (n->Kind) {
      case EXPR_COLUMN:
        return n;
      case EXPR_UNARY:
        pending.push_back(n->Left);
        break;
      case EXPR_BINARY:
      case EXPR_COMPARE:
        pending.push_back(n->Right);
        pending.push_back(n->Left);
        break;
      case EXPR_EXTENDED:
      case EXPR_FUNCTION:
        for (auto it = n->Arguments.rbegin(); it != n->Arguments.rend(); ++it) pending.push_back(*it);
        break;
      default:
        break;
    }
  }
  return nullptr;
}

// For a = b + c on one line the result is c, the rightmost operand. Functions and extended
// predicates are not entered; they compete with their own position.
TOVDBExprToken* ErrorPositionNode(TOVDBExprToken* node) {
  // The operator nodes are passed through; of the nodes they end at, the one
  // latest in the text wins, and on a tie the one further right, which is
  // the choice each binary node makes between its two sides.
  auto isOperator = [](const TOVDBExprToken* n) {
    // An operator without operands is an end node itself, so a tree that is not null always gives
    // a result.
    return (n->Kind == EXPR_UNARY && n->Left) ||
           ((n->Kind == EXPR_BINARY || n->Kind == EXPR_COMPARE) && (n->Left || n->Right));
  };
  auto notBefore = [](const TOVDBExprToken* a, const TOVDBExprToken* b) {
    return a->SourceLine > b->SourceLine ||
           (a->SourceLine == b->SourceLine && a->SourceColumn >= b->SourceColumn);
  };
  if (!node) return nullptr;
  TOVDBExprToken* best = nullptr;
  std::vector<TOVDBExprToken*> pending{node};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    if (isOperator(n)) {
      // Right is pushed first so that Left is visited first; together with the >= in notBefore
      // this lets the right side win a tie.
      if (n->Kind != EXPR_UNARY && n->Right) pending.push_back(n->Right);
      if (n->Left) pending.push_back(n->Left);
      continue;
    }
    if (!best || notBefore(n, best)) best = n;
  }
  return best;
}

// A result of 0 means that the name is not an aggregate.
uint8_t AggregateCodeOfName(std::string_view name) {
  static constexpr std::pair<const char*, uint8_t> kAggregates[] = {
      {"SUM", FUNC_SUM}, {"RUNSUM", FUNC_RUNSUM}, {"AVG", FUNC_AVG},   {"STDDEV", FUNC_STDDEV},
      {"MIN", FUNC_MIN}, {"MAX", FUNC_MAX},       {"COUNT", FUNC_COUNT}, {"LIST", FUNC_LIST},
  };
  for (const auto& [word, code] : kAggregates)
    if (platform::SameTextCp1252(name, word)) return code;
  return 0;
}

// ---- Index questions of the cursor ---------------------------------------------

bool IsCaseFunctionToken(const TOVDBExprToken* token) {
  return token && token->Kind == EXPR_FUNCTION && (token->OpCode == FUNC_UPPER || token->OpCode == FUNC_LOWER);
}

// True for UPPER(Name), but not for UPPER(Name + 'x'), where the argument is an operator and not
// the column itself.
bool IsCaseFunctionOfField(const TOVDBExprToken* token) {
  if (!IsCaseFunctionToken(token) || token->ArgumentCount() != 1) return false;
  const TOVDBExprToken* arg = token->GetArgument(0);
  return arg && arg->Kind == EXPR_COLUMN;
}

bool IsTextSearchToken(const TOVDBExprToken* token) {
  return token && token->Kind == EXPR_FUNCTION && token->OpCode == FUNC_TEXTSEARCH;
}

}  // namespace ov::dbengine
