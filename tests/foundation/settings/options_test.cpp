/*
 * Exercises the settings object against a temporary registry and config folder, checking both what
 * it holds in memory and what it leaves in storage. The fixture swaps in hand-driven timers before
 * a TOptions is built, so auto-lock periods pass without waiting, while a message window records
 * what the settings code posts to the hub. Tests usually seed the registry, load one section, then
 * read the stored values back through a separate registry object. Hub counts add up over the life
 * of one window, so expected numbers include earlier posts. The log-on start tests work on real
 * desktop entry files, and one fixture runs the platform timer itself.
 */
#include "foundation/settings/options.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "foundation/settings/autostart.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/modem_settings.h"
#include "foundation/utils/hub_posting.h"
#include "platform/messages.h"
#include "platform/paths.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

namespace fs = std::filesystem;

// A timer driven by the test: Advance moves its clock.
class FakeTimer : public TAutoLockTimer {
 public:
  void SetInterval(uint32_t ms) override { interval_ = ms; }
  uint32_t Interval() const override { return interval_; }
  // Any call, even one that repeats the current state, clears the elapsed time. That is how
  // re-enabling restarts a full period.
  void SetEnabled(bool enabled) override {
    enabled_ = enabled;
    elapsed_ = 0;
  }
  bool Enabled() const override { return enabled_; }
  void Advance(uint64_t ms) {
    // Steps one millisecond at a time and rechecks the state on each step, because the callback
    // may disable the timer or change its interval. With interval 0 the loop ends at once, so
    // nothing fires.
    for (uint64_t i = 0; i < ms && enabled_ && interval_ > 0; ++i)
      if (++elapsed_ >= interval_) {
        elapsed_ = 0;
        if (OnTimer) OnTimer();
      }
  }

 private:
  uint32_t interval_ = 1000;
  bool enabled_ = false;
  uint64_t elapsed_ = 0;
};

// The hub window of the test: counts what is posted to it.
class Hub {
 public:
  Hub() {
    // The handler captures this, so the object must stay in place while the window exists.
    window_ = platform::CreateMessageWindow([this](platform::HWND, platform::UINT msg, platform::WPARAM,
                                                   platform::LPARAM lParam) -> platform::LRESULT {
      messages.push_back(msg);
      if (msg == 33868) {
        // The block arrives through lParam and has to be taken with the type that belongs to its
        // message number. The text is copied out before the block goes away.
        auto block = platform::TakeBlock<TLogLineBlock>(lParam);
        logLines.emplace_back(block->Text.str());
      } else if (msg == 33870) {
        platform::TakeBlock<TErrorLogBlock>(lParam);
      }
      return 0;
    });
    SetHubWindow(window_);
  }
  ~Hub() {
    // Unregister first, so nothing can be posted to a window that is already destroyed.
    SetHubWindow(0);
    platform::DestroyMessageWindow(window_);
  }
  void Pump() {
    platform::MSG m;
    while (platform::PeekMessage(m)) platform::DispatchMessage(m);
  }
  // Posted messages wait in the queue until dispatched, so the queue is drained before counting.
  // The vector is not cleared, which makes the result a running total.
  int Count(platform::UINT msg) {
    Pump();
    int n = 0;
    for (auto m : messages) n += m == msg ? 1 : 0;
    return n;
  }
  std::vector<platform::UINT> messages;
  std::vector<std::string> logLines;

 private:
  platform::HWND window_ = 0;
};

class OptionsTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    ::setenv("XDG_CONFIG_HOME", (tmp_ / "xdg").c_str(), 1);
    // Must be in place before a test constructs a TOptions. The factory gives the timer away and
    // keeps only a raw pointer, in creation order, so an entry is usable only while its owner
    // lives.
    SetAutoLockTimerFactory([this] {
      auto t = std::make_unique<FakeTimer>();
      timers_.push_back(t.get());
      return t;
    });
  }
  void TearDown() override {
    // The factory captures this fixture, so it has to be removed before the fixture goes away.
    SetAutoLockTimerFactory(nullptr);
    ::unsetenv("XDG_CONFIG_HOME");
    TempEnvTest::TearDown();
  }
  FakeTimer& TimerOf(size_t i) { return *timers_.at(i); }

  std::vector<FakeTimer*> timers_;
};

