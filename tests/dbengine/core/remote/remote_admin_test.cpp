// The client's administration operations against a scripted server on
// 127.0.0.1: the items each request carries by the server's version, the
// results read back, and a local session that sends nothing.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "tests/dbengine/core/remote/scripted_peer.h"
#include "tests/dbengine/core/remote/scripted_session.h"

namespace ov::dbengine {
namespace {

using test::Bytes;
using test::PeerLink;
using test::ScriptedPeer;

// The script given to ScriptedPeer plays the server while the test body makes the client calls. It
// answers by position, so the calls in the body must come in the order the script expects, and a
// test that inspects recorded requests joins the peer first.
class RemoteAdmin : public test::ScriptedSessionTest {
 protected:
  TOVDBRemoteExchange& Open(uint16_t port, int64_t serverVersion) {
    return OpenSession(port, 2, serverVersion);
  }
  // Reads one request into R; false when none came or it does not decode.
  bool Read(PeerLink& link, TOVDBMessageReader& r) {
    Bytes in;
    // The message is decoded only if one arrived. A false result makes the script return, which
    // ends the peer's side early.
    return link.ReadMessage(in) && r.Load(engine_, in.data(), in.size(), nullptr) == TOVDBMessageFault::None;
  }
};

TEST_F(RemoteAdmin, AddUserSendsTheMaximumOnlyToServersFrom409) {
  struct Seen {
    uint16_t Code = 0;
    std::vector<std::string> Texts;
    // Preset to a value that neither true nor false is sent as, so a flag that was not read cannot
    // pass for a real one.
    uint8_t Administrator = 0xFF;
    bool HasMaximum = false;
    uint16_t Maximum = 0;
  };
  std::mutex m;
  std::vector<Seen> seen;
  ScriptedPeer peer([&](PeerLink& link, int) {
    for (int i = 0; i < 2; ++i) {
      TOVDBMessageReader r;
      if (!Read(link, r)) return;
      Seen s;
      s.Code = r.Code();
      // The items carry no names, so they have to be read in the order they were written: three
      // texts, the administrator byte, then perhaps the maximum.
      for (int t = 0; t < 3; ++t) s.Texts.push_back(r.GetString());
      s.Administrator = r.GetValue<uint8_t>();
      // Whatever is left after the administrator byte is the maximum. Asking first avoids reading
      // an item that an older server is not sent.
      s.HasMaximum = r.Remaining() != 0;
      if (s.HasMaximum) s.Maximum = r.GetValue<uint16_t>();
      {
        // The lock is held only for the append and is released before the reply goes out.
        std::lock_guard<std::mutex> g(m);
        seen.push_back(s);
      }
      link.Send(Reply(0));
    }
  });
  TOVDBRemoteExchange& x = Open(peer.Port(), 40800);
  session_->AddUser("clerk", "Clerk-Pw1", "front desk", true, 7);
  // The version is changed on the open exchange, so the same connection serves both cases: 40800
  // lies below the limit and 40900 is the first version that gets the maximum.
  x.SetServerVersion(40900);
  session_->AddUser("clerk2", "pw", "", false, 9);
  peer.Join();
  std::lock_guard<std::mutex> g(m);
  // Stops the test here if a request is missing, since the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Code, REQUEST_ADDUSER);
  EXPECT_EQ(seen[0].Texts, (std::vector<std::string>{"clerk", "Clerk-Pw1", "front desk"}));
  EXPECT_EQ(seen[0].Administrator, 1);
  EXPECT_FALSE(seen[0].HasMaximum);
  EXPECT_TRUE(seen[1].HasMaximum);
  EXPECT_EQ(seen[1].Maximum, 9);
}

TEST_F(RemoteAdmin, ResultsAreReadInReplyOrder) {
  ScriptedPeer peer([&](PeerLink& link, int) {
    TOVDBMessageReader r;
    // GetSessionInfo past the last session, then a found one.
    if (!Read(link, r)) return;
    // A single zero byte means that no such session was found, and no fields follow it.
    link.Send(Reply(0, [](TOVDBMessageWriter& w) { w.PutValue<uint8_t>(0); }));
    if (!Read(link, r)) return;
    // After the byte 1 the fields follow in the order the client reads them. The two times differ,
    // and so do the two addresses, so swapped fields would show up below.
    link.Send(Reply(0, [](TOVDBMessageWriter& w) {
      w.PutValue<uint8_t>(1);
      w.PutValue<uint32_t>(12);
      w.PutValue<double>(46000.5);
      w.PutValue<double>(46000.75);
      w.PutString("FAXSERVER");
      w.PutString("");
      w.PutValue<uint8_t>(1);
      w.PutString("127.0.0.9");
    }));
    // GetDatabaseUserNames: a count of 0 or less is an empty list.
    if (!Read(link, r)) return;
    link.Send(Reply(0, [](TOVDBMessageWriter& w) { w.PutValue<int32_t>(-1); }));
    if (!Read(link, r)) return;
    link.Send(Reply(0, [](TOVDBMessageWriter& w) { w.PutStringList({"a*", "b"}); }));
  });
  Open(peer.Port(), kRemoteEngineVersion);
  TOVDBRemoteSessionInfo info;
  // Marks the record beforehand to show that a session not found leaves the caller's fields as
  // they were.
  info.UserName = "unchanged";
  info.SessionID = 99;
  EXPECT_FALSE(session_->GetSessionInfo(5, info));
  EXPECT_EQ(info.UserName, "unchanged");
  EXPECT_EQ(info.SessionID, 99u);
  ASSERT_TRUE(session_->GetSessionInfo(1, info));
  EXPECT_EQ(info.SessionID, 12u);
  EXPECT_EQ(info.Created, 46000.5);
  EXPECT_EQ(info.LastConnect, 46000.75);
  EXPECT_EQ(info.UserName, "FAXSERVER");
  EXPECT_EQ(info.Address, "");
  EXPECT_TRUE(info.Encrypted);
  EXPECT_EQ(info.LastAddress, "127.0.0.9");
  // The old entry proves that the list is replaced: a count of -1 must leave it empty, and a
  // filled reply must not be appended to it.
  std::vector<std::string> names = {"stale"};
  session_->GetDatabaseUserNames("FaxData", names);
  EXPECT_TRUE(names.empty());
  names = {"stale"};
  session_->GetDatabaseUserNames("FaxData", names);
  EXPECT_EQ(names, (std::vector<std::string>{"a*", "b"}));
}

TEST_F(RemoteAdmin, ALocalSessionSendsNothing) {
  ASSERT_FALSE(session_->IsRemote());
  // A local session clears the results instead of leaving old values in place, so every output
  // below starts with something that has to disappear.
  std::vector<std::string> names = {"stale"};
  session_->GetUserNames(names);
  EXPECT_TRUE(names.empty());
  names = {"stale"};
  session_->GetDatabaseNames(names);
  EXPECT_TRUE(names.empty());
  std::string description = "x", directory = "y";
  session_->GetDatabase("FaxData", description, directory);
  // The joined text is empty only if both outputs were cleared.
  EXPECT_EQ(description + directory, "");
  TOVDBRemoteServerConfig config;
  config.MaxConnections = 5;
  config.DenyLogins = true;
  session_->GetServerConfig(config);
  EXPECT_EQ(config.MaxConnections, 0);
  EXPECT_FALSE(config.DenyLogins);
  EXPECT_EQ(session_->GetSessionCount(), 0);
  TOVDBRemoteSessionInfo info;
  EXPECT_FALSE(session_->GetSessionInfo(1, info));
  // Changes have nowhere to go and raise nothing.
  session_->AddUser("u", "p", "", false, 1);
  session_->AddDatabase("d", "", "");
  session_->StopServer();
  // None of the calls above created an exchange, so there is nothing a request could have gone out
  // on.
  EXPECT_EQ(session_->RequestFrame(), nullptr);
}

}  // namespace
}  // namespace ov::dbengine
