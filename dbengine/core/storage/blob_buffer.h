// An open BLOB: one BLOB column of one record that a cursor holds in memory
// while it reads and writes it.
//
// The cursor loads the stored bytes of the BLOB's chain (blob_file.h) into
// Data, Decompress turns them into the column's plain bytes, and before the
// BLOB is written back Compress turns them into the stored form again, with
// the column's zlib level. SaveCopy keeps the bytes as they were opened, for
// a cancelled edit. The buffer owns both copies. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/text/field_descriptor.h"

namespace ov::dbengine {

class TOVDBBlobBuffer : public TOVDBHandleObject {
 public:
  explicit TOVDBBlobBuffer(TOVDBBaseObject* cursor) : Cursor(cursor) {}

  TOVDBBaseObject* Cursor;
  bool Modified = false;
  int32_t BlobChangeNumber = 0;
  const TOVDBFieldDescriptor* Column = nullptr;
  int32_t FirstBlock = 0;
  int32_t RecordNumber = 0;
  std::vector<uint8_t> Data;
  std::vector<uint8_t> SavedData;
  uint8_t OpenMode = 0;
  uint16_t OpenCount = 0;
  uint8_t OpenOption = 0;
  int32_t RemoteHandle = 0;

  int32_t Size() const { return static_cast<int32_t>(Data.size()); }
  int32_t SavedSize() const { return static_cast<int32_t>(SavedData.size()); }
  // A new size marks the buffer modified; growth is zero-filled.
  void SetSize(int32_t n);
  void IncOpenCount() { ++OpenCount; }
  void DecOpenCount() {
    if (OpenCount > 0) --OpenCount;
  }
  void SaveCopy() { SavedData = Data; }
  // With the column's Compression above 0 and data present: Data becomes
  // the compressed (stored) or the expanded (plain) form. Failures raise
  // 15001 / 15002 and leave Data as it was.
  void Compress();
  void Decompress();
};

}  // namespace ov::dbengine
