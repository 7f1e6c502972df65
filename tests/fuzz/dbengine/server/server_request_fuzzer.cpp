// Fuzz target of one request to the database server: the input is a whole
// message as it arrives after the first, decoded (digest, total, payload,
// inflation under the cap) and dispatched on a logged-in main-port session,
// with no socket. Whatever the request, the server answers with a reply it
// could send, or refuses the message; it never reads past a block or grows
// a buffer past the cap.
#include <cstdint>

#include "dbengine/server/server_thread.h"
#include "tests/fuzz/dbengine/server/fuzz_server.h"

using namespace ov::dbengine;
using namespace ov::dbengine::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ov::fuzz::FuzzServer<TOVDBServerThread> server;
  server.Run(data, size, [](server::TOVDBServerManager& manager, TOVDBServerThread& thread) {
    TOVDBServerSession* session = manager.CreateServerSession(&thread);
    manager.SetServerSessionUser(session, "Admin");
    const uint32_t id = session->SessionID();
    manager.ReleaseSession(session);
    return id;
  });
  return 0;
}
