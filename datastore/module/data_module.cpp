/*
 * Sets up the main and archive sessions with their databases, starts the engine and prepares the
 * data folder. The constructor configures both sessions, hands the main one to the foundation and
 * then runs DataModuleCreate; the destructor withdraws that session and closes everything.
 */
#include "datastore/module/data_module.h"

#include "datastore/access/data_engine.h"
#include "datastore/access/db_server_login.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/state/data_folder.h"
#include "foundation/state/data_module_session.h"
#include "foundation/utils/splash_log.h"

namespace ov::datastore {

using namespace dbengine;

TDM::TDM() : DBDatabase(&DBSession), DBArchiveDatabase(&DBArchiveSession) {
  OVDBEngine1.SetActive(false);
  ApplyDataEngineSettings(OVDBEngine1);

  DBSession.SetSessionName("DBSession_1");
  DBSession.SetRemoteAddress("127.0.0.1");
  DBSession.SetRemotePingInterval(30);
  DBSession.SetRemoteEncryptionPassword(DBServerEncryptionPassword(DBSession.RemoteEncryptionPassword()));
  DBDatabase.SetDatabaseName("ServerDatabase");

  DBArchiveSession.SetSessionName("Session_2");
  DBArchiveSession.SetForceBufferFlush(true);
  DBArchiveSession.SetLockProtocol(lpOptimistic);
  DBArchiveSession.SetRemoteAddress("127.0.0.1");
  DBArchiveSession.SetRemoteEncryptionPassword(
      DBServerEncryptionPassword(DBArchiveSession.RemoteEncryptionPassword()));
  DBArchiveDatabase.SetDatabaseName("ArchiveDatabase");

  // The foundation's statements of the main thread run on it.
  foundation::SetDataModuleSession(&DBSession);
  // Runs last, so that foundation code called while the data folder is prepared already finds the
  // registered session.
  DataModuleCreate();
}

TDM::~TDM() {
  // Cleared only while it still points here, so a session registered later by other code is kept
  // and no pointer to a destroyed one remains.
  if (foundation::GetDataModuleSession() == &DBSession) foundation::SetDataModuleSession(nullptr);
  DBDatabase.SetConnected(false);
  DBArchiveDatabase.SetConnected(false);
  DBSession.SetActive(false);
  DBArchiveSession.SetActive(false);
}

void TDM::DataModuleCreate() {
  OVDBEngine1.SetActive(false);
  TOVDBEngineInstance& engine = OVDBEngine1.Instance();
  const TOVDBEngineSettings& table = engine.TableSettings();
  // Doubles the engine's current limits, not fixed ones: 1000 would become 2000. This happens
  // while the engine is inactive.
  engine.SetMaxTableDataBufferSize(2 * table.MaxTableDataBufferSize);
  engine.SetMaxTableIndexBufferSize(2 * table.MaxTableIndexBufferSize);
  engine.SetMaxTableBlobBufferSize(2 * table.MaxTableBlobBufferSize);
  OVDBEngine1.SetActive(true);

  DBDatabase.SetConnected(false);
  DBArchiveDatabase.SetConnected(false);

  foundation::SplashLog("Creating Database (if not exists)...");
  // Its error text is not used: the creators log their own failures.
  if (const std::string data = foundation::GetDataPath(); !data.empty()) foundation::PrepareDataFolder(data);
}

// Does nothing on a remote reconnect.
void TDM::DBSessionRemoteReconnect(TOVDBSession&) {}

}  // namespace ov::datastore
