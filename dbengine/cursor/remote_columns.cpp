/*
 * Turns a column between its in-memory form and the 768-byte image a result cursor's column list
 * carries, and moves the expression tree of a computed column behind that image. ColumnWireImage
 * and ColumnFromWireImage mirror each other over the same offsets, and so do the two expression
 * functions over a size block and a tree block. The image has no room for the tree, so a caller
 * converts the image first and then handles the expression when the column is calculated.
 */
#include "dbengine/cursor/remote_columns.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/expr/expr_token.h"
#include "dbengine/expr/expr_wire.h"

namespace ov::dbengine {
namespace {

// The places follow from the text width: 486 + 1 length byte + 100 = 587, two numbers of 2 bytes
// lead to 591, and the last text ends at 692, inside the 768 bytes.
constexpr size_t kCalculatedAt = 480;
constexpr size_t kOriginAt = 486;
constexpr size_t kOriginFieldAt = 587;
constexpr size_t kPositionAt = 589;
constexpr size_t kOriginDatabaseAt = 591;
constexpr int kQualifiedNameLength = 100;

uint8_t* At(TOVDBFieldDescriptor& d, size_t offset) { return reinterpret_cast<uint8_t*>(&d) + offset; }
const uint8_t* At(const TOVDBFieldDescriptor& d, size_t offset) {
  return reinterpret_cast<const uint8_t*>(&d) + offset;
}

[[noreturn]] void RaiseBadReply() { GetEngineManager()->RaiseError(OVDB_UNCOMPRESS); }

// The deleter frees the whole tree, so a raise in the middle of reading or writing leaks no nodes.
std::shared_ptr<TOVDBExprToken> Owned(TOVDBExprToken* tree) {
  return std::shared_ptr<TOVDBExprToken>(tree, [](TOVDBExprToken* t) { FreeExprTree(t); });
}

}  // namespace

TOVDBFieldDescriptor ColumnWireImage(const TOVDBFieldInfo& column) {
  TOVDBFieldDescriptor image = static_cast<const TOVDBFieldDescriptor&>(column);
  // Five bytes cover the flag at 480 and the expression slot at 481 to 484, which stays 0 on the
  // wire.
  std::memset(At(image, kCalculatedAt), 0, 5);
  std::memset(At(image, kOriginAt), 0, sizeof image - kOriginAt);
  *At(image, kCalculatedAt) = column.Calculated ? 1 : 0;
  SetShortText(At(image, kOriginAt), kQualifiedNameLength, column.Origin.substr(0, kQualifiedNameLength));
  std::memcpy(At(image, kOriginFieldAt), &column.OriginFieldNumber, 2);
  std::memcpy(At(image, kPositionAt), &column.Position, 2);
  SetShortText(At(image, kOriginDatabaseAt), kQualifiedNameLength,
               column.OriginDatabase.substr(0, kQualifiedNameLength));
  return image;
}

TOVDBFieldInfo ColumnFromWireImage(const TOVDBFieldDescriptor& image) {
  TOVDBFieldInfo column;
  static_cast<TOVDBFieldDescriptor&>(column) = image;
  column.Calculated = *At(image, kCalculatedAt) != 0;
  column.Origin = ShortText(At(image, kOriginAt), kQualifiedNameLength);
  std::memcpy(&column.OriginFieldNumber, At(image, kOriginFieldAt), 2);
  std::memcpy(&column.Position, At(image, kPositionAt), 2);
  column.OriginDatabase = ShortText(At(image, kOriginDatabaseAt), kQualifiedNameLength);
  // The in-memory members do not belong to the stored descriptor.
  TOVDBFieldDescriptor& stored = column;
  // The image's values now live in the members of TOVDBFieldInfo; clearing their places keeps the
  // descriptor part equal to one without wire data.
  std::memset(At(stored, kCalculatedAt), 0, 5);
  std::memset(At(stored, kOriginAt), 0, sizeof stored - kOriginAt);
  return column;
}

void WriteColumnExpression(TOVDBMessageWriter& writer, const TOVDBFieldInfo& column, int64_t clientVersion) {
  std::vector<uint8_t> block;
  int32_t size = 0;
  if (column.Expression) {
    // A copy: writing sets the nodes' offsets, and old peers number kinds
    // the old way.
    std::shared_ptr<TOVDBExprToken> copy = Owned(CopyExprTree(column.Expression.get()));
    if (clientVersion <= kOldExprKindsVersion) ExprKindsToOldNumbering(copy.get());
    size = WriteExprTree(copy.get(), block);
  }
  // A column without an expression still sends its size, 0, because the reader takes the size
  // block before it decides whether a tree follows.
  writer.PutValue<int32_t>(size);
  if (size > 0) writer.PutBuffer(block.data(), static_cast<uint32_t>(size));
}

void ReadColumnExpression(TOVDBRemoteRequestFrame& frame, TOVDBFieldInfo& column) {
  column.Expression.reset();
  const int32_t size = GetRemoteValue<int32_t>(frame);
  if (size < 0 || size > kMaxRemoteExprTreeSize) RaiseBadReply();
  if (size == 0) return;
  std::vector<uint8_t> block(static_cast<size_t>(size));
  if (frame.GetBuffer(block.data(), static_cast<uint32_t>(size)) != static_cast<uint32_t>(size)) RaiseBadReply();
  TOVDBExprToken* tree = nullptr;
  const int32_t used = ReadExprTree(block.data(), block.size(), tree);
  // Ownership is taken before the checks, so a tree that was read but does not fill its block is
  // freed when the next line raises.
  std::shared_ptr<TOVDBExprToken> owned = Owned(tree);
  if (used != size || !owned) RaiseBadReply();
  if (frame.ServerVersion() < kOldExprKindsVersion) ExprKindsFromOldNumbering(owned.get());
  column.Expression = std::move(owned);
}

}  // namespace ov::dbengine