// Gives an empty vector both when the key cannot be opened and when the value is not binary, so
// callers check the size before indexing.
std::vector<uint8_t> Signature() {
  platform::Registry reg;
  if (!reg.OpenKeyReadOnly(test::Key("Modem Driver"))) return {};
  return reg.GetDataType("Signature") == platform::RegDataType::Binary ? reg.ReadBinary("Signature")
                                                                        : std::vector<uint8_t>{};
}

// A failed ASSERT returns only from this helper; the calling test carries on.
void PutSignature(const void* data, int size) {
  platform::Registry reg;
  ASSERT_TRUE(reg.OpenKey(test::Key("Modem Driver"), true));
  reg.WriteBinaryData("Signature", data, size);
}

TEST_F(OptionsTest, FreshInstanceHoldsNothing) {
  TOptions o;
  EXPECT_TRUE(o.Modem_List.empty());
  EXPECT_TRUE(o.Forward_ToEmailList.empty());
  EXPECT_TRUE(o.IGroupList.empty());
  EXPECT_TRUE(o.Client_List.empty());
  EXPECT_FALSE(o.General_AutoStart());
  EXPECT_EQ(o.General_AppVersion(), "");
  EXPECT_EQ(o.Mail_SmtpPort, 0);
  EXPECT_EQ(o.Security.PasswordLength, 0);
  EXPECT_FALSE(o.AutoLockTimer->Enabled());
  for (const auto& list : o.LockedFolderLists) EXPECT_EQ(list.Count(), 0);
}

TEST_F(OptionsTest, LockedFolderLists) {
  TOptions o;
  o.LockFolder(0, "c:\\faxes");
  // Folder names match without regard to case, so the lower-case entry is found.
  EXPECT_TRUE(o.IsFolderLocked(0, "C:\\Faxes"));
  EXPECT_FALSE(o.IsFolderLocked(1, "C:\\Faxes"));
  // Differs from the stored entry only in case, so it counts as a duplicate and the list stays at
  // one.
  o.LockFolder(0, "C:\\FAXES");
  EXPECT_EQ(o.LockedFolderLists[0].Count(), 1);
  o.UnlockFolder(0, "D:\\absent");
  EXPECT_EQ(o.LockedFolderLists[0].Count(), 1);
  // There are four lists, 0 to 3. An index beyond them is ignored by all three calls rather than
  // wrapped: 7 modulo 4 would be 3, and the loop below shows that list still empty.
  o.LockFolder(7, "C:\\Faxes");
  o.UnlockFolder(7, "C:\\Faxes");
  EXPECT_FALSE(o.IsFolderLocked(7, "C:\\Faxes"));
  EXPECT_TRUE(o.IsFolderLocked(0, "C:\\Faxes"));
  for (size_t k = 1; k < 4; ++k) EXPECT_EQ(o.LockedFolderLists[k].Count(), 0);
}

