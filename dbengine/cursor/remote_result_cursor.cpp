// The result cursor of a remote statement: the server made and opened it,
// so its identity, table, state and columns come from the statement's
// prepare and execute replies instead of requests of its own.
#include <algorithm>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {
constexpr size_t kOriginLength = 100;
[[noreturn]] void RaiseBadReply() { GetEngineManager()->RaiseError(OVDB_UNCOMPRESS); }
}  // namespace

void TOVDBCursor::ReadRemoteDescription() {
  if (!remote_) RaiseBadReply();
  ReadCursorDescription();
}

void TOVDBCursor::OpenRemoteResult(bool describeAlways) {
  if (!remote_ || isOpen_) RaiseBadReply();
  columns_.clear();
  activeIndex_ = kNoIndexLoaded;
  JoinRemoteTable();
  isOpen_ = true;
  try {
    TOVDBRemoteTable& table = *remote_->Table;
    if (describeAlways || table.OpenCount == 1) ReadTableDescription(table);
    if (table.ReadOnly) ReadOnly = true;
    NoLocks = table.NoLocks;
    if (NoLocks) ReadOnly = true;
    ReadCursorState(-1);
    uint8_t index = 0;
    GetExact(&index, 1);
    FinishRemoteOpen(index);
  } catch (...) {
    isOpen_ = false;
    ReleaseRemoteTable();
    throw;
  }
}

void TOVDBCursor::ReadRemoteFieldDefinitions() {
  if (!remote_ || !isOpen_) RaiseBadReply();
  ReadColumnDescriptors();
  if (columns_.empty()) RaiseBadReply();
  // The server's view computes some columns into an area after the table's
  // record: the records it sends are that long.
  size_t size = recordSize_;
  for (const TOVDBFieldInfo& c : columns_) size = std::max<size_t>(size, size_t{c.Offset} + c.StoredSize + 1);
  if (size > static_cast<size_t>(kMaxRecordSize)) RaiseBadReply();
  recordSize_ = static_cast<uint16_t>(size);
  remote_->Record.assign(recordSize_, 0);
  const std::string database = database_.GetDatabaseName();
  for (TOVDBFieldInfo& c : columns_)
    if (c.OriginDatabase.empty()) c.OriginDatabase = database.substr(0, kOriginLength);
}

void TOVDBCursor::ReadRemoteState() {
  if (!remote_ || !isOpen_) RaiseBadReply();
  ReadCursorState();
}

void TOVDBCursor::SetColumnOrigins() {
  const std::string database = database_.GetDatabaseName();
  for (size_t i = 0; i < columns_.size(); ++i) {
    TOVDBFieldInfo& c = columns_[i];
    c.Origin = (tableName_ + "." + FieldName(c)).substr(0, kOriginLength);
    c.OriginFieldNumber = static_cast<uint16_t>(i + 1);
    c.OriginDatabase = database.substr(0, kOriginLength);
  }
}

void TOVDBCursor::ResetRemoteResult() {
  // The server's cursor let go of its own with the execution; no request
  // may interrupt the reply being read.
  FreeAllBlobs(true, true);
  filters_.clear();
  if (!remote_) return;
  // Records read ahead belong to the result before this execution.
  remote_->ReplyCopy.clear();
  remote_->KeptPosition = 0;
  remote_->LastRequestHeader = {};
}

}  // namespace ov::dbengine
