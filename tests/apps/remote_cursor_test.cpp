// The cursor on a real session: local on the test's folder, or remote to
// the database server program run as a child whose database is that same
// folder. The cases run on both with one expectation; then what only the
// remote form has: the read-ahead counted through the trace, two clients
// on one table, rights, the reply blocks and hostile counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <signal.h>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/text_utils.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/cursor/table_stream.h"
#include "dbengine/cursor/text_transfer.h"
#include "dbengine/server/server_config.h"
#include "tests/apps/message_relay.h"
#include "tests/apps/ovdbsrvr_child.h"
#include "tests/apps/remote_clients.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/dbengine/server/server_client.h"
#include "tests/dbengine/core/engine/engine_error_code.h"

namespace ov::dbengine {
namespace {

using test::RawClient;

constexpr int kRows = 25;

std::string NameOf(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "item%03d", i);
  return text;
}


// A session with one database and cursors on it, local or remote.
using TClient = ov::test::TTestClient;

class RemoteCursorTest : public ov::test::OvdbsrvrChild {
 protected:
  void SetUp() override {
    OvdbsrvrChild::SetUp();
    shared_ = tmp_ / "shared";
    ::mkdir(shared_.c_str(), 0700);
    EditConfiguration([&](TOVDBServerConfiguration& c) {
      bool failed = false;
      ASSERT_TRUE(c.AddUser("reader", "Reader-Pw1", 10, false, ""));
      ASSERT_TRUE(c.AddDatabase("Shared", "", shared_, failed));
      ASSERT_TRUE(c.AddDatabaseUser("Shared", "reader", RightRead));
      // Writes records, but makes, drops and renames nothing.
      ASSERT_TRUE(c.AddUser("writer", "Writer-Pw1", 10, false, ""));
      ASSERT_TRUE(c.AddDatabaseUser("Shared", "writer", RightRead | RightInsert | RightUpdate | RightDelete));
      c.Save();
    });
    server_ = Start();
    MakeItems("items");
  }
  void TearDown() override {
    if (server_) {
      ::kill(server_->Pid(), SIGTERM);
      server_->Wait(std::chrono::seconds(10));
    }
  }

  // Name (string 20, unique index byName), Qty (integer); rows item000..
  // Qty is i % QtyModulo when that is given.
  void MakeItems(const std::string& table, int rows = kRows, int qtyModulo = 0) {
    TClient local = Local();
    TOVDBCursorTableDefinition d;
    d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}, {"Qty", FIELD_INTEGER, 0}});
    d.Indexes[1] = ov::test::IndexOn("byName", {1}, true);
    d.SecondaryIndexCount = 1;
    TOVDBCursor c(*local.Database);
    c.SetTableName(table);
    c.Exclusive = true;
    d.IndexPageSize = 1024;
    c.CreateTable(d, true, true);
    for (int i = 0; i < rows; ++i) Append(c, NameOf(i), qtyModulo > 0 ? i % qtyModulo : i * 10);
    c.Close(false);
  }

  TClient Local() {
    TClient c;
    c.Session = std::make_unique<TOVDBSessionManager>(engine_);
    c.Database = c.Session->OpenDatabase("", shared_, false, false, false);
    return c;
  }
  TClient Remote(const std::string& user = "Admin", std::string password = {},
                 TOVDBLockProtocol protocol = lpPessimistic, uint16_t port = 0) {
    if (password.empty()) password = Secret("admin");
    TClient c;
    c.Session = std::make_unique<TOVDBSessionManager>(engine_);
    c.Session->Remote.Port = port != 0 ? port : mainPort_;
    c.Session->Remote.User = user;
    c.Session->RemoteReconnectHandler.Callback = [](void*, bool& continueIt, bool&) { continueIt = true; };
    c.Session->Remote.Password = password;
    c.Session->SetRemote(true);
    c.Session->SetRemoteEncryptionPassword(Secret("encryption"));
    auto& x = *static_cast<TOVDBRemoteExchange*>(c.Session->RequestFrame());
    x.Connect();
    x.RemoteLogin();
    // Sent to the server at once.
    c.Session->SetLockProtocol(protocol);
    c.Database = c.Session->OpenDatabase("Shared", "", false, false, false);
    return c;
  }

  static void Append(TOVDBCursor& c, const std::string& name, int32_t qty) {
    std::vector<uint8_t> r(c.GetRecordSize());
    c.InitRecord(r.data());
    c.PutField(1, r.data(), false, false, name.c_str());
    c.PutField(2, r.data(), false, false, &qty);
    c.AppendRecord(r.data());
  }
  static std::string Name(TOVDBCursor& c, const uint8_t* r) {
    char text[32] = {};
    bool isNull = false;
    c.GetField(1, r, isNull, text);
    return isNull ? "<null>" : text;
  }
  static int32_t Qty(TOVDBCursor& c, const uint8_t* r) {
    int32_t v = 0;
    bool isNull = false;
    c.GetField(2, r, isNull, &v);
    return isNull ? -1 : v;
  }

  std::string shared_;
  std::unique_ptr<ov::test::ChildProcess> server_;
};

// ---- One expectation, local and remote ----

class CursorOnSessionTest : public RemoteCursorTest, public ::testing::WithParamInterface<bool> {
 protected:
  TClient Client() { return GetParam() ? Remote() : Local(); }
};

TEST_P(CursorOnSessionTest, OpenAndNavigation) {
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  EXPECT_EQ(c.IsRemote(), GetParam());
  c.SetTableName("items");
  c.Open();
  EXPECT_EQ(c.RemoteCursorHandle() != 0, GetParam());
  EXPECT_EQ(c.GetFieldCount(), 2);
  EXPECT_EQ(c.GetTotalRecordCount(), kRows);
  EXPECT_EQ(c.ActiveIndex(), 0);
  std::vector<uint8_t> r(c.GetRecordSize());
  c.SetIndexName("byName");
  c.SetToBegin();
  EXPECT_TRUE(c.BOF());
  std::vector<std::string> seen;
  while (c.GetNextRecord(r.data()) == 0) seen.push_back(Name(c, r.data()));
  ASSERT_EQ(seen.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(seen.front(), NameOf(0));
  EXPECT_EQ(seen.back(), NameOf(kRows - 1));
  EXPECT_TRUE(c.EOF_());
  EXPECT_EQ(c.GetNextRecord(r.data()), OVDB_EOF);
  EXPECT_EQ(c.GetPriorRecord(r.data()), 0);
  EXPECT_EQ(Name(c, r.data()), NameOf(kRows - 1));
  EXPECT_EQ(c.GetRecordNumber(), kRows);
  EXPECT_TRUE(c.SetToRecordNumber(3));
  EXPECT_EQ(c.GetCurrentRecord(r.data()), 0);
  EXPECT_EQ(Name(c, r.data()), NameOf(2));
  std::vector<uint8_t> mark(static_cast<size_t>(c.GetBookmarkSize()));
  c.GetBookmark(mark.data());
  c.SetToEnd();
  EXPECT_EQ(c.GetPriorRecord(r.data()), 0);
  EXPECT_EQ(Name(c, r.data()), NameOf(kRows - 1));
  EXPECT_TRUE(c.SetToBookmark(mark.data(), false));
  EXPECT_EQ(c.GetCurrentRecord(r.data()), 0);
  EXPECT_EQ(Name(c, r.data()), NameOf(2));
  c.Refresh();
  EXPECT_EQ(c.GetCurrentRecord(r.data()), 0);
  EXPECT_EQ(Name(c, r.data()), NameOf(2));
  c.Close(false);
  EXPECT_FALSE(c.IsOpen());
  // A second cursor of the same database after the first closed, and two at once.
  TOVDBCursor a(*client.Database), b(*client.Database);
  a.SetTableName("items");
  b.SetTableName("items");
  a.Open();
  b.Open();
  EXPECT_EQ(b.GetFieldCount(), 2);
  b.SetIndexName("byName");
  b.SetToEnd();
  EXPECT_EQ(b.GetPriorRecord(r.data()), 0);
  EXPECT_EQ(Name(b, r.data()), NameOf(kRows - 1));
  EXPECT_EQ(a.GetNextRecord(r.data()), 0);
  // One cursor put on the other's record, and a copy of it.
  ASSERT_TRUE(b.SetToRecordNumber(5));
  a.SetToCursor(b);
  ASSERT_EQ(a.GetCurrentRecord(r.data()), 0);
  EXPECT_EQ(Name(a, r.data()), NameOf(4));
  std::vector<uint8_t> copy(a.GetRecordSize());
  EXPECT_EQ(a.CloneCurrentRecord(copy.data()), 0);
  EXPECT_EQ(Name(a, copy.data()), NameOf(4));
  EXPECT_EQ(Qty(a, copy.data()), 40);
}

TEST_P(CursorOnSessionTest, RecordsAppendModifyCancelDelete) {
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  c.SetTableName("items");
  c.Open();
  c.SetIndexName("byName");
  std::vector<uint8_t> r(c.GetRecordSize());
  Append(c, "zeta", 7);
  EXPECT_EQ(c.GetTotalRecordCount(), kRows + 1);
  // A duplicate of the unique name is refused, and nothing is written.
  EXPECT_EQ(ov::test::EngineCodeOf([&] { Append(c, "zeta", 8); }), 9729);
  EXPECT_EQ(c.GetTotalRecordCount(), kRows + 1);
  c.SetToEnd();
  ASSERT_EQ(c.GetPriorRecord(r.data()), 0);
  EXPECT_EQ(Name(c, r.data()), "zeta");
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  const int32_t qty = 70;
  c.PutField(2, r.data(), false, false, &qty);
  c.ModifyRecord(r.data());
  ASSERT_EQ(c.GetCurrentRecord(r.data()), 0);
  EXPECT_EQ(Qty(c, r.data()), 70);
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  c.CancelRecord();
  c.DeleteRecord(r.data());
  EXPECT_EQ(c.GetTotalRecordCount(), kRows);
  // The deleted row is gone for a fresh cursor too.
  TOVDBCursor other(*client.Database);
  other.SetTableName("items");
  other.Open();
  other.SetIndexName("byName");
  other.SetToEnd();
  ASSERT_EQ(other.GetPriorRecord(r.data()), 0);
  EXPECT_EQ(Name(other, r.data()), NameOf(kRows - 1));
}

TEST_P(CursorOnSessionTest, SearchesAndRanges) {
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  c.SetTableName("items");
  c.Open();
  c.SetIndexName("byName");
  std::vector<uint8_t> probe(c.GetRecordSize()), r(c.GetRecordSize());
  const auto find = [&](const std::string& name, bool nearest, uint16_t partial = 0) {
    c.InitRecord(probe.data());
    c.PutField(1, probe.data(), false, false, name.c_str());
    return c.FindKey(false, probe.data(), r.data(), partial, nearest, 0);
  };
  EXPECT_TRUE(find(NameOf(7), false));
  EXPECT_EQ(Qty(c, r.data()), 70);
  EXPECT_FALSE(find("item0075", false));
  EXPECT_FALSE(find("item0075", true));
  EXPECT_EQ(Name(c, r.data()), NameOf(8));  // on the next key
  EXPECT_TRUE(find("item01", false, 6));
  EXPECT_EQ(Name(c, r.data()), NameOf(10));
  // Locate through the name's index.
  c.InitRecord(probe.data());
  c.PutField(1, probe.data(), false, false, NameOf(12).c_str());
  const uint16_t fields[1] = {1};
  EXPECT_TRUE(c.Locate(1, fields, r.data(), 0, false, probe.data()));
  EXPECT_EQ(Qty(c, r.data()), 120);
  c.PutField(1, probe.data(), false, false, "nothing");
  EXPECT_FALSE(c.Locate(1, fields, r.data(), 0, false, probe.data()));
  // A range from item005 to item009.
  std::vector<uint8_t> low(c.GetRecordSize()), high(c.GetRecordSize());
  c.InitRecord(low.data());
  c.InitRecord(high.data());
  c.PutField(1, low.data(), false, false, NameOf(5).c_str());
  c.PutField(1, high.data(), false, false, NameOf(9).c_str());
  c.SetRange(false, low.data(), 0, high.data(), 0);
  EXPECT_EQ(c.GetRecordCount(), 5);
  c.SetToBegin();
  std::vector<std::string> seen;
  while (c.GetNextRecord(r.data()) == 0) seen.push_back(Name(c, r.data()));
  EXPECT_EQ(seen, (std::vector<std::string>{NameOf(5), NameOf(6), NameOf(7), NameOf(8), NameOf(9)}));
  c.ResetRange();
  EXPECT_EQ(c.GetRecordCount(), kRows);
}

TEST_P(CursorOnSessionTest, LocksSemaphoresAndFlushes) {
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  c.SetTableName("items");
  c.Open();
  c.LockTable();
  c.UnlockTable();
  EXPECT_TRUE(c.LockSemaphore(5));
  EXPECT_FALSE(c.LockSemaphore(0));
  EXPECT_TRUE(c.UnlockSemaphore(5));
  c.FlushBuffers({.Force = true, .ForceIndex = true, .ForceData = true});
  c.FlushOSBuffers();
  EXPECT_EQ(c.GetTotalRecordCount(), kRows);
}

// The session's record and table locks as the cursor knows them: taken by
// an edit that begins with the pessimistic protocol, given back by the
// modify, the cancel or an unlock, never taken by the optimistic one.
TEST_P(CursorOnSessionTest, RecordLocksOfTheEditCycle) {
  for (TOVDBLockProtocol protocol : {lpPessimistic, lpOptimistic}) {
    SCOPED_TRACE(protocol == lpPessimistic ? "pessimistic" : "optimistic");
    TClient client = GetParam() ? Remote("Admin", {}, protocol) : Local();
    if (!GetParam()) client.Session->SetLockProtocol(protocol);
    const bool pessimistic = protocol == lpPessimistic;
    TOVDBCursor c(*client.Database);
    c.SetTableName("items");
    c.Open();
    c.SetIndexName("byName");
    TOVDBCursor twin(*client.Database);
    twin.SetTableName("items");
    twin.Open();
    std::vector<uint8_t> r(c.GetRecordSize());
    ASSERT_EQ(c.GetNextRecord(r.data()), 0);
    ASSERT_EQ(c.GetNextRecord(r.data()), 0);
    const int32_t n = c.GetPhysicalRecordNumber();
    ASSERT_GT(n, 0);
    EXPECT_FALSE(c.IsRecordLocked(n));
    ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
    EXPECT_EQ(c.IsRecordLocked(n), pessimistic);
    EXPECT_EQ(twin.IsRecordLocked(n), pessimistic);  // the session's lock, not the cursor's
    const int32_t qty = 11;
    c.PutField(2, r.data(), false, false, &qty);
    c.ModifyRecord(r.data());
    EXPECT_FALSE(c.IsRecordLocked(n));
    ASSERT_EQ(c.GetCurrentRecord(r.data()), 0);  // the row as it is now
    ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
    EXPECT_EQ(c.IsRecordLocked(n), pessimistic);
    c.CancelRecord();
    EXPECT_FALSE(c.IsRecordLocked(n));
    if (pessimistic) {
      ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
      c.UnlockRecord(n);
      EXPECT_FALSE(c.IsRecordLocked(n));
    }
    EXPECT_FALSE(c.IsTableLocked());
    c.LockTable();
    EXPECT_TRUE(c.IsTableLocked());
    EXPECT_TRUE(twin.IsTableLocked());
    c.UnlockTable();
    EXPECT_FALSE(twin.IsTableLocked());
  }
}

// The folder's table files by name and a digest of their bytes.
std::map<std::string, size_t> FolderFiles(const std::string& folder) {
  std::map<std::string, size_t> files;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    // The journal and the lock file change with every session.
    if (!e.is_regular_file() || name.ends_with(".jnl") || name.ends_with(".lck")) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[name] = std::hash<std::string>{}(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return files;
}

// Name, a cp1252 name of a size column, and a memo of words.
TOVDBCursorTableDefinition WordsTable() {
  TOVDBCursorTableDefinition d;
  d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}, {"Gr\xF6\xDF" "e", FIELD_INTEGER, 0}});
  d.Indexes[1] = ov::test::IndexOn("byName", {1}, true);
  d.SecondaryIndexCount = 1;
  d.Indexes[kTextIndex].KeyFields[0] = 1;
  d.StopWords = std::vector<std::string>{"the", "a"};
  d.UserMajorVersion = 3;
  d.UserMinorVersion = 7;
  d.Description = "made through the cursor";
  d.IndexPageSize = 1024;
  return d;
}