TEST_F(OptionsTest, LockedFoldersLoadSkipEmptyEntriesAndTheDestructorWritesThem) {
  test::PutInt("Locked Folders\\Incoming", "Count", 2);
  test::Put("Locked Folders\\Incoming", "Folder1", "");
  test::Put("Locked Folders\\Incoming", "Folder2", "D:\\In");
  test::PutInt("Locked Folders\\Archives\\Outgoing", "Count", 1);
  test::Put("Locked Folders\\Archives\\Outgoing", "Folder1", "E:\\Old");
  {
    TOptions o;
    o.LoadLockedFolders();
    // Count was 2 but Folder1 was empty, so only the second entry is loaded.
    EXPECT_EQ(o.LockedFolderLists[0].Items(), StringList{"D:\\In"});
    EXPECT_EQ(o.LockedFolderLists[3].Items(), StringList{"E:\\Old"});
    EXPECT_EQ(test::Stored(test::Key("Locked Folders\\Outgoing"), "Count"), "0");  // written back
    // Saving renumbers from 1: the folder read from Folder2 moves to Folder1, and the leftover
    // Folder2 value is removed.
    o.SaveLockedFolders();
    EXPECT_EQ(test::Stored(test::Key("Locked Folders\\Incoming"), "Count"), "1");
    EXPECT_EQ(test::Stored(test::Key("Locked Folders\\Incoming"), "Folder1"), "D:\\In");
    EXPECT_EQ(test::Stored(test::Key("Locked Folders\\Incoming"), "Folder2"), "<none>");
    // These two changes are deliberately not saved here; the end of the scope has to write them.
    o.UnlockFolder(3, "e:\\old");
    o.LockFolder(1, "F:\\Out");
  }
  // Destroyed without SaveAllOptions: the lists reach the registry.
  EXPECT_EQ(test::Stored(test::Key("Locked Folders\\Archives\\Outgoing"), "Count"), "0");
  EXPECT_EQ(test::Stored(test::Key("Locked Folders\\Archives\\Outgoing"), "Folder1"), "<none>");
  EXPECT_EQ(test::Stored(test::Key("Locked Folders\\Outgoing"), "Folder1"), "F:\\Out");
}

TEST_F(OptionsTest, FreshRegistryGetsTheDefaultSignature) {
  TOptions o;
  o.LoadSecurity();
  const auto sig = Signature();
  // The record is one length byte, 60 text bytes, three single bytes, then two four-byte fields: 1
  // + 60 + 3 + 4 + 4 = 72. Stored data depends on this layout.
  ASSERT_EQ(sig.size(), 72u);
  EXPECT_EQ(sig[0], 12);
  EXPECT_EQ(sig[61], 0);
  EXPECT_EQ(sig[62], 0);
  EXPECT_EQ(sig[63], 0);
  int32_t minutes = 0;
  // Copied out byte by byte because the vector holds raw bytes, not an int32_t object.
  std::memcpy(&minutes, &sig[64], 4);
  EXPECT_EQ(minutes, 60);
  EXPECT_EQ(sig[64], 60);
  EXPECT_EQ(sig[68], 0);
  const std::string stored(reinterpret_cast<const char*>(&sig[1]), 12);
  EXPECT_EQ(o.Security.PasswordText(), stored);
  EXPECT_EQ(o.PassMan.DecryptPassword(stored), "KREVO");
  // Text fills bytes 1 to 12, so the rest of the 60-byte area, 13 to 60, must be zero.
  for (size_t i = 13; i < 61; ++i) EXPECT_EQ(sig[i], 0) << i;
  EXPECT_FALSE(o.AutoLockTimer->Enabled());

  // Another cipher key of the installation gives another stored text.
  {
    platform::Registry reg;
    reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(InstallationKey, true));
    reg.WriteString(kPasswordCipherKeyValue, "0therKey!");
  }
  {
    platform::Registry reg;
    ASSERT_TRUE(reg.OpenKey(test::Key("Modem Driver"), false));
    // With the value still there the next load would keep the old text; deleting it forces a new
    // default under the changed key.
    reg.DeleteValue("Signature");
  }
  TOptions other;
  other.LoadSecurity();
  EXPECT_NE(other.Security.PasswordText(), stored);
  EXPECT_EQ(other.PassMan.DecryptPassword(other.Security.PasswordText()), "KREVO");
}

