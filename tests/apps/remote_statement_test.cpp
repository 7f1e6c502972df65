// SQL statements over the wire against the database server program run as
// a child: canned and live SELECTs with parameters read through the result
// cursor, data changes with their rows affected, the server's errors with
// their codes, callbacks during a long statement, transactions followed on
// the client, saved results, and the query component on a remote session.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <signal.h>
#include <string>
#include <vector>

#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/components/engine/session.h"
#include "dbengine/components/query/params.h"
#include "dbengine/components/query/query.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/remote_call.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/server/server_config.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/apps/message_relay.h"
#include "tests/apps/ovdbsrvr_child.h"
#include "tests/dbengine/core/engine/engine_error_code.h"
#include "tests/dbengine/cursor/cursor_support.h"

namespace ov::dbengine {
namespace {

// The fixture's rows run from item000 with Qty 0 to item024 with Qty 240. The expected rows in the
// tests are worked out from this range, so another count changes them: "Qty > 210", for instance,
// gives three rows because the table ends at 240.
constexpr int kRows = 25;
// Must be large enough for an execution to report progress at least twice and for an abort at 50
// percent to leave rows out of the result.
constexpr int kBigRows = 400;

// The zero padding keeps string order equal to number order below 1000, so ORDER BY Name follows
// the row number and Name < 'item002' picks rows 0 and 1.
std::string NameOf(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "item%03d", i);
  return text;
}

using Rows = std::vector<std::string>;

// A remote session logged in, with the database "Shared" open.
struct TRemote {
  // Statements made by Prepare refer to the Host in here, so they must be destroyed before this
  // object. The tests get that by declaring them after it.
  std::unique_ptr<TOVDBSessionManager> Session;
  // Not owned through this pointer: the session opens it, and the destructor hands it back with
  // CloseDatabase.
  TOVDBDatabaseManager* Database = nullptr;
  std::unique_ptr<TOVDBCursorStatementHost> Host;
  // Tears down in reverse order of use: the host refers to the database, and closing the database
  // and logging out both need the session, which is released after this body. The null checks
  // cover an object left half built when a step in Remote() throws.
  ~TRemote() {
    Host.reset();
    if (Session && Database) Session->CloseDatabase(Database, false);
    if (Session)
      if (auto* x = dynamic_cast<TOVDBRemoteExchange*>(Session->RequestFrame())) x->RemoteLogout();
  }
};

// Each test runs against its own server child. The table is made by a local session working
// directly on the server's directory, and the tests then reach it through sessions that Remote()
// logs in.
class RemoteStatementTest : public ov::test::OvdbsrvrChild {
 protected:
  void SetUp() override {
    OvdbsrvrChild::SetUp();
    // The directory must exist before the configuration names it as the place of "Shared".
    shared_ = tmp_ / "shared";
    std::filesystem::create_directory(shared_);
    EditConfiguration([&](TOVDBServerConfiguration& c) {
      bool failed = false;
      ASSERT_TRUE(c.AddDatabase("Shared", "", shared_, failed));
      ASSERT_TRUE(c.AddUser("reader", "Reader-Pw1", 10, false, ""));
      // This user gets the read right and no other, which is what the refusals of DELETE and of
      // SaveResult with code 11288 rest on.
      ASSERT_TRUE(c.AddDatabaseUser("Shared", "reader", RightRead));
      c.Save();
    });
    // Comes after the configuration has been saved, so the child starts with the database and the
    // users in place.
    server_ = Start();
    MakeItems("items", kRows);
  }
  void TearDown() override {
    // Null when SetUp ended before the server was started.
    if (server_) {
      ::kill(server_->Pid(), SIGTERM);
      // Gives the child up to ten seconds to end after the signal, so that it does not run on into
      // the next test.
      server_->Wait(std::chrono::seconds(10));
    }
  }

