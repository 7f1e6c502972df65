// The remote statement against a scripted server on 127.0.0.1: the bytes
// of each request by the server's version, the replies read back, the
// server's callbacks answered during an execution, and the client's
// database following the transactions SQL starts and ends on the server.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/value_list.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/text/field_descriptor.h"
#include "dbengine/core/text/field_types.h"
#include "dbengine/expr/expr_token.h"
#include "dbengine/sql/cursor_statement_host.h"
#include "dbengine/sql/query_manager.h"
#include "dbengine/sql/statement_manager.h"
#include "tests/dbengine/core/engine/engine_error_code.h"
#include "tests/dbengine/core/remote/scripted_peer.h"
#include "tests/dbengine/core/remote/scripted_session.h"

namespace ov::dbengine {
namespace {

using test::Bytes;
using test::PeerLink;
using test::ScriptedPeer;

constexpr int32_t kDatabaseHandle = 7;
constexpr int32_t kStatementHandle = 3;

// Blocks as they travel: a 4-byte little-endian length, then the bytes.
void Block(Bytes& out, const Bytes& bytes) {
  const auto n = static_cast<uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.insert(out.end(), bytes.begin(), bytes.end());
}
Bytes LE(uint64_t value, int width) {
  Bytes b;
  for (int i = 0; i < width; ++i) b.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return b;
}

class RemoteStatement : public test::ScriptedSessionTest {
 protected:
  void TearDown() override {
    statement_.reset();
    host_.reset();
    if (database_) session_->CloseDatabase(database_, true);
    ScriptedSessionTest::TearDown();
  }
  // The session's database "Shared" as the server's handle 7.
  void OpenDatabase(uint16_t port, int64_t version) {
    OpenSession(port, 2, version);
    database_ = session_->OpenDatabase("Shared", "", false, true, false);
    database_->RemoteHandle = kDatabaseHandle;
    host_ = std::make_unique<TOVDBCursorStatementHost>(*database_);
  }
  void Create() { statement_ = std::make_unique<TOVDBStatementManager>(*host_); }
  // One request: its code and its payload's bytes.
  bool Read(PeerLink& link, uint16_t& code, Bytes& payload) {
    Bytes in;
    TOVDBMessageReader r;
    if (!link.ReadMessage(in) || r.Load(engine_, in.data(), in.size(), nullptr) != TOVDBMessageFault::None)
      return false;
    code = r.Code();
    payload.assign(r.Data() + kMessageHeaderSize, r.Data() + r.End());
    return true;
  }
  // Answers the create with the statement's handle.
  void ServeCreate(PeerLink& link, std::vector<std::pair<uint16_t, Bytes>>& seen) {
    uint16_t code = 0;
    Bytes payload;
    if (!Read(link, code, payload)) return;
    seen.emplace_back(code, payload);
    link.Send(Reply(0, [](TOVDBMessageWriter& w) { w.PutValue<int32_t>(kStatementHandle); }));
  }
  // Answers the create, then the prepare with Prepared.
  bool ServePrepare(PeerLink& link, std::vector<std::pair<uint16_t, Bytes>>& seen, const Bytes& prepared) {
    ServeCreate(link, seen);
    uint16_t code = 0;
    Bytes payload;
    if (!Read(link, code, payload)) return false;
    link.Send(prepared);
    return true;
  }
  // The prepare reply of a statement that is no SELECT.
  Bytes PreparedReply(uint8_t kind, int32_t params, const std::string& table) {
    return Reply(0, [&](TOVDBMessageWriter& w) {
      w.PutValue<uint8_t>(kind);
      w.PutValue<uint8_t>(0);
      w.PutValue<uint8_t>(0);
      w.PutValue<uint8_t>(0);
      w.PutValue<int32_t>(params);
      w.PutString(table);
    });
  }

