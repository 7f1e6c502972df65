// Engine error codes, their names and message texts, and EOVDBEngineError.
//
// Every failure the engine reports is an engine error: a 16-bit code raised
// with a context of names and numbers that its message is built from. The
// engine manager records the context and raises (engine_manager.h); this
// unit holds the code table, turns a code and a context into the message
// (cut to 254 characters) and defines the exception that carries both.
// A code the table does not list still raises: its text is "An unknown error
// occurred" and its name is empty.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

namespace ov::dbengine {

enum : uint16_t {
  OVDB_NONE = 0,
  OVDB_BOF = 8705,
  OVDB_EOF = 8706,
  OVDB_KEYORRECDELETED = 8708,
  OVDB_NOCURRREC = 8709,
  OVDB_RECNOTFOUND = 8710,
  OVDB_ENDOFBLOB = 8711,
  OVDB_HEADERCORRUPT = 8961,
  OVDB_FILECORRUPT = 8962,
  OVDB_MEMOCORRUPT = 8963,
  OVDB_INDEXCORRUPT = 8965,
  OVDB_READERR = 9217,
  OVDB_WRITEERR = 9218,
  OVDB_RECTOOBIG = 9477,
  OVDB_TABLEFULL = 9479,
  OVDB_DATABASEFULL = 9480,
  OVDB_INTERNALLIMIT = 9482,
  OVDB_INDEXLIMIT = 9487,
  OVDB_FLDLIMIT = 9492,
  OVDB_OPENBLOBLIMIT = 9494,
  OVDB_BLOBLIMIT = 9498,
  OVDB_KEYVIOL = 9729,
  OVDB_MINVALERR = 9730,
  OVDB_MAXVALERR = 9731,
  OVDB_REQDERR = 9732,
  OVDB_OUTOFRANGE = 9985,
  OVDB_PRIMARYKEYREDEFINE = 9993,
  OVDB_INVALIDBLOBOFFSET = 9998,
  OVDB_INVALIDFLDTYPE = 10000,
  OVDB_INVALIDVCHKSTRUCT = 10006,
  OVDB_INDEXNAMEREQUIRED = 10010,
  OVDB_INVALIDPASSWORD = 10015,
  OVDB_INVALIDINDEXNAME = 10022,
  OVDB_INVALIDIDXDESC = 10023,
  OVDB_INVALIDKEY = 10026,
  OVDB_INDEXEXISTS = 10027,
  OVDB_INVALIDBLOBLEN = 10029,
  OVDB_INVALIDBLOBHANDLE = 10030,
  OVDB_TABLEOPEN = 10031,
  OVDB_INVALIDFIELDNAME = 10038,
  OVDB_NOSUCHFILTER = 10050,
  OVDB_INVALIDFILTER = 10051,
  OVDB_LOCKREADLOCK = 10221,
  OVDB_LOCKREADUNLOCK = 10222,
  OVDB_LOCKWRITELOCK = 10223,
  OVDB_LOCKWRITEUNLOCK = 10224,
  OVDB_READLOCK = 10225,
  OVDB_READUNLOCK = 10226,
  OVDB_WRITELOCK = 10227,
  OVDB_WRITEUNLOCK = 10228,
  OVDB_TRANSLOCK = 10229,
  OVDB_TRANSUNLOCK = 10230,
  OVDB_LOCKED = 10241,
  OVDB_UNLOCKFAILED = 10242,
  OVDB_NEEDEXCLACCESS = 10253,
  OVDB_RECLOCKFAILED = 10258,
  OVDB_NOTSUFFTABLERIGHTS = 10498,
  OVDB_NOTABLOB = 10753,
  OVDB_OSENOENT = 11010,
  OVDB_OSEMFILE = 11012,
  OVDB_OSEACCES = 11013,
  OVDB_OSEBADF = 11014,
  OVDB_OSENOMEM = 11016,
  OVDB_OSENODEV = 11023,
  OVDB_OSENOTSAM = 11025,
  OVDB_OSUNKNOWN = 11047,
  OVDB_REMOTECOMMLOST = 11276,
  OVDB_REMOTEENCRYPTREQ = 11277,
  OVDB_REMOTEUNKNOWN = 11279,
  OVDB_REMOTECONNECT = 11280,
  OVDB_REMOTENOLOGIN = 11281,
  OVDB_REMOTEMAXCONNECT = 11282,
  OVDB_REMOTEADDRESSBLOCK = 11283,
  OVDB_REMOTECALLBACK = 11284,
  OVDB_REMOTECALLBACKERR = 11285,
  OVDB_REMOTEVERSION = 11286,
  OVDB_REMOTEINVLOGIN = 11287,
  OVDB_REMOTENOTAUTH = 11288,
  OVDB_REMOTENOTADMIN = 11289,
  OVDB_REMOTEINVUSER = 11290,
  OVDB_REMOTENOUSER = 11291,
  OVDB_REMOTEDUPUSER = 11292,
  OVDB_REMOTEINVDB = 11293,
  OVDB_REMOTENODB = 11294,
  OVDB_REMOTEDUPDB = 11295,
  OVDB_REMOTEINVDBUSER = 11296,
  OVDB_REMOTENODBUSER = 11297,
  OVDB_REMOTEDUPDBUSER = 11298,
  OVDB_REMOTEINVREQUEST = 11308,
  OVDB_IMPORTERROR = 11309,
  OVDB_EXPORTERROR = 11310,
  OVDB_LOADSTREAMERROR = 11312,
  OVDB_SAVESTREAMERROR = 11313,
  OVDB_TRIGGERERROR = 11314,
  OVDB_TRANSTRIGGERERROR = 11315,
  OVDB_SQLTRIGGERERROR = 11316,
  OVDB_SQLPARSE = 11949,
  OVDB_SQLEXEC = 11950,
  OVDB_OLDVERSION = 12035,
  OVDB_BADSIGNATURE = 12036,
  OVDB_SEARCHCOLREQD = 12292,
  OVDB_TABLEEXISTS = 13060,
  OVDB_COMPRESS = 15001,
  OVDB_UNCOMPRESS = 15002,
  OVDB_CANNOTLOADLDDRV = 15878,
};

// The context of the error being raised. Letters in the comments are those
// of the message table.
struct TOVDBErrorContext {
  uint16_t Code = 0;
  uint32_t OSError = 0;        // O: the engine code of the last operating-system error
  uint32_t OSErrorNumber = 0;  // the operating system's own number behind OSError
  uint32_t SocketError = 0;    // the last socket error number
  std::string RemoteAddress;   // R
  std::string UserName;        // U
  std::string DatabaseName;    // D
  std::string TableName;       // T
  std::string FieldName;       // F
  std::string IndexName;       // I
  std::string Message;         // M
  std::string ProcedureName;   // P
  std::string EventName;       // E
  uint32_t Line = 0;           // L
  uint32_t Column = 0;         // C
  uint32_t SessionID = 0;      // S
};

// The constant name of a code, "" for a code without one.
std::string EngineErrorName(uint16_t code);
// The message of a code filled from the context, at most 254 characters.
// Message 11047 shows the operating system's own error number.
std::string EngineErrorText(uint16_t code, const TOVDBErrorContext& context);

// The exception of every engine error; what() is "OVDB Engine Error # %u %s"
// with the code and its message text.
class EOVDBEngineError : public std::runtime_error {
 public:
  explicit EOVDBEngineError(const TOVDBErrorContext& context);

