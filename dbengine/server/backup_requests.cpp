// Backup, backup information and restore for a client: 131, 132 and 133.
//
// The right is checked and the file name confined to the exchange folder
// before the database is asked, so that a refusal reaches the client as its
// error (11288, 11013) and no file is touched. The database's own backup and
// restore only log their failures and answer false.
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/tables/client_file_paths.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/server/server_thread.h"

namespace ov::dbengine::server {

void TOVDBServerThread::BindBackupCallbacks(TOVDBDatabaseManager& database, bool progress, bool log) {
  if (progress)
    database.SetProgressHandler(this, [](void* thread, const std::string& name, uint16_t percent) {
      static_cast<TOVDBServerThread*>(thread)->SteppedProgressCallback(name, percent);
    });
  if (log)
    database.SetLogHandler(this, [](void* thread, const std::string& text) {
      static_cast<TOVDBServerThread*>(thread)->LogCallback(text);
    });
}

void TOVDBServerThread::BackupRequest(uint16_t code, TOVDBServerSession* session) {
  TOVDBDatabaseManager* database = GetDatabase(session);
  TOVDBSessionManager& engineSession = session->EngineSession();
  const std::string fileName = GetString();
  const TOVDBClientFileUse use =
      code == REQUEST_BACKUP ? TOVDBClientFileUse::WriteBackup : TOVDBClientFileUse::ReadBackup;
  SetReplyCode(0);
  if (code == REQUEST_BACKUPINFO) {
    ConfineClientFilePath(engineSession, database, fileName, use);
    std::string description;
    double time = 0;
    std::vector<std::string> names;
    const bool result = database->GetBackupInfo(fileName, description, time, names);
    BeginReply();
    PutValue<uint8_t>(result ? 1 : 0);
    PutString(description);
    PutValue<double>(time);
    reply_.PutStringList(names);
    FinishReply();
    return;
  }
  std::string description;
  uint8_t level = 0;
  if (code == REQUEST_BACKUP) {
    description = GetString();
    level = GetValue<uint8_t>();
  }
  // Names are read as they come: a count beyond the message fails at the
  // first missing name, before anything is reserved for it.
  std::vector<std::string> tables;
  request_.GetStringList(tables);
  const bool progress = GetValue<uint8_t>() != 0;
  const bool log = GetValue<uint8_t>() != 0;
  ConfineClientFilePath(engineSession, database, fileName, use);
  // The callbacks this request asked for last as long as it runs: a flag
  // that is off leaves what the database had, and a later request that
  // asks for nothing gets nothing.
  struct TSavedCallbacks {
    TOVDBDatabaseManager& database;
    void* progressContext = database.ProgressContext();
    TOVDBDatabaseProgressFn progressHandler = database.ProgressHandler();
    void* logContext = database.LogContext();
    TOVDBDatabaseLogFn logHandler = database.LogHandler();
    ~TSavedCallbacks() {
      database.SetProgressHandler(progressContext, std::move(progressHandler));
      database.SetLogHandler(logContext, std::move(logHandler));
    }
  } saved{*database};
  BindBackupCallbacks(*database, progress, log);
  const bool result = code == REQUEST_BACKUP
                          ? database->Backup(fileName, description, progress, log, tables, level)
                          : database->Restore(fileName, tables, progress, log);
  BeginReply();
  PutValue<uint8_t>(result ? 1 : 0);
  FinishReply();
}

}  // namespace ov::dbengine::server
