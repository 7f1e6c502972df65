/*
 * Exercises the start and end of the process-wide state, the fix-ups applied to stored settings
 * and data files, and the accessors that keep each modem's state. RecordingServices notes the
 * calls made to neighbouring modules, and RecordingHub collects the messages posted to the hub
 * window, so both can be compared in order. The hub's messages arrive only when the test's thread
 * processes its queue. GlobalStateTest installs the services before any start-up and ends the
 * state after each test; ModemAccessorTest adds two configured modems and the status list built
 * from them.
 */
#include "foundation/settings/global_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/settings/options.h"
#include "foundation/utils/hub_posting.h"
#include "platform/messages.h"
#include "platform/registry.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

using Post = std::tuple<platform::UINT, platform::WPARAM, platform::LPARAM>;

// A hub on the test's thread that keeps what is posted to it.
class RecordingHub {
 public:
  RecordingHub() {
    // The handler keeps `this`, so the hub must stay at its address for as long as the window
    // exists.
    window_ = platform::CreateMessageWindow(
        [this](platform::HWND, platform::UINT msg, platform::WPARAM w, platform::LPARAM l) -> platform::LRESULT {
          if (msg == WM_ERROR_LOG) {
            // Error and log messages carry a block in lParam, which is taken here. They are kept
            // apart from posts_, so a logged line never disturbs a comparison of Take().
            errors_.push_back(platform::TakeBlock<TErrorLogBlock>(l)->Message.str());
          } else if (msg == WM_LOG_LINE || msg == WM_THREAD_LOG_LINE) {
            lines_.push_back(platform::TakeBlock<TLogLineBlock>(l)->Text.str());
          } else {
            posts_.emplace_back(msg, w, l);
          }
          return 0;
        });
    SetHubWindow(window_);
  }
  // The order matters: first no new posts are directed here, then the queued ones are handled
  // while the window and the vectors still exist, and only then does the window go.
  ~RecordingHub() {
    SetHubWindow(0);
    platform::ProcessPendingMessages();
    platform::DestroyMessageWindow(window_);
  }
  platform::HWND Window() const { return window_; }
  // Everything posted since the last call.
  std::vector<Post> Take() {
    // Posted messages wait in the queue; without this step they would be missing from the result
    // and turn up in a later call.
    platform::ProcessPendingMessages();
    return std::exchange(posts_, {});
  }
  std::vector<std::string> Errors() {
    platform::ProcessPendingMessages();
    return std::exchange(errors_, {});
  }
  std::vector<std::string> Lines() {
    platform::ProcessPendingMessages();
    return std::exchange(lines_, {});
  }

 private:
  platform::HWND window_ = 0;
  std::vector<Post> posts_;
  std::vector<std::string> errors_;
  std::vector<std::string> lines_;
};

class RecordingServices : public TGlobalStateServices {
 public:
  void CreateSplash(bool show) override { calls.push_back(show ? "splash shown" : "splash hidden"); }
  void RunExpressSetup() override {
    // The text records whether GlobalOptions existed at the moment of the call, so comparing the
    // list of calls also checks their order against the loading of the settings.
    calls.push_back(GlobalOptions != nullptr ? "wizard after the settings" : "wizard before the settings");
  }
  void SaveAndClearArchiveList() override {
    // The reverse of the wizard's check: at the end the settings object must already be gone when
    // the archive list is saved.
    calls.push_back(GlobalOptions == nullptr ? "archive list saved after the settings" : "archive list too early");
  }
  void ClearClientMasterList() override { calls.push_back("client list cleared"); }
  std::vector<std::string> calls;
};

class GlobalStateTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    SetGlobalStateServices(&services_);
  }
  void TearDown() override {
    // Must come before the services are withdrawn, because ending the state calls them. It also
    // runs after tests that ended the state themselves or never started it.
    FinishGlobalState();
    SetGlobalStateServices(nullptr);
    TempEnvTest::TearDown();
  }
  static void PutModem(int n, const std::string& name, int usedFor) {
    test::PutInt("Modems\\Modem " + std::to_string(n), "Used For", usedFor);
    test::Put("Modems\\Modem " + std::to_string(n), "Modem Name", name);
    // Modem n sits on COM n + 2, so modem 1 is on COM 3.
    test::PutInt("Modems\\Modem " + std::to_string(n), "Com Port", n + 2);
  }
  RecordingServices services_;
};