TEST_P(CursorOnSessionTest, CreateRenameAndDeleteTables) {
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  c.SetTableName("made");
  c.Exclusive = true;
  TOVDBCursorTableDefinition d = WordsTable();
  c.CreateTable(d, true, false);
  ASSERT_TRUE(c.IsOpen());
  EXPECT_EQ(c.GetFieldCount(), 2);
  EXPECT_EQ(ShortText(c.GetFieldDefinition(2).Name, 60), std::string("Gr\xF6\xDF" "e"));
  EXPECT_TRUE(c.IndexExists("BYNAME"));
  Append(c, "one two", 1);
  Append(c, "three", 2);
  EXPECT_EQ(c.GetTotalRecordCount(), 2);
  const uint64_t size = c.GetTableSize();
  EXPECT_GT(size, 0u);
  c.Close(false);
  EXPECT_EQ(c.GetTableSize(), 0u);
  // The header of a closed table.
  const TOVDBDataHeader h = c.GetDataHeader();
  const int16_t major = h.UserMajorVersion;
  EXPECT_EQ(major, 3);
  EXPECT_EQ(c.GetUserMinorVersion(), 7);
  EXPECT_EQ(c.GetTableDescription(), "made through the cursor");
  // An existing table without overwrite, and with it.
  TOVDBCursorTableDefinition again = WordsTable();
  EXPECT_EQ(ov::test::EngineCodeOf([&] { c.CreateTable(again, false, false); }), OVDB_TABLEEXISTS);
  EXPECT_FALSE(c.IsOpen());
  again = WordsTable();
  c.CreateTable(again, true, true);
  EXPECT_EQ(c.GetTotalRecordCount(), 0);
  Append(c, "kept", 5);
  c.Close(false);
  // Renamed: the old name is gone, the rows go with the new one.
  c.RenameTable("renamed");
  TOVDBCursor r(*client.Database);
  r.SetTableName("renamed");
  r.Open();
  EXPECT_EQ(r.GetTotalRecordCount(), 1);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { r.DeleteTable(); }), OVDB_TABLEOPEN);
  r.Close(false);
  EXPECT_NE(ov::test::EngineCodeOf([&] { c.Open(); }), 0);
  r.DeleteTable();
  EXPECT_NE(ov::test::EngineCodeOf([&] { r.Open(); }), 0);
  EXPECT_FALSE(std::filesystem::exists(shared_ + "/renamed.dat"));
  // A definition the checks refuse is never made.
  TOVDBCursor bad(*client.Database);
  bad.SetTableName("bad");
  bad.Exclusive = true;
  TOVDBCursorTableDefinition none;
  EXPECT_EQ(ov::test::EngineCodeOf([&] { bad.CreateTable(none, false, false); }), 9492);
  EXPECT_NE(ov::test::EngineCodeOf([&] { bad.Open(); }), 0);
}

TEST_P(CursorOnSessionTest, AddAndDeleteIndexes) {
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  c.SetTableName("items");
  c.Exclusive = true;
  c.Open();
  std::vector<uint8_t> r(c.GetRecordSize());
  // A non-unique index on the quantity, newest first when read backwards.
  c.AddIndex(ov::test::IndexOn("byQty", {2}, false), false);
  EXPECT_EQ(c.GetSecondaryIndexCount(), 2);
  c.SetIndexName("byQty");
  c.SetToEnd();
  ASSERT_EQ(c.GetPriorRecord(r.data()), 0);
  EXPECT_EQ(Qty(c, r.data()), (kRows - 1) * 10);
  // Duplicate names are refused before anything changes.
  EXPECT_EQ(ov::test::EngineCodeOf([&] { c.AddIndex(ov::test::IndexOn("BYQTY", {1}, false), false); }), 10027);
  c.DeleteIndex("byName");
  EXPECT_FALSE(c.IndexExists("byName"));
  EXPECT_EQ(c.ActiveIndex(), 0);
  EXPECT_EQ(c.GetSecondaryIndexCount(), 1);
  c.SetIndexName("byQty");
  EXPECT_EQ(ov::test::EngineCodeOf([&] { c.DeleteIndex("nothing"); }), OVDB_INVALIDINDEXNAME);
  // A primary index on the name, then every index away.
  c.AddPrimaryIndex(ov::test::IndexOn("", {1}, true), false);
  c.SetIndexName("");
  c.SetToEnd();
  ASSERT_EQ(c.GetPriorRecord(r.data()), 0);
  EXPECT_EQ(Name(c, r.data()), NameOf(kRows - 1));
  c.DeleteAllIndexes();
  EXPECT_EQ(c.GetSecondaryIndexCount(), 0);
  EXPECT_EQ(c.GetTotalRecordCount(), kRows);
  c.Close(false);
  // The files say the same to a fresh cursor.
  TOVDBCursor fresh(*client.Database);
  fresh.SetTableName("items");
  fresh.Open();
  EXPECT_EQ(fresh.GetSecondaryIndexCount(), 0);
  EXPECT_FALSE(fresh.IndexExists("byQty"));
  EXPECT_EQ(fresh.GetTotalRecordCount(), kRows);
}

// A unique index over a quantity that five rows share each.
TEST_P(CursorOnSessionTest, UniqueIndexOverDuplicatesAsksBeforeDropping) {
  MakeItems("dups", kRows, 5);
  MakeItems("dups2", kRows, 5);
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  c.SetTableName("dups");
  c.Exclusive = true;
  c.Open();
  const TOVDBIndexDescriptor unique = ov::test::IndexOn("byQty", {2}, true);
  int asked = 0;
  bool answer = false;
  c.SetDataLostCallback(nullptr, [&](void*, TDataLossCause cause, const std::string& text, bool& continueOn,
                                     bool& stopAsking) {
    ++asked;
    EXPECT_EQ(cause, dlKeyViolation);
    EXPECT_FALSE(text.empty());
    continueOn = answer;
    stopAsking = true;
  });
  std::vector<uint16_t> percents;
  c.SetProgressCallback(nullptr, [&](void*, uint16_t p) { percents.push_back(p); });
  // Stop: nothing changes.
  c.AddIndex(unique, false, true, true);
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(c.IndexExists("byQty"));
  EXPECT_EQ(c.GetSecondaryIndexCount(), 1);
  EXPECT_EQ(c.GetTotalRecordCount(), kRows);
  // Continue, and stop asking: the duplicates go.
  answer = true;
  percents.clear();
  c.AddIndex(unique, false, true, true);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(c.IndexExists("byQty"));
  EXPECT_EQ(c.GetTotalRecordCount(), 5);
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
  c.Close(false);
  // Without a handler the rows go as they do locally (nothing asked).
  TOVDBCursor plain(*client.Database);
  plain.SetTableName("dups2");
  plain.Exclusive = true;
  plain.Open();
  plain.AddIndex(unique, false, true, true);
  EXPECT_TRUE(plain.IndexExists("byQty"));
  EXPECT_EQ(plain.GetTotalRecordCount(), 5);
  EXPECT_EQ(asked, 2);
}

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, CursorOnSessionTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Remote" : "Local"; });

// ---- Only remote ----

TEST_F(RemoteCursorTest, ReadAheadSendsOneRequestPerReadSize) {
  TClient client = Remote();
  int requests250 = 0;
  client.Session->RemoteTraceHandler.Callback = [&](void*, const void* record) {
    TTraceRecord t;
    std::memcpy(&t, record, sizeof t);
    const uint16_t code = t.RequestCode;
    if (t.Event == TRACE_REQUEST && code == REQUEST_GETNEXTRECORD) ++requests250;
  };
  client.Session->Remote.Trace = true;
  TOVDBCursor c(*client.Database);
  c.SetTableName("items");
  c.Open();
  c.RemoteReadSize = 10;
  c.SetToBegin();
  std::vector<uint8_t> r(c.GetRecordSize());
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(c.GetNextRecord(r.data()), 0);
    EXPECT_EQ(Qty(c, r.data()), i * 10);
  }
  EXPECT_EQ(requests250, 1);
  // A flush in between keeps the kept records.
  c.FlushBuffers({});
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  EXPECT_EQ(Qty(c, r.data()), 100);
  EXPECT_EQ(requests250, 2);
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  c.FlushBuffers({});
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  EXPECT_EQ(Qty(c, r.data()), 120);
  EXPECT_EQ(requests250, 2);
  // A request outside the exempt list drops them: the server puts its
  // cursor back where the client stands.
  ASSERT_EQ(c.GetCurrentRecord(r.data()), 0);
  EXPECT_EQ(Qty(c, r.data()), 120);
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  EXPECT_EQ(Qty(c, r.data()), 130);
  EXPECT_EQ(requests250, 3);
  // A prior read after reading ahead starts from where the client stands,
  // not from where the server's cursor read to.
  ASSERT_EQ(c.GetPriorRecord(r.data()), 0);
  EXPECT_EQ(Qty(c, r.data()), 120);
  // To the end: 25 rows in all, then EOF once.
  int n = 13;
  while (c.GetNextRecord(r.data()) == 0) ++n;
  EXPECT_EQ(n, kRows);
  EXPECT_TRUE(c.EOF_());
  EXPECT_EQ(requests250, 5);
}

