// The filter rows of the main port: a filter from an expression tree the
// client built (read back, then checked against the cursor's columns
// before the cursor takes it), a filter the client judges record by record
// through callback kind 1, and dropping, activating and deactivating them.
//
// A tree from the wire carries no verified types: it is checked here as a
// parsed filter text would be, so that a column compared with a value of
// another type never reaches the evaluator.
#include <memory>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/remote_columns.h"
#include "dbengine/expr/expr_visitors.h"
#include "dbengine/expr/expr_wire.h"
#include "dbengine/server/server_thread.h"

namespace ov::dbengine::server {

namespace {

struct TTreeFree {
  void operator()(TOVDBExprToken* n) const { FreeExprTree(n); }
};

}  // namespace

bool TOVDBServerThread::FilterCallback(TOVDBCursor& cursor, uint16_t recordSize, int32_t value,
                                       const uint8_t* record) {
  bool passes = false;
  // Nested requests may come while the client judges: none may free the
  // cursor being filtered.
  const auto handle = static_cast<uint32_t>(cursor.Handle());
  MarkBusy(TOVDBHandleKind::Cursor, handle);
  try {
    Callback(
        CALLBACK_FILTER,
        [&] {
          PutBuffer(record, recordSize);
          PutValue<int32_t>(value);
          if (PeerHas(clientVersion_.load(), TOVDBRemoteGate::CallbackCursor)) PutValue<int32_t>(cursor.Handle());
        },
        true, [&] { passes = GetValue<uint8_t>() != 0; });
  } catch (...) {
    UnmarkBusy(TOVDBHandleKind::Cursor, handle);
    throw;
  }
  UnmarkBusy(TOVDBHandleKind::Cursor, handle);
  return passes;
}

bool TOVDBServerThread::ExecuteFilterRequest(uint16_t code, TOVDBServerSession* session) {
  switch (code) {
    case REQUEST_ADDEXPRFILTER: {
      TOVDBCursor& cursor = CursorByHandle(session);
      const int32_t size = GetValue<int32_t>();
      if (size <= 0 || static_cast<uint64_t>(size) > request_.MaxMessageSize())
        engine_.RaiseError(OVDB_REMOTEINVREQUEST);
      std::vector<uint8_t> block(static_cast<size_t>(size));
      GetExact(block.data(), static_cast<uint32_t>(size));
      // The tree is the server's own copy whatever the client owns.
      (void)GetValue<uint8_t>();
      const bool refineEarlier = GetValue<uint8_t>() != 0;
      if (!PeerHas(clientVersion_.load(), TOVDBRemoteGate::FilterNoSpareByte)) (void)GetValue<uint8_t>();
      const bool computeCosts = GetValue<uint8_t>() != 0;
      TOVDBExprToken* read = nullptr;
      const int32_t used = ReadExprTree(block.data(), block.size(), read);
      std::unique_ptr<TOVDBExprToken, TTreeFree> tree(read);
      if (!tree || used != size) engine_.RaiseError(OVDB_UNCOMPRESS);
      if (clientVersion_.load() <= kOldExprKindsVersion) ExprKindsFromOldNumbering(tree.get());
      cursor.VerifyFilterExpression(tree.get());
      const int32_t handle =
          cursor.AddFilter(nullptr, {}, false, false, computeCosts, refineEarlier, nullptr, true, tree.release());
      SetReplyCode(0);
      BeginReply();
      PutValue<int32_t>(handle);
      PutValue<uint8_t>(cursor.GetFilterOptimizeLevel(handle));
      FinishReply();
      return true;
    }
    case REQUEST_ADDCALLBACKFILTER: {
      TOVDBCursor& cursor = CursorByHandle(session);
      const bool refineEarlier = GetValue<uint8_t>() != 0;
      if (!PeerHas(clientVersion_.load(), TOVDBRemoteGate::FilterNoSpareByte)) (void)GetValue<uint8_t>();
      const bool computeCosts = GetValue<uint8_t>() != 0;
      // The context is the connection: a reconnect binds the filter to the
      // new one (SetCallbackThread).
      const int32_t handle = cursor.AddFilter(
          this, {}, false, false, computeCosts, refineEarlier,
          [](void* thread, TOVDBCursor& c, uint16_t recordSize, int32_t value, const uint8_t* record) {
            return static_cast<TOVDBServerThread*>(thread)->FilterCallback(c, recordSize, value, record);
          });
      SetReplyCode(0);
      BeginReply();
      PutValue<int32_t>(handle);
      FinishReply();
      return true;
    }
    case REQUEST_DROPFILTER:
    case REQUEST_ACTIVATEFILTER:
    case REQUEST_DEACTIVATEFILTER: {
      TOVDBCursor& cursor = CursorByHandle(session);
      ReadPosition(cursor);
      const int32_t handle = GetValue<int32_t>();
      if (code == REQUEST_DROPFILTER)
        cursor.DropFilter(handle);
      else if (code == REQUEST_ACTIVATEFILTER)
        cursor.ActivateFilter(handle);
      else
        cursor.DeactivateFilter(handle);
      SetReplyCode(0);
      BeginReply();
      if (code == REQUEST_ACTIVATEFILTER && PeerHas(clientVersion_.load(), TOVDBRemoteGate::FilterTime))
        PutValue<double>(cursor.FilterTime());
      WriteCursorState(reply_, cursor);
      FinishReply();
      return true;
    }
    default:
      return false;
  }
}

}  // namespace ov::dbengine::server