TEST_F(GlobalStateTest, AFirstRunShowsTheSplashAndRunsTheWizardAfterTheSettings) {
  InitGlobalState();
  EXPECT_TRUE(GlobalStateExists());
  EXPECT_TRUE(IsFirstRun);
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"splash shown", "wizard after the settings"}));
  ASSERT_NE(GlobalOptions, nullptr);
  EXPECT_NE(test::Stored(test::Key("General"), "Data Path"), "<no key>") << "the settings were loaded";

  // Neither the splash nor the wizard may be called again, so the count stays at 2.
  InitGlobalState();
  EXPECT_EQ(services_.calls.size(), 2u) << "a second start-up does nothing";
}

TEST_F(GlobalStateTest, ALaterRunWithStartMinimizedHidesTheSplashAndRunsNoWizard) {
  // This single stored value is the only difference from the empty settings of the first-run test.
  // It both hides the splash and makes the start count as a later run.
  test::PutInt("General", "Start Minimized", 1);
  InitGlobalState();
  EXPECT_FALSE(IsFirstRun);
  EXPECT_EQ(services_.calls, std::vector<std::string>{"splash hidden"});
}

TEST_F(GlobalStateTest, TheEndSavesTheSettingsThenTheListsOfTheNeighbours) {
  InitGlobalState();
  // Changed in memory only; finding it stored below shows that FinishGlobalState saves before it
  // deletes the object.
  GlobalOptions->General_MinimizeAtStartup = true;
  FinishGlobalState();
  EXPECT_FALSE(GlobalStateExists());
  EXPECT_EQ(GlobalOptions, nullptr);
  EXPECT_EQ(test::Stored(test::Key("General"), "Start Minimized"), "1");
  // The first two entries come from the start, the last two from the end, in that order.
  EXPECT_EQ(services_.calls, (std::vector<std::string>{"splash shown", "wizard after the settings",
                                                       "archive list saved after the settings", "client list cleared"}));
  EXPECT_EQ(ModemStatusList, nullptr);
  EXPECT_EQ(FaxJobList, nullptr);
  EXPECT_EQ(GlobalArchiveList, nullptr);
  EXPECT_EQ(GetNamedEvent(TNamedEvent::JobManQuit), nullptr);
  EXPECT_EQ(GetUpdateInEvent(0), nullptr);
  FinishGlobalState();
  EXPECT_EQ(services_.calls.size(), 4u) << "a second end does nothing";
}

TEST_F(GlobalStateTest, EventsAreMadeNonSignalledAndAnExistingOneKeepsItsState) {
  // Another holder of the name has a result waiting for modem 3.
  platform::EventPtr earlier = platform::CreateEvent("EvtUpdateAvailIN3", true);
  // Signalled before the start-up, which must find the event by its name and share it rather than
  // create or reset one.
  earlier->Set();
  InitGlobalState();
  ASSERT_NE(GetUpdateInEvent(3), nullptr);
  EXPECT_EQ(GetUpdateInEvent(3), earlier.get());
  EXPECT_TRUE(GetUpdateInEvent(3)->IsSet());
  // IN events run from 0 to 32; this takes both ends and the first modem. Number 3 is left out
  // because it was set above.
  for (int i : {0, 1, 32}) {
    ASSERT_NE(GetUpdateInEvent(i), nullptr) << i;
    EXPECT_FALSE(GetUpdateInEvent(i)->IsSet()) << i;
    EXPECT_TRUE(GetUpdateInEvent(i)->ManualReset());
  }
  EXPECT_EQ(GetUpdateOutEvent(0), nullptr) << "OUT runs 1 to 32";
  ASSERT_NE(GetUpdateOutEvent(32), nullptr);
  // NamedEventSpecs is indexed by the enum's value, so its entries must stay in the order of
  // TNamedEvent.
  for (size_t i = 0; i < static_cast<size_t>(TNamedEvent::Count); ++i) {
    platform::Event* e = GetNamedEvent(static_cast<TNamedEvent>(i));
    ASSERT_NE(e, nullptr) << NamedEventSpecs[i].Name;
    EXPECT_FALSE(e->IsSet()) << NamedEventSpecs[i].Name;
    EXPECT_EQ(e->ManualReset(), NamedEventSpecs[i].ManualReset) << NamedEventSpecs[i].Name;
    // Asking for the same name again returns the same object, which proves the event is registered
    // under that name.
    EXPECT_EQ(e, platform::CreateEvent(NamedEventSpecs[i].Name, false).get()) << "the process-wide named event";
  }
}

