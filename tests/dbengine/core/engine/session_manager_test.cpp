// The session manager's own state: defaults, settings and when they are
// sent, the progress step, passwords, the private folder, the server-side
// test, the component-session mark and the rebinding of handlers.
#include "dbengine/core/engine/session_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "dbengine/core/engine/engine_manager.h"
#include "dbengine/core/engine/password.h"
#include "dbengine/core/storage/os_file_access.h"
#include "tests/support/temp_dir.h"

namespace ov::dbengine {
namespace {

// Each test gets a fresh engine and one session made by it. The session is held as a raw pointer
// and given back through RemoveSession while engine_ still exists, so a test that removes it early
// must also set session_ to null, or TearDown would remove it a second time.
class SessionManagerTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    test::TempEnvTest::SetUp();
    session_ = engine_.CreateSession();
  }
  void TearDown() override {
    if (session_) engine_.RemoveSession(session_);
    test::TempEnvTest::TearDown();
  }
  TOVDBEngineManager engine_;
  TOVDBSessionManager* session_ = nullptr;
};

// SettersSendOnlyChangedValuesAndOnlyWhileConnected passes several of these values back as its
// unchanged ones, so a new default has to be entered there as well.
TEST_F(SessionManagerTest, DefaultsOfLocalAndRemoteFields) {
  const TOVDBSessionManager& s = *session_;
  EXPECT_EQ(s.ProgressSteps(), 20);
  EXPECT_FALSE(s.ForceBufferFlush());
  EXPECT_FALSE(s.StrictChangeDetection());
  EXPECT_EQ(s.LockRetryCount(), 15);
  EXPECT_EQ(s.LockWaitTime(), 100);
  EXPECT_EQ(s.LockProtocol(), lpPessimistic);
  EXPECT_EQ(s.SessionType(), stLocal);
  EXPECT_FALSE(s.IsComponentSession());
  EXPECT_EQ(s.Remote.Address, "127.0.0.1");
  EXPECT_EQ(s.Remote.Port, 12005);
  EXPECT_EQ(s.Remote.TimeoutSeconds, 300u);
  EXPECT_FALSE(s.Remote.Ping);
  EXPECT_EQ(s.Remote.PingIntervalSeconds, 60u);
  EXPECT_FALSE(s.Remote.Encryption);
  EXPECT_EQ(s.Remote.Compression, 0);
  // Compared with the engine's setting instead of a literal, so the test holds whatever that
  // default is.
  EXPECT_EQ(s.Remote.EncryptionPassword, engine_.Settings.DefaultEncryptionPassword);
}

TEST_F(SessionManagerTest, ProgressStepPercent) {
  // The percentage is 100 divided by the steps in whole numbers: 3 gives 33, and 200 gives 0. Zero
  // steps give 100 instead of a division by zero.
  const std::pair<uint16_t, int> cases[] = {{0, 100}, {1, 100}, {3, 33}, {20, 5}, {100, 1}, {200, 0}};
  for (const auto& [steps, percent] : cases) {
    session_->SetProgressSteps(steps);
    EXPECT_EQ(session_->ProgressStepPercent(), percent) << steps << " steps";
  }
}