  // Name (string 20, unique index byName), Qty (integer i * 10).
  void MakeItems(const std::string& table, int rows) {
    // A local session in the test's own process, opened by directory path with an empty database
    // name. The server takes no part, and everything is closed again before the function returns.
    TOVDBSessionManager local(engine_);
    TOVDBDatabaseManager* db = local.OpenDatabase("", shared_, false, false, false);
    {
      TOVDBCursorTableDefinition d;
      d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}, {"Qty", FIELD_INTEGER, 0}});
      // The unique index is what makes the second 'item001' fail in the error test and what would
      // expose an INSERT run twice in the relay test.
      d.Indexes[1] = ov::test::IndexOn("byName", {1}, true);
      d.SecondaryIndexCount = 1;
      d.IndexPageSize = 1024;
      // Lives in the inner block so that the cursor is gone before its database is closed.
      TOVDBCursor c(*db);
      c.SetTableName(table);
      c.Exclusive = true;
      c.CreateTable(d, true, true);
      // Sized after CreateTable, because the record's length follows from the columns just
      // defined.
      std::vector<uint8_t> r(c.GetRecordSize());
      for (int i = 0; i < rows; ++i) {
        // The same buffer serves all rows, so it is reset before the fields of the next one are
        // put in.
        c.InitRecord(r.data());
        const std::string name = NameOf(i);
        const int32_t qty = i * 10;
        c.PutField(1, r.data(), false, false, name.c_str());
        c.PutField(2, r.data(), false, false, &qty);
        c.AppendRecord(r.data());
      }
      c.Close(false);
    }
    local.CloseDatabase(db, false);
  }

  // Gives a session that is connected, logged in and has "Shared" open. An empty password stands
  // for the administrator's, so an empty one cannot be tried through here, and port 0 stands for
  // the server's main port.
  std::unique_ptr<TRemote> Remote(const std::string& user = "Admin", std::string password = {}, uint16_t port = 0) {
    if (password.empty()) password = Secret("admin");
    auto c = std::make_unique<TRemote>();
    c->Session = std::make_unique<TOVDBSessionManager>(engine_);
    c->Session->Remote.Port = port != 0 ? port : mainPort_;
    // Agrees to every reconnect, so a lost connection is taken up again instead of ending the
    // test's call. The relay test depends on this.
    c->Session->RemoteReconnectHandler.Callback = [](void*, bool& continueIt, bool&) { continueIt = true; };
    c->Session->Remote.User = user;
    c->Session->Remote.Password = password;
    c->Session->SetRemote(true);
    c->Session->SetRemoteEncryptionPassword(Secret("encryption"));
    // The cast is unchecked and relies on SetRemote(true) above having made the session's request
    // frame a remote exchange. Connecting and logging in have to come before OpenDatabase, which
    // needs the server.
    auto& x = *static_cast<TOVDBRemoteExchange*>(c->Session->RequestFrame());
    x.Connect();
    x.RemoteLogin();
    // Name given and path empty, the reverse of MakeItems: the server's configuration supplies the
    // directory.
    c->Database = c->Session->OpenDatabase("Shared", "", false, false, false);
    c->Host = std::make_unique<TOVDBCursorStatementHost>(*c->Database);
    return c;
  }

  // A prepared statement on the remote database.
  static std::unique_ptr<TOVDBStatementManager> Prepare(TRemote& r, const std::string& sql, bool live = false) {
    auto s = std::make_unique<TOVDBStatementManager>(*r.Host);
    // Without this check a statement run locally could give the same rows, and the tests would
    // prove nothing about the wire.
    EXPECT_TRUE(s->IsRemote());
    // Set before Prepare, since the tests read ResultIsLive straight after preparing.
    s->RequestLive = live;
    s->SetMaxRowCount(-1);
    s->Prepare(sql, 1, 1);
    return s;
  }
  // Executes with the parameters' values; the result cursor of a SELECT.
  static TOVDBCursor* Execute(TOVDBStatementManager& s, TOVDBParams& params) {
    // The descriptors, value bytes and blob spans passed below all point into this object, so it
    // has to live until the statement's Execute returns.
    TOVDBParamBuffers buffers;
    const uint16_t count = params.BuildParamBuffers(buffers);
    const std::vector<std::span<const uint8_t>> blobs = buffers.BlobSpans();
    // Stays null unless the statement sets a cursor. The cursor belongs to the statement, so
    // callers must not delete it or use it after the statement is gone.
    TOVDBCursor* result = nullptr;
    s.Execute(result, count, buffers.Descriptors.data(), 1023, buffers.Buffer, blobs, false);
    return result;
  }
  static TOVDBCursor* Execute(TOVDBStatementManager& s) {
    TOVDBParams none;
    return Execute(s, none);
  }
  // "name=qty" of every row from the first, by the cursor's column names.
  static Rows Read(TOVDBCursor& c) {
    // Columns are found by name, not position, so one reader serves results with both columns or
    // just one. A result without Qty gives "item000", one without Name gives "=0", and hidden
    // columns are found as well.
    Rows out;
    std::vector<uint8_t> r(c.GetRecordSize());
    // Field numbers start at 1, so 0 means the result has no such column and its part of the text
    // is left out.
    int name = 0, qty = 0;
    for (int n = 1; n <= c.GetFieldCount(); ++n) {
      const std::string field = FieldName(c.GetFieldDefinition(n));
      if (field == "Name") name = n;
      if (field == "Qty") qty = n;
    }
    // Lets the same cursor be read more than once, each time from the first row.
    c.SetToBegin();
    // Any nonzero code ends the loop, so a read error shows up as missing rows and not as an
    // exception.
    while (c.GetNextRecord(r.data()) == 0) {
      std::string row;
      bool isNull = false;
      if (name > 0) {
        // Longer than the 20 characters of Name, and zeroed so that the text is terminated.
        char text[32] = {};
        c.GetField(name, r.data(), isNull, text);
        row = isNull ? "<null>" : text;
      }
      if (qty > 0) {
        int32_t v = 0;
        c.GetField(qty, r.data(), isNull, &v);
        row += "=" + (isNull ? std::string("<null>") : std::to_string(v));
      }
      out.push_back(row);
    }
    return out;
  }
  // Values bind to the question marks by position; the names p1, p2 and so on are just labels.
  // {20, 50} gives p1 = 20 and p2 = 50. Clearing first lets a test reuse one object without values
  // piling up.
  static void SetParams(TOVDBParams& p, std::initializer_list<int32_t> values) {
    p.Clear();
    int n = 0;
    for (int32_t v : values) p.Add("p" + std::to_string(++n), ftInteger).SetAsInteger(v);
  }

  std::string shared_;
  std::unique_ptr<ov::test::ChildProcess> server_;
};

