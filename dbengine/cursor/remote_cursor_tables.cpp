// The remote forms of the table-level operations: creating, deleting and
// renaming a table, its header and size, and adding and deleting indexes.
// The checks that need no table run here first, so that a definition the
// server would refuse is never sent.
#include <cstring>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

namespace {

// The first server that relays the data-lost question of an index build.
constexpr int64_t kDataLostRelayVersion = 42500;

}  // namespace

void TOVDBCursor::RemoteCreateTable(const TOVDBCursorTableDefinition& d, bool overwrite) {
  RemoteCall(REQUEST_CREATETABLE, [&] {
    TOVDBRemoteRequestFrame& f = Frame();
    PutRemoteValue<int32_t>(f, remote_->Handle);
    f.PutString(tableName_);
    PutRemoteValue<uint8_t>(f, Temporary);
    PutTableSettings(d);
    PutRemoteValue<uint8_t>(f, overwrite);
    PutTableLayout(d);
  });
}

void TOVDBCursor::RemoteTableCall(uint16_t code, std::string_view newName) {
  RemoteCall(code, [&] {
    TOVDBRemoteRequestFrame& f = Frame();
    PutRemoteValue<int32_t>(f, remote_->Handle);
    f.PutString(tableName_);
    if (code == REQUEST_RENAMETABLE) f.PutString(newName);
  });
}

TOVDBDataHeader TOVDBCursor::RemoteGetDataHeader() {
  TOVDBDataHeader header{};
  RemoteCall(
      REQUEST_GETDATAHEADER,
      [&] {
        PutRemoteValue<int32_t>(Frame(), remote_->Handle);
        Frame().PutString(tableName_);
      },
      [&] {
        GetExact(&header, sizeof header);
        std::string password;
        Frame().GetString(password);  // the server keeps it
      });
  return header;
}

uint64_t TOVDBCursor::RemoteGetTableSize() {
  uint64_t size = 0;
  RemoteCall(
      REQUEST_TABLESIZE, [&] { PutRemoteValue<int32_t>(Frame(), remote_->Handle); },
      [&] { size = GetRemoteValue<uint64_t>(Frame()); });
  return size;
}

void TOVDBCursor::RemoteAddIndex(const TOVDBIndexDescriptor& d, bool primary, bool relayProgress, bool relayDataLost) {
  // Without a handler here the server's cursor decides alone, as a local
  // one does.
  const bool askLoss = relayDataLost && dataLost_ && GetServerVersion() >= kDataLostRelayVersion;
  remote_->LossRefused = false;
  RemoteCall(
      primary ? REQUEST_ADDPRIMARYINDEX : REQUEST_ADDSECONDARYINDEX,
      [&] {
        PutPositionPrefix();
        Frame().PutBuffer(&d, kFieldDescriptorSize);
        PutRemoteValue<uint8_t>(Frame(), relayProgress && progress_);
        if (GetServerVersion() >= kDataLostRelayVersion) PutRemoteValue<uint8_t>(Frame(), askLoss);
      },
      [&] {
        // The descriptions here follow the server's, which kept its old
        // ones when the build was stopped.
        TOVDBIndexFile& file = TableIndexFile();
        if (!remote_->LossRefused) {
          if (primary)
            file.AddPrimaryIndex(d);
          else
            file.AddIndex(d);
        }
        remote_->ReplyCopy.clear();
        ReadCursorState();
      });
}

void TOVDBCursor::RemoteDeleteIndex(uint16_t code, std::string_view name) {
  const int n = code == REQUEST_DELETEINDEX ? FindIndexByName(name, true) : -1;
  RemoteCall(
      code,
      [&] {
        PutPositionPrefix();
        if (code == REQUEST_DELETEINDEX) Frame().PutString(name);
      },
      [&] {
        TOVDBIndexFile& file = TableIndexFile();
        if (code == REQUEST_DELETEINDEX) {
          file.DeleteIndex(n, true);
        } else {
          for (int i = file.SecondaryIndexCount(); i >= 0; --i) file.DeleteIndex(i, true);
        }
        remote_->RangeActive = false;
        remote_->ReplyCopy.clear();
        activeIndex_ = kPrimaryIndex;
        ReadCursorState();
      });
}

}  // namespace ov::dbengine