TEST_F(OptionsTest, StoredSignatureIsKeptAndSaved) {
  TSecurityRecord r;
  TPassMan pm;
  r.SetPasswordText(pm.EncryptPassword("Sesame"));
  r.Reserved1 = 7;
  r.StartLocked = 1;
  r.InactivityMinutes = 15;
  r.Reserved2 = 9;
  PutSignature(&r, sizeof r);
  TOptions o;
  o.LoadSecurity();
  EXPECT_EQ(pm.DecryptPassword(o.Security.PasswordText()), "Sesame");
  EXPECT_EQ(o.Security.Reserved1, 7);
  EXPECT_EQ(o.Security.StartLocked, 1);
  EXPECT_EQ(o.Security.InactivityMinutes, 15);
  // Changed after loading, so its presence in storage proves that the save writes the current
  // record, with the reserved field 9 carried along untouched.
  o.Security.LockAfterInactivity = 1;
  o.SaveSecurity();
  const auto sig = Signature();
  ASSERT_EQ(sig.size(), 72u);
  EXPECT_EQ(sig[62], 1);
  EXPECT_EQ(sig[68], 9);

  // An empty password text brings the default record back.
  TSecurityRecord empty;
  // A marker: it must read 0 after loading, which shows that the whole record is replaced and not
  // just the password text.
  empty.StartLocked = 1;
  PutSignature(&empty, sizeof empty);
  TOptions reset;
  reset.LoadSecurity();
  EXPECT_EQ(reset.Security.StartLocked, 0);
  EXPECT_EQ(Signature()[0], 12);
}

