// Session components: the property table, automatic names, the refusal
// texts, opening and closing with the default session and the private
// folder, passwords, databases by name, and sessions of several threads.
#include "dbengine/components/engine/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dbengine/components/engine/database.h"
#include "dbengine/components/engine/database_error.h"
#include "dbengine/components/engine/engine_component.h"
#include "dbengine/core/tables/database_manager.h"
#include "tests/dbengine/components/engine/components_support.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

using test::RefusalOf;

using SessionTest = test::ComponentsTest;

// Compared as a whole text. A setter on an open session and the engine's SetActive(false) must
// both give exactly this wording, so the constant serves both tests.
const std::string kActive = "Cannot perform this operation on an active session";

// Each row pairs a call that changes a setting with one that repeats the value the session already
// holds. RefusalOf gives the text of a refusal or an empty string, so one loop can check both
// outcomes.
TEST_F(SessionTest, ShapingSettingsAreRefusedWhileActiveAndTheSameValueIsAccepted) {
  TOVDBSession s;
  s.SetSessionName("shape");
  s.Open();
  // The second function of a row must match what the session holds at that moment: the name
  // "shape" given above, otherwise the default of the property, such as port 12005. The encryption
  // password is read back from the session instead of being spelled out here.
  const struct {
    const char* name;
    std::function<void()> change, same;
  } rows[] = {
      {"SessionType", [&] { s.SetSessionType(stRemote); }, [&] { s.SetSessionType(stLocal); }},
      {"RemoteEncryption", [&] { s.SetRemoteEncryption(true); }, [&] { s.SetRemoteEncryption(false); }},
      {"RemoteEncryptionPassword", [&] { s.SetRemoteEncryptionPassword("p"); },
       [&] { s.SetRemoteEncryptionPassword(s.RemoteEncryptionPassword()); }},
      {"RemoteHost", [&] { s.SetRemoteHost("db"); }, [&] { s.SetRemoteHost(""); }},
      {"RemoteAddress", [&] { s.SetRemoteAddress("10.0.0.1"); }, [&] { s.SetRemoteAddress("127.0.0.1"); }},
      {"RemotePort", [&] { s.SetRemotePort(1); }, [&] { s.SetRemotePort(12005); }},
      {"RemoteService", [&] { s.SetRemoteService("ovdb"); }, [&] { s.SetRemoteService(""); }},
      {"RemoteUser", [&] { s.SetRemoteUser("u"); }, [&] { s.SetRemoteUser(""); }},
      {"RemotePassword", [&] { s.SetRemotePassword("p"); }, [&] { s.SetRemotePassword(""); }},
      {"SessionName", [&] { s.SetSessionName("other"); }, [&] { s.SetSessionName("shape"); }},
      {"AutoSessionName", [&] { s.SetAutoSessionName(true); }, [&] { s.SetAutoSessionName(false); }},
  };
  // The rows share the same two assertions, so the trace puts the property's name into a failure
  // message.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(RefusalOf(r.change), kActive);
    EXPECT_EQ(RefusalOf(r.same), "");
  }
  // A refused setter must also leave the value alone. The rows tried port 1 and the name "other",
  // and neither may have stuck.
  EXPECT_EQ(s.RemotePort(), 12005);
  EXPECT_EQ(s.SessionName(), "shape");
}

