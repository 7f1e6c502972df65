// The remote cursor against a scripted server: the replies are written by
// the server's own block writers over a local table (so the readers are
// checked against the writers), or crafted to be hostile (wrong block
// sizes, counts beyond what the reply holds), which must raise 15002 and
// never read or write past a buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/remote/remote_exchange.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/remote_columns.h"
#include "dbengine/expr/expr_token.h"
#include "dbengine/expr/expr_wire.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/server/server_thread.h"
#include "tests/dbengine/core/remote/scripted_peer.h"
#include "tests/dbengine/cursor/cursor_support.h"
#include "tests/support/temp_dir.h"
#include "tests/dbengine/core/engine/engine_error_code.h"

namespace ov::dbengine {
namespace {

using server::TOVDBServerThread;
using test::Bytes;
using test::PeerLink;
using test::ScriptedPeer;

using TAnswer = std::function<void(TOVDBMessageReader& request, TOVDBMessageWriter& reply)>;


class RemoteCursorReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's side: a local table "two" with Name (string 20) and Qty.
    local_ = engine_.CreateSession();
    localDb_ = local_->OpenDatabase("", tmp_.path(), false, false, false);
    server_ = std::make_unique<TOVDBCursor>(*localDb_);
    TOVDBCursorTableDefinition d;
    d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}, {"Qty", FIELD_INTEGER, 0}});
    d.Indexes[1] = ov::test::IndexOn("byName", {1}, true);
    d.SecondaryIndexCount = 1;
    d.IndexPageSize = 1024;
    server_->SetTableName("two");
    server_->Exclusive = true;
    server_->CreateTable(d, true, true);
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> r(server_->GetRecordSize());
      server_->InitRecord(r.data());
      const std::string name = "n" + std::to_string(i);
      server_->PutField(1, r.data(), false, false, name.c_str());
      server_->PutField(2, r.data(), false, false, &i);
      server_->AppendRecord(r.data());
    }
    server_->SetToBegin();
    // The answers every script gives unless a test replaces them.
    answers_[REQUEST_OPENDATADIR] = [](TOVDBMessageReader&, TOVDBMessageWriter& w) {
      w.PutValue<int32_t>(3);
      w.PutValue<uint8_t>(0);
    };
    answers_[REQUEST_CREATECURSOR] = [](TOVDBMessageReader&, TOVDBMessageWriter& w) { w.PutValue<int32_t>(9); };
    answers_[REQUEST_OPENCURSOR] = [this](TOVDBMessageReader&, TOVDBMessageWriter& w) {
      TOVDBServerThread::WriteTableDescription(w, *server_, false, 44500);
      TOVDBServerThread::WriteCursorState(w, *server_);
      w.PutValue<uint8_t>(0);
    };
  }
  void TearDown() override {
    if (client_) engine_.RemoveSession(client_);
    peer_.reset();
    server_.reset();
    local_->CloseDatabase(localDb_, false);
    engine_.RemoveSession(local_);
  }

  // Serves every request of one connection from answers_ (a code without
  // an answer gets an empty reply), then connects a remote session to it
  // and opens its database.
  TOVDBDatabaseManager& Connect() {
    peer_ = std::make_unique<ScriptedPeer>([this](PeerLink& link, int) {
      Bytes in;
      while (link.ReadMessage(in, 3000)) {
        TOVDBMessageReader request;
        if (request.Load(engine_, in.data(), in.size(), nullptr) != TOVDBMessageFault::None) return;
        TOVDBMessageWriter w;
        w.SetCode(0);
        w.Begin();
        const auto at = answers_.find(request.Code());
        if (at != answers_.end()) at->second(request, w);
        w.Finish(engine_, {});
        link.Send(Bytes(w.Data(), w.Data() + w.Size()));
      }
    });
    client_ = engine_.CreateSession();
    client_->Remote.Address = "127.0.0.1";
    client_->Remote.Port = peer_->Port();
    client_->Remote.TimeoutSeconds = 2;
    client_->SetRemote(true);
    auto* x = dynamic_cast<TOVDBRemoteExchange*>(client_->RequestFrame());
    x->SetServerVersion(kRemoteEngineVersion);
    x->OpenSocket();
    return *client_->OpenDatabase("Shared", "", false, false, false);
  }

  // The session and its peer gone, for the next Connect.
  void Disconnect() {
    engine_.RemoveSession(client_);
    client_ = nullptr;
    peer_.reset();
  }

  // A request without arguments sent under the session's request lock,
  // which the caller leaves once it has read the reply.
  TOVDBRemoteRequestFrame& SendLocked(uint16_t code) {
    TOVDBRemoteRequestFrame& f = *client_->RequestFrame();
    f.LockRequest();
    f.SetRequestCode(code);
    f.BeginRequest();
    f.FinishRequest();
    f.ExecuteRequest();
    return f;
  }

  TOVDBEngineManager engine_;
  ov::test::TempDir tmp_;
  TOVDBSessionManager* local_ = nullptr;
  TOVDBDatabaseManager* localDb_ = nullptr;
  std::unique_ptr<TOVDBCursor> server_;
  std::map<uint16_t, TAnswer> answers_;
  std::unique_ptr<ScriptedPeer> peer_;
  TOVDBSessionManager* client_ = nullptr;
};

TEST_F(RemoteCursorReplies, TheDescriptionReadsBackAsTheServersTable) {
  TOVDBDatabaseManager& db = Connect();
  TOVDBCursor c(db);
  EXPECT_EQ(c.RemoteCursorHandle(), 9);
  c.SetTableName("two");
  c.Open();
  ASSERT_EQ(c.GetFieldCount(), 2);
  EXPECT_EQ(c.GetRecordSize(), server_->GetRecordSize());
  for (int n = 1; n <= 2; ++n) {
    EXPECT_EQ(std::memcmp(static_cast<const TOVDBFieldDescriptor*>(&c.GetFieldDefinition(n)),
                          static_cast<const TOVDBFieldDescriptor*>(&server_->GetFieldDefinition(n)),
                          sizeof(TOVDBFieldDescriptor)),
              0)
        << n;
  }
  EXPECT_EQ(c.GetSecondaryIndexCount(), 1);
  EXPECT_EQ(c.GetTotalRecordCount(), 3);
  EXPECT_EQ(c.GetBookmarkSize(), server_->GetBookmarkSize());
  EXPECT_TRUE(c.BOF());
  // A key built on this side is the server's key.
  std::vector<uint8_t> record(c.GetRecordSize()), mine(kKeyBufferSize), theirs(kKeyBufferSize);
  c.InitRecord(record.data());
  c.PutField(1, record.data(), false, false, "n1");
  server_->SetIndexName("byName");
  answers_[REQUEST_SETINDEXNAME] = [this](TOVDBMessageReader&, TOVDBMessageWriter& w) {
    TOVDBServerThread::WriteCursorState(w, *server_);
  };
  c.SetIndexName("byName");
  c.BuildKey(record.data(), mine.data());
  server_->BuildKey(record.data(), theirs.data());
  EXPECT_EQ(std::memcmp(mine.data(), theirs.data(), static_cast<size_t>(c.GetBookmarkSize())), 0);
}

