// Table streams of a cursor: its current set saved into one block, and the
// records of such a block added to its table (modes 0 and 1); the changed
// slots of a cached-updates copy saved, and applied to the source table
// (mode 2); and the copy itself, refreshed and freed.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_stream.h"
#include "dbengine/cursor/value_carry.h"
#include "dbengine/expr/value_conversion.h"

namespace ov::dbengine {

namespace {

constexpr uint8_t kChangesMode = 2;
constexpr uint8_t kUpdateInsert = 0;
constexpr uint8_t kUpdateModify = 1;
constexpr uint8_t kUpdateDelete = 2;

// Physical record order with the range off while a mode-2 stream is
// applied; Restore puts the order and the range back and applies the
// filters again.
class TPhysicalOrderScope {
 public:
  explicit TPhysicalOrderScope(TOVDBCursor& c)
      : c_(c),
        index_(c.ActiveIndex()),
        range_(c.Tree().Position.RangeActive),
        start_(c.Tree().Position.RangeStartKey),
        end_(c.Tree().Position.RangeEndKey) {
    if (index_ == kPhysicalOrder)
      c.ResetRange();
    else
      c.SwitchToIndexNumber(kPhysicalOrder);
  }
  void Restore() {
    if (index_ != kPhysicalOrder) c_.SwitchToIndexNumber(index_);
    if (range_)
      c_.SetRange(start_.data(), end_.data());
    else
      c_.ResetRange();
  }

