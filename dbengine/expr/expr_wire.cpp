/*
 * Turns an expression tree into one block of bytes and back. Every node becomes a record of the
 * same items in the order of kRecordLayout, each a 4-byte length and its bytes, and the records
 * follow in pre-order: node, left, right, arguments. WriteExprTree sizes all sub-trees first,
 * since a record holds the offsets of children written after it. ReadExprTree rebuilds the nodes
 * in the same order and raises OVDB_UNCOMPRESS for a block that breaks the layout. The last two
 * functions translate kind numbers for peers with the old numbering.
 */
#include "dbengine/expr/expr_wire.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"

namespace ov::dbengine {

namespace {

// ---- The record layout ------------------------------------------------------------

enum class Item : uint8_t {
  Text, Kind, OpCode, OptimizeLevel, Name, FieldNumber, DataSize, Value, IsNull, CompareLength,
  IgnoreCase, Reserved, DataType, SubType, Scale, LeftOffset, RightOffset, ArgumentCount, ArgumentsOffset,
};

// Length: the item's fixed length in bytes, or 0 for the variable items
// (Text, Name and the value).
struct ItemLayout {
  Item Id;
  int32_t Length;
};

// The order is the format, shared by writer and reader. DataSize must stay ahead of Value, because
// the reader makes the node's buffer from DataSize before it copies the value.
constexpr ItemLayout kRecordLayout[] = {
    {Item::Text, 0},          {Item::Kind, 1},        {Item::OpCode, 1},      {Item::OptimizeLevel, 1},
    {Item::Name, 0},          {Item::FieldNumber, 2}, {Item::DataSize, 4},    {Item::Value, 0},
    {Item::IsNull, 1},        {Item::CompareLength, 4}, {Item::IgnoreCase, 1}, {Item::Reserved, 1},
    {Item::DataType, 1},      {Item::SubType, 1},     {Item::Scale, 1},       {Item::LeftOffset, 4},
    {Item::RightOffset, 4},   {Item::ArgumentCount, 4}, {Item::ArgumentsOffset, 4},
};
static_assert(std::size(kRecordLayout) == 19);

// Adds a 4-byte length for each of the 19 items to the fixed bytes: 76 + 35 = 111, the size of a
// record whose Text, Name and value are empty.
constexpr int32_t FixedRecordSize() {
  int32_t n = 0;
  for (const auto& item : kRecordLayout) n += 4 + item.Length;
  return n;
}
static_assert(FixedRecordSize() == kWireRecordFixedSize);

// Widens the fixed items to one signed type, so that the writer needs a single byte loop for them.
// Text, Name and Value have their own cases in the writer and do not get here.
int64_t FixedItemValue(const TOVDBExprToken& n, Item id) {
  switch (id) {
    case Item::Kind: return n.Kind;
    case Item::OpCode: return n.OpCode;
    case Item::OptimizeLevel: return n.OptimizeLevel;
    case Item::FieldNumber: return n.FieldNumber;
    case Item::DataSize: return n.DataSize;
    case Item::IsNull: return n.IsNull ? 1 : 0;
    case Item::CompareLength: return n.CompareLength;
    case Item::IgnoreCase: return n.IgnoreCase ? 1 : 0;
    case Item::Reserved: return n.Reserved;
    case Item::DataType: return n.DataType;
    case Item::SubType: return n.SubType;
    case Item::Scale: return n.Scale;
    case Item::LeftOffset: return n.LeftOffset;
    case Item::RightOffset: return n.RightOffset;
    case Item::ArgumentCount: return n.ArgumentCount();
    case Item::ArgumentsOffset: return n.ArgumentsOffset;
    default: return 0;
  }
}

[[noreturn]] void RaiseBadBlock() { RaiseEngineError(OVDB_UNCOMPRESS); }

bool IsKnownKind(uint8_t kind) {
  // Both numberings: a block may come from an old peer. Kind 0 is the
  // evaluator's work node of NULLIF.
  return kind <= EXPR_FUNCTION || kind == 10 || kind == 12;
}

// A code outside these ranges makes the reader refuse the block, so a new operator or function
// code must fall inside one of them or be added here.
bool IsKnownCode(uint8_t code) {
  return code == OP_NONE || (code >= OP_EQUAL && code <= OP_OR) || (code >= OP_NEGATE && code <= FUNC_CURRENT_GUID) ||
         (code >= FUNC_NULLIF && code <= FUNC_LIST);
}

// Sets a fixed item read from the block; false for a value the item does
// not allow.
bool SetFixedItem(TOVDBExprToken& n, Item id, int64_t v, int64_t& argumentCount) {
  switch (id) {
    case Item::Kind:
      n.Kind = static_cast<uint8_t>(v);
      return IsKnownKind(n.Kind);
    case Item::OpCode:
      n.OpCode = static_cast<uint8_t>(v);
      return IsKnownCode(n.OpCode);
    case Item::OptimizeLevel: n.OptimizeLevel = static_cast<uint8_t>(v); return true;
    case Item::FieldNumber: n.FieldNumber = static_cast<int16_t>(v); return true;
    case Item::DataSize:
      // The bound is tested before the buffer is made, so a damaged size cannot ask for a huge
      // allocation.
      if (v < 0 || v > kMaxWireValueSize) return false;
      // A size of 0 keeps the minimum buffer: a node never loses it here.
      n.SetBufferSize(std::max<int32_t>(static_cast<int32_t>(v), 1));
      n.DataSize = static_cast<int32_t>(v);
      return true;
    case Item::IsNull: n.IsNull = v != 0; return true;
    case Item::CompareLength: n.CompareLength = static_cast<int32_t>(v); return true;
    case Item::IgnoreCase: n.IgnoreCase = v != 0; return true;
    case Item::Reserved: n.Reserved = static_cast<uint8_t>(v); return true;
    case Item::DataType: n.DataType = static_cast<uint8_t>(v); return true;
    case Item::SubType: n.SubType = static_cast<uint8_t>(v); return true;
    case Item::Scale: n.Scale = static_cast<uint8_t>(v); return true;
    // Offsets arrive sign-extended, so one with its top bit set shows up as a negative number and
    // is refused.
    case Item::LeftOffset: n.LeftOffset = static_cast<int32_t>(v); return v >= 0;
    case Item::RightOffset: n.RightOffset = static_cast<int32_t>(v); return v >= 0;
    // The count only goes back to the caller, which holds it against the bytes left before it
    // makes the argument list.
    case Item::ArgumentCount: argumentCount = v; return v >= 0 && v <= kMaxWireArguments;
    case Item::ArgumentsOffset: n.ArgumentsOffset = static_cast<int32_t>(v); return v >= 0;
    default: return false;
  }
}

// Low byte first whatever the host's byte order: 300 is stored as 44, 1, 0, 0.
void PutLength(std::vector<uint8_t>& block, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) block[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLength(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// ---- Records ----------------------------------------------------------------------

int32_t ExprRecordSize(const TOVDBExprToken& node) {
  // Summed in 64 bits so that large texts and values cannot overflow before the check. A node with
  // the Text "AND", no Name and a DataSize of 2 takes 111 + 3 + 0 + 2 = 116 bytes.
  const int64_t n = int64_t{kWireRecordFixedSize} + static_cast<int64_t>(node.Text.size()) +
                    static_cast<int64_t>(node.Name.size()) + std::max(0, node.DataSize);
  if (n > std::numeric_limits<int32_t>::max()) RaiseBadBlock();
  return static_cast<int32_t>(n);
}

// The node's offsets must be set before the call, as they are copied into the record. The result
// is the position just after it, offset + ExprRecordSize(node); the two functions must agree, or
// the offsets computed by WriteExprTree would miss their records.
int32_t WriteExprRecord(TOVDBExprToken& node, std::vector<uint8_t>& block, int32_t offset) {
  node.WritePosition = offset;
  size_t at = static_cast<size_t>(offset);
  // The stored length covers the zero fill too. The block's data pointer is taken only after the
  // resize, which may move the bytes.
  auto put = [&](const void* bytes, size_t length, size_t fill) {
    block.resize(std::max(block.size(), at + 4 + length + fill), 0);
    PutLength(block, at, static_cast<uint32_t>(length + fill));
    if (length > 0) std::memcpy(block.data() + at + 4, bytes, length);
    if (fill > 0) std::memset(block.data() + at + 4 + length, 0, fill);
    at += 4 + length + fill;
  };
  for (const auto& item : kRecordLayout) {
    switch (item.Id) {
      case Item::Text: put(node.Text.data(), node.Text.size(), 0); break;
      case Item::Name: put(node.Name.data(), node.Name.size(), 0); break;
      case Item::Value: {
        // A size past the buffer never happens through SetDataSize; the
        // missing bytes would be zeros.
        const size_t size = static_cast<size_t>(std::max(0, node.DataSize));
        const size_t held = std::min(size, static_cast<size_t>(std::max(0, node.BufferSize())));
        put(node.Value(), held, size - held);
        break;
      }
      default: {
        const int64_t v = FixedItemValue(node, item.Id);
        uint8_t bytes[4];
        // Negative numbers go out in two's complement: a FieldNumber of -2 is stored as 254, 255.
        for (int i = 0; i < item.Length; ++i) bytes[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
        put(bytes, static_cast<size_t>(item.Length), 0);
        break;
      }
    }
  }
  return static_cast<int32_t>(at);
}

int32_t ReadExprRecord(TOVDBExprToken& node, const uint8_t* block, size_t size, int32_t offset) {
  // Establishes that at is never past size. Every later "size - at" relies on this, as the
  // unsigned difference would otherwise wrap to a huge number.
  if (offset < 0 || static_cast<size_t>(offset) > size) RaiseBadBlock();
  node.ReadPosition = offset;
  size_t at = static_cast<size_t>(offset);
  int64_t argumentCount = 0;
  for (const auto& item : kRecordLayout) {
    if (size - at < 4) RaiseBadBlock();
    const uint32_t length = GetLength(block + at);
    at += 4;
    // Compared with the remainder, because a sum of at and a damaged length could wrap where
    // size_t has 32 bits.
    if (length > size - at) RaiseBadBlock();
    const uint8_t* bytes = block + at;
    switch (item.Id) {
      case Item::Text: node.Text.assign(reinterpret_cast<const char*>(bytes), length); break;
      case Item::Name: node.Name.assign(reinterpret_cast<const char*>(bytes), length); break;
      case Item::Value:
        // DataSize came earlier in the record and has already sized the buffer, so demanding the
        // same length keeps the copy inside it.
        if (length != static_cast<uint32_t>(node.DataSize)) RaiseBadBlock();
        if (length > 0) std::memcpy(node.Value(), bytes, length);
        break;
      default: {
        if (length != static_cast<uint32_t>(item.Length)) RaiseBadBlock();
        uint64_t raw = 0;
        for (uint32_t i = 0; i < length; ++i) raw |= static_cast<uint64_t>(bytes[i]) << (8 * i);
        int64_t v = static_cast<int64_t>(raw);
        // Two- and four-byte items are signed: 254, 255 reads as -2, not 65534. One-byte items
        // stay in 0 to 255.
        if (length == 2) v = static_cast<int16_t>(raw);
        if (length == 4) v = static_cast<int32_t>(raw);
        if (!SetFixedItem(node, item.Id, v, argumentCount)) RaiseBadBlock();
        break;
      }
    }
    at += length;
  }
  // Each argument takes at least a whole record of what is left.
  if (argumentCount > static_cast<int64_t>((size - at) / kWireRecordFixedSize)) RaiseBadBlock();
  // The offsets mark sub-trees inside the block, and a list has both its
  // count and its offset or neither.
  for (int32_t mark : {node.LeftOffset, node.RightOffset, node.ArgumentsOffset})
    if (mark != 0 && static_cast<size_t>(mark) >= size) RaiseBadBlock();
  if ((argumentCount == 0) != (node.ArgumentsOffset == 0)) RaiseBadBlock();
  // The slots start out nil; ReadExprTree fills them one by one as it reaches the argument
  // records.
  node.Arguments.assign(static_cast<size_t>(argumentCount), nullptr);
  return static_cast<int32_t>(at);
}

// ---- Trees ------------------------------------------------------------------------

namespace {

// The children of a node in record order.
template <class F>
void ForEachChild(TOVDBExprToken& n, F&& visit) {
  if (n.Left) visit(n.Left);
  if (n.Right) visit(n.Right);
  for (TOVDBExprToken* a : n.Arguments)
    if (a) visit(a);
}

}  // namespace

// A nil tree returns 0 and leaves the block as it was; otherwise the old contents are replaced.
// The nodes change as well: they receive their offsets and WritePosition.
int32_t WriteExprTree(TOVDBExprToken* tree, std::vector<uint8_t>& block) {
  if (!tree) return 0;
  // Sizes of every sub-tree, children before parents.
  std::unordered_map<const TOVDBExprToken*, int64_t> sizes;
  // The flag tells a node's two visits apart. The first puts the node back beneath its children;
  // the second comes when their sizes are known and adds them up.
  std::vector<std::pair<TOVDBExprToken*, bool>> stack{{tree, false}};
  while (!stack.empty()) {
    auto [n, done] = stack.back();
    stack.pop_back();
    if (!done) {
      stack.emplace_back(n, true);
      ForEachChild(*n, [&](TOVDBExprToken* c) { stack.emplace_back(c, false); });
      continue;
    }
    int64_t total = ExprRecordSize(*n);
    ForEachChild(*n, [&](TOVDBExprToken* c) { total += sizes[c]; });
    sizes[n] = total;
  }
  // No offset exceeds the root's total, so this one check makes the int32_t casts below lossless.
  if (sizes[tree] > std::numeric_limits<int32_t>::max()) RaiseBadBlock();
  block.clear();
  block.reserve(static_cast<size_t>(sizes[tree]));
  // Records in pre-order; each one's offsets follow from the sizes.
  int32_t position = 0;
  std::vector<TOVDBExprToken*> pending{tree};
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    int64_t end = position + int64_t{ExprRecordSize(*n)};
    // Offsets count from the start of the block. With a root record of 116 bytes, a left sub-tree
    // of 120 and a right one of 130, LeftOffset is 116, RightOffset 236 and an argument list would
    // start at 366.
    n->LeftOffset = n->Left ? static_cast<int32_t>(end) : 0;
    if (n->Left) end += sizes[n->Left];
    n->RightOffset = n->Right ? static_cast<int32_t>(end) : 0;
    if (n->Right) end += sizes[n->Right];
    // Only the first argument's offset is stored; the others follow it back to back, and
    // ArgumentCount says how many there are.
    n->ArgumentsOffset = n->Arguments.empty() ? 0 : static_cast<int32_t>(end);
    position = WriteExprRecord(*n, block, position);
    // Pushed last to first, so that the left operand is popped next, then the right, then the
    // arguments in order. This must match the order of the offsets above, or records would not
    // land where their parents say.
    for (auto it = n->Arguments.rbegin(); it != n->Arguments.rend(); ++it) pending.push_back(*it);
    if (n->Right) pending.push_back(n->Right);
    if (n->Left) pending.push_back(n->Left);
  }
  return position;
}

// The caller's pointer is set only after the whole tree has been read, so a failure leaves it
// alone; a nil block returns 0 and also leaves it. The result is the position after the last
// record, from which the caller can tell whether bytes remain. Parent is not part of a record and
// is not set here.
int32_t ReadExprTree(const uint8_t* block, size_t size, TOVDBExprToken*& tree) {
  if (!block) return 0;
  // Positions and offsets are int32_t, so a larger block could not be addressed.
  if (size > static_cast<size_t>(std::numeric_limits<int32_t>::max())) RaiseBadBlock();
  TOVDBExprToken* root = nullptr;
  try {
    // Pre-order: each frame's next child slot is read from the position
    // where the previous sub-tree ended.
    struct Frame {
      TOVDBExprToken* Node;
      int Next;  // 0 left, 1 right, 2 + i argument i
    };
    auto readNode = [&](int32_t& position) {
      // The unique_ptr frees the node when its record is refused. Once read, a node is hung into
      // the tree at once, so the handler at the end reaches it through root.
      auto node = std::make_unique<TOVDBExprToken>();
      position = ReadExprRecord(*node, block, size, position);
      return node;
    };
    int32_t position = 0;
    root = readNode(position).release();
    std::vector<Frame> stack{{root, 0}};
    while (!stack.empty()) {
      // This reference goes stale when push_back grows the stack, so Next is advanced before the
      // push and f is not used after it.
      Frame& f = stack.back();
      TOVDBExprToken* n = f.Node;
      TOVDBExprToken** slot = nullptr;
      if (f.Next == 0) {
        f.Next = 1;
        // Zero can stand for "no child" because offset 0 belongs to the root's own record. The
        // offset serves only as this mark; the child is read from the running position.
        if (n->LeftOffset != 0) slot = &n->Left;
      } else if (f.Next == 1) {
        f.Next = 2;
        if (n->RightOffset != 0) slot = &n->Right;
      } else if (static_cast<size_t>(f.Next - 2) < n->Arguments.size()) {
        slot = &n->Arguments[static_cast<size_t>(f.Next - 2)];
        ++f.Next;
      } else {
        stack.pop_back();
        continue;
      }
      if (!slot) continue;
      // The stack holds exactly the ancestors of the node about to be read, so its size is the
      // depth reached so far. The test comes before the read, so a tree of kMaxWireTreeDepth
      // levels passes and one level more is refused.
      if (stack.size() >= static_cast<size_t>(kMaxWireTreeDepth)) RaiseBadBlock();
      *slot = readNode(position).release();
      stack.push_back({*slot, 0});
    }
    tree = root;
    return position;
  } catch (...) {
    FreeExprTree(root);
    throw;
  }
}

namespace {

// The children are collected before the visit, so the visitor may change the node freely. A parent
// is visited before its children, and a nil tree visits nothing.
template <class F>
void ForEachNode(TOVDBExprToken* tree, F&& visit) {
  std::vector<TOVDBExprToken*> pending;
  if (tree) pending.push_back(tree);
  while (!pending.empty()) {
    TOVDBExprToken* n = pending.back();
    pending.pop_back();
    ForEachChild(*n, [&](TOVDBExprToken* c) { pending.push_back(c); });
    visit(*n);
  }
}

}  // namespace

// Changes the nodes in place, so a tree that is still needed after writing must go through
// ExprKindsFromOldNumbering before other code tests its kinds. Kinds without a case keep their
// number.
void ExprKindsToOldNumbering(TOVDBExprToken* tree) {
  ForEachNode(tree, [](TOVDBExprToken& n) {
    switch (n.Kind) {
      case EXPR_EXTENDED: n.Kind = 12; break;
      case EXPR_COLUMN: n.Kind = 4; break;
      case EXPR_CONSTANT: n.Kind = 5; break;
      case EXPR_SUPPLIED: n.Kind = 6; break;
      case EXPR_FUNCTION: n.Kind = 10; break;
      default: break;
    }
  });
}

// The inverse of ExprKindsToOldNumbering. ReadExprTree accepts both numberings and stores the kind
// as it finds it, so the caller must know that the block uses the old one and call this once after
// reading.
void ExprKindsFromOldNumbering(TOVDBExprToken* tree) {
  ForEachNode(tree, [](TOVDBExprToken& n) {
    switch (n.Kind) {
      case 12: n.Kind = EXPR_EXTENDED; break;
      case 4: n.Kind = EXPR_COLUMN; break;
      case 5: n.Kind = EXPR_CONSTANT; break;
      case 6: n.Kind = EXPR_SUPPLIED; break;
      case 10: n.Kind = EXPR_FUNCTION; break;
      default: break;
    }
  });
}

}  // namespace ov::dbengine
