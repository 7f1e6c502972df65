// Fuzz target of one request to the database server: the input is a whole
// message as it arrives after the first, decoded (digest, total, payload,
// inflation under the cap) and dispatched on a logged-in main-port session,
// with no socket. Whatever the request, the server answers with a reply it
// could send, or refuses the message; it never reads past a block or grows
// a buffer past the cap. Before each input the session opens the database
// "Fuzz" (handle 1), creates cursor 1 and opens the table "t" with it
// (Name string 20 with the unique index byName, Qty integer, three rows), so
// that the cursor rows are reached with a live cursor; then cursor 2 opens
// the table "b" (Name string 20, Data BLOB; record size 56, the BLOB column
// at 47) and an empty BLOB of a new record in mode 2, so that the BLOB rows
// find handle 1 open; last it creates statement 1 and prepares
// "SELECT Name, Qty FROM t WHERE Qty > ?" on it, whose result becomes
// cursor 3, for the statement rows.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/server/server_thread.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/dbengine/server/server_client.h"
#include "tests/fuzz/dbengine/server/fuzz_server.h"

using namespace ov::dbengine;
using namespace ov::dbengine::server;

namespace {

void MakeTable(ov::fuzz::FuzzServer<TOVDBServerThread>& server) {
  const std::string folder = ov::fuzz::ScratchFolder() + "/fuzzdb";
  ::mkdir(folder.c_str(), 0700);
  bool failed = false;
  server.manager->Configuration().AddDatabase("Fuzz", "", folder, failed);
  TOVDBSessionManager* local = server.engine.CreateSession();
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
  {
    TOVDBCursor c(*db);
    c.SetTableName("b");
    c.Exclusive = true;
    TOVDBCursorTableDefinition d;
    d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}, {"Data", FIELD_BLOB, 0}});
    d.IndexPageSize = 1024;
    c.CreateTable(d, true, true);
  }
  local->CloseDatabase(db, false);
  server.engine.RemoveSession(local);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ov::fuzz::FuzzServer<TOVDBServerThread> server;
  static const bool made = (MakeTable(server), true);
  (void)made;
  server.Run(
      data, size,
      [](server::TOVDBServerManager& manager, TOVDBServerThread& thread) {
        TOVDBServerSession* session = manager.CreateServerSession(&thread);
        manager.SetServerSessionUser(session, "Admin");
        const uint32_t id = session->SessionID();
        manager.ReleaseSession(session);
        return id;
      },
      [] {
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
        server.Prologue(REQUEST_CREATECURSOR, [](TOVDBMessageWriter& w) { w.PutValue<int32_t>(1); });
        server.Prologue(REQUEST_OPENCURSOR, [](TOVDBMessageWriter& w) {
          w.PutValue<int32_t>(2);
          w.PutString("b");
          w.PutValue<uint8_t>(0);
          w.PutValue<uint8_t>(0);
        });
        server.Prologue(REQUEST_OPENBLOB, [](TOVDBMessageWriter& w) {
          w.PutValue<int32_t>(2);
          w.PutValue<uint16_t>(2);
          const uint8_t record[56] = {};
          w.PutBuffer(record, sizeof record);
          w.PutValue<uint8_t>(2);
          w.PutValue<uint8_t>(0);
          w.PutValue<uint8_t>(0);
        });
        server.Prologue(REQUEST_CREATESTMT, [](TOVDBMessageWriter& w) { w.PutValue<int32_t>(1); });
        server.Prologue(REQUEST_PREPARESTMT, [](TOVDBMessageWriter& w) {
          ov::dbengine::test::PutPrepareRequest(w, 1, "SELECT Name, Qty FROM t WHERE Qty > ?");
        });
      });
  return 0;
}