 private:
  TOVDBCursor& c_;
  int index_;
  bool range_;
  std::vector<uint8_t> start_, end_;
};

}  // namespace

std::vector<uint8_t> TOVDBCursor::SaveToStream(uint8_t mode) {
  if (mode > kChangesMode) RaiseStreamError("Invalid stream mode");
  if (remote_) return RemoteSaveToStream(mode);
  std::vector<uint8_t> block;
  TOVDBStreamWriter w(block);
  std::vector<TOVDBStreamColumn> list;
  for (const TOVDBFieldInfo& f : columns_) list.push_back({f.DataType, f.StoredSize, f.StoredScale, FieldName(f)});
  w.Header(GetEngineManager()->SignatureDigest().data(), list);

  std::vector<uint8_t> record(recordSize_, 0);
  std::vector<uint8_t> value(std::max<size_t>(recordSize_, 8), 0);
  std::vector<uint8_t> blob;
  int32_t done = 0;
  uint16_t lastPercent = 0;
  auto writeRecord = [&] {
    if (mode > 0) {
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
  };
  auto progress = [&](int32_t total) {
    if (total <= 0) return;
    const auto percent = static_cast<uint16_t>(std::min<int64_t>(100, int64_t{done} * 100 / total));
    if (percent != lastPercent) DoProgress(lastPercent = percent);
  };
  if (mode == kChangesMode) {
    // Every slot of the data file, deleted ones too: read by number, so
    // that neither the order nor the range nor the filters take part.
    const int32_t total = GetPhysicalRecordCount();
    for (int32_t n = 1; n <= total; ++n) {
      InReadBracket([&] { ReadSlot(n, record.data()); });
      if (GetRecordStatus(record.data()) != 0) writeRecord();
      ++done;
      progress(total);
    }
  } else {
    const int32_t total = GetRecordCount();
    SetToBegin();
    while (GetNextRecord(record.data()) == 0) {
      writeRecord();
      ++done;
      progress(total);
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

void TOVDBCursor::ApplyCachedUpdate(uint8_t updateType, int32_t physicalRecordNumber, uint8_t* record) {
  TOVDBAppendOptions append;
  append.Reposition = false;
  if (updateType == kUpdateInsert) {
    AppendRecord(record, append);
    return;
  }
  // On that slot, whatever the record set holds; a number outside the data
  // file leaves no current record, and a freed slot fails the change.
  ReadPhysicalRecord(physicalRecordNumber);
  if (updateType == kUpdateDelete) {
    DeleteRecord(record, false);
    return;
  }
  // The edit begins from the row as the copy had it (its hash), so that a
  // change by another session since is refused (8708).
  std::vector<uint8_t> current(record, record + recordSize_);
  try {
    if (GetCurrentRecord(current.data(), true) != 0) Raise(OVDB_NOCURRREC);
    // New BLOB values go into the chains the record holds.
    for (const TOVDBFieldInfo& f : columns_) {
      if (f.DataType != FIELD_BLOB) continue;
      TOVDBBlobBuffer* b = BlobOfColumn(f, record);
      int32_t chain = 0;
      std::memcpy(&chain, current.data() + f.Offset + 1, 4);
      if (b && b->Modified && b->FirstBlock == 0 && chain > 0) b->FirstBlock = chain;
    }
    TOVDBModifyOptions modify;
    modify.Reposition = false;
    ModifyRecord(record, modify);
  } catch (...) {
    try {
      CancelRecord();
    } catch (const EOVDBEngineError&) {
      // The change's own error is the one that counts.
    }
    throw;
  }
}

void TOVDBCursor::LoadFromStream(const uint8_t* data, size_t size, uint8_t /*further*/, uint8_t mode) {
  if (remote_) return RemoteLoadFromStream(data, size, mode);
  if (size < 1 || !data) {
    DoProgress(100);
    return;
  }
  if (mode > kChangesMode) RaiseStreamError("Invalid stream mode");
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

  std::vector<uint8_t> record(recordSize_, 0);
  std::vector<uint8_t> value(widest + 8, 0);
  std::vector<uint8_t> blob;
  // The data-lost callback's answers so far.
  bool continueOn = true, stopAsking = false;
  // The columns of one record into Record; Keep false checks and skips them.
  auto readColumns = [&](bool keep) {
    for (size_t i = 0; i < list.size(); ++i) {
      const TOVDBStreamColumn& s = list[i];
      const int column = targets[i];
      const TOVDBFieldInfo& f = columns_[static_cast<size_t>(column - 1)];
      bool present = false;
      if (!in.Presence(present)) RaiseStreamError("Invalid NULL byte in stream data");
      if (!present) {
        if (keep) WriteValue(f, record.data(), true, false, nullptr);
        continue;
      }
      if (f.DataType == FIELD_BLOB || s.Type == FIELD_BLOB) {
        // A BLOB value goes only into a BLOB column.
        if (f.DataType != FIELD_BLOB || s.Type != FIELD_BLOB) RaiseStreamError("Invalid data value in stream data");
        int32_t length = 0;
        if (!in.BlobSize(length)) RaiseStreamError("Invalid BLOB field size in stream data");
        if (length < 0 || static_cast<size_t>(length) > in.Left())
          RaiseStreamError("Invalid BLOB data value in stream data");
        if (!keep) {
          in.Bytes(nullptr, static_cast<size_t>(length));
          continue;
        }
        blob.resize(static_cast<size_t>(length));
        in.Bytes(blob.data(), blob.size());
        OpenBlob(column, record.data(), false, false, 2);
        if (length > 0) WriteBlob(column, record.data(), false, 0, length, blob.data());
        continue;
      }
      std::fill(value.begin(), value.end(), 0);
      if (!in.Bytes(value.data(), s.StoredSize)) RaiseStreamError("Invalid data value in stream data");
      if (!keep) continue;
      if (s.Type != f.DataType || s.StoredSize != f.StoredSize) {
        const TCarry carry =
            CarryFieldValue(s.Type, s.StoredSize, s.StoredScale, f.DataType, f.StoredSize, f.StoredScale, value.data());
        if (carry == TCarry::Failed) RaiseStreamError("Invalid data value in stream data");
        if (carry == TCarry::Narrowed) {
          // A value that would arrive changed is lost: the column stays null.
          if (!stopAsking) {
            continueOn = true;
            DoDataLost(dlFieldConversion, FieldName(f), continueOn, stopAsking);
          }
          if (!continueOn) RaiseStreamError("Invalid data value in stream data");
          WriteValue(f, record.data(), true, false, nullptr);
          continue;
        }
      }
      WriteValue(f, record.data(), false, false, value.data());
    }
  };
  // The identity of the header into Record.
  auto setIdentity = [&](const TOVDBStreamRecordHeader& h) {
    SetRecordID(h.RecordID, record.data());
    if (h.HasHash) {
      SetRecordHash(h.Hash, record.data());
    } else {
      uint8_t digest[16];
      ComputeRecordHash(record.data(), digest);
      SetRecordHash(digest, record.data());
    }
  };

  const bool keptIDs = KeepRecordIDs;
  KeepRecordIDs = mode == 1;
  std::unique_ptr<TPhysicalOrderScope> order;
  uint16_t lastPercent = 0;
  try {
    if (mode == kChangesMode) order = std::make_unique<TPhysicalOrderScope>(*this);
    // Records of no columns and no header take no bytes: the rest of such a
    // stream would append empty records without end.
    if (mode == 0 && list.empty() && !in.AtEnd()) RaiseStreamError("Invalid data value in stream data");
    while (!in.AtEnd()) {
      TOVDBStreamRecordHeader h;
      if (mode > 0 && !in.RecordHeader(version, h)) RaiseStreamError("Invalid record header in stream data");
      const bool deleted = h.Status == kRecordDeleted;
      if (mode == kChangesMode && h.SlotLink == 0 && deleted) {
        // Inserted and deleted again in the copy.
        readColumns(false);
      } else if (mode == kChangesMode) {
        InitRecord(record.data());
        readColumns(true);
        setIdentity(h);
        const uint8_t type = h.SlotLink == 0 ? kUpdateInsert : deleted ? kUpdateDelete : kUpdateModify;
        for (bool retrying = false;;) {
          try {
            ApplyCachedUpdate(type, h.SlotLink, record.data());
            break;
          } catch (const EOVDBAbort&) {
            throw;
          } catch (const std::exception& e) {
            std::vector<uint8_t> current(CurrentRecord(), CurrentRecord() + recordSize_);
            uint8_t* errorRecord = type == kUpdateInsert ? record.data() : current.data();
            uint8_t action = daFail;
            DoCachedUpdateError(h.SlotLink, record.data(), action, retrying, type, e, errorRecord);
            if (action == daFail) throw;
            if (action == daAbort) throw EOVDBAbort();
            if (action != daRetry) break;
            retrying = true;
          }
        }
      } else {
        InitRecord(record.data());
        readColumns(true);
        TOVDBAppendOptions options;
        if (mode == 1) {
          // The slot link carries the record's number in the table it came
          // from (what a cached-updates copy reports its changes by).
          SetSlotLink(h.SlotLink, record.data());
          SetRecordID(h.RecordID, record.data());
          if (h.HasHash) SetRecordHash(h.Hash, record.data());
          options.ComputeHash = !h.HasHash;
          options.KeepAutoInc = true;
          options.KeepLink = true;
          // No reads between the appends: a read would stamp the link.
          options.Reposition = false;
        }
        AppendRecord(record.data(), options);
      }
      FreeAllBlobs(true);
      const auto percent = static_cast<uint16_t>(in.Consumed() * 100 / size);
      if (percent != lastPercent) DoProgress(lastPercent = percent);
    }
  } catch (...) {
    FreeAllBlobs(true);
    KeepRecordIDs = keptIDs;
    try {
      if (order) order->Restore();
      if (mode == 1) Resynchronize();
    } catch (const EOVDBEngineError&) {
      // The load's own error is the one that counts.
    }
    throw;
  }
  KeepRecordIDs = keptIDs;
  if (order) order->Restore();
  // Mode 1 appended without repositioning: its records enter the set here.
  if (mode == 1)
    Resynchronize();
  else
    Refresh();
  if (lastPercent != 100) DoProgress(100);
}

// ---- Cached-updates copy ----

void TOVDBCursor::SetCachedCopy(TOVDBSessionManager* session, TOVDBDatabaseManager* database, TOVDBCursor* copy) {
  FreeCachedCopy();
  cachedSession_ = session;
  cachedDatabase_ = database;
  cachedCopy_ = copy;
}

void TOVDBCursor::RefreshCachedCopy() {
  if (!cachedCopy_) return;
  TOVDBCursor& copy = *cachedCopy_;
  const std::vector<uint8_t> block = SaveToStream(1);
  // The loaded records get status 0; their links keep this table's slots.
  copy.NoFreeChain = false;
  copy.keepSlotLinks_ = true;
  auto end = [&] {
    copy.NoFreeChain = true;
    copy.keepSlotLinks_ = false;
  };
  try {
    copy.EmptyTable();
    copy.LoadFromStream(block.data(), block.size(), 0, 1);
    copy.SetLastAutoIncValue(GetLastAutoIncValue());
  } catch (...) {
    end();
    throw;
  }
  end();
  copy.Resynchronize();
}

void TOVDBCursor::SetCachedUpdateErrorCallback(void* context, TOVDBCachedUpdateErrorCallback callback) {
  cachedUpdateContext_ = context;
  cachedUpdateError_ = std::move(callback);
}

void TOVDBCursor::DoCachedUpdateError(int32_t physicalRecordNumber, uint8_t* record, uint8_t& action,
                                      bool retrying, uint8_t updateType, const std::exception& error,
                                      uint8_t* errorRecord) {
  if (!cachedUpdateError_) return;
  cachedUpdateError_(cachedUpdateContext_, physicalRecordNumber, recordSize_, action, retrying, updateType, error,
                     errorRecord, record);
  if (GetBlobFieldCount() > 0 && errorRecord && errorRecord != record) ReleaseBlobHandles(errorRecord, false);
}

void TOVDBCursor::FreeCachedCopy() {
  TOVDBCursor* copy = cachedCopy_;
  TOVDBDatabaseManager* database = cachedDatabase_;
  TOVDBSessionManager* session = cachedSession_;
  cachedCopy_ = nullptr;
  cachedDatabase_ = nullptr;
  cachedSession_ = nullptr;
  delete copy;
  if (session && database) session->CloseDatabase(database, false);
  if (session) GetEngineManager()->RemoveSession(session);
}

}  // namespace ov::dbengine
