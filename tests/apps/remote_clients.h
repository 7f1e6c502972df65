// Sessions of a test against the database server program as a child, on
// one shared folder: a local one, and remote ones as Admin (through a relay
// when given its port), whose reconnect handler answers as told.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/tables/database_manager.h"
#include "tests/dbengine/server/server_client.h"

namespace ov::test {

struct TTestClient {
  std::unique_ptr<dbengine::TOVDBSessionManager> Session;
  dbengine::TOVDBDatabaseManager* Database = nullptr;
  TTestClient() = default;
  TTestClient(TTestClient&&) = default;
  ~TTestClient() {
    try {
      if (Session && Database) Session->CloseDatabase(Database, false);
      if (Session && Session->IsRemote())
        if (auto* x = dynamic_cast<dbengine::TOVDBRemoteExchange*>(Session->RequestFrame())) x->RemoteLogout();
    } catch (const std::exception&) {
      // A server that is gone takes the session with it.
    }
  }
};

inline TTestClient LocalClient(dbengine::TOVDBEngineManager& engine, const std::string& folder) {
  TTestClient c;
  c.Session = std::make_unique<dbengine::TOVDBSessionManager>(engine);
  c.Database = c.Session->OpenDatabase("", folder, false, false, false);
  return c;
}

// Logged in as Admin with the database "Shared" open.
inline TTestClient RemoteClient(dbengine::TOVDBEngineManager& engine, uint16_t port, const std::string& password,
                                const std::string& encryptionPassword, bool reconnect = true) {
  TTestClient c;
  c.Session = std::make_unique<dbengine::TOVDBSessionManager>(engine);
  c.Session->Remote.Port = port;
  c.Session->Remote.User = "Admin";
  c.Session->Remote.Password = password;
  c.Session->Remote.TimeoutSeconds = 20;
  c.Session->RemoteReconnectHandler.Callback = reconnect ? [](void*, bool& go, bool&) { go = true; }
                                                         : [](void*, bool& go, bool&) { go = false; };
  c.Session->SetRemote(true);
  c.Session->SetRemoteEncryptionPassword(encryptionPassword);
  auto& x = *static_cast<dbengine::TOVDBRemoteExchange*>(c.Session->RequestFrame());
  x.Connect();
  x.RemoteLogin();
  c.Database = c.Session->OpenDatabase("Shared", "", false, false, false);
  return c;
}

// The reply of one request on a raw client.
inline dbengine::TOVDBMessageReader Ask(dbengine::test::RawClient& c, uint16_t code,
                                        const std::function<void(dbengine::TOVDBMessageWriter&)>& put = {}) {
  c.Send(code, put);
  dbengine::TOVDBMessageReader r;
  EXPECT_TRUE(c.Receive(r)) << code;
  return r;
}

// A cursor made by a raw client on the database "Shared", not yet open.
inline int32_t RawSharedCursor(dbengine::test::RawClient& c) {
  const int32_t db = Ask(c, dbengine::REQUEST_OPENDATADIR, [](dbengine::TOVDBMessageWriter& w) {
                       w.PutString("Shared");
                       w.PutValue<uint8_t>(0);
                     }).GetValue<int32_t>();
  return Ask(c, dbengine::REQUEST_CREATECURSOR, [&](dbengine::TOVDBMessageWriter& w) {
           w.PutValue<int32_t>(db);
         }).GetValue<int32_t>();
}

}  // namespace ov::test
