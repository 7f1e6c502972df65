// The wire form of expression trees, and the kind numbering of old
// database servers.
//
// A tree travels as its nodes' records in pre-order (the node, its left
// sub-tree, its right sub-tree, then each argument's sub-tree). A record is
// nineteen items, each a 32-bit little-endian length and that many bytes:
// Text, Kind, OpCode, OptimizeLevel, Name, FieldNumber (2), DataSize (4),
// the first DataSize value bytes, IsNull, CompareLength (4), IgnoreCase,
// the reserved byte, DataType, SubType, Scale, LeftOffset, RightOffset,
// the argument count and ArgumentsOffset (4 each). The offsets only mark
// whether a sub-tree follows. Qualifier, source table, owner, positions,
// the parent link and the other annotations do not travel.
//
// A block can come from the network: the reader checks every length
// against the bytes left and against what the item allows, accepts only
// known kinds and codes, caps value sizes, argument counts and depth, and
// raises engine error 15002 (freeing what it read) on anything else. A tree
// read from a block carries no verified types: verify it before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dbengine/expr/expr_token.h"

namespace ov::dbengine {

// Fixed caps of the reader.
constexpr int32_t kMaxWireValueSize = 65536;
constexpr int32_t kMaxWireArguments = 65536;
constexpr int kMaxWireTreeDepth = 4096;
// The size of a record without Text, Name and value bytes.
constexpr int32_t kWireRecordFixedSize = 111;

// Node level: the record's size; the record written at Offset (the block
// grown as needed) giving the offset after it; the record read at Offset
// into Node (its argument list sized to the stored count, entries nil)
// giving the offset after it.
int32_t ExprRecordSize(const TOVDBExprToken& node);
int32_t WriteExprRecord(TOVDBExprToken& node, std::vector<uint8_t>& block, int32_t offset);
int32_t ReadExprRecord(TOVDBExprToken& node, const uint8_t* block, size_t size, int32_t offset);

// The block's size in bytes; 0 for a nil tree (the block untouched). The
// block holds exactly the records afterwards. Sets the nodes' offsets.
// REQUIRES: no empty argument entries.
int32_t WriteExprTree(TOVDBExprToken* tree, std::vector<uint8_t>& block);
// The number of bytes read; 0 for a nil block (Tree left as it was).
// Otherwise Tree receives a new tree that the caller owns.
int32_t ReadExprTree(const uint8_t* block, size_t size, TOVDBExprToken*& tree);

// Every node's kind to and from the numbering of servers of version 4.05
// and older (extended 4 <-> 12, column 5 <-> 4, constant 6 <-> 5,
// supplied 7 <-> 6, function 8 <-> 10); other kinds stay.
void ExprKindsToOldNumbering(TOVDBExprToken* tree);
void ExprKindsFromOldNumbering(TOVDBExprToken* tree);

}  // namespace ov::dbengine
