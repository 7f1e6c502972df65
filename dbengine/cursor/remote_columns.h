// A column as it travels in the column definitions of a result cursor: the
// 768-byte descriptor with the members a descriptor has only in memory at
// their places, and the expression tree of a computed column.
//
//   480 calculated flag (1)     486 origin text (length byte + 100)
//   481 expression (4, always 0) 587 origin column number (2)
//                                589 position (2)
//                                591 origin database (length byte + 100)
//
// The expression follows the descriptor of a computed column as its size
// (4) and, when that is above 0, a block with its tree in the wire form.
#pragma once

#include <cstdint>

#include "dbengine/core/remote/remote_message.h"
#include "dbengine/core/storage/data_file.h"

namespace ov::dbengine {

class TOVDBRemoteRequestFrame;

// Peers up to this version number expression nodes the old way.
inline constexpr int64_t kOldExprKindsVersion = 40500;
// The largest expression tree block a reply may announce.
inline constexpr int32_t kMaxRemoteExprTreeSize = 1 << 24;

TOVDBFieldDescriptor ColumnWireImage(const TOVDBFieldInfo& column);
// The column of an image; the expression stays empty.
TOVDBFieldInfo ColumnFromWireImage(const TOVDBFieldDescriptor& image);

// The size block and the tree block of a computed column; the tree in the
// old numbering for a client of kOldExprKindsVersion or older.
void WriteColumnExpression(TOVDBMessageWriter& writer, const TOVDBFieldInfo& column, int64_t clientVersion);
// Reads them into Column.Expression: 15002 for a size out of range or a
// tree that does not fill its block exactly. A server older than
// kOldExprKindsVersion numbers the nodes the old way.
void ReadColumnExpression(TOVDBRemoteRequestFrame& frame, TOVDBFieldInfo& column);

}  // namespace ov::dbengine
