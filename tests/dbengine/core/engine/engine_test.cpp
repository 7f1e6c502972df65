// The engine manager: errors, request codes, life, sessions, hooks, file
// copies and the full-text word splitter.
#include "dbengine/core/engine/engine_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <unistd.h>

#include "dbengine/core/storage/file_copy.h"
#include "dbengine/core/engine/request_codes.h"
#include "dbengine/core/engine/text_index_words.h"
#include "tests/dbengine/core/storage/storage_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

TEST(EngineErrors, TextsNamesAndPlaceholders) {
  // One context serves all the cases, and each text takes just the fields it mentions. The
  // procedure name is left unset, so code 11300 shows an empty pair of quotes.
  TOVDBErrorContext c;
  c.TableName = "orders";
  c.IndexName = "ByDate";
  c.FieldName = "Total";
  c.Message = "bad token";
  c.Line = 3;
  c.Column = 14;
  c.RemoteAddress = "127.0.0.1";
  c.UserName = "fax";
  c.DatabaseName = "OVServerDB";
  c.SessionID = 77;
  c.OSErrorNumber = 5;
  struct Case {
    uint16_t code;
    const char* name;
    const char* text;
  } cases[] = {
      {0, "OVDB_NONE", "An unknown error occurred"},
      {8705, "OVDB_BOF", "Beginning of table 'orders' unexpectedly encountered"},
      {9729, "OVDB_KEYVIOL", "Duplicate key found in the index 'ByDate' of the table 'orders'"},
      {9730, "OVDB_MINVALERR",
       "The value for the field 'Total' in the table 'orders' is below the minimum allowable value"},
      {10051, "OVDB_INVALIDFILTER", "Filter error for the table 'orders' - bad token at line 3, column 14"},
      {10243, "", "Cannot lock the session (ID: 77)"},
      {11047, "OVDB_OSUNKNOWN",
       "An unknown operating system error 5 occurred with the table or backup file 'orders'"},
      {11284, "OVDB_REMOTECALLBACK", "An unknown error occurred"},
      {11288, "OVDB_REMOTENOTAUTH",
       "The user 'fax' is not authorized to perform this operation with the database 'OVServerDB' on the "
       "database server at '127.0.0.1'"},
      {11300, "", "The procedure '' does not exist on the database server at '127.0.0.1'"},
      {11309, "OVDB_IMPORTERROR", "An error occurred during the import into the table 'orders' - bad token"},
      {11315, "", "An error occurred during a transaction trigger on the database 'OVServerDB' - bad token"},
      {11949, "OVDB_SQLPARSE", "SQL parsing error - bad token at line 3, column 14"},
      {15878, "OVDB_CANNOTLOADLDDRV", "The locale support for the table 'orders' is not available or installed"},
      {4242, "", "An unknown error occurred"},
  };
  // 11284 has a name but only the general text, while the unlisted 4242 has neither a name nor a
  // text of its own.
  for (const auto& k : cases) {
    EXPECT_EQ(EngineErrorName(k.code), k.name) << k.code;
    EXPECT_EQ(EngineErrorText(k.code, c), k.text) << k.code;
  }
}

TEST(EngineErrors, TheTableHasItsHundredAndFourteenCodes) {
  int texts = 0, names = 0;
  // Goes through all 16-bit codes, so an entry added or lost anywhere changes the totals. The
  // counter is an int because a uint16_t would wrap to 0 and never reach 65536.
  for (int code = 0; code < 65536; ++code) {
    const std::string text = EngineErrorText(static_cast<uint16_t>(code), {});
    if (!EngineErrorName(static_cast<uint16_t>(code)).empty()) ++names;
    if (text != "An unknown error occurred") ++texts;
  }
  EXPECT_EQ(names, 103);  // 114 codes, 11 of them without a constant name
  EXPECT_EQ(texts, 112);  // all but 0 and 11284 have a text of their own
}

TEST(EngineErrors, LongMessagesAreCutAt254) {
  TOVDBErrorContext c;
  // The fixed beginning takes 20 characters, which leaves room for 234 of the 400 letters. The
  // line and column at the end are cut off.
  c.Message = std::string(400, 'm');
  const std::string text = EngineErrorText(OVDB_SQLPARSE, c);
  EXPECT_EQ(text.size(), 254u);
  EXPECT_EQ(text.substr(0, 22), "SQL parsing error - mm");
}