// Unlike the settings in the test above, these may change while the session is open. The checks
// read the engine session and not the component, so a setter that merely stored its value would
// fail here.
TEST_F(SessionTest, TuningSettingsAreHandedToTheEngineSessionAtOnce) {
  TOVDBSession s;
  s.SetSessionName("tune");
  s.Open();
  // Taken after Open and before the setters, so the changes have to reach the engine session that
  // already exists.
  TOVDBSessionManager& e = *s.EngineSession();
  s.SetForceBufferFlush(true);
  s.SetStrictChangeDetection(true);
  s.SetLockRetryCount(3);
  s.SetLockWaitTime(250);
  s.SetLockProtocol(lpOptimistic);
  s.SetProgressSteps(50);
  s.SetRemoteCompression(6);
  s.SetRemoteTrace(true);
  s.SetRemoteTimeout(120);
  s.SetRemotePing(false);
  s.SetRemotePingInterval(45);
  EXPECT_TRUE(e.ForceBufferFlush());
  EXPECT_TRUE(e.StrictChangeDetection());
  EXPECT_EQ(e.LockRetryCount(), 3);
  EXPECT_EQ(e.LockWaitTime(), 250);
  EXPECT_EQ(e.LockProtocol(), lpOptimistic);
  EXPECT_EQ(e.ProgressSteps(), 50);
  EXPECT_EQ(e.Remote.Compression, 6);
  EXPECT_TRUE(e.Remote.Trace);
  // The engine side holds this as unsigned seconds, hence the unsigned literals here and for the
  // ping interval.
  EXPECT_EQ(e.Remote.TimeoutSeconds, 120u);
  EXPECT_FALSE(e.Remote.Ping);
  EXPECT_EQ(e.Remote.PingIntervalSeconds, 45u);
}

// Everything up to Open runs on a closed session: first the defaults, then the limits, then values
// the component has to keep until there is an engine session to take them.
TEST_F(SessionTest, BoundsAndIgnoredValuesAndTheSettingsAnOpenHandsOn) {
  TOVDBSession s;
  EXPECT_EQ(s.EngineVersion(), "4.45 Build 5");
  EXPECT_EQ(s.ProgressSteps(), 20);
  EXPECT_EQ(s.RemoteTimeout(), 300);
  EXPECT_EQ(s.RemotePingInterval(), 60);
  EXPECT_TRUE(s.RemotePing());
  EXPECT_TRUE(s.KeepConnections());
  EXPECT_EQ(s.LockRetryCount(), 15);
  EXPECT_EQ(s.LockWaitTime(), 100);
  EXPECT_EQ(s.RemoteAddress(), "127.0.0.1");
  EXPECT_EQ(s.RemotePort(), 12005);
  // A step count that is too high is ignored, not cut down: 150 leaves the 20 in place, while 100
  // is still accepted.
  s.SetProgressSteps(150);
  EXPECT_EQ(s.ProgressSteps(), 20);
  s.SetProgressSteps(100);
  EXPECT_EQ(s.ProgressSteps(), 100);
  // These two settings are raised to a minimum instead of being ignored: a timeout of 0 becomes 60
  // and a ping interval of 10 becomes 30.
  s.SetRemoteTimeout(0);
  EXPECT_EQ(s.RemoteTimeout(), 60);
  s.SetRemotePingInterval(10);
  EXPECT_EQ(s.RemotePingInterval(), 30);
  s.SetForceBufferFlush(true);
  s.SetLockProtocol(lpOptimistic);
  s.SetSessionName("bounds");
  s.Open();
  // The values set before Open must arrive in the engine session, including the 100 progress steps
  // that replaced the default of 20.
  EXPECT_TRUE(s.EngineSession()->ForceBufferFlush());
  EXPECT_EQ(s.EngineSession()->LockProtocol(), lpOptimistic);
  EXPECT_EQ(s.EngineSession()->ProgressSteps(), 100);
  EXPECT_TRUE(s.EngineSession()->IsComponentSession());
}

// The lowest free number is taken, and a component without a name of its own gets just an
// underscore and that number. The number and the session name are held separately, which the steps
// after the first release depend on.
TEST_F(SessionTest, AutomaticNamesCountFromOneAndReuseAFreedNumber) {
  auto first = std::make_unique<TOVDBSession>();
  auto second = std::make_unique<TOVDBSession>();
  first->SetAutoSessionName(true);
  second->SetAutoSessionName(true);
  EXPECT_EQ(first->SessionName(), "_1");
  EXPECT_EQ(second->SessionName(), "_2");
  // Destroying the first session frees number 1 while the second still holds 2, so the next
  // automatic name is "_1" and not "_3".
  first.reset();
  TOVDBSession third;
  third.SetAutoSessionName(true);
  EXPECT_EQ(third.SessionName(), "_1");
  third.SetAutoSessionName(false);
  EXPECT_EQ(third.SessionName(), "_1") << "the name stays";
  // Number 1 is free again, but the third session still carries the name "_1", so a session
  // drawing that number collides. The temporary is destroyed inside the lambda, so its failed
  // attempt does not keep the number from the fourth session below.
  EXPECT_EQ(RefusalOf([] { TOVDBSession().SetAutoSessionName(true); }), "Session name '_1' already exists")
      << "the freed number's name is still taken";
  // Once the third session is renamed, neither the number 1 nor the name "_1" is in use, and the
  // fourth session can have both.
  third.SetSessionName("renamed");
  TOVDBSession fourth;
  fourth.SetAutoSessionName(true);
  EXPECT_EQ(fourth.SessionName(), "_1") << "switching off gave the number back";
}