TEST_F(RemoteStatementTest, SelectsCannedAndLiveWithParameters) {
  auto r = Remote();
  auto canned = Prepare(*r, "SELECT Name, Qty FROM items WHERE Qty >= ? AND Qty < ? ORDER BY Name");
  EXPECT_EQ(canned->StatementKind, STMT_SELECT);
  EXPECT_FALSE(canned->ResultIsLive);
  EXPECT_EQ(canned->ParamCount, 2);
  // A canned result belongs to a separate result database, while the live one below belongs to the
  // open database itself.
  EXPECT_EQ(canned->ResultDatabaseName, "Remote_Query");
  TOVDBParams p;
  SetParams(p, {20, 50});
  TOVDBCursor* c = Execute(*canned, p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c, canned->GetResultCursor());
  EXPECT_TRUE(c->IsRemote());
  // The lower bound is included and the upper is not: 20, 30 and 40 pass, 50 does not.
  EXPECT_EQ(Read(*c), (Rows{"item002=20", "item003=30", "item004=40"}));
  // Other values: the result is filled again, nothing read ahead before
  // survives.
  c->RemoteReadSize = 10;
  EXPECT_EQ(Read(*c).size(), 3u);
  // Shares no row with the first range, so any leftover row would be noticed. The upper bound lies
  // past the table's last value, 240, which leaves 230 and 240.
  SetParams(p, {230, 1000});
  c = Execute(*canned, p);
  EXPECT_EQ(Read(*c), (Rows{"item023=230", "item024=240"}));

  auto live = Prepare(*r, "SELECT * FROM items WHERE Qty > ?", true);
  EXPECT_TRUE(live->ResultIsLive);
  EXPECT_TRUE(live->SelectStar);
  EXPECT_EQ(live->ResultDatabase, r->Database) << "the live result's own database";
  SetParams(p, {210});
  c = Execute(*live, p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetFieldCount(), 2);
  EXPECT_EQ(Read(*c), (Rows{"item022=220", "item023=230", "item024=240"}));

  // A live view of some columns: its definitions come with the reply.
  auto view = Prepare(*r, "SELECT Qty FROM items WHERE Name < ?", true);
  EXPECT_TRUE(view->ResultIsLive);
  EXPECT_FALSE(view->SelectStar);
  TOVDBParams name;
  name.Add("n", ftString).SetAsString("item002");
  c = Execute(*view, name);
  ASSERT_NE(c, nullptr);
  // Qty, and the WHERE's column as a hidden one of the view.
  ASSERT_EQ(c->GetFieldCount(), 2);
  EXPECT_EQ(FieldName(c->GetFieldDefinition(1)), "Qty");
  EXPECT_EQ(c->GetFieldDefinition(2).Hidden, 1);
  // The names appear although the SELECT lists just Qty, because the hidden column is still part
  // of the record and Read finds it by name.
  EXPECT_EQ(Read(*c), (Rows{"item000=0", "item001=10"}));
}