TEST_F(SessionManagerTest, SettersSendOnlyChangedValuesAndOnlyWhileConnected) {
  int sent = 0;
  // The hook only counts, so each rise of sent is one transmission of the parameters. SetRemote
  // has to come before SetConnected, because the kind cannot be changed once connected.
  session_->SendParameters = [&](TOVDBSessionManager&) { ++sent; };
  session_->SetRemote(true);
  session_->SetConnected(true);
  struct Case {
    const char* name;
    std::function<void()> same, changed;
  };
  // In each row the first call repeats the value the session already has and the second gives a
  // different one. A row whose first value is not the default would count a send too early and
  // fail.
  const Case cases[] = {
      {"LockRetryCount", [&] { session_->SetLockRetryCount(15); }, [&] { session_->SetLockRetryCount(3); }},
      {"LockWaitTime", [&] { session_->SetLockWaitTime(100); }, [&] { session_->SetLockWaitTime(20); }},
      {"LockProtocol", [&] { session_->SetLockProtocol(lpPessimistic); },
       [&] { session_->SetLockProtocol(lpOptimistic); }},
      {"ForceBufferFlush", [&] { session_->SetForceBufferFlush(false); },
       [&] { session_->SetForceBufferFlush(true); }},
      {"StrictChangeDetection", [&] { session_->SetStrictChangeDetection(false); },
       [&] { session_->SetStrictChangeDetection(true); }},
      {"ProgressSteps", [&] { session_->SetProgressSteps(20); }, [&] { session_->SetProgressSteps(4); }},
  };
  for (const Case& c : cases) {
    // Taken anew for each row, so one failing setter does not shift the expected counts of the
    // rows after it.
    const int before = sent;
    c.same();
    EXPECT_EQ(sent, before) << c.name << " unchanged sends nothing";
    c.changed();
    EXPECT_EQ(sent, before + 1) << c.name;
  }
  EXPECT_EQ(session_->LockRetryCount(), 3);
  EXPECT_EQ(session_->LockProtocol(), lpOptimistic);

  // While connected the kind and the encryption stay.
  session_->SetRemote(false);
  // These setters are ignored without an error: the old values are still there below, and the
  // final count shows that nothing was sent for them.
  session_->SetRemoteEncryption(true);
  session_->SetRemoteEncryptionPassword("other");
  EXPECT_TRUE(session_->IsRemote());
  EXPECT_FALSE(session_->Remote.Encryption);
  EXPECT_EQ(session_->Remote.EncryptionPassword, engine_.Settings.DefaultEncryptionPassword);
  session_->SetConnected(false);
  session_->SetLockRetryCount(9);
  // One send for each of the six rows. The refused setters and the new retry count of 9 after the
  // disconnect add none.
  EXPECT_EQ(sent, 6) << "not connected: nothing sent";
  session_->SetRemote(false);
  EXPECT_FALSE(session_->IsRemote());
}

TEST_F(SessionManagerTest, PasswordsAreCaseSensitiveAndARemovedOneComesBackAsItself) {
  session_->AddPassword("Secret");
  session_->AddPassword("secret");
  // A repeated password and an empty one are both dropped, so four calls leave two entries, which
  // differ only in case.
  session_->AddPassword("Secret");
  session_->AddPassword("");
  ASSERT_EQ(session_->ActivePasswords().size(), 2u);
  TOVDBPassword* upper = session_->FindPasswordByText("Secret");
  ASSERT_NE(upper, nullptr);
  EXPECT_NE(upper, session_->FindPasswordByText("secret"));
  EXPECT_EQ(session_->FindPasswordByText("SECRET"), nullptr);

  // The check is made while the password is active and used again after the removal, so the same
  // digest first finds the object and then finds nothing.
  const TOVDBDigest check = upper->MakeCheck();
  EXPECT_EQ(session_->FindPasswordByDigest(check.data()), upper);
  session_->RemovePassword("Secret");
  EXPECT_FALSE(session_->HasPassword("Secret"));
  EXPECT_EQ(session_->FindPasswordByDigest(check.data()), nullptr) << "removed ones are not found";
  EXPECT_EQ(session_->RemovedPasswordCount(), 1u);
  // Adding a removed text again takes the object back from the removed ones, so their count falls
  // from 1 to 0 and pointers held elsewhere stay valid.
  session_->AddPassword("Secret");
  EXPECT_EQ(session_->FindPasswordByText("Secret"), upper) << "the same object again";
  EXPECT_EQ(session_->RemovedPasswordCount(), 0u);
  // Both entries move to the removed ones and are not destroyed, which is why upper may still be
  // used below.
  session_->RemoveAllPasswords();
  EXPECT_TRUE(session_->ActivePasswords().empty());
  EXPECT_EQ(session_->RemovedPasswordCount(), 2u);
  EXPECT_NE(upper->KeyContext(), nullptr) << "removed passwords keep their keys for open tables";
}

