// The record object of trigger and error handlers. TOVDBRecordDataSet shows
// exactly one record buffer that belongs to the engine (the record being
// inserted, updated or deleted, and its values before the change);
// TOVDBRecord wraps it for the handlers, who read and change the record
// through ordinary fields:
//
//   instance.BeforeInsertTrigger = [](auto&, auto&, auto&, const std::string&, TOVDBRecord& r) {
//     r.FieldByName("Stamp").SetAsInteger(7);   // goes into the record
//   };
//
// InstallRecordRelays puts the record-trigger and record-error relays into
// an engine instance; the cursor keeps one TOVDBRecord for its handlers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "dbengine/components/datasets/dataset_kit.h"
#include "dbengine/cursor/cursor.h"

namespace ov::dbengine {

class TOVDBEngineInstance;

class TOVDBRecordDataSet : public TOVDBBaseDataSet {
 public:
  // Buffers shown (not owned), the cursor they belong to and the record
  // number RecNo reports.
  TOVDBCursor* BoundCursor = nullptr;
  bool UseTableColumnNumbers = false;
  int32_t RecordNumber = 0;
  uint8_t* CurrentBuffer = nullptr;
  uint8_t* OldBuffer = nullptr;

  ~TOVDBRecordDataSet() override;

  int32_t RecordCount() override { return 1; }
  int32_t RecNo() override { return RecordNumber; }
  int32_t FetchCount() const { return fetchCount_; }
  bool IsIndexField(const TField& field) const;
  bool GetActiveRecordBuffer(uint8_t*& buffer) override;
  bool GetFieldData(const TField& field, void* buffer) override;
  void SetFieldData(TField& field, const void* buffer) override;
  bool IsRecordDataSet() const override { return true; }
  bool UsesTableColumnNumbers() const override { return UseTableColumnNumbers; }
  size_t RecordBufferSize() const override;

 protected:
  void OpenCursor() override;
  void CloseCursor() override;
  void InternalFirst() override { fetchCount_ = 0; }
  void InternalLast() override { fetchCount_ = 2; }
  TGetResult GetRecord(uint8_t* buffer, TGetMode mode, bool doCheck) override;
  void InternalSetToRecord(const uint8_t*) override {}
  void InitRecord(uint8_t*) override {}
  void InternalEdit() override {}
  void InternalPost() override {}
  void InternalCancel() override {}
  void InternalDelete() override {}
  bool GetCanModify() override { return true; }

 private:
  int32_t fetchCount_ = 0;
  std::array<uint16_t, 128> keyFieldNumbers_{};
  int keyFieldCount_ = 0;
};

class TOVDBRecord : public TOVDBCursorRecordObject {
 public:
  TOVDBRecord();
  ~TOVDBRecord() override;

  void Bind(TOVDBCursor* cursor, int32_t recordNumber, uint8_t* currentBuffer, uint8_t* oldBuffer,
            bool useTableColumnNumbers);
  void Edit() { dataSet_->Edit(); }
  // Post when a field was changed, else Cancel; the values stay in the
  // engine's buffer either way.
  void Finish();
  bool IsEditing() const { return dataSet_->State() == dsEdit; }

  TOVDBRecordDataSet& DataSet() { return *dataSet_; }
  TField& FieldByName(std::string_view name) { return dataSet_->FieldByName(name); }
  TField* FindField(std::string_view name) { return dataSet_->FindField(name); }
  int FieldCount() const { return dataSet_->FieldCount(); }
  TField& Fields(int i) { return dataSet_->Fields(i); }

 private:
  std::unique_ptr<TOVDBRecordDataSet> dataSet_;
};

// The cursor's record object, made on first use.
TOVDBRecord& RecordObjectOf(TOVDBCursor& cursor);

// The record-trigger and record-error relays of the instance's engine.
void InstallRecordRelays(TOVDBEngineInstance& instance);

}  // namespace ov::dbengine
