// The binding of sessions to the main database, as a table of the cases
// the database access must get right: the option off, the option on with
// no database server listening (fallback, sticky until reset, logged once
// per change), missing ports written back, and a script's row count.
// Here no server listens, so the remote branch is seen through what it set
// before the try; the success path is in server/db_server_admin_test.cpp.
#include "datastore/access/db_binding.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "datastore/access/db_server_login.h"
#include "datastore/access/db_server_ports.h"
#include "datastore/access/sql_text.h"
#include "foundation/utils/device_facts.h"
#include "tests/datastore/datastore_support.h"

namespace ov::datastore {
namespace {

using dbengine::TOVDBQuery;
using dbengine::TOVDBSession;
using dbengine::TOVDBTable;

// Datasets keep folders with "\\".
std::string Slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The cases read two things the base fixture keeps: data_, the folder a local session must point
// to, and hub_, which collects the lines posted while a session is bound.
class BindingTest : public test::DataStoreTest {
 protected:
  // A table-class query bound as the table classes bind theirs.
  std::string BindQuery(TOVDBSession& session) {
    // The query ends with this call and only its folder is returned. The session belongs to the
    // caller, who can still look at its type and remote settings afterwards.
    TOVDBQuery q;
    ConnectQueryToServerDB(session, q);
    return Slashed(q.DatabaseName());
  }
  int Fallbacks() {
    // Lines() dispatches the waiting messages first, so a line posted just before is counted.
    // Nothing clears the lines during the test, so the count runs on from case to case: 0, then 1,
    // 2 and 3.
    const auto& lines = hub_.Lines();
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("The database server could not be reached") != std::string::npos;
    }));
  }
};