TEST(EngineErrors, OsErrorsMapToEngineCodes) {
  // Several system errors share an engine code: a missing file and a path through a non-directory
  // both give 11010. EIO gives the general 11047, and so does an exception that isn't an engine
  // error.
  EXPECT_EQ(OsErrorToEngineError(ENOENT), 11010);
  EXPECT_EQ(OsErrorToEngineError(ENOTDIR), 11010);
  EXPECT_EQ(OsErrorToEngineError(EMFILE), 11012);
  EXPECT_EQ(OsErrorToEngineError(EACCES), 11013);
  EXPECT_EQ(OsErrorToEngineError(EEXIST), 11013);
  EXPECT_EQ(OsErrorToEngineError(EBADF), 11014);
  EXPECT_EQ(OsErrorToEngineError(ENOMEM), 11016);
  EXPECT_EQ(OsErrorToEngineError(ENXIO), 11023);
  EXPECT_EQ(OsErrorToEngineError(EXDEV), 11025);
  EXPECT_EQ(OsErrorToEngineError(EIO), 11047);
  EXPECT_EQ(ErrorCodeOf(std::runtime_error("plain")), 11047);
}

class EngineTest : public ::testing::Test {
 protected:
  TOVDBEngineManager engine_;
};

TEST_F(EngineTest, RaiseCarriesTheContextAndClearsPendingErrors) {
  // The manager built by the fixture is also the one that the global accessor returns.
  EXPECT_EQ(GetEngineManager(), &engine_);
  // CaptureOSError reads errno, so nothing that could change errno may come between these two
  // lines.
  errno = EIO;
  EXPECT_EQ(engine_.CaptureOSError(), 11047);
  engine_.SetSocketErrorCode(10054);
  try {
    engine_.RaiseError(OVDB_OSUNKNOWN, "jobs");
    ADD_FAILURE();
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.Code(), 11047);
    EXPECT_EQ(ErrorCodeOf(e), 11047);
    // The text shows the raw errno value, whereas the context's OSError holds the engine code it
    // was mapped to. Mixing up the two would fail one of these checks.
    EXPECT_STREQ(e.what(),
                 ("OVDB Engine Error # 11047 An unknown operating system error " + std::to_string(EIO) +
                  " occurred with the table or backup file 'jobs'").c_str());
    EXPECT_EQ(e.Context().OSError, 11047u);
    EXPECT_EQ(e.Context().SocketError, 10054u);
    EXPECT_EQ(e.Context().TableName, "jobs");
  }
  // The pending values went into that raise: a second one shows 0.
  try {
    engine_.RaiseError(OVDB_OSUNKNOWN, "jobs");
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.Context().OSError, 0u);
    EXPECT_EQ(e.Context().SocketError, 0u);
  }
  // The manager's context outlives the raise, so the table name 'jobs' is still filled in here.
  EXPECT_EQ(engine_.EngineErrorText(OVDB_TABLEEXISTS), "The table 'jobs' already exists");
  TOVDBErrorContext d;
  d.SessionID = 9;
  try {
    // The free function takes its own context. Its session ID of 9 reaches the text, but not the
    // context carried by the exception.
    RaiseEngineError(10243, d);
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.ErrorText(), "Cannot lock the session (ID: 9)");
    EXPECT_EQ(e.Context().SessionID, 0u);  // the session ID stays in the manager's context
  }
}

TEST_F(EngineTest, PendingErrorsBelongToTheirThread) {
  // This thread's captured error stays pending while another thread raises. The other raise must
  // neither show it nor clear it, as the last check confirms with 11010.
  errno = ENOENT;
  engine_.CaptureOSError();
  std::thread other([&] {
    try {
      engine_.RaiseError(OVDB_READERR, "t");
    } catch (const EOVDBEngineError& e) {
      EXPECT_EQ(e.Context().OSError, 0u);  // not this thread's capture
    }
  });
  // Joined before the second raise, so the other thread has certainly had its chance to disturb
  // the pending value.
  other.join();
  try {
    engine_.RaiseError(OVDB_OSENOENT, "t");
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.Context().OSError, 11010u);
  }
}

TEST(RequestCodes, NamesAreUniqueAndComplete) {
  EXPECT_EQ(RequestName(1), "REQUEST_PING");
  EXPECT_EQ(RequestName(2), "");
  EXPECT_EQ(RequestName(1251), "REQUEST_PROCEDURE");
  EXPECT_EQ(RequestName(REQUEST_CALLBACKRESPONSE), "REQUEST_CALLBACKRESPONSE");
  ASSERT_EQ(RequestCodeCount(), 153);
  std::set<std::string> names;
  int named = 0;
  // Tries all 16-bit codes and skips those without a name. A failed insert into the set means that
  // two codes share a name.
  for (int code = 0; code < 65536; ++code) {
    const std::string name = RequestName(static_cast<uint16_t>(code));
    if (name.empty()) continue;
    ++named;
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_EQ(name.rfind("REQUEST_", 0), 0u);
  }
  EXPECT_EQ(named, 153);
  // Strictly rising codes mean that the table is sorted and holds no code twice.
  for (int i = 1; i < RequestCodeCount(); ++i) EXPECT_LT(RequestCodeAt(i - 1), RequestCodeAt(i));
}