TEST_F(OptionsTest, UnusableSignaturesCountAsMissingAndAreKept) {
  struct Case {
    const char* what;
    std::function<void()> store;
  } cases[] = {
      {"a text", [] { test::Put("Modem Driver", "Signature", "not binary"); }},
      {"an integer", [] { test::PutInt("Modem Driver", "Signature", 5); }},
      {"80 bytes", [] {
         // Eight bytes more than the 72-byte record.
         std::vector<uint8_t> big(80, 'A');
         PutSignature(big.data(), 80);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.store();
    platform::Registry before;
    ASSERT_TRUE(before.OpenKeyReadOnly(test::Key("Modem Driver")));
    // Type and size are noted before loading, to prove that the fallback to defaults stays in
    // memory and leaves the odd value in the registry.
    const auto type = before.GetDataType("Signature");
    const int size = before.GetDataSize("Signature");
    before.CloseKey();
    // A new window for each case, so the log count starts from zero.
    Hub hub;
    TOptions o;
    EXPECT_NO_THROW(o.LoadSecurity());
    EXPECT_EQ(o.PassMan.DecryptPassword(o.Security.PasswordText()), "KREVO");
    EXPECT_EQ(o.Security.InactivityMinutes, 60);
    platform::Registry after;
    ASSERT_TRUE(after.OpenKeyReadOnly(test::Key("Modem Driver")));
    EXPECT_EQ(after.GetDataType("Signature"), type);
    EXPECT_EQ(after.GetDataSize("Signature"), size);
    EXPECT_EQ(hub.Count(33870), 1);  // logged
  }
}

TEST_F(OptionsTest, LengthByteAbove60CountsAs60) {
  TSecurityRecord r;
  r.SetPasswordText(std::string(60, 'Q'));
  r.PasswordLength = 200;
  PutSignature(&r, sizeof r);
  TOptions o;
  o.LoadSecurity();
  EXPECT_EQ(o.Security.PasswordText(), std::string(60, 'Q'));
  // The length field itself is corrected in memory, from 200 to 60, not just the text derived from
  // it.
  EXPECT_EQ(o.Security.PasswordLength, 60);
  // A shorter stored value fills only its length.
  const uint8_t shortValue[13] = {12, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L'};
  PutSignature(shortValue, sizeof shortValue);
  TOptions s;
  s.LoadSecurity();
  EXPECT_EQ(s.Security.PasswordText(), "ABCDEFGHIJKL");
  EXPECT_EQ(s.Security.InactivityMinutes, 0);
}

TEST_F(OptionsTest, AutoLockTimer) {
  Hub hub;
  TSecurityRecord r;
  r.SetPasswordText(TPassMan().EncryptPassword("x"));
  r.LockAfterInactivity = 1;
  r.InactivityMinutes = 5;
  PutSignature(&r, sizeof r);
  TOptions o;
  o.LoadSecurity();
  FakeTimer& timer = TimerOf(0);
  // 5 minutes × 60 × 1000 ms.
  EXPECT_EQ(timer.Interval(), 300000u);
  EXPECT_TRUE(timer.Enabled());
  EXPECT_GT(o.LastActivity, 0);

  // Activity after 299 s restarts the full period.
  timer.Advance(299000);
  o.ResetAutoLockTimer(12345.5);
  EXPECT_EQ(o.LastActivity, 12345.5);
  // 598 s have now passed in total, but only 299 s since the reset, so one more second completes
  // the 300 s period.
  timer.Advance(299000);
  EXPECT_EQ(hub.Count(WM_AUTOLOCK), 0);
  timer.Advance(1000);
  EXPECT_EQ(hub.Count(WM_AUTOLOCK), 1);
  // The timer switches itself off when it fires, which is why the next 600 s add no second
  // message.
  EXPECT_FALSE(timer.Enabled());
  timer.Advance(600000);
  EXPECT_EQ(hub.Count(WM_AUTOLOCK), 1);  // once

  // Flag off: a reset leaves the timer off.
  o.Security.LockAfterInactivity = 0;
  o.ResetAutoLockTimer(1);
  EXPECT_FALSE(timer.Enabled());

  // Minutes 0 with the flag on: a zero interval that never fires.
  o.Security.LockAfterInactivity = 1;
  o.Security.InactivityMinutes = 0;
  o.ResetAutoLockTimer(2);
  EXPECT_EQ(timer.Interval(), 0u);
  timer.Advance(1000000);
  // The 1 is the message from the first period.
  EXPECT_EQ(hub.Count(WM_AUTOLOCK), 1);
}

TEST_F(OptionsTest, FlagOffLeavesTheTimerAlone) {
  TOptions o;
  o.LoadSecurity();
  EXPECT_FALSE(TimerOf(0).Enabled());
  // 1000 is the fake timer's starting interval. The default 60 minutes would give 3600000, so
  // loading with the flag off never set it.
  EXPECT_EQ(TimerOf(0).Interval(), 1000u);
}

// Installs no timer factory, so these tests get the platform timer and depend on real time and
// message pumping.
class RealTimerTest : public test::TempEnvTest {};

TEST_F(RealTimerTest, PlatformTimerFiresAndZeroNeverDoes) {
  platform::EnsureMessageQueue();
  auto timer = NewAutoLockTimer();
  int fired = 0;
  timer->OnTimer = [&] {
    ++fired;
    // Stops the timer from inside its own callback; otherwise it would fire again and spoil the
    // later checks for a second shot.
    timer->SetEnabled(false);
  };
  timer->SetInterval(20);
  timer->SetEnabled(true);
  EXPECT_TRUE(platform::PumpMessagesUntil([&] { return fired == 1; }, 2000));
  timer->SetInterval(0);
  timer->SetEnabled(true);
  EXPECT_FALSE(platform::PumpMessagesUntil([&] { return fired > 1; }, 100));
  timer->SetEnabled(false);
  timer->SetInterval(10);
  EXPECT_FALSE(platform::PumpMessagesUntil([&] { return fired > 1; }, 60));  // disabled stays quiet
}

// ---- log-on start ----

int Validate(const std::string& file) {
  const std::string command = "desktop-file-validate '" + file + "' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(OptionsTest, AutoStartWritesAValidDesktopEntry) {
  TOptions o;
  o.General_SimulateWindowsService = true;
  o.SetGeneral_AutoStart(true);
  EXPECT_TRUE(o.General_AutoStart());
  const std::string file = AutoStartFile();
  EXPECT_EQ(file, tmp_ / "xdg/autostart/orvane-fax-server.desktop");
  const std::string text = test::ReadFile(file);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  EXPECT_NE(text.find("Exec=\"" + platform::ExecutablePath() + "\" -startup\n"), std::string::npos) << text;
  EXPECT_EQ(Validate(file), 0);

  o.General_SimulateWindowsService = false;
  // The value is already true, yet the call must rewrite the file, since the command line depends
  // on the simulate flag.
  o.SetGeneral_AutoStart(true);  // replaces the older entry
  EXPECT_NE(test::ReadFile(file).find("Exec=\"" + platform::ExecutablePath() + "\"\n"), std::string::npos);
  EXPECT_EQ(Validate(file), 0);
  // Exactly one file may remain, so rewriting leaves neither a second entry nor a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "xdg/autostart"), fs::directory_iterator{}), 1);

  o.SetGeneral_AutoStart(false);
  EXPECT_FALSE(o.General_AutoStart());
  EXPECT_FALSE(fs::exists(file));
  std::string error;
  EXPECT_TRUE(RemoveAutoStartValue(error));  // nothing to remove
}

TEST_F(OptionsTest, AutoStartEntryQuotesAwkwardProgramPaths) {
  EXPECT_EQ(DesktopExecLine("/opt/fax server/ov", "-startup"), "\"/opt/fax server/ov\" -startup");
  // Two layers of escaping apply: quoting puts a backslash before the quote, dollar, backtick and
  // backslash, then each backslash is doubled for the file. A quote thus becomes two backslashes
  // and a quote, a backslash becomes four, and a percent sign is doubled.
  EXPECT_EQ(DesktopExecLine("/a\"b$c`d\\e%f", ""), "\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\"");
  std::string error;
  const std::string odd = "/opt/fax server/o\"v$%";
  ASSERT_TRUE(WriteAutoStartValue(true, error, odd)) << error;
  EXPECT_EQ(Validate(AutoStartFile()), 0);
}

TEST_F(OptionsTest, FailedAutoStartWriteKeepsTheValueAndShowsTheErrorOnce) {
  Hub hub;
  test::WriteFile(tmp_ / "xdg/autostart", "a plain file where the folder should be");
  TOptions o;
  o.SetGeneral_AutoStart(true);
  // The property changes only after the write succeeds, so it still reads false.
  EXPECT_FALSE(o.General_AutoStart());
  hub.Pump();
  ASSERT_EQ(hub.logLines.size(), 1u);
  EXPECT_EQ(hub.logLines[0], "The registry key " + (tmp_ / "xdg/autostart") + " could not be accessed");

  // Removing fails the same way and keeps True.
  fs::remove(tmp_ / "xdg/autostart");
  o.SetGeneral_AutoStart(true);
  ASSERT_TRUE(o.General_AutoStart());
  fs::remove_all(tmp_ / "xdg/autostart");
  test::WriteFile(tmp_ / "xdg/autostart", "plain");
  o.SetGeneral_AutoStart(false);
  EXPECT_TRUE(o.General_AutoStart());
  hub.Pump();
  // One line for each failure; the successful write in between added none.
  EXPECT_EQ(hub.logLines.size(), 2u);
}

TEST_F(OptionsTest, ReadModemUsedForTakesTheSettingsDefault) {
  test::MakeKey(test::Key("Modems\\Modem 1"));
  // The key exists but holds no values, so the reader's own default, 2, applies; a missing key
  // gives 3 instead.
  EXPECT_EQ(ReadModemUsedFor(1), 2);
  EXPECT_EQ(ReadModemUsedFor(2), 3);  // no key: not used
  EXPECT_EQ(DefaultModemRecord().BaudRateIn, 8);  // the new-modem template keeps its values
  EXPECT_TRUE(DefaultModemRecord().ReceiveModeAtStartup);
}

}  // namespace
}  // namespace ov::foundation