  TOVDBDatabaseManager* database_ = nullptr;
  std::unique_ptr<TOVDBCursorStatementHost> host_;
  std::unique_ptr<TOVDBStatementManager> statement_;
  std::mutex m_;
};

TEST_F(RemoteStatement, CreatePrepareAndFreeSendTheirItemsByTheServersVersion) {
  std::vector<std::pair<uint16_t, Bytes>> seen;
  ScriptedPeer peer([&](PeerLink& link, int) {
    std::lock_guard<std::mutex> g(m_);
    ServeCreate(link, seen);
    for (int i = 0; i < 4; ++i) {
      uint16_t code = 0;
      Bytes payload;
      if (!Read(link, code, payload)) return;
      seen.emplace_back(code, payload);
      if (code == REQUEST_PREPARESTMT)
        link.Send(PreparedReply(STMT_UPDATE, 2, "items"));
      else if (code == REQUEST_SAVERESULT)
        link.Send(Reply(0));
      else  // the free, answered with an error that is swallowed
        link.Send(Reply(OVDB_REMOTEINVREQUEST));
    }
  });
  OpenDatabase(peer.Port(), kRemoteEngineVersion);
  Create();
  EXPECT_EQ(statement_->RemoteHandle, kStatementHandle);
  statement_->RequestLive = true;
  statement_->SetMaxRowCount(-1);
  statement_->Prepare("UPDATE items SET Qty = ?", 3, 5);
  EXPECT_EQ(statement_->StatementKind, STMT_UPDATE);
  EXPECT_EQ(statement_->ParamCount, 2);
  EXPECT_EQ(statement_->TableName, "items");
  // An older server gets no line and column.
  dynamic_cast<TOVDBRemoteExchange&>(*session_->RequestFrame()).SetServerVersion(40800);
  statement_->Prepare("DELETE FROM x", 1, 1);
  statement_->SaveResult("Memory", "kept", true);
  statement_->FreeStatement();
  statement_->FreeStatement();  // a second free sends nothing
  peer.Join();

  std::lock_guard<std::mutex> g(m_);
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].first, REQUEST_CREATESTMT);
  EXPECT_EQ(seen[0].second, (Bytes{4, 0, 0, 0, 7, 0, 0, 0}));
  Bytes prepare;
  Block(prepare, LE(kStatementHandle, 4));
  const std::string text = "UPDATE items SET Qty = ?";
  Block(prepare, LE(text.size() + 1, 4));
  Bytes withZero(text.begin(), text.end());
  withZero.push_back(0);
  Block(prepare, withZero);
  Block(prepare, {1});
  Block(prepare, LE(0xFFFFFFFF, 4));
  Block(prepare, LE(3, 4));
  Block(prepare, LE(5, 4));
  EXPECT_EQ(seen[1].first, REQUEST_PREPARESTMT);
  EXPECT_EQ(seen[1].second, prepare);
  // Handle, length, text, live, rows: no line and column.
  EXPECT_EQ(seen[2].second.size(), size_t{8 + 8 + 4 + 14 + 5 + 8});
  Bytes save;
  Block(save, LE(kStatementHandle, 4));
  Block(save, {'M', 'e', 'm', 'o', 'r', 'y'});
  Block(save, {'k', 'e', 'p', 't'});
  Block(save, {0});  // no progress callback installed
  EXPECT_EQ(seen[3].first, REQUEST_SAVERESULT);
  EXPECT_EQ(seen[3].second, save);
  EXPECT_EQ(seen[4].first, REQUEST_FREESTMT);
  EXPECT_EQ(seen[4].second, (Bytes{4, 0, 0, 0, 3, 0, 0, 0}));
}