// Golden bytes of the two forms both sides share: the
// position prefix a request starts with, and the cursor state a reply
// carries. Each value is a block: a 4-byte little-endian length, then the
// value in its width.
TEST_F(RemoteCursorReplies, ThePositionPrefixAndTheCursorStateInBytes) {
  ASSERT_EQ(server_->GetBookmarkSize(), 5);
  // The state: record number 2, physical record number 5, 3 records, 6
  // physical, last auto-increment 7, last updated 1.5, 9 in all, bookmark
  // 0A 0B 0C 0D 0E, BOF off, EOF on.
  const std::vector<uint8_t> state = {
      0x04, 0, 0, 0, 0x02, 0, 0, 0,                          // record number
      0x04, 0, 0, 0, 0x05, 0, 0, 0,                          // physical record number
      0x04, 0, 0, 0, 0x03, 0, 0, 0,                          // record count
      0x04, 0, 0, 0, 0x06, 0, 0, 0,                          // physical record count
      0x04, 0, 0, 0, 0x07, 0, 0, 0,                          // last auto-increment value
      0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F,           // last updated, the double 1.5
      0x04, 0, 0, 0, 0x09, 0, 0, 0,                          // total record count
      0x05, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,           // bookmark
      0x01, 0, 0, 0, 0x00,                                   // BOF
      0x01, 0, 0, 0, 0x01,                                   // EOF
  };
  TOVDBRemoteCursorStateBlock s;
  s.RecordNumber = 2;
  s.PhysicalRecordNumber = 5;
  s.RecordCount = 3;
  s.PhysicalRecordCount = 6;
  s.LastAutoIncValue = 7;
  s.LastUpdated = 1.5;
  s.TotalRecordCount = 9;
  s.Bookmark = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
  s.BOF = false;
  s.EOF_ = true;
  {
    TOVDBMessageWriter w;
    w.SetCode(0);
    w.Begin();
    WriteCursorStateBlock(w, s);
    ASSERT_EQ(w.PayloadSize(), state.size());
    EXPECT_EQ(std::vector<uint8_t>(w.Data() + kMessageHeaderSize, w.Data() + kMessageHeaderSize + state.size()),
              state);
  }
  // The client reads those bytes back as the state, and its next request
  // starts with the prefix of that position.
  answers_[REQUEST_SETTOEND] = [&s](TOVDBMessageReader&, TOVDBMessageWriter& w) { WriteCursorStateBlock(w, s); };
  std::vector<uint8_t> request;
  answers_[REQUEST_GETPRIORRECORD] = [&request](TOVDBMessageReader& r, TOVDBMessageWriter& w) {
    request.assign(r.Data() + kMessageHeaderSize, r.Data() + r.End());
    w.PutValue<uint16_t>(OVDB_BOF);
  };
  TOVDBDatabaseManager& db = Connect();
  TOVDBCursor c(db);
  c.SetTableName("two");
  c.Open();
  c.SetToEnd();
  EXPECT_EQ(c.GetRecordNumber(), 2);
  EXPECT_EQ(c.GetRecordCount(), 3);
  EXPECT_EQ(c.GetTotalRecordCount(), 9);
  EXPECT_FALSE(c.BOF());
  EXPECT_TRUE(c.EOF_());
  std::vector<uint8_t> bookmark(5);
  c.GetBookmark(bookmark.data());
  EXPECT_EQ(bookmark, (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D, 0x0E}));
  c.RemoteReadSize = 3;
  std::vector<uint8_t> record(c.GetRecordSize());
  ov::test::EngineCodeOf([&] { c.GetPriorRecord(record.data()); });
  const std::vector<uint8_t> prefix = {
      0x04, 0, 0, 0, 0x09, 0, 0, 0,                          // the server's cursor handle
      0x05, 0, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,           // bookmark
      0x01, 0, 0, 0, 0x00,                                   // BOF
      0x01, 0, 0, 0, 0x01,                                   // EOF
      0x04, 0, 0, 0, 0x03, 0, 0, 0,                          // the read size
  };
  EXPECT_EQ(request, prefix);
}

// A remote append asked to be durable is followed by a forced flush and a
// flush to the device on the server; a plain one sends the append alone.
TEST_F(RemoteCursorReplies, ADurableAppendAsksTheServerToFlushItToTheDevice) {
  std::vector<uint16_t> codes;
  uint8_t force = 0;
  answers_[REQUEST_APPENDRECORD] = [&](TOVDBMessageReader&, TOVDBMessageWriter& w) {
    codes.push_back(REQUEST_APPENDRECORD);
    TOVDBServerThread::WriteCursorState(w, *server_);
  };
  answers_[REQUEST_FLUSHBUFFERS] = [&](TOVDBMessageReader& r, TOVDBMessageWriter&) {
    codes.push_back(REQUEST_FLUSHBUFFERS);
    // The handle (width, value), then the Force flag (width, value).
    force = r.Data()[kMessageHeaderSize + 12];
  };
  answers_[REQUEST_FLUSHOSBUFFERS] = [&](TOVDBMessageReader&, TOVDBMessageWriter&) {
    codes.push_back(REQUEST_FLUSHOSBUFFERS);
  };
  TOVDBDatabaseManager& db = Connect();
  TOVDBCursor c(db);
  c.SetTableName("two");
  c.Open();
  std::vector<uint8_t> r(c.GetRecordSize());
  c.InitRecord(r.data());
  c.AppendRecord(r.data());
  EXPECT_EQ(codes, std::vector<uint16_t>{REQUEST_APPENDRECORD});
  codes.clear();
  c.AppendRecord(r.data(), {.Durable = true});
  EXPECT_EQ(codes, (std::vector<uint16_t>{REQUEST_APPENDRECORD, REQUEST_FLUSHBUFFERS, REQUEST_FLUSHOSBUFFERS}));
  EXPECT_EQ(force, 1);
}

TEST_F(RemoteCursorReplies, TheIdentityAndColumnReadersTakeWhatTheWritersWrite) {
  TOVDBDatabaseManager& db = Connect();
  TOVDBCursor c(db);
  answers_[REQUEST_GETDATAHEADER] = [this](TOVDBMessageReader&, TOVDBMessageWriter& w) {
    TOVDBServerThread::WriteCursorIdentity(w, *server_);
    TOVDBServerThread::WriteColumnDefinitions(w, *server_);
  };
  TOVDBRemoteRequestFrame& f = SendLocked(REQUEST_GETDATAHEADER);
  f.CheckReply();
  c.ReadCursorDescription();
  c.ReadColumnDescriptors();
  f.UnlockRequest();
  EXPECT_EQ(c.RemoteCursorHandle(), server_->Handle());
  EXPECT_EQ(c.TableName(), "two");
  EXPECT_TRUE(c.Exclusive);
  ASSERT_EQ(c.GetFieldCount(), 2);
  EXPECT_EQ(FieldName(c.GetFieldDefinition(2)), "Qty");
  EXPECT_EQ(c.GetFieldDefinition(2).Offset, server_->GetFieldDefinition(2).Offset);
}

