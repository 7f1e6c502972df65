/*
 * Creates, counts and looks for the failover copies of the inbox and outbox tables, and tells the
 * hub window when rows are waiting or have been recovered. The dialog that moves the rows is
 * reached through a runner installed from outside and guarded by a mutex, so this code needs no
 * link to the user interface. At start-up PrepareFailoverTables makes the tables and raises the
 * alert; RecoverFailOverData later runs the dialog.
 */
#include "datastore/maintenance/failover_tables.h"

#include <exception>
#include <mutex>

#include "datastore/tables/inbox_table.h"
#include "datastore/tables/outbox_table.h"
#include "datastore/tables/table_session.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/utils/path_utils.h"

namespace ov::datastore {

namespace {

std::mutex gRunnerLock;
TFailOverDialogRunner gRunner;

int32_t FailoverCount(const TTableSchema& schema) {
  // The table is open only for this call. One that cannot be opened raises, so callers check that
  // it exists or create it first.
  TBoundTable table(schema, false, foundation::GetFailoverPath());
  return table->RecordCount();
}

bool FailoverTableExists(const TTableSchema& schema) {
  const std::string folder = foundation::GetFailoverPath();
  // An unset folder answers false before a path is built from it.
  return !folder.empty() && foundation::FileExists(foundation::IncludeBackslash(folder) + schema.Name + ".ovdata");
}

}  // namespace

void SetFailOverDialogRunner(TFailOverDialogRunner runner) {
  std::lock_guard<std::mutex> hold(gRunnerLock);
  gRunner = std::move(runner);
}

void TFailOVERTableManager::CreateInboxTable() { TInBoxClass::CreateTable(FailoverPath()); }
void TFailOVERTableManager::CreateOutboxTable() { TOutBoxClass::CreateTable(FailoverPath()); }
std::string TFailOVERTableManager::FailoverPath() { return foundation::GetFailoverPath(); }
int32_t TFailOVERTableManager::InboxRecordCount() { return FailoverCount(TInBoxClass::Schema()); }
int32_t TFailOVERTableManager::OutboxRecordCount() { return FailoverCount(TOutBoxClass::Schema()); }
bool TFailOVERTableManager::InboxTableExists() { return FailoverTableExists(TInBoxClass::Schema()); }
bool TFailOVERTableManager::OutboxTableExists() { return FailoverTableExists(TOutBoxClass::Schema()); }

void TFailOVERTableManager::RecoverFailOverData(int32_t& inboxRows, int32_t& inboxCopied, int32_t& outboxRows,
                                                int32_t& outboxCopied) {
  // Counted before the dialog runs, so the caller learns how many rows were waiting, not how many
  // are left.
  inboxRows = InboxTableExists() ? InboxRecordCount() : 0;
  outboxRows = OutboxTableExists() ? OutboxRecordCount() : 0;
  // The runner may be absent or leave these untouched; zero then means that no view is refreshed.
  inboxCopied = 0;
  outboxCopied = 0;
  TFailOverDialogRunner runner;
  {
    // The runner is copied under the lock and called after its release, so a modal dialog does not
    // block SetFailOverDialogRunner while it is open.
    std::lock_guard<std::mutex> hold(gRunnerLock);
    runner = gRunner;
  }
  if (runner) runner(inboxCopied, outboxCopied);
  const platform::HWND hub = foundation::GetHubWindow();
  if (inboxCopied > 0) platform::PostMessage(hub, WM_REFRESH_INBOX_VIEW, 0, 0);
  if (outboxCopied > 0) platform::PostMessage(hub, WM_REFRESH_OUTBOX_VIEW, 0, 0);
}

bool PrepareFailoverTables(platform::HWND hub, std::string& error) {
  error.clear();
  try {
    // Creation comes first, so that the counts below have tables to open. The first exception
    // skips the remaining steps.
    TFailOVERTableManager::CreateInboxTable();
    TFailOVERTableManager::CreateOutboxTable();
    if (TFailOVERTableManager::InboxRecordCount() > 0 || TFailOVERTableManager::OutboxRecordCount() > 0)
      platform::PostMessage(hub, WM_FAILOVER_ALERT, 0, 0);
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

}  // namespace ov::datastore