// A stored rate of 10 becomes 0 and other rates stay, as the 5 does. Modem 2 has no key: none is
// created for it, and the loop still goes on to modem 3.
TEST_F(GlobalStateTest, TheBaudFixUpRunsOnce) {
  test::PutInt("Modems", "Modems Configured", 3);
  test::PutInt("Modems\\Modem 1", "Baud Rate In", 10);
  test::PutInt("Modems\\Modem 1", "Baud Rate Out", 5);
  test::PutInt("Modems\\Modem 3", "Baud Rate Out", 10);
  ApplyBaudFixUp();
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 1"), "Baud Rate In"), "0");
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 1"), "Baud Rate Out"), "5");
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 3"), "Baud Rate Out"), "0");
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 2"), "Baud Rate In"), "<no key>");
  EXPECT_EQ(test::Stored(test::Key("Modems"), "Baud Fix Up Applied"), "1");

  // With the mark stored, a 10 chosen after the fix-up is kept.
  test::PutInt("Modems\\Modem 1", "Baud Rate In", 10);
  ApplyBaudFixUp();
  EXPECT_EQ(test::Stored(test::Key("Modems\\Modem 1"), "Baud Rate In"), "10");
}

TEST_F(GlobalStateTest, WithoutAModemsKeyTheFixUpIsNeitherAppliedNorMarked) {
  ApplyBaudFixUp();
  EXPECT_EQ(test::Stored(test::Key("Modems"), "Baud Fix Up Applied"), "<no key>");
}