// Hostile replies: each raises 15002 and leaves the session usable.
TEST_F(RemoteCursorReplies, HostileRepliesRaise15002) {
  struct Case {
    const char* name;
    uint16_t code;
    TAnswer answer;
  };
  const auto description = [this](TOVDBMessageWriter& w, const std::function<void(TOVDBDataHeader&)>& change) {
    TOVDBMessageWriter full;
    full.Begin();
    TOVDBServerThread::WriteTableDescription(full, *server_, false, 44500);
    // Rewrite the data header (the third block) in place.
    std::vector<uint8_t> bytes(full.Data() + kMessageHeaderSize, full.Data() + kMessageHeaderSize + full.PayloadSize());
    TOVDBDataHeader h;
    std::memcpy(&h, bytes.data() + 14, sizeof h);
    change(h);
    std::memcpy(bytes.data() + 14, &h, sizeof h);
    // Re-emit the blocks one by one.
    for (size_t at = 0; at + 4 <= bytes.size();) {
      uint32_t n;
      std::memcpy(&n, bytes.data() + at, 4);
      w.PutBuffer(bytes.data() + at + 4, n);
      at += 4 + n;
    }
  };
  const std::vector<Case> cases = {
      {"more than 1024 columns", REQUEST_OPENCURSOR,
       [&](TOVDBMessageReader&, TOVDBMessageWriter& w) {
         description(w, [](TOVDBDataHeader& h) { h.FieldCount = 2000; });
       }},
      {"fewer column blocks than the header counts", REQUEST_OPENCURSOR,
       [&](TOVDBMessageReader&, TOVDBMessageWriter& w) {
         description(w, [](TOVDBDataHeader& h) { h.FieldCount = 40; });
       }},
      {"a bookmark of another size than the key", REQUEST_OPENCURSOR,
       [this](TOVDBMessageReader&, TOVDBMessageWriter& w) {
         TOVDBServerThread::WriteTableDescription(w, *server_, false, 44500);
         TOVDBRemoteCursorStateBlock s;
         s.Bookmark.assign(3, 0);
         WriteCursorStateBlock(w, s);
         w.PutValue<uint8_t>(0);
       }},
      {"an index number the table does not have", REQUEST_OPENCURSOR,
       [this](TOVDBMessageReader&, TOVDBMessageWriter& w) {
         TOVDBServerThread::WriteTableDescription(w, *server_, false, 44500);
         TOVDBServerThread::WriteCursorState(w, *server_);
         w.PutValue<uint8_t>(17);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    answers_[k.code] = k.answer;
    {
      TOVDBDatabaseManager& db = Connect();
      TOVDBCursor c(db);
      c.SetTableName("two");
      EXPECT_EQ(ov::test::EngineCodeOf([&] { c.Open(); }), OVDB_UNCOMPRESS);
      EXPECT_FALSE(c.IsOpen());
    }
    Disconnect();
  }
}

TEST_F(RemoteCursorReplies, AKeptReplyIsCheckedAgainstItsOwnEnd) {
  struct Case {
    const char* name;
    std::function<void(TOVDBMessageWriter&)> groups;
  };
  const auto group = [this](TOVDBMessageWriter& w, uint32_t recordBytes) {
    w.PutValue<uint16_t>(0);
    TOVDBServerThread::WriteCursorState(w, *server_);
    std::vector<uint8_t> record(recordBytes, 0);
    w.PutBuffer(record.data(), recordBytes);
  };
  const std::vector<Case> cases = {
      {"a record block shorter than the record", [&](TOVDBMessageWriter& w) { group(w, 7); }},
      {"a record block longer than the record",
       [&](TOVDBMessageWriter& w) { group(w, server_->GetRecordSize() + 8u); }},
      {"a second group cut in its state",
       [&](TOVDBMessageWriter& w) {
         group(w, server_->GetRecordSize());
         w.PutValue<uint16_t>(0);
         w.PutValue<int32_t>(1);
       }},
      {"a second group cut short",
       [&](TOVDBMessageWriter& w) {
         group(w, server_->GetRecordSize());
         w.PutValue<uint16_t>(0);
         w.PutValue<uint16_t>(0);  // where the record number's 4 bytes belong
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    answers_[REQUEST_GETNEXTRECORD] = [&k](TOVDBMessageReader&, TOVDBMessageWriter& w) { k.groups(w); };
    {
      TOVDBDatabaseManager& db = Connect();
      TOVDBCursor c(db);
      c.SetTableName("two");
      c.Open();
      c.RemoteReadSize = 2;
      std::vector<uint8_t> record(c.GetRecordSize());
      const uint16_t first = ov::test::EngineCodeOf([&] { c.GetNextRecord(record.data()); });
      const uint16_t second = first != 0 ? first : ov::test::EngineCodeOf([&] { c.GetNextRecord(record.data()); });
      EXPECT_EQ(second, OVDB_UNCOMPRESS);
    }
    Disconnect();
  }
}

TEST_F(RemoteCursorReplies, MoreThan1023ColumnDescriptorsAreRefused) {
  TOVDBDatabaseManager& db = Connect();
  TOVDBCursor c(db);
  answers_[REQUEST_GETDATAHEADER] = [](TOVDBMessageReader&, TOVDBMessageWriter& w) {
    w.PutValue<uint16_t>(1024);
  };
  TOVDBRemoteRequestFrame& f = SendLocked(REQUEST_GETDATAHEADER);
  EXPECT_EQ(ov::test::EngineCodeOf([&] { c.ReadColumnDescriptors(); }), OVDB_UNCOMPRESS);
  f.UnlockRequest();
  EXPECT_EQ(c.GetFieldCount(), 0);
}

// The columns, the index count, slots 0 and 1 and the full-text slot of a
// definition with one secondary index, as the blocks of a request.
std::vector<uint8_t> LayoutBlocks(const TOVDBCursorTableDefinition& d) {
  std::vector<uint8_t> out;
  const auto put = [&out](const void* data, uint32_t size) {
    const uint8_t* b = static_cast<const uint8_t*>(data);
    out.insert(out.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 4);
    out.insert(out.end(), b, b + size);
  };
  for (const TOVDBFieldInfo& f : d.Columns) put(static_cast<const TOVDBFieldDescriptor*>(&f), 768);
  const uint8_t count = 1;
  put(&count, 1);
  put(&d.Indexes[0], 768);
  put(&d.Indexes[1], 768);
  put(&d.Indexes[kTextIndex], 768);
  return out;
}

TEST_F(RemoteCursorReplies, ACreateTableRequestInBytes) {
  std::vector<uint8_t> request;
  answers_[REQUEST_CREATETABLE] = [&request](TOVDBMessageReader& r, TOVDBMessageWriter&) {
    request.assign(r.Data() + kMessageHeaderSize, r.Data() + r.End());
  };
  TOVDBDatabaseManager& db = Connect();
  TOVDBCursor c(db);
  c.SetTableName("ab");
  c.Exclusive = true;
  TOVDBCursorTableDefinition d;
  d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}, {"Qty", FIELD_INTEGER, 0}});
  d.Indexes[1] = ov::test::IndexOn("byName", {1}, true);
  d.SecondaryIndexCount = 1;
  d.StopWords = std::vector<std::string>{"of", "a"};
  d.UserMajorVersion = 2;
  d.Description = "d";
  d.IndexPageSize = 1021;  // rounded up to 1024 before it is sent
  c.CreateTable(d, false, false);
  const std::vector<uint8_t> settings = {
      0x04, 0, 0, 0, 0x09, 0, 0, 0,                   // the server's cursor handle
      0x02, 0, 0, 0, 'a', 'b',                        // table name
      0x01, 0, 0, 0, 0x00,                            // temporary
      0x04, 0, 0, 0, 0x00, 0, 0, 0,                   // locale
      0x02, 0, 0, 0, 0x02, 0,                         // user major version
      0x02, 0, 0, 0, 0x00, 0,                         // user minor version
      0x01, 0, 0, 0, 0x00,                            // encrypted
      0x00, 0, 0, 0,                                  // password
      0x01, 0, 0, 0, 'd',                             // description
      0x04, 0, 0, 0, 0x00, 0x04, 0, 0,                // index page size 1024
      0x04, 0, 0, 0, 0x00, 0x02, 0, 0,                // BLOB block size 512
      0x04, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF,          // last auto-increment value: not given
      0x04, 0, 0, 0, 0x02, 0, 0, 0,                   // two stop words
      0x02, 0, 0, 0, 'o', 'f', 0x01, 0, 0, 0, 'a',    //
      0x00, 0, 0, 0,                                  // space characters: the default
      0x00, 0, 0, 0,                                  // include characters: the default
      0x01, 0, 0, 0, 0x00,                            // overwrite
      0x02, 0, 0, 0, 0x02, 0,                         // column count
  };
  ASSERT_GE(request.size(), settings.size());
  EXPECT_EQ(std::vector<uint8_t>(request.begin(), request.begin() + static_cast<long>(settings.size())), settings);
  // Then the checked descriptors as 768-byte blocks: the columns, the index
  // count, slots 0 and 1 and the full-text slot.
  EXPECT_EQ(std::vector<uint8_t>(request.begin() + static_cast<long>(settings.size()), request.end()),
            LayoutBlocks(d));
  // The checks ran first: offsets assigned, the default primary index.
  const uint16_t offset = d.Columns[1].Offset;
  const int16_t primary = d.Indexes[0].KeyFields[0];
  EXPECT_EQ(offset, 25 + 21 + 1);
  EXPECT_EQ(primary, -1);
}


// The replies of the BLOB open and of the full-text parameters from a
// hostile server: sizes past the reply and counts beyond it raise 15002,
// and no BLOB buffer is left behind.
TEST_F(RemoteCursorReplies, HostileBlobAndTextParameterReplies) {
  TOVDBCursor blobs(*localDb_);
  TOVDBCursorTableDefinition d;
  d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}, {"Data", FIELD_BLOB, 0}});
  d.IndexPageSize = 1024;
  blobs.SetTableName("blobs");
  blobs.Exclusive = true;
  blobs.CreateTable(d, true, true);
  answers_[REQUEST_OPENCURSOR] = [&blobs](TOVDBMessageReader&, TOVDBMessageWriter& w) {
    TOVDBServerThread::WriteTableDescription(w, blobs, false, 44500);
    TOVDBServerThread::WriteCursorState(w, blobs);
    w.PutValue<uint8_t>(0);
  };
  const uint16_t size = blobs.GetRecordSize();
  const uint16_t at = blobs.GetFieldDefinition(2).Offset;
  const auto opened = [&](int32_t blobSize, const std::string& bytes, int32_t handle) {
    return [=](TOVDBMessageReader&, TOVDBMessageWriter& w) {
      std::vector<uint8_t> record(size, 0);
      std::memcpy(&record[at + 1u], &handle, 4);
      w.PutBuffer(record.data(), size);
      w.PutValue<int32_t>(blobSize);
      w.PutBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
    };
  };
  struct Case {
    const char* name;
    uint16_t code;
    TAnswer answer;
    int expected;
  };
  const std::vector<Case> cases = {
      {"a BLOB of ten bytes", REQUEST_OPENBLOB, opened(10, "ABCDEFGHIJ", -4), 0},
      {"a size past the reply", REQUEST_OPENBLOB, opened(0x7fffffff, "AB", -4), OVDB_UNCOMPRESS},
      {"a negative size", REQUEST_OPENBLOB, opened(-3, "", -4), OVDB_UNCOMPRESS},
      {"no handle of the server", REQUEST_OPENBLOB, opened(2, "AB", 0), OVDB_UNCOMPRESS},
      {"more stop words than the reply holds", REQUEST_TEXTINDEXPARAMS,
       [](TOVDBMessageReader&, TOVDBMessageWriter& w) {
         w.PutValue<int32_t>(0x7fffffff);
         w.PutString("a");
       },
       OVDB_UNCOMPRESS},
      {"a count below -1", REQUEST_TEXTINDEXPARAMS,
       [](TOVDBMessageReader&, TOVDBMessageWriter& w) { w.PutValue<int32_t>(-2); }, OVDB_UNCOMPRESS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    answers_[k.code] = k.answer;
    {
      TOVDBDatabaseManager& db = Connect();
      TOVDBCursor c(db);
      c.SetTableName("blobs");
      c.Open();
      std::vector<uint8_t> r(size, 0);
      if (k.code == REQUEST_OPENBLOB) {
        int32_t got = -1;
        EXPECT_EQ(ov::test::EngineCodeOf([&] { got = c.OpenBlob(2, r.data(), false, false, 2); }), k.expected);
        if (k.expected == 0) {
          EXPECT_EQ(got, 10);
          EXPECT_EQ(c.GetBlobBuffer(1).RemoteHandle, 4);
          char text[10];
          EXPECT_EQ(c.ReadBlob(2, r.data(), false, 0, 10, text), 10);
          EXPECT_EQ(std::string(text, 10), "ABCDEFGHIJ");
        } else {
          EXPECT_EQ(c.OpenBlobCount(), 0);
        }
      } else {
        EXPECT_EQ(ov::test::EngineCodeOf([&] { c.LoadTextIndexParams(); }), k.expected);
      }
    }
    Disconnect();
    answers_.erase(k.code);
  }
}