TEST_F(RemoteCursorTest, TwoClientsOnOneTable) {
  TClient a = Remote("Admin", {}, lpOptimistic), b = Remote("Admin", {}, lpOptimistic);
  TOVDBCursor ca(*a.Database), cb(*b.Database);
  for (TOVDBCursor* c : {&ca, &cb}) {
    c->SetTableName("items");
    c->Open();
    c->SetIndexName("byName");
  }
  std::vector<uint8_t> ra(ca.GetRecordSize()), rb(cb.GetRecordSize());
  // Each edit begins from the row as its client read it.
  ASSERT_TRUE(ca.SetToRecordNumber(4));
  ASSERT_EQ(ca.GetCurrentRecord(ra.data()), 0);
  ASSERT_EQ(ca.GetCurrentRecord(ra.data(), true), 0);
  ASSERT_TRUE(cb.SetToRecordNumber(4));
  ASSERT_EQ(cb.GetCurrentRecord(rb.data()), 0);
  ASSERT_EQ(cb.GetCurrentRecord(rb.data(), true), 0);
  int32_t qty = 1;
  cb.PutField(2, rb.data(), false, false, &qty);
  cb.ModifyRecord(rb.data());
  qty = 2;
  ca.PutField(2, ra.data(), false, false, &qty);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { ca.ModifyRecord(ra.data()); }), OVDB_KEYORRECDELETED);
  // A table lock of one is refused to the other.
  EXPECT_EQ(ov::test::EngineCodeOf([&] { ca.LockTable(); }), 0);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { cb.LockTable(); }), 10241);
  ca.UnlockTable();
  EXPECT_EQ(ov::test::EngineCodeOf([&] { cb.LockTable(); }), 0);
  cb.UnlockTable();

  // Pessimistic: the record lock of one is refused to the other.
  TClient p = Remote(), q = Remote();
  TOVDBCursor cp(*p.Database), cq(*q.Database);
  for (TOVDBCursor* c : {&cp, &cq}) {
    c->SetTableName("items");
    c->Open();
    ASSERT_TRUE(c->SetToRecordNumber(2));
  }
  ASSERT_EQ(cp.GetCurrentRecord(ra.data()), 0);
  ASSERT_EQ(cq.GetCurrentRecord(rb.data()), 0);
  ASSERT_EQ(cp.GetCurrentRecord(ra.data(), true), 0);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { cq.GetCurrentRecord(rb.data(), true); }), 10258);
  cp.CancelRecord();
  EXPECT_EQ(ov::test::EngineCodeOf([&] { cq.GetCurrentRecord(rb.data(), true); }), 0);
  cq.CancelRecord();
}

// A logged-in raw client with the database open; its handle.
int32_t OpenShared(RawClient& raw, const std::string& user, const std::string& password) {
  EXPECT_EQ(raw.Connect(44500), 0);
  EXPECT_EQ(raw.Login(user, password), 0);
  raw.Send(REQUEST_OPENDATADIR, [&](auto& w) {
    w.PutString("Shared");
    w.template PutValue<uint8_t>(0);
  });
  TOVDBMessageReader r;
  EXPECT_TRUE(raw.Receive(r));
  EXPECT_EQ(r.Code(), 0);
  return r.GetValue<int32_t>();
}

TOVDBMessageReader Ask(RawClient& raw, uint16_t code, const std::function<void(TOVDBMessageWriter&)>& put) {
  raw.Send(code, put);
  TOVDBMessageReader r;
  EXPECT_TRUE(raw.Receive(r)) << code;
  return r;
}

// A new cursor of the database opens the table; its handle into Cursor.
TOVDBMessageReader OpenTable(RawClient& raw, int32_t db, const char* table, int32_t* cursor = nullptr) {
  const int32_t handle = Ask(raw, REQUEST_CREATECURSOR, [&](auto& w) { w.template PutValue<int32_t>(db); })
                             .GetValue<int32_t>();
  if (cursor) *cursor = handle;
  return Ask(raw, REQUEST_OPENCURSOR, [&](auto& w) {
    w.template PutValue<int32_t>(handle);
    w.PutString(table);
    w.template PutValue<uint8_t>(0);
    w.template PutValue<uint8_t>(0);
  });
}

// The lengths of the blocks of a reply, in order.
std::vector<uint32_t> BlockLengths(const TOVDBMessageReader& r) {
  std::vector<uint32_t> out;
  for (uint32_t at = kMessageHeaderSize; at + 4 <= r.End();) {
    uint32_t n = 0;
    std::memcpy(&n, r.Data() + at, 4);
    out.push_back(n);
    at += 4 + n;
  }
  return out;
}

TEST_F(RemoteCursorTest, TheOpenReplyAndAHandBuiltLocate) {
  RawClient raw(engine_, mainPort_, Secret("encryption"));
  const int32_t db = OpenShared(raw, "Admin", Secret("admin"));
  int32_t cursor = 0;
  TOVDBMessageReader opened = OpenTable(raw, db, "items", &cursor);
  ASSERT_EQ(opened.Code(), 0);
  // Read-only, no-locks, data header, password, two columns, index header,
  // the primary and the one secondary index, the full-text index, BLOB
  // header; then the state with a bookmark of the primary key (RecordID,
  // 5 bytes) and the index number.
  EXPECT_EQ(BlockLengths(opened), (std::vector<uint32_t>{1, 1, 512, 0, 768, 768, 512, 768, 768, 768, 512,
                                                          4, 4, 4, 4, 4, 8, 4, 5, 1, 1, 1}));
  EXPECT_EQ(opened.GetValue<uint8_t>(), 0);  // all rights: as the table is
  (void)opened.GetValue<uint8_t>();
  TOVDBDataHeader header{};
  ASSERT_EQ(opened.GetBuffer(&header, sizeof header), 512u);
  EXPECT_EQ(header.FieldCount + 0, 2);
  // A second cursor of the database on the same table gets no description.
  int32_t cursor2 = 0;
  TOVDBMessageReader opened2 = OpenTable(raw, db, "items", &cursor2);
  EXPECT_EQ(BlockLengths(opened2), (std::vector<uint32_t>{4, 4, 4, 4, 4, 8, 4, 5, 1, 1, 1}));

  // 360 by hand: prefix, 2-byte field count, 256 bytes of field numbers,
  // the values record, case-insensitive, partial length, record wanted.
  const uint16_t recordSize = static_cast<uint16_t>(header.RecordSize + 0);
  ASSERT_GE(recordSize, 25 + 1 + 20 + 1 + 4);
  std::vector<uint8_t> values(recordSize, 0), mark(5, 0), numbers(256, 0);
  values[25] = 1;
  std::memcpy(&values[26], "item011", 7);
  numbers[0] = 1;
  const auto locate = [&](const std::vector<uint8_t>& numberBlock) {
    return Ask(raw, REQUEST_LOCATE, [&](auto& w) {
      w.template PutValue<int32_t>(cursor);
      w.PutBuffer(mark.data(), 5);
      w.template PutValue<uint8_t>(1);
      w.template PutValue<uint8_t>(0);
      w.template PutValue<uint16_t>(1);
      w.PutBuffer(numberBlock.data(), static_cast<uint32_t>(numberBlock.size()));
      w.PutBuffer(values.data(), recordSize);
      w.template PutValue<uint8_t>(0);
      w.template PutValue<uint16_t>(0);
      w.template PutValue<uint8_t>(1);
    });
  };
  TOVDBMessageReader found = locate(numbers);
  ASSERT_EQ(found.Code(), 0);
  EXPECT_EQ(found.GetValue<uint8_t>(), 1);
  EXPECT_EQ(BlockLengths(found).back(), recordSize);
  // A block of the wrong size is refused, never copied past its buffer.
  EXPECT_EQ(locate(std::vector<uint8_t>(255, 0)).Code(), OVDB_UNCOMPRESS);
  // A read-ahead count whose reply cannot fit the cap: 11308 before anything.
  TOVDBMessageReader huge = Ask(raw, REQUEST_GETNEXTRECORD, [&](auto& w) {
    w.template PutValue<int32_t>(cursor);
    w.PutBuffer(mark.data(), 5);
    w.template PutValue<uint8_t>(1);
    w.template PutValue<uint8_t>(0);
    w.template PutValue<int32_t>(0x7fffffff);
  });
  EXPECT_EQ(huge.Code(), OVDB_REMOTEINVREQUEST);
  // Unknown handles.
  EXPECT_EQ(Ask(raw, REQUEST_SETTOBEGIN, [](auto& w) { w.template PutValue<int32_t>(999); }).Code(),
            OVDB_REMOTEINVREQUEST);
  EXPECT_EQ(Ask(raw, REQUEST_FREECURSOR, [&](auto& w) { w.template PutValue<int32_t>(cursor2); }).Code(), 0);
  EXPECT_EQ(Ask(raw, REQUEST_SETTOBEGIN, [&](auto& w) { w.template PutValue<int32_t>(cursor2); }).Code(),
            OVDB_REMOTEINVREQUEST);
}

TEST_F(RemoteCursorTest, WithoutWriteRightsEveryTableIsReadOnly) {
  TClient reader = Remote("reader", "Reader-Pw1");
  TOVDBCursor c(*reader.Database);
  c.SetTableName("items");
  c.Open();
  EXPECT_TRUE(c.ReadOnly);
  std::vector<uint8_t> r(c.GetRecordSize());
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { c.AppendRecord(r.data()); }), OVDB_OSEACCES);
  // A client that sends them all the same gets 11288 for each.
  RawClient raw(engine_, mainPort_, Secret("encryption"));
  const int32_t db = OpenShared(raw, "reader", "Reader-Pw1");
  int32_t cursor = 0;
  TOVDBMessageReader opened = OpenTable(raw, db, "items", &cursor);
  ASSERT_EQ(opened.Code(), 0);
  EXPECT_EQ(opened.GetValue<uint8_t>(), 1);
  for (uint16_t code : {REQUEST_APPENDRECORD, REQUEST_MODIFYRECORD, REQUEST_DELETERECORD}) {
    TOVDBMessageReader refused = Ask(raw, code, [&](auto& w) {
      w.template PutValue<int32_t>(cursor);
      w.PutBuffer(std::vector<uint8_t>(5, 0).data(), 5);
      w.template PutValue<uint8_t>(1);
      w.template PutValue<uint8_t>(0);
      w.PutBuffer(r.data(), c.GetRecordSize());
      w.template PutValue<uint8_t>(1);
      w.template PutValue<uint8_t>(1);
      w.template PutValue<int32_t>(0);
    });
    EXPECT_EQ(refused.Code(), 11288) << code;
  }
  TClient local = Local();
  TOVDBCursor check(*local.Database);
  check.SetTableName("items");
  check.Open();
  EXPECT_EQ(check.GetTotalRecordCount(), kRows);
}


// The reply of an append is lost after the server ran it: the resend after
// the reconnect gets the kept reply, and the row is there once.
TEST_F(RemoteCursorTest, AnAppendCutAfterTheServerRanItLeavesOneRow) {
  ov::test::MessageRelay relay(mainPort_);
  TClient client = Remote("Admin", {}, lpPessimistic, relay.Port());
  TOVDBCursor c(*client.Database);
  c.SetTableName("items");
  c.Open();
  relay.CutAt(REQUEST_APPENDRECORD);
  Append(c, "cut", 1);
  EXPECT_EQ(relay.Connections(), 2);
  EXPECT_EQ(c.GetTotalRecordCount(), kRows + 1);
  TClient local = Local();
  TOVDBCursor check(*local.Database);
  check.SetTableName("items");
  check.Open();
  EXPECT_EQ(check.GetTotalRecordCount(), kRows + 1);
  check.SetIndexName("byName");
  std::vector<uint8_t> probe(check.GetRecordSize());
  check.InitRecord(probe.data());
  check.PutField(1, probe.data(), false, false, "cut");
  EXPECT_TRUE(check.FindKey(false, probe.data(), nullptr, 0, false, 0));
}

