// A second client process of the database server for the in-memory
// database tests: it logs in, makes a table in "Memory", prints the table
// names it sees, waits for a go file, prints them again and logs out.
//
//   remote_memory_peer PORT USER PASSWORD_FILE ENCRYPTION_FILE TABLE GO_FILE
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace {

using namespace ov::dbengine;

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string Names(TOVDBDatabaseManager& db) {
  std::vector<std::string> names;
  db.GetTableNames(names);
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s PORT USER PASSWORD_FILE ENCRYPTION_FILE TABLE GO_FILE\n", argv[0]);
    return 2;
  }
  try {
    TOVDBEngineManager engine;
    TOVDBSessionManager session(engine);
    session.Remote.Port = static_cast<uint16_t>(std::stoi(argv[1]));
    session.Remote.User = argv[2];
    session.Remote.Password = FirstLine(argv[3]);
    session.SetRemote(true);
    session.SetRemoteEncryptionPassword(FirstLine(argv[4]));
    auto& exchange = *static_cast<TOVDBRemoteExchange*>(session.RequestFrame());
    exchange.Connect();
    exchange.RemoteLogin();
    TOVDBDatabaseManager* db = session.OpenDatabase("Memory", "", false, false, false);
    {
      TOVDBCursorTableDefinition d;
      d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}});
      TOVDBCursor c(*db);
      c.SetTableName(argv[5]);
      c.Exclusive = true;  // in-memory tables are made exclusively
      c.CreateTable(d, true, false);
    }
    std::printf("before: %s\n", Names(*db).c_str());
    std::fflush(stdout);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::access(argv[6], F_OK) != 0) {
      if (std::chrono::steady_clock::now() > until) {
        std::fprintf(stderr, "no go file\n");
        return 3;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("after: %s\n", Names(*db).c_str());
    std::fflush(stdout);
    session.CloseDatabase(db, false);
    exchange.RemoteLogout();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed: %s\n", e.what());
    return 1;
  }
  return 0;
}