TEST_F(GlobalStateTest, AnEmptyDataPathLeavesTheDataFolderStepsOut) {
  // An empty path is refused with false; a real folder gives true and has its files made writable
  // again.
  EXPECT_FALSE(PrepareDataFolderAccess(""));
  const std::string data = tmp_ / "data-folder";
  const std::string table = data + "/jobs.ovdata";
  test::WriteFile(table, "x");
  ::chmod(table.c_str(), 0444);
  EXPECT_TRUE(PrepareDataFolderAccess(data));
  struct stat st {};
  ASSERT_EQ(::stat(table.c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u) << "the read-only attribute is cleared";
}

class ModemAccessorTest : public GlobalStateTest {
 protected:
  // The modem keys must be stored before the start-up and before the status list is built from
  // them. The final Take() drops whatever was posted meanwhile, so each test starts with an empty
  // record.
  void SetUp() override {
    GlobalStateTest::SetUp();
    test::PutInt("Modems", "Modems Configured", 3);
    PutModem(1, "Send and receive", 2);
    PutModem(2, "Receive only", 1);
    // Modem 3 has no key.
    InitGlobalState();
    BuildModemStatusList();
    hub_.Take();
  }
  RecordingHub hub_;
};

TEST_F(ModemAccessorTest, TheStatusListComesFromTheModemKeys) {
  // The lock is held to the end of the test because `first` refers to a record inside the list.
  std::lock_guard lock(*ModemStatusList);
  // Three modems are configured, but number 3 has no key and gets no entry.
  ASSERT_EQ(ModemStatusList->Items().size(), 2u);
  const TModemStatusRecord& first = *ModemStatusList->Items()[0];
  EXPECT_EQ(first.Number, 1);
  EXPECT_EQ(first.ModemName, "Send and receive");
  EXPECT_EQ(first.ComPort, 3);
  EXPECT_EQ(first.UsedFor, 2);
  EXPECT_FALSE(first.Available);
  EXPECT_EQ(ModemStatusList->Items()[1]->Number, 2);
}

TEST_F(ModemAccessorTest, StateChangesPostAndAnnounceAvailability) {
  const platform::HWND hub = hub_.Window();
  // State 3 counts as available and 5 does not. When availability changes, the tree message and
  // the availability message come before the state message; the last two carry the modem number
  // and the new value.
  SetModemState(1, 3, hub, false);
  EXPECT_EQ(hub_.Take(), (std::vector<Post>{{WM_MODEM_AVAIL_TREE, 0, 0}, {WM_MODEM_AVAILABLE, 1, 1}, {WM_MODEM_STATE, 1, 3}}));
  EXPECT_TRUE(IsModemAvailable(1));
  EXPECT_TRUE(IsModemAvailableFor(1, 2));
  // Modem 1 is used for 2, so a question about use 0 is answered with false although the modem is
  // available.
  EXPECT_FALSE(IsModemAvailableFor(1, 0));

  SetModemState(1, 3, hub, false);
  EXPECT_TRUE(hub_.Take().empty()) << "the same state posts nothing";
  SetModemState(1, 3, hub, true);
  EXPECT_EQ(hub_.Take(), (std::vector<Post>{{WM_MODEM_STATE, 1, 3}})) << "forced: posted again, availability unchanged";
  SetModemState(1, 5, hub, false);
  EXPECT_EQ(hub_.Take(), (std::vector<Post>{{WM_MODEM_AVAIL_TREE, 0, 0}, {WM_MODEM_AVAILABLE, 1, 0}, {WM_MODEM_STATE, 1, 5}}));
  EXPECT_FALSE(IsModemAvailable(1));
  EXPECT_EQ(GetModemState(1), 5);
  // Without a window the state and the availability are still updated; only the messages are left
  // out.
  SetModemState(1, 0, 0, false);
  EXPECT_TRUE(hub_.Take().empty()) << "no hub, no posts";
  EXPECT_TRUE(IsModemAvailable(1));
}

// Modem 2 is stored with use 1. Neither an idle state, nor a forced update, nor naming its own use
// makes it available.
TEST_F(ModemAccessorTest, AReceiveOnlyModemNeverBecomesAvailable) {
  for (int state : {0, 3}) {
    SetModemState(2, static_cast<uint8_t>(state), hub_.Window(), true);
    EXPECT_FALSE(IsModemAvailable(2)) << int(state);
  }
  UpdateModemAvailable(2, true, hub_.Window(), true);
  EXPECT_FALSE(IsModemAvailable(2));
  SetModemAvailable(2, 1, true, hub_.Window());
  EXPECT_FALSE(IsModemAvailable(2));
  EXPECT_FALSE(IsModemAvailable(3)) << "no entry";
}

TEST_F(ModemAccessorTest, SetModemAvailableOnlyForTheSameUse) {
  // The use passed in must equal the modem's stored use of 2; with 0 the call changes and posts
  // nothing.
  SetModemAvailable(1, 0, true, hub_.Window());
  EXPECT_FALSE(IsModemAvailable(1));
  EXPECT_TRUE(hub_.Take().empty());
  SetModemAvailable(1, 2, true, hub_.Window());
  EXPECT_TRUE(IsModemAvailable(1));
  EXPECT_EQ(hub_.Take(), (std::vector<Post>{{WM_MODEM_AVAIL_TREE, 0, 0}, {WM_MODEM_AVAILABLE, 1, 1}}));
}

// States 0, 3 and 11 count as idle, 4 and 16 do not. All 32 numbers are looked at, even those
// without an entry in the status list, such as 5 and 32.
TEST_F(ModemAccessorTest, AllModemsIdleCountsIdleAndBothWaits) {
  struct Case {
    std::vector<std::pair<int, uint8_t>> states;
    bool idle;
  } cases[] = {
      {{}, true},
      {{{1, 3}, {2, 11}, {32, 3}}, true},
      {{{5, 4}}, false},
      {{{32, 16}}, false},
  };
  for (const auto& c : cases) {
    // Clears what the previous case set, since the states outlive one pass of the loop.
    for (int m = 1; m <= 32; ++m) SetModemState(m, 0, 0, false);
    for (const auto& [m, s] : c.states) SetModemState(m, s, 0, false);
    EXPECT_EQ(AllModemsIdle(), c.idle) << c.states.size();
  }
}

TEST_F(ModemAccessorTest, PortsWindowsAndResultEvents) {
  SetPortState(4, true, hub_.Window());
  EXPECT_TRUE(GetPortState(4));
  EXPECT_FALSE(GetPortState(5));
  SetPortState(4, false, hub_.Window());
  EXPECT_EQ(hub_.Take(), (std::vector<Post>{{WM_PORT_STATE, 4, 1}, {WM_PORT_STATE, 4, 0}}));

  SetFaxManThreadWindow(7, 1234);
  SetFaxModuleWindow(7, 5678);
  EXPECT_EQ(GetFaxManThreadWindow(7), 1234u);
  EXPECT_EQ(GetFaxModuleWindow(7), 5678u);
  EXPECT_EQ(GetFaxModuleWindow(8), 0u);

  // IN 0 and OUT 32 are the outer ends of the two ranges.
  SetUpdateInEvent(0, true);
  SetUpdateOutEvent(32, true);
  EXPECT_TRUE(GetUpdateInEvent(0)->IsSet());
  EXPECT_TRUE(GetUpdateOutEvent(32)->IsSet());
  SetUpdateInEvent(0, false);
  EXPECT_FALSE(GetUpdateInEvent(0)->IsSet());

  PostQueueViewsChanged(hub_.Window());
  EXPECT_EQ(hub_.Take(), (std::vector<Post>{{WM_QUEUE_VIEW_CHANGED, 0, 0}, {WM_DIAL_VIEW_CHANGED, 0, 0}}));
  // No window has this handle, so the posts must not end up at the hub instead.
  PostQueueViewsChanged(987654);
  EXPECT_TRUE(hub_.Take().empty());
}

// The nine calls with a bad number, setters and getters alike, each log one error. The getters
// return 0 or false.
TEST_F(ModemAccessorTest, AModemNumberOutsideTheArraysIsIgnoredAndLogged) {
  SetModemState(33, 4, hub_.Window(), true);
  SetModemState(0, 4, hub_.Window(), true);
  SetModemState(-1, 4, hub_.Window(), true);
  EXPECT_EQ(GetModemState(40), 0);
  SetPortState(33, true, hub_.Window());
  EXPECT_FALSE(GetPortState(-7));
  SetFaxModuleWindow(100, 1);
  SetUpdateInEvent(33, true);
  SetUpdateOutEvent(0, true);
  EXPECT_TRUE(hub_.Take().empty()) << "nothing posted for them";
  // The Take() above already processed the queue, but it hands out only posts_, so the errors are
  // still here.
  const auto errors = hub_.Errors();
  ASSERT_EQ(errors.size(), 9u);
  EXPECT_EQ(errors[0], "Modem number 33 is out of range");
  EXPECT_EQ(errors[2], "Modem number -1 is out of range");
  EXPECT_TRUE(AllModemsIdle()) << "no array entry changed";
  // OUT number 0 must not slip into the neighbouring event 1.
  EXPECT_FALSE(GetUpdateOutEvent(1)->IsSet());
}

TEST_F(ModemAccessorTest, ClearingTheListsEmptiesThem) {
  // Items() is changed only between lock() and unlock(). The status list needs no entry added
  // here, as the fixture already filled it with two.
  FaxJobList->lock();
  FaxJobList->Items().push_back(std::make_unique<TFaxJobRecord>());
  FaxJobList->unlock();
  ABSpecialList->lock();
  ABSpecialList->Items().push_back(std::make_unique<TABSpecialRecord>());
  ABSpecialList->unlock();
  ClearFaxJobList();
  ClearABSpecialList();
  ClearModemStatusList();
  EXPECT_EQ(FaxJobList->Count(), 0u);
  EXPECT_EQ(ABSpecialList->Count(), 0u);
  EXPECT_EQ(ModemStatusList->Count(), 0u);
}

}  // namespace
}  // namespace ov::foundation