// One integer and one NULL string parameter, a plan asked for, the query
// progress callback installed: the request's bytes, then the server's
// progress, log and query-progress callbacks before the final reply.
TEST_F(RemoteStatement, ExecuteSendsTheValueListAndAnswersTheCallbacks) {
  std::vector<std::pair<uint16_t, Bytes>> seen;
  ScriptedPeer peer([&](PeerLink& link, int) {
    std::lock_guard<std::mutex> g(m_);
    if (!ServePrepare(link, seen, PreparedReply(STMT_INSERT, 2, "items"))) return;
    uint16_t code = 0;
    Bytes payload;
    if (!Read(link, code, payload)) return;
    seen.emplace_back(code, payload);
    link.Send(Reply(OVDB_REMOTECALLBACK, [](TOVDBMessageWriter& w) {
      w.PutValue<uint16_t>(3);
      w.PutValue<uint16_t>(40);
      w.PutValue<uint8_t>(0);
    }));
    if (!Read(link, code, payload)) return;
    seen.emplace_back(code, payload);
    link.Send(Reply(OVDB_REMOTECALLBACK, [](TOVDBMessageWriter& w) {
      w.PutValue<uint16_t>(5);
      w.PutString("not forwarded: no log callback");
    }));
    link.Send(Reply(0, [](TOVDBMessageWriter& w) {
      w.PutValue<double>(0.25);
      w.PutValue<int32_t>(1);
      w.PutValue<int32_t>(4);
      w.PutBuffer("plan", 4);
    }));
  });
  OpenDatabase(peer.Port(), kRemoteEngineVersion);
  Create();
  statement_->Prepare("INSERT INTO items VALUES (?, ?)", 1, 1);
  std::vector<uint16_t> percents;
  statement_->SetQueryProgressCallback(&percents, [](void* r, uint16_t percent, bool& abort) {
    static_cast<std::vector<uint16_t>*>(r)->push_back(percent);
    abort = true;
  });

  // The buffer as the query component builds it: Qty = 42, Name NULL.
  TOVDBFieldDescriptor d[2] = {};
  d[0].FieldNumber = 1;
  d[0].DataType = FIELD_INTEGER;
  d[0].Size = d[0].StoredSize = 4;
  d[0].Offset = 0;
  d[1].FieldNumber = 2;
  d[1].DataType = FIELD_STRING;
  d[1].Size = d[1].StoredSize = 3;
  d[1].Offset = 5;
  const std::vector<uint8_t> buffer = {1, 42, 0, 0, 0, 0, 'x', 'y', 0};
  TOVDBCursor* result = reinterpret_cast<TOVDBCursor*>(1);
  const std::string plan = statement_->Execute(result, 2, d, 1023, buffer, {}, true);
  peer.Join();
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(plan, "plan");
  EXPECT_EQ(statement_->RowsAffected, 1);
  EXPECT_EQ(statement_->ExecutionTime, 0.25);
  EXPECT_EQ(percents, (std::vector<uint16_t>{40}));

  std::lock_guard<std::mutex> g(m_);
  ASSERT_EQ(seen.size(), 3u);
  Bytes execute;
  Block(execute, LE(kStatementHandle, 4));
  Block(execute, LE(2, 2));
  for (int i = 0; i < 2; ++i) {
    // The descriptor as it stood, but for the sender's offset, which does not travel.
    Bytes descriptor(768, 0);
    descriptor[0] = static_cast<uint8_t>(i + 1);
    descriptor[164] = i == 0 ? FIELD_INTEGER : FIELD_STRING;
    descriptor[166] = descriptor[169] = i == 0 ? 4 : 3;
    Block(execute, descriptor);
  }
  Block(execute, {1, 42, 0, 0, 0});
  Block(execute, {0, 'x', 'y', 0});
  Block(execute, {1});     // the plan
  Block(execute, {1});     // progress: a callback is installed
  Block(execute, {0});     // data lost
  Block(execute, {0});     // log
  EXPECT_EQ(seen[1].first, REQUEST_EXECUTESTMT);
  EXPECT_EQ(seen[1].second, execute);
  EXPECT_EQ(seen[2].first, REQUEST_CALLBACKRESPONSE);
  EXPECT_EQ(seen[2].second, (Bytes{1, 0, 0, 0, 1}));  // abort, as the callback left it
}

