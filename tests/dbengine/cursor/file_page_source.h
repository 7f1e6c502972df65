// A page source over an index file for the tree tests: it plays the table
// manager, and can play another session that changes the table in the
// middle of a walk.
#pragma once

#include <string>

#include "dbengine/core/storage/index_file.h"
#include "dbengine/core/storage/index_page.h"
#include "dbengine/cursor/index_page_source.h"

namespace ov::test {

class TFilePageSource final : public dbengine::TOVDBIndexPageSource, public dbengine::TOVDBFileCursor {
 public:
  explicit TFilePageSource(dbengine::TOVDBIndexFile& file) : file_(file) {}

  dbengine::TOVDBIndexFile& IndexFile() override { return file_; }
  bool GetPage(int indexNumber, int32_t number, dbengine::TOVDBPage*& page) override {
    page = nullptr;
    if (++fetches == disturbAt) {
      Disturb();
      return false;
    }
    dbengine::TOVDBBuffer* b = nullptr;
    if (!file_.GetBuffer(this, indexNumber, b, dbengine::kDirectionNone, false, number)) return false;
    page = static_cast<dbengine::TOVDBPage*>(b);
    ++pinned;
    return true;
  }
  void ReleasePage(dbengine::TOVDBPage* page) override {
    file_.ReleaseBuffer(page);
    --pinned;
  }
  // Also the change check of the cache on a miss.
  bool TableChanged() override {
    if (!changePending) return false;
    changePending = false;
    Disturb();
    return true;
  }
  int32_t RecordReadAheadCount(int, int32_t) override { return 1; }
  int32_t BlobBlocksToRead() override { return 1; }
  void LogLine(const std::string&) override {}
  int32_t PhysicalRecordCount() override { return physicalRecords; }
  int32_t RecordCount() override { return records; }
  uint32_t LocaleID() override { return locale; }
  std::string TableName() override { return "orders"; }
  std::string DatabaseName() override { return "shop"; }

  // What another session's change does here: the cached pages go, pinned or
  // not, and the header is read again.
  void Disturb() {
    file_.DropAllBuffers();
    file_.ReadHeader();
    pinned = 0;
    ++disturbances;
  }

  int fetches = 0;
  int disturbAt = 0;  // the fetch that reports a change; 0 none
  bool changePending = false;
  int disturbances = 0;
  int pinned = 0;
  int32_t physicalRecords = 1000000;
  int32_t records = 0;
  uint32_t locale = 0;

 private:
  dbengine::TOVDBIndexFile& file_;
};

}  // namespace ov::test
