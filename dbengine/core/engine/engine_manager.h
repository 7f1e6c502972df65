// The process's one database engine manager.
//
// TOVDBEngineManager carries the engine-wide settings, the engine-wide lists
// (locales, sessions, custom functions), the context of the error being
// raised, and the hooks through which the host layer plugs in encryption,
// compression, full-text filters, custom functions, triggers and server
// events. Every engine object reaches it through GetEngineManager().
//
// Life: created -> (Startup) active -> (Shutdown) inactive -> ... ->
// destroyed. Settings and hooks change only while inactive; they are read
// without locks. The session list is guarded by its own lock; raising an
// error by the error lock; the main lock belongs to callers that swap the
// process format settings. Shutdown never frees a session that another
// thread holds through a TOVDBSessionUse: it waits until that use ends.
//
// Errors: RaiseError records the context and throws EOVDBEngineError. The
// pending operating-system and socket errors (CaptureOSError,
// SetSocketErrorCode) belong to the calling thread and move into the next
// error that thread raises.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dbengine/core/base/base_object.h"
#include "dbengine/core/engine/crypto.h"
#include "dbengine/core/engine/engine_errors.h"
#include "dbengine/core/engine/file_objects.h"
#include "dbengine/core/text/locales.h"
#include "dbengine/core/engine/session_manager.h"
#include "dbengine/core/base/synchronisation.h"

