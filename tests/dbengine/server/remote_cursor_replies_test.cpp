// The remote cursor against a scripted server: the replies are written by
// the server's own block writers over a local table (so the readers are
// checked against the writers), or crafted to be hostile (wrong block
// sizes, counts beyond what the reply holds), which must raise 15002 and
// never read or write past a buffer.
#include <gtest/gtest.h>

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
  std::vector<uint8_t> rest;
  const auto put = [&rest](const void* data, uint32_t size) {
    const uint8_t* b = static_cast<const uint8_t*>(data);
    rest.insert(rest.end(), reinterpret_cast<const uint8_t*>(&size), reinterpret_cast<const uint8_t*>(&size) + 4);
    rest.insert(rest.end(), b, b + size);
  };
  for (const TOVDBFieldInfo& f : d.Columns) put(static_cast<const TOVDBFieldDescriptor*>(&f), 768);
  const uint8_t count = 1;
  put(&count, 1);
  put(&d.Indexes[0], 768);
  put(&d.Indexes[1], 768);
  put(&d.Indexes[kTextIndex], 768);
  EXPECT_EQ(std::vector<uint8_t>(request.begin() + static_cast<long>(settings.size()), request.end()), rest);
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

}  // namespace
}  // namespace ov::dbengine
