/*
 * Turns a 16-bit engine code and a context of names and numbers into a message, packs both into an
 * exception, and maps errno values to engine codes. Name and message lookups go through one sorted
 * constant table, searched by Find. Each row pairs a printf-like text with letters that say which
 * context item fills each placeholder; EngineErrorText walks both together and asks Item for the
 * values. The exception's constructor uses the same expansion for what() and for its stored text.
 * No state changes between calls.
 */
#include "dbengine/core/engine/engine_errors.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

namespace ov::dbengine {
namespace {

// One row of the message table. The letters must match the %s and %u placeholders one for one, in
// reading order: the text of 9729 names the index and then the table, so its letters are "IT", and
// "TI" would swap the two names in the message. A new row has to go in at its sorted place,
// because lookups use a binary search.
struct ErrorEntry {
  uint16_t code;
  const char* name;     // "" when the code has no constant name
  // A null text suits a code that is listed for its name alone: 11284 has the name
  // OVDB_REMOTECALLBACK but yields the general text.
  const char* text;     // nullptr: "An unknown error occurred"
  const char* letters;  // the context items of the placeholders, in order
};

// Ordered by code.
constexpr ErrorEntry kErrors[] = {
    {0, "OVDB_NONE", nullptr, ""},
    {8705, "OVDB_BOF", "Beginning of table '%s' unexpectedly encountered", "T"},
    {8706, "OVDB_EOF", "End of table '%s' unexpectedly encountered", "T"},
    {8708, "OVDB_KEYORRECDELETED", "Record has been changed or deleted by another user, session, or table cursor in the table '%s'", "T"},
    {8709, "OVDB_NOCURRREC", "No current record in the table '%s'", "T"},
    {8710, "OVDB_RECNOTFOUND", "Record not found in the table '%s'", "T"},
    {8711, "OVDB_ENDOFBLOB", "End of BLOB field in the table '%s' reached prematurely", "T"},
    {8961, "OVDB_HEADERCORRUPT", "Header information corrupt in the table '%s'", "T"},
    {8962, "OVDB_FILECORRUPT", "Data record buffers corrupt in the table '%s'", "T"},
    {8963, "OVDB_MEMOCORRUPT", "BLOB block buffers corrupt in the table '%s'", "T"},
    {8965, "OVDB_INDEXCORRUPT", "Index page buffers corrupt in the table '%s'", "T"},
    {9217, "OVDB_READERR", "Error reading from the table or backup file '%s'", "T"},
    {9218, "OVDB_WRITEERR", "Error writing to the table or backup file '%s'", "T"},
    {9477, "OVDB_RECTOOBIG", "Maximum record size exceeded in the table '%s'", "T"},
    {9479, "OVDB_TABLEFULL", "The table '%s' is full and cannot contain any more data", "T"},
    {9480, "OVDB_DATABASEFULL", "The database '%s' is full and cannot contain any more tables", "D"},
    {9482, "OVDB_INTERNALLIMIT", "Too many filters defined for the table '%s'", "T"},
    {9487, "OVDB_INDEXLIMIT", "Maximum or minimum limits on the index page size, the number of indexes, or the number of fields in an index exceeded in the table '%s'", "T"},
    {9492, "OVDB_FLDLIMIT", "Maximum or minimum limits on number of fields exceeded in the table '%s'", "T"},
    {9494, "OVDB_OPENBLOBLIMIT", "Too many BLOBs opened in the table '%s'", "T"},
    {9498, "OVDB_BLOBLIMIT", "Too many BLOB fields or invalid BLOB block size specified for the table '%s'", "T"},
    {9729, "OVDB_KEYVIOL", "Duplicate key found in the index '%s' of the table '%s'", "IT"},
    {9730, "OVDB_MINVALERR", "The value for the field '%s' in the table '%s' is below the minimum allowable value", "FT"},
    {9731, "OVDB_MAXVALERR", "The value for the field '%s' in the table '%s' is above the maximum allowable value", "FT"},
    {9732, "OVDB_REQDERR", "A value must be provided for the field '%s' in the table '%s'", "FT"},
    {9985, "OVDB_OUTOFRANGE", "Invalid field number or name '%s' specified for the table '%s'", "FT"},
    {9993, "OVDB_PRIMARYKEYREDEFINE", "A primary index is already defined for the table '%s' and cannot be added again", "T"},
    {9998, "OVDB_INVALIDBLOBOFFSET", "Invalid BLOB offset into the table '%s' specified", "T"},
    {10000, "OVDB_INVALIDFLDTYPE", "Invalid field definition specified for the field '%s' in the table '%s'", "FT"},
    {10006, "OVDB_INVALIDVCHKSTRUCT", "Invalid default expression or min/max constraint specified for the field '%s' in the table '%s'", "FT"},
    {10010, "OVDB_INDEXNAMEREQUIRED", "The secondary index name is missing or not specified for the table '%s'", "T"},
    {10015, "OVDB_INVALIDPASSWORD", "Password provided for the table '%s' is invalid", "T"},
    {10022, "OVDB_INVALIDINDEXNAME", "Invalid secondary index name '%s' specified for the table '%s'", "IT"},
    {10023, "OVDB_INVALIDIDXDESC", "Invalid field number '%s' specified in the index '%s' for the table '%s'", "FIT"},
    {10026, "OVDB_INVALIDKEY", "Invalid key size specified in the index '%s' for the table '%s'", "IT"},
    {10027, "OVDB_INDEXEXISTS", "The secondary index '%s' already exists for the table '%s'", "IT"},
    {10029, "OVDB_INVALIDBLOBLEN", "Invalid BLOB length in the table '%s'", "T"},
    {10030, "OVDB_INVALIDBLOBHANDLE", "Invalid BLOB handle for the table '%s' specified", "T"},
    {10031, "OVDB_TABLEOPEN", "The table '%s' is already in use", "T"},
    {10038, "OVDB_INVALIDFIELDNAME", "Invalid or duplicate field name '%s' specified for the table '%s'", "FT"},
    {10050, "OVDB_NOSUCHFILTER", "Invalid filter handle specified for the table '%s'", "T"},
    {10051, "OVDB_INVALIDFILTER", "Filter error for the table '%s' - %s at line %u, column %u", "TMLC"},
    {10221, "OVDB_LOCKREADLOCK", "Cannot read lock the lock file for the database '%s'", "D"},
    {10222, "OVDB_LOCKREADUNLOCK", "Cannot read unlock the lock file for the database '%s'", "D"},
    {10223, "OVDB_LOCKWRITELOCK", "Cannot write lock the lock file for the database '%s'", "D"},
    {10224, "OVDB_LOCKWRITEUNLOCK", "Cannot write unlock the lock file for the database '%s'", "D"},
    {10225, "OVDB_READLOCK", "Cannot read lock the table '%s'", "T"},
    {10226, "OVDB_READUNLOCK", "Cannot read unlock the table '%s'", "T"},
    {10227, "OVDB_WRITELOCK", "Cannot write lock the table '%s'", "T"},
    {10228, "OVDB_WRITEUNLOCK", "Cannot write unlock the table '%s'", "T"},
    {10229, "OVDB_TRANSLOCK", "Transaction cannot lock the database '%s'", "D"},
    {10230, "OVDB_TRANSUNLOCK", "Transaction cannot unlock the database '%s'", "D"},
    {10241, "OVDB_LOCKED", "Cannot lock the table '%s'", "T"},
    {10242, "OVDB_UNLOCKFAILED", "Cannot unlock the table or record in the table '%s'", "T"},
    {10243, "", "Cannot lock the session (ID: %u)", "S"},
    {10253, "OVDB_NEEDEXCLACCESS", "The table '%s' must be opened exclusively", "T"},
    {10258, "OVDB_RECLOCKFAILED", "Cannot lock record in the table '%s'", "T"},
    {10498, "OVDB_NOTSUFFTABLERIGHTS", "Insufficient rights to the table '%s', a password is required", "T"},
    {10753, "OVDB_NOTABLOB", "Invalid BLOB field '%s' specified for the table '%s'", "FT"},
    {11010, "OVDB_OSENOENT", "Table or backup file '%s' does not exist", "T"},
    {11012, "OVDB_OSEMFILE", "Too many operating system files open while attempting to open the table '%s'", "T"},
    {11013, "OVDB_OSEACCES", "Access denied to table or backup file '%s'", "T"},
    {11014, "OVDB_OSEBADF", "Invalid operating system file handle for the table '%s'", "T"},
    {11016, "OVDB_OSENOMEM", "There is insufficient operating system memory available for the current operation", ""},
    {11023, "OVDB_OSENODEV", "Access denied to logical operating system device for the table '%s'", "T"},
    {11025, "OVDB_OSENOTSAM", "The table or backup file '%s' has been moved", "T"},
    {11047, "OVDB_OSUNKNOWN", "An unknown operating system error %u occurred with the table or backup file '%s'", "OT"},
    {11276, "OVDB_REMOTECOMMLOST", "The connection to the database server at '%s' has been lost", "R"},
    {11277, "OVDB_REMOTEENCRYPTREQ", "The database server at '%s' requires an encrypted connection", "R"},
    {11279, "OVDB_REMOTEUNKNOWN", "An unknown error ('%s') occurred with the connection to the database server at '%s', please check the server log", "MR"},
    {11280, "OVDB_REMOTECONNECT", "A connection to the database server at '%s' cannot be established", "R"},
    {11281, "OVDB_REMOTENOLOGIN", "A connection to the database server at '%s' cannot be established, the server is not accepting new logins", "R"},
    {11282, "OVDB_REMOTEMAXCONNECT", "A connection to the database server at '%s' cannot be established, the maximum number of server or user connections has been reached", "R"},
    {11283, "OVDB_REMOTEADDRESSBLOCK", "A connection to the database server at '%s' cannot be established, the client address is blocked", "R"},
    {11284, "OVDB_REMOTECALLBACK", nullptr, ""},
    {11285, "OVDB_REMOTECALLBACKERR", "A server callback error occurred for the database server at '%s'", "R"},
    {11286, "OVDB_REMOTEVERSION", "A call to the database server at '%s' failed, the client engine version does not match the server", "R"},
    {11287, "OVDB_REMOTEINVLOGIN", "A connection to the database server at '%s' cannot be established, the login information provided is invalid", "R"},
    {11288, "OVDB_REMOTENOTAUTH", "The user '%s' is not authorized to perform this operation with the database '%s' on the database server at '%s'", "UDR"},
    {11289, "OVDB_REMOTENOTADMIN", "The user '%s' is not authorized to perform administration functions on the database server at '%s'", "UR"},
    {11290, "OVDB_REMOTEINVUSER", "The user name is either invalid or blank", ""},
    {11291, "OVDB_REMOTENOUSER", "The user '%s' does not exist on the database server at '%s'", "UR"},
    {11292, "OVDB_REMOTEDUPUSER", "The user '%s' already exists on the database server at '%s'", "UR"},
    {11293, "OVDB_REMOTEINVDB", "The database name or directory is either invalid or blank", ""},
    {11294, "OVDB_REMOTENODB", "The database '%s' does not exist on the database server at '%s'", "DR"},
    {11295, "OVDB_REMOTEDUPDB", "The database '%s' already exists on the database server at '%s'", "DR"},
    {11296, "OVDB_REMOTEINVDBUSER", "The database user name is either invalid or blank", ""},
    {11297, "OVDB_REMOTENODBUSER", "The database user '%s' does not exist for the database '%s' on the database server at '%s'", "UDR"},
    {11298, "OVDB_REMOTEDUPDBUSER", "The database user '%s' already exists for the database '%s' on the database server at '%s'", "UDR"},
    {11299, "", "The procedure name is either invalid or blank", ""},
    {11300, "", "The procedure '%s' does not exist on the database server at '%s'", "PR"},
    {11301, "", "The procedure '%s' already exists on the database server at '%s'", "PR"},
    {11302, "", "The procedure user name is either invalid or blank", ""},
    {11303, "", "The procedure user '%s' does not exist for the database '%s' on the database server at '%s'", "UPR"},
    {11304, "", "The procedure user '%s' already exists for the database '%s' on the database server at '%s'", "UPR"},
    {11305, "", "The event name is either invalid or blank", ""},
    {11306, "", "The event '%s' does not exist on the database server at '%s'", "ER"},
    {11307, "", "The event '%s' already exists on the database server at '%s'", "ER"},
    {11308, "OVDB_REMOTEINVREQUEST", "An invalid or unknown request was made to the database server at '%s'", "R"},
    {11309, "OVDB_IMPORTERROR", "An error occurred during the import into the table '%s' - %s", "TM"},
    {11310, "OVDB_EXPORTERROR", "An error occurred during the export from the table '%s' - %s", "TM"},
    {11312, "OVDB_LOADSTREAMERROR", "An error occurred during the loading of a stream into the table '%s' - %s", "TM"},
    {11313, "OVDB_SAVESTREAMERROR", "An error occurred during the saving of the table '%s' to a stream - %s", "TM"},
    {11314, "OVDB_TRIGGERERROR", "An error occurred during a trigger on the table '%s' - %s", "TM"},
    {11315, "", "An error occurred during a transaction trigger on the database '%s' - %s", "DM"},
    {11949, "OVDB_SQLPARSE", "SQL parsing error - %s at line %u, column %u", "MLC"},
    {11950, "OVDB_SQLEXEC", "SQL execution error - %s", "M"},
    {12035, "OVDB_OLDVERSION", "The table '%s' is not the correct version", "T"},
    {12036, "OVDB_BADSIGNATURE", "The table or backup file '%s' is not valid", "T"},
    {12292, "OVDB_SEARCHCOLREQD", "Invalid field '%s' specified for the index '%s' in the table '%s'", "FIT"},
    {13060, "OVDB_TABLEEXISTS", "The table '%s' already exists", "T"},
    {15001, "OVDB_COMPRESS", "Error compressing data", ""},
    {15002, "OVDB_UNCOMPRESS", "Error uncompressing data", ""},
    {15878, "OVDB_CANNOTLOADLDDRV", "The locale support for the table '%s' is not available or installed", "T"},
};

// Counted on the finished text, after the placeholders are filled, so long names and handler
// messages use up the same allowance as the fixed wording.
constexpr size_t kMaxTextLength = 254;
// Serves codes without a row as well as the rows whose text is null, 0 and 11284.
constexpr const char* kUnknownText = "An unknown error occurred";

// Returns a pointer into the constant table, which stays valid for the whole run, or null for a
// code without a row; callers have to test for null.
const ErrorEntry* Find(uint16_t code) {
  // Finds the first row whose code is not below the one sought, which need not be an equal one:
  // 8707 lands on the row of 8708, and 20000 gives the end of the table.
  auto it = std::lower_bound(std::begin(kErrors), std::end(kErrors), code,
                             [](const ErrorEntry& e, uint16_t c) { return e.code < c; });
  // The end test has to come first, since there is no row to read there. The comparison then turns
  // a near miss such as 8707 into null.
  return it != std::end(kErrors) && it->code == code ? it : nullptr;
}

// Gives the text that replaces one placeholder. Names are used as they stand, so an error raised
// without a table name shows a pair of empty quotes; numbers are written in decimal. A new letter
// in the table needs a case here.
std::string Item(char letter, const TOVDBErrorContext& c) {
  switch (letter) {
    case 'R': return c.RemoteAddress;
    case 'U': return c.UserName;
    case 'D': return c.DatabaseName;
    case 'T': return c.TableName;
    case 'F': return c.FieldName;
    case 'I': return c.IndexName;
    case 'M': return c.Message;
    case 'P': return c.ProcedureName;
    case 'E': return c.EventName;
    // Shows the operating system's number, not the engine code in OSError: with OSErrorNumber 5,
    // message 11047 begins "An unknown operating system error 5 occurred".
    case 'O': return std::to_string(c.OSErrorNumber);
    case 'L': return std::to_string(c.Line);
    case 'C': return std::to_string(c.Column);
    case 'S': return std::to_string(c.SessionID);
    // A letter without a case fills its placeholder with nothing, so a mistyped letter in the
    // table shows up only as a gap in the message.
    default: return {};
  }
}

}  // namespace

// An unlisted code and a row without a constant name both give an empty string. An empty name
// therefore does not mean that there is no message: 10243 has a text but no name.
std::string EngineErrorName(uint16_t code) {
  const ErrorEntry* e = Find(code);
  return e ? e->name : "";
}

// Expands a row's text in one pass. For 9729 with index "ByName" and table "orders", the letters
// "IT" give "Duplicate key found in the index 'ByName' of the table 'orders'". The code argument
// alone picks the row; the Code inside the context is not looked at.
std::string EngineErrorText(uint16_t code, const TOVDBErrorContext& context) {
  const ErrorEntry* e = Find(code);
  std::string out;
  if (!e || !e->text) {
    out = kUnknownText;
  } else {
    // Moves on only when a placeholder is filled, independently of the position in the text.
    const char* letter = e->letters;
    for (const char* p = e->text; *p; ++p) {
      // Both placeholder forms are handled alike, because Item already returns numbers as text.
      // Looking at p[1] stays within the string: after a final % it reads the terminating zero.
      // Once the letters run out, a further placeholder is copied as it stands.
      if (p[0] == '%' && (p[1] == 's' || p[1] == 'u') && *letter) {
        // The value goes straight to the output and is not scanned itself, so a table name
        // containing %s appears literally and uses up no letter.
        out += Item(*letter++, context);
        // Steps from the % to its s or u, and the loop's own increment then moves past it;
        // otherwise that character would be printed after the value.
        ++p;
      } else {
        out += *p;
      }
    }
  }
  // Only the tail is lost. In 11309 the handler's message comes last, so a long one is cut at its
  // end while a short table name before it stays whole.
  if (out.size() > kMaxTextLength) out.resize(kMaxTextLength);
  return out;
}

// The base class's text and text_ are both built from the parameter before the body runs. The cut
// to 254 characters covers the message part only, so what() can be longer by its prefix: "OVDB
// Engine Error # 8705 " adds 25 characters, for 279 at most with that code.
EOVDBEngineError::EOVDBEngineError(const TOVDBErrorContext& context)
    : std::runtime_error("OVDB Engine Error # " + std::to_string(context.Code) + " " +
                         EngineErrorText(context.Code, context)),
      context_(context),
      text_(EngineErrorText(context.Code, context)) {
  // Cleared last, when the texts are already made, so message 10243 still shows the session ID
  // although Context() reports 0.
  context_.SessionID = 0;
}

uint16_t ErrorCodeOf(const std::exception& e) {
  // The pointer form of dynamic_cast gives null for another type instead of throwing, so other
  // exceptions fall through to the next line. A class derived from EOVDBEngineError is recognised
  // too.
  if (const auto* engine = dynamic_cast<const EOVDBEngineError*>(&e)) return engine->Code();
  // The general fallback, so 11047 from here does not prove that a system call failed:
  // std::bad_alloc gives it as well.
  return OVDB_OSUNKNOWN;
}

// Several errno values share one engine code, so the original cannot be worked out from the
// result; the error context carries it separately in OSErrorNumber.
uint16_t OsErrorToEngineError(int errnoValue) {
  switch (errnoValue) {
    // ENOTDIR means that a part of the path in front of the name is not a directory, so the file
    // cannot exist there either.
    case ENOENT: case ENOTDIR:
      return OVDB_OSENOENT;
    // The first is the limit of the process, the second that of the whole system.
    case EMFILE: case ENFILE:
      return OVDB_OSEMFILE;
    // A file that already exists, is busy or lies on a read-only file system also counts as access
    // denied. Code that has to tell these apart must look at errno itself.
    case EACCES: case EPERM: case EROFS: case EEXIST: case EBUSY: case ETXTBSY:
      return OVDB_OSEACCES;
    case EBADF:
      return OVDB_OSEBADF;
    case ENOMEM:
      return OVDB_OSENOMEM;
    case ENODEV: case ENXIO:
      return OVDB_OSENODEV;
    // EXDEV is what a rename or link across two file systems gives.
    case EXDEV:
      return OVDB_OSENOTSAM;
    // Takes in every other value, 0 included; EIO and ENOSPC end up here, and message 11047 then
    // shows their number.
    default:
      return OVDB_OSUNKNOWN;
  }
}

}  // namespace ov::dbengine