// An automatic name is the component's name, an underscore and the number. The engine session's
// name is that session name with one more suffix, which differs between automatic and explicit
// naming.
TEST_F(SessionTest, ANamedComponentsAutomaticNameAndItsEngineSessionsName) {
  TOVDBSession s;
  s.SetName("FaxJobs");
  s.SetAutoSessionName(true);
  EXPECT_EQ(s.SessionName(), "FaxJobs_1");
  // Renaming the component keeps the number and replaces the part before it, so "FaxJobs_1" turns
  // into "Mail_1". This happens before Open, since the session name is fixed while the session is
  // active.
  s.SetName("Mail");
  EXPECT_EQ(s.SessionName(), "Mail_1") << "a rename makes the name again";
  s.Open();
  // The automatically named session gets the suffix "_0", while the explicitly named one below
  // gets "_-1".
  EXPECT_EQ(s.EngineSession()->SessionName, "Mail_1_0");
  TOVDBSession plain;
  plain.SetSessionName("plain");
  plain.Open();
  EXPECT_EQ(plain.EngineSession()->SessionName, "plain_-1");
}

TEST_F(SessionTest, RefusalTexts) {
  TOVDBSession s;
  // Neither a name nor automatic naming is set, so Open has nothing to register the session under
  // and must leave it inactive.
  EXPECT_EQ(RefusalOf([&] { s.Open(); }), "Session name is missing");
  EXPECT_FALSE(s.Active());
  // Session names are compared without regard to case, so this clashes with the default session
  // "Default". The message quotes the caller's spelling, not the registered one.
  EXPECT_EQ(RefusalOf([&] { s.SetSessionName("dEFAULT"); }), "Session name 'dEFAULT' already exists");
  EXPECT_EQ(RefusalOf([&] { s.AddPassword("p"); }), "Cannot perform this operation on an inactive session");
  EXPECT_EQ(RefusalOf([&] { s.RemovePassword("p"); }), "Cannot perform this operation on an inactive session");
  EXPECT_EQ(RefusalOf([&] { s.RemoveAllPasswords(); }), "Cannot perform this operation on an inactive session");
  // Automatic naming alone blocks a name set by hand; the session has not been opened at this
  // point. It now holds "_1", which the last check needs as a name already taken.
  s.SetAutoSessionName(true);
  EXPECT_EQ(RefusalOf([&] { s.SetSessionName("mine"); }), "Cannot perform this operation on the active auto-session");
  TOVDBSession other;
  EXPECT_EQ(RefusalOf([&] { other.SetSessionName("_1"); }), "Session name '_1' already exists");
}

// Opening a named session also brings up the engine and the default session, and closing it must
// not take those down again. The startup handlers record the order in which they run.
TEST_F(SessionTest, OpeningOpensTheDefaultSessionFirstAndClosingLeavesItOpen) {
  std::vector<std::string> order;
  GetDefaultSession()->OnStartup = [&](TOVDBSession& s) { order.push_back(s.SessionName()); };
  TOVDBSession s;
  s.SetSessionName("worker");
  s.OnStartup = [&](TOVDBSession& x) { order.push_back(x.SessionName()); };
  std::string shut;
  s.OnShutdown = [&](TOVDBSession&) { shut = "closed"; };
  s.Open();
  EXPECT_TRUE(GetEngine()->Active()) << "opening starts the engine";
  // The worker's startup handler runs before that of the default session, so the names are
  // recorded in this order.
  EXPECT_EQ(order, (std::vector<std::string>{"worker", "Default"}));
  EXPECT_TRUE(GetDefaultSession()->Active());
  s.Close();
  EXPECT_EQ(shut, "closed");
  EXPECT_FALSE(s.Active());
  EXPECT_TRUE(GetDefaultSession()->Active());
  EXPECT_EQ(GetEngine()->Instance().Manager().SessionCount(), 1);
}