TEST_F(RemoteCursorReplies, AnAlterAndARepairRequestInBytes) {
  std::map<uint16_t, std::vector<uint8_t>> requests;
  for (uint16_t code : {REQUEST_ALTERTABLE, REQUEST_REPAIRTABLE})
    answers_[code] = [&requests, code](TOVDBMessageReader& r, TOVDBMessageWriter& w) {
      requests[code].assign(r.Data() + kMessageHeaderSize, r.Data() + r.End());
      if (code == REQUEST_REPAIRTABLE) w.PutValue<uint8_t>(1);
    };
  TOVDBDatabaseManager& db = Connect();
  TOVDBCursor c(db);
  c.SetTableName("ab");
  c.Exclusive = true;
  // A progress handler asks for progress; no data-lost handler, no question.
  c.SetProgressCallback(nullptr, [](void*, uint16_t) {});
  TOVDBCursorTableDefinition d;
  d.Columns = ov::test::Columns({{"Name", FIELD_STRING, 20}, {"Qty", FIELD_INTEGER, 0}});
  d.Indexes[1] = ov::test::IndexOn("byName", {1}, true);
  d.SecondaryIndexCount = 1;
  d.Indexes[kTextIndex] = ov::test::IndexOn("words", {1}, false);
  d.StopWords = std::vector<std::string>{};
  d.LastAutoIncValue = 7;
  d.UserMajorVersion = 2;
  d.IndexPageSize = 1024;
  c.AlterTable(d, true);
  const std::vector<uint8_t> settings = {
      0x04, 0, 0, 0, 0x09, 0, 0, 0,           // the server's cursor handle
      0x02, 0, 0, 0, 'a', 'b',                // table name
      0x04, 0, 0, 0, 0x00, 0, 0, 0,           // locale
      0x02, 0, 0, 0, 0x02, 0,                 // user major version
      0x02, 0, 0, 0, 0x00, 0,                 // user minor version
      0x01, 0, 0, 0, 0x00,                    // encrypted
      0x00, 0, 0, 0,                          // password
      0x00, 0, 0, 0,                          // description
      0x04, 0, 0, 0, 0x00, 0x04, 0, 0,        // index page size 1024
      0x04, 0, 0, 0, 0x00, 0x02, 0, 0,        // BLOB block size 512
      0x04, 0, 0, 0, 0x07, 0, 0, 0,           // last auto-increment value
      0x04, 0, 0, 0, 0x00, 0, 0, 0,           // no stop words
      0x00, 0, 0, 0,                          // space characters: the default
      0x00, 0, 0, 0,                          // include characters: the default
      0x01, 0, 0, 0, 0x01,                    // suppress backups
      0x01, 0, 0, 0, 0x01,                    // progress wanted
      0x01, 0, 0, 0, 0x00,                    // data lost not wanted
      0x02, 0, 0, 0, 0x02, 0,                 // column count
  };
  const std::vector<uint8_t>& alter = requests[REQUEST_ALTERTABLE];
  ASSERT_GE(alter.size(), settings.size());
  EXPECT_EQ(std::vector<uint8_t>(alter.begin(), alter.begin() + static_cast<long>(settings.size())), settings);
  EXPECT_EQ(std::vector<uint8_t>(alter.begin() + static_cast<long>(settings.size()), alter.end()), LayoutBlocks(d));
  // The full-text slot is the one the caller gave, checked.
  const int16_t word = d.Indexes[kTextIndex].KeyFields[0];
  EXPECT_EQ(word, 1);

  c.SetSteppedProgressCallback(nullptr, [](void*, const std::string&, uint16_t) {});
  TOVDBCursor::TRepairOptions o;
  o.VerifyOnly = true;
  o.ForceIndexRebuild = true;
  // Not on the wire.
  o.RecoverDeleted = true;
  EXPECT_EQ(c.RepairTable(o), 1);
  const std::vector<uint8_t> repair = {
      0x04, 0, 0, 0, 0x09, 0, 0, 0,  // the server's cursor handle
      0x02, 0, 0, 0, 'a', 'b',       // table name
      0x01, 0, 0, 0, 0x01,           // verify only
      0x01, 0, 0, 0, 0x00,           // set block change numbers
      0x01, 0, 0, 0, 0x01,           // stepped progress wanted
      0x01, 0, 0, 0, 0x00,           // log not wanted
      0x01, 0, 0, 0, 0x01,           // force index rebuild
  };
  EXPECT_EQ(requests[REQUEST_REPAIRTABLE], repair);
}

