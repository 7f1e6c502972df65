// A session's call of a server procedure: a request to the server for a
// remote session, the engine's hook for a server-side one.
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"

namespace ov::dbengine {

void TOVDBSessionManager::ServerProcedure(const std::string& name, const TOVDBValueList& params,
                                          TOVDBValueList& results) {
  results.Clear();
  if (IsRemote()) {
    RemoteCall(
        *this, REQUEST_PROCEDURE,
        [&](TOVDBRemoteRequestFrame& f) {
          f.PutString(name);
          WriteValueList(f, params);
        },
        [&](TOVDBRemoteRequestFrame& f) { ReadValueList(f, results); });
    return;
  }
  struct TEnd {
    TOVDBSessionManager& session;
    ~TEnd() {
      session.SetComponentSession(false);  // off afterwards in any case
      session.ProcedureParams.Clear();
      session.ProcedureResults.Clear();
    }
  } end{*this};
  ProcedureParams = params;
  ProcedureResults.Clear();
  SetComponentSession(true);
  engine_.DoServerProcedure(this, name);
  results = std::move(ProcedureResults);
}

}  // namespace ov::dbengine
