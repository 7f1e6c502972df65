// Repair and verify of a whole table: headers, records, BLOB chains and the
// free blocks, index keys and trees, full-text keys, counters. Every finding
// is a log line and makes the result 0; repair mode also fixes it, through
// the caches, flushed at the end.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dbengine/core/base/sparse_bitmap.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/text_index_words.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/core/text/key_encoding.h"
#include "dbengine/cursor/cursor.h"
#include "platform/format.h"

namespace ov::dbengine {

namespace {

// The top of the int32 range. Record counters wrap from this value to 1, so the checks at the end
// of a run treat a counter standing on it as invalid even when no record has a higher ID.
constexpr int32_t kMaxID = 2147483647;

// Copies the bytes instead of casting the pointer, because a column's value starts one byte after
// its null flag and so may lie at an unaligned address.
int32_t Int32At(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void PutInt32At(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

std::string Now() { return ov::platform::FormatDateTime("c", ov::platform::Now()); }

// The common tail of the record messages: Of(5, 12) gives "5 (logical record ID of 12)".
std::string Of(int32_t n, int32_t id) {
  return std::to_string(n) + " (logical record ID of " + std::to_string(id) + ")";
}

}  // namespace

// The state of one run, held on the stack of RepairTable and reached by VerifyBlobChain through
// repairRun_. Result starts at 1 and is only ever lowered to 0. Once the headers are read,
// IndexesValid only goes from true to false, and a false value makes the remaining key checks skip
// their work.
struct TOVDBCursor::TRepairRun {
  TRepairOptions Options;
  bool Repair = false;
  bool Force = false;
  uint8_t Result = 1;
  bool IndexesValid = true;
  // The RecordIDs met so far, those of deleted slots included, so that a second record with the
  // same ID is noticed.
  TOVDBSparseBitmap IDs;
  // The BLOB blocks claimed by a record's chain. It shows when two references lead to the same
  // block, and afterwards which blocks belong to nobody.
  TOVDBSparseBitmap Blocks;
  int32_t HighestID = 0;
  // The record counter as found at the start. Repair leaves it at that value; verify moves it on
  // in memory for each invalid ID, since it may not touch the real counter.
  int32_t NextID = 0;
  int32_t HighestAutoInc = 0;
  // Live records counted by the walk, lowered again when a rebuild deletes one; the header's
  // record count is compared with it.
  int32_t Live = 0;
  // By physical record number: the RecordID of a live record, else 0.
  std::vector<int32_t> LiveIDs;
  uint16_t LastStep = 0;
  // The record in hand (message texts).
  int32_t Number = 0;
  int32_t ID = 0;
};

// Needs exclusive use, and write access unless only verifying. The order matters: headers first,
// as they give the record layout; then records, which collect the IDs, claimed blocks and live
// numbers; then free blocks and indexes, which rely on those; the counters last, because a rebuild
// can still delete records. Returns 1 when nothing was found and 0 otherwise, also when every
// finding was fixed.
uint8_t TOVDBCursor::RepairTable(const TRepairOptions& options) {
  CommitBeforeMaintenance();
  CheckClosed();
  CheckExclusive();
  if (!options.VerifyOnly) CheckWritable();
  if (remote_) return RemoteRepairTable(options);
  TRepairRun run;
  run.Options = options;
  run.Repair = !options.VerifyOnly;
  const bool v = options.VerifyOnly;
  const std::string name = GetMessageTableName();
  // The flag is raised for this one Open and put back on both the normal and the failing path, so
  // later opens of the cursor act as before.
  const bool wasRepairOpen = RepairOpen;
  RepairOpen = true;
  try {
    Open();
  } catch (...) {
    RepairOpen = wasRepairOpen;
    throw;
  }
  RepairOpen = wasRepairOpen;
  repairRun_ = &run;
  // The run is a local object, so the pointer to it is cleared before Close, which may throw.
  auto finish = [&] {
    repairRun_ = nullptr;
    if (isOpen_) Close(false);
  };
  try {
    TOVDBTableManager& table = Table();
    TOVDBDataFile& data = Data();
    DoLog((v ? "Verification of table " : "Repair of table ") + name + " started at " + Now());
    const std::string headers = v ? "Verifying headers" : "Repairing headers";
    DoSteppedProgress(headers, 0);
    const TOVDBVerifyResult files = table.VerifyFiles(this, run.Repair);
    if (!files.Data || !files.Index || !files.Blob) run.Result = 0;
    if (table.IndexRebuilt()) {
      // The open made the file anew: what it defined is not known.
      DoLog("Missing or unreadable index file rebuilt, its index definitions are lost");
      run.Result = 0;
    }
    if (run.Repair && !files.Data) {
      // The repaired header may lay the columns out anew: the records are
      // read and fixed as they now stand.
      fieldCount_ = static_cast<uint16_t>(table.FieldCount());
      recordSize_ = static_cast<uint16_t>(table.RecordSize());
      LoadColumnDescriptors();
      for (auto& r : records_) r->SetDataSize(recordSize_);
    }
    // A bad index file header already settles the matter: the key and tree checks are skipped and
    // the indexes go straight to the rebuild.
    run.IndexesValid = files.Index;
    if (data.LocaleID() != locale_) {
      // A locale set back to the default orders the keys anew.
      locale_ = data.LocaleID();
      run.IndexesValid = false;
    }
    try {
      // Clearing the flag makes the parameters be read from the file again. If that fails, repair
      // falls back to the defaults, and the indexes count as invalid because the word keys depend
      // on these parameters.
      textParamsLoaded_ = false;
      LoadTextIndexParams();
    } catch (const EOVDBEngineError&) {
      if (v) {
        DoLog("Invalid or corrupt text indexing parameters in index");
      } else {
        DoLog("Invalid or corrupt text indexing parameters in index, error fixed");
        TOVDBLocaleStringList stop;
        TOVDBCharSet space{}, include{};
        GetDefaultTextIndexParams(stop, space, include);
        stop.SetLocale(locale_);
        SetTextIndexParams(&stop, space, include);
      }
      run.IndexesValid = false;
      run.Result = 0;
    }
    DoSteppedProgress(headers, 100);

    SwitchToIndexNumber(kPhysicalOrder);
    run.IDs.Clear();
    run.Blocks.Clear();
    // Verify rebuilds nothing, so forcing means nothing there.
    run.Force = run.Repair && (options.ForceIndexRebuild || options.RecoverDeleted);
    // Read before the record walk, which may draw new IDs and so move the counter. A counter that
    // stood at its maximum would have wrapped by the end and look harmless.
    run.NextID = data.LastRecordID();
    // The free chain is laid again from the deleted slots found.
    if (run.Repair && !NoFreeChain) data.SetNextFreeRecord(0);
    const int32_t count = GetPhysicalRecordCount();
    run.IDs.Size = kMaxID;
    run.Blocks.Size = std::max(GetBlobBlockCount(), 0) + 1;
    // One entry more than there are slots, since records are numbered from 1; entry 0 stays 0 and
    // so never names a live record.
    run.LiveIDs.assign(static_cast<size_t>(std::max(count, 0)) + 1, 0);
    const std::string recordStep =
        v ? "Verifying record, index, and BLOB data" : "Repairing record, index, and BLOB data";
    run.LastStep = 0;
    for (int32_t n = 1; n <= count; ++n) {
      RepairRecord(run, n);
      // The product is taken in 64 bits: with 30000000 records, n * 100 reaches 3000000000, which
      // an int32 cannot hold.
      const uint16_t percent = static_cast<uint16_t>(static_cast<int64_t>(n) * 100 / count);
      if (percent != run.LastStep) {
        DoSteppedProgress(recordStep, percent);
        run.LastStep = percent;
      }
    }
    // A table without records never enters the loop, so its step is brought to 100 here.
    if (run.LastStep != 100) DoSteppedProgress(recordStep, 100);
    // Has to follow the whole record walk: a block counts as lost only when no record, live or
    // deleted, has claimed it.
    RepairFreeBlobBlocks(run);

    // Runs only when each live record's keys were found, as a single miss already calls for a full
    // rebuild. Without live records the trees are not walked here.
    if (!run.Force && run.IndexesValid && run.Live > 0) RepairCheckIndexTrees(run);
    // A word key of a record deleted or reused, which the record walk cannot
    // see, also when no record is live.
    if (!run.Force && run.IndexesValid && !RepairCheckWordKeys(run)) run.IndexesValid = false;
    // A rebuild that was asked for is not a finding: with Force set, Result stays as it was.
    // Recovering deleted records forces one too, because the revived rows need keys again.
    if (run.Force || !run.IndexesValid) {
      if (v) {
        DoLog("Indexes do not match record data and are invalid");
      } else {
        if (!run.Force) DoLog("Indexes do not match record data and are invalid, starting to fix indexes");
        RepairRebuildIndexes(run, run.Force);
        if (!run.Force) DoLog("Invalid indexes fixed");
      }
      if (!run.Force) run.Result = 0;
    }

    if (v) {
      // Each invalid ID moved NextID and took its value, so such a record does not cause a second
      // finding here. With a counter of 10 and one bad ID, NextID is 11 and so is that record's
      // ID, and 11 < 11 is false.
      if (run.NextID < run.HighestID || run.NextID == kMaxID) {
        DoLog("Invalid next available record ID of " + std::to_string(run.NextID));
        run.Result = 0;
      }
    } else if (data.LastRecordID() < run.HighestID || run.NextID == kMaxID || data.LastRecordID() == kMaxID) {
      // Repair tests the real counter, which NewRecordID may have moved, and also NextID, which
      // still tells that the counter stood at its maximum before the walk.
      DoLog("Invalid next available record ID of " + std::to_string(data.LastRecordID()) + ", error fixed");
      data.SetLastRecordID(run.HighestID);
      run.Result = 0;
    }
    const int32_t lastAuto = data.Header().LastAutoIncValue;
    // A counter above the highest value found is accepted, since rows that held higher values may
    // have been deleted. Only one that is too low or at its maximum is reported.
    if (lastAuto < run.HighestAutoInc || lastAuto == kMaxID) {
      if (v) {
        DoLog("Invalid next available auto-increment value of " + std::to_string(lastAuto));
      } else {
        DoLog("Invalid next available auto-increment value of " + std::to_string(lastAuto) + ", error fixed");
        SetLastAutoIncValue(run.HighestAutoInc);
      }
      run.Result = 0;
    }
    if (data.RecordCount() != run.Live) {
      if (options.RecoverDeleted) {
        DoLog("Record count adjusted to reflect undeleted records");
        if (run.Repair) data.SetRecordCount(run.Live);
      } else if (v) {
        DoLog("Invalid total record count of " + std::to_string(data.RecordCount()));
      } else {
        DoLog("Invalid total record count of " + std::to_string(data.RecordCount()) + ", error fixed");
        data.SetRecordCount(run.Live);
      }
      run.Result = 0;
    }
    if (run.Repair) {
      // The parameters must be saved and the headers marked before the flush, or they would not be
      // part of what it writes.
      if (textParamsChanged_) SaveTextIndexParams();
      table.MarkHeadersDirty(true, true, table.HasBlobFields());
      table.FlushBuffers({.ForceData = true, .OSFlush = true, .ForceBlob = table.HasBlobFields(), .ForceIndex = true});
    } else {
      // Verify changes nothing: what the checks touched in memory goes.
      textParamsChanged_ = false;
      table.DropBuffers(true, true, true);
    }
    DoLog((v ? "Verification of table " : "Repair of table ") + name + " completed at " + Now());
  } catch (...) {
    try {
      finish();
    } catch (const EOVDBEngineError&) {
      // The run's error is the one that counts.
    }
    throw;
  }
  finish();
  return run.Result;
}

// Checks one slot in a fixed order: its ID, its status, then for a live row the hash, keys,
// auto-increment values, BLOB chains and words. An engine error ends the checks of this record
// only; it is logged, lowers Result, and the walk goes on with the next slot.
void TOVDBCursor::RepairRecord(TRepairRun& run, int32_t n) {
  const bool v = !run.Repair;
  TOVDBBuffer* slot = nullptr;
  run.Number = n;
  run.ID = 0;
  try {
    // The stamp argument is false, so the slot link is seen as it is stored and not overwritten
    // with the slot's own number.
    if (!GetRecordSlot(n, true, false, slot, kDirectionForward) || !slot) return;
  } catch (const EOVDBEngineError& e) {
    DoLog("Unexpected error '" + std::string(e.what()) + "'" + (v ? " during verification" : " during repair") +
          " for physical record # " + Of(n, 0) + ", " +
          (v ? "continuing with verification" : "continuing with repair"));
    run.Result = 0;
    return;
  }
  uint8_t* record = slot->Data();
  bool write = false;
  const int32_t size = std::min<int32_t>(slot->DataSize(), recordSize_);
  try {
    // A slot too short for the system part has no fields to check; the error is caught below and
    // logged for this record.
    if (size < kRecordFieldsOffset) Raise(OVDB_HEADERCORRUPT);
    int32_t id = GetRecordID(record);
    run.ID = id;
    // The first record met with an ID keeps it. If records 3 and 8 both carry ID 40, record 3
    // stays as it is and record 8 gets a new one.
    if (id <= 0 || run.IDs.IsSet(id)) {
      if (v) {
        DoLog("Record ID " + std::to_string(id) + " for physical record # " + std::to_string(n) + " is invalid");
        // Verify takes its replacement from the run's own counter, with the same wrap from the
        // maximum to 1, and leaves the record unchanged.
        run.NextID = run.NextID >= kMaxID ? 1 : run.NextID + 1;
        id = run.NextID;
      } else {
        DoLog("Record ID " + std::to_string(id) + " for physical record # " + std::to_string(n) +
              " is invalid, error fixed");
        id = NewRecordID();
        // The new ID may itself be taken when the counter is too low. With a counter of 20, ID 21
        // already seen and 50 as the highest so far, the counter is set to 50 and the ID is drawn
        // again. A later record that already has that ID is then renumbered in its turn.
        if (id <= 0 || run.IDs.IsSet(id)) {
          // The counter is damaged too: the new ID goes above the highest seen.
          Data().SetLastRecordID(std::max(run.HighestID, 0));
          id = NewRecordID();
        }
        SetRecordID(id, record);
        write = true;
      }
      run.Result = 0;
    }
    run.ID = id;
    if (id > 0) run.IDs.Include(id);
    run.HighestID = std::max(run.HighestID, id);
    // Comes before the branch on the status below, so that a revived record passes through all the
    // checks of a live one.
    if (run.Repair && run.Options.RecoverDeleted && record[kRecordStatus] == kRecordDeleted) {
      record[kRecordStatus] = 0;
      write = true;
    }
    // Only status 1 is a deleted record; 0 and the maintenance mark 3 are
    // live rows, and any other byte is damage that leaves the row live.
    if (const uint8_t status = record[kRecordStatus];
        status != 0 && status != kRecordDeleted && status != kRecordMaintenance) {
      DoLog("Invalid record status " + std::to_string(status) + " for physical record # " + Of(n, id) +
            (v ? "" : ", error fixed"));
      if (run.Repair) {
        record[kRecordStatus] = 0;
        write = true;
      }
      run.Result = 0;
    }
    if (record[kRecordStatus] == kRecordDeleted) {
      // Puts the slot into the free chain that RepairTable emptied before the walk. With
      // NoFreeChain set, neither the emptying nor this linking takes place.
      if (run.Repair && !NoFreeChain) {
        FreeRecordSlot(*slot);
        write = false;
      }
      // The chains of a deleted record are claimed as well; otherwise the free block pass would
      // count their blocks as lost.
      if (GetBlobFieldCount() > 0) RepairBlobColumns(run, n, record, write);
    } else {
      uint8_t digest[16];
      ComputeRecordHash(record, digest);
      if (std::memcmp(digest, record + kRecordHashOffset, 16) != 0) {
        DoLog("Checksum for physical record # " + Of(n, id) + " is invalid and " +
              "the data is most likely corrupted" + (v ? "" : ", error fixed"));
        if (run.Repair) {
          // Only the hash is made to fit the data as it now stands. The column values are not
          // restored.
          SetRecordHash(digest, record);
          write = true;
        }
        run.Result = 0;
      }
      ++run.Live;
      if (static_cast<size_t>(n) < run.LiveIDs.size()) run.LiveIDs[static_cast<size_t>(n)] = id;
      if (!run.Force && run.IndexesValid) {
        try {
          // Keys are built from a zero-filled copy of full width that carries the ID settled
          // above. In verify the stored record still has its bad ID, so only the copy shows the
          // replacement.
          std::vector<uint8_t> work(record, record + size);
          work.resize(recordSize_, 0);
          SetRecordID(id, work.data());
          std::vector<uint8_t> key(kKeyBufferSize, 0);
          // Index 0 is included, hence the <=. The first key that is missing ends the loop, since
          // a rebuild covers all indexes anyway.
          for (int i = 0; i <= GetSecondaryIndexCount() && run.IndexesValid; ++i) {
            SelectIndex(i);
            BuildKey(work.data(), key.data());
            if (!tree_->KeyPointsToRecord(key.data(), n)) run.IndexesValid = false;
          }
        } catch (const EOVDBEngineError&) {
          run.IndexesValid = false;
        }
      }
      if (hasAutoInc_) {
        for (const TOVDBFieldInfo& f : columns_) {
          if (f.Calculated || f.DataType != FIELD_INTEGER || f.SubType != SUBTYPE_AUTOINC) continue;
          // Skips a NULL value and a column whose null byte and 4 value bytes do not fit in the
          // stored record.
          if (f.Offset + 5 > size || record[f.Offset] == 0) continue;
          const int32_t value = Int32At(record + f.Offset + 1);
          if (value != 0) run.HighestAutoInc = std::max(run.HighestAutoInc, value);
        }
      }
      // Goes before the word check, because memo texts are read through these chains and repair
      // may just have cut or mended them.
      if (GetBlobFieldCount() > 0) RepairBlobColumns(run, n, record, write);
      if (!run.Force && run.IndexesValid) {
        try {
          if (!CheckRecordWords(record, n)) run.IndexesValid = false;
        } catch (const EOVDBEngineError&) {
          run.IndexesValid = false;
        }
      }
    }
  } catch (const EOVDBEngineError& e) {
    DoLog("Unexpected error '" + std::string(e.what()) + "'" + (v ? " during verification" : " during repair") +
          " for physical record # " + Of(n, run.ID) + ", " +
          (v ? "continuing with verification" : "continuing with repair"));
    run.Result = 0;
  }
  if (write && run.Repair) slot->Modified = true;
  ReleaseRecordSlot(slot);
}

// Keeps the rule that a reference without a first block is NULL. A reference takes 9 bytes: null
// flag, first block, change number. With 100 blocks in the file, a first block of 250 is reported,
// and repair sets it to 0 and the flag to NULL; a first block of 0 under a flag that says "value"
// ends the same way.
void TOVDBCursor::RepairBlobColumns(TRepairRun& run, int32_t n, uint8_t* record, bool& write) {
  const bool v = !run.Repair;
  const int32_t blocks = GetBlobBlockCount();
  for (const TOVDBFieldInfo& f : columns_) {
    if (f.Calculated || f.DataType != FIELD_BLOB) continue;
    if (f.Offset + 9 > recordSize_) continue;
    int32_t first = Int32At(record + f.Offset + 1);
    const bool isNull = record[f.Offset] == 0;
    const int32_t change = Int32At(record + f.Offset + 5);
    auto offsetFinding = [&] {
      if (v)
        DoLog("Invalid BLOB offset into BLOB file for physical record # " + Of(n, run.ID));
      else
        DoLog("Invalid BLOB offset into BLOB file for physical record # " + std::to_string(n) +
              "(logical record ID of " + std::to_string(run.ID) + "), " + "error fixed");
      run.Result = 0;
    };
    if (first > blocks || first < 0) {
      offsetFinding();
      first = 0;
    } else if (first != 0) {
      if (!VerifyBlobChain(v, first, run.Options.SetBlockChangeNumbers, run.ID, n, change)) run.Result = 0;
    } else if (!isNull) {
      offsetFinding();
    }
    if (run.Repair) {
      // Compared before the new values are stored, because afterwards the old reference is gone.
      // VerifyBlobChain may have set first to 0.
      if (Int32At(record + f.Offset + 1) != first || (first == 0 && !isNull)) write = true;
      PutInt32At(record + f.Offset + 1, first);
      if (first == 0) record[f.Offset] = 0;
    }
  }
}

// Walks a chain from its first block, checking back links, used bytes and total size. In repair,
// firstBlock becomes 0 when the reference itself cannot stand, and the caller must store that. The
// first block stays held for the whole walk, since its size may be set at the end. A result of
// false does not mean the chain was dropped: damage inside it is mended in place.
bool TOVDBCursor::VerifyBlobChain(bool verifyOnly, int32_t& firstBlock, bool setBlockChangeNumbers, int32_t recordID,
                                  int32_t recordNumber, int32_t changeNumber) {
  if (firstBlock == 0) return true;
  // Null when no table run is active; blocks claimed by other records are then unknown, and only a
  // chain that runs into itself is noticed.
  TRepairRun* run = repairRun_;
  const bool r = !verifyOnly;
  const std::string tail = verifyOnly ? Of(recordNumber, recordID) : Of(recordNumber, recordID) + ", error fixed";
  auto log = [&](const char* text) { DoLog(std::string(text) + tail); };
  const int32_t blocks = GetBlobBlockCount();
  const int32_t usable = GetUsableBlobBlockSize();
  if (firstBlock < 1 || firstBlock > blocks) {
    log("Invalid BLOB offset in BLOB file for physical record # ");
    if (r) firstBlock = 0;
    return false;
  }
  // A block whose image cannot be loaded (more bytes used than a block
  // holds) ends the chain as a pointer outside the file does. Reading ahead
  // may meet a damaged neighbour: the block is then read alone.
  enum class TFetch { Read, Changed, Damaged };
  auto fetch = [&](int32_t number, bool ahead, int32_t wanted, TOVDBBlock*& block) {
    // The second round happens only after a failed read ahead. Errors other than a corrupt block
    // are passed on to the caller.
    for (bool alone : {false, true}) {
      if (alone && !ahead) break;
      try {
        return GetBlobBlock(number, ahead && !alone, block, wanted) && block ? TFetch::Read : TFetch::Changed;
      } catch (const EOVDBEngineError& e) {
        if (e.Code() != OVDB_MEMOCORRUPT) throw;
      }
    }
    block = nullptr;
    return TFetch::Damaged;
  };
  // Blocks held by this walk, for a chain that runs into itself.
  std::vector<int32_t> walk;
  TOVDBBlock* first = nullptr;
  TOVDBBlock* current = nullptr;
  bool valid = true;
  // Current may be the first block itself, which must be released once only. Both pointers are
  // cleared so that a second call does nothing.
  auto release = [&] {
    if (current && current != first) ReleaseBlobBlock(current);
    if (first) ReleaseBlobBlock(first);
    current = first = nullptr;
  };
  // Whether block Prior names Block as its next: Block then lies inside the
  // chain through Prior, which a walk from elsewhere must leave as it is.
  auto heldBy = [&](int32_t prior, int32_t block) {
    if (prior < 1 || prior > blocks || prior == block) return false;
    TOVDBBlock* b = nullptr;
    if (fetch(prior, false, 1, b) != TFetch::Read) return false;
    const bool held = b->NextBlock() == block;
    ReleaseBlobBlock(b);
    return held;
  };
  try {
    switch (fetch(firstBlock, false, 1, first)) {
      case TFetch::Read: break;
      case TFetch::Changed: return false;
      case TFetch::Damaged:
        log("Invalid BLOB offset in BLOB file for physical record # ");
        if (r) firstBlock = 0;
        return false;
    }
    // Every check comes before any change: a reference into another
    // record's chain must not cut that chain.
    const bool inUse = run && run->Blocks.IsSet(firstBlock);
    const bool stamped = first->BlobChangeNumber() == changeNumber || setBlockChangeNumbers;
    // The reference is dropped when the block is already claimed, carries another change number,
    // or is the next block of its prior. A prior that does not point back is merely stale and is
    // cleared below.
    if (inUse || !stamped || (first->PriorBlock() != 0 && heldBy(first->PriorBlock(), firstBlock))) {
      log("Invalid BLOB offset in BLOB file for physical record # ");
      if (r) firstBlock = 0;
      release();
      return false;
    }
    // Reached with a differing number only when setBlockChangeNumbers allowed it; the block then
    // takes the number stored in the record.
    if (r && first->BlobChangeNumber() != changeNumber) first->SetBlobChangeNumber(changeNumber);
    if (first->PriorBlock() != 0) {
      log("Invalid intra-block pointer in BLOB file for physical record # ");
      if (r) first->SetPriorBlock(0);
      valid = false;
    }
    const int32_t total = first->BlobSize();
    int32_t done = 0;
    if (run) run->Blocks.Include(firstBlock);
    walk.push_back(firstBlock);
    current = first;
    // The blocks past a BLOB's end stay with it (a write takes them again),
    // also when it is empty or its size is damaged: the walk follows them.
    {
      for (;;) {
        if (done < total) {
          // Every block but the last must be full. With 500 usable bytes and a BLOB of 1200, done
          // runs 0, 500, 1000 and the expected counts are 500, 500 and 200.
          const int32_t expected = std::min(usable, total - done);
          if (current->UsedBytes() != expected) {
            log("Invalid block size in BLOB file for physical record # ");
            if (r) current->SetUsedBytes(expected);
            valid = false;
          }
        }
        const int32_t next = current->NextBlock();
        if (next == 0) break;
        if (next > blocks || next < 1) {
          log("Invalid intra-block pointer in BLOB file for physical record # ");
          if (r) current->SetNextBlock(0);
          valid = false;
          break;
        }
        // Following a block that was already visited could loop for ever or join two records'
        // chains, so the chain ends at the current block.
        if ((run && run->Blocks.IsSet(next)) || std::find(walk.begin(), walk.end(), next) != walk.end()) {
          log("Recursive intra-block pointer in BLOB file for physical record # ");
          if (r) current->SetNextBlock(0);
          valid = false;
          break;
        }
        TOVDBBlock* following = nullptr;
        const int32_t wanted = std::max(1, (total - done) / std::max(usable, 1));
        const TFetch got = fetch(next, true, wanted, following);
        if (got == TFetch::Damaged) {
          log("Invalid intra-block pointer in BLOB file for physical record # ");
          if (r) current->SetNextBlock(0);
          valid = false;
          break;
        }
        if (got == TFetch::Changed) break;
        const int32_t back = following->PriorBlock();
        // A wrong back link can mean two things: a stale pointer, which is corrected, or a link
        // into a chain that belongs elsewhere, which is cut on this side so that the other chain
        // stays whole.
        if (back != current->BufferNumber) {
          log("Invalid intra-block pointer in BLOB file for physical record # ");
          valid = false;
          // A block without a prior that carries a stamp or a size starts a
          // chain of its own.
          const bool starts = back == 0 && (following->BlobChangeNumber() != 0 || following->BlobSize() != 0);
          if (starts || heldBy(back, next)) {
            // The link leads into another chain: this chain ends here.
            ReleaseBlobBlock(following);
            if (r) current->SetNextBlock(0);
            break;
          }
          if (r) following->SetPriorBlock(current->BufferNumber);
        }
        if (run) run->Blocks.Include(next);
        walk.push_back(next);
        if (done < total) done += current->UsedBytes();
        // The block left behind is released only after the next one is in hand, and the first
        // block not at all until the end.
        if (current != first) ReleaseBlobBlock(current);
        current = following;
      }
      // The loop is left before the last block's bytes are added, so they are counted here.
      if (done < total) done += current->UsedBytes();
    }
    // A negative size walks nothing and is set to what was walked.
    if (done != total) {
      log("BLOB size mismatch in BLOB file for physical record # ");
      // If a BLOB of 1200 bytes turns out to have two full blocks of 500, done is 1000 and becomes
      // its size.
      if (r) first->SetBlobSize(done);
      valid = false;
    }
  } catch (...) {
    release();
    throw;
  }
  release();
  return valid;
}

void TOVDBCursor::RepairCheckIndexTrees(TRepairRun& run) {
  const std::string step = run.Repair ? "Repairing index data" : "Verifying index data";
  const int count = GetSecondaryIndexCount();
  TOVDBIndexFile& file = Table().IndexFile();
  for (int i = 0; i <= count && run.IndexesValid; ++i) {
    try {
      SelectIndex(i);
      const int32_t root = file.GetRootPage(i);
      // A root of 0 means an empty tree, which cannot be right here, as the caller comes only when
      // there are live records.
      if (root == 0 || !tree_->VerifySubtree(root, nullptr, run.Live)) run.IndexesValid = false;
    } catch (const EOVDBEngineError&) {
      run.IndexesValid = false;
    }
    if (count > 0) DoSteppedProgress(step, static_cast<uint16_t>(i * 100 / count));
  }
  DoSteppedProgress(step, 100);
}

// Looks from the keys to the records, the opposite way to CheckRecordWords. Without text index
// columns, or with an empty tree, there is no key that could be wrong.
bool TOVDBCursor::RepairCheckWordKeys(TRepairRun& run) {
  TOVDBIndexFile& file = Table().IndexFile();
  if (file.Descriptor(kTextIndex).KeyFields[0] == 0) return true;
  const int32_t root = file.GetRootPage(kTextIndex);
  if (root == 0) return true;
  constexpr int kRecordIDAt = 3 + kMaxTextIndexWordLength;
  bool sound = false;
  try {
    InTextIndexTree([&] {
      sound = tree_->VerifySubtree(root, nullptr, -1, [&](const uint8_t* key, int32_t n) {
        // A negative number turns into a huge unsigned one and falls outside the vector, so it
        // counts as not live. If slot 7 now holds record ID 90, a key for slot 7 with ID 41 is a
        // leftover and fails the comparison below.
        const int32_t id = static_cast<size_t>(n) < run.LiveIDs.size() ? run.LiveIDs[static_cast<size_t>(n)] : 0;
        if (id == 0) return false;
        uint8_t want[4];
        Int32ToKey(id, want);
        return std::memcmp(key + kRecordIDAt, want, sizeof want) == 0;
      });
    });
  } catch (const EOVDBEngineError&) {
    sound = false;
  }
  return sound;
}

// Works in two passes: the first follows the free chain and cuts it at the first bad block, the
// second collects each block that is neither claimed nor free. What a cut separates from the chain
// is thus picked up again by the second pass.
void TOVDBCursor::RepairFreeBlobBlocks(TRepairRun& run) {
  if (GetBlobFieldCount() == 0) return;
  TOVDBBlobFile& blob = Table().BlobFile();
  const int32_t blocks = GetBlobBlockCount();
  if (blocks <= 0) return;
  const std::string fixed = run.Repair ? ", error fixed" : "";
  // Null when the block cannot be loaded.
  auto load = [&](int32_t number) -> TOVDBBlock* {
    TOVDBBlock* block = nullptr;
    try {
      if (GetBlobBlock(number, false, block, 1)) return block;
    } catch (const EOVDBEngineError& e) {
      if (e.Code() != OVDB_MEMOCORRUPT) throw;
    }
    return nullptr;
  };
  TOVDBSparseBitmap free;
  free.Size = blocks + 1;
  int32_t last = 0;
  for (int32_t b = blob.Header().FirstFreeBlock; b != 0;) {
    // The range test comes first, so the sets and the load see only existing block numbers. The
    // set of free blocks also stops a chain that loops.
    TOVDBBlock* block = b >= 1 && b <= blocks && !free.IsSet(b) && !run.Blocks.IsSet(b) ? load(b) : nullptr;
    if (!block) {
      DoLog("Invalid free BLOB block chain" + fixed);
      run.Result = 0;
      if (run.Repair) {
        // The chain is cut behind its last good block. When there is none, or it cannot be loaded
        // again, the whole chain is emptied.
        if (TOVDBBlock* prior = last != 0 ? load(last) : nullptr) {
          prior->SetNextBlock(0);
          ReleaseBlobBlock(prior);
        } else {
          blob.SetFirstFreeBlock(0);
        }
      }
      break;
    }
    free.Include(b);
    last = b;
    b = block->NextBlock();
    ReleaseBlobBlock(block);
  }
  // From the end down, so that the lowest lost block comes first again. A
  // block that cannot be loaded cannot be linked: it stays as it is.
  int32_t lost = 0;
  int32_t head = blob.Header().FirstFreeBlock;
  // With 6 blocks, 1 and 2 in use and 4 free, head starts at 4: block 6 links to 4, 5 to 6 and 3
  // to 5, giving the chain 3, 5, 6, 4. The header gets the new head once, after the loop.
  for (int32_t b = blocks; b >= 1; --b) {
    if (run.Blocks.IsSet(b) || free.IsSet(b)) continue;
    TOVDBBlock* block = load(b);
    if (!block) continue;
    ++lost;
    if (run.Repair) {
      block->Clear(0);
      block->SetNextBlock(head);
      block->Modified = true;
      head = b;
    }
    ReleaseBlobBlock(block);
  }
  if (lost == 0) return;
  DoLog(std::to_string(lost) + " BLOB blocks belong to no BLOB and are not free" + fixed);
  run.Result = 0;
  if (run.Repair) blob.SetFirstFreeBlock(head);
}

// Resets the index file and enters the keys and words of each live record in physical order. Of
// two records with the same unique key the later one is deleted: if 3 and 9 collide, 3 stays.
void TOVDBCursor::RepairRebuildIndexes(TRepairRun& run, bool forced) {
  const std::string step = forced ? "Rebuilding indexes" : "Repairing indexes";
  TOVDBTableManager& table = Table();
  // Makes the caller write the text parameters again, into the index file reset below.
  textParamsChanged_ = true;
  activeIndex_ = kNoIndexLoaded;
  table.ResetIndexFile();
  // The old tree objects hold positions and pages of the file before the reset, so they are
  // replaced before any key goes in.
  tree_ = std::make_unique<TOVDBIndexTree>(*this);
  listStep_ = false;
  keyTree_.reset();
  const int32_t count = GetPhysicalRecordCount();
  const bool hasBlobs = GetBlobFieldCount() > 0;
  uint16_t last = 0;
  for (int32_t n = 1; n <= count; ++n) {
    TOVDBBuffer* slot = nullptr;
    int32_t id = 0;
    try {
      if (GetRecordSlot(n, true, false, slot, kDirectionForward) && slot) {
        std::vector<uint8_t> record(slot->Data(), slot->Data() + std::min<int32_t>(slot->DataSize(), recordSize_));
        record.resize(recordSize_, 0);
        id = GetRecordID(record.data());
        if (record[kRecordStatus] != kRecordDeleted) {
          try {
            // Checked before the insert, so that a record refused here leaves no keys behind in
            // some of the indexes.
            CheckUniqueKeys(record.data(), nullptr);
            InsertKeys(record.data(), n);
            // Memo texts come from the BLOB file: the copy has no open buffers.
            SetSlotLink(n, record.data());
            RebuildRecordWords(record.data());
          } catch (const EOVDBEngineError& e) {
            // Only a key violation costs the record its place; any other error goes to the outer
            // handler, which logs it and keeps the record.
            if (e.Code() != OVDB_KEYVIOL) throw;
            DoLog("Error rebuilding index keys for physical record # " + Of(n, id) + ", " +
                  "error fixed but physical record deleted");
            if (hasBlobs) {
              // The record's chains go back to the free chain.
              TOVDBBlobFile& blob = table.BlobFile();
              for (const TOVDBFieldInfo& f : columns_) {
                if (f.Calculated || f.DataType != FIELD_BLOB) continue;
                int32_t b = Int32At(record.data() + f.Offset + 1);
                std::vector<int32_t> seen;
                // The range test and the list of seen blocks end the loop on a damaged chain.
                while (b > 0 && b <= GetBlobBlockCount() && std::find(seen.begin(), seen.end(), b) == seen.end()) {
                  seen.push_back(b);
                  TOVDBBlock* block = nullptr;
                  if (!GetBlobBlock(b, false, block, 1) || !block) break;
                  // Read before the link is overwritten, since the block becomes the head of the
                  // free chain and its old successor would be lost.
                  const int32_t next = block->NextBlock();
                  block->SetNextBlock(blob.Header().FirstFreeBlock);
                  block->SetUsedBytes(0);
                  blob.SetFirstFreeBlock(b);
                  ReleaseBlobBlock(block);
                  b = next;
                }
                // Cleared in the slot itself, not in the copy, so that the deleted record no
                // longer refers to blocks now free for others.
                PutInt32At(slot->Data() + f.Offset + 1, 0);
                slot->Data()[f.Offset] = 0;
              }
              table.MarkHeadersDirty(false, false, true);
            }
            FreeRecordSlot(*slot);
            // Keeps the count in step for the record count check that RepairTable makes after the
            // rebuild.
            --run.Live;
            run.Result = 0;
          }
        }
      }
    } catch (const EOVDBEngineError& e) {
      DoLog("Unexpected error '" + std::string(e.what()) + "'" + " during rebuild of index keys for physical record # " +
            Of(n, id) + ", " + "continuing with repair");
      run.Result = 0;
    }
    if (slot) ReleaseRecordSlot(slot);
    const uint16_t percent = static_cast<uint16_t>(static_cast<int64_t>(n) * 100 / count);
    if (percent != last) {
      DoSteppedProgress(step, percent);
      last = percent;
    }
  }
  if (last != 100) DoSteppedProgress(step, 100);
  table.MarkHeadersDirty(true, true, false);
}

}  // namespace ov::dbengine
