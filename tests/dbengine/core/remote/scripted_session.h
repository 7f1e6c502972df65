// A client session of the exchange tests, pointed at a scripted peer on
// 127.0.0.1, and the replies such a peer sends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "tests/dbengine/core/remote/scripted_peer.h"

namespace ov::dbengine::test {

class ScriptedSessionTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = engine_.CreateSession(); }
  void TearDown() override { engine_.RemoveSession(session_); }

  // The session's exchange, its socket open to the peer at Port.
  TOVDBRemoteExchange& OpenSession(uint16_t port, int timeoutSeconds, int64_t serverVersion) {
    session_->Remote.Address = "127.0.0.1";
    session_->Remote.Port = port;
    session_->Remote.TimeoutSeconds = timeoutSeconds;
    session_->SetRemote(true);
    auto* x = dynamic_cast<TOVDBRemoteExchange*>(session_->RequestFrame());
    EXPECT_NE(x, nullptr);
    x->SetServerVersion(serverVersion);
    x->OpenSocket();
    return *x;
  }

  // A reply as the server writes it.
  Bytes Reply(uint16_t code, const std::function<void(TOVDBMessageWriter&)>& put = {}) {
    TOVDBMessageWriter w;
    w.SetCode(code);
    w.Begin();
    if (put) put(w);
    w.Finish(engine_, {});
    return Bytes(w.Data(), w.Data() + w.Size());
  }

  TOVDBEngineManager engine_;
  TOVDBSessionManager* session_ = nullptr;
};

}  // namespace ov::dbengine::test