TEST_F(BindingTest, TheCasesOfTheBinding) {
  struct Case {
    const char* Name;
    std::function<void()> Run;
  };
  // The order of the cases matters, as they share one settings store and one hub. The first
  // expects no fallback line at all, so it has to run before the second, which leaves three.
  const std::vector<Case> cases = {
      {"option off: local, state 2, every dataset on the data folder",
       [&] {
         test::PutInt("General", "Use Database Server", 0);
         TOVDBSession s;
         s.SetAutoSessionName(true);
         EXPECT_EQ(BindQuery(s), data_);
         EXPECT_EQ(s.SessionType(), dbengine::stLocal);
         EXPECT_TRUE(s.Active());
         // The loop below set the state to 0, so the 2 comes from this binding, though no server
         // was asked for.
         EXPECT_EQ(foundation::DBServerState, 2);
         TOVDBSession t;
         t.SetAutoSessionName(true);
         TOVDBTable table;
         ConnectTableToServerDB(t, table);
         EXPECT_EQ(Slashed(table.DatabaseName()), data_);
         EXPECT_EQ(table.SessionName(), t.SessionName());
         EXPECT_EQ(Fallbacks(), 0);
       }},
      {"option on, no server: fallback, no second try until reset, one line per change",
       [&] {
         test::PutInt("General", "Use Database Server", 1);
         // FreePort closes its socket before it returns, so the number is a real loopback port
         // with no listener behind it.
         const uint16_t port = test::FreePort();
         test::PutInt("General", "Main Port", port);
         {
           TOVDBSession s;
           s.SetAutoSessionName(true);
           EXPECT_EQ(BindQuery(s), data_);
           // The failed try puts the type back to local but leaves the remote settings in place,
           // which is why they can be checked below.
           EXPECT_EQ(s.SessionType(), dbengine::stLocal);
           EXPECT_EQ(foundation::DBServerState, 2);
           EXPECT_EQ(Fallbacks(), 1);
           // What the remote try was given.
           EXPECT_EQ(s.RemoteHost(), "");
           EXPECT_EQ(s.RemoteAddress(), kDBServerAddress);
           EXPECT_EQ(s.RemotePort(), port);
           EXPECT_EQ(s.RemoteUser(), ServerDBUserName());
           EXPECT_EQ(s.RemotePassword(), MakeServerDBUserPassword(ServerDBUserName()));
           EXPECT_TRUE(s.RemoteEncryption());
           EXPECT_TRUE(s.RemotePing());
           EXPECT_EQ(s.RemotePingInterval(), 30);
         }
         {
           // State 2: the new session is not made remote at all.
           TOVDBSession s;
           s.SetAutoSessionName(true);
           EXPECT_EQ(BindQuery(s), data_);
           EXPECT_EQ(s.RemoteHost(), "");
           // This session still has the port it was created with. A try would have stored the one
           // from the settings, as in the block above.
           EXPECT_NE(s.RemotePort(), port);
           EXPECT_EQ(foundation::DBServerState, 2);
         }
         {
           // The administrator's try goes to the administration port.
           test::PutInt("General", "Admin Port", port + 1);
           // Without this reset the state is still 2 and the session would stay local without a
           // try, as the one before did.
           foundation::DBServerState = 0;
           TOVDBSession s;
           s.SetAutoSessionName(true);
           OpenDBSession(s, true);
           EXPECT_EQ(s.SessionType(), dbengine::stLocal);
           EXPECT_EQ(s.RemotePort(), port + 1);
           EXPECT_EQ(s.RemoteUser(), "Admin");
           EXPECT_EQ(s.RemotePassword(), DBServerAdminPassword());
           // One line from the first session and one from this try. A line from the session
           // between them would make it 3.
           EXPECT_EQ(Fallbacks(), 2);
         }
         foundation::DBServerState = 0;
         TOVDBSession s;
         s.SetAutoSessionName(true);
         EXPECT_EQ(BindQuery(s), data_);
         EXPECT_EQ(foundation::DBServerState, 2);
         EXPECT_EQ(Fallbacks(), 3) << "tried again after the reset";
         for (const std::string& line : hub_.Lines())
           EXPECT_EQ(line.find("FAX SERVER ON"), std::string::npos) << "no user name in " << line;
       }},
      {"missing ports read as their defaults and are written back",
       [&] {
         platform::Registry reg;
         ASSERT_TRUE(reg.OpenKey(test::Key("General"), false));
         // The case before stored both ports, so they must go before a default can show.
         reg.DeleteValue("Main Port");
         reg.DeleteValue("Admin Port");
         reg.CloseKey();
         // Proves the value is really gone, so the 12006 below cannot be a leftover. The read
         // itself then stores it.
         EXPECT_EQ(test::Stored(test::Key("General"), "Admin Port"), "<none>");
         EXPECT_EQ(GetDBServerAdminPort(), 12006);
         EXPECT_EQ(test::Stored(test::Key("General"), "Admin Port"), "12006");
         EXPECT_EQ(GetDBServerMainPort(), 12005);
         EXPECT_EQ(test::Stored(test::Key("General"), "Main Port"), "12005");
         SetDBServerMainPort(12105);
         SetDBServerAdminPort(12106);
         EXPECT_EQ(GetDBServerMainPort(), 12105);
         EXPECT_EQ(GetDBServerAdminPort(), 12106);
       }},
      {"a script of an update and a delete on one row reports 2",
       [&] {
         // The second case left the option on, and the script is to run on the local data folder.
         test::PutInt("General", "Use Database Server", 0);
         TOVDBSession s;
         s.SetAutoSessionName(true);
         {
           TOVDBQuery q;
           ConnectQueryToServerDB(s, q);
           q.SQL.Add("CREATE TABLE " + SqlTable("jobs") +
                     " (JOB_INDEX AUTOINC, JOB_SENDTO VARCHAR(60), JOB_COVERMESSAGE MEMO, JOB_OVXBLOB BLOB,"
                     " JOB_COVERBLOB BLOB)");
           // Ends the CREATE TABLE, so that one ExecSQL runs both statements in turn.
           q.SQL.Add(";");
           // The first row of the new table gets 1 from the AUTOINC column, the JOB_INDEX that the
           // script below looks for.
           q.SQL.Add("INSERT INTO " + SqlTable("jobs") + " (JOB_SENDTO) VALUES ('Ann')");
           q.ExecSQL();
         }
         TSqlText script;
         script.Line("UPDATE " + SqlTable("jobs"))
             .Line("SET JOB_OVXBLOB = NULL, JOB_COVERBLOB = NULL, JOB_COVERMESSAGE = ''")
             .Line("WHERE JOB_INDEX = 1")
             .EndStatement()
             .Line("DELETE FROM " + SqlTable("jobs"))
             .Line("WHERE JOB_INDEX = 1")
             .EndStatement();
         TOVDBQuery q;
         ConnectQueryToServerDB(s, q);
         script.ApplyTo(q.SQL);
         q.Prepare();
         q.ExecSQL();
         // The update touches one row and the delete removes the same one, so 1 + 1 = 2. A count
         // of the last statement alone would give 1.
         EXPECT_EQ(q.RowsAffected(), 2);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A case can leave the state at 2. Carried over from the first case, it would keep the second
    // from trying the server, and its first fallback line would be missing.
    foundation::DBServerState = 0;
    c.Run();
  }
}

}  // namespace
}  // namespace ov::datastore
