/*
 * Keeps a plain pointer to the installed session, without a lock because only the main thread uses
 * it.
 */
#include "foundation/state/data_module_session.h"

namespace ov::foundation {
namespace {

dbengine::TOVDBSession* g_session = nullptr;

}  // namespace

void SetDataModuleSession(dbengine::TOVDBSession* session) { g_session = session; }

dbengine::TOVDBSession* GetDataModuleSession() { return g_session; }

}  // namespace ov::foundation
