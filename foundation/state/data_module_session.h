// The data module's long-lived session, as the foundation's statements bind
// to it. The data store installs its data module's session at start (and
// removes it before freeing it); the foundation only reads its session name
// and whether it is a session on the database server. Main thread only, as
// the data module is.
#pragma once

namespace ov::dbengine {
class TOVDBSession;
}  // namespace ov::dbengine

namespace ov::foundation {

// The installer keeps the session alive while installed; null removes it.
void SetDataModuleSession(dbengine::TOVDBSession* session);
// The installed session, or null: then statements bind to the engine's
// default session on the local data folder.
dbengine::TOVDBSession* GetDataModuleSession();

}  // namespace ov::foundation