// An encrypted table: the server asks the client for its password while
// it opens. A free or a close of that cursor nested in the handler is
// refused with 11308; the password added after them lets the open succeed.
// Its text then reaches only a session that added it.
TEST_F(RemoteCursorTest, ThePasswordCallbackOfAnOpen) {
  {
    TClient local = Local();
    local.Session->AddPassword("Table-Pw1");
    TOVDBCursorTableDefinition d;
    d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}});
    d.IndexPageSize = 1024;
    d.Encrypted = true;
    d.Password = "Table-Pw1";
    TOVDBCursor c(*local.Database);
    c.SetTableName("secret");
    c.Exclusive = true;
    c.CreateTable(d, false, true);
  }
  TClient client = Remote();
  TOVDBCursor c(*client.Database);
  c.SetTableName("secret");
  int asked = 0;
  std::vector<uint16_t> nestedFrees;
  client.Session->PasswordHandler.Callback = [&](void*, TOVDBSessionManager& session, const std::string&) {
    ++asked;
    for (uint16_t code : {REQUEST_CLOSECURSOR, REQUEST_FREECURSOR}) {
      nestedFrees.push_back(ov::test::EngineCodeOf([&] {
        RemoteCall(session, code, [&](TOVDBRemoteRequestFrame& f) { PutRemoteValue<int32_t>(f, c.RemoteCursorHandle()); });
      }));
    }
    session.AddPassword("Table-Pw1");
    return true;
  };
  c.Open();
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(nestedFrees, (std::vector<uint16_t>{OVDB_REMOTEINVREQUEST, OVDB_REMOTEINVREQUEST}));
  EXPECT_TRUE(c.IsOpen());
  EXPECT_TRUE(c.GetEncrypted());
  c.Close(false);
  // The text travels to a session that added it; one that did not is asked
  // for it and, declining, gets the refusal and nothing of the table.
  const auto openSecret = [&](RawClient& raw, const char* password) {
    const int32_t db = OpenShared(raw, "Admin", Secret("admin"));
    if (password) {
      raw.Send(REQUEST_ADDPASSWORD, [&](auto& w) { w.PutString(password); });
      TOVDBMessageReader r;
      EXPECT_TRUE(raw.Receive(r));
    }
    TOVDBMessageReader opened = OpenTable(raw, db, "secret");
    if (opened.Code() == OVDB_REMOTECALLBACK) opened = Ask(raw, REQUEST_CALLBACKRESPONSE, [](auto& w) {
      w.template PutValue<uint8_t>(0);
    });
    return opened;
  };
  RawClient owner(engine_, mainPort_, Secret("encryption")), stranger(engine_, mainPort_, Secret("encryption"));
  TOVDBMessageReader mine = openSecret(owner, "Table-Pw1");
  ASSERT_EQ(mine.Code(), 0);
  (void)mine.GetValue<uint8_t>();
  (void)mine.GetValue<uint8_t>();
  TOVDBDataHeader header{};
  mine.GetBuffer(&header, sizeof header);
  EXPECT_EQ(mine.GetString(), "Table-Pw1");
  TOVDBMessageReader refused = openSecret(stranger, nullptr);
  EXPECT_NE(refused.Code(), 0);
  EXPECT_NE(refused.Code(), OVDB_REMOTECALLBACK);
  const std::string bytes(reinterpret_cast<const char*>(refused.Data()), refused.End());
  EXPECT_EQ(bytes.find("Table-Pw1"), std::string::npos);
}

// Random sequences of moves, searches, ranges, changes, locks and
// refreshes on a local cursor and a remote one over two copies of one
// table: the same results and states, and both tables verify.
TEST_F(RemoteCursorTest, LocalAndRemoteAgreeOnRandomSequences) {
  MakeItems("copy");
  TClient local = Local(), remote = Remote();
  TOVDBCursor l(*local.Database), r(*remote.Database);
  l.SetTableName("items");
  r.SetTableName("copy");
  for (TOVDBCursor* c : {&l, &r}) {
    c->Open();
    c->SetIndexName("byName");
  }
  r.RemoteReadSize = 4;
  std::mt19937 random(20261218);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<uint32_t>(n)); };
  std::vector<uint8_t> lr(l.GetRecordSize()), rr(r.GetRecordSize()), probe(l.GetRecordSize());
  // What one step shows: its result or error, the record, the position.
  const auto state = [&](TOVDBCursor& c, const std::vector<uint8_t>& buffer, int64_t result) {
    return std::to_string(result) + " " + Name(c, buffer.data()) + "/" + std::to_string(Qty(c, buffer.data())) +
           " bof=" + std::to_string(c.BOF()) + " eof=" + std::to_string(c.EOF_()) +
           " n=" + std::to_string(c.GetRecordCount()) + " total=" + std::to_string(c.GetTotalRecordCount());
  };
  int appended = 0;
  for (int step = 0; step < 250; ++step) {
    const int op = pick(13);
    const std::string name = NameOf(pick(kRows + 10));
    const int32_t qty = pick(1000);
    const auto run = [&](TOVDBCursor& c, std::vector<uint8_t>& b) -> int64_t {
      int64_t result = 0;
      const uint16_t code = ov::test::EngineCodeOf([&] {
        switch (op) {
          case 0: c.SetToBegin(); break;
          case 1: c.SetToEnd(); break;
          case 2:
          case 3: result = c.GetNextRecord(b.data()); break;
          case 4: result = c.GetPriorRecord(b.data()); break;
          case 5: result = c.GetCurrentRecord(b.data()); break;
          case 6:
            c.InitRecord(probe.data());
            c.PutField(1, probe.data(), false, false, name.c_str());
            result = c.FindKey(false, probe.data(), b.data(), 0, op % 2 == 0, 0);
            break;
          case 7: {
            c.InitRecord(probe.data());
            c.PutField(1, probe.data(), false, false, name.c_str());
            const uint16_t fields[1] = {1};
            result = c.Locate(1, fields, b.data(), 0, false, probe.data());
            break;
          }
          case 8:
            if (c.GetRecordCount() == c.GetTotalRecordCount()) {
              std::vector<uint8_t> low(c.GetRecordSize()), high(c.GetRecordSize());
              c.InitRecord(low.data());
              c.InitRecord(high.data());
              c.PutField(1, low.data(), false, false, name.c_str());
              c.PutField(1, high.data(), false, false, NameOf(pick(kRows + 10)).c_str());
              c.SetRange(false, low.data(), 0, high.data(), 0);
            } else {
              c.ResetRange();
            }
            break;
          case 9: Append(c, name + "x" + std::to_string(appended), qty); break;
          case 10:
            result = c.GetCurrentRecord(b.data());
            if (result == 0) {
              result = c.GetCurrentRecord(b.data(), true);
              c.PutField(2, b.data(), false, false, &qty);
              c.ModifyRecord(b.data());
            }
            break;
          case 11:
            result = c.GetCurrentRecord(b.data());
            if (result == 0) c.DeleteRecord(b.data());
            break;
          default:
            c.LockTable();
            c.Refresh();
            c.UnlockTable();
            break;
        }
      });
      return code != 0 ? -code : result;
    };
    // The two draw the same random numbers: replay the picks for the second.
    const std::mt19937 before = random;
    const int64_t a = run(l, lr);
    random = before;
    const int64_t b = run(r, rr);
    if (op == 9) ++appended;
    if (op == 2 || op == 3 || op == 4 || op == 5 || op == 6 || op == 7)
      ASSERT_EQ(state(l, lr, a), state(r, rr, b)) << "step " << step << " op " << op;
    else
      ASSERT_EQ(a, b) << "step " << step << " op " << op;
    ASSERT_EQ(l.GetTotalRecordCount(), r.GetTotalRecordCount()) << "step " << step;
    ASSERT_EQ(l.GetRecordCount(), r.GetRecordCount()) << "step " << step << " op " << op;
  }
  l.Close(false);
  r.Close(false);
  TOVDBCursor check(*local.Database);
  check.Exclusive = true;
  for (const char* table : {"items", "copy"}) {
    check.SetTableName(table);
    TOVDBCursor::TRepairOptions verify;
    verify.VerifyOnly = true;
    EXPECT_EQ(check.RepairTable(verify), 1) << table;
  }
}

// Each table row without its right: refused before anything is done.
TEST_F(RemoteCursorTest, TableAndIndexRowsNeedTheirRights) {
  TClient writer = Remote("writer", "Writer-Pw1");
  const auto before = FolderFiles(shared_);
  TOVDBCursor c(*writer.Database);
  c.SetTableName("items");
  c.Exclusive = true;
  c.Open();
  ASSERT_FALSE(c.ReadOnly);
  std::vector<uint8_t> r(c.GetRecordSize());
  TOVDBCursor closed(*writer.Database);
  closed.Exclusive = true;
  const std::vector<std::pair<const char*, std::function<void()>>> rows = {
      {"470", [&] {
         closed.SetTableName("made");
         TOVDBCursorTableDefinition d = WordsTable();
         closed.CreateTable(d, false, false);
       }},
      {"600", [&] { c.AddPrimaryIndex(ov::test::IndexOn("", {1}, true), false); }},
      {"610", [&] { c.AddIndex(ov::test::IndexOn("byQty", {2}, false), false); }},
      {"620", [&] { c.DeleteIndex("byName"); }},
      {"630", [&] { c.DeleteAllIndexes(); }},
      {"520", [&] {
         closed.SetTableName("items2");
         closed.DeleteTable();
       }},
      {"530", [&] {
         closed.SetTableName("items2");
         closed.RenameTable("other");
       }},
  };
  MakeItems("items2");
  const auto withCopy = FolderFiles(shared_);
  for (const auto& [code, run] : rows) EXPECT_EQ(ov::test::EngineCodeOf(run), OVDB_REMOTENOTAUTH) << code;
  EXPECT_EQ(FolderFiles(shared_), withCopy);
  // What it may do still works.
  c.SetIndexName("byName");
  EXPECT_EQ(c.GetNextRecord(r.data()), 0);
  EXPECT_EQ(before.size() + 2, withCopy.size());
}

TEST_F(RemoteCursorTest, HostileTableNamesStayInTheFolder) {
  TClient admin = Remote();
  const std::string outside = tmp_ / "outside";
  ::mkdir(outside.c_str(), 0700);
  MakeItems("victim");
  const auto before = FolderFiles(shared_);
  // Refused: nothing made, deleted or renamed.
  for (const std::string& name : {std::string(".."), std::string("a\x01" "b")}) {
    TOVDBCursor c(*admin.Database);
    c.SetTableName(name);
    c.Exclusive = true;
    TOVDBCursorTableDefinition d = WordsTable();
    EXPECT_NE(ov::test::EngineCodeOf([&] { c.CreateTable(d, false, false); }), 0) << name;
    EXPECT_NE(ov::test::EngineCodeOf([&] { c.DeleteTable(); }), 0) << name;
    TOVDBCursor v(*admin.Database);
    v.SetTableName("victim");
    EXPECT_NE(ov::test::EngineCodeOf([&] { v.RenameTable(name); }), 0) << name;
  }
  EXPECT_EQ(FolderFiles(shared_), before);
  // A relative or absolute path keeps only its file name, in the folder.
  for (const std::string& name : {std::string("../outside/x"), outside + "/x"}) {
    TOVDBCursor c(*admin.Database);
    c.SetTableName(name);
    c.Exclusive = true;
    TOVDBCursorTableDefinition d = WordsTable();
    c.CreateTable(d, false, false);
    EXPECT_TRUE(std::filesystem::exists(shared_ + "/x.dat")) << name;
    c.DeleteTable();
    EXPECT_FALSE(std::filesystem::exists(shared_ + "/x.dat")) << name;
    TOVDBCursor v(*admin.Database);
    v.SetTableName("victim");
    v.RenameTable(name);
    v.SetTableName("x");
    v.RenameTable("victim");
  }
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  EXPECT_EQ(FolderFiles(shared_), before);
}

// The server waits for a data-lost answer no longer than its connection
// time-out, then takes "do not continue": the table is as it was.
TEST_F(RemoteCursorTest, AnUnansweredDataLostQuestionStopsTheBuild) {
  ::kill(server_->Pid(), SIGTERM);
  server_->Wait(std::chrono::seconds(10));
  WriteConfiguration([](TOVDBConfigSettings& s) { s.ConnectionTimeout = 2; });
  server_ = Start();
  MakeItems("dups", kRows, 5);
  RawClient raw(engine_, mainPort_, Secret("encryption"));
  const int32_t db = OpenShared(raw, "Admin", Secret("admin"));
  const int32_t cursor = Ask(raw, REQUEST_CREATECURSOR, [&](auto& w) { w.template PutValue<int32_t>(db); })
                             .GetValue<int32_t>();
  ASSERT_EQ(Ask(raw, REQUEST_OPENCURSOR, [&](auto& w) {
              w.template PutValue<int32_t>(cursor);
              w.PutString("dups");
              w.template PutValue<uint8_t>(1);
              w.template PutValue<uint8_t>(0);
            }).Code(),
            0);
  const TOVDBIndexDescriptor unique = ov::test::IndexOn("byQty", {2}, true);
  raw.Send(REQUEST_ADDSECONDARYINDEX, [&](auto& w) {
    w.template PutValue<int32_t>(cursor);
    const uint8_t mark[5] = {};
    w.PutBuffer(mark, 5);
    w.template PutValue<uint8_t>(1);
    w.template PutValue<uint8_t>(0);
    w.PutBuffer(&unique, 768);
    w.template PutValue<uint8_t>(0);
    w.template PutValue<uint8_t>(1);
  });
  TOVDBMessageReader question;
  ASSERT_TRUE(raw.Receive(question));
  ASSERT_EQ(question.Code(), OVDB_REMOTECALLBACK);
  EXPECT_EQ(question.GetValue<uint16_t>(), 6);
  // No answer: the build's own reply comes after the time-out.
  TOVDBMessageReader done;
  ASSERT_TRUE(raw.Receive(done, 10000));
  EXPECT_EQ(done.Code(), 0);
  EXPECT_EQ(Ask(raw, REQUEST_CLOSECURSOR, [&](auto& w) { w.template PutValue<int32_t>(cursor); }).Code(), 0);
  raw.Close();
  TClient local = Local();
  TOVDBCursor c(*local.Database);
  c.SetTableName("dups");
  c.Open();
  EXPECT_FALSE(c.IndexExists("byQty"));
  EXPECT_EQ(c.GetSecondaryIndexCount(), 1);
  EXPECT_EQ(c.GetTotalRecordCount(), kRows);
}


