// Filters through the database server program as a child, against the
// same filters on a local cursor over the same folder: random expression
// filters, callback filters judged by the client (two cursors, each asked
// about its own records), a client that answers too late, and a tree built
// by hand that the server's type check refuses.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/expr/expr_token.h"
#include "tests/apps/message_relay.h"
#include "tests/apps/ovdbsrvr_child.h"
#include "tests/apps/remote_clients.h"
#include "tests/dbengine/core/engine/engine_error_code.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/dbengine/cursor/random_condition.h"
#include "tests/dbengine/server/server_client.h"

namespace ov::dbengine {
namespace {

// Columns of "faxes", as the condition generator names them.
constexpr int kId = 1, kNum = 2, kDay = 3, kName = 4, kOther = 5, kWords = 6, kNote = 7;
constexpr int kRows = 60;

using TClient = ov::test::TTestClient;

class RemoteFilterTest : public ov::test::OvdbsrvrChild {
 protected:
  void SetUp() override {
    OvdbsrvrChild::SetUp();
    shared_ = tmp_ / "shared";
    ::mkdir(shared_.c_str(), 0700);
    EditConfiguration([&](TOVDBServerConfiguration& c) {
      bool failed = false;
      ASSERT_TRUE(c.AddDatabase("Shared", "", shared_, failed));
      c.Save();
    });
    WriteConfiguration([](TOVDBConfigSettings& s) { s.ConnectionTimeout = 2; });
    server_ = Start();
    MakeFaxes();
  }
  void TearDown() override {
    if (server_) {
      ::kill(server_->Pid(), SIGTERM);
      server_->Wait(std::chrono::seconds(10));
    }
  }

  TClient Local() { return ov::test::LocalClient(engine_, shared_); }
  TClient Remote(uint16_t port = 0) {
    return ov::test::RemoteClient(engine_, port != 0 ? port : mainPort_, Secret("admin"), Secret("encryption"));
  }

  // "faxes" with the generator's columns (the BLOB Pic stays null), rows
  // of random values, every ninth deleted.
  void MakeFaxes() {
    TClient local = Local();
    TOVDBCursorTableDefinition d;
    d.Columns = ov::test::Columns({{"Id", FIELD_INTEGER, 0},
                                   {"Num", FIELD_INTEGER, 0},
                                   {"Day", FIELD_DATE, 0},
                                   {"Name", FIELD_STRING, 10},
                                   {"Other", FIELD_INTEGER, 0},
                                   {"Words", FIELD_STRING, 40},
                                   {"Note", FIELD_BLOB, 0},
                                   {"Pic", FIELD_BLOB, 0}});
    d.Columns[kNote - 1].SubType = SUBTYPE_MEMO;
    d.Indexes[0] = ov::test::IndexOn("ById", {kId}, true);
    d.Indexes[1] = ov::test::IndexOn("ByNum", {kNum}, false);
    d.Indexes[2] = ov::test::IndexOn("ByName", {kName}, false);
    d.SecondaryIndexCount = 2;
    d.Indexes[kTextIndex].KeyFields[0] = kWords;
    d.Indexes[kTextIndex].KeyFields[1] = kNote;
    d.IndexPageSize = 1024;
    TOVDBCursor c(*local.Database);
    c.SetTableName("faxes");
    c.Exclusive = true;
    c.CreateTable(d, true, true);
    static const char* names[] = {"", "ab", "Ab", "abc", "b", "B", "bc", "xyz", "ABD", "a"};
    static const char* words[] = {"fax", "Faxes", "FAX", "modem", "paper", "the", "line", "page", "pages", "e-mail"};
    std::mt19937 rng(7575);
    const auto text = [&](int most) {
      std::string t;
      for (int k = static_cast<int>(rng() % static_cast<unsigned>(most + 1)); k > 0; --k)
        t += (t.empty() ? "" : " ") + std::string(words[rng() % 10]);
      return t;
    };
    for (int32_t id = 1; id <= kRows; ++id) {
      std::vector<uint8_t> r(c.GetRecordSize());
      c.InitRecord(r.data());
      const int32_t num = static_cast<int32_t>(rng() % 20), day = ov::test::kBaseDay + static_cast<int32_t>(rng() % 60),
                    other = static_cast<int32_t>(rng() % 10);
      c.PutField(kId, r.data(), false, false, &id);
      c.PutField(kNum, r.data(), rng() % 7 == 0, false, &num);
      c.PutField(kDay, r.data(), rng() % 6 == 0, false, &day);
      const std::string name = names[rng() % 10], w = text(4), note = text(6);
      c.PutField(kName, r.data(), name.empty(), false, name.c_str());
      c.PutField(kOther, r.data(), rng() % 5 == 0, false, &other);
      c.PutField(kWords, r.data(), w.empty(), false, w.c_str());
      if (!note.empty()) {
        c.OpenBlob(kNote, r.data(), false, true, 2);
        c.WriteBlob(kNote, r.data(), false, 0, static_cast<int32_t>(note.size()), note.data());
      }
      c.AppendRecord(r.data());
    }
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0)
      if (Id(c, r.data()) % 9 == 4) c.DeleteRecord(r.data());
    c.Close(false);
  }

