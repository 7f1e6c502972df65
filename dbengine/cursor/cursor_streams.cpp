// Table streams of a cursor: its current set saved into one block, and the
// records of such a block added to its table (modes 0 and 1).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_stream.h"
#include "dbengine/expr/value_conversion.h"

namespace ov::dbengine {

std::vector<uint8_t> TOVDBCursor::SaveToStream(uint8_t mode) {
  if (mode > 1) RaiseStreamError("Invalid stream mode");
  std::vector<uint8_t> block;
  TOVDBStreamWriter w(block);
  std::vector<TOVDBStreamColumn> list;
  for (const TOVDBFieldInfo& f : columns_) list.push_back({f.DataType, f.StoredSize, f.StoredScale, FieldName(f)});
  w.Header(GetEngineManager()->SignatureDigest().data(), list);

  std::vector<uint8_t> record(recordSize_, 0);
  std::vector<uint8_t> value(std::max<size_t>(recordSize_, 8), 0);
  std::vector<uint8_t> blob;
  const int32_t total = GetRecordCount();
  int32_t done = 0;
  uint16_t lastPercent = 0;
  SetToBegin();
  while (GetNextRecord(record.data()) == 0) {
    if (mode == 1) {
      TOVDBStreamRecordHeader h;
      h.SlotLink = GetSlotLink(record.data());
      h.RecordID = GetRecordID(record.data());
      GetRecordHash(record.data(), h.Hash);
      h.Status = GetRecordStatus(record.data());
      w.RecordHeader(h);
    }
    for (size_t i = 0; i < columns_.size(); ++i) {
      const TOVDBFieldInfo& f = columns_[i];
      bool isNull = true;
      ReadValue(f, record.data(), isNull, value.data());
      w.Presence(!isNull);
      if (isNull) continue;
      if (f.DataType == FIELD_BLOB) {
        const int column = static_cast<int>(i) + 1;
        const int32_t size = OpenBlob(column, record.data(), false, false, 1);
        blob.resize(static_cast<size_t>(std::max(size, 0)));
        if (size > 0) ReadBlob(column, record.data(), false, 0, size, blob.data());
        FreeBlob(column, record.data(), false);
        w.BlobSize(static_cast<int32_t>(blob.size()));
        w.Bytes(blob.data(), blob.size());
      } else {
        w.Bytes(value.data(), f.StoredSize);
      }
    }
    ++done;
    if (total > 0) {
      const auto percent = static_cast<uint16_t>(std::min<int64_t>(100, int64_t{done} * 100 / total));
      if (percent != lastPercent) DoProgress(lastPercent = percent);
    }
  }
  if (lastPercent != 100) DoProgress(100);
  return block;
}

void TOVDBCursor::RaiseStreamError(std::string_view message) const {
  TOVDBErrorContext context;
  context.TableName = GetMessageTableName();
  context.DatabaseName = database_.GetDatabaseName();
  context.Message = std::string(message);
  GetEngineManager()->RaiseError(OVDB_LOADSTREAMERROR, context);
}

void TOVDBCursor::LoadFromStream(const uint8_t* data, size_t size, uint8_t /*further*/, uint8_t mode) {
  if (size < 1 || !data) {
    DoProgress(100);
    return;
  }
  if (mode > 1) RaiseStreamError("Invalid stream mode");
  TOVDBStreamReader in(data, size);
  int64_t version = 0;
  std::vector<TOVDBStreamColumn> list;
  const std::string bad = in.Header(GetEngineManager()->SignatureDigest().data(),
                                    TOVDBEngineManager::DefaultSignatureDigest().data(), version, list);
  if (!bad.empty()) RaiseStreamError(bad);
  // The table column of each stream column, by name.
  std::vector<int> targets;
  size_t widest = kConvertBufferSize;
  for (const TOVDBStreamColumn& s : list) {
    const TOVDBFieldInfo& f = FieldDefinitionByName(s.Name);
    targets.push_back(static_cast<int>(&f - columns_.data()) + 1);
    widest = std::max<size_t>({widest, s.StoredSize, f.StoredSize});
  }
  DoProgress(0);

  const bool keptIDs = KeepRecordIDs;
  KeepRecordIDs = mode == 1;
  std::vector<uint8_t> record(recordSize_, 0);
  std::vector<uint8_t> value(widest + 8, 0);
  std::vector<uint8_t> blob;
  uint16_t lastPercent = 0;
  try {
    while (!in.AtEnd()) {
      TOVDBStreamRecordHeader h;
      if (mode == 1 && !in.RecordHeader(version, h)) RaiseStreamError("Invalid record header in stream data");
      InitRecord(record.data());
      for (size_t i = 0; i < list.size(); ++i) {
        const TOVDBStreamColumn& s = list[i];
        const int column = targets[i];
        const TOVDBFieldInfo& f = columns_[static_cast<size_t>(column - 1)];
        bool present = false;
        if (!in.Presence(present)) RaiseStreamError("Invalid NULL byte in stream data");
        if (!present) {
          WriteValue(f, record.data(), true, false, nullptr);
          continue;
        }
        if (f.DataType == FIELD_BLOB || s.Type == FIELD_BLOB) {
          // A BLOB value goes only into a BLOB column.
          if (f.DataType != FIELD_BLOB || s.Type != FIELD_BLOB) RaiseStreamError("Invalid data value in stream data");
          int32_t length = 0;
          if (!in.BlobSize(length)) RaiseStreamError("Invalid BLOB field size in stream data");
          if (length < 0 || static_cast<size_t>(length) > in.Left())
            RaiseStreamError("Invalid BLOB data value in stream data");
          blob.resize(static_cast<size_t>(length));
          in.Bytes(blob.data(), blob.size());
          OpenBlob(column, record.data(), false, false, 2);
          if (length > 0) WriteBlob(column, record.data(), false, 0, length, blob.data());
          continue;
        }
        std::fill(value.begin(), value.end(), 0);
        if (!in.Bytes(value.data(), s.StoredSize)) RaiseStreamError("Invalid data value in stream data");
        if ((s.Type != f.DataType || s.StoredSize != f.StoredSize) &&
            !ConvertFieldValue(s.Type, s.StoredSize, s.StoredScale, f.DataType, f.StoredSize, f.StoredScale,
                               value.data()))
          RaiseStreamError("Invalid data value in stream data");
        WriteValue(f, record.data(), false, false, value.data());
      }
      TOVDBAppendOptions options;
      if (mode == 1) {
        SetRecordID(h.RecordID, record.data());
        if (h.HasHash) SetRecordHash(h.Hash, record.data());
        options.ComputeHash = !h.HasHash;
        options.KeepAutoInc = true;
      }
      AppendRecord(record.data(), options);
      FreeAllBlobs(true);
      const auto percent = static_cast<uint16_t>(in.Consumed() * 100 / size);
      if (percent != lastPercent) DoProgress(lastPercent = percent);
    }
  } catch (...) {
    FreeAllBlobs(true);
    KeepRecordIDs = keptIDs;
    throw;
  }
  KeepRecordIDs = keptIDs;
  if (mode == 0) Refresh();
  if (lastPercent != 100) DoProgress(100);
}

}  // namespace ov::dbengine
