// The remote forms of the cursor's filters: each filter lives on both
// sides, the client's copy keeping the server's handle and the level the
// server computed, and a callback filter is judged here, record by record,
// when the server asks (callback kind 1).
//
//   720: handle (4), tree size (4), tree (block), owns expression (1),
//        RefineEarlier (1), [a 0 byte for servers before 4.11],
//        ComputeCosts (1)  ->  filter handle (4), optimisation level (1)
//   730: handle (4), RefineEarlier (1), [a 0 byte before 4.11],
//        ComputeCosts (1)  ->  filter handle (4)
//   740, 750, 760: position prefix, filter handle (4; 0 for all)
//        ->  [750 from servers of 4.06: seconds taken (8)], state
#include <exception>
#include <vector>

#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/remote_columns.h"
#include "dbengine/expr/expr_wire.h"

namespace ov::dbengine {

void TOVDBCursor::RemoteAddFilter(TOVDBFilter& filter, bool ownsExpression, bool computeCosts) {
  TOVDBRemoteRequestFrame& f = Frame();
  const int64_t server = f.ServerVersion();
  std::vector<uint8_t> block;
  if (!filter.IsCallback()) {
    TOVDBExprToken* tree = filter.Expression();
    // The old numbering only for the block: the filter keeps its own.
    const bool old = server <= kOldExprKindsVersion;
    if (old) ExprKindsToOldNumbering(tree);
    try {
      WriteExprTree(tree, block);
    } catch (...) {
      if (old) ExprKindsFromOldNumbering(tree);
      throw;
    }
    if (old) ExprKindsFromOldNumbering(tree);
  }
  const uint16_t code = filter.IsCallback() ? REQUEST_ADDCALLBACKFILTER : REQUEST_ADDEXPRFILTER;
  RemoteCall(
      code,
      [&] {
        PutRemoteValue<int32_t>(f, remote_->Handle);
        if (code == REQUEST_ADDEXPRFILTER) {
          PutRemoteValue<int32_t>(f, static_cast<int32_t>(block.size()));
          f.PutBuffer(block.data(), static_cast<uint32_t>(block.size()));
          PutRemoteValue<uint8_t>(f, ownsExpression);
        }
        PutRemoteValue<uint8_t>(f, filter.RefineEarlier());
        if (!PeerHas(server, TOVDBRemoteGate::FilterNoSpareByte)) PutRemoteValue<uint8_t>(f, 0);
        PutRemoteValue<uint8_t>(f, computeCosts);
      },
      [&] {
        filter.ServerHandle = GetRemoteValue<int32_t>(f);
        if (code == REQUEST_ADDEXPRFILTER) filter.SetOptimizeLevel(GetRemoteValue<uint8_t>(f));
      });
}

void TOVDBCursor::RemoteFilterCall(uint16_t code, int32_t serverHandle) {
  TOVDBRemoteRequestFrame& f = Frame();
  RemoteCall(
      code,
      [&] {
        PutPositionPrefix();
        PutRemoteValue<int32_t>(f, serverHandle);
      },
      [&] {
        if (code == REQUEST_ACTIVATEFILTER && PeerHas(f.ServerVersion(), TOVDBRemoteGate::FilterTime))
          filterTime_ = GetRemoteValue<double>(f);
        ReadCursorState();
      });
}

uint8_t TOVDBCursor::AnswerFilterQuestion() {
  TOVDBRemoteRequestFrame& f = Frame();
  // The record is the named cursor's, of its own size.
  std::vector<uint8_t> record(UINT16_MAX);
  const uint32_t size = f.GetBuffer(record.data(), UINT16_MAX);
  const int32_t value = GetRemoteValue<int32_t>(f);
  TOVDBCursor* target = this;
  if (PeerHas(f.ServerVersion(), TOVDBRemoteGate::CallbackCursor)) {
    const int32_t handle = GetRemoteValue<int32_t>(f);
    TOVDBDatabaseManager* database = database_.Manager();
    target = database ? dynamic_cast<TOVDBCursor*>(database->FindCursor(handle)) : nullptr;
  }
  if (!target || size != target->recordSize_) return 0;
  for (const auto& filter : target->filters_) {
    if (!filter->IsCallback()) continue;
    try {
      return filter->CallbackPasses(target->recordSize_, value, record.data()) ? 1 : 0;
    } catch (const std::exception&) {
      // The server waits for this answer: a failing judge rejects.
      return 0;
    }
  }
  return 0;
}

}  // namespace ov::dbengine