namespace ov::dbengine {

class TOVDBCursor;
class TOVDBDatabaseManager;

// ---- Lock regions and limits ---------------------------------------------------

constexpr int64_t MaxTableFileSize = 128000000000LL;
constexpr int32_t MaxTableRecords = 1000000000;
constexpr int64_t MaxTableRecords64 = MaxTableRecords;
constexpr int64_t LockFileTop = 0x7FFFFFFFFFFFFFFFLL;
constexpr int64_t RecordLockTop = 0x7FFFFFFFFFFFFFFFLL;
constexpr int64_t LockFileTopGap = 65535;
constexpr int32_t MaxTableSlots = 4096;
constexpr int64_t ReadLockSlotSize = 65535;
constexpr int64_t WriteLockSlotSize = 65535;
constexpr int64_t WriteLockAreaSize = MaxTableSlots * WriteLockSlotSize;
constexpr int64_t TableLockAreaTop = LockFileTop - LockFileTopGap;
constexpr int64_t ReadLockAreaTop = TableLockAreaTop - MaxTableSlots;
constexpr int64_t WriteLockAreaTop = ReadLockAreaTop;
constexpr int64_t SemaphoreLockTop = RecordLockTop - MaxTableRecords64;
constexpr int32_t MaxSemaphoreNumber = 1024;
static_assert(WriteLockAreaSize == 268431360);
static_assert(TableLockAreaTop == 9223372036854710272LL);
static_assert(ReadLockAreaTop == 9223372036854706176LL);
static_assert(SemaphoreLockTop == 9223372035854775807LL);

constexpr int kMaxCustomFunctions = 1023;
constexpr const char* kDefaultEngineSignature = "Orvane Database Engine";

// ---- Settings -------------------------------------------------------------------

struct TOVDBEngineSettings {
  std::string TableDataExtension = ".dat";
  std::string TableIndexExtension = ".idx";
  std::string TableBlobExtension = ".blb";
  std::string TableDataBackupExtension = ".dbk";
  std::string TableIndexBackupExtension = ".ibk";
  std::string TableBlobBackupExtension = ".bbk";
  std::string TableDataUpgradeExtension = ".dup";
  std::string TableIndexUpgradeExtension = ".iup";
  std::string TableBlobUpgradeExtension = ".bup";
  std::string TableDataTempExtension = ".dat";
  std::string TableIndexTempExtension = ".idx";
  std::string TableBlobTempExtension = ".blb";
  bool CreateTempTablesInDatabase = false;
  int32_t MaxTableDataBufferSize = 32768;
  int32_t MaxTableDataBufferCount = 8192;
  int32_t MaxTableIndexBufferSize = 65536;
  int32_t MaxTableIndexBufferCount = 8192;
  int32_t MaxTableBlobBufferSize = 32768;
  int32_t MaxTableBlobBufferCount = 8192;
  uint8_t TableFilterIndexThreshhold = 1;  // percent, at most 100
  std::string LockFileName = "ovdb.lck";
  uint16_t TableReadLockTimeout = 90;
  uint16_t TableWriteLockTimeout = 90;
  uint16_t TableTransLockTimeout = 90;
  uint16_t TableMaxReadLockCount = 100;
  // The default of a remote session's encryption password and of the
  // server's encryption and configuration passwords.
  std::string DefaultEncryptionPassword = "quorndimple";
  // The folders in which a server-side session reads and writes the files
  // its clients name (backups, imports, exports); none: no such file.
  std::vector<std::string> ClientFileFolders;
};

// Handed to Startup for a server engine.
struct TOVDBServerSettings {
  std::string ServerName;
  std::string ServerDescription;
  std::string ServerMainAddress;
  uint16_t ServerMainPort = 12005;
  int32_t ServerMainThreadCacheSize = 10;
  std::string ServerAdminAddress;
  uint16_t ServerAdminPort = 12006;
  int32_t ServerAdminThreadCacheSize = 1;
  bool ServerEncryptedOnly = false;
  std::string ServerEncryptionPassword;
  std::string ServerConfigFileName;
  std::string ServerConfigPassword;
};

// The database server object of a server engine (made by the server layer).
class TOVDBServerManager : public TOVDBBaseObject {
 public:
  virtual void StartAdminServer() = 0;
  virtual void StartMainServer() = 0;
};
using TServerManagerFactory =
    std::function<std::unique_ptr<TOVDBServerManager>(TOVDBEngineManager&, const TOVDBServerSettings&)>;

// A custom SQL function definition: its name, its result type and the type
// of each parameter in order (engine field type and subtype codes). The
// component layer may derive its own.
struct TOVDBCustomFunctionParam {
  uint8_t DataType = 0;
  uint8_t SubType = 0;
};
struct TOVDBCustomFunctionDef : TOVDBBaseObject {
  std::string Name;
  uint8_t ResultType = 0;
  uint8_t ResultSubType = 0;
  std::vector<TOVDBCustomFunctionParam> Params;
};
using TCustomFunctionTable = std::vector<std::unique_ptr<TOVDBCustomFunctionDef>>;

struct TOVDBCustomFunctionCall {
  std::string Name;  // upper-cased
  int ParamCount = 0;
  uint8_t ResultType = 0;
  uint8_t ResultSubType = 0;
  void* ParamRecord = nullptr;
  int ParamCapacity = kMaxCustomFunctions;
  void* ParamData = nullptr;
  bool HasResult = false;  // false: a NULL result
  std::vector<uint8_t> Result;
};

using TOVDBServerLogRecord = std::array<uint8_t, 416>;

// Record trigger kinds and record error kinds.
enum : int {
  TRIGGER_BEFORE_INSERT = 0, TRIGGER_AFTER_INSERT, TRIGGER_BEFORE_UPDATE,
  TRIGGER_AFTER_UPDATE, TRIGGER_BEFORE_DELETE, TRIGGER_AFTER_DELETE,
};
enum : int { RECORD_ERROR_INSERT = 0, RECORD_ERROR_UPDATE = 1, RECORD_ERROR_DELETE = 3 };
enum : int { TRANSACTION_START = 0, TRANSACTION_COMMIT = 1, TRANSACTION_ROLLBACK = 2 };

struct TOVDBEngineHooks {
  // Encryption and compression (built-in Blowfish and zlib without them).
  std::function<void*(const void* key, uint32_t keyLength, uint32_t& contextSize)> CryptoInit;
  std::function<void(void* context, uint8_t* block)> EncryptBlock;
  std::function<void(void* context, uint8_t* block)> DecryptBlock;
  std::function<void(void* context)> CryptoReset;
  std::function<std::vector<uint8_t>(const void* data, size_t length, int level)> Compress;
  std::function<std::vector<uint8_t>(const void* data, size_t length)> Decompress;
  // Full-text index: may replace the text / clear the include flag.
  std::function<void(const std::string& table, const std::string& field, std::string& text)> TextIndexFilter;
  std::function<void(const std::string& table, const std::string& field, const std::string& word,
                     bool& include)>
      TextIndexTokenFilter;
  std::function<bool(TCustomFunctionTable& table, int capacity)> FunctionLoader;
  std::function<void(TOVDBCustomFunctionCall& call)> CustomFunction;
  std::function<void(int kind, TOVDBSessionManager* session, const void* beforeImage, void* record,
                     int32_t recordNumber, TOVDBCursor* cursor, TOVDBDatabaseManager* database)>
      RecordTrigger;
  std::function<void(int kind, TOVDBSessionManager* session, uint8_t& action, const std::exception& error,
                     void* record, int32_t recordNumber, TOVDBCursor* cursor, TOVDBDatabaseManager* database)>
      RecordError;
  std::function<void(int kind, TOVDBSessionManager* session, const std::vector<std::string>& tables,
                     TOVDBDatabaseManager* database)>
      TransactionTrigger;
  std::function<void(TOVDBSessionManager* session, TOVDBDatabaseManager* database, int statementType,
                     const std::string& sql, double executionTime, int64_t rowsAffected)>
      SQLTrigger;
  // Server events (run only for a server engine).
  std::function<void()> ServerStart;
  std::function<void()> ServerStop;
  std::function<void(const TOVDBServerLogRecord& record)> ServerLogEvent;
  std::function<void(int32_t& count)> ServerLogCount;
  std::function<void(int32_t number, TOVDBServerLogRecord& record)> ServerLogRecord;
  std::function<void(bool encrypted, const std::string& address, intptr_t& userData)> ServerConnect;
  std::function<void(bool encrypted, const std::string& address, intptr_t& userData)> ServerReconnect;
  std::function<void(const std::string& userName, intptr_t userData)> ServerLogin;
  std::function<void(intptr_t userData)> ServerLogout;
  std::function<void(intptr_t userData, const std::string& lastAddress)> ServerDisconnect;
  std::function<void(const std::string& eventName, bool& completed)> ServerScheduledEvent;
  std::function<void(TOVDBSessionManager* session, const std::string& procedureName)> ServerProcedure;
};

class TOVDBEngineManager : public TOVDBBaseObject {
 public:
  // The first manager made becomes the process's (GetEngineManager).
  TOVDBEngineManager();
  // Runs Shutdown.
  ~TOVDBEngineManager() override;

