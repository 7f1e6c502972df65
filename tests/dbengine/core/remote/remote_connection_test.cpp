// A remote session's connection against a scripted server on 127.0.0.1:
// the golden bytes of the connect request, the login request with its
// credentials block (deciphered by openssl from Python) and the session
// parameters; a password handler that raises in the middle of a whole
// session.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "tests/dbengine/core/remote/scripted_peer.h"

namespace ov::dbengine {
namespace {

using test::Bytes;
using test::PeerLink;
using test::ScriptedPeer;

// Two digits for each byte, the high half first, so the byte 0x5a becomes "5a".
std::string Hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }
// Takes the bytes as they lie in memory, which on a little-endian machine turns 8 into "08000000",
// the form the expected messages use.
std::string Hex32(uint32_t v) { return Hex(reinterpret_cast<const uint8_t*>(&v), 4); }

// The MD5 digest of the default engine signature.
const char* const kDigest = "87a2f76cb28cf1286edcf4c92d79ea8c";

// Gives each test an engine with one session, and builds the server's replies with the same
// message writer. Remote turns the session into a remote one and needs the peer's port, so the
// peer has to be started first.
class RemoteConnection : public ::testing::Test {
 protected:
  void SetUp() override { session_ = engine_.CreateSession(); }
  void TearDown() override { engine_.RemoveSession(session_); }

  TOVDBRemoteExchange& Remote(uint16_t port) {
    session_->Remote.Address = "127.0.0.1";
    session_->Remote.Port = port;
    // Much shorter than the default of 300 seconds, so a script that stops answering fails the
    // test soon.
    session_->Remote.TimeoutSeconds = 5;
    session_->Remote.User = "clerk";
    session_->Remote.Password = "Pw-1";
    session_->SetRemote(true);
    session_->SetRemoteEncryptionPassword("golden key");
    // The cast relies on SetRemote above: a remote session's request frame is the exchange, while
    // a local session has none.
    return *static_cast<TOVDBRemoteExchange*>(session_->RequestFrame());
  }
  // The items go between Begin and Finish. Without put, the reply carries only its code.
  Bytes Reply(uint16_t code, const std::function<void(TOVDBMessageWriter&)>& put = {}) {
    TOVDBMessageWriter w;
    w.SetCode(code);
    w.Begin();
    if (put) put(w);
    w.Finish(engine_, {});
    return Bytes(w.Data(), w.Data() + w.Size());
  }
  // The number 9 and the text "session 9" are what the client must report afterwards as its server
  // session's ID and name.
  Bytes ConnectReply() {
    return Reply(0, [](TOVDBMessageWriter& w) {
      w.PutValue<uint32_t>(9);
      w.PutValue<int64_t>(44500);
      w.PutValue<int32_t>(5);
      w.PutString("Server Edition");
      w.PutString("session 9");
    });
  }
  // The code follows 16 bytes of digest, 4 of total size and 1 flag byte, low byte first: 28 00
  // gives 40. The message must hold at least 23 bytes.
  static uint16_t CodeOf(const Bytes& m) { return static_cast<uint16_t>(m[21] | (m[22] << 8)); }

  TOVDBEngineManager engine_;
  TOVDBSessionManager* session_ = nullptr;
};

// What the computer name and process id make, from the system's own calls.
std::string ExpectedProcessText() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string name(host);
  // The name is cut at the first dot and then to 15 characters; without a dot it stays whole until
  // the second cut. For example, node7.lan with process 42 gives NODE742.
  name = name.substr(0, name.find('.')).substr(0, 15);
  // The step through unsigned char is needed because toupper is undefined for negative values
  // other than EOF.
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name + std::to_string(::getpid());
}