// ---- BLOBs and the full-text parameters ----

// Name (string 20, unique byName), Memo (compressed memo in the full-text
// index), and a binary BLOB with a cp1252 name.
void MakeBlobTable(TOVDBDatabaseManager& db, const std::string& table) {
  TOVDBCursorTableDefinition d;
  d.Columns = ov::test::Columns(
      {{"Name", FIELD_STRING, 20}, {"Memo", FIELD_BLOB, 0}, {"Bild\xE4", FIELD_BLOB, 0}});
  d.Columns[1].SubType = SUBTYPE_MEMO;
  d.Columns[1].Compression = 6;
  d.Indexes[1] = ov::test::IndexOn("byName", {1}, true);
  d.SecondaryIndexCount = 1;
  d.Indexes[kTextIndex].KeyFields[0] = 2;
  d.IndexPageSize = 1024;
  d.BlobBlockSize = 4096;
  TOVDBCursor c(db);
  c.SetTableName(table);
  c.Exclusive = true;
  c.CreateTable(d, true, false);
}

std::string WholeBlob(TOVDBCursor& c, int column, const uint8_t* r) {
  std::string out(static_cast<size_t>(c.GetBlobSize(column, r, false)), '\0');
  EXPECT_EQ(c.ReadBlob(column, r, false, 0, static_cast<int32_t>(out.size()), out.data()),
            static_cast<int32_t>(out.size()));
  return out;
}

// The BLOBs of the row named Name, opened in mode 2 into R.
void OpenRow(TOVDBCursor& c, const std::string& name, std::vector<uint8_t>& r) {
  c.SetIndexName("byName");
  std::vector<uint8_t> values(c.GetRecordSize());
  c.InitRecord(values.data());
  c.PutField(1, values.data(), false, false, name.c_str());
  const uint16_t fields[] = {1};
  ASSERT_TRUE(c.Locate(1, fields, r.data(), 0, false, values.data()));
  ASSERT_EQ(c.GetCurrentRecord(r.data(), true), 0);
  c.OpenBlob(2, r.data(), false, false, 2);
  c.OpenBlob(3, r.data(), false, false, 2);
}

bool TableVerifies(TOVDBDatabaseManager& db, const std::string& table) {
  TOVDBCursor v(db);
  v.SetTableName(table);
  v.Exclusive = true;
  return v.RepairTable({.VerifyOnly = true}) == 1;
}

TEST_P(CursorOnSessionTest, BlobsOpenShareWriteAndCopy) {
  {
    TClient local = Local();
    MakeBlobTable(*local.Database, "blobs");
  }
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  c.SetTableName("blobs");
  c.Open();
  std::vector<uint8_t> r(c.GetRecordSize());
  c.InitRecord(r.data());
  c.PutField(1, r.data(), false, false, "first");
  EXPECT_EQ(c.OpenBlob(2, r.data(), false, false, 2), 0);
  // Opened twice: one buffer, one free leaves it open.
  EXPECT_EQ(c.OpenBlob(2, r.data(), false, false, 2), 0);
  EXPECT_EQ(c.OpenBlobCount(), 1);
  c.WriteBlob(2, r.data(), false, 100, 10, "0123456789");
  EXPECT_EQ(c.GetBlobSize(2, r.data(), false), 110);
  EXPECT_EQ(WholeBlob(c, 2, r.data()), std::string(100, '\0') + "0123456789");
  char past[4] = {};
  EXPECT_EQ(c.ReadBlob(2, r.data(), false, 200, 4, past), 0);
  c.FreeBlob(2, r.data(), false);
  EXPECT_EQ(c.OpenBlobCount(), 1);
  c.OpenBlob(3, r.data(), false, false, 2);
  c.WriteBlob(3, r.data(), false, 0, 3, "abc");
  c.TruncateBlob(3, r.data(), false, 0);
  EXPECT_EQ(r[c.GetFieldDefinition(3).Offset], 0);  // empty: null
  c.AppendRecord(r.data());
  c.FreeBlob(2, r.data(), false);
  c.FreeBlob(3, r.data(), false);
  EXPECT_EQ(c.OpenBlobCount(), 0);

  // Read back, read-only writes change nothing, and a copy takes its BLOBs.
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  EXPECT_EQ(c.OpenBlob(2, r.data(), false, false, 1), 110);
  c.WriteBlob(2, r.data(), false, 0, 3, "xyz");
  EXPECT_EQ(WholeBlob(c, 2, r.data()), std::string(100, '\0') + "0123456789");
  EXPECT_EQ(c.OpenBlob(3, r.data(), false, false, 1), 0);
  c.FreeAllBlobs(true);
  EXPECT_EQ(c.OpenBlobCount(), 0);
  std::vector<uint8_t> copy(c.GetRecordSize());
  ASSERT_EQ(c.CloneCurrentRecord(copy.data()), 0);
  EXPECT_EQ(c.OpenBlobCount(), 1);
  EXPECT_EQ(WholeBlob(c, 2, copy.data()), std::string(100, '\0') + "0123456789");
  c.PutField(1, copy.data(), false, false, "second");
  c.WriteBlob(2, copy.data(), false, 0, 4, "head");
  c.AppendRecord(copy.data());
  c.FreeAllBlobs(true);
  OpenRow(c, "second", r);
  EXPECT_EQ(WholeBlob(c, 2, r.data()), "head" + std::string(96, '\0') + "0123456789");
  c.FreeAllBlobs(true);
  OpenRow(c, "first", r);
  EXPECT_EQ(WholeBlob(c, 2, r.data()), std::string(100, '\0') + "0123456789");
  c.FreeAllBlobs(true);
  // A copy while another row's BLOBs stay open (on lower handles) takes its
  // own row's.
  OpenRow(c, "second", r);
  c.SetToBegin();
  ASSERT_EQ(c.GetNextRecord(copy.data()), 0);
  ASSERT_EQ(Name(c, copy.data()), "first");
  ASSERT_EQ(c.CloneCurrentRecord(copy.data()), 0);
  EXPECT_EQ(WholeBlob(c, 2, copy.data()), std::string(100, '\0') + "0123456789");
  EXPECT_EQ(WholeBlob(c, 2, r.data()), "head" + std::string(96, '\0') + "0123456789");
  c.FreeAllBlobs(true);
  c.Close(false);
  TClient local = Local();
  EXPECT_TRUE(TableVerifies(*local.Database, "blobs"));
}

// Random writes, truncations and reads at random offsets, up to 3 MiB (many
// 64 KiB pieces of a message), kept in step with a string per column; the
// row is appended, then read back, changed and modified twice.
TEST_P(CursorOnSessionTest, BlobsFollowAStringModel) {
  {
    TClient local = Local();
    MakeBlobTable(*local.Database, "model");
  }
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  c.SetTableName("model");
  c.Open();
  std::mt19937 engine(73);
  const auto rng = [&engine] { return static_cast<uint32_t>(engine()); };
  constexpr int32_t kMax = 3 << 20;
  std::string model[2];
  std::vector<uint8_t> r(c.GetRecordSize());
  const auto bytes = [&](int32_t n) {
    std::string s(static_cast<size_t>(n), '\0');
    // Runs of one byte keep the memo compressible, the image gets noise.
    for (int32_t i = 0; i < n; i += 64) {
      const char b = static_cast<char>(rng());
      std::memset(s.data() + i, b, static_cast<size_t>(std::min(64, n - i)));
    }
    return s;
  };
  const auto length = [&](int32_t room) {
    switch (rng() % 8) {
      case 0: return 0;
      case 1: return static_cast<int32_t>(rng() % static_cast<uint32_t>(std::max(room, 1)));
      default: return static_cast<int32_t>(rng() % 70000);
    }
  };
  const auto operate = [&](int steps) {
    for (int step = 0; step < steps; ++step) {
      const int k = static_cast<int>(rng() % 2);
      const int column = k + 2;
      std::string& m = model[k];
      const auto size = static_cast<int32_t>(m.size());
      const uint32_t span = static_cast<uint32_t>(size) + 1 + (rng() % 2) * 5000;
      const auto offset = static_cast<int32_t>(rng() % span);
      switch (rng() % 4) {
        case 0:
        case 1: {
          const int32_t n = std::min(length(kMax - offset), std::max(kMax - offset, 0));
          const std::string data = bytes(n);
          c.WriteBlob(column, r.data(), false, offset, n, data.data());
          if (offset + n > size) m.resize(static_cast<size_t>(offset + n), '\0');
          m.replace(static_cast<size_t>(offset), static_cast<size_t>(n), data);
          break;
        }
        case 2: {
          const int32_t to = static_cast<int32_t>(rng() % static_cast<uint32_t>(size + 1));
          c.TruncateBlob(column, r.data(), false, to);
          m.resize(static_cast<size_t>(to));
          break;
        }
        default: {
          const int32_t n = length(size);
          std::string got(static_cast<size_t>(n), '\0');
          const int32_t read = c.ReadBlob(column, r.data(), false, offset, n, got.data());
          got.resize(static_cast<size_t>(read));
          const std::string want = offset < size ? m.substr(static_cast<size_t>(offset), static_cast<size_t>(n)) : "";
          ASSERT_EQ(got, want) << "step " << step;
        }
      }
      ASSERT_EQ(c.GetBlobSize(column, r.data(), false), static_cast<int32_t>(m.size()));
    }
  };
  const auto check = [&](const char* when) {
    OpenRow(c, "row", r);
    EXPECT_TRUE(WholeBlob(c, 2, r.data()) == model[0]) << when;
    EXPECT_TRUE(WholeBlob(c, 3, r.data()) == model[1]) << when;
  };
  c.InitRecord(r.data());
  c.PutField(1, r.data(), false, false, "row");
  c.OpenBlob(2, r.data(), false, false, 2);
  c.OpenBlob(3, r.data(), false, false, 2);
  // One BLOB of the largest size first.
  const std::string big = bytes(kMax);
  c.WriteBlob(3, r.data(), false, 0, kMax, big.data());
  model[1] = big;
  operate(12);
  c.AppendRecord(r.data());
  c.FreeAllBlobs(true);
  check("appended");
  for (int round = 0; round < 2; ++round) {
    operate(12);
    c.ModifyRecord(r.data());
    c.FreeAllBlobs(true);
    check("modified");
  }
  c.FreeAllBlobs(true);
  c.Close(false);
  TClient local = Local();
  EXPECT_TRUE(TableVerifies(*local.Database, "model"));
}

TEST_P(CursorOnSessionTest, TheFullTextParameters) {
  {
    TClient local = Local();
    TOVDBCursor made(*local.Database);
    made.SetTableName("words");
    made.Exclusive = true;
    TOVDBCursorTableDefinition d = WordsTable();
    d.SpaceChars = TextToCharSet(" ,;");
    d.IncludeChars = TextToCharSet("abcdefghijklmnopqrstuvwxyz");
    made.CreateTable(d, true, false);
  }
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  c.SetTableName("words");
  c.Open();
  const TOVDBLocaleStringList& words = c.GetTextIndexStopWords();
  ASSERT_EQ(words.Count(), 2);
  EXPECT_EQ(words.Strings(0), "a");
  EXPECT_EQ(words.Strings(1), "the");
  EXPECT_EQ(CharSetToText(c.GetTextIndexSpaceChars()), " ,;");
  EXPECT_EQ(CharSetToText(c.GetTextIndexIncludeChars()), "abcdefghijklmnopqrstuvwxyz");
}