// A stream size beyond the reply, and a record-error question whose
// records are short: 15002, nothing made past the reply, no handler asked.
TEST_F(RemoteCursorReplies, HostileStreamRepliesRaise15002) {
  answers_[REQUEST_SAVETOSTREAM] = [](TOVDBMessageReader&, TOVDBMessageWriter& w) {
    w.PutValue<int32_t>(1 << 30);
    const uint8_t few[8] = {};
    w.PutBuffer(few, sizeof few);
  };
  answers_[REQUEST_LOADFROMSTREAM] = [](TOVDBMessageReader&, TOVDBMessageWriter& w) {
    w.SetCode(OVDB_REMOTECALLBACK);
    w.PutValue<uint16_t>(8);
    const uint8_t few[3] = {};
    w.PutBuffer(few, sizeof few);
  };
  TOVDBDatabaseManager& db = Connect();
  TOVDBCursor c(db);
  c.SetTableName("two");
  c.Open();
  EXPECT_EQ(ov::test::EngineCodeOf([&] { c.SaveToStream(0); }), OVDB_UNCOMPRESS);
  int asked = 0;
  c.SetCachedUpdateErrorCallback(nullptr, [&](void*, int32_t, uint16_t, uint8_t&, bool, uint8_t, const std::exception&,
                                              uint8_t*, uint8_t*) { ++asked; });
  const uint8_t stream[4] = {1, 2, 3, 4};
  EXPECT_EQ(ov::test::EngineCodeOf([&] { c.LoadFromStream(stream, sizeof stream, 0, 2); }), OVDB_UNCOMPRESS);
  EXPECT_EQ(asked, 0);
}

// The blocks of a payload: a 4-byte little-endian length, then the bytes.
std::vector<std::vector<uint8_t>> BlocksOf(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at + 4 <= size;) {
    uint32_t n = 0;
    std::memcpy(&n, data + at, 4);
    if (n > size - at - 4) return {};
    out.emplace_back(data + at + 4, data + at + 4 + n);
    at += 4 + n;
  }
  return out;
}

uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
std::string ShortAt(const std::vector<uint8_t>& b, size_t at) {
  return std::string(b.begin() + static_cast<long>(at) + 1, b.begin() + static_cast<long>(at) + 1 + b[at]);
}
bool ZeroFrom(const std::vector<uint8_t>& b, size_t from, size_t to) {
  return std::all_of(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to),
                     [](uint8_t x) { return x == 0; });
}

