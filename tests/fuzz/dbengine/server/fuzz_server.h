// The server of the request fuzz targets: a manager on a scratch
// configuration without timers or login delays, and one connection thread
// without a socket, on which each input runs as one message of a logged-in
// session.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/server/server_manager.h"
#include "tests/fuzz/fuzz_support.h"

namespace ov::fuzz {

inline constexpr uint32_t kFuzzMessageCap = 1u << 20;

template <class Thread>
struct FuzzServer {
  FuzzServer() {
    engine.IsServerEngine = true;
    dbengine::TOVDBServerSettings settings;
    settings.ServerConfigFileName = ScratchFolder() + "/server";
    dbengine::server::TOVDBServerHostSettings host;
    host.DefaultAdminPassword = "Fuzz-Pw1";
    host.EventTimerIntervalMs = 0;
    host.DeadSessionTimer = false;
    host.MaxMessageSize = kFuzzMessageCap;
    host.LoginDelayMs = 0;
    host.LoginDelayMaxMs = 0;
    manager = std::make_unique<dbengine::server::TOVDBServerManager>(engine, settings, host);
    thread = std::make_unique<Thread>(*manager, nullptr);
  }
  ~FuzzServer() {
    thread.reset();
    manager.reset();
  }

  // One request before the input, as a client sends it.
  void Prologue(uint16_t code, const std::function<void(dbengine::TOVDBMessageWriter&)>& put) {
    dbengine::TOVDBMessageWriter w;
    w.SetCode(code);
    w.Begin();
    put(w);
    w.Finish(engine, {});
    thread->ProcessMessage(w.Data(), w.Size());
  }

  // Login makes the session for the thread and gives it its user; the
  // session's ID. Before runs on the logged-in session ahead of the input.
  // The reply must be one the server could send.
  template <class Login>
  void Run(const uint8_t* data, size_t size, Login&& login, const std::function<void()>& before = {}) {
    thread->BeginDetached("127.0.0.1");
    thread->AdoptSession(login(*manager, *thread));
    if (before) before();
    bool processed = false;
    try {
      processed = thread->ProcessMessage(data, size);
    } catch (const dbengine::EOVDBEngineError& e) {
      // a message that does not decode: the connection would close
      Check(e.Code() == dbengine::OVDB_UNCOMPRESS, "decoding raised another engine error");
    }
    if (processed) {
      const dbengine::TOVDBMessageWriter& reply = thread->Reply();
      if (reply.Size() != 0) {
        Check(reply.Size() % 8 == 0 && reply.Size() >= dbengine::kMessageHeaderSize, "a reply of a broken size");
        Check(reply.Size() <= kFuzzMessageCap, "a reply beyond the cap");
      }
    }
    thread->EndDetached();
    manager->RemoveAllSessions();
  }

  dbengine::TOVDBEngineManager engine;
  std::unique_ptr<dbengine::server::TOVDBServerManager> manager;
  std::unique_ptr<Thread> thread;
};

}  // namespace ov::fuzz