TEST_F(EngineTest, SettingsDefaultsAndSignature) {
  const TOVDBEngineSettings& s = engine_.Settings;
  EXPECT_EQ(s.TableDataExtension, ".dat");
  EXPECT_EQ(s.TableBlobBackupExtension, ".bbk");
  EXPECT_EQ(s.TableIndexUpgradeExtension, ".iup");
  EXPECT_EQ(s.MaxTableIndexBufferSize, 65536);
  EXPECT_EQ(s.MaxTableBlobBufferCount, 8192);
  EXPECT_EQ(s.TableFilterIndexThreshhold, 1);
  EXPECT_EQ(s.LockFileName, "ovdb.lck");
  EXPECT_EQ(s.TableTransLockTimeout, 90);
  EXPECT_EQ(s.TableMaxReadLockCount, 100);
  EXPECT_EQ(s.DefaultEncryptionPassword, "quorndimple");
  EXPECT_EQ(engine_.SignatureDigest(), TOVDBEngineManager::DefaultSignatureDigest());
  // The signature is kept as the MD5 digest of its text, so changing the text replaces the digest.
  engine_.SetEngineSignature("Another engine");
  EXPECT_EQ(engine_.SignatureDigest(), Md5OfText("Another engine"));
  EXPECT_NE(engine_.SignatureDigest(), TOVDBEngineManager::DefaultSignatureDigest());
  // Version numbers run from 0 to 6 here. The first one past the end has an empty text and is
  // reported as unsupported.
  EXPECT_EQ(TOVDBEngineManager::TableVersionText(6), "4.00");
  EXPECT_EQ(TOVDBEngineManager::TableVersionText(0), "1.00");
  EXPECT_EQ(TOVDBEngineManager::TableVersionText(7), "");
  EXPECT_FALSE(TOVDBEngineManager::IsSupportedTableVersion(7));
  EXPECT_TRUE(TOVDBEngineManager::IsSupportedTableVersion(6));
  EXPECT_EQ(SemaphoreLockTop - 5, 9223372035854775802LL);
}

// A definition with nothing but a name, which is enough for counting and lookup.
struct NamedFunction : TOVDBCustomFunctionDef {
  explicit NamedFunction(std::string n) { Name = std::move(n); }
};

TEST_F(EngineTest, StartupAndShutdownReloadLocalesFunctionsAndFreeSessions) {
  int loads = 0;
  // Startup passes the table for the loader to fill, together with its capacity. The table owns
  // the definitions through unique pointers.
  engine_.Hooks.FunctionLoader = [&](TCustomFunctionTable& table, int capacity) {
    EXPECT_EQ(capacity, 1023);
    ++loads;
    table.push_back(std::make_unique<NamedFunction>("Discount"));
    return true;
  };
  // The second round shows that Shutdown leaves nothing behind. A function or session that
  // survived would make the counts too high.
  for (int round = 0; round < 2; ++round) {
    engine_.Startup("my.lck");
    EXPECT_TRUE(engine_.Active());
    EXPECT_EQ(engine_.Settings.LockFileName, "my.lck");
    ASSERT_GE(engine_.Locales().Count(), 1);
    EXPECT_EQ(engine_.Locales().Items(0).LocaleName(), "ANSI Standard");
    EXPECT_EQ(engine_.CustomFunctionCount(), 1);
    // Lookup ignores case, as the function was registered as "Discount".
    ASSERT_NE(engine_.FindCustomFunction("DISCOUNT"), nullptr);
    EXPECT_EQ(engine_.FindCustomFunction("nothing"), nullptr);
    engine_.CreateSession();
    engine_.CreateSession();
    EXPECT_EQ(engine_.SessionCount(), 2);
    engine_.Shutdown();
    EXPECT_FALSE(engine_.Active());
    EXPECT_EQ(engine_.SessionCount(), 0);
    EXPECT_EQ(engine_.Locales().Count(), 0);
    EXPECT_EQ(engine_.CustomFunctionCount(), 0);
  }
  EXPECT_EQ(loads, 2);

  TOVDBCustomFunctionCall call;
  // The result is filled in beforehand, so the checks can tell clearing from leaving alone.
  call.Name = "DISCOUNT";
  call.HasResult = true;
  call.Result = {1};
  engine_.CallCustomFunction(call);  // no hook: a NULL result
  EXPECT_FALSE(call.HasResult);
  EXPECT_TRUE(call.Result.empty());
}