// The BLOB rows by hand: the reply of an open in bytes, and counts, sizes
// and handles from a client that the server refuses before it makes
// anything.
TEST_F(RemoteCursorTest, TheBlobRowsInBytesAndHostileSizes) {
  uint16_t image = 0;
  {
    TClient local = Local();
    MakeBlobTable(*local.Database, "raw");
    TOVDBCursor c(*local.Database);
    c.SetTableName("raw");
    c.Open();
    image = c.GetFieldDefinition(3).Offset;
    std::vector<uint8_t> r(c.GetRecordSize());
    c.InitRecord(r.data());
    c.PutField(1, r.data(), false, false, "ten");
    c.OpenBlob(3, r.data(), false, false, 2);
    c.WriteBlob(3, r.data(), false, 0, 10, "ABCDEFGHIJ");
    c.AppendRecord(r.data());
  }
  RawClient raw(engine_, mainPort_, Secret("encryption"));
  const int32_t db = OpenShared(raw, "Admin", Secret("admin"));
  int32_t cursor = 0;
  TOVDBMessageReader opened = OpenTable(raw, db, "raw", &cursor);
  ASSERT_EQ(opened.Code(), 0);
  (void)opened.GetValue<uint8_t>();
  (void)opened.GetValue<uint8_t>();
  TOVDBDataHeader header{};
  ASSERT_EQ(opened.GetBuffer(&header, sizeof header), 512u);
  const uint16_t size = static_cast<uint16_t>(header.RecordSize + 0);
  ASSERT_GE(size, image + 9);
  const uint8_t mark[5] = {};
  const auto prefix = [&](TOVDBMessageWriter& w) {
    w.PutValue<int32_t>(cursor);
    w.PutBuffer(mark, 5);
    w.PutValue<uint8_t>(1);
    w.PutValue<uint8_t>(0);
  };
  TOVDBMessageReader next = Ask(raw, REQUEST_GETNEXTRECORD, [&](auto& w) {
    prefix(w);
    w.template PutValue<int32_t>(1);
  });
  ASSERT_EQ(next.Code(), 0);
  ASSERT_EQ(next.GetValue<uint16_t>(), 0);
  std::vector<uint8_t> scratch(kKeyBufferSize);
  for (int i = 0; i < 10; ++i) next.GetBuffer(scratch.data(), kKeyBufferSize);  // the state
  std::vector<uint8_t> record(size);
  ASSERT_EQ(next.GetBuffer(record.data(), size), size);
  const auto open = [&](uint8_t mode) {
    return Ask(raw, REQUEST_OPENBLOB, [&](auto& w) {
      w.template PutValue<int32_t>(cursor);
      w.template PutValue<uint16_t>(3);
      w.PutBuffer(record.data(), size);
      w.template PutValue<uint8_t>(mode);
      w.template PutValue<uint8_t>(0);
      w.template PutValue<uint8_t>(0);
    });
  };
  TOVDBMessageReader reply = open(2);
  ASSERT_EQ(reply.Code(), 0);
  std::vector<uint8_t> opened64(size);
  ASSERT_EQ(reply.GetBuffer(opened64.data(), size), size);
  // The record as the server holds it: the column names handle 1, negated.
  std::vector<uint8_t> expected = record;
  const int32_t minusOne = -1;
  std::memcpy(&expected[image + 1u], &minusOne, 4);
  EXPECT_EQ(opened64, expected);
  // Then the size and the bytes: the payload after the record in bytes.
  const std::vector<uint8_t> rest(reply.Data() + kMessageHeaderSize + 4 + size, reply.Data() + reply.End());
  const std::vector<uint8_t> golden = {0x04, 0, 0, 0, 0x0A, 0, 0, 0,  // size 10
                                       0x0A, 0, 0, 0, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
  EXPECT_EQ(rest, golden);
  // A piece, a size, a write and a truncation of the server's buffer.
  const auto onColumn = [&](uint16_t code, const std::function<void(TOVDBMessageWriter&)>& more) {
    return Ask(raw, code, [&](auto& w) {
      w.template PutValue<int32_t>(cursor);
      w.template PutValue<uint16_t>(3);
      w.PutBuffer(opened64.data(), size);
      more(w);
    });
  };
  TOVDBMessageReader piece = onColumn(REQUEST_GETBLOB, [](TOVDBMessageWriter& w) {
    w.PutValue<int32_t>(7);
    w.PutValue<int32_t>(100);
    w.PutValue<uint8_t>(0);
  });
  ASSERT_EQ(piece.Code(), 0);
  EXPECT_EQ(piece.GetValue<int32_t>(), 3);
  EXPECT_EQ(piece.GetString(), "HIJ");
  EXPECT_EQ(onColumn(REQUEST_PUTBLOB, [](TOVDBMessageWriter& w) {
              w.PutValue<int32_t>(10);
              w.PutValue<int32_t>(2);
              w.PutBuffer("KL", 2);
              w.PutValue<uint8_t>(0);
            }).Code(),
            0);
  TOVDBMessageReader sized = onColumn(REQUEST_GETBLOBSIZE, [](TOVDBMessageWriter& w) { w.PutValue<uint8_t>(0); });
  ASSERT_EQ(sized.Code(), 0);
  EXPECT_EQ(sized.GetValue<int32_t>(), 12);
  EXPECT_EQ(onColumn(REQUEST_TRUNCATEBLOB, [](TOVDBMessageWriter& w) {
              w.PutValue<int32_t>(4);
              w.PutValue<uint8_t>(0);
            }).Code(),
            0);
  // Hostile: counts and sizes past the cap, a block unlike its size, a
  // handle the cursor does not hold.
  const std::vector<std::pair<const char*, std::function<TOVDBMessageReader()>>> hostile = {
      {"670 count", [&] { return onColumn(REQUEST_GETBLOB, [](TOVDBMessageWriter& w) {
                            w.PutValue<int32_t>(0);
                            w.PutValue<int32_t>(0x7fffffff);
                            w.PutValue<uint8_t>(0);
                          }); }},
      {"680 size", [&] { return onColumn(REQUEST_PUTBLOB, [](TOVDBMessageWriter& w) {
                           w.PutValue<int32_t>(0);
                           w.PutValue<int32_t>(0x7ffffff0);
                           w.PutBuffer("x", 1);
                           w.PutValue<uint8_t>(0);
                         }); }},
      {"680 offset", [&] { return onColumn(REQUEST_PUTBLOB, [](TOVDBMessageWriter& w) {
                             w.PutValue<int32_t>(0x7ffffff0);
                             w.PutValue<int32_t>(1);
                             w.PutBuffer("x", 1);
                             w.PutValue<uint8_t>(0);
                           }); }},
      {"690 length", [&] { return onColumn(REQUEST_TRUNCATEBLOB, [](TOVDBMessageWriter& w) {
                             w.PutValue<int32_t>(0x7ffffff0);
                             w.PutValue<uint8_t>(0);
                           }); }},
      {"270 handle", [&] { return Ask(raw, REQUEST_APPENDRECORD, [&](auto& w) {
                             prefix(w);
                             w.PutBuffer(record.data(), size);
                             w.template PutValue<uint8_t>(0);
                             w.template PutValue<int32_t>(1);
                             w.template PutValue<int32_t>(77);
                             w.template PutValue<uint8_t>(0);
                             w.template PutValue<int32_t>(1);
                             w.PutBuffer("x", 1);
                           }); }},
  };
  for (const auto& [what, ask] : hostile) EXPECT_EQ(ask().Code(), OVDB_REMOTEINVREQUEST) << what;
  EXPECT_EQ(onColumn(REQUEST_PUTBLOB, [](TOVDBMessageWriter& w) {
              w.PutValue<int32_t>(0);
              w.PutValue<int32_t>(5);
              w.PutBuffer("xy", 2);
              w.PutValue<uint8_t>(0);
            }).Code(),
            OVDB_UNCOMPRESS);
  // The buffer is as the good rows left it; freed, the column is gone.
  TOVDBMessageReader after = onColumn(REQUEST_GETBLOB, [](TOVDBMessageWriter& w) {
    w.PutValue<int32_t>(0);
    w.PutValue<int32_t>(100);
    w.PutValue<uint8_t>(0);
  });
  EXPECT_EQ(after.GetValue<int32_t>(), 4);
  EXPECT_EQ(after.GetString(), "ABCD");
  EXPECT_EQ(onColumn(REQUEST_FREEBLOB, [](TOVDBMessageWriter& w) { w.PutValue<uint8_t>(0); }).Code(), 0);
  EXPECT_EQ(onColumn(REQUEST_GETBLOBSIZE, [](TOVDBMessageWriter& w) { w.PutValue<uint8_t>(0); }).Code(),
            OVDB_INVALIDBLOBHANDLE);
  // The table on disk never changed.
  raw.Close();
  TClient local = Local();
  TOVDBCursor c(*local.Database);
  c.SetTableName("raw");
  c.Open();
  EXPECT_EQ(c.GetTotalRecordCount(), 1);
  std::vector<uint8_t> r(c.GetRecordSize());
  ASSERT_EQ(c.GetNextRecord(r.data()), 0);
  c.OpenBlob(3, r.data(), false, false, 1);
  EXPECT_EQ(WholeBlob(c, 3, r.data()), "ABCDEFGHIJ");
}

// ---- Table maintenance, local and remote ----

const TOVDBCursor::TRepairOptions kVerify{.VerifyOnly = true};

// The log lines with the times of their start and completion lines cut.
std::vector<std::string> WithoutTimes(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    size_t at = l.find(" started at ");
    if (at == std::string::npos) at = l.find(" completed at ");
    out.push_back(at == std::string::npos ? l : l.substr(0, l.find(" at ", at + 1) + 3));
  }
  return out;
}

class MaintenanceOnSessionTest : public CursorOnSessionTest {
 protected:
  // The cursor of a maintenance operation on a closed table, with its log
  // and stepped progress collected.
  std::unique_ptr<TOVDBCursor> Maintainer(TClient& client, const std::string& table) {
    auto c = std::make_unique<TOVDBCursor>(*client.Database);
    c->SetTableName(table);
    c->Exclusive = true;
    c->SetLogCallback(nullptr, [this](void*, const std::string& line) { log_.push_back(line); });
    c->SetSteppedProgressCallback(nullptr, [this](void*, const std::string& step, uint16_t percent) {
      steps_.emplace_back(step, percent);
    });
    return c;
  }
  // Each step's reports rise and end at 100.
  void ExpectStepsRiseTo100() const {
    std::map<std::string, std::vector<uint16_t>> byStep;
    for (const auto& [step, percent] : steps_) byStep[step].push_back(percent);
    EXPECT_FALSE(byStep.empty());
    for (const auto& [step, percents] : byStep) {
      EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << step;
      EXPECT_EQ(percents.back(), 100) << step;
    }
  }
  // "name qty" of every row in the primary order.
  std::vector<std::string> Rows(TClient& client, const std::string& table) {
    TOVDBCursor c(*client.Database);
    c.SetTableName(table);
    c.Open();
    std::vector<std::string> rows;
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0)
      rows.push_back(Name(c, r.data()) + " " + (c.GetFieldCount() > 1 ? std::to_string(Qty(c, r.data())) : "-"));
    c.Close(false);
    return rows;
  }
  static std::vector<std::string> ItemRows(int rows = kRows) {
    std::vector<std::string> out;
    for (int i = 0; i < rows; ++i) out.push_back(NameOf(i) + " " + std::to_string(i * 10));
    return out;
  }
  // The local cursor's hash of record N is spoilt.
  void SpoilHash(int32_t n) {
    TClient local = Local();
    TOVDBCursor c(*local.Database);
    c.SetTableName("items");
    c.Exclusive = true;
    c.Open();
    TOVDBBuffer* b = nullptr;
    ASSERT_TRUE(c.GetRecordSlot(n, false, false, b, 1));
    b->Data()[9] ^= 0xFF;
    b->Modified = true;
    c.ReleaseRecordSlot(b);
    c.TableManager()->MarkHeadersDirty(true, true, false);
    c.FlushBuffers({});
    c.Close(false);
  }
  // The exchange folder of the server, and a file name in it as the
  // session's client names it.
  std::string Exchange() const { return state_ + "/exchange"; }
  std::string Named(const std::string& file) const { return GetParam() ? file : Exchange() + "/" + file; }

  std::vector<std::string> log_;
  std::vector<std::pair<std::string, uint16_t>> steps_;
};

TEST_P(MaintenanceOnSessionTest, RepairAndVerifyOfADamagedTable) {
  SpoilHash(2);
  TClient client = Client();
  const std::string finding =
      "Checksum for physical record # 2 (logical record ID of 2) is invalid and the data is most likely corrupted";
  EXPECT_EQ(Maintainer(client, "items")->RepairTable(kVerify), 0);
  EXPECT_EQ(WithoutTimes(log_), (std::vector<std::string>{"Verification of table items started at", finding,
                                                           "Verification of table items completed at"}));
  ExpectStepsRiseTo100();
  EXPECT_EQ(steps_.front(), (std::pair<std::string, uint16_t>{"Verifying headers", 0}));
  log_.clear();
  steps_.clear();
  EXPECT_EQ(Maintainer(client, "items")->RepairTable({}), 0);
  EXPECT_EQ(WithoutTimes(log_), (std::vector<std::string>{"Repair of table items started at", finding + ", error fixed",
                                                           "Repair of table items completed at"}));
  ExpectStepsRiseTo100();
  log_.clear();
  steps_.clear();
  EXPECT_EQ(Maintainer(client, "items")->RepairTable(kVerify), 1);
  EXPECT_EQ(log_.size(), 2u);
  // Without handlers nothing is relayed, and the result is the same.
  TOVDBCursor plain(*client.Database);
  plain.SetTableName("items");
  plain.Exclusive = true;
  EXPECT_EQ(plain.RepairTable(kVerify), 1);
  EXPECT_EQ(Rows(client, "items"), ItemRows());
}