// Follows the private folder from Open, which does not create it, through the first call of
// PrivateDirectory, which does, to Close, which removes it.
TEST_F(SessionTest, TheSessionsFolderIsPrivateUnderTempDirectoryMadeOnFirstUseAndGoneAfterClose) {
  test::TempDir parent;
  TOVDBSession s;
  EXPECT_EQ(s.TempDirectory(), std::filesystem::temp_directory_path().string() + "/");
  s.SetTempDirectory(parent.path());
  s.SetSessionName("private");
  s.Open();
  EXPECT_TRUE(std::filesystem::is_empty(parent.path())) << "made only when first needed";
  const std::string folder = s.PrivateDirectory();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // The folder ends with a slash, so the first parent_path only strips that slash:
  // "/t/ovdb-session-x/" gives "/t/ovdb-session-x". Only the second parent_path, on the next line,
  // reaches the parent "/t".
  const std::filesystem::path p = std::filesystem::path(folder).parent_path();
  EXPECT_EQ(p.parent_path().string(), parent.path());
  // Calling rfind with start position 0 can match only at the beginning, so this is a test for the
  // prefix.
  EXPECT_EQ(p.filename().string().rfind("ovdb-session-", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must give access to the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(s.EngineSession()->GetSessionPrivateDir(), folder) << "the engine puts its result tables there";
  // A file is left in the folder so that Close has to remove a folder with contents, not just an
  // empty one.
  test::WriteFile(folder + "result.dat", "x");
  s.Close();
  EXPECT_FALSE(std::filesystem::exists(p));
  // The closed session is used again with a parent that does not exist. Open still succeeds
  // because the folder is made later, so the error comes from PrivateDirectory, and Close must
  // cope with a session that never got its folder.
  test::TempDir missing;
  s.SetTempDirectory(missing / "none");
  s.Open();
  EXPECT_THROW(s.PrivateDirectory(), EOVDBEngineError) << "no parent folder, no private folder";
  s.Close();
  EXPECT_FALSE(s.Active());
}

TEST_F(SessionTest, ARemoteSessionFailsWith11280AndStaysInactive) {
  TOVDBSession s;
  s.SetSessionName("remote");
  s.SetSessionType(stRemote);
  // Nothing listens there.
  s.SetRemoteAddress("127.0.0.1");
  s.SetRemotePort(1);
  s.SetRemoteTimeout(2);
  // The exception is caught by hand because its error code and remote name are checked too. If
  // Open returns normally, ADD_FAILURE reports it.
  try {
    s.Open();
    ADD_FAILURE() << "opened";
  } catch (const EOVDBEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), OVDB_REMOTECONNECT);
    EXPECT_EQ(e.RemoteName(), "127.0.0.1");
  }
  EXPECT_FALSE(s.Active());
  // The failed Open has still brought up the engine and the default session. The remote session's
  // own entry must be gone from the manager, or the count would be 2.
  EXPECT_EQ(GetEngine()->Instance().Manager().SessionCount(), 1) << "only the default session is left";
}

TEST_F(SessionTest, TablePasswordsAreRefusedWithoutAHandler) {
  TOVDBSession s;
  s.SetSessionName("passwords");
  s.Open();
  // Without a handler there is nobody to supply a password, so the engine's request is answered
  // with false.
  EXPECT_FALSE(s.EngineSession()->DoPassword("jobs"));
  // The handler answers in two ways: it adds the password to the session that asks, and it sets
  // the flag that tells the engine to go on.
  s.OnPassword = [](TOVDBSession& sender, bool& continueIt) {
    sender.AddPassword("secret");
    continueIt = true;
  };
  EXPECT_TRUE(s.EngineSession()->DoPassword("jobs"));
  EXPECT_TRUE(s.EngineSession()->HasPassword("secret"));
  s.RemovePassword("secret");
  EXPECT_FALSE(s.EngineSession()->HasPassword("secret"));
  s.AddPassword("a");
  s.AddPassword("b");
  s.RemoveAllPasswords();
  EXPECT_TRUE(s.EngineSession()->ActivePasswords().empty());
}