// The reply of 150 for the two-column table "two" (Name string 20, Qty
// integer, a unique index byName), block by block, as the client of
// version 44500 gets it.
TEST_F(RemoteCursorReplies, TheOpenReplyInBytes) {
  TOVDBMessageWriter w;
  w.SetCode(0);
  w.Begin();
  TOVDBMessageReader unused;
  answers_[REQUEST_OPENCURSOR](unused, w);
  const auto blocks = BlocksOf(w.Data() + kMessageHeaderSize, w.PayloadSize());
  // Read-only, no-locks, the data header, the password, two columns, the
  // index header, indexes 0, 1 and 31, the BLOB header; the state (ten
  // blocks); the active index.
  const std::vector<size_t> sizes = {1, 1, 512, 0, 768, 768, 512, 768, 768, 768, 512,
                                     4, 4, 4, 4, 4, 8, 4, 5, 1, 1, 1};
  ASSERT_EQ(blocks.size(), sizes.size());
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(blocks[i].size(), sizes[i]) << "block " << i;
  EXPECT_EQ(blocks[0], std::vector<uint8_t>{0x00});  // writable
  EXPECT_EQ(blocks[1], std::vector<uint8_t>{0x00});
  const std::vector<uint8_t>& data = blocks[2];
  EXPECT_EQ(data[8], 6);                 // version
  EXPECT_EQ(U16(data, 45), 56);          // record size: 25 + 21 + 5, to a multiple of 8
  EXPECT_EQ(U16(data, 47), 2);           // field count
  EXPECT_EQ(data[41], 3);                // live records
  EXPECT_EQ(data[172], 0);               // not encrypted
  const std::vector<uint8_t>& name = blocks[4];
  const std::vector<uint8_t>& qty = blocks[5];
  EXPECT_EQ(U16(name, 0), 1);
  EXPECT_EQ(ShortAt(name, 2), "Name");
  EXPECT_EQ(name[164], FIELD_STRING);
  EXPECT_EQ(U16(name, 166), 20);
  EXPECT_EQ(U16(name, 172), 25);
  EXPECT_EQ(U16(qty, 0), 2);
  EXPECT_EQ(ShortAt(qty, 2), "Qty");
  EXPECT_EQ(qty[164], FIELD_INTEGER);
  EXPECT_EQ(U16(qty, 169), 4);           // stored size
  EXPECT_EQ(U16(qty, 172), 47);
  // Nothing of the server's memory travels behind the stored members.
  for (const auto* column : {&name, &qty}) {
    EXPECT_TRUE(ZeroFrom(*column, 480, 485));
    EXPECT_TRUE(ZeroFrom(*column, 486, 768));
  }
  EXPECT_EQ(blocks[6][8], 6);            // index header version
  EXPECT_EQ(blocks[6][33], 1);           // one secondary index
  EXPECT_EQ(ShortAt(blocks[7], 0), "");  // the primary index
  EXPECT_EQ(ShortAt(blocks[8], 0), "byName");
  EXPECT_EQ(blocks[8][128], 1);          // unique
  EXPECT_EQ(blocks[8][130], 1);          // one key field ...
  EXPECT_EQ(U16(blocks[8], 259), 1);     // ... Name
  EXPECT_TRUE(ZeroFrom(blocks[10], 0, 512));  // no BLOB columns: no BLOB file
  // At the beginning of the primary index, before record 1; three in all.
  const std::vector<std::vector<uint8_t>> state = {
      {1, 0, 0, 0}, {1, 0, 0, 0}, {3, 0, 0, 0}, {3, 0, 0, 0}, {0, 0, 0, 0}};
  for (size_t i = 0; i < state.size(); ++i) EXPECT_EQ(blocks[11 + i], state[i]) << "state " << i;
  EXPECT_EQ(blocks[17], (std::vector<uint8_t>{3, 0, 0, 0}));
  EXPECT_EQ(blocks[18], (std::vector<uint8_t>{0x01, 0x80, 0, 0, 0x01}));  // the key of RecordID 1
  EXPECT_EQ(blocks[19], std::vector<uint8_t>{1});   // BOF
  EXPECT_EQ(blocks[20], std::vector<uint8_t>{0});   // EOF
  EXPECT_EQ(blocks[21], std::vector<uint8_t>{0});   // the active index: the primary
}

// A Locate by Qty with a partial length, as the client sends it.
TEST_F(RemoteCursorReplies, ALocateRequestInBytes) {
  std::vector<uint8_t> request;
  answers_[REQUEST_LOCATE] = [&](TOVDBMessageReader& r, TOVDBMessageWriter& w) {
    request.assign(r.Data() + kMessageHeaderSize, r.Data() + r.End());
    w.PutValue<uint8_t>(0);
    TOVDBServerThread::WriteCursorState(w, *server_);
  };
  TOVDBDatabaseManager& db = Connect();
  TOVDBCursor c(db);
  c.SetTableName("two");
  c.Open();
  std::vector<uint8_t> values(c.GetRecordSize());
  c.InitRecord(values.data());
  const int32_t qty = 7;
  c.PutField(2, values.data(), false, false, &qty);
  const uint16_t fields[] = {2};
  EXPECT_FALSE(c.Locate(1, fields, nullptr, 3, true, values.data()));
  std::vector<uint8_t> bookmark(static_cast<size_t>(c.GetBookmarkSize()));
  c.GetBookmark(bookmark.data());
  std::vector<uint8_t> expected = {
      0x04, 0, 0, 0, 0x09, 0, 0, 0,          // the server's cursor handle
      0x05, 0, 0, 0,                         // bookmark ...
  };
  ASSERT_EQ(bookmark.size(), 5u);
  expected.insert(expected.end(), bookmark.begin(), bookmark.end());
  const std::vector<uint8_t> flags = {
      0x01, 0, 0, 0, 0x01,                   // BOF
      0x01, 0, 0, 0, 0x00,                   // EOF
      0x02, 0, 0, 0, 0x01, 0x00,             // one field, in 2 bytes
      0x00, 0x01, 0, 0,                      // the field numbers: 256 bytes ...
      0x02, 0x00,                            // ... the first Qty, the rest 0
  };
  expected.insert(expected.end(), flags.begin(), flags.end());
  expected.insert(expected.end(), 254, 0);
  const uint32_t recordSize = static_cast<uint32_t>(values.size());
  expected.insert(expected.end(), reinterpret_cast<const uint8_t*>(&recordSize),
                  reinterpret_cast<const uint8_t*>(&recordSize) + 4);
  expected.insert(expected.end(), values.begin(), values.end());
  const std::vector<uint8_t> tail = {
      0x01, 0, 0, 0, 0x01,                   // case-insensitive
      0x02, 0, 0, 0, 0x03, 0x00,             // partial length
      0x01, 0, 0, 0, 0x00,                   // no record wanted
  };
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(request, expected);
}