  uint16_t Code() const { return context_.Code; }
  const std::string& ErrorText() const { return text_; }
  // The names and numbers copied from the context (the session ID is not).
  const TOVDBErrorContext& Context() const { return context_; }

  // The readers the components' callers use: the same values by the names
  // their messages give them.
  uint16_t ErrorCode() const { return context_.Code; }
  std::string Message() const { return what(); }
  int32_t OSErrorCode() const { return static_cast<int32_t>(context_.OSError); }
  int32_t SocketErrorCode() const { return static_cast<int32_t>(context_.SocketError); }
  const std::string& RemoteName() const { return context_.RemoteAddress; }
  const std::string& UserName() const { return context_.UserName; }
  const std::string& DatabaseName() const { return context_.DatabaseName; }
  const std::string& TableName() const { return context_.TableName; }
  const std::string& FieldName() const { return context_.FieldName; }
  const std::string& IndexName() const { return context_.IndexName; }
  // A handler's message, the SQL parser's or executor's text.
  const std::string& Details() const { return context_.Message; }
  const std::string& ProcedureName() const { return context_.ProcedureName; }
  const std::string& EventName() const { return context_.EventName; }
  int32_t Line() const { return static_cast<int32_t>(context_.Line); }
  int32_t Column() const { return static_cast<int32_t>(context_.Column); }

 private:
  TOVDBErrorContext context_;
  std::string text_;
};

// The code of an EOVDBEngineError, 11047 for any other exception.
uint16_t ErrorCodeOf(const std::exception& e);

// The engine code of an errno value: no such file or folder 11010; too many
// open files 11012; access denied, sharing conflict or already existing
// 11013; bad handle 11014; no memory 11016; no such device 11023; another
// device 11025; anything else 11047.
uint16_t OsErrorToEngineError(int errnoValue);

}  // namespace ov::dbengine