// A path given as a database name yields a temporary database with that path as its directory. It
// lives by its user count, while a database owned by the caller must survive being closed through
// the session.
TEST_F(SessionTest, DatabasesByNameAreMadeTemporarilyAndFreedWithTheirLastUser) {
  test::TempDir dir;
  TOVDBSession s;
  s.SetSessionName("byname");
  // The default is true. It is switched off here so that the temporary database goes away with its
  // last user.
  s.SetKeepConnections(false);
  // The session has not been opened by hand; opening a database by name does that as well.
  TOVDBDatabase& made = s.OpenDatabase(dir.path());
  EXPECT_TRUE(s.Active());
  EXPECT_TRUE(made.Temporary());
  EXPECT_TRUE(made.Connected());
  EXPECT_EQ(made.Directory(), dir.path());
  // The component returns the directory as it was given, while the engine's database adds the
  // closing slash.
  EXPECT_EQ(made.EngineDatabase()->Directory(), dir.path() + "/");
  // The second call returns the same object and counts another user. With two users the first
  // CloseDatabase leaves it in the list and the second one frees it, after which the reference
  // must not be used.
  EXPECT_EQ(&s.OpenDatabase(dir.path()), &made) << "found again by name";
  EXPECT_EQ(made.UserCount(), 2);
  s.CloseDatabase(made);
  EXPECT_EQ(s.Databases().size(), 1u);
  s.CloseDatabase(made);
  EXPECT_TRUE(s.Databases().empty()) << "the last user freed it";

  TOVDBDatabase named(&s);
  named.SetDatabaseName("jobs");
  named.SetDirectory(dir.path());
  // The lookup ignores case, so "JOBS" finds the database named "jobs" instead of making a
  // temporary one.
  EXPECT_EQ(&s.OpenDatabase("JOBS"), &named);
  s.CloseDatabase(named);
  EXPECT_TRUE(named.Connected()) << "its own KeepConnection keeps it";
}

// The same list of calls runs twice, first on the closed session, where each call must be refused,
// then on the open local one, where each must pass without an error.
TEST_F(SessionTest, AdministrationCallsNeedAnActiveSessionAndALocalOneAnswersNothing) {
  TOVDBSession s;
  s.SetSessionName("admin");
  // The outputs start with recognisable values, so the checks can tell an output that was emptied
  // from one that was left alone.
  std::vector<std::string> list{"stale"};
  std::string description = "old", path = "/old";
  TOVDBSession::TRemoteServerConfig config;
  config.MaxConnections = 9;
  config.AllowedAddresses = {"10.0.0.1"};
  config.BlockedAddresses = {"10.0.0.2"};
  TOVDBSession::TRemoteSessionInfo info;
  info.UserName = "kept";
  // The lambdas capture by reference, so both rounds work on the same list, strings and records,
  // and the checks below see what the calls left there.
  const std::function<void()> calls[] = {
      [&] { s.GetRemoteUserNames(list); },
      [&] { s.AddRemoteUser("fax", "pw", "Fax Server: fax", false, 10); },
      [&] { s.DeleteRemoteUser("fax"); },
      [&] { s.GetRemoteDatabaseNames(list); },
      [&] { s.GetRemoteDatabase("FaxMain", description, path); },
      [&] { s.AddRemoteDatabase("FaxMain", "main", "/srv/fax"); },
      [&] { s.ModifyRemoteDatabase("FaxMain", "main", "/srv/fax"); },
      [&] { s.DeleteRemoteDatabase("FaxMain"); },
      [&] { s.GetRemoteDatabaseUserNames("FaxMain", list); },
      [&] { s.AddRemoteDatabaseUser("FaxMain", "fax", 383); },
      [&] { s.DeleteRemoteDatabaseUser("FaxMain", "fax"); },
      [&] { s.GetRemoteServerConfig(config); },
      [&] { s.ModifyRemoteServerConfig(config); },
      [&] { s.StartRemoteServer(); },
      [&] { s.StopRemoteServer(); },
      [&] { s.GetRemoteSessionCount(); },
      [&] { s.GetRemoteSessionInfo(1, info); },
  };
  for (const auto& call : calls)
    EXPECT_EQ(RefusalOf(call), "Cannot perform this operation on an inactive session");
  EXPECT_EQ(list, std::vector<std::string>{"stale"}) << "a refused call leaves the list alone";
  s.Open();
  for (const auto& call : calls) EXPECT_EQ(RefusalOf(call), "");
  EXPECT_TRUE(list.empty());
  // Joined together, the two strings are empty only if both were cleared.
  EXPECT_EQ(description + path, "");
  EXPECT_TRUE(config.AllowedAddresses.empty() && config.BlockedAddresses.empty());
  EXPECT_EQ(s.GetRemoteSessionCount(), 0);
  // Asking for a session that is not there returns false and leaves the record as it was, whereas
  // the list calls empty their output.
  EXPECT_FALSE(s.GetRemoteSessionInfo(1, info));
  EXPECT_EQ(info.UserName, "kept");
}

