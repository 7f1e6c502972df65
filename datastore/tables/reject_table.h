// The rejects table (rejects.ovdata): one row per incoming call that the
// junk-fax filter refused, written by the incoming result thread, shown and
// deleted by the operator. Every operation lets exceptions reach the caller.
#pragma once

#include <cstdint>
#include <string>

#include "datastore/tables/table_schema.h"
#include "foundation/texts/definitions.h"
#include "platform/messages.h"

namespace ov::datastore {

// Posted to the hub after a reject was stored (both parameters 0): the
// rejects view reads its table again.
inline constexpr platform::UINT WM_REJECTS_CHANGED = platform::WM_APP + 1304;  // 34072

// A rejects row (declared with the table; no operation uses it).
struct TRejectTableRecord {
  int32_t Index = 0;
  foundation::TDateTime Date = 0;
  foundation::TDateTime Time = 0;
  std::string CSID;
};

class TRejectTableClass : public TSchemaTableClass<TRejectTableClass> {
 public:
  static const TTableSchema& Schema();

  // Stores the refused call's date, time and station ID (cut to 40) on
  // disk before it returns, then posts WM_REJECTS_CHANGED to the hub;
  // nothing is posted when the insertion raised.
  static void AddReject(const foundation::TRFaxUpdateRecord& fax);
  // Deletes the listed RJ_INDEX values; the rows deleted. Items that are no
  // integer refuse the whole list.
  static int32_t DeleteRejects(const foundation::StringList& keys);
  // Rows in the data folder's table, on a session never made remote.
  static int32_t RecordCount();
};

}  // namespace ov::datastore
