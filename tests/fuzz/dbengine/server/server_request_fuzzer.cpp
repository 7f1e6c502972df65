// Fuzz target of one request to the database server: the input is a whole
// message as it arrives after the first, decoded (digest, total, payload,
// inflation under the cap) and dispatched on a logged-in main-port session,
// with no socket. Whatever the request, the server answers with a reply it
// could send, or refuses the message; it never reads past a block or grows
// a buffer past the cap. Before each input the session opens the database
// "Fuzz" (handle 1), creates cursor 1 and opens the table "t" with it
// (Name string 20 with the unique index byName, Qty integer, three rows), so
// that the cursor rows are reached with a live cursor.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/server/server_manager.h"
#include "dbengine/server/server_thread.h"
#include "tests/dbengine/cursor/cursor_support.h"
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
    thread = std::make_unique<TOVDBServerThread>(*manager, nullptr);
    MakeTable();
  }
  void MakeTable() {
    const std::string folder = ov::fuzz::ScratchFolder() + "/fuzzdb";
    ::mkdir(folder.c_str(), 0700);
    bool failed = false;
    manager->Configuration().AddDatabase("Fuzz", "", folder, failed);
    TOVDBSessionManager* local = engine.CreateSession();
    TOVDBDatabaseManager* db = local->OpenDatabase("", folder, false, false, false);
    {
      TOVDBCursor c(*db);
      c.SetTableName("t");
      c.Exclusive = true;
      TOVDBCursorTableDefinition d;
      d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}, {"Qty", FIELD_INTEGER, 0}});
      d.Indexes[1] = ov::test::IndexOn("byName", {1}, true);
      d.SecondaryIndexCount = 1;
      d.IndexPageSize = 1024;
      c.CreateTable(d, true, true);
      for (int32_t i = 0; i < 3; ++i) {
        std::vector<uint8_t> r(c.GetRecordSize());
        c.InitRecord(r.data());
        const std::string name = "n" + std::to_string(i);
        c.PutField(1, r.data(), false, false, name.c_str());
        c.PutField(2, r.data(), false, false, &i);
        c.AppendRecord(r.data());
      }
    }
    local->CloseDatabase(db, false);
    engine.RemoveSession(local);
  }
  // One request of the prologue, as a client sends it.
  void Prologue(uint16_t code, const std::function<void(TOVDBMessageWriter&)>& put) {
    TOVDBMessageWriter w;
    w.SetCode(code);
    w.Begin();
    put(w);
    w.Finish(engine, {});
    thread->ProcessMessage(w.Data(), w.Size());
  }
  ~Server() {
    thread.reset();
    manager.reset();
  }
  TOVDBEngineManager engine;
  std::unique_ptr<server::TOVDBServerManager> manager;
  std::unique_ptr<TOVDBServerThread> thread;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  TOVDBServerThread& thread = *server.thread;
  thread.BeginDetached("127.0.0.1");
  TOVDBServerSession* session = server.manager->CreateServerSession(&thread);
  server.manager->SetServerSessionUser(session, "Admin");
  const uint32_t id = session->SessionID();
  server.manager->ReleaseSession(session);
  thread.AdoptSession(id);
  server.Prologue(REQUEST_OPENDATADIR, [](TOVDBMessageWriter& w) {
    w.PutString("Fuzz");
    w.PutValue<uint8_t>(0);
  });
  server.Prologue(REQUEST_CREATECURSOR, [](TOVDBMessageWriter& w) { w.PutValue<int32_t>(1); });
  server.Prologue(REQUEST_OPENCURSOR, [](TOVDBMessageWriter& w) {
    w.PutValue<int32_t>(1);
    w.PutString("t");
    w.PutValue<uint8_t>(0);
    w.PutValue<uint8_t>(0);
  });

  bool processed = false;
  try {
    processed = thread.ProcessMessage(data, size);
  } catch (const EOVDBEngineError& e) {
    // a message that does not decode: the connection would close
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