TEST_F(EngineTest, AServerEngineNeedsTheServerLayer) {
  engine_.IsServerEngine = true;
  // With no factory registered the start fails, and the engine must stay inactive so that the
  // later Startup can succeed.
  EXPECT_THROW(engine_.Startup("ovdb.lck"), std::logic_error);
  EXPECT_FALSE(engine_.Active());

  // The admin start adds 1 and the main start adds 10, so a total of 11 proves that each ran
  // exactly once.
  struct FakeServer : TOVDBServerManager {
    explicit FakeServer(int& s) : started(s) {}
    void StartAdminServer() override { started += 1; }
    void StartMainServer() override { started += 10; }
    int& started;
  };
  int started = 0;
  std::string name;
  // The factory is static and so shared by all managers in the process. It captures locals of this
  // test by reference and has to be removed before they go away.
  TOVDBEngineManager::SetServerManagerFactory(
      [&](TOVDBEngineManager&, const TOVDBServerSettings& s) -> std::unique_ptr<TOVDBServerManager> {
        name = s.ServerName;
        return std::make_unique<FakeServer>(started);
      });
  TOVDBServerSettings settings;
  settings.ServerName = "Fax DB";
  engine_.Startup("ovdb.lck", settings);
  engine_.StartAdminServer();
  engine_.StartMainServer();
  EXPECT_EQ(started, 11);
  EXPECT_EQ(name, "Fax DB");
  int stops = 0;
  engine_.Hooks.ServerStop = [&] { ++stops; };
  engine_.DoServerStop();
  EXPECT_EQ(stops, 1);
  // Shutdown also destroys the server manager, and with it the condition under which the stop hook
  // runs.
  engine_.Shutdown();
  EXPECT_EQ(engine_.ServerManager(), nullptr);
  engine_.DoServerStop();  // no server manager: the hook does not run
  EXPECT_EQ(stops, 1);
  TOVDBEngineManager::SetServerManagerFactory(nullptr);
}

TEST_F(EngineTest, ServerRunnersRunOnlyForAServerEngine) {
  int count = 0;
  engine_.Hooks.ServerLogCount = [&](int32_t& n) { n = 42; };
  engine_.Hooks.ServerLogRecord = [&](int32_t number, TOVDBServerLogRecord& r) { r[1] = uint8_t(number); };
  engine_.Hooks.ServerConnect = [&](bool, const std::string&, intptr_t& data) { data = ++count; };
  TOVDBServerLogRecord record;
  // Nines make it visible that the record is cleared, even when no hook fills it.
  record.fill(9);
  EXPECT_EQ(engine_.DoServerLogCount(), 0);
  engine_.DoServerLogRecord(5, record);
  EXPECT_EQ(record[0], 0);  // zeroed even when no hook runs
  EXPECT_EQ(record[1], 0);
  // Not yet a server engine, so the hook isn't called and count stays 0. The later connect
  // therefore gets 1; a stray call here would make it 2.
  EXPECT_EQ(engine_.DoServerConnect(true, "127.0.0.1"), 0);
  engine_.IsServerEngine = true;
  EXPECT_EQ(engine_.DoServerLogCount(), 42);
  engine_.DoServerLogRecord(5, record);
  EXPECT_EQ(record[1], 5);
  EXPECT_EQ(engine_.DoServerConnect(true, "127.0.0.1"), 1);
  engine_.IsServerEngine = false;
}

TEST_F(EngineTest, TriggerHooksMarkTheSessionAndRestoreTheMark) {
  TOVDBSessionManager* session = engine_.CreateSession();
  bool markedInside = false;
  std::vector<std::pair<int, int32_t>> calls;
  // Runs a second trigger from inside the first. The inner call must put back the mark it found,
  // which is true, and not simply clear it, or the outer hook would go on with an unmarked
  // session.
  engine_.Hooks.RecordTrigger = [&](int kind, TOVDBSessionManager* s, const void*, void*, int32_t recNo,
                                    TOVDBCursor*, TOVDBDatabaseManager*) {
    markedInside = s->IsComponentSession();
    calls.emplace_back(kind, recNo);
    // A trigger inside another hook leaves the session marked on return.
    engine_.DoTransactionTrigger(TRANSACTION_START, s, {}, nullptr);
    EXPECT_TRUE(s->IsComponentSession());
  };
  engine_.Hooks.TransactionTrigger = [](int, TOVDBSessionManager*, const std::vector<std::string>&,
                                        TOVDBDatabaseManager*) {};
  engine_.DoRecordTrigger(TRIGGER_BEFORE_INSERT, session, nullptr, nullptr, -1, nullptr, nullptr);
  EXPECT_TRUE(markedInside);
  EXPECT_FALSE(session->IsComponentSession());

  // The hook throws, so the mark has to be restored while the exception unwinds, and the exception
  // must still reach the caller.
  engine_.Hooks.SQLTrigger = [](TOVDBSessionManager*, TOVDBDatabaseManager*, int, const std::string&, double,
                                int64_t) { throw std::runtime_error("trigger failed"); };
  EXPECT_THROW(engine_.DoSQLTrigger(session, nullptr, 1, "SELECT 1", 0, 0), std::runtime_error);
  EXPECT_FALSE(session->IsComponentSession());  // restored on the way out

  // Now the session is marked before the call. Restoring means going back to this state, so the
  // mark is still there afterwards.
  session->SetComponentSession(true);
  engine_.DoRecordTrigger(TRIGGER_AFTER_DELETE, session, nullptr, nullptr, 3, nullptr, nullptr);
  EXPECT_TRUE(session->IsComponentSession());  // it was marked before
  // Kinds and record numbers arrive unchanged, including the -1 of the insert.
  EXPECT_EQ(calls, (std::vector<std::pair<int, int32_t>>{{TRIGGER_BEFORE_INSERT, -1}, {TRIGGER_AFTER_DELETE, 3}}));

  uint8_t action = 0;
  // The action is passed by reference, so the hook's choice reaches the caller.
  engine_.Hooks.RecordError = [](int, TOVDBSessionManager*, uint8_t& a, const std::exception&, void*, int32_t,
                                 TOVDBCursor*, TOVDBDatabaseManager*) { a = 2; };
  engine_.DoRecordError(RECORD_ERROR_UPDATE, session, action, std::runtime_error("x"), nullptr, 1, nullptr,
                        nullptr);
  EXPECT_EQ(action, 2);
}