  static int32_t Id(TOVDBCursor& c, const uint8_t* r) {
    bool isNull = true;
    int32_t id = 0;
    c.GetField(kId, r, isNull, &id);
    return isNull ? -1 : id;
  }
  // What a filtered cursor shows: the IDs and record numbers of a walk
  // forward and back, and the count.
  struct TView {
    std::vector<int32_t> Ids, Numbers, Back;
    int32_t Count = 0;
    bool operator==(const TView&) const = default;
  };
  static TView View(TOVDBCursor& c) {
    TView v;
    std::vector<uint8_t> r(c.GetRecordSize());
    c.SetToBegin();
    while (c.GetNextRecord(r.data()) == 0) {
      v.Ids.push_back(Id(c, r.data()));
      v.Numbers.push_back(c.GetRecordNumber());
    }
    c.SetToEnd();
    while (c.GetPriorRecord(r.data()) == 0) v.Back.push_back(Id(c, r.data()));
    v.Count = c.GetRecordCount();
    return v;
  }

  std::string shared_;
  std::unique_ptr<ov::test::ChildProcess> server_;
};

// The generator's conditions as filter texts, in several orders, give the
// same records, positions, counts and optimisation levels through the
// server as on the local cursor.
TEST_F(RemoteFilterTest, ExpressionFiltersEqualLocalOnes) {
  TClient local = Local(), remote = Remote();
  TOVDBCursor l(*local.Database), r(*remote.Database);
  for (TOVDBCursor* c : {&l, &r}) {
    c->SetTableName("faxes");
    c->Open();
  }
  std::mt19937 rng(4646);
  const std::vector<std::string> orders = {"ByNum", "ByName"};
  int filtered = 0, indexed = 0;
  for (int round = 0; round < 24; ++round) {
    const std::string text = ov::test::RandomCondition(rng, 2);
    const std::string order = orders[static_cast<size_t>(round) % orders.size()];
    SCOPED_TRACE(text + " on '" + order + "'");
    std::optional<TView> views[2];
    uint8_t levels[2] = {};
    int i = 0;
    for (TOVDBCursor* c : {&l, &r}) {
      c->SetIndexName(order);
      const int32_t handle = c->AddFilter(nullptr, text, false, false, true, false);
      levels[i] = c->GetFilterOptimizeLevel(handle);
      c->ActivateFilter(handle);
      views[i++] = View(*c);
      c->DeactivateFilter(0);
      EXPECT_EQ(View(*c).Count, l.GetTotalRecordCount());
      c->DropFilter(handle);
      ASSERT_EQ(c->FilterCount(), 0);
    }
    EXPECT_EQ(views[1], views[0]);
    EXPECT_EQ(levels[1], levels[0]);
    if (views[0]->Count < l.GetTotalRecordCount()) ++filtered;
    if (levels[0] > 0) ++indexed;
  }
  // The conditions filter, and the server answers indexed levels too.
  EXPECT_GT(filtered, 8);
  EXPECT_GT(indexed, 4);
}

// Callback filters are judged by the client: two cursors on the server,
// each with its own predicate, are each asked about their own records and
// give the same records as the same predicates locally.
TEST_F(RemoteFilterTest, CallbackFiltersAreAskedThroughTheirOwnCursor) {
  TClient local = Local(), remote = Remote();
  const auto third = [](int32_t id) { return id % 3 != 0; };
  const auto even = [](int32_t id) { return id % 2 == 0; };
  std::vector<TView> views;
  for (TClient* client : {&local, &remote}) {
    TOVDBCursor a(*client->Database), b(*client->Database);
    int asked[2] = {};
    int misrouted = 0;
    const auto judge = [&](TOVDBCursor& mine, int slot, const std::function<bool(int32_t)>& predicate) {
      return [&, slot, predicate](void*, TOVDBCursor& cursor, uint16_t size, int32_t, const uint8_t* record) {
        ++asked[slot];
        if (&cursor != &mine || size != mine.GetRecordSize()) ++misrouted;
        return predicate(Id(cursor, record));
      };
    };
    for (TOVDBCursor* c : {&a, &b}) {
      c->SetTableName("faxes");
      c->Open();
    }
    a.AddFilter(nullptr, {}, false, false, true, true, judge(a, 0, third));
    b.AddFilter(nullptr, {}, false, false, true, true, judge(b, 1, even));
    a.ActivateFilter(0);
    b.ActivateFilter(0);
    views.push_back(View(a));
    views.push_back(View(b));
    EXPECT_GT(asked[0], 0);
    EXPECT_GT(asked[1], 0);
    EXPECT_EQ(misrouted, 0);
    // An expression filter ahead of a callback filter: the callback is
    // asked only about the expression's records.
    a.AddFilter(nullptr, "Id < 10", false, false, true, false);
    const int before = asked[0];
    a.ActivateFilter(0);
    EXPECT_LE(asked[0] - before, 9);
    views.push_back(View(a));
    a.DropFilter(0);
    views.push_back(View(a));
  }
  ASSERT_EQ(views.size(), 8u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(views[4 + i], views[i]) << i;
  EXPECT_EQ(views[0].Ids.front(), 1);
  EXPECT_EQ(views[1].Ids.front(), 2);
  EXPECT_EQ(views[3].Count, views[3].Ids.size());
}

// A callback filter added before a reconnect is asked through the new
// connection: the server binds it to the connection that serves it.
TEST_F(RemoteFilterTest, ACallbackFilterIsAskedThroughTheConnectionOfAReconnect) {
  ov::test::MessageRelay relay(mainPort_);
  TClient remote = Remote(relay.Port());
  TOVDBCursor c(*remote.Database);
  c.SetTableName("faxes");
  c.Open();
  int asked = 0;
  c.AddFilter(nullptr, {}, false, false, true, true, [&](void*, TOVDBCursor& cursor, uint16_t, int32_t, const uint8_t* r) {
    ++asked;
    return Id(cursor, r) % 2 == 1;
  });
  relay.CutAt(REQUEST_SETTOBEGIN);
  c.SetToBegin();
  ASSERT_EQ(relay.Connections(), 2);
  c.ActivateFilter(0);
  EXPECT_GT(asked, 0);
  const TView v = View(c);
  ASSERT_FALSE(v.Ids.empty());
  for (int32_t id : v.Ids) EXPECT_EQ(id % 2, 1) << id;
  EXPECT_EQ(v.Count, static_cast<int32_t>(v.Ids.size()));
}

// A client that never answers the callback has each record filtered out
// once the server's connection time-out (2 s here) has passed; the request
// goes on, and the connection stays in step, also when the answer comes
// after all.
TEST_F(RemoteFilterTest, AClientThatDoesNotAnswerHasItsRecordsFilteredOut) {
  {
    TClient local = Local();
    TOVDBCursorTableDefinition d;
    d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}});
    TOVDBCursor c(*local.Database);
    c.SetTableName("pair");
    c.Exclusive = true;
    c.CreateTable(d, true, true);
    for (const char* name : {"a", "b"}) {
      std::vector<uint8_t> r(c.GetRecordSize());
      c.InitRecord(r.data());
      c.PutField(1, r.data(), false, false, name);
      c.AppendRecord(r.data());
    }
  }
  test::RawClient raw(engine_, mainPort_, Secret("encryption"));
  ASSERT_EQ(raw.Connect(44500), 0);
  ASSERT_EQ(raw.Login("Admin", Secret("admin")), 0);
  const auto ask = [&](uint16_t code, const std::function<void(TOVDBMessageWriter&)>& put) {
    return ov::test::Ask(raw, code, put);
  };
  const int32_t cursor = ov::test::RawSharedCursor(raw);
  ASSERT_EQ(ask(REQUEST_OPENCURSOR,
                [&](TOVDBMessageWriter& w) {
                  w.PutValue<int32_t>(cursor);
                  w.PutString("pair");
                  w.PutValue<uint8_t>(0);
                  w.PutValue<uint8_t>(0);
                })
                .Code(),
            0);
  TOVDBMessageReader added = ask(REQUEST_ADDCALLBACKFILTER, [&](TOVDBMessageWriter& w) {
    w.PutValue<int32_t>(cursor);
    w.PutValue<uint8_t>(1);
    w.PutValue<uint8_t>(1);
  });
  ASSERT_EQ(added.Code(), 0);
  const int32_t filter = added.GetValue<int32_t>();
  // The position prefix before the first record: RecordID bookmark.
  const auto switchFilter = [&](uint16_t code) {
    raw.Send(code, [&](TOVDBMessageWriter& w) {
      w.PutValue<int32_t>(cursor);
      const uint8_t mark[5] = {};
      w.PutBuffer(mark, 5);
      w.PutValue<uint8_t>(1);
      w.PutValue<uint8_t>(0);
      w.PutValue<int32_t>(filter);
    });
  };
  const auto started = std::chrono::steady_clock::now();
  switchFilter(REQUEST_ACTIVATEFILTER);
  int questions = 0;
  TOVDBMessageReader r;
  while (raw.Receive(r, 5000) && r.Code() == OVDB_REMOTECALLBACK) {
    EXPECT_EQ(r.GetValue<uint16_t>(), 1);
    ++questions;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_EQ(r.Code(), 0);
  EXPECT_EQ(questions, 2);
  EXPECT_GE(seconds, 3.5);
  EXPECT_GE(r.GetValue<double>(), 3.5);  // the activation's own time
  for (int i = 0; i < 2; ++i) (void)r.GetValue<int32_t>();
  EXPECT_EQ(r.GetValue<int32_t>(), 0);  // no record passed
  // An answer that comes now has no question: it gets no reply, and the
  // next reply is that of the next request. Deactivated: both records.
  raw.Send(REQUEST_CALLBACKRESPONSE, [](TOVDBMessageWriter& w) { w.PutValue<uint8_t>(1); });
  switchFilter(REQUEST_DEACTIVATEFILTER);
  TOVDBMessageReader back;
  ASSERT_TRUE(raw.Receive(back));
  ASSERT_EQ(back.Code(), 0);
  for (int i = 0; i < 2; ++i) (void)back.GetValue<int32_t>();
  EXPECT_EQ(back.GetValue<int32_t>(), 2);
}

