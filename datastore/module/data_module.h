// TDM, the data module: the main thread's engine component, its two
// long-lived sessions and their databases. Made once by the main window
// (here: the program's start) after the data store's tables are installed
// (SetDataFolderTables); its creation sets the engine up, doubles the table
// buffers before any table opens, leaves both databases disconnected (the
// main window connects them after the database server decision), adds the
// splash line and prepares the data folder. DBSession is the data module's
// session of the foundation (SetDataModuleSession) while the module lives.
//
// Main thread only.
#pragma once

#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/session.h"

namespace ov::datastore {

class TDM {
 public:
  // Runs DataModuleCreate.
  TDM();
  ~TDM();
  TDM(const TDM&) = delete;
  TDM& operator=(const TDM&) = delete;

  // Does nothing: the engine's defaults stand, so a session reconnects
  // after every lost connection without asking.
  void DBSessionRemoteReconnect(dbengine::TOVDBSession& sender);

  // Declared first: the engine outlives the sessions.
  dbengine::TOVDBEngine OVDBEngine1;
  dbengine::TOVDBSession DBSession;
  dbengine::TOVDBDatabase DBDatabase;
  dbengine::TOVDBSession DBArchiveSession;
  dbengine::TOVDBDatabase DBArchiveDatabase;

 private:
  void DataModuleCreate();
};

}  // namespace ov::datastore