TEST_F(EngineTest, ShutdownWaitsForASessionInUseByAnotherThread) {
  TOVDBSessionManager* session = engine_.CreateSession();
  std::atomic<bool> holding{false}, released{false};
  std::thread user([&] {
    // Holds the session until the end of the thread's function. The flag released is set while the
    // hold still lasts, so a Shutdown that waits for the hold can't return before the flag is
    // true.
    TOVDBSessionUse use(engine_, session);
    EXPECT_TRUE(use.Valid());
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
  });
  while (!holding) std::this_thread::yield();
  // Called only after the other thread has reported its hold; otherwise Shutdown could free the
  // session before it was ever in use.
  engine_.Shutdown();
  EXPECT_TRUE(released.load());  // not freed before the other thread let go
  user.join();
  EXPECT_EQ(engine_.SessionCount(), 0);
  // The session has been freed, so the pointer may only be compared with the listed ones and not
  // followed.
  TOVDBSessionUse late(engine_, session);
  EXPECT_FALSE(late.Valid());  // a removed session cannot be taken again
}

TEST_F(EngineTest, RemovingASessionFreesIt) {
  TOVDBSessionManager* a = engine_.CreateSession();
  TOVDBSessionManager* b = engine_.CreateSession();
  engine_.RemoveSession(a);
  EXPECT_EQ(engine_.SessionCount(), 1);
  engine_.RemoveSession(a);  // no longer listed: nothing happens
  EXPECT_EQ(engine_.SessionCount(), 1);
  // The other session is unaffected by the two removals and can still be taken.
  TOVDBSessionUse use(engine_, b);
  EXPECT_TRUE(use.Valid());
  EXPECT_EQ(&b->Engine(), &engine_);
}

// ---- File copies ------------------------------------------------------------------

using MemoryStream = test::TMemoryStream;

// A file on disk, through the C library.
class DiskStream : public TOVDBCopyStream {
 public:
  // Opens an existing file without emptying it and creates one only if that fails. Starting with
  // "w+b" would wipe the backup when it is opened again to be read.
  explicit DiskStream(const std::string& path) : path_(path) {
    f_ = std::fopen(path.c_str(), "r+b");
    if (!f_) f_ = std::fopen(path.c_str(), "w+b");
  }
  ~DiskStream() override { std::fclose(f_); }
  std::string Name() const override { return path_; }
  // Measures by seeking to the end and then goes back, so a copy in progress keeps its place.
  int64_t Size() override {
    const long at = std::ftell(f_);
    std::fseek(f_, 0, SEEK_END);
    const long size = std::ftell(f_);
    std::fseek(f_, at, SEEK_SET);
    return size;
  }
  int64_t Position() override { return std::ftell(f_); }
  bool Seek(int64_t p) override { return std::fseek(f_, static_cast<long>(p), SEEK_SET) == 0; }
  int64_t Read(void* buf, int64_t n) override {
    // A short count stands for the end of the file as well as for an error.
    return static_cast<int64_t>(std::fread(buf, 1, static_cast<size_t>(n), f_));
  }
  bool Write(const void* buf, int64_t n) override {
    return std::fwrite(buf, 1, static_cast<size_t>(n), f_) == static_cast<size_t>(n);
  }
  bool Truncate(int64_t size) override {
    // Buffered bytes go out first. Written after the cut, they could make the file longer again.
    std::fflush(f_);
    return ::ftruncate(fileno(f_), size) == 0;
  }

 private:
  std::string path_;
  std::FILE* f_;
};

// Every seventh byte is random and the others repeat the values 0 to 30, so the data shrinks but
// not to almost nothing. The same seed gives the same bytes.
std::vector<uint8_t> Pattern(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 7 == 0 ? rng() : i % 31);
  return v;
}