// A computed column of a result cursor travels with its expression tree:
// the client's tree is the server's, in the old numbering for old peers;
// a broken tree block raises 15002.
TEST_F(RemoteCursorReplies, AComputedColumnTravelsWithItsTree) {
  std::vector<TOVDBFieldInfo> view;
  for (int n = 1; n <= server_->GetFieldCount(); ++n) view.push_back(server_->GetFieldDefinition(n));
  {
    TOVDBExprToken* tree = server_->ParseFilterExpression("Qty * 2 + 1");
    TOVDBFieldInfo f = ov::test::Columns({{"Twice", FIELD_INTEGER, 0}})[0];
    f.FieldNumber = 3;
    f.Calculated = true;
    f.Origin = "two.Twice";
    f.OriginDatabase = "Shared";
    f.Expression = std::shared_ptr<TOVDBExprToken>(tree, [](TOVDBExprToken* t) { FreeExprTree(t); });
    view.push_back(f);
  }
  server_->SetFieldDescriptors(view);
  const auto wire = [](const TOVDBExprToken* tree) {
    std::unique_ptr<TOVDBExprToken, void (*)(TOVDBExprToken*)> copy(CopyExprTree(tree),
                                                                    [](TOVDBExprToken* t) { FreeExprTree(t); });
    std::vector<uint8_t> block;
    WriteExprTree(copy.get(), block);
    return block;
  };
  const std::vector<uint8_t> original = wire(server_->GetFieldDefinition(3).Expression.get());
  ASSERT_FALSE(original.empty());

  struct Case {
    const char* name;
    int64_t clientVersion, serverVersion;
    std::function<void(TOVDBMessageWriter&)> spoil;  // replaces the tree's blocks
    uint16_t code;
  };
  const std::vector<Case> cases = {
      {"current peers", kRemoteEngineVersion, kRemoteEngineVersion, nullptr, 0},
      {"old peers", 40500, 40000, nullptr, 0},
      {"a negative size", kRemoteEngineVersion, kRemoteEngineVersion,
       [](TOVDBMessageWriter& w) { w.PutValue<int32_t>(-1); }, OVDB_UNCOMPRESS},
      {"a size past the block", kRemoteEngineVersion, kRemoteEngineVersion,
       [&](TOVDBMessageWriter& w) {
         w.PutValue<int32_t>(static_cast<int32_t>(original.size()) + 10);
         w.PutBuffer(original.data(), static_cast<uint32_t>(original.size()));
       },
       OVDB_UNCOMPRESS},
      {"a tree shorter than its block", kRemoteEngineVersion, kRemoteEngineVersion,
       [&](TOVDBMessageWriter& w) {
         std::vector<uint8_t> longer = original;
         longer.push_back(0);
         w.PutValue<int32_t>(static_cast<int32_t>(longer.size()));
         w.PutBuffer(longer.data(), static_cast<uint32_t>(longer.size()));
       },
       OVDB_UNCOMPRESS},
      {"a cut tree", kRemoteEngineVersion, kRemoteEngineVersion,
       [&](TOVDBMessageWriter& w) {
         w.PutValue<int32_t>(static_cast<int32_t>(original.size()) - 5);
         w.PutBuffer(original.data(), static_cast<uint32_t>(original.size()) - 5);
       },
       OVDB_UNCOMPRESS},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    answers_[REQUEST_GETDATAHEADER] = [&](TOVDBMessageReader&, TOVDBMessageWriter& w) {
      TOVDBServerThread::WriteCursorIdentity(w, *server_);
      if (!k.spoil) return TOVDBServerThread::WriteColumnDefinitions(w, *server_, k.clientVersion);
      w.PutValue<uint16_t>(3);
      for (int n = 1; n <= 3; ++n) {
        const TOVDBFieldDescriptor image = ColumnWireImage(server_->GetFieldDefinition(n));
        w.PutBuffer(&image, sizeof image);
      }
      k.spoil(w);
    };
    {
      TOVDBDatabaseManager& db = Connect();
      dynamic_cast<TOVDBRemoteExchange*>(client_->RequestFrame())->SetServerVersion(k.serverVersion);
      TOVDBCursor c(db);
      TOVDBRemoteRequestFrame& f = SendLocked(REQUEST_GETDATAHEADER);
      const uint16_t code = ov::test::EngineCodeOf([&] {
        f.CheckReply();
        c.ReadCursorDescription();
        c.ReadColumnDescriptors();
      });
      f.UnlockRequest();
      EXPECT_EQ(code, k.code);
      if (k.code == 0) {
        ASSERT_EQ(c.GetFieldCount(), 3);
        const TOVDBFieldInfo& twice = c.GetFieldDefinition(3);
        EXPECT_TRUE(twice.Calculated);
        EXPECT_FALSE(c.GetFieldDefinition(2).Calculated);
        EXPECT_EQ(twice.Origin, "two.Twice");
        EXPECT_EQ(twice.OriginDatabase, "Shared");
        ASSERT_TRUE(twice.Expression);
        EXPECT_EQ(wire(twice.Expression.get()), original);
        const auto* stored = reinterpret_cast<const uint8_t*>(static_cast<const TOVDBFieldDescriptor*>(&twice));
        EXPECT_TRUE(ZeroFrom(std::vector<uint8_t>(stored, stored + 768), 486, 768));
      }
    }
    engine_.RemoveSession(client_);
    client_ = nullptr;
    peer_.reset();
  }
  // The old numbering differs on the wire.
  TOVDBMessageWriter now, old;
  now.Begin();
  TOVDBServerThread::WriteColumnDefinitions(now, *server_, 44500);
  old.Begin();
  TOVDBServerThread::WriteColumnDefinitions(old, *server_, 40500);
  EXPECT_EQ(now.PayloadSize(), old.PayloadSize());
  EXPECT_NE(std::vector<uint8_t>(now.Data() + kMessageHeaderSize, now.Data() + kMessageHeaderSize + now.PayloadSize()),
            std::vector<uint8_t>(old.Data() + kMessageHeaderSize, old.Data() + kMessageHeaderSize + old.PayloadSize()));
}

}  // namespace
}  // namespace ov::dbengine

namespace ov::dbengine {
namespace {

// Golden bytes of a first-record block for 2 rows: the request is the
// cursor handle and the count; the reply the status, the cursor state, the
// count and the rows and their bookmarks as one block each. A reply with
// more rows than asked, or a rows block of another size, raises 15002.
TEST_F(RemoteCursorReplies, AFirstRecordBlockInBytes) {
  const uint32_t rs = server_->GetRecordSize();
  const auto bs = static_cast<uint32_t>(server_->GetBookmarkSize());
  ASSERT_EQ(bs, 5u);
  std::vector<uint8_t> rows(2 * rs), marks(2 * bs);
  int32_t n = 2;
  ASSERT_EQ(server_->ReadFirstRecordBlock(n, rows.data(), marks.data()), 0);
  ASSERT_EQ(n, 2);
  TOVDBRemoteCursorStateBlock s;
  s.RecordNumber = 2;
  s.PhysicalRecordNumber = 2;
  s.RecordCount = 3;
  s.PhysicalRecordCount = 3;
  s.LastUpdated = 1.5;
  s.TotalRecordCount = 3;
  s.Bookmark.assign(marks.begin() + bs, marks.end());
  s.BOF = s.EOF_ = false;
  const auto le = [](uint32_t v) {
    return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 24)};
  };
  std::vector<uint8_t> golden = {
      0x02, 0, 0, 0, 0x00, 0x00,                              // status 0
      0x04, 0, 0, 0, 0x02, 0, 0, 0,                           // record number
      0x04, 0, 0, 0, 0x02, 0, 0, 0,                           // physical record number
      0x04, 0, 0, 0, 0x03, 0, 0, 0,                           // record count
      0x04, 0, 0, 0, 0x03, 0, 0, 0,                           // physical record count
      0x04, 0, 0, 0, 0x00, 0, 0, 0,                           // last auto-increment value
      0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F,            // last updated
      0x04, 0, 0, 0, 0x03, 0, 0, 0,                           // total record count
      0x05, 0, 0, 0,                                          // bookmark ...
  };
  golden.insert(golden.end(), s.Bookmark.begin(), s.Bookmark.end());
  const std::vector<uint8_t> flagsAndCount = {
      0x01, 0, 0, 0, 0x00,           // BOF
      0x01, 0, 0, 0, 0x00,           // EOF
      0x04, 0, 0, 0, 0x02, 0, 0, 0,  // 2 rows
  };
  golden.insert(golden.end(), flagsAndCount.begin(), flagsAndCount.end());
  const std::vector<uint8_t> rowsLength = le(2 * rs), marksLength = le(2 * bs);
  golden.insert(golden.end(), rowsLength.begin(), rowsLength.end());
  golden.insert(golden.end(), rows.begin(), rows.end());
  golden.insert(golden.end(), marksLength.begin(), marksLength.end());
  golden.insert(golden.end(), marks.begin(), marks.end());

