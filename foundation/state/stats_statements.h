// The fixed statements on the main database's tables: the submission
// statistics of ovstats (reset, total, percentages) and the viewed and
// printed status RF_STATUS of the received faxes in ovsrecv, plus the
// index question on a table.
//
// Every query binds to the data module's session (data_module_session.h):
// its session name, the database "OVServerDB" when it is a session on the
// database server, else the data folder; live results requested. Main
// thread only.
//
// Status letters: R received, V viewed, P printed, Q printed and viewed.
// Any other status (or none) is left as it is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/texts/definitions.h"

namespace ov::dbengine {
class TOVDBQuery;
class TOVDBTable;
}  // namespace ov::dbengine

namespace ov::foundation {

inline constexpr const char* kDBServerDatabaseName = "OVServerDB";

// One row of ovstats while the percentages are recomputed.
struct TStatsRecord {
  std::string MachineName;
  std::string SubmittedBy;
  int32_t FaxesSubmitted = 0;
};

// Session, database and live results of the data module's session.
void BindToDataModule(dbengine::TOVDBQuery& query);

// These three never raise: a failure leaves the table as it was (Total: 0).
void ResetClientStats();
int32_t TotalFaxesSubmitted();
// Each row's share of all submitted faxes, in percent; nothing when
// ovstats.ovdata is not in the data folder or no fax was submitted. A row
// whose update fails keeps its old share and the others go on.
void UpdateClientStatsPercentages();

// The engine's errors reach the caller.
void MarkReceivedFaxViewed(int32_t index);
void MarkReceivedFaxPrinted(int32_t index);
// Entries are RF_INDEX values as decimal texts, all in one statement. An
// entry that is not an integer raises std::invalid_argument before anything
// runs; an empty list runs nothing.
void MarkReceivedFaxesPrinted(const StringList& indexList);

// Re-reads the table's index definitions; names compared without regard to
// case. The engine's errors reach the caller.
bool TableHasIndex(dbengine::TOVDBTable& table, std::string_view indexName);

}  // namespace ov::foundation