TEST_F(SessionManagerTest, PrivateFolderIsTheSessionsOwnUntilSetAndGoesWithTheSession) {
  const std::string own = session_->GetSessionPrivateDir();
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.back(), '/');
  // A search from the back limited to position 0 can match only at the start, so this asks whether
  // the folder lies under the temporary directory.
  EXPECT_EQ(own.rfind(GetTempDirectory(), 0), 0u) << own;
  EXPECT_EQ(session_->GetSessionPrivateDir(), own) << "made once";
  struct stat st {};
  ASSERT_EQ(::stat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type bits. What remains must be access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  TOVDBSessionManager* second = engine_.CreateSession();
  EXPECT_NE(second->GetSessionPrivateDir(), own) << "one folder per session";
  // TearDown knows only session_, so the second session has to be removed here.
  engine_.RemoveSession(second);

  struct Case {
    const char* set;
    std::string expected;
  };
  // Blanks at the ends are cut off and a slash is added only where it is lacking. An empty text
  // means the current directory, not a return to the session's own folder.
  const Case cases[] = {
      {"  /srv/work  ", "/srv/work/"},
      {"/srv/work/", "/srv/work/"},
      {"", GetCurrentDirectoryText() + "/"},
  };
  for (const Case& c : cases) {
    session_->SetSessionPrivateDir(c.set);
    EXPECT_EQ(session_->GetSessionPrivateDir(), c.expected) << "'" << c.set << "'";
  }
  // With a file inside, removing the folder has to clear its contents too. The session points to
  // another directory by now, so this also shows that it still remembers the folder it made
  // itself.
  test::WriteFile(own + "work.dat", "x");
  engine_.RemoveSession(session_);
  session_ = nullptr;
  EXPECT_FALSE(std::filesystem::exists(own)) << "removed with the session";
}

TEST_F(SessionManagerTest, ServerSideAndTheComponentMarkWithItsPasswordHandler) {
  int asked = 0, contextA = 0, contextB = 0;
  session_->PasswordHandler = {[&](void* c, TOVDBSessionManager& s, const std::string& table) {
                                 EXPECT_EQ(&s, session_);
                                 EXPECT_EQ(table, "orders");
                                 // The right context adds 1 and a wrong one 100, so a total of 1
                                 // proves a single call with contextA. The two context integers
                                 // serve only as distinct addresses.
                                 asked += c == &contextA ? 1 : 100;
                                 return true;
                               },
                               &contextA};
  engine_.IsServerEngine = true;
  EXPECT_TRUE(session_->IsServerSide());
  // Setting the mark moves the installed password handler aside with its context and leaves the
  // slot free for the component's own. It also ends the server side, although the engine is still
  // a server engine.
  session_->SetComponentSession(true);
  EXPECT_FALSE(session_->IsServerSide());
  EXPECT_EQ(session_->SetAsidePasswordHandler().Context, &contextA);
  session_->PasswordHandler = {[](void*, TOVDBSessionManager&, const std::string&) { return false; }, &contextB};
  EXPECT_FALSE(session_->DoPassword("orders")) << "the component's handler in force";
  // Clearing the mark puts the handler set aside back over the component's and empties the place
  // where it was kept.
  session_->SetComponentSession(false);
  EXPECT_TRUE(session_->DoPassword("orders")) << "the handler set aside is back";
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(static_cast<bool>(session_->SetAsidePasswordHandler()));
  engine_.IsServerEngine = false;
  EXPECT_FALSE(session_->IsServerSide());
  session_->PasswordHandler = {};
  EXPECT_FALSE(session_->DoPassword("orders")) << "no handler: no password";
}

TEST_F(SessionManagerTest, RebindHandlersMovesEveryInstalledContext) {
  int thread = 0, old = 0;
  session_->RemoteTimeoutHandler = {[](void*, bool&) {}, &old};
  session_->DatabaseRightsHandler = {[](void*, const std::string&, uint32_t& r) { r = 3; }, &old};
  session_->PasswordHandler = {[](void*, TOVDBSessionManager&, const std::string&) { return true; }, &old};
  // The order matters: the first password handler must be installed before the mark is set so that
  // it is the one set aside, and the second then takes the free slot.
  session_->SetComponentSession(true);
  session_->PasswordHandler = {[](void*, TOVDBSessionManager&, const std::string&) { return true; }, &old};
  session_->RebindHandlers(&thread);
  EXPECT_EQ(session_->RemoteTimeoutHandler.Context, &thread);
  EXPECT_EQ(session_->DatabaseRightsHandler.Context, &thread);
  EXPECT_EQ(session_->SetAsidePasswordHandler().Context, &thread) << "the set-aside one for a component session";
  // In a component session the handler in force belongs to the component, so its context must not
  // move to the new one.
  EXPECT_EQ(session_->PasswordHandler.Context, &old);
  EXPECT_EQ(session_->RemoteLoginHandler.Context, nullptr) << "not installed: untouched";
  // The rights the callback wrote come back unchanged. With no directory handler installed, the
  // next call returns the database name itself.
  EXPECT_EQ(session_->DoGetDatabaseRights("db"), 3u);
  EXPECT_EQ(session_->DoGetDatabaseDirectory("db"), "db");
}

}  // namespace
}  // namespace ov::dbengine