TEST_P(MaintenanceOnSessionTest, UpgradeOfAVersionFiveTable) {
  for (const char* ext : {".dat", ".idx"})
    std::filesystem::copy_file(std::string(OV_OLD_TABLE_FIXTURES) + "/old5plain" + ext,
                               shared_ + "/old5plain" + ext);
  TClient client = Client();
  Maintainer(client, "old5plain")->UpgradeTable(true, true);
  const std::vector<std::string> expected = {
      "Upgrade of table old5plain to version 4.00 started at",
      "Field name 'recordid' is a reserved field name and has been changed to '_recordid'",
      "Field definitions of old5plain upgraded to latest table version 4.00",
      "2 records of old5plain upgraded to latest table version 4.00",
      "Index definitions of old5plain upgraded to latest table version 4.00",
      "Repair of table old5plain started at",
      "Indexes do not match record data and are invalid, starting to fix indexes",
      "Invalid indexes fixed",
      "Invalid total record count of 0, error fixed",
      "Repair of table old5plain completed at",
      "Upgrade of table old5plain to version 4.00 completed at"};
  EXPECT_EQ(WithoutTimes(log_), expected);
  ExpectStepsRiseTo100();
  EXPECT_TRUE(std::filesystem::exists(shared_ + "/old5plain.dup"));
  log_.clear();
  EXPECT_EQ(Maintainer(client, "old5plain")->RepairTable(kVerify), 1);
}

TEST_P(MaintenanceOnSessionTest, OptimizeCopyAndEmpty) {
  TClient client = Client();
  const auto before = FolderFiles(shared_);
  std::vector<uint16_t> percents;
  const auto optimize = [&](bool suppressBackups) {
    TOVDBCursor c(*client.Database);
    c.SetTableName("items");
    c.Exclusive = true;
    c.SetProgressCallback(nullptr, [&](void*, uint16_t p) { percents.push_back(p); });
    c.OptimizeTable("byName", suppressBackups, true);
  };
  optimize(true);
  // No backup, and every record kept.
  std::map<std::string, size_t> names;
  for (const auto& [name, digest] : FolderFiles(shared_)) names[name] = 0;
  std::map<std::string, size_t> expected;
  for (const auto& [name, digest] : before) expected[name] = 0;
  EXPECT_EQ(names, expected);
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
  optimize(false);
  EXPECT_TRUE(std::filesystem::exists(shared_ + "/items.dbk"));
  EXPECT_TRUE(std::filesystem::exists(shared_ + "/items.ibk"));
  EXPECT_EQ(Rows(client, "items"), ItemRows());

  TOVDBCursor c(*client.Database);
  c.SetTableName("items");
  c.Exclusive = true;
  c.Open();
  c.CopyTable("", "copied", true, true, true);
  c.CopyTable("", "shape", false, true, false);
  EXPECT_EQ(Rows(client, "copied"), ItemRows());
  EXPECT_TRUE(Rows(client, "shape").empty());
  c.EmptyTable();
  EXPECT_EQ(c.GetTotalRecordCount(), 0);
  EXPECT_TRUE(c.EOF_());
  std::vector<uint8_t> r(c.GetRecordSize());
  c.SetToBegin();
  EXPECT_EQ(c.GetNextRecord(r.data()), OVDB_EOF);
  Append(c, "after", 1);
  EXPECT_EQ(c.GetTotalRecordCount(), 1);
  c.Close(false);
  EXPECT_EQ(Rows(client, "items"), (std::vector<std::string>{"after 1"}));
}

TEST_P(MaintenanceOnSessionTest, AlterWithADroppedColumnAsksFirst) {
  TClient client = Client();
  const auto before = FolderFiles(shared_);
  TOVDBCursorTableDefinition d;
  d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}});
  d.Indexes[1] = ov::test::IndexOn("byName", {1}, true);
  d.SecondaryIndexCount = 1;
  d.IndexPageSize = 1024;
  int asked = 0;
  std::vector<uint16_t> percents;
  const auto alter = [&](bool answer) {
    TOVDBCursor c(*client.Database);
    c.SetTableName("items");
    c.Exclusive = true;
    c.SetProgressCallback(nullptr, [&](void*, uint16_t p) { percents.push_back(p); });
    c.SetDataLostCallback(nullptr, [&](void*, TDataLossCause cause, const std::string& text, bool& continueOn,
                                       bool& stopAsking) {
      ++asked;
      EXPECT_EQ(cause, dlFieldDeletion);
      EXPECT_EQ(text, "Qty");
      continueOn = answer;
      stopAsking = true;
    });
    TOVDBCursorTableDefinition copy = d;
    c.AlterTable(copy, true);
  };
  alter(false);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(FolderFiles(shared_), before);
  alter(true);
  EXPECT_EQ(asked, 2);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  std::vector<std::string> names;
  for (int i = 0; i < kRows; ++i) names.push_back(NameOf(i) + " -");
  EXPECT_EQ(Rows(client, "items"), names);
  EXPECT_EQ(Maintainer(client, "items")->RepairTable(kVerify), 1);
}

TEST_P(MaintenanceOnSessionTest, ExportAndImportThroughTheExchangeFolder) {
  ::mkdir(Exchange().c_str(), 0700);
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  c.SetTableName("items");
  c.Open();
  c.SetIndexName("byName");
  TOVDBTextTransfer t;
  t.FileName = Named("items.txt");
  t.WithHeaders = true;
  for (int n = 1; n <= 2; ++n) t.Columns.push_back(c.GetFieldDefinition(n));
  std::vector<uint16_t> percents;
  c.SetProgressCallback(nullptr, [&](void*, uint16_t p) { percents.push_back(p); });
  c.ExportTable(t);
  std::string expected = "Name,Qty\r\n";
  for (int i = 0; i < kRows; ++i) expected += "\"" + NameOf(i) + "\"," + std::to_string(i * 10) + "\r\n";
  std::ifstream in(Exchange() + "/items.txt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  c.Close(false);
  MakeItems("back", 0);
  TOVDBCursor b(*client.Database);
  b.SetTableName("back");
  b.Open();
  b.ImportTable(t);
  EXPECT_EQ(b.GetTotalRecordCount(), kRows);
  b.Close(false);
  EXPECT_EQ(Rows(client, "back"), ItemRows());
}

// A cached-updates stream of the items table: a modification, a deletion,
// then a deletion of a row that is not there and an insert of a name that
// is, which fail, and an insert that goes through.
std::vector<uint8_t> ChangesOfItems(TOVDBCursor& c) {
  std::vector<uint8_t> block;
  TOVDBStreamWriter w(block);
  std::vector<TOVDBStreamColumn> list;
  for (int n = 1; n <= 2; ++n) {
    const TOVDBFieldInfo f = c.GetFieldDefinition(n);
    list.push_back({f.DataType, f.StoredSize, f.StoredScale, n == 1 ? "Name" : "Qty"});
  }
  w.Header(GetEngineManager()->SignatureDigest().data(), list);
  const auto row = [&](int32_t link, int32_t id, uint8_t status, const std::string& name, int32_t qty) {
    TOVDBStreamRecordHeader h;
    h.SlotLink = link;
    h.RecordID = id;
    h.HasHash = true;
    h.Status = status;
    w.RecordHeader(h);
    std::vector<char> text(list[0].StoredSize, 0);
    std::memcpy(text.data(), name.data(), std::min(name.size(), text.size() - 1));
    w.Presence(true);
    w.Bytes(text.data(), text.size());
    w.Presence(true);
    w.Bytes(&qty, 4);
  };
  row(1, 1, 0, NameOf(0), 999);
  row(2, 2, 1, NameOf(1), 10);
  row(999, 77, 1, "gone", 0);
  row(0, 0, 0, NameOf(3), 5);
  row(0, 0, 0, "new", 7);
  return block;
}

TEST_P(MaintenanceOnSessionTest, StreamsInEveryModeWithTheRecordErrorAnswers) {
  TClient client = Client();
  TOVDBCursor c(*client.Database);
  c.SetTableName("items");
  c.Open();
  c.SetIndexName("byName");
  std::vector<uint16_t> percents;
  c.SetProgressCallback(nullptr, [&](void*, uint16_t p) { percents.push_back(p); });
  const std::vector<uint8_t> plain = c.SaveToStream(0);
  const std::vector<uint8_t> kept = c.SaveToStream(1);
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  const std::vector<uint8_t> changes = ChangesOfItems(c);
  c.Close(false);
  for (const uint8_t mode : {uint8_t{0}, uint8_t{1}}) {
    SCOPED_TRACE(+mode);
    const std::string table = "s" + std::to_string(mode);
    MakeItems(table, 0);
    TOVDBCursor s(*client.Database);
    s.SetTableName(table);
    s.Open();
    s.LoadFromStream(mode == 0 ? plain.data() : kept.data(), mode == 0 ? plain.size() : kept.size(), 0, mode);
    EXPECT_EQ(s.GetTotalRecordCount(), kRows);
    s.Close(false);
    EXPECT_EQ(Rows(client, table), ItemRows());
  }
  // Mode 2: each answer to the two failures.
  struct Case {
    uint8_t answer;
    uint16_t error;  // of the load
    std::vector<std::pair<int32_t, uint8_t>> asked;
    int rows;
  };
  const std::vector<Case> cases = {
      {3, 0, {{999, 2}, {0, 0}}, kRows},
      {0, 0xFFFF, {{999, 2}}, kRows - 1},
      {1, 0xFFFE, {{999, 2}}, kRows - 1},
      {2, 0, {{999, 2}, {999, 2}, {0, 0}, {0, 0}}, kRows},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(+k.answer);
    MakeItems("items");
    TOVDBCursor s(*client.Database);
    s.SetTableName("items");
    s.Exclusive = true;
    s.Open();
    std::vector<std::pair<int32_t, uint8_t>> asked;
    s.SetCachedUpdateErrorCallback(nullptr, [&](void*, int32_t number, uint16_t size, uint8_t& action, bool retrying,
                                                uint8_t type, const std::exception&, uint8_t*, uint8_t*) {
      EXPECT_EQ(size, s.GetRecordSize());
      asked.emplace_back(number, type);
      // A retry is asked for once, then the record is skipped.
      action = k.answer == 2 && retrying ? 3 : k.answer;
    });
    bool aborted = false;
    uint16_t code = 0;
    try {
      s.LoadFromStream(changes.data(), changes.size(), 0, 2);
    } catch (const EOVDBAbort&) {
      aborted = true;
    } catch (const EOVDBEngineError& e) {
      code = e.Code();
    }
    EXPECT_EQ(asked, k.asked);
    EXPECT_EQ(aborted, k.error == 0xFFFE);
    EXPECT_EQ(code != 0, k.error == 0xFFFF);
    EXPECT_EQ(s.GetTotalRecordCount(), k.rows);
    s.Close(false);
    std::vector<std::string> rows = Rows(client, "items");
    EXPECT_EQ(rows.front(), NameOf(0) + " 999");
    EXPECT_EQ(std::find(rows.begin(), rows.end(), NameOf(1) + " 10"), rows.end());
    EXPECT_EQ(std::find(rows.begin(), rows.end(), "new 7") != rows.end(), k.rows == kRows);
  }
}

// No word list (-1 on the wire) makes a table with the engine's default
// words and lets an alter keep the table's words; an empty list (0) means
// none.
TEST_P(MaintenanceOnSessionTest, StopWordListsOfCreateAndAlter) {
  const auto words = [this](const std::string& table) {
    TClient local = Local();
    TOVDBCursor c(*local.Database);
    c.SetTableName(table);
    c.Open();
    std::vector<std::string> out;
    const TOVDBLocaleStringList& list = c.GetTextIndexStopWords();
    for (int i = 0; i < list.Count(); ++i) out.push_back(list.Strings(i));
    return out;
  };
  TClient client = Client();
  const auto define = [](std::optional<std::vector<std::string>> stopWords, bool withQty) {
    TOVDBCursorTableDefinition d;
    d.Columns = withQty ? ov::test::Columns({{"Name", FIELD_STRING, 20}, {"Qty", FIELD_INTEGER, 0}})
                        : ov::test::Columns({{"Name", FIELD_STRING, 20}});
    d.Indexes[kTextIndex].KeyFields[0] = 1;
    d.StopWords = std::move(stopWords);
    d.IndexPageSize = 1024;
    return d;
  };
  for (const char* table : {"defaults", "none"}) {
    TOVDBCursor c(*client.Database);
    c.SetTableName(table);
    c.Exclusive = true;
    TOVDBCursorTableDefinition d =
        define(std::string(table) == "none" ? std::optional(std::vector<std::string>{}) : std::nullopt, true);
    c.CreateTable(d, false, false);
  }
  const std::vector<std::string> defaults = words("defaults");
  EXPECT_FALSE(defaults.empty());
  EXPECT_TRUE(words("none").empty());
  const auto alter = [&](const char* table, std::optional<std::vector<std::string>> stopWords) {
    TOVDBCursor c(*client.Database);
    c.SetTableName(table);
    c.Exclusive = true;
    TOVDBCursorTableDefinition d = define(std::move(stopWords), false);
    c.AlterTable(d, true);
  };
  alter("defaults", std::nullopt);
  EXPECT_EQ(words("defaults"), defaults);
  alter("none", std::nullopt);
  EXPECT_TRUE(words("none").empty());
  alter("defaults", std::vector<std::string>{});
  EXPECT_TRUE(words("defaults").empty());
}

INSTANTIATE_TEST_SUITE_P(LocalAndRemote, MaintenanceOnSessionTest, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Remote" : "Local"; });

// ---- Table maintenance, only remote ----

class RemoteMaintenanceTest : public RemoteCursorTest {
 protected:
  void SetUp() override {
    RemoteCursorTest::SetUp();
    ::kill(server_->Pid(), SIGTERM);
    server_->Wait(std::chrono::seconds(10));
    for (const char* folder : {"nocreate", "noinsert", "hidden"}) ::mkdir((tmp_ / folder).c_str(), 0700);
    EditConfiguration([&](TOVDBServerConfiguration& c) {
      bool failed = false;
      // Makes and fills tables in Shared, but not elsewhere.
      ASSERT_TRUE(c.AddUser("copier", "Copier-Pw1", 10, false, ""));
      ASSERT_TRUE(c.AddDatabaseUser("Shared", "copier", RightRead | RightCreate | RightInsert));
      ASSERT_TRUE(c.AddDatabase("NoCreate", "", tmp_ / "nocreate", failed));
      ASSERT_TRUE(c.AddDatabaseUser("NoCreate", "copier", RightRead | RightInsert));
      ASSERT_TRUE(c.AddDatabase("NoInsert", "", tmp_ / "noinsert", failed));
      ASSERT_TRUE(c.AddDatabaseUser("NoInsert", "copier", RightRead | RightCreate));
      ASSERT_TRUE(c.AddDatabase("Hidden", "", tmp_ / "hidden", failed));
      c.Save();
    });
    server_ = Start();
    exchange_ = state_ + "/exchange";
    outside_ = tmp_ / "outside";
    ::mkdir(outside_.c_str(), 0700);
  }
  std::string exchange_, outside_;
};

// Confined names, and rights checked before anything is done.
TEST_F(RemoteMaintenanceTest, FilesStayInTheExchangeFolderAndRowsNeedTheirRights) {
  // A file outside that an import must not read.
  { std::ofstream(outside_ + "/x", std::ios::binary) << "\"stolen\",1\r\n"; }
  ASSERT_EQ(::symlink(outside_.c_str(), (exchange_ + "/out").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/x").c_str(), (exchange_ + "/link.txt").c_str()), 0);
  const auto outsideBefore = FolderFiles(outside_);
  TClient admin = Remote();
  TOVDBCursor c(*admin.Database);
  c.SetTableName("items");
  c.Open();
  TOVDBTextTransfer t;
  for (int n = 1; n <= 2; ++n) t.Columns.push_back(c.GetFieldDefinition(n));
  const std::vector<std::string> hostile = {"../outside/x", outside_ + "/x", "out/x", "out/y", "link.txt"};
  for (const std::string& name : hostile) {
    t.FileName = name;
    EXPECT_EQ(ov::test::EngineCodeOf([&] { c.ImportTable(t); }), OVDB_OSEACCES) << name;
    EXPECT_EQ(ov::test::EngineCodeOf([&] { c.ExportTable(t); }), OVDB_OSEACCES) << name;
  }
  EXPECT_EQ(c.GetTotalRecordCount(), kRows);
  EXPECT_EQ(FolderFiles(outside_), outsideBefore);
  c.Close(false);

  const auto before = FolderFiles(shared_);
  // Reads, but may not write a file to the exchange folder.
  TClient reader = Remote("reader", "Reader-Pw1");
  TOVDBCursor r(*reader.Database);
  r.SetTableName("items");
  r.Open();
  t.FileName = "mine.txt";
  EXPECT_EQ(ov::test::EngineCodeOf([&] { r.ExportTable(t); }), OVDB_REMOTENOTAUTH);
  EXPECT_FALSE(std::filesystem::exists(exchange_ + "/mine.txt"));
  r.Close(false);

  // Without alter, maintain or delete rights: refused, the files as they were.
  TClient writer = Remote("writer", "Writer-Pw1");
  TOVDBCursor w(*writer.Database);
  w.SetTableName("items");
  w.Exclusive = true;
  TOVDBCursorTableDefinition d;
  d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}});
  d.IndexPageSize = 1024;
  const std::vector<std::pair<const char*, std::function<void()>>> rows = {
      {"480", [&] { w.AlterTable(d, true); }},
      {"490 verify", [&] { w.RepairTable(kVerify); }},
      {"490 repair", [&] { w.RepairTable({}); }},
      {"500", [&] { w.UpgradeTable(false, false); }},
      {"540", [&] { w.OptimizeTable("", true, false); }},
  };
  for (const auto& [code, run] : rows) EXPECT_EQ(ov::test::EngineCodeOf(run), OVDB_REMOTENOTAUTH) << code;
  EXPECT_EQ(FolderFiles(shared_), before);

  // A copy needs create and insert where it makes its table, which the
  // user must see.
  TClient copier = Remote("copier", "Copier-Pw1");
  TOVDBCursor source(*copier.Database);
  source.SetTableName("items");
  source.Open();
  EXPECT_EQ(ov::test::EngineCodeOf([&] { source.CopyTable("NoCreate", "made", true, false, true); }),
            OVDB_REMOTENOTAUTH);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { source.CopyTable("NoInsert", "made", true, false, true); }),
            OVDB_REMOTENOTAUTH);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { source.CopyTable("Hidden", "made", true, false, true); }),
            OVDB_REMOTENODB);
  // Opening a database leaves its lock file, and no table.
  for (const char* folder : {"nocreate", "noinsert", "hidden"})
    EXPECT_TRUE(FolderFiles(tmp_ / folder).empty()) << folder;
  source.CopyTable("", "made", true, false, true);
  EXPECT_EQ(source.GetTotalRecordCount(), kRows);
  // Without a create right on the source the copy is refused too.
  TOVDBCursor ws(*writer.Database);
  ws.SetTableName("items");
  ws.Open();
  EXPECT_EQ(ov::test::EngineCodeOf([&] { ws.CopyTable("", "made2", true, false, true); }), OVDB_REMOTENOTAUTH);
  EXPECT_FALSE(std::filesystem::exists(shared_ + "/made2.dat"));
}

