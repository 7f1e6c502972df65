/*
 * Presents one record buffer of the engine as an open dataset and passes the engine's record
 * triggers and record errors on to the instance's handlers. InstallRecordRelays puts two lambdas
 * into the manager's hooks; a call with a handler to serve looks up the session, the database and
 * the cursor's record object, binds that object to the buffers and runs the handler. Field reads
 * and writes go through the cursor straight to those buffers, with no copy in between. A before
 * call leaves the object in edit state, and the after call ends that edit.
 */
#include "dbengine/components/datasets/record_dataset.h"

#include <algorithm>

#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/engine_instance.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"

namespace ov::dbengine {

// ---- TOVDBRecordDataSet ----

TOVDBRecordDataSet::~TOVDBRecordDataSet() {
  try {
    // Closed here because virtual calls from a base destructor no longer reach this class's
    // CloseCursor.
    Close();
  } catch (...) {
    // Nothing of the engine's buffers is ours to give back.
  }
}

// Asks BoundCursor and not cursor_, so the size is known before OpenCursor has run.
size_t TOVDBRecordDataSet::RecordBufferSize() const { return BoundCursor ? BoundCursor->GetRecordSize() : 0; }

void TOVDBRecordDataSet::OpenCursor() {
  if (!BoundCursor) DatabaseError("Error creating table handle");
  cursor_ = BoundCursor;
  ClearFieldDefs();
  TOVDBCursor& c = *cursor_;
  const int count = c.GetFieldCount();
  // Columns count from 1, so slot 0 stays unused. A hidden column keeps its empty entry and the
  // numbers after it do not shift.
  engineColumns_.assign(static_cast<size_t>(count) + 1u, TEngineColumn{});
  for (int n = 1; n <= count; ++n) {
    const TOVDBFieldInfo& d = UseTableColumnNumbers ? c.GetTableFieldDefinition(n) : c.GetFieldDefinition(n);
    if (d.Hidden) continue;
    engineColumns_[static_cast<size_t>(n)] = {d.DataType, d.SubType, d.StoredSize};
    TOVDBFieldDefValues v = FieldDescriptorToFieldDef(d);
    // The loop's number is the one to keep: GetFieldData and SetFieldData hand FieldNo back to the
    // cursor in this same numbering.
    v.FieldNumber = static_cast<uint16_t>(n);
    AddFieldDefinition(v);
  }
  // Physical order counts as the primary index.
  const int index = c.ActiveIndex() == kPhysicalOrder || c.ActiveIndex() > kTextIndex ? 0 : c.ActiveIndex();
  const TOVDBIndexDescriptor& d = c.GetIndexDefinition(index);
  keyFieldCount_ = std::min<int>(d.KeyFieldCount, kMaxKeyFields);
  for (int i = 0; i < keyFieldCount_; ++i)
    keyFieldNumbers_[static_cast<size_t>(i)] = static_cast<uint16_t>(d.KeyFields[i]);
  CreateFields();
  fetchCount_ = 0;
}

void TOVDBRecordDataSet::CloseCursor() {
  DestroyFields();
  keyFieldCount_ = 0;
  // The cursor is only forgotten, not freed. BoundCursor stays set, so the dataset can open on it
  // again.
  cursor_ = nullptr;
}

bool TOVDBRecordDataSet::IsIndexField(const TField& field) const {
  if (field.FieldNo() <= 0) return false;
  for (int i = 0; i < keyFieldCount_; ++i)
    if (keyFieldNumbers_[static_cast<size_t>(i)] == field.FieldNo()) return true;
  return false;
}

// Moves a counter and leaves the buffer argument alone: 0 is before the record, 1 on it, 2 after
// it. From 0, gmNext gives 1 and grOK, a second one 2 and grEOF; from 2, gmPrior gives 1 and grOK,
// the next 0 and grBOF.
TGetResult TOVDBRecordDataSet::GetRecord(uint8_t*, TGetMode mode, bool) {
  if (!cursor_) return grError;
  switch (mode) {
    case gmNext:
      ++fetchCount_;
      return fetchCount_ == 1 ? grOK : grEOF;
    case gmPrior:
      --fetchCount_;
      return fetchCount_ > 0 ? grOK : grBOF;
    case gmCurrent:
      if (fetchCount_ == 1) return grOK;
      return fetchCount_ > 1 ? grEOF : grBOF;
  }
  return grError;
}

bool TOVDBRecordDataSet::GetActiveRecordBuffer(uint8_t*& buffer) {
  // The pointer can be null although the result is true, so GetFieldData tests it before use.
  buffer = State() == dsOldValue ? OldBuffer : CurrentBuffer;
  return true;
}

bool TOVDBRecordDataSet::GetFieldData(const TField& field, void* buffer) {
  uint8_t* record = nullptr;
  GetActiveRecordBuffer(record);
  if (!record || !cursor_) return false;
  bool isNull = true;
  if (UseTableColumnNumbers)
    cursor_->GetTableField(field.FieldNo(), record, isNull, buffer);
  else
    cursor_->GetField(field.FieldNo(), record, isNull, buffer);
  return !isNull;
}

void TOVDBRecordDataSet::SetFieldData(TField& field, const void* buffer) {
  const TDataSetState s = State();
  // In other states the value is dropped without an error. The before-image is not written in any
  // state.
  if (s != dsEdit && s != dsInsert && s != dsSetKey) return;
  if (field.FieldNo() > 0 && CurrentBuffer && cursor_) {
    if (UseTableColumnNumbers)
      cursor_->PutTableField(field.FieldNo(), CurrentBuffer, buffer == nullptr, buffer);
    else
      cursor_->PutField(field.FieldNo(), CurrentBuffer, buffer == nullptr, false, buffer);
  }
  FieldChanged(field);
}

// ---- TOVDBRecord ----

TOVDBRecord::TOVDBRecord() : dataSet_(std::make_unique<TOVDBRecordDataSet>()) {}

TOVDBRecord::~TOVDBRecord() = default;

void TOVDBRecord::Bind(TOVDBCursor* cursor, int32_t recordNumber, uint8_t* currentBuffer, uint8_t* oldBuffer,
                       bool useTableColumnNumbers) {
  TOVDBRecordDataSet& d = *dataSet_;
  // Fields are built from the cursor's columns in one numbering, so a change of either needs a
  // reopening. New buffers alone do not, as each access reads the pointers afresh.
  const bool reopen = d.Active() && (d.BoundCursor != cursor || d.UseTableColumnNumbers != useTableColumnNumbers);
  if (reopen) d.Close();
  d.BoundCursor = cursor;
  d.RecordNumber = recordNumber;
  d.CurrentBuffer = currentBuffer;
  d.OldBuffer = oldBuffer;
  d.UseTableColumnNumbers = useTableColumnNumbers;
  // An edit in progress keeps going on the new buffers.
  if (!d.Active())
    d.Open();
  else if (d.State() == dsBrowse)
    d.First();
}

void TOVDBRecord::Finish() {
  if (dataSet_->State() != dsEdit) return;
  if (dataSet_->Modified())
    dataSet_->Post();
  else
    dataSet_->Cancel();
}

TOVDBRecord& RecordObjectOf(TOVDBCursor& cursor) {
  if (!cursor.RecordObject()) cursor.SetRecordObject(std::make_unique<TOVDBRecord>());
  // The cast holds only as long as nothing but a TOVDBRecord is set as a cursor's record object.
  return static_cast<TOVDBRecord&>(*cursor.RecordObject());
}

// ---- Relays ----

namespace {

[[noreturn]] void RaiseTriggerError(TOVDBCursor* cursor, std::string_view message) {
  TOVDBErrorContext context;
  if (cursor) context.TableName = cursor->GetMessageTableName();
  context.Message = std::string(message);
  GetEngineManager()->RaiseError(OVDB_TRIGGERERROR, context);
}

void RelayRecordTrigger(TOVDBEngineInstance& e, int kind, TOVDBSessionManager* session, const void* beforeImage,
                        void* record, int32_t recordNumber, TOVDBCursor* cursor, TOVDBDatabaseManager* database) {
  // The order must match kind: 0 and 1 are before and after insert, 2 and 3 update, 4 and 5
  // delete. Even numbers are before calls.
  const std::array<const TTriggerEvent*, 6> slots = {&e.BeforeInsertTrigger, &e.AfterInsertTrigger,
                                                     &e.BeforeUpdateTrigger, &e.AfterUpdateTrigger,
                                                     &e.BeforeDeleteTrigger, &e.AfterDeleteTrigger};
  if (!cursor || kind < 0 || kind > 5) return;
  // Looks at all six slots because an after call without a handler of its own must still end the
  // edit its before call began.
  if (std::none_of(slots.begin(), slots.end(), [](const TTriggerEvent* s) { return static_cast<bool>(*s); })) return;
  auto* current = static_cast<uint8_t*>(record);
  auto* old = static_cast<uint8_t*>(const_cast<void*>(beforeImage));
  try {
    TOVDBSession& s = e.TriggerSession(session);
    TOVDBDatabase& d = e.TriggerDatabase(s, database);
    TOVDBRecord& r = RecordObjectOf(*cursor);
    // Update and delete handlers may read the record's BLOBs. They are
    // opened on the before-image, whose handles the cursor lets go of when
    // the change ends; the current buffer keeps its stored references.
    if ((kind == 2 || kind == 4) && (*slots[static_cast<size_t>(kind)] || *slots[static_cast<size_t>(kind) + 1]) &&
        cursor->GetBlobFieldCount() > 0 && old)
      cursor->OpenAllBlobsForTrigger(old, true);
    const TTriggerEvent& trigger = *slots[static_cast<size_t>(kind)];
    const std::string table = cursor->TableName();
    if (kind % 2 == 0) {
      if (!trigger) return;
      if (!r.IsEditing()) {
        r.Bind(cursor, recordNumber, current, old, true);
        r.Edit();
      }
      try {
        trigger(e, s, d, table, r);
      } catch (...) {
        // Ends the edit so that the next trigger does not find the record object still editing.
        if (r.IsEditing()) r.Finish();
        throw;
      }
    } else {
      // Must precede Bind, which moves to the record again only in browse state, and must run even
      // when no after handler is set.
      if (r.IsEditing()) r.Finish();
      if (!trigger) return;
      r.Bind(cursor, recordNumber, current, old, true);
      trigger(e, s, d, table, r);
    }
  } catch (const EOVDBEngineError&) {
    throw;
  } catch (const EOVDBAbort&) {
    throw;
  } catch (const std::exception& ex) {
    RaiseTriggerError(cursor, ex.what());
  } catch (...) {
    RaiseTriggerError(cursor, "");
  }
}

void RelayRecordError(TOVDBEngineInstance& e, int kind, TOVDBSessionManager* session, uint8_t& action,
                      const std::exception& error, void* record, int32_t recordNumber, TOVDBCursor* cursor,
                      TOVDBDatabaseManager* database) {
  // Set first, so an early return or a handler that throws leaves the failing answer in place.
  action = daFail;
  if (!cursor || (!e.OnInsertError && !e.OnUpdateError && !e.OnDeleteError)) return;
  // Kind 2 has no handler here and ends with daFail.
  const TErrorEvent* slot = kind == 0   ? &e.OnInsertError
                            : kind == 1 ? &e.OnUpdateError
                            : kind == 3 ? &e.OnDeleteError
                                        : nullptr;
  TOVDBSession& s = e.TriggerSession(session);
  TOVDBDatabase& d = e.TriggerDatabase(s, database);
  TOVDBRecord& r = RecordObjectOf(*cursor);
  TOVDBErrorAction a = daFail;
  if (slot && *slot) {
    auto* buffer = static_cast<uint8_t*>(record);
    r.Bind(cursor, recordNumber, buffer, buffer, true);
    if (!r.IsEditing()) r.Edit();
    (*slot)(e, s, d, cursor->TableName(), r, error, a);
  }
  // With daRetry the edit stays open, and a following before call goes on with it instead of
  // binding anew.
  if (a != daRetry && r.IsEditing()) r.Finish();
  action = a;
}

}  // namespace

// The lambdas hold the instance by reference, so it must live as long as the hooks can be called.
void InstallRecordRelays(TOVDBEngineInstance& instance) {
  TOVDBEngineManager& m = instance.Manager();
  m.Hooks.RecordTrigger = [&instance](int kind, TOVDBSessionManager* session, const void* beforeImage, void* record,
                                      int32_t recordNumber, TOVDBCursor* cursor, TOVDBDatabaseManager* database) {
    RelayRecordTrigger(instance, kind, session, beforeImage, record, recordNumber, cursor, database);
  };
  m.Hooks.RecordError = [&instance](int kind, TOVDBSessionManager* session, uint8_t& action,
                                    const std::exception& error, void* record, int32_t recordNumber,
                                    TOVDBCursor* cursor, TOVDBDatabaseManager* database) {
    RelayRecordError(instance, kind, session, action, error, record, recordNumber, cursor, database);
  };
}

}  // namespace ov::dbengine
