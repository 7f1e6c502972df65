// The import of a network client's own faxes: the received and sent rows
// of the client's local tables (Table_IncomingFax, Table_OutGoingFax in the
// client's data folder) copied into ovsrecv (with their memos in
// ovsrecvmemo) and ovssent of the main database, each row on a session of
// its own with a forced flush. The client tables are only read.
//
// A client image (a TIFF) is converted to OVX and zipped into the row; its
// work files live in a private folder of their own for the one import and
// go after every row. There is no duplicate check: a folder imported twice
// gives its rows twice. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dbengine/components/datasets/table.h"
#include "dbengine/components/engine/session.h"
#include "foundation/texts/definitions.h"

namespace ov::datastore {

// The folder holds the data, index and BLOB files of both client tables
// (names compared without regard to case).
bool IsValidClientFolder(const std::string& folder);

class TClientDataImport {
 public:
  TClientDataImport();
  ~TClientDataImport();
  TClientDataImport(const TClientDataImport&) = delete;
  TClientDataImport& operator=(const TClientDataImport&) = delete;

  // Both client tables opened read-only on the import's own local session;
  // false, with nothing open, for a folder that is not valid.
  bool Open(const std::string& folder);
  void Close();
  bool IsOpen() const { return Incoming.Active() && Outgoing.Active(); }

  // The group's filter: its rows dated from `begin` to `end` (both
  // included), or all. The rows it lets through.
  int32_t FilterIncoming(bool dateRange, foundation::TDateTime begin, foundation::TDateTime end);
  int32_t FilterOutgoing(bool dateRange, foundation::TDateTime begin, foundation::TDateTime end);

  // The rows of the filter, in the table's order; the rows inserted (a row
  // that fails to insert is skipped).
  int32_t ImportIncoming();
  int32_t ImportOutgoing();

  // Status line texts (panel 0 the group, panel 1 the step) and the
  // percentage of the group's rows done.
  std::function<void(int panel, const std::string& text)> OnStatus;
  std::function<void(int32_t percent)> OnProgress;

  dbengine::TOVDBTable Incoming;  // "Table_IncomingFax"
  dbengine::TOVDBTable Outgoing;  // "Table_OutGoingFax"

 private:
  void Status(int panel, const std::string& text) const;
  int32_t RowCount(dbengine::TOVDBTable& table);

  dbengine::TOVDBSession session_;
};

}  // namespace ov::datastore