  std::vector<uint8_t> request, reply;
  int32_t replied = 2;
  uint32_t rowsBlock = 2 * rs;
  answers_[REQUEST_READFIRSTRECORDBLOCK] = [&](TOVDBMessageReader& r, TOVDBMessageWriter& w) {
    request.assign(r.Data() + kMessageHeaderSize, r.Data() + r.End());
    w.PutValue<uint16_t>(0);
    WriteCursorStateBlock(w, s);
    w.PutValue<int32_t>(replied);
    w.PutBuffer(rows.data(), rowsBlock);
    w.PutBuffer(marks.data(), 2 * bs);
    reply.assign(w.Data() + kMessageHeaderSize, w.Data() + kMessageHeaderSize + w.PayloadSize());
  };
  TOVDBDatabaseManager& db = Connect();
  TOVDBCursor c(db);
  c.SetTableName("two");
  c.Open();
  std::vector<uint8_t> got(3 * rs, 0xEE), gotMarks(3 * bs, 0xEE);
  int32_t count = 2;
  EXPECT_EQ(c.ReadFirstRecordBlock(count, got.data(), gotMarks.data()), 0);
  EXPECT_EQ(request, (std::vector<uint8_t>{
                         0x04, 0, 0, 0, 0x09, 0, 0, 0,  // the server's cursor handle
                         0x04, 0, 0, 0, 0x02, 0, 0, 0,  // the count
                     }));
  EXPECT_EQ(reply, golden);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 2 * rs), rows);
  EXPECT_EQ(std::vector<uint8_t>(gotMarks.begin(), gotMarks.begin() + 2 * bs), marks);
  EXPECT_EQ(got[2 * rs], 0xEE);  // past the slots asked for nothing is written
  EXPECT_EQ(c.GetRecordNumber(), 2);
  std::vector<uint8_t> at(bs);
  c.GetBookmark(at.data());
  EXPECT_EQ(at, s.Bookmark);
  // Hostile: more rows than asked, a rows block of another size.
  replied = 3;
  count = 2;
  EXPECT_EQ(ov::test::EngineCodeOf([&] { c.ReadFirstRecordBlock(count, got.data(), gotMarks.data()); }), 15002);
  replied = 2;
  rowsBlock = 2 * rs - 1;
  EXPECT_EQ(ov::test::EngineCodeOf([&] { c.ReadFirstRecordBlock(count, got.data(), gotMarks.data()); }), 15002);
}

// A 720 request in bytes, for a current server and for one before 4.11
// (a spare 0 byte before the last flag); the level of the reply is the
// filter's level afterwards. The tree block is the filter's own tree in the
// wire form.
TEST_F(RemoteCursorReplies, AnExpressionFilterRequestInBytes) {
  for (const int64_t version : {kRemoteEngineVersion, int64_t{41000}}) {
    SCOPED_TRACE(version);
    std::vector<uint8_t> request;
    answers_[REQUEST_ADDEXPRFILTER] = [&](TOVDBMessageReader& r, TOVDBMessageWriter& w) {
      request.assign(r.Data() + kMessageHeaderSize, r.Data() + r.End());
      w.PutValue<int32_t>(7);
      w.PutValue<uint8_t>(2);
    };
    TOVDBDatabaseManager& db = Connect();
    dynamic_cast<TOVDBRemoteExchange*>(client_->RequestFrame())->SetServerVersion(version);
    {
      TOVDBCursor c(db);
      c.SetTableName("two");
      c.Open();
      const int32_t handle = c.AddFilter(nullptr, "Qty > 1", false, false, true, false);
      EXPECT_EQ(c.GetFilter(handle).ServerHandle, 7);
      EXPECT_EQ(c.GetFilterOptimizeLevel(handle), 2);
      std::vector<uint8_t> tree;
      const int32_t size = WriteExprTree(c.GetFilter(handle).Expression(), tree);
      ASSERT_GT(size, 0);
      std::vector<uint8_t> expected = {0x04, 0, 0, 0, 0x09, 0, 0, 0,  // the server's cursor handle
                                       0x04, 0, 0, 0};                // the tree's size ...
      expected.insert(expected.end(), reinterpret_cast<const uint8_t*>(&size),
                      reinterpret_cast<const uint8_t*>(&size) + 4);
      expected.insert(expected.end(), reinterpret_cast<const uint8_t*>(&size),
                      reinterpret_cast<const uint8_t*>(&size) + 4);  // ... and the tree as a block
      expected.insert(expected.end(), tree.begin(), tree.end());
      const std::vector<uint8_t> flags = {
          0x01, 0, 0, 0, 0x01,  // owns the expression
          0x01, 0, 0, 0, 0x00,  // no RefineEarlier
      };
      expected.insert(expected.end(), flags.begin(), flags.end());
      if (version < 41100) expected.insert(expected.end(), {0x01, 0, 0, 0, 0x00});
      expected.insert(expected.end(), {0x01, 0, 0, 0, 0x01});  // ComputeCosts
      EXPECT_EQ(request, expected);
    }
    Disconnect();
  }
}

}  // namespace
}  // namespace ov::dbengine

namespace ov::dbengine {
namespace {

// Callback kind 1 is answered by the first callback filter of the cursor
// the question names; a handle no cursor has answers "does not pass" without
// asking any filter.
TEST_F(RemoteCursorReplies, AFilterQuestionGoesToTheCursorItNames) {
  struct Case {
    int32_t Handle;
    uint8_t Answer;
    int Asked;
  };
  for (const Case k : {Case{9, 1, 1}, Case{77, 0, 0}}) {
    SCOPED_TRACE(k.Handle);
    std::vector<uint8_t> answers;
    answers_[REQUEST_ACTIVATEFILTER] = [&](TOVDBMessageReader&, TOVDBMessageWriter& w) {
      w.SetCode(OVDB_REMOTECALLBACK);
      w.PutValue<uint16_t>(1);
      std::vector<uint8_t> record(server_->GetRecordSize(), 0);
      w.PutBuffer(record.data(), static_cast<uint32_t>(record.size()));
      w.PutValue<int32_t>(2);
      w.PutValue<int32_t>(k.Handle);
    };
    answers_[REQUEST_CALLBACKRESPONSE] = [&](TOVDBMessageReader& r, TOVDBMessageWriter& w) {
      answers.push_back(r.GetValue<uint8_t>());
      w.PutValue<double>(0.5);
      TOVDBServerThread::WriteCursorState(w, *server_);
    };
    answers_[REQUEST_ADDCALLBACKFILTER] = [](TOVDBMessageReader&, TOVDBMessageWriter& w) { w.PutValue<int32_t>(4); };
    TOVDBDatabaseManager& db = Connect();
    {
      TOVDBCursor c(db);
      c.SetTableName("two");
      c.Open();
      int asked = 0;
      int32_t value = 0;
      c.AddFilter(nullptr, {}, false, false, true, true,
                  [&](void*, TOVDBCursor& cursor, uint16_t size, int32_t n, const uint8_t*) {
                    ++asked;
                    value = n;
                    EXPECT_EQ(&cursor, &c);
                    EXPECT_EQ(size, c.GetRecordSize());
                    return true;
                  });
      c.ActivateFilter(0);
      EXPECT_EQ(answers, std::vector<uint8_t>{k.Answer});
      EXPECT_EQ(asked, k.Asked);
      EXPECT_EQ(value, k.Asked ? 2 : 0);
      EXPECT_EQ(c.FilterTime(), 0.5);
    }
    Disconnect();
  }
}

}  // namespace
}  // namespace ov::dbengine
