// Where the cursor's index trees get their pages and table facts from: the
// table manager of an open table, or a test double over an index file.
//
// The tree walks ask for one page at a time, pinned, and give it back. A
// fetch that misses the cache first runs the change check; when another
// session changed the table the source drops the table's cached buffers
// (and rereads its headers) and the fetch reports "repeat": every page the
// walk holds is then gone as well, so the walk forgets them without giving
// them back and starts again from the root.
#pragma once

#include <cstdint>
#include <string>

namespace ov::dbengine {

class TOVDBIndexFile;
class TOVDBPage;

class TOVDBIndexPageSource {
 public:
  virtual ~TOVDBIndexPageSource() = default;

  virtual TOVDBIndexFile& IndexFile() = 0;
  // Page Number of the tree of index IndexNumber, pinned. Number is a page
  // of the file or the next new one (which is appended). False: repeat, as
  // above; no page is returned.
  virtual bool GetPage(int indexNumber, int32_t number, TOVDBPage*& page) = 0;
  virtual void ReleasePage(TOVDBPage* page) = 0;
  // GetPage for a leaf reached through the link of the leaf before it: a
  // miss may also cache the leaves linked after it.
  virtual bool GetLinkedPage(int indexNumber, int32_t number, TOVDBPage*& page) {
    return GetPage(indexNumber, number, page);
  }
  // GetPage for such a leaf without read-ahead.
  virtual bool GetWalkedPage(int indexNumber, int32_t number, TOVDBPage*& page) {
    return GetPage(indexNumber, number, page);
  }
  // The change check of the cursor: true when another session changed the
  // table, whose caches are then dropped.
  virtual bool TableChanged() = 0;

  // Record slots of the data file, deleted ones included.
  virtual int32_t PhysicalRecordCount() = 0;
  // Live records of the table.
  virtual int32_t RecordCount() = 0;
  // The table's locale (0: byte order).
  virtual uint32_t LocaleID() = 0;
  virtual std::string TableName() = 0;
  virtual std::string DatabaseName() = 0;
};

// The sorted key list that filter optimisation builds for the active index
// (the cursor's filters fill it; see FindKeyPosition).
class TOVDBFilterKeyList {
 public:
  virtual ~TOVDBFilterKeyList() = default;
  // The index the keys belong to.
  virtual int IndexNumber() const = 0;
  virtual int32_t Count() const = 0;
  // Key I, 1 to Count, in ascending key order.
  virtual const uint8_t* Key(int32_t i) const = 0;
};

}  // namespace ov::dbengine