  // ---- Life ----
  bool Active() const { return active_; }
  bool IsServerEngine = false;
  void Startup(std::string_view lockFileName, const TOVDBServerSettings& server = {});
  void Shutdown();
  // Forwarded to the server manager of a server engine.
  void StartAdminServer();
  void StartMainServer();
  TOVDBServerManager* ServerManager() const { return serverManager_.get(); }
  // Set by the server layer: how a server engine makes its server manager.
  static void SetServerManagerFactory(TServerManagerFactory factory);

  // ---- Settings ----
  TOVDBEngineSettings Settings;
  TOVDBEngineHooks Hooks;
  const std::string& EngineSignature() const { return signature_; }
  const TOVDBDigest& SignatureDigest() const { return signatureDigest_; }
  void SetEngineSignature(std::string_view text);
  // The digest of kDefaultEngineSignature, which readers accept as well.
  static const TOVDBDigest& DefaultSignatureDigest();
  static bool IsSupportedTableVersion(uint8_t version);
  static std::string TableVersionText(uint8_t version);

  void Lock() { mainLock_.Enter(); }
  void Unlock() { mainLock_.Leave(); }

  // ---- Sessions ----
  TOVDBSessionManager* CreateSession();
  // Removes the session from the list and frees it once no other thread
  // uses it. REQUIRES: the calling thread holds no use of it.
  void RemoveSession(TOVDBSessionManager* session);
  void ClearSessions();
  int SessionCount() const;

  // ---- Errors ----
  [[noreturn]] void RaiseError(uint16_t code, const TOVDBErrorContext& details = {});
  [[noreturn]] void RaiseError(uint16_t code, std::string_view tableName);
  // The engine code of the calling thread's errno, kept as its pending
  // operating-system error.
  uint16_t CaptureOSError();
  void SetSocketErrorCode(uint32_t number);
  // The message of a code filled from the context of the last raise.
  std::string EngineErrorText(uint16_t code) const;

  // ---- Files ----
  // The registries of shared file objects (file_objects.h); emptied by
  // Shutdown, which loses every in-memory file.
  TOVDBFileRegistry& Files() { return files_; }

  // ---- Locales ----
  const TOVDBLocaleList& Locales() const { return locales_; }
  bool IsValidLocaleCode(uint32_t code) const { return locales_.IsValidLocaleCode(code); }
  bool LocaleNameExists(std::string_view name) const { return locales_.LocaleNameExists(name); }
  uint32_t LocaleCodeOfName(std::string_view name) const { return locales_.LocaleCodeOfName(name); }
  const TOVDBCharOrderTable& FindLocale(uint32_t code) const { return locales_.FindLocale(code); }

  // ---- Encryption and compression ----
  // A new context for the key (a heap block the caller frees with std::free)
  // and its size.
  void* CryptoInit(const void* key, uint32_t keyLength, uint32_t& contextSize);
  void EncryptBlock(void* context, uint8_t* block);
  void DecryptBlock(void* context, uint8_t* block);
  void CryptoReset(void* context);
  // Whole 8-byte blocks in place, chained; the last length mod 8 bytes stay
  // as they are; the chaining value is reset afterwards, also on failure.
  void EncryptBuffer(void* context, void* buffer, int64_t length);
  void DecryptBuffer(void* context, void* buffer, int64_t length);
  // Raise 15001 "Error compressing data" / 15002 "Error uncompressing data".
  // maxOutput caps the decompressed size (damaged or hostile input).
  std::vector<uint8_t> CompressBuffer(const void* data, size_t length, int level);
  std::vector<uint8_t> DecompressBuffer(const void* data, size_t length, size_t maxOutput = SIZE_MAX);