// The settings block of a 480 for the two-column items table without Qty.
void PutDroppingAlter(TOVDBMessageWriter& w, int32_t cursor, bool dataLost) {
  w.PutValue<int32_t>(cursor);
  w.PutString("items");
  w.PutValue<uint32_t>(0);
  w.PutValue<uint16_t>(0);
  w.PutValue<uint16_t>(0);
  w.PutValue<uint8_t>(0);
  w.PutString("");
  w.PutString("");
  w.PutValue<int32_t>(1024);
  w.PutValue<int32_t>(512);
  w.PutValue<int32_t>(-1);
  w.PutValue<int32_t>(-1);
  w.PutString("");
  w.PutString("");
  w.PutValue<uint8_t>(1);  // suppress backups
  w.PutValue<uint8_t>(0);
  w.PutValue<uint8_t>(dataLost ? 1 : 0);
  const std::vector<TOVDBFieldInfo> columns = ov::test::Columns({{"Name", FIELD_STRING, 20}});
  w.PutValue<uint16_t>(1);
  const TOVDBFieldDescriptor column = columns[0];
  w.PutBuffer(&column, 768);
  w.PutValue<uint8_t>(1);
  const TOVDBIndexDescriptor primary{};
  const TOVDBIndexDescriptor byName = ov::test::IndexOn("byName", {1}, true);
  const TOVDBIndexDescriptor text{};
  w.PutBuffer(&primary, 768);
  w.PutBuffer(&byName, 768);
  w.PutBuffer(&text, 768);
}

// The server waits for a data-lost answer of an alter no longer than its
// connection time-out, then takes "do not continue": the table is as it was.
TEST_F(RemoteMaintenanceTest, AnUnansweredDataLostQuestionStopsTheAlter) {
  ::kill(server_->Pid(), SIGTERM);
  server_->Wait(std::chrono::seconds(10));
  WriteConfiguration([](TOVDBConfigSettings& s) { s.ConnectionTimeout = 2; });
  server_ = Start();
  const auto before = FolderFiles(shared_);
  RawClient raw(engine_, mainPort_, Secret("encryption"));
  const int32_t db = OpenShared(raw, "Admin", Secret("admin"));
  const int32_t cursor = Ask(raw, REQUEST_CREATECURSOR, [&](auto& w) { w.template PutValue<int32_t>(db); })
                             .GetValue<int32_t>();
  raw.Send(REQUEST_ALTERTABLE, [&](auto& w) { PutDroppingAlter(w, cursor, true); });
  TOVDBMessageReader question;
  ASSERT_TRUE(raw.Receive(question));
  ASSERT_EQ(question.Code(), OVDB_REMOTECALLBACK);
  EXPECT_EQ(question.GetValue<uint16_t>(), 6);
  EXPECT_EQ(question.GetValue<uint8_t>(), dlFieldDeletion);
  // No answer: the alter's own reply comes after the time-out.
  TOVDBMessageReader done;
  ASSERT_TRUE(raw.Receive(done, 10000));
  EXPECT_EQ(done.Code(), 0);
  raw.Close();
  EXPECT_EQ(FolderFiles(shared_), before);
  TClient local = Local();
  TOVDBCursor c(*local.Database);
  c.SetTableName("items");
  c.Exclusive = true;
  EXPECT_EQ(c.RepairTable(kVerify), 1);
  c.Open();
  EXPECT_EQ(c.GetFieldCount(), 2);
  EXPECT_EQ(c.GetTotalRecordCount(), kRows);
}

// A stream size past the message cap is refused before a buffer is made.
TEST_F(RemoteMaintenanceTest, AStreamSizeOf2To31IsRefusedAtOnce) {
  RawClient raw(engine_, mainPort_, Secret("encryption"));
  const int32_t db = OpenShared(raw, "Admin", Secret("admin"));
  int32_t cursor = 0;
  ASSERT_EQ(OpenTable(raw, db, "items", &cursor).Code(), 0);
  for (const uint32_t claim : {0x80000000u, 0x7FFFFFFFu}) {
    TOVDBMessageReader r = Ask(raw, REQUEST_LOADFROMSTREAM, [&](auto& w) {
      w.template PutValue<int32_t>(cursor);
      const uint8_t mark[5] = {};
      w.PutBuffer(mark, 5);
      w.template PutValue<uint8_t>(1);
      w.template PutValue<uint8_t>(0);
      w.template PutValue<uint32_t>(claim);
    });
    EXPECT_EQ(r.Code(), OVDB_REMOTEINVREQUEST) << claim;
  }
  // The cursor still serves.
  TOVDBMessageReader r = Ask(raw, REQUEST_SETTOBEGIN, [&](auto& w) { w.template PutValue<int32_t>(cursor); });
  EXPECT_EQ(r.Code(), 0);
}

// A saved stream that would not fit a message is refused, never cut; one
// that fits comes whole.
TEST_F(RemoteMaintenanceTest, ASavedStreamPastTheMessageCapIsAnError) {
  ::kill(server_->Pid(), SIGTERM);
  server_->Wait(std::chrono::seconds(10));
  server_ = Start({"--max-message-size", "8192"});
  MakeItems("big", 400);
  TClient client = Remote();
  TOVDBCursor c(*client.Database);
  c.SetTableName("big");
  c.Open();
  EXPECT_EQ(ov::test::EngineCodeOf([&] { c.SaveToStream(0); }), OVDB_REMOTEINVREQUEST);
  c.Close(false);
  TOVDBCursor s(*client.Database);
  s.SetTableName("items");
  s.Open();
  const std::vector<uint8_t> whole = s.SaveToStream(1);
  TClient local = Local();
  TOVDBCursor l(*local.Database);
  l.SetTableName("items");
  l.Open();
  EXPECT_EQ(whole, l.SaveToStream(1));
}

}  // namespace
}  // namespace ov::dbengine