TEST_F(RemoteStatementTest, DataChangesReportTheirRowsAffected) {
  auto r = Remote();
  auto insert = Prepare(*r, "INSERT INTO items (Name, Qty) VALUES (?, ?)");
  EXPECT_EQ(insert->StatementKind, STMT_INSERT);
  EXPECT_EQ(insert->TableName, "items");
  TOVDBParams p;
  p.Add("n", ftString).SetAsString("fresh");
  p.Add("q", ftInteger).SetAsInteger(7);
  Execute(*insert, p);
  EXPECT_EQ(insert->RowsAffected, 1);

  auto update = Prepare(*r, "UPDATE items SET Qty = Qty + 1 WHERE Qty < ?");
  SetParams(p, {40});
  Execute(*update, p);
  EXPECT_EQ(update->RowsAffected, 5);  // 0, 10, 20, 30 and the fresh 7

  // item004 had exactly 40, so the update passed it by and this condition leaves it out too. The
  // fresh row went from 7 to 8 and sorts between 1 and 11.
  auto check = Prepare(*r, "SELECT Name, Qty FROM items WHERE Qty < 40 ORDER BY Qty");
  EXPECT_EQ(Read(*Execute(*check)), (Rows{"item000=1", "fresh=8", "item001=11", "item002=21", "item003=31"}));
}

TEST_F(RemoteStatementTest, TheServersErrorsReachTheClientWithTheirCodes) {
  auto r = Remote();
  std::string text;
  // The error comes from Prepare, so the server has looked up the column before anything is
  // executed.
  EXPECT_EQ(ov::test::EngineCodeOf([&] { Prepare(*r, "SELECT Nope FROM items"); }, &text), OVDB_SQLPARSE);
  EXPECT_NE(text.find("Nope"), std::string::npos) << text;
  // An execution error: a duplicate in the unique index.
  auto insert = Prepare(*r, "INSERT INTO items (Name, Qty) VALUES ('item001', 1)");
  // Preparing succeeds here; the key is found to exist already when the row is inserted.
  EXPECT_EQ(ov::test::EngineCodeOf([&] { Execute(*insert); }), 9729);
  // The session goes on.
  auto count = Prepare(*r, "SELECT Name FROM items WHERE Qty = 0");
  // Only item000 has Qty 0. Getting it shows that the failed INSERT left the connection in step
  // for the next request.
  EXPECT_EQ(Read(*Execute(*count)).size(), 1u);
  // Without the delete right the server refuses the statement.
  auto reader = Remote("reader", "Reader-Pw1");
  // The refusal comes at Prepare, without an execution.
  EXPECT_EQ(ov::test::EngineCodeOf([&] { Prepare(*reader, "DELETE FROM items"); }), 11288);
}