// The number of chunks in a compressed copy and whether each is non-empty.
int CountChunks(const std::vector<uint8_t>& copy, size_t from = 17) {
  int chunks = 0;
  // Chunks begin at byte 17, after the 16-byte marker and the level byte. Each is a 4-byte length
  // followed by that many bytes, so a length of 100 at 17 puts the next chunk at 121.
  for (size_t at = from; at + 4 <= copy.size(); ++chunks) {
    uint32_t l;
    std::memcpy(&l, copy.data() + at, 4);
    EXPECT_GT(l, 0u);
    at += 4 + l;
  }
  return chunks;
}

TEST_F(EngineTest, CopiesRoundTripPlainAndCompressed) {
  const TOVDBDigest marker = Md5OfText("OVDB_COMP");
  // An empty file, one below a block, exact multiples of a block and one with a remainder.
  for (size_t size : {size_t(0), size_t(1000), size_t(65536), size_t(3 * 65536), size_t(200000)}) {
    for (int level : {0, 6}) {
      // The target starts out 500 bytes longer than the source and filled with 0xAA, so a restore
      // that doesn't shorten it leaves visible remains.
      MemoryStream source(Pattern(size, 1)), copy, restored(std::vector<uint8_t>(size + 500, 0xAA));
      ASSERT_EQ(CopyToStream(engine_, source, 10, nullptr, level, copy), 0);
      if (level == 0) {
        // A copy at level 0 has neither marker nor level byte.
        EXPECT_EQ(copy.data_, source.data_);
      } else {
        ASSERT_GE(copy.data_.size(), 17u);
        EXPECT_EQ(std::memcmp(copy.data_.data(), marker.data(), 16), 0);
        EXPECT_EQ(copy.data_[16], 6);
        // One chunk per started block of 65536 bytes: 0 bytes give 0 chunks, 65536 give 1 and
        // 200000 give 4.
        EXPECT_EQ(CountChunks(copy.data_), static_cast<int>((size + 65535) / 65536)) << size;
      }
      ASSERT_EQ(RestoreFromStream(engine_, restored, 10, nullptr, copy), 0);
      EXPECT_EQ(restored.data_, source.data_) << size << " " << level;  // no old bytes after the end
    }
  }
}

TEST_F(EngineTest, ACopyOfA64KFileOnDiskWritesNoEmptyChunk) {
  test::TempDir dir;
  // Two full blocks exactly. The end of the file falls on a chunk boundary, where a loop that only
  // stops at a short read could write an empty third chunk.
  const std::vector<uint8_t> content = Pattern(2 * 65536, 5);
  {
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the copy opens the file.
    std::ofstream(dir / "orders.dat", std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  }
  {
    DiskStream source(dir / "orders.dat"), backup(dir / "backup.bin");
    ASSERT_EQ(CopyToStream(engine_, source, 25, nullptr, 6, backup), 0);
    // Written straight after the copy, which relies on CopyToStream leaving the backup positioned
    // at its end.
    const uint8_t next[4] = {'N', 'E', 'X', 'T'};  // the next entry of a backup
    ASSERT_TRUE(backup.Write(next, 4));
  }
  const std::string raw = test::ReadFile(dir / "backup.bin");
  std::vector<uint8_t> bytes(raw.begin(), raw.end());
  // Removes the following entry, whose four bytes would otherwise be taken for a chunk length.
  bytes.resize(bytes.size() - 4);
  EXPECT_EQ(CountChunks(bytes), 2);

  DiskStream backup(dir / "backup.bin"), restored(dir / "restored.dat");
  // The open form reads from wherever the stream stands, since a backup holds several entries one
  // after another. It is told the content length to know where to stop.
  ASSERT_TRUE(backup.Seek(0));
  std::vector<int> percents;
  ASSERT_EQ(RestoreFromOpenStream(engine_, restored, 25, [&](const std::string&, int p) { percents.push_back(p); },
                                  static_cast<int64_t>(content.size()), backup),
            0);
  uint8_t after[4];
  ASSERT_EQ(backup.Read(after, 4), 4);
  EXPECT_EQ(std::memcmp(after, "NEXT", 4), 0);  // left exactly after the copy
  // One report before the start and one after each of the two equal blocks.
  EXPECT_EQ(percents, (std::vector<int>{0, 50, 100}));
  const std::string back = test::ReadFile(dir / "restored.dat");
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), content);
}

