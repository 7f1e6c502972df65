// The remote forms of the table maintenance operations: alter, repair and
// verify, upgrade, empty, optimize, copy, import and export, and the table
// streams. Each asks the server to relay a callback only when a handler for
// it is installed on this cursor; the relayed callbacks are served by
// ProcessReply while the reply is awaited.
#include <cstring>
#include <stdexcept>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/text_transfer.h"

namespace ov::dbengine {

namespace {

// The first server that takes a stream mode and record-error answers.
constexpr int64_t kStreamModeVersion = 41700;
// The first server that takes the copy-records flag of a copy.
constexpr int64_t kCopyRecordsVersion = 43500;
// The first server that tells a record error's retry.
constexpr int64_t kRetryFlagVersion = 41900;

}  // namespace

// Writes the settings half of a table definition into the request being built, for both the create
// and the alter request. It has to run inside the function that fills the request, since it adds
// to the current frame. Each caller puts its own flags between this part and PutTableLayout, so
// neither half can take in a field of the other without moving the fields the server reads in
// turn.
void TOVDBCursor::PutTableSettings(const TOVDBCursorTableDefinition& d) {
  TOVDBRemoteRequestFrame& f = Frame();
  PutRemoteValue<uint32_t>(f, d.LocaleID);
  PutRemoteValue<uint16_t>(f, d.UserMajorVersion);
  PutRemoteValue<uint16_t>(f, d.UserMinorVersion);
  PutRemoteValue<uint8_t>(f, d.Encrypted);
  f.PutString(d.Password);
  f.PutString(d.Description);
  PutRemoteValue<int32_t>(f, d.IndexPageSize);
  PutRemoteValue<int32_t>(f, d.BlobBlockSize);
  PutRemoteValue<int32_t>(f, d.LastAutoIncValue);
  // A definition without stop words passes a null list, which goes out as the count -1; an empty
  // list goes out as 0, so the two stay distinct.
  PutTextIndexParams(d.StopWords ? &*d.StopWords : nullptr, d.SpaceChars, d.IncludeChars);
}

// Writes the other half of a definition: the column count and one descriptor per column, then the
// index count and the index descriptors, each in a block of the same fixed width.
void TOVDBCursor::PutTableLayout(const TOVDBCursorTableDefinition& d) {
  TOVDBRemoteRequestFrame& f = Frame();
  PutRemoteValue<uint16_t>(f, static_cast<uint16_t>(d.Columns.size()));
  for (const TOVDBFieldInfo& c : d.Columns) {
    // The stored image alone.
    const TOVDBFieldDescriptor image = static_cast<const TOVDBFieldDescriptor&>(c);
    f.PutBuffer(&image, kFieldDescriptorSize);
  }
  PutRemoteValue<uint8_t>(f, d.SecondaryIndexCount);
  // The bound is inclusive because the secondary count leaves out slot 0. With a count of 2 this
  // writes slots 0, 1 and 2, and the full-text descriptor follows from its own slot: four blocks
  // in all.
  for (int i = 0; i <= d.SecondaryIndexCount; ++i) f.PutBuffer(&d.Indexes[static_cast<size_t>(i)], kFieldDescriptorSize);
  f.PutBuffer(&d.Indexes[kTextIndex], kFieldDescriptorSize);
}

// Sends the whole new definition with the flags between its two halves. Nothing is read from the
// reply here, so the cursor's position and counts are left as they were.
void TOVDBCursor::RemoteAlterTable(const TOVDBCursorTableDefinition& d, bool suppressBackups) {
  RemoteCall(REQUEST_ALTERTABLE, [&] {
    TOVDBRemoteRequestFrame& f = Frame();
    PutRemoteValue<int32_t>(f, remote_->Handle);
    f.PutString(tableName_);
    PutTableSettings(d);
    PutRemoteValue<uint8_t>(f, suppressBackups);
    PutRemoteValue<uint8_t>(f, progress_ ? 1 : 0);
    PutRemoteValue<uint8_t>(f, dataLost_ ? 1 : 0);
    PutTableLayout(d);
  });
}

// Serves repair and verify with one request, told apart by the VerifyOnly byte. The result is the
// single byte of the reply, handed on as the server sent it.
uint8_t TOVDBCursor::RemoteRepairTable(const TRepairOptions& options) {
  uint8_t valid = 0;
  RemoteCall(
      REQUEST_REPAIRTABLE,
      [&] {
        TOVDBRemoteRequestFrame& f = Frame();
        PutRemoteValue<int32_t>(f, remote_->Handle);
        f.PutString(tableName_);
        PutRemoteValue<uint8_t>(f, options.VerifyOnly);
        PutRemoteValue<uint8_t>(f, options.SetBlockChangeNumbers);
        PutRemoteValue<uint8_t>(f, stepped_ ? 1 : 0);
        PutRemoteValue<uint8_t>(f, log_ ? 1 : 0);
        PutRemoteValue<uint8_t>(f, options.ForceIndexRebuild);
      },
      [&] { GetExact(&valid, 1); });
  return valid;
}

// Both handlers must stay installed until the call returns, because the flags are taken from them
// and the relayed callbacks run during the wait. They are removed only after a call that
// succeeded; an exception passes over the removal.
void TOVDBCursor::RemoteUpgradeTable() {
  RemoteCall(REQUEST_UPGRADETABLE, [&] {
    TOVDBRemoteRequestFrame& f = Frame();
    PutRemoteValue<int32_t>(f, remote_->Handle);
    f.PutString(tableName_);
    PutRemoteValue<uint8_t>(f, stepped_ ? 1 : 0);
    PutRemoteValue<uint8_t>(f, log_ ? 1 : 0);
  });
  // As the local upgrade does at its end.
  SetSteppedProgressCallback(nullptr, {});
  SetLogCallback(nullptr, {});
}

// Takes over the cursor state at the end of a maintenance reply. Call it last in a reply reader,
// after the operation's own values, because the state is a suffix.
void TOVDBCursor::ReadMaintainedState() {
  // Records read ahead before the operation may no longer match the table, so they are dropped
  // before the new position is read.
  remote_->ReplyCopy.clear();
  ReadCursorState();
}

void TOVDBCursor::RemoteEmptyTable() {
  RemoteCall(
      REQUEST_EMPTYTABLE, [&] { PutRemoteValue<int32_t>(Frame(), remote_->Handle); },
      [&] {
        // Cleared in the reply reader, so a request that failed leaves the range flag as it was.
        remote_->RangeActive = false;
        ReadMaintainedState();
      });
}

// Names the table and the index by text and reads no state back, unlike the operations that end in
// ReadMaintainedState.
void TOVDBCursor::RemoteOptimizeTable(std::string_view indexName, bool suppressBackups) {
  RemoteCall(REQUEST_OPTIMIZETABLE, [&] {
    TOVDBRemoteRequestFrame& f = Frame();
    PutRemoteValue<int32_t>(f, remote_->Handle);
    f.PutString(tableName_);
    f.PutString(indexName);
    PutRemoteValue<uint8_t>(f, suppressBackups);
    PutRemoteValue<uint8_t>(f, progress_ ? 1 : 0);
  });
}

void TOVDBCursor::RemoteCopyTable(std::string_view targetDatabase, std::string_view targetName, bool copyRecords,
                                  bool copyIndexes) {
  RemoteCall(
      REQUEST_COPYTABLE,
      [&] {
        TOVDBRemoteRequestFrame& f = Frame();
        PutRemoteValue<int32_t>(f, remote_->Handle);
        f.PutString(targetDatabase);
        f.PutString(targetName);
        PutRemoteValue<uint8_t>(f, copyIndexes);
        PutRemoteValue<uint8_t>(f, progress_ ? 1 : 0);
        // An older server gets a request that ends with the progress flag, and copyRecords does
        // not reach it.
        if (GetServerVersion() >= kCopyRecordsVersion) PutRemoteValue<uint8_t>(f, copyRecords);
      },
      [&] { ReadMaintainedState(); });
}

// Brings position and counts up to date from within a caller's catch block. An engine error of the
// refresh itself ends here, so the caller's bare throw still passes on the operation's first
// error.
void TOVDBCursor::RefreshAfterFailure() {
  try {
    RemoteStateCall(REQUEST_REFRESH, true);
  } catch (const EOVDBEngineError&) {
    // The operation's error is the one that counts.
  }
}

// Import and export share this request layout and differ only in the code. The column descriptors
// tell the server which columns take part, and their count goes first so that it knows how many
// blocks follow.
void TOVDBCursor::RemoteTextTransfer(uint16_t code, const TOVDBTextTransfer& t) {
  try {
    RemoteCall(
        code,
        [&] {
          TOVDBRemoteRequestFrame& f = Frame();
          PutPositionPrefix();
          f.PutString(t.FileName);
          PutRemoteValue<uint8_t>(f, static_cast<uint8_t>(t.Delimiter));
          PutRemoteValue<uint16_t>(f, static_cast<uint16_t>(t.Columns.size()));
          for (const TOVDBFieldDescriptor& c : t.Columns) f.PutBuffer(&c, kFieldDescriptorSize);
          f.PutString(t.DateFormat);
          f.PutString(t.TimeFormat);
          PutRemoteValue<uint8_t>(f, static_cast<uint8_t>(t.DecimalChar));
          PutRemoteValue<uint8_t>(f, t.WithHeaders);
          PutRemoteValue<uint8_t>(f, progress_ ? 1 : 0);
        },
        [&] { ReadMaintainedState(); });
  } catch (const EOVDBEngineError&) {
    // The rows imported before the failure stay: their counts are the
    // server's, which an error reply does not carry.
    if (code == REQUEST_IMPORTTABLE) RefreshAfterFailure();
    // The refresh has finished its own catch by now, so this rethrows the error of the transfer.
    throw;
  }
}

// Loads the cursor's table from a stream held in memory. Record errors met on the way are answered
// by AnswerRecordError while this call waits, and the two share AbortAnswered to tell a requested
// stop from a real failure.
void TOVDBCursor::RemoteLoadFromStream(const uint8_t* data, size_t size, uint8_t mode) {
  // The whole stream is one block of the request.
  if (size > kDefaultRemoteMaxMessageSize) GetEngineManager()->RaiseError(OVDB_REMOTEINVREQUEST);
  // One test governs two bytes, the mode and the record-error flag. For an older server both are
  // left out and the progress flag alone follows the stream.
  const bool moded = GetServerVersion() >= kStreamModeVersion;
  // Reset before each load: a value left from an earlier one would turn an unrelated failure into
  // a silent abort.
  remote_->AbortAnswered = false;
  try {
    RemoteCall(
        REQUEST_LOADFROMSTREAM,
        [&] {
          TOVDBRemoteRequestFrame& f = Frame();
          PutPositionPrefix();
          PutRemoteValue<int32_t>(f, static_cast<int32_t>(size));
          f.PutBuffer(data, static_cast<uint32_t>(size));
          if (moded) PutRemoteValue<uint8_t>(f, mode);
          PutRemoteValue<uint8_t>(f, progress_ ? 1 : 0);
          if (moded) PutRemoteValue<uint8_t>(f, cachedUpdateError_ ? 1 : 0);
        },
        [&] { ReadMaintainedState(); });
  } catch (const EOVDBEngineError&) {
    // Done for an abort as well as for an error, since records loaded before the stop may have
    // changed the counts.
    RefreshAfterFailure();
    // The server stopped the load as this side asked: silently, as here.
    if (remote_->AbortAnswered) throw EOVDBAbort();
    throw;
  }
}

// Returns the stream as one block. The reply holds its size, its bytes and then the cursor state,
// and is read in that order.
std::vector<uint8_t> TOVDBCursor::RemoteSaveToStream(uint8_t mode) {
  std::vector<uint8_t> block;
  RemoteCall(
      REQUEST_SAVETOSTREAM,
      [&] {
        TOVDBRemoteRequestFrame& f = Frame();
        PutPositionPrefix();
        if (GetServerVersion() >= kStreamModeVersion) PutRemoteValue<uint8_t>(f, mode);
        PutRemoteValue<uint8_t>(f, progress_ ? 1 : 0);
      },
      [&] {
        int32_t size = 0;
        GetExact(&size, 4);
        // No more than the reply holds is made.
        uint32_t limit = kDefaultRemoteMaxMessageSize;
        // The end of the received reply is the tighter bound; the general message limit serves
        // when the frame is of another kind.
        if (auto* exchange = dynamic_cast<TOVDBRemoteExchange*>(&Frame())) limit = exchange->Reply().End();
        // The sign is tested before the cast: -1 would otherwise become 4294967295. Both tests
        // come before the resize, so a wrong size allocates nothing.
        if (size < 0 || static_cast<uint32_t>(size) > limit) GetEngineManager()->RaiseError(OVDB_UNCOMPRESS);
        block.resize(static_cast<size_t>(size));
        GetExact(block.data(), static_cast<uint32_t>(size));
        ReadMaintainedState();
      });
  return block;
}

// Answers the server's question about a record that failed to load. The values are read in the
// order they were sent, even when no handler is installed; the answer is then 0.
uint8_t TOVDBCursor::AnswerRecordError() {
  TOVDBRemoteRequestFrame& f = Frame();
  std::vector<uint8_t> errorRecord(recordSize_, 0), record(recordSize_, 0);
  GetExact(errorRecord.data(), recordSize_);
  GetExact(record.data(), recordSize_);
  const int32_t physicalRecordNumber = GetRemoteValue<int32_t>(f);
  const uint8_t updateType = GetRemoteValue<uint8_t>(f);
  // The version test comes first so that the byte is read only where it was sent; reading it from
  // an older server would take the block of the first text instead.
  const bool retrying = f.ServerVersion() >= kRetryFlagVersion && GetRemoteValue<uint8_t>(f) != 0;
  TOVDBErrorContext context;
  for (std::string* text : {&context.UserName, &context.DatabaseName, &context.TableName, &context.FieldName,
                            &context.IndexName, &context.Message, &context.ProcedureName, &context.EventName})
    f.GetString(*text);
  if (PeerHas(f.ServerVersion(), TOVDBRemoteGate::ErrorPosition)) {
    context.Line = GetRemoteValue<uint32_t>(f);
    context.Column = GetRemoteValue<uint32_t>(f);
  }
  // The error information carries no code: the record failed the load.
  context.Code = OVDB_LOADSTREAMERROR;
  const EOVDBEngineError error(context);
  uint8_t action = 0;
  if (cachedUpdateError_)
    cachedUpdateError_(cachedUpdateContext_, physicalRecordNumber, recordSize_, action, retrying, updateType, error,
                       errorRecord.data(), record.data());
  // Remembered for RemoteLoadFromStream, which turns the error that ends the load into EOVDBAbort.
  if (action == 1) remote_->AbortAnswered = true;
  return action;
}

}  // namespace ov::dbengine