// A database may outlive its session. It is then disconnected and handed to the default session,
// which it shows with an empty session name, and its own name and directory still serve to open it
// again.
TEST_F(SessionTest, FreeingASessionRebindsItsDatabasesToTheDefaultSession) {
  test::TempDir dir;
  auto s = std::make_unique<TOVDBSession>();
  s->SetSessionName("going");
  TOVDBDatabase db(s.get());
  db.SetDatabaseName("data");
  db.SetDirectory(dir.path());
  db.Open();
  s.reset();
  EXPECT_FALSE(db.Connected());
  EXPECT_EQ(db.Session(), GetDefaultSession());
  EXPECT_EQ(db.SessionName(), "");
  db.Open();
  EXPECT_TRUE(db.Connected());
}

// ---- Several threads ----

class SessionThreads : public SessionTest {};

TEST_F(SessionThreads, ManyThreadsOpeningAutoNamedSessionsGetTheirOwnNamesAndOneDefault) {
  std::atomic<int> defaultOpens{0};
  // The default session may be opened from any of the worker threads, so the handler counts with
  // an atomic.
  GetDefaultSession()->OnStartup = [&](TOVDBSession&) { ++defaultOpens; };
  constexpr int kThreads = 8;
  // Each thread writes only its own element, and the main thread reads after the joins, so these
  // vectors need no lock.
  std::vector<std::string> names(kThreads);
  std::vector<std::string> failures(kThreads);
  std::mutex m;
  std::condition_variable cv;
  int opened = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      try {
        TOVDBSession s;
        s.SetAutoSessionName(true);
        s.Open();
        names[t] = s.SessionName();
        // Declared after the session, the lock is released first when the block ends, so the
        // sessions close without holding the mutex.
        std::unique_lock<std::mutex> lock(m);
        ++opened;
        cv.notify_all();
        // All stay open until every one is: no number is freed early.
        cv.wait(lock, [&] { return opened == kThreads; });
      } catch (const std::exception& e) {
        // A failed thread counts itself as well. Otherwise the others would wait for a count of 8
        // that never comes, and the joins would hang.
        failures[t] = e.what();
        std::lock_guard<std::mutex> lock(m);
        ++opened;
        cv.notify_all();
      }
    });
  for (auto& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  const std::set<std::string> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads));
  // With all eight sessions open at once, the names must be exactly "_1" to "_8", without gaps.
  for (int n = 1; n <= kThreads; ++n) EXPECT_EQ(unique.count("_" + std::to_string(n)), 1u) << n;
  EXPECT_EQ(defaultOpens.load(), 1);
}