// Runs the Python script and returns what it prints, without the last line break. The quotes keep
// a password with a space as one argument, and error output is joined in so that a failing script
// shows its reason in the test message. If the command cannot be started, the result is empty and
// the caller's comparison fails.
std::string Decipher(const std::string& password, const std::string& hex) {
  const std::string command =
      std::string(OV_PYTHON) + " " + OV_REMOTE_BLOCK_DECIPHER + " '" + password + "' " + hex + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char line[512];
  while (pipe && std::fgets(line, sizeof line, pipe)) out += line;
  if (pipe) {
    EXPECT_EQ(::pclose(pipe), 0) << out;
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(RemoteConnection, GoldenBytesOfConnectLoginAndSessionParameters) {
  std::mutex m;
  std::vector<Bytes> requests;
  ScriptedPeer peer([&](PeerLink& link, int) {
    // One reply for each request the client makes, in the order connect, login, session
    // parameters. Each request is stored before its reply goes out.
    for (const Bytes& reply : {ConnectReply(), Reply(0), Reply(0)}) {
      Bytes in;
      if (!link.ReadMessage(in)) return;
      {
        std::lock_guard<std::mutex> g(m);
        requests.push_back(in);
      }
      link.Send(reply);
    }
    // Keeps the connection open until the client's Disconnect, so the close comes from the client
    // and Join can return after it.
    link.WaitForClose(5000);
  });
  // Set before the connection exists, because a setter on a connected session would send
  // parameters by itself and add a request to the expected three.
  session_->SetForceBufferFlush(true);
  session_->SetStrictChangeDetection(false);
  session_->SetLockRetryCount(5);
  session_->SetLockWaitTime(250);
  session_->SetLockProtocol(lpOptimistic);
  session_->SetProgressSteps(10);
  TOVDBRemoteExchange& x = Remote(peer.Port());
  // The connect request carries the ID of the thread that calls Connect, so it has to be taken on
  // this thread.
  const uint32_t thread = static_cast<uint32_t>(::gettid());
  x.Connect();
  x.RemoteLogin();
  x.SendSessionParams();
  EXPECT_EQ(x.ServerSessionID(), 9u);
  EXPECT_EQ(x.ServerSessionName(), "session 9");
  x.Disconnect();
  peer.Join();
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(requests.size(), 3u);

  // Connect: the version, no encryption, the computer name with the
  // process id, the calling thread.
  const std::string process = ExpectedProcessText();
  // Each item is a 4-byte length and its value: 12 for the version, 5 for the flag, 4 plus the
  // text for the process, 8 for the thread. A process text of 10 characters makes 39.
  const uint32_t payload = 12 + 5 + 4 + static_cast<uint32_t>(process.size()) + 8;
  // The 27 bytes of header and the payload are rounded up to a multiple of 8: 27 + 39 = 66 becomes
  // 72.
  const uint32_t total = (27 + payload + 7) / 8 * 8;
  std::string connect = std::string(kDigest) + Hex32(total) + "00" + "0000" + Hex32(payload) +
                        "08000000" "d4ad000000000000" "01000000" "00" + Hex32(static_cast<uint32_t>(process.size())) +
                        Hex(reinterpret_cast<const uint8_t*>(process.data()), process.size()) + "04000000" +
                        Hex32(thread);
  // The filling is zero bytes, two digits each. In the example 72 - 27 - 39 leaves 6 bytes, so 12
  // zeros.
  connect += std::string(2 * (total - 27 - payload), '0');
  EXPECT_EQ(Hex(requests[0]), connect);

  // Login: the block size, then the block, enciphered even on a plain
  // connection; its plain form is the two names with their lengths.
  const std::string login = Hex(requests[1]);
  // The total is 56, the code 20 and the payload 28: 4 + 4 for the block size and 4 + 16 for the
  // block. With the header that is 55, which leaves the one filling byte checked last.
  EXPECT_EQ(login.substr(0, 2 * 27), std::string(kDigest) + "38000000" "00" "1400" "1c000000");
  EXPECT_EQ(login.substr(2 * 27, 24), "04000000" "10000000" "10000000");
  const std::string block = login.substr(2 * 27 + 24, 32);
  // The plain form is 05 with "clerk" and 04 with "Pw-1", 11 bytes filled with zeros to 16. The
  // block must differ from it as sent and equal it once deciphered.
  EXPECT_NE(block, "05636c65726b0450772d310000000000");
  EXPECT_EQ(Decipher("golden key", block), "05636c65726b0450772d310000000000");
  EXPECT_EQ(login.substr(2 * 27 + 24 + 32), "00");

  // Session parameters (40).
  EXPECT_EQ(Hex(requests[2]), std::string(kDigest) + "40000000" "00" "2800" "20000000"
                                  "01000000" "01" "01000000" "00" "01000000" "05" "02000000" "fa00"
                                  "01000000" "01" "02000000" "0a00" "0000000000");
}

TEST_F(RemoteConnection, AHandlerThatRaisesInAWholeSessionRefusesAndResendsNothing) {
  std::mutex m;
  std::vector<uint16_t> seen;
  // Stays at -1 if no callback response is read, so the 0 expected below can only come from the
  // client.
  int answer = -1;
  ScriptedPeer peer(
      [&](PeerLink& link, int) {
        // Records the code of each request in order of arrival. The lock is taken after the read,
        // so it is not held while waiting for the client.
        const auto next = [&](Bytes& in) {
          if (!link.ReadMessage(in)) return false;
          std::lock_guard<std::mutex> g(m);
          seen.push_back(CodeOf(in));
          return true;
        };
        Bytes in;
        if (!next(in)) return;
        link.Send(ConnectReply());
        if (!next(in)) return;
        link.Send(Reply(0));  // login
        if (!next(in)) return;
        link.Send(Reply(0, [](TOVDBMessageWriter& w) {  // the database opened
          w.PutValue<int32_t>(3);
          w.PutValue<uint8_t>(0);
        }));
        if (!next(in)) return;  // the table test: a table password is needed
        // Instead of a result, the server asks back in the middle of the request. The client calls
        // its password handler, which throws, and must still send a response before the error may
        // reach the caller.
        link.Send(Reply(OVDB_REMOTECALLBACK, [](TOVDBMessageWriter& w) { w.PutValue<uint16_t>(0); }));
        if (!next(in)) return;
        TOVDBMessageReader r;
        if (r.Load(engine_, in.data(), in.size(), nullptr) == TOVDBMessageFault::None) {
          std::lock_guard<std::mutex> g(m);
          answer = r.GetValue<uint8_t>();
        }
        // The reply to the table test itself. The client has to take it off the connection before
        // it raises the error, or the next request would read it as its own answer.
        link.Send(Reply(0, [](TOVDBMessageWriter& w) { w.PutValue<uint8_t>(1); }));
        // Answers what is left, here the closing of the database. A logout gets no reply, and the
        // loop ends when the client closes the connection.
        while (next(in))
          if (CodeOf(in) != REQUEST_LOGOUT) link.Send(Reply(0));
      });
  session_->PasswordHandler.Callback = [&](void*, TOVDBSessionManager&, const std::string&) -> bool {
    throw std::runtime_error("the handler's own error");
  };
  int reconnects = 0;
  // Agrees to any reconnection, so a lost connection would show up as a raised count and a second
  // accepted link instead of being hidden by a refusal.
  session_->RemoteReconnectHandler.Callback = [&](void*, bool& continueIt, bool&) {
    ++reconnects;
    continueIt = true;
  };
  TOVDBRemoteExchange& x = Remote(peer.Port());
  x.Connect();
  x.RemoteLogin();
  TOVDBDatabaseManager* db = session_->OpenDatabase("Orders", "", false, false, false);
  ASSERT_EQ(db->RemoteHandle, 3);
  std::string text;
  // Only the handler's own exception type is caught. If nothing is thrown, the text stays empty
  // and the comparison fails.
  try {
    db->TableExists("orders", false, false);
  } catch (const std::runtime_error& e) {
    text = e.what();
  }
  EXPECT_EQ(text, "the handler's own error");
  // The connection stays: the next request goes out on it.
  session_->CloseDatabase(db, false);
  x.RemoteLogout();
  peer.Join();
  EXPECT_EQ(reconnects, 0);
  EXPECT_EQ(peer.Accepted(), 1);
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(answer, 0);  // no password
  // The complete list of requests in order. Each code appears once, so a request sent again after
  // the error would make the lists differ.
  EXPECT_EQ(seen, (std::vector<uint16_t>{REQUEST_CONNECTPARAMS, REQUEST_LOGIN, REQUEST_OPENDATADIR,
                                         REQUEST_TABLEEXISTS, REQUEST_CALLBACKRESPONSE, REQUEST_CLOSEDATADIR,
                                         REQUEST_LOGOUT}));
}

}  // namespace
}  // namespace ov::dbengine