  // ---- Custom functions and triggers ----
  int CustomFunctionCount() const { return static_cast<int>(functions_.size()); }
  const TOVDBCustomFunctionDef* FindCustomFunction(std::string_view name) const;
  void CallCustomFunction(TOVDBCustomFunctionCall& call);
  // Text-index filters: the text unchanged and every word kept without
  // hooks, and when a hook raises.
  std::string DoTextIndexFilter(const std::string& table, const std::string& field, std::string_view data);
  bool DoTextIndexTokenFilter(const std::string& table, const std::string& field, const std::string& word);
  void DoRecordTrigger(int kind, TOVDBSessionManager* session, const void* beforeImage, void* record,
                       int32_t recordNumber, TOVDBCursor* cursor, TOVDBDatabaseManager* database);
  void DoRecordError(int kind, TOVDBSessionManager* session, uint8_t& action, const std::exception& error,
                     void* record, int32_t recordNumber, TOVDBCursor* cursor, TOVDBDatabaseManager* database);
  void DoTransactionTrigger(int kind, TOVDBSessionManager* session, const std::vector<std::string>& tables,
                            TOVDBDatabaseManager* database);
  void DoSQLTrigger(TOVDBSessionManager* session, TOVDBDatabaseManager* database, int statementType,
                    const std::string& sql, double executionTime, int64_t rowsAffected);

  // ---- Server events ----
  void DoServerStart();
  void DoServerStop();
  void DoServerLogEvent(const TOVDBServerLogRecord& record);
  int32_t DoServerLogCount();
  void DoServerLogRecord(int32_t number, TOVDBServerLogRecord& record);
  intptr_t DoServerConnect(bool encrypted, const std::string& address);
  intptr_t DoServerReconnect(bool encrypted, const std::string& address, intptr_t userData);
  void DoServerLogin(const std::string& userName, intptr_t userData);
  void DoServerLogout(intptr_t userData);
  void DoServerDisconnect(intptr_t userData, const std::string& lastAddress);
  bool DoServerScheduledEvent(const std::string& eventName);
  void DoServerProcedure(TOVDBSessionManager* session, const std::string& procedureName);

 private:
  friend class TOVDBSessionUse;
  bool AcquireSession(TOVDBSessionManager* session);
  void ReleaseSession(TOVDBSessionManager* session);
  // Takes the session out of the list and waits until its uses end.
  std::unique_ptr<TOVDBSessionManager> DetachSession(std::unique_lock<std::mutex>& lock,
                                                     TOVDBSessionManager* session);
  template <class F>
  void WithSessionMarked(TOVDBSessionManager* session, F&& call);
  bool ServerHooksRun() const { return IsServerEngine; }
  void CipherBuffer(void* context, void* buffer, int64_t length, bool encrypt);

  bool active_ = false;
  std::string signature_;
  TOVDBDigest signatureDigest_{};
  TOVDBCriticalSection mainLock_;
  mutable TOVDBCriticalSection errorLock_;
  TOVDBErrorContext errorContext_;
  TOVDBFileRegistry files_{*this};
  TOVDBLocaleList locales_;
  std::unique_ptr<TOVDBServerManager> serverManager_;
  // Whether the engine holds its server; read by the server's connection
  // threads (a stop requested over the wire) while Shutdown frees it.
  std::atomic<bool> serverHeld_{false};
  TCustomFunctionTable functions_;

  struct SessionEntry {
    std::unique_ptr<TOVDBSessionManager> session;
    int uses = 0;
    bool removing = false;  // being removed: no new uses
  };
  mutable std::mutex sessionLock_;
  std::condition_variable sessionReleased_;
  std::vector<SessionEntry> sessions_;
};

// The process's engine manager; nullptr while none exists.
TOVDBEngineManager* GetEngineManager();

// Holds a session for the calling thread: while a use exists the engine
// never frees the session. Valid() is false when the session was no longer
// in the engine's list.
class TOVDBSessionUse {
 public:
  TOVDBSessionUse(TOVDBEngineManager& engine, TOVDBSessionManager* session);
  ~TOVDBSessionUse();
  TOVDBSessionUse(const TOVDBSessionUse&) = delete;
  TOVDBSessionUse& operator=(const TOVDBSessionUse&) = delete;
  bool Valid() const { return valid_; }

 private:
  TOVDBEngineManager& engine_;
  TOVDBSessionManager* session_;
  bool valid_;
};

// Raises the engine error for the code through the process's manager.
[[noreturn]] void RaiseEngineError(uint16_t code, const TOVDBErrorContext& details = {});

}  // namespace ov::dbengine