TEST_F(EngineTest, SkippingAndRestoringOpenCopiesStopAtTheirLength) {
  for (int level : {0, 9}) {
    MemoryStream a(Pattern(70000, 2)), b(Pattern(100, 3)), both;
    // Two copies and a single tail byte lie back to back. Each call must stop exactly at the end
    // of its own copy, or the next one starts in the wrong place.
    ASSERT_EQ(CopyToStream(engine_, a, 0, nullptr, level, both), 0);
    ASSERT_EQ(CopyToStream(engine_, b, 0, nullptr, level, both), 0);
    const uint8_t tail = 0x5A;
    both.Write(&tail, 1);
    both.Seek(0);
    // The length is that of the original content, at either level, and not the number of bytes
    // stored.
    ASSERT_EQ(SkipStoredCopy(engine_, both, 70000), 0);
    MemoryStream out;
    ASSERT_EQ(RestoreFromOpenStream(engine_, out, 0, nullptr, 100, both), 0);
    EXPECT_EQ(out.data_, b.data_) << level;
    uint8_t rest = 0;
    EXPECT_EQ(both.Read(&rest, 1), 1);
    EXPECT_EQ(rest, tail);
  }
  MemoryStream empty, copy;
  ASSERT_EQ(CopyToStream(engine_, empty, 0, nullptr, 6, copy), 0);
  EXPECT_EQ(copy.data_.size(), 17u);  // the marker and the level alone
  // Restoring an empty copy must also remove what the target held before.
  MemoryStream restored(std::vector<uint8_t>(10, 1));
  ASSERT_EQ(RestoreFromStream(engine_, restored, 0, nullptr, copy), 0);
  EXPECT_TRUE(restored.data_.empty());
}

TEST_F(EngineTest, AnOpenCopyHoldsExactlyItsLengthOrFails) {
  // Stored copies of 70,000 bytes, read as copies of other lengths.
  struct Case {
    const char* name;
    int level;
    // The content length claimed when restoring; the source has 70,000 bytes in each case.
    int64_t length;
    int32_t result;    // 0, or the negative code returned
    uint16_t raised;   // the code raised instead
  };
  // The compressed copy consists of chunks for 65536 and 4464 bytes. A claimed 60000 is exceeded
  // by the first chunk, 69999 only by the second. With 80000 the data runs out, which comes back
  // as a negative code instead of an exception.
  const Case cases[] = {
      {"plain, shorter than its length", 0, 80000, -OVDB_READERR, 0},
      {"compressed, shorter than its length", 6, 80000, -OVDB_READERR, 0},
      {"compressed, a chunk past the length", 6, 60000, 0, OVDB_UNCOMPRESS},
      {"compressed, the last chunk past the length", 6, 69999, 0, OVDB_UNCOMPRESS},
      {"compressed, exactly its length", 6, 70000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryStream source(Pattern(70000, 6)), copy, out;
    ASSERT_EQ(CopyToStream(engine_, source, 0, nullptr, c.level, copy), 0);
    copy.Seek(0);
    int32_t result = 0;
    const uint16_t raised =
        test::ErrorOf([&] { result = RestoreFromOpenStream(engine_, out, 0, nullptr, c.length, copy); });
    EXPECT_EQ(raised, c.raised);
    // When an error was raised, result still has its starting value and says nothing.
    if (raised == 0) {
      EXPECT_EQ(result, c.result);
    }
    EXPECT_LE(static_cast<int64_t>(out.data_.size()), c.length);  // never a byte past the length
    if (c.result == 0 && c.raised == 0) {
      EXPECT_TRUE(out.data_ == source.data_);
    }
  }
}

TEST_F(EngineTest, ADamagedChunkRaisesTheUncompressError) {
  MemoryStream source(Pattern(5000, 4)), copy, out;
  ASSERT_EQ(CopyToStream(engine_, source, 0, nullptr, 6, copy), 0);
  // Compressed data starts at byte 21, after the 17-byte head and the 4-byte length. Byte 30 is
  // thus inside the data, and the chunk length stays intact.
  copy.data_[30] ^= 0xFF;
  try {
    RestoreFromStream(engine_, out, 0, nullptr, copy);
    ADD_FAILURE();
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.Code(), 15002);
  }
  // A made-up copy with a proper head whose chunk claims far more than one 65536-byte block could
  // need. The claim must raise an engine error, with no data following it.
  MemoryStream huge;
  const TOVDBDigest marker = Md5OfText("OVDB_COMP");
  huge.data_.assign(marker.begin(), marker.end());
  const uint8_t head[5] = {6, 0, 0, 0x10, 0};  // level 6, a chunk length of 1 MiB
  huge.data_.insert(huge.data_.end(), head, head + 5);
  EXPECT_THROW(RestoreFromStream(engine_, out, 0, nullptr, huge), EOVDBEngineError);
}

// ---- Full-text words ------------------------------------------------------------------

class WordsTest : public EngineTest {
 protected:
  void SetUp() override { GetDefaultTextIndexParams(stopWords_, spaces_, includes_); }
  // Gives each word with its number: how often it occurs when counting, otherwise the byte
  // position of its first occurrence.
  std::vector<std::pair<std::string, intptr_t>> Split(const std::string& text, bool wildcards, bool counting) {
    TOVDBLocaleStringList words;
    // The length goes in separately, so a zero byte inside the text doesn't end it.
    SplitTextIndexWords(engine_, "t", "f", wildcards, counting, spaces_, includes_, words,
                        static_cast<int>(text.size()), text.data());
    std::vector<std::pair<std::string, intptr_t>> out;
    for (int i = 0; i < words.Count(); ++i) out.emplace_back(words.Strings(i), words.Objects(i));
    return out;
  }
  TOVDBLocaleStringList stopWords_;
  TOVDBCharSet spaces_{}, includes_{};
};

