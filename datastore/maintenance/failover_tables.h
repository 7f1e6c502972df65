// The failover store: the copies of ovsrecv and ovssent in the failover
// folder (General "Failover Path"), which take a sent or received fax when
// the main database cannot be written, and the operator's recovery of
// their rows into the main tables.
//
// The failover tables are always opened locally, never through the
// database server. Class operations only; the counts and the creators let
// the engine's exceptions reach the caller. Main thread, apart from the
// counts, which any thread may ask.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/messages.h"

namespace ov::datastore {

// Posted to the hub, wParam and lParam 0.
inline constexpr platform::UINT WM_REFRESH_INBOX_VIEW = platform::WM_APP + 1301;   // 34069
inline constexpr platform::UINT WM_REFRESH_OUTBOX_VIEW = platform::WM_APP + 1302;  // 34070
inline constexpr platform::UINT WM_FAILOVER_ALERT = platform::WM_APP + 2003;       // 34771

// The recovery dialog, shown modally; it gives the rows it copied back
// from each table. The window library installs it (datastore/ui).
using TFailOverDialogRunner = std::function<void(int32_t& inboxCopied, int32_t& outboxCopied)>;
void SetFailOverDialogRunner(TFailOverDialogRunner runner);

class TFailOVERTableManager {
 public:
  // Each makes its table in the failover folder when it does not exist,
  // with the main table's columns, indexes and options.
  static void CreateInboxTable();
  static void CreateOutboxTable();
  // GetFailoverPath: made when missing, written back when not set.
  static std::string FailoverPath();
  static int32_t InboxRecordCount();
  static int32_t OutboxRecordCount();
  // Counts both tables (a table that is not there counts 0), shows the
  // dialog and posts 34069 and 34070 for the tables that gave rows back.
  static void RecoverFailOverData(int32_t& inboxRows, int32_t& inboxCopied, int32_t& outboxRows,
                                  int32_t& outboxCopied);
  // Whether the failover folder holds the table's data file.
  static bool InboxTableExists();
  static bool OutboxTableExists();
};

// What the program does at start once the data folder is prepared: both
// failover tables made, and 34771 posted to `hub` when either holds rows.
// False with the engine's message when a table could not be made or read.
bool PrepareFailoverTables(platform::HWND hub, std::string& error);

}  // namespace ov::datastore
