// The named flags of a cursor's record changes and flushes, and the quiet
// abort that a record error hook may ask for.
#pragma once

#include <cstdint>
#include <exception>

namespace ov::dbengine {

struct TOVDBAppendOptions {
  bool Reposition = true;       // the new record enters the set; the position follows it
  bool KeepLink = false;        // keep bytes 1-4 of the caller's buffer
  bool KeepAutoInc = false;     // no auto-increment values are assigned
  bool SkipUniqueCheck = false; // a unique index still refuses an equal key (9729)
  bool ComputeHash = true;
  bool Durable = false;         // outside a transaction: on the device before the call returns
};

struct TOVDBModifyOptions {
  bool Unlock = true;           // pessimistic: the record lock goes afterwards
  bool SkipUniqueCheck = false; // as for appends
  bool Reposition = true;
};

// In the cursor's order of the flags.
struct TOVDBCursorFlushOptions {
  bool Force = false;     // write an exclusive table's changes too
  bool TrimCache = false;
  bool ForceBlob = false;
  bool ForceIndex = false;
  bool ForceData = false;
};

// Actions of the record error hook.
enum TOVDBErrorAction : uint8_t { daFail = 0, daAbort = 1, daRetry = 2 };

// The quiet abort that replaces an error when the hook answers daAbort.
class EOVDBAbort : public std::exception {
 public:
  const char* what() const noexcept override { return "Operation aborted"; }
};

}  // namespace ov::dbengine
