// The table rows of the main port: a table's header and size, creating,
// deleting and renaming tables, and adding and deleting indexes, with the
// progress and data-lost questions of an index build relayed to the
// client when it asks for them.
//
// Each right is checked before anything is read past the handle, and every
// count that sizes what is read is checked before anything is made.
#include <optional>
#include <string>
#include <vector>

#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/tables/database_manager.h"
#include "dbengine/core/tables/table_manager.h"
#include "dbengine/cursor/cursor.h"
#include "dbengine/cursor/table_definition.h"
#include "dbengine/server/server_config.h"
#include "dbengine/server/server_thread.h"

namespace ov::dbengine::server {

namespace {

// Bit numbers of the rights a row needs.
constexpr uint8_t kRightCreate = 4;
constexpr uint8_t kRightDrop = 6;
constexpr uint8_t kRightRename = 7;

constexpr int kMaxColumns = 1024;

}  // namespace

void TOVDBServerThread::ProgressCallback(uint16_t percent) {
  Callback(
      CALLBACK_PROGRESS, [&] { PutValue<uint16_t>(percent); }, false, [] {});
}

// Sends the question with the current values of both flags and brings the client's two bytes back
// through the reference parameters.
void TOVDBServerThread::DataLostCallback(uint8_t cause, const std::string& text, bool& continueOn, bool& stopAsking) {
  // A client that does not answer in time is taken to say "do not continue".
  bool answerContinue = false, answerStop = stopAsking;
  Callback(
      CALLBACK_DATALOST,
      [&] {
        PutValue<uint8_t>(cause);
        PutString(text);
        PutValue<uint8_t>(continueOn ? 1 : 0);
        PutValue<uint8_t>(stopAsking ? 1 : 0);
      },
      true,
      [&] {
        answerContinue = GetValue<uint8_t>() != 0;
        answerStop = GetValue<uint8_t>() != 0;
      });
  // Copied only after Callback returns, so a throw leaves the caller's flags as they were. With no
  // answer, continueOn becomes false while stopAsking keeps the value it came with.
  continueOn = answerContinue;
  stopAsking = answerStop;
}

// Sets or clears both callbacks and leaves neither as it was, so passing false twice is how a
// request unbinds them. The functions capture nothing: the thread comes back to them as the
// context pointer, so the cursor must not keep it longer than this object lives.
void TOVDBServerThread::BindIndexCallbacks(TOVDBCursor& cursor, bool progress, bool dataLost) {
  if (progress)
    cursor.SetProgressCallback(this, [](void* thread, uint16_t percent) {
      static_cast<TOVDBServerThread*>(thread)->ProgressCallback(percent);
    });
  else
    cursor.SetProgressCallback(nullptr, {});
  if (dataLost)
    cursor.SetDataLostCallback(this, [](void* thread, TDataLossCause cause, const std::string& text, bool& continueOn,
                                        bool& stopAsking) {
      static_cast<TOVDBServerThread*>(thread)->DataLostCallback(static_cast<uint8_t>(cause), text, continueOn,
                                                                stopAsking);
    });
  else
    cursor.SetDataLostCallback(nullptr, {});
}

// Reads the first part of a definition; ReadTableLayout reads the rest. They are separate because
// the create and alter requests each put flags of their own between the two. The order of the
// reads is the message format, so moving one misreads what follows.
void TOVDBServerThread::ReadTableDefinition(TOVDBCursorTableDefinition& d) {
  d.LocaleID = GetValue<uint32_t>();
  d.UserMajorVersion = GetValue<uint16_t>();
  d.UserMinorVersion = GetValue<uint16_t>();
  d.Encrypted = GetValue<uint8_t>() != 0;
  d.Password = GetString();
  d.Description = GetString();
  d.IndexPageSize = GetValue<int32_t>();
  d.BlobBlockSize = GetValue<int32_t>();
  d.LastAutoIncValue = GetValue<int32_t>();
  // -1 leaves StopWords unset, 0 gives a list that is present but empty, and 3 reads three
  // strings; other negatives are refused. The size test multiplies in 64 bits, so a count of
  // 2000000000 gives 8000000000 instead of wrapping to a small number.
  const int32_t stopCount = GetValue<int32_t>();
  if (stopCount >= 0) {
    // Each word is at least its length block.
    if (static_cast<uint64_t>(stopCount) * 4 > request_.MaxMessageSize()) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
    d.StopWords.emplace();
    for (int32_t i = 0; i < stopCount; ++i) d.StopWords->push_back(GetString());
  } else if (stopCount != -1) {
    engine_.RaiseError(OVDB_REMOTEINVREQUEST);
  }
  d.SpaceChars = TextToCharSet(GetString());
  d.IncludeChars = TextToCharSet(GetString());
}

void TOVDBServerThread::ReadTableLayout(TOVDBCursorTableDefinition& d) {
  const uint16_t columns = GetValue<uint16_t>();
  if (columns > kMaxColumns) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
  d.Columns.resize(columns);
  // Only the descriptor part of a column travels; whatever else TOVDBFieldInfo holds keeps the
  // value resize gave it.
  for (TOVDBFieldInfo& c : d.Columns) GetExact(static_cast<TOVDBFieldDescriptor*>(&c), kFieldDescriptorSize);
  d.SecondaryIndexCount = GetValue<uint8_t>();
  // Must come before the loop, which uses the count as a subscript into Indexes.
  if (d.SecondaryIndexCount > kMaxSecondaryIndexes) engine_.RaiseError(OVDB_REMOTEINVREQUEST);
  // Runs to the count inclusive because slot 0 is sent besides the secondary indexes: a count of 2
  // reads slots 0, 1 and 2, and a count of 0 still reads slot 0. The text index follows in either
  // case.
  for (int i = 0; i <= d.SecondaryIndexCount; ++i) GetExact(&d.Indexes[static_cast<size_t>(i)], kFieldDescriptorSize);
  GetExact(&d.Indexes[kTextIndex], kFieldDescriptorSize);
}

bool TOVDBServerThread::ExecuteCursorTableRequest(uint16_t code, TOVDBServerSession* session) {
  const auto emptyReply = [this] {
    SetReplyCode(0);
    BeginReply();
    FinishReply();
  };
  // A maintenance cursor names its table, alone and writable.
  const auto nameTable = [](TOVDBCursor& cursor, const std::string& name) {
    cursor.SetTableName(name);
    cursor.Exclusive = true;
    cursor.ReadOnly = false;
  };
  switch (code) {
    case REQUEST_GETDATAHEADER: {
      TOVDBCursor& cursor = CursorByHandle(session, true);
      const std::string name = GetString();
      // The name is taken off the message either way, but a cursor that is already open keeps the
      // table it has.
      if (!cursor.IsOpen()) cursor.SetTableName(name);
      const TOVDBDataHeader header = cursor.GetDataHeader();
      SetReplyCode(0);
      BeginReply();
      PutBuffer(&header, sizeof header);
      // Only the password this session gave travels.
      PutString(cursor.GetTablePassword());
      FinishReply();
      return true;
    }
    case REQUEST_TABLESIZE: {
      TOVDBCursor& cursor = CursorByHandle(session);
      SetReplyCode(0);
      BeginReply();
      PutValue<uint64_t>(cursor.GetTableSize());
      FinishReply();
      return true;
    }
    case REQUEST_CREATETABLE: {
      TOVDBCursor& cursor = CursorByHandle(session, true);
      session->CheckDatabaseRight(cursor.Database().Manager(), kRightCreate);
      const std::string name = GetString();
      const bool temporary = GetValue<uint8_t>() != 0;
      TOVDBCursorTableDefinition d;
      ReadTableDefinition(d);
      const bool overwrite = GetValue<uint8_t>() != 0;
      ReadTableLayout(d);
      // The cursor is changed only now, when the whole definition has been read, so a malformed
      // request raises before its name or open modes are touched.
      nameTable(cursor, name);
      cursor.Temporary = temporary;
      cursor.CreateTable(d, false, overwrite);
      emptyReply();
      return true;
    }
    case REQUEST_DELETETABLE:
    case REQUEST_RENAMETABLE: {
      TOVDBCursor& cursor = CursorByHandle(session, true);
      session->CheckDatabaseRight(cursor.Database().Manager(),
                                  code == REQUEST_DELETETABLE ? kRightDrop : kRightRename);
      // A rename message holds two strings, the present name and then the new one, so this read
      // must come before the one passed to RenameTable.
      nameTable(cursor, GetString());
      if (code == REQUEST_DELETETABLE)
        cursor.DeleteTable();
      else
        cursor.RenameTable(GetString());
      emptyReply();
      return true;
    }
    case REQUEST_ADDPRIMARYINDEX:
    case REQUEST_ADDSECONDARYINDEX: {
      TOVDBCursor& cursor = CursorByHandle(session);
      session->CheckDatabaseRight(cursor.Database().Manager(), kRightCreate);
      ReadPosition(cursor);
      TOVDBIndexDescriptor d{};
      GetExact(&d, kFieldDescriptorSize);
      const bool progress = GetValue<uint8_t>() != 0;
      // The version test comes first so that the byte is read only if it was sent: a 42400 client
      // sends none, and reading one would take a byte that is not this flag.
      const bool dataLost = clientVersion_.load() >= 42500 && GetValue<uint8_t>() != 0;
      BindIndexCallbacks(cursor, progress, dataLost);
      try {
        if (code == REQUEST_ADDPRIMARYINDEX)
          cursor.AddPrimaryIndex(d, false);
        else
          cursor.AddIndex(d, false);
      } catch (...) {
        // The cursor outlives the request, so the callbacks must come off on the error path too,
        // or a later operation on it could still call into this thread. The exception then goes on
        // unchanged.
        BindIndexCallbacks(cursor, false, false);
        throw;
      }
      BindIndexCallbacks(cursor, false, false);
      ReplyCursorState(cursor);
      return true;
    }
    case REQUEST_DELETEINDEX:
    case REQUEST_DELETEALLINDEXES: {
      TOVDBCursor& cursor = CursorByHandle(session);
      session->CheckDatabaseRight(cursor.Database().Manager(), kRightDrop);
      ReadPosition(cursor);
      if (code == REQUEST_DELETEINDEX)
        cursor.DeleteIndex(GetString());
      else
        cursor.DeleteAllIndexes();
      ReplyCursorState(cursor);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace ov::dbengine::server
