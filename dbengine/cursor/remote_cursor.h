// The state of a cursor whose session is remote: the server's twin cursor
// handle, the position the last reply reported, the reply kept for the
// read-ahead of single records, and the table's facts shared by the
// session's cursors on one table of one database.
//
// The wire forms shared by both sides (the position prefix and the cursor
// state suffix) are written and read here, so that the server and the
// client cannot drift apart:
//   prefix: handle (4), bookmark (bookmark size), BOF (1), EOF (1)
//   state:  record number (4), physical record number (4), record count
//           (4), physical record count (4), last auto-increment value (4),
//           last updated (8), total record count (4), bookmark, BOF, EOF
// Every value is a block of its width.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/remote/remote_message.h"
#include "dbengine/core/storage/blob_file.h"
#include "dbengine/core/storage/data_file.h"
#include "dbengine/core/storage/index_file.h"

namespace ov::dbengine {

// The cursor state suffix as values.
struct TOVDBRemoteCursorStateBlock {
  int32_t RecordNumber = 0;
  int32_t PhysicalRecordNumber = 0;
  int32_t RecordCount = 0;
  int32_t PhysicalRecordCount = 0;
  int32_t LastAutoIncValue = 0;
  double LastUpdated = 0;
  int32_t TotalRecordCount = 0;
  std::vector<uint8_t> Bookmark;
  bool BOF = true;
  bool EOF_ = true;
};

// Writes the state suffix into a message.
void WriteCursorStateBlock(TOVDBMessageWriter& writer, const TOVDBRemoteCursorStateBlock& state);

// A table as the server described it when the session's first cursor
// opened it; the later cursors of the same database share it.
struct TOVDBRemoteTable {
  TOVDBRemoteTable() : Data(nullptr), Index(nullptr), Blob(nullptr) { Index.DataFile = &Data; }
  int OpenCount = 0;
  bool ReadOnly = false;
  bool NoLocks = false;
  // The locks the server granted the session on the table; kept without a
  // request.
  std::set<int32_t> RecordLocks;
  bool TableLocked = false;
  TOVDBDataFile Data;
  TOVDBIndexFile Index;
  TOVDBBlobFile Blob;
};

// Requests that leave the cursor's last request header (and so its kept
// reply) as it is.
bool IsExemptCursorRequest(uint16_t code);

struct TOVDBRemoteCursorState {
  int32_t Handle = 0;
  std::shared_ptr<TOVDBRemoteTable> Table;
  // The table's key in the registry of shared tables.
  std::string TableKey;
  TOVDBMessageHeader LastRequestHeader{};
  std::vector<uint8_t> ReplyCopy;
  uint32_t KeptPosition = 0;
  int32_t RecordNumber = 0;
  int32_t PhysicalRecordNumber = 0;
  int32_t RemoteRecordCount = 0;
  std::vector<uint8_t> Bookmark = std::vector<uint8_t>(4, 0);
  bool BOF = true;
  bool EOF_ = true;
  std::vector<uint8_t> Record;
  int ActiveIndex = 0;
  bool RangeActive = false;
  // A data-lost question of the running request was answered "do not
  // continue": the server undid the change.
  bool LossRefused = false;
  // A record-error question of the running load was answered "abort".
  bool AbortAnswered = false;
};

}  // namespace ov::dbengine
