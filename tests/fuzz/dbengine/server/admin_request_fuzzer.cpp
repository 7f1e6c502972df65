// Fuzz target of one request on the database server's administration port:
// the input is a whole message as it arrives after the first, decoded and
// dispatched on a logged-in admin session, with no socket. Whatever the
// request, the server answers with a reply it could send, or refuses the
// message; it never reads past a block or writes past a field.
//
// The rows that reach outside the scratch folder (a database directory made
// with its parents, the main listener opened) are not run.
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/server/admin_thread.h"
#include "dbengine/server/server_manager.h"
#include "tests/fuzz/fuzz_support.h"

using namespace ov::dbengine;
using namespace ov::dbengine::server;
using ov::fuzz::Check;

namespace {

constexpr uint32_t kCap = 1u << 20;

struct Server {
  Server() {
    engine.IsServerEngine = true;
    TOVDBServerSettings settings;
    settings.ServerConfigFileName = ov::fuzz::ScratchFolder() + "/server";
    TOVDBServerHostSettings host;
    host.DefaultAdminPassword = "Fuzz-Pw1";
    host.EventTimerIntervalMs = 0;
    host.DeadSessionTimer = false;
    host.MaxMessageSize = kCap;
    host.LoginDelayMs = 0;
    host.LoginDelayMaxMs = 0;
    manager = std::make_unique<server::TOVDBServerManager>(engine, settings, host);
    thread = std::make_unique<TOVDBAdminThread>(*manager, nullptr);
  }
  ~Server() {
    thread.reset();
    manager.reset();
  }
  TOVDBEngineManager engine;
  std::unique_ptr<server::TOVDBServerManager> manager;
  std::unique_ptr<TOVDBAdminThread> thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= kMessageHeaderSize) {
    uint16_t code = 0;
    std::memcpy(&code, data + 21, 2);
    if (code == REQUEST_ADDDB || code == REQUEST_MODIFYDB || code == REQUEST_STARTSERVER) return 0;
  }
  static Server server;
  TOVDBAdminThread& thread = *server.thread;
  thread.BeginDetached("127.0.0.1");
  TOVDBAdminSession* session = server.manager->CreateAdminSession(&thread);
  server.manager->SetAdminSessionUser(session, "Admin");
  const uint32_t id = session->SessionID();
  server.manager->ReleaseSession(session);
  thread.AdoptSession(id);

  bool processed = false;
  try {
    processed = thread.ProcessMessage(data, size);
  } catch (const EOVDBEngineError& e) {
    Check(e.Code() == OVDB_UNCOMPRESS, "decoding raised another engine error");
  }
  if (processed) {
    const TOVDBMessageWriter& reply = thread.Reply();
    if (reply.Size() != 0) {
      Check(reply.Size() % 8 == 0 && reply.Size() >= kMessageHeaderSize, "a reply of a broken size");
      Check(reply.Size() <= kCap, "a reply beyond the cap");
    }
  }
  thread.EndDetached();
  server.manager->RemoveAllSessions();
  return 0;
}
