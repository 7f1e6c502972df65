// Server procedures for a client: 1251.
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/value_list.h"
#include "dbengine/server/server_thread.h"

namespace ov::dbengine::server {

namespace {
constexpr uint16_t OVDB_REMOTENOPROC = 11300;
}

void TOVDBServerThread::ProcedureRequest(TOVDBServerSession* session) {
  const std::string name = GetString();
  // A procedure the user may not execute is as unknown as a missing one.
  if (!server_.Configuration().CanExecuteProcedure(session->UserName(), name)) {
    TOVDBErrorContext context;
    context.ProcedureName = name;
    context.RemoteAddress = server_.Settings().ServerMainAddress;
    engine_.RaiseError(OVDB_REMOTENOPROC, context);
  }
  TOVDBValueList params, results;
  ReadValueList(request_, params);
  session->EngineSession().ServerProcedure(name, params, results);
  SetReplyCode(0);
  BeginReply();
  WriteValueList(reply_, results);
  FinishReply();
}

}  // namespace ov::dbengine::server
