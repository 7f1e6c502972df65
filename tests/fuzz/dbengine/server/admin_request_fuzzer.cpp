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

#include "dbengine/core/engine/request_codes.h"
#include "dbengine/server/admin_thread.h"
#include "tests/fuzz/dbengine/server/fuzz_server.h"

using namespace ov::dbengine;
using namespace ov::dbengine::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= kMessageHeaderSize) {
    uint16_t code = 0;
    std::memcpy(&code, data + 21, 2);
    if (code == REQUEST_ADDDB || code == REQUEST_MODIFYDB || code == REQUEST_STARTSERVER) return 0;
  }
  static ov::fuzz::FuzzServer<TOVDBAdminThread> server;
  server.Run(data, size, [](server::TOVDBServerManager& manager, TOVDBAdminThread& thread) {
    TOVDBAdminSession* session = manager.CreateAdminSession(&thread);
    manager.SetAdminSessionUser(session, "Admin");
    const uint32_t id = session->SessionID();
    manager.ReleaseSession(session);
    return id;
  });
  return 0;
}