TEST_F(WordsTest, DefaultParameters) {
  EXPECT_EQ(stopWords_.Count(), 22);
  EXPECT_GE(stopWords_.IndexOf("which"), 0);
  // Zero belongs to neither set, so it neither ends a word nor becomes part of one.
  EXPECT_FALSE(InCharSet(spaces_, 0));
  EXPECT_FALSE(InCharSet(includes_, 0));
  EXPECT_TRUE(InCharSet(spaces_, ' '));
  EXPECT_TRUE(InCharSet(spaces_, '*'));
  EXPECT_TRUE(InCharSet(spaces_, '\\'));
  // The apostrophe is in neither set as well, which is why "don't" is indexed as "dont" and not as
  // two words.
  EXPECT_FALSE(InCharSet(spaces_, '\''));
  EXPECT_TRUE(InCharSet(includes_, 'a'));
  EXPECT_TRUE(InCharSet(includes_, '7'));
  EXPECT_TRUE(InCharSet(includes_, 0xE9));
  EXPECT_FALSE(InCharSet(includes_, '\''));
}

TEST_F(WordsTest, SplittingCountingAndPositions) {
  using W = std::vector<std::pair<std::string, intptr_t>>;
  // Words are sorted and merged without regard to case, and the first spelling is kept: "Fax",
  // "fax" and "FAX" count as three of "Fax".
  EXPECT_EQ(Split("Fax to fax, don't FAX", false, true), (W{{"dont", 1}, {"Fax", 3}, {"to", 1}}));
  // Positions refer to the original text, so "dont" is at 12, where the "d" of "don't" stands.
  EXPECT_EQ(Split("Fax to fax, don't FAX", false, false), (W{{"dont", 12}, {"Fax", 0}, {"to", 4}}));
  EXPECT_EQ(Split("ab*cd", false, false), (W{{"ab", 0}, {"cd", 3}}));  // "*" ends a word
  // With wildcards on, the asterisk stays in the word although it is among the separators.
  EXPECT_EQ(Split("fax* now", true, false), (W{{"fax*", 0}, {"now", 5}}));
  // The explicit length is needed, since the literal would otherwise end at its zero byte.
  const std::string with0("a\0b c", 5);
  EXPECT_EQ(Split(with0, false, false), (W{{"ab", 0}, {"c", 4}}));  // a zero byte is dropped inside
  // A run of 72 characters is kept as its first 61. The other 11 must not come back as a word of
  // their own, so only two words result.
  const std::string longWord(70, 'x');
  const W words = Split(longWord + "yy next", false, true);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0].first, "next");
  EXPECT_EQ(words[1].first, std::string(61, 'x'));  // the rest of the run is dropped
  EXPECT_TRUE(Split("", false, true).empty());
}

TEST_F(WordsTest, TheTokenFilterDecides) {
  // The word is included unless the filter says otherwise, and an exception from the filter counts
  // as no objection.
  engine_.Hooks.TextIndexTokenFilter = [](const std::string& table, const std::string& field,
                                          const std::string& word, bool& include) {
    EXPECT_EQ(table, "t");
    EXPECT_EQ(field, "f");
    if (word == "skip") include = false;
    if (word == "boom") throw std::runtime_error("filter failed");
  };
  using W = std::vector<std::pair<std::string, intptr_t>>;
  EXPECT_EQ(Split("keep skip boom", false, true), (W{{"boom", 1}, {"keep", 1}}));  // a raising filter keeps
  // A filter that does nothing leaves the include flag set, so both words stay.
  engine_.Hooks.TextIndexTokenFilter = [](const std::string&, const std::string&, const std::string&, bool&) {};
  EXPECT_EQ(Split("keep skip", false, true).size(), 2u);

  // Without a hook the text comes back unchanged.
  EXPECT_EQ(engine_.DoTextIndexFilter("t", "f", "raw"), "raw");
  engine_.Hooks.TextIndexFilter = [](const std::string&, const std::string&, std::string& text) { text += "!"; };
  EXPECT_EQ(engine_.DoTextIndexFilter("t", "f", "raw"), "raw!");
  // A filter that throws is ignored here, and the caller gets the original text instead of an
  // exception.
  engine_.Hooks.TextIndexFilter = [](const std::string&, const std::string&, std::string&) {
    throw std::runtime_error("x");
  };
  EXPECT_EQ(engine_.DoTextIndexFilter("t", "f", "raw"), "raw");
}

}  // namespace
}  // namespace ov::dbengine
