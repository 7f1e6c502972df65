// The administration port's connection thread: an administrator connects
// (always encrypted), logs in as a user with the administrator flag, and then
// reads and changes the configuration, reads the server log, starts and stops
// the main listener and looks at and ends the main port's sessions.
//
//   connect (0) -> login (20) -> requests of the table -> logout (30)
//
// The session is an admin session: never counted as a main-port session and
// never removed by the dead-session pass. A refused connect or reconnect
// closes the connection after its reply; a refused login does not, and its
// answer waits the address's login delay. A change of the configuration is
// written before it takes effect, and a failed write is the request's error.
//
// The connect, reconnect and login rows are in admin_thread.cpp, the
// request table in admin_requests.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbengine/server/server_thread.h"

namespace ov::dbengine::server {

class TOVDBAdminThread : public TOVDBBaseServerThread {
 public:
  using TOVDBBaseServerThread::TOVDBBaseServerThread;

 protected:
  void BindSession(TOVDBBaseSession& session) override;
  // The connection's own end step, then the admin session let go of it.
  void EndConnection() override;
  void ExecuteRequest(uint16_t code, bool nested) override;

  bool Connect() override;
  bool Reconnect() override;
  bool Login(TOVDBAdminSession* session);
  void Logout() override;

  // The rows of the request table for a logged-in administrator; false: the
  // code is not in the table.
  bool ExecuteAdminRequest(uint16_t code, TOVDBAdminSession* session);

 private:
  // A refusal: a bare reply with the code and a warning in the log.
  bool Refuse(uint16_t code, uint8_t category, const char* text, uint32_t sessionID, const std::string& user = {});

  // ---- The request table (admin_requests.cpp) ----
  bool UserRequest(uint16_t code);
  bool DatabaseRequest(uint16_t code, TOVDBAdminSession* session);
  bool ProcedureRequest(uint16_t code, TOVDBAdminSession* session);
  bool EventRequest(uint16_t code);
  bool ServerRequest(uint16_t code);
  bool SessionRequest(uint16_t code);
  // Raises the code with the names it speaks of and the server's address.
  [[noreturn]] void Raise(uint16_t code, const std::string& user = {}, const std::string& database = {},
                          const std::string& procedure = {}, const std::string& event = {});
  void EmptyReply();
  void ReplyList(const std::vector<std::string>& list);
  template <class T>
  void ReplyValue(T value) {
    SetReplyCode(0);
    BeginReply();
    PutValue<T>(value);
    FinishReply();
  }
};

}  // namespace ov::dbengine::server