// A callback that raises is answered as a refusal, the final reply is
// read, and then its error comes: nothing is sent again.
TEST_F(RemoteStatement, ARaisingCallbackIsRefusedAndRaisedAfterTheReply) {
  std::vector<std::pair<uint16_t, Bytes>> seen;
  ScriptedPeer peer([&](PeerLink& link, int) {
    std::lock_guard<std::mutex> g(m_);
    if (!ServePrepare(link, seen, PreparedReply(STMT_ALTER_TABLE, 0, "items"))) return;
    uint16_t code = 0;
    Bytes payload;
    if (!Read(link, code, payload)) return;
    link.Send(Reply(OVDB_REMOTECALLBACK, [](TOVDBMessageWriter& w) {
      w.PutValue<uint16_t>(6);
      w.PutValue<uint8_t>(4);
      w.PutString("Qty");
      w.PutValue<uint8_t>(1);
      w.PutValue<uint8_t>(0);
    }));
    if (!Read(link, code, payload)) return;
    seen.emplace_back(code, payload);
    link.Send(Reply(0, [](TOVDBMessageWriter& w) {
      w.PutValue<double>(0);
      w.PutValue<int32_t>(0);
    }));
    // Nothing more may come.
    if (Read(link, code, payload)) seen.emplace_back(code, payload);
  });
  OpenDatabase(peer.Port(), kRemoteEngineVersion);
  Create();
  statement_->Prepare("ALTER TABLE items DROP Qty", 1, 1);
  statement_->SetDataLostCallback(nullptr, [](void*, uint8_t, const std::string&, bool&, bool&) {
    throw std::runtime_error("handler failed");
  });
  TOVDBCursor* result = nullptr;
  EXPECT_THROW(statement_->Execute(result, 0, nullptr, 1023, {}, {}, false), std::runtime_error);
  statement_->SetDataLostCallback(nullptr, nullptr);
  dynamic_cast<TOVDBRemoteExchange&>(*session_->RequestFrame()).Disconnect();
  peer.Join();
  std::lock_guard<std::mutex> g(m_);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].first, REQUEST_CALLBACKRESPONSE);
  EXPECT_EQ(seen[1].second, (Bytes{1, 0, 0, 0, 0, 1, 0, 0, 0, 0}));  // do not continue
}

// START TRANSACTION from a server of 4.06 names its tables; an older
// server's starts the whole database; COMMIT and ROLLBACK end what the
// client has, and change nothing without a transaction.
TEST_F(RemoteStatement, TransactionStatementsMoveTheClientsDatabase) {
  struct Step {
    uint8_t Kind;
    int64_t Version;
    bool InTransactionAfter;
  };
  const std::vector<Step> steps = {
      {STMT_COMMIT, kRemoteEngineVersion, false},      // none to end
      {STMT_START_TRANSACTION, kRemoteEngineVersion, true},
      {STMT_START_TRANSACTION, kRemoteEngineVersion, true},  // already in one
      {STMT_COMMIT, kRemoteEngineVersion, false},
      {STMT_START_TRANSACTION, 40500, true},
      {STMT_ROLLBACK, 40500, false},
  };
  std::vector<std::pair<uint16_t, Bytes>> seen;
  ScriptedPeer peer([&](PeerLink& link, int) {
    std::lock_guard<std::mutex> g(m_);
    for (const Step& s : steps) {
      if (!ServePrepare(link, seen, PreparedReply(s.Kind, 0, ""))) return;
      uint16_t code = 0;
      Bytes payload;
      if (!Read(link, code, payload)) return;
      link.Send(Reply(0, [&](TOVDBMessageWriter& w) {
        w.PutValue<double>(0);
        w.PutValue<int32_t>(0);
        if (s.Kind == STMT_START_TRANSACTION && s.Version >= 40600) {
          w.PutValue<int32_t>(1);
          w.PutString("items");
        }
      }));
      if (!Read(link, code, payload)) return;  // the free
      link.Send(Reply(0));
    }
  });
  OpenDatabase(peer.Port(), kRemoteEngineVersion);
  for (const Step& s : steps) {
    dynamic_cast<TOVDBRemoteExchange&>(*session_->RequestFrame()).SetServerVersion(s.Version);
    Create();
    statement_->Prepare("x", 1, 1);
    TOVDBCursor* result = nullptr;
    statement_->Execute(result, 0, nullptr, 1023, {}, {}, false);
    EXPECT_EQ(database_->InTransaction(), s.InTransactionAfter) << int(s.Kind) << " " << s.Version;
    statement_.reset();
  }
  peer.Join();
}