// A tree built by hand that compares the text column Name with an integer
// reaches the server unchecked (a pre-built tree is not verified by the
// client) and is refused by its type check: 10051, no filter on either side.
TEST_F(RemoteFilterTest, ATextColumnComparedWithAnIntegerIsRefusedByTheServer) {
  TClient remote = Remote();
  TOVDBCursor c(*remote.Database);
  c.SetTableName("faxes");
  c.Open();
  auto* tree = new TOVDBExprToken();
  tree->Kind = EXPR_BINARY;
  tree->OpCode = OP_EQUAL;
  tree->Text = "=";
  tree->DataType = FIELD_BOOLEAN;
  tree->SetDataSize(2);
  tree->Left = new TOVDBExprToken();
  tree->Left->Kind = EXPR_COLUMN;
  tree->Left->Name = tree->Left->Text = "Name";
  tree->Left->DataType = FIELD_STRING;
  tree->Left->SetDataSize(11);
  tree->Right = new TOVDBExprToken();
  tree->Right->Kind = EXPR_CONSTANT;
  tree->Right->Text = "5";
  tree->Right->DataType = FIELD_INTEGER;
  tree->Right->SetDataSize(4);
  tree->Right->SetValueAs<int32_t>(5);
  tree->Right->IsNull = false;
  EXPECT_EQ(ov::test::EngineCodeOf([&] { c.AddFilter(nullptr, {}, false, false, true, false, nullptr, true, tree); }),
            OVDB_INVALIDFILTER);
  EXPECT_EQ(c.FilterCount(), 0);
  // The server holds no filter either: the next one gets its first handle.
  const int32_t handle = c.AddFilter(nullptr, "Num > 3", false, false, true, false);
  EXPECT_EQ(c.GetFilter(handle).ServerHandle, 1);
  c.ActivateFilter(0);
  EXPECT_LT(View(c).Count, c.GetTotalRecordCount());
}

}  // namespace
}  // namespace ov::dbengine