TEST_F(RemoteStatementTest, QueryProgressComesDuringALongStatementAndMayAbortIt) {
  MakeItems("big", kBigRows);
  auto r = Remote();
  auto s = Prepare(*r, "SELECT Name, Qty FROM big WHERE Qty >= 0");
  // Passed to the callback as a raw pointer, so it must stay in place through every execution that
  // uses it.
  struct Seen {
    std::vector<uint16_t> Percents;
    bool AbortAt50 = false;
  } seen;
  s->SetQueryProgressCallback(&seen, [](void* p, uint16_t percent, bool& abort) {
    auto& mine = *static_cast<Seen*>(p);
    mine.Percents.push_back(percent);
    if (mine.AbortAt50 && percent >= 50) abort = true;
  });
  TOVDBCursor* c = Execute(*s);
  // At least two calls show that progress arrives while the statement runs and not merely once at
  // its end.
  EXPECT_GE(seen.Percents.size(), 2u);
  EXPECT_EQ(Read(*c).size(), static_cast<size_t>(kBigRows));
  // The client's abort stops the statement on the server, without an error.
  seen = {};
  seen.AbortAt50 = true;
  c = Execute(*s);
  ASSERT_FALSE(seen.Percents.empty());
  // An aborted SELECT still returns a readable cursor, holding fewer than the 400 rows.
  EXPECT_LT(Read(*c).size(), static_cast<size_t>(kBigRows));
  // A handler that raises: its error, after the server's reply.
  s->SetQueryProgressCallback(nullptr, [](void*, uint16_t, bool&) { throw std::runtime_error("stop"); });
  EXPECT_THROW(Execute(*s), std::runtime_error);
  s->SetQueryProgressCallback(nullptr, nullptr);
  // The same prepared statement gives its full result again, so neither the abort nor the
  // exception left an unread reply or a stale state behind.
  EXPECT_EQ(Read(*Execute(*s)).size(), static_cast<size_t>(kBigRows));
}

TEST_F(RemoteStatementTest, TransactionsOfSqlAreFollowedByTheClientsDatabase) {
  auto r = Remote();
  // The transaction is started by SQL text, not by a call on the database object, so the client's
  // object has to learn of it from the execution.
  auto start = Prepare(*r, "START TRANSACTION");
  Execute(*start);
  EXPECT_TRUE(r->Database->InTransaction());
  auto remove = Prepare(*r, "DELETE FROM items WHERE Qty < 100");
  Execute(*remove);
  // Qty 0 to 90 in steps of 10 makes ten rows.
  EXPECT_EQ(remove->RowsAffected, 10);
  auto rollback = Prepare(*r, "ROLLBACK");
  Execute(*rollback);
  EXPECT_FALSE(r->Database->InTransaction());
  auto count = Prepare(*r, "SELECT Name FROM items");
  // All 25 rows are back, so the rollback took effect on the server and did not just clear the
  // client's flag.
  EXPECT_EQ(Read(*Execute(*count)).size(), static_cast<size_t>(kRows));
}

TEST_F(RemoteStatementTest, SavedResultsStayInsideTheServersDatabases) {
  auto r = Remote();
  auto s = Prepare(*r, "SELECT Name, Qty FROM items WHERE Qty < 30");
  // SaveResult stores the result of an execution, so the statement is run first.
  Execute(*s);
  s->SaveResult("Shared", "saved", false);
  EXPECT_TRUE(std::filesystem::exists(shared_ + "/saved.dat"));
  // Three ways out of the directory: a parent step, an absolute path, and a parent step hidden
  // behind a subdirectory. The first and third would both land in tmp_ as escaped, the place
  // checked below.
  for (const char* name : {"../escaped", "/tmp/escaped", "sub/../../escaped"})
    EXPECT_EQ(ov::test::EngineCodeOf([&] { s->SaveResult("Shared", name, false); }), 11013) << name;
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "escaped.dat"));
  // A reader may not make tables.
  auto reader = Remote("reader", "Reader-Pw1");
  auto mine = Prepare(*reader, "SELECT Name FROM items");
  // Reading is within this user's right, so the refusal that follows is due to the saving alone.
  Execute(*mine);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { mine->SaveResult("Shared", "other", false); }), 11288);
  EXPECT_FALSE(std::filesystem::exists(shared_ + "/other.dat"));
}