// Parameter buffers that do not hold what their descriptors say are
// refused before anything is sent; a value list made from the received
// form binds the same values.
TEST_F(RemoteStatement, ParameterBuffersAreCheckedAndComeBackAlike) {
  TOVDBFieldDescriptor d[2] = {};
  d[0].DataType = FIELD_INTEGER;
  d[0].Size = 4;
  d[0].Offset = 0;
  d[1].DataType = FIELD_BLOB;
  d[1].SubType = SUBTYPE_MEMO;
  d[1].Size = static_cast<uint16_t>(kExportReferenceSlotSize);
  d[1].Offset = 5;
  const std::vector<uint8_t> memo = {'a', 'b', 'c'};
  std::vector<uint8_t> buffer(5 + 1 + kExportReferenceSlotSize, 0);
  buffer[0] = 1;
  buffer[1] = 9;
  buffer[5] = 1;
  const uint32_t length = 3;
  const uint8_t* reference = memo.data();
  std::memcpy(buffer.data() + 6, &length, 4);
  std::memcpy(buffer.data() + 10, static_cast<const void*>(&reference), sizeof reference);
  const std::vector<std::span<const uint8_t>> copies = {memo};

  TOVDBValueList list;
  ParamsToValueList(2, d, buffer, copies, list);
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.BlobBytes(1), "abc");
  TOVDBBoundParams bound;
  ValueListToParams(list, bound);
  ASSERT_EQ(bound.Descriptors.size(), 2u);
  EXPECT_EQ(bound.Descriptors[1].Offset, 5);
  TOVDBValueList again;
  ParamsToValueList(2, bound.Descriptors.data(), bound.Buffer, bound.Blobs, again);
  EXPECT_EQ(again.BlobBytes(1), "abc");
  EXPECT_EQ(std::memcmp(again.Value(0), list.Value(0), 5), 0);

  struct Case {
    const char* What;
    std::function<void(TOVDBFieldDescriptor*, std::vector<uint8_t>&)> Break;
  };
  const std::vector<Case> cases = {
      {"a value past the end", [](TOVDBFieldDescriptor* x, std::vector<uint8_t>&) { x[0].Offset = 1000; }},
      {"a size past the end", [](TOVDBFieldDescriptor* x, std::vector<uint8_t>&) { x[0].Size = 60000; }},
      {"a BLOB slot too small", [](TOVDBFieldDescriptor* x, std::vector<uint8_t>&) { x[1].Size = 4; }},
      {"a BLOB length past its copy", [](TOVDBFieldDescriptor*, std::vector<uint8_t>& b) { b[6] = 4; }},
      {"a reference to no copy", [](TOVDBFieldDescriptor*, std::vector<uint8_t>& b) { b[10] ^= 1; }},
  };
  for (const Case& c : cases) {
    TOVDBFieldDescriptor broken[2] = {d[0], d[1]};
    std::vector<uint8_t> bytes = buffer;
    c.Break(broken, bytes);
    EXPECT_EQ(ov::test::EngineCodeOf([&] { ParamsToValueList(2, broken, bytes, copies, list); }), OVDB_UNCOMPRESS)
        << c.What;
  }
}

}  // namespace
}  // namespace ov::dbengine