TEST_F(SessionThreads, EngineStopIsRefusedWhileAnotherThreadsSessionIsActive) {
  test::TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  // Guarded by the mutex; each side changes it and then wakes the other, so the stop attempt falls
  // while the worker's database is open.
  int step = 0;  // 1 worker open, 2 worker may go on, 3 worker done, 4 worker closed
  bool workedAfterRefusal = false;
  std::string workerError;
  std::thread worker([&] {
    try {
      TOVDBSession s;
      s.SetAutoSessionName(true);
      TOVDBDatabase db(&s);
      db.SetDatabaseName("work");
      db.SetDirectory(dir.path());
      db.Open();
      {
        std::unique_lock<std::mutex> lock(m);
        step = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return step == 2; });
      }
      // A complete transaction after the refused stop shows that the refusal left the worker's
      // session and database usable.
      db.StartTransaction();
      db.Commit();
      workedAfterRefusal = s.Active() && db.Connected() && !db.InTransaction();
      {
        std::unique_lock<std::mutex> lock(m);
        step = 3;
        cv.notify_all();
      }
    } catch (const std::exception& e) {
      workerError = e.what();
    }
    // The session and the database belong to the try block, so both are destroyed by the time step
    // 4 is announced.
    std::lock_guard<std::mutex> lock(m);
    step = 4;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return step >= 1; });
  }
  EXPECT_EQ(RefusalOf([] { GetEngine()->SetActive(false); }), kActive);
  EXPECT_TRUE(GetEngine()->Active());
  {
    std::unique_lock<std::mutex> lock(m);
    step = 2;
    cv.notify_all();
    cv.wait(lock, [&] { return step == 4; });
  }
  worker.join();
  EXPECT_EQ(workerError, "");
  EXPECT_TRUE(workedAfterRefusal);
  // A session of the calling thread does not block the stop. It is closed along with the engine,
  // where the worker's session caused a refusal.
  TOVDBSession mine;
  mine.SetSessionName("mine");
  mine.Open();
  EXPECT_EQ(RefusalOf([] { GetEngine()->SetActive(false); }), "") << "the own thread's sessions are closed";
  EXPECT_FALSE(mine.Active());
  EXPECT_FALSE(GetEngine()->Active());
}

// At process end the engine goes only after the other threads' sessions.
TEST_F(SessionThreads, ReleasingTheEngineWaitsUntilAnotherThreadsSessionHasClosed) {
  test::TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  bool open = false, closeNow = false;
  // Written by one thread and read by others outside the mutex, hence atomic.
  std::atomic<bool> released{false};
  std::atomic<bool> workedMeanwhile{false};
  std::thread worker([&] {
    // Held by pointers so that the worker can destroy the database and the session at a chosen
    // point, after it has recorded whether the engine was still there.
    auto s = std::make_unique<TOVDBSession>();
    s->SetAutoSessionName(true);
    auto db = std::make_unique<TOVDBDatabase>(s.get());
    db->SetDatabaseName("work");
    db->SetDirectory(dir.path());
    db->Open();
    {
      std::unique_lock<std::mutex> lock(m);
      open = true;
      cv.notify_all();
      cv.wait(lock, [&] { return closeNow; });
    }
    db->StartTransaction();
    db->Commit();
    workedMeanwhile = !released;
    // The database goes before its session; the other way round it would be moved to the default
    // session.
    db.reset();
    s.reset();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
  }
  // ReleaseEngine blocks until the worker's session is closed, so it needs a thread of its own
  // while the main thread gives the worker its signal.
  std::thread releaser([&] {
    ReleaseEngine();
    released = true;
  });
  // The releaser cannot finish before the worker was told to close.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(released.load());
  {
    std::lock_guard<std::mutex> lock(m);
    closeNow = true;
    cv.notify_all();
  }
  worker.join();
  releaser.join();
  EXPECT_TRUE(workedMeanwhile.load());
  EXPECT_TRUE(released.load());
  // After the release no engine instance may be left.
  EXPECT_EQ(GetEngineInstance(), nullptr);
}

}  // namespace
}  // namespace ov::dbengine