// The reply of an execution is lost after the server ran it: the resend
// after the reconnect gets the reply the server kept, so neither change
// runs twice (a second INSERT would meet its own duplicate key).
TEST_F(RemoteStatementTest, AnExecutionCutAfterTheServerRanItRunsOnce) {
  ov::test::MessageRelay relay(mainPort_);
  // The session goes through the relay's port, which lets the relay drop the connection at a
  // chosen request.
  auto r = Remote("Admin", {}, relay.Port());
  auto insert = Prepare(*r, "INSERT INTO items (Name, Qty) VALUES ('cut', 1)");
  auto bump = Prepare(*r, "UPDATE items SET Qty = Qty + 1 WHERE Name = 'item001'");
  // Armed after both statements are prepared and again before the second execution, so each of the
  // two executions meets one cut.
  relay.CutAt(REQUEST_EXECUTESTMT);
  Execute(*insert);
  EXPECT_EQ(insert->RowsAffected, 1);
  relay.CutAt(REQUEST_EXECUTESTMT);
  Execute(*bump);
  EXPECT_EQ(bump->RowsAffected, 1);
  // The first connection plus one reconnect for each cut. A smaller number would mean that a cut
  // had not happened and the test had shown nothing.
  EXPECT_EQ(relay.Connections(), 3);
  auto check = Prepare(*r, "SELECT Name, Qty FROM items WHERE Name IN ('cut', 'item001') ORDER BY Name");
  // item001 started at 10, so 11 means one update; a repeated one would give 12.
  EXPECT_EQ(Read(*Execute(*check)), (Rows{"cut=1", "item001=11"}));
}

// Handles are the session's own: another session's statement number names
// nothing here.
TEST_F(RemoteStatementTest, AnotherSessionsStatementHandleIsRefused) {
  auto a = Remote();
  auto mine = Prepare(*a, "SELECT Name FROM items");
  auto b = Remote();
  // The request is built by hand because a statement object sends its own handle. Here session b
  // sends the number that session a was given.
  const uint16_t code = ov::test::EngineCodeOf([&] {
    RemoteCall(*b->Session, REQUEST_EXECUTESTMT, [&](TOVDBRemoteRequestFrame& f) {
      // The order and widths of these values are the request's layout: the 32-bit handle, a 16-bit
      // zero, then four zero bytes.
      PutRemoteValue<int32_t>(f, mine->RemoteHandle);
      PutRemoteValue<uint16_t>(f, 0);
      for (int i = 0; i < 4; ++i) PutRemoteValue<uint8_t>(f, 0);
    });
  });
  EXPECT_EQ(code, OVDB_REMOTEINVREQUEST);
  // Freeing twice: the second free is refused by the server and swallowed.
  mine->FreeStatement();
  mine->FreeStatement();
}

// The query component on a remote session: Open and ExecSQL run their
// statements on the server, parameters included.
TEST_F(RemoteStatementTest, TheQueryComponentRunsOnARemoteSession) {
  GetEngine();
  TOVDBSession session;
  // The query below finds its session and database by the names "remote" and "rdb", not by
  // pointer, so the names must match.
  session.SetSessionName("remote");
  session.SetSessionType(stRemote);
  session.SetRemoteAddress("127.0.0.1");
  session.SetRemotePort(mainPort_);
  session.SetRemoteUser("Admin");
  session.SetRemotePassword(Secret("admin"));
  session.SetRemoteEncryptionPassword(Secret("encryption"));
  TOVDBDatabase database(&session);
  // "rdb" is the client's name for the database and "Shared" the server's; SQL run by the query
  // goes to the latter.
  database.SetDatabaseName("rdb");
  database.SetRemoteDatabase("Shared");
  database.Open();
  {
    // Scoped so that the query is destroyed before the database and the session are closed.
    TOVDBQuery q;
    q.SetSessionName("remote");
    q.SetDatabaseName("rdb");
    // The named parameters can be set right after the text is added, with no separate prepare
    // step.
    q.SQL.Add("UPDATE items SET Qty = :q WHERE Name IN (:a, :b)");
    q.ParamByName("q").SetAsInteger(-1);
    q.ParamByName("a").SetAsString("item003");
    q.ParamByName("b").SetAsString("item004");
    q.ExecSQL();
    EXPECT_EQ(q.RowsAffected(), 2);
    // Replaces the whole text, and the parameters used next are those of the new statement.
    q.SQL.Clear();
    q.SQL.Add("SELECT Name FROM items WHERE Qty < :most ORDER BY Name");
    // The table began with no negative Qty, so just the two rows set to -1 above can match.
    q.ParamByName("most").SetAsInteger(0);
    q.Open();
    Rows names;
    for (q.First(); !q.Eof(); q.Next()) names.push_back(q.FieldByName("Name").AsString());
    EXPECT_EQ(names, (Rows{"item003", "item004"}));
    q.Close();
  }
  database.Close();
  session.Close();
}

}  // namespace
}  // namespace ov::dbengine
