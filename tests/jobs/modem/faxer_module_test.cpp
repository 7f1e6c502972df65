// The fax module over the scripted modem on a pseudo-terminal, with a hub
// that keeps what it is sent and a clock the tests move by hand.
#include "jobs/modem/faxer_module.h"

#include <gtest/gtest.h>
#include <sys/file.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "faxengine/base/fx_errors.h"
#include "faxengine/image/ovx_file.h"
#include "foundation/settings/global_state.h"
#include "foundation/settings/settings_reader.h"
#include "foundation/utils/device_facts.h"
#include "foundation/utils/hub_posting.h"
#include "platform/com_ports.h"
#include "platform/registry.h"
#include "tests/jobs/modem/manual_module_clock.h"
#include "tests/support/child_process.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/temp_dir.h"

namespace ov::jobs {
namespace {

using namespace std::chrono_literals;
using platform::UINT;

// One message as the hub window received it. The text is filled only for the three messages whose
// lp carries a block; the block is taken on arrival, so tests read the text and not lp.
struct Post {
  UINT msg;
  platform::WPARAM wp;
  platform::LPARAM lp;
  std::string text;
};

// The texts of a dispatch log's rows, one a line: a row's data column goes
// on below it, and its bytes other than letters and digits stand as [hh].
std::string LogTexts(const std::string& log) {
  // Works in two passes: the data columns are first joined into one string, then the [hh] groups
  // are decoded. Decoding line by line would miss a group that the log had split between a row and
  // its continuation.
  constexpr size_t kDataColumn = 44;
  std::string out, line;
  std::istringstream in(log);
  while (std::getline(in, line)) {
    // Blanks of the file are padding; the texts' own stand as [20].
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    // Lines that end before the data column, blank ones included, carry no text.
    if (line.size() <= kDataColumn) continue;
    // A line that starts with a non-blank opens a new row; one that starts with a blank continues
    // the last row and is joined without a break.
    if (line[0] != ' ' && !out.empty()) out += '\n';
    out += line.substr(kDataColumn);
  }
  std::string text;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '[' && i + 3 < out.size() && out[i + 3] == ']' &&
        std::isxdigit(static_cast<unsigned char>(out[i + 1])) && std::isxdigit(static_cast<unsigned char>(out[i + 2]))) {
      // For example, "[20]" gives 0x20, a blank. The added 3 and the loop's own step together pass
      // the four characters. A bracket that does not enclose exactly two hex digits is copied as
      // it stands, as in "[Start".
      text += static_cast<char>(std::stoi(out.substr(i + 1, 2), nullptr, 16));
      i += 3;
    } else {
      text += out[i];
    }
  }
  return text;
}

// Gives each test modem 1 on COM 7, with the scripted modem at the other end and a hub window that
// records posts. Settings must be written before NewModule, because the module reads them when it
// gets its modem number.
class FaxerModuleTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    platform::MapComPort(7, modem_.SlavePath());
    // The empty reply leaves a dialled call pending, so a send session stays in progress until
    // something cancels it.
    modem_.On("ATD*", test::ModemReply());  // a dialled call that never connects
    modem_.On("AT*", {"OK"});
    modem_.Start();
    hub_ = platform::CreateMessageWindow(
        [this](platform::HWND, UINT msg, platform::WPARAM wp, platform::LPARAM lp) -> platform::LRESULT {
          Post p{msg, wp, lp, ""};
          if (msg == foundation::WM_LOG_LINE) p.text = platform::TakeBlock<foundation::TLogLineBlock>(lp)->Text.str();
          if (msg == foundation::WM_ERROR_LOG)
            p.text = platform::TakeBlock<foundation::TErrorLogBlock>(lp)->Message.str();
          if (msg == WM_MODEM_ACTIVITY_LINE) p.text = platform::TakeBlock<TModemTextBlock>(lp)->Text.str();
          posts_.push_back(p);
          return 0;
        });
    foundation::SetHubWindow(hub_);
    Modem("Com Port", 7);
    Modem("Modem Name", "Test Modem");
    Modem("Fax Class", 1);
  }
  void TearDown() override {
    // The hub is unset before its window goes, so that nothing is posted to a destroyed window.
    foundation::SetHubWindow(0);
    platform::DestroyMessageWindow(hub_);
    TempEnvTest::TearDown();
  }
  // The type of the value picks the overload: a number is stored as an integer, a literal as a
  // string.
  static void Modem(const char* name, int32_t value) {
    platform::Registry reg;
    ASSERT_TRUE(reg.OpenKey(foundation::SettingsKey("Modems\\Modem 1"), true));
    reg.WriteInteger(name, value);
  }
  static void Modem(const char* name, const char* value) {
    platform::Registry reg;
    ASSERT_TRUE(reg.OpenKey(foundation::SettingsKey("Modems\\Modem 1"), true));
    reg.WriteString(name, value);
  }
  static std::string ModemText(const char* name) {
    platform::Registry reg;
    EXPECT_TRUE(reg.OpenKey(foundation::SettingsKey("Modems\\Modem 1"), false));
    return reg.ReadString(name);
  }
  std::unique_ptr<TFaxerModule> NewModule() {
    auto m = std::make_unique<TFaxerModule>(clock_);
    m->VersionText = "3.0.0.0";
    m->SetModemNumber(1);
    // Both callbacks fill the same list, so Finished counts receive and send endings together.
    m->OnReceiveFinished = [this](int32_t r) { finishes_.push_back(r); };
    m->OnSendFinished = [this](int32_t r) { finishes_.push_back(r); };
    return m;
  }
  // Serves the queued messages first, so that posts still waiting are counted too. The record is
  // not cleared between calls: each result covers the whole test so far, in order of arrival.
  std::vector<Post> Posts(UINT msg) {
    platform::ProcessPendingMessages();
    std::vector<Post> out;
    for (const Post& p : posts_)
      if (p.msg == msg) out.push_back(p);
    return out;
  }
  std::vector<std::string> Texts(UINT msg) {
    std::vector<std::string> out;
    for (const Post& p : Posts(msg)) out.push_back(p.text);
    return out;
  }
  bool Pump(const std::function<bool()>& done, uint32_t ms = 15000) { return platform::PumpMessagesUntil(done, ms); }
  // Here n is the total since the test began, not the number of further endings to wait for.
  bool Finished(size_t n) {
    return Pump([&] { return finishes_.size() >= n; });
  }
  // Writes a header and one page without any rows, which is enough for a send session to start
  // with.
  std::string OvxFile() {
    const std::string path = tmp_ / "JOB1.OVX";
    faxengine::OvxRowWriter w;
    EXPECT_EQ(w.WriteOvxHeader(path), 0);
    EXPECT_EQ(w.EndPage(0), 0);
    EXPECT_EQ(w.CloseOvxOutput(""), 0);
    return path;
  }

  test::ScriptedModem modem_;
  // The modules' timers take themselves out of this clock's list when destroyed, so the clock must
  // outlive them. It does, since modules are locals of the test bodies.
  ManualModuleClock clock_;
  platform::HWND hub_ = 0;
  std::vector<Post> posts_;
  std::vector<int32_t> finishes_;
};

TEST_F(FaxerModuleTest, OpeningAndClosingThePortReportsBoth) {
  Modem("Port Delay", 2);
  {
    platform::Registry reg;
    ASSERT_TRUE(reg.OpenKey(foundation::SettingsKey("Modems"), true));
    reg.WriteInteger("Modems Configured", 1);
  }
  auto m = NewModule();
  EXPECT_EQ(m->SendingModems, 1) << "read with the settings";
  m->SetUpReceiveSession();
  ASSERT_TRUE(m->SetComPortOpen(true));
  EXPECT_TRUE(m->PortOpen);
  EXPECT_TRUE(foundation::GetPortState(1));
  // The delay setting of 2 counts as 2 x 18 = 36 ticks on top of the 18 for settling. The second
  // open must leave the sum at 54.
  EXPECT_EQ(clock_.delayedTicks, 18 + 36) << "a second to settle, then the port delay";
  ASSERT_TRUE(m->SetComPortOpen(true)) << "already open: nothing to do";
  EXPECT_EQ(clock_.delayedTicks, 54);
  ASSERT_TRUE(m->SetComPortOpen(false));
  EXPECT_FALSE(m->PortOpen);
  Pump([&] { return Posts(WM_MODEM_PORT_TEXT).size() >= 2; }, 2000);

  const auto lines = Texts(foundation::WM_LOG_LINE);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("Opening Com Port 7 12/18/2026 12:00:00.", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "Com Port 7 Open");
  // The 54 ticks moved the clock on by 54 x 55 = 2970 ms, so the match stops before the last digit
  // of the seconds, which depends on these waits.
  EXPECT_EQ(lines[2].rfind("Closing Com Port 7 12/18/2026 12:00:0", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3], "Com Port 7 Closed");
  const auto texts = Posts(WM_MODEM_PORT_TEXT);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].wp, 1u);
  EXPECT_EQ(texts[0].lp, 2);
  EXPECT_EQ(texts[1].lp, 3);
  const auto states = Posts(foundation::WM_PORT_STATE);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_FALSE(foundation::GetPortState(1));
  EXPECT_TRUE(Texts(foundation::WM_ERROR_LOG).empty());
}

TEST_F(FaxerModuleTest, APortAnotherProcessHoldsFailsWithoutCountingAsOpen) {
  test::ChildProcess holder({"/usr/bin/flock", "--exclusive", modem_.SlavePath(), "sleep", "30"}, tmp_ / "flock.log");
  holder.Start();
  int code = 0;
  std::string text;
  // The child takes its lock some time after Start returns. Without this wait the module could
  // open the port first.
  ASSERT_TRUE(Pump([&] { return !foundation::ComPortExists(7, code, text); }, 5000)) << "the child holds the port";

  auto m = NewModule();
  EXPECT_FALSE(m->BeginReceiveSession());
  EXPECT_FALSE(m->PortOpen);
  EXPECT_FALSE(m->ComPort1().Open());
  EXPECT_EQ(m->ModuleState(), msIdle);
  // The two failures leave different states: a failed receive stays idle, while a failed send
  // marks the modem as not responding. Each of them gives one error and one light.
  EXPECT_FALSE(m->BeginSendSession("5551234", OvxFile()));
  EXPECT_EQ(m->ModuleState(), msNotResponding);
  EXPECT_EQ(foundation::GetModemState(1), msNotResponding);

  const auto errors = Texts(foundation::WM_ERROR_LOG);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind(": Com: 7  ", 0), 0u) << errors[0];
  EXPECT_NE(errors[0].find("device already open"), std::string::npos) << errors[0];
  const auto lights = Posts(WM_MODEM_LIGHT);
  ASSERT_EQ(lights.size(), 2u);
  EXPECT_EQ(lights[0].lp, kLightWhite);
  EXPECT_TRUE(Posts(WM_MODEM_PORT_TEXT).empty());
  holder.Terminate();
}

// Covers the choice made at start-up between silencing the speaker and entering receive mode.
// Where receive mode starts, no ATM0 may be sent from here.
TEST_F(FaxerModuleTest, StartUpSendsSpeakerOffOnceUnlessReceiveModeStarts) {
  struct Case {
    const char* name;
    int32_t usedFor;
    bool receiveAtStartup;
    size_t atm0;
    int receiveModes;
  } cases[] = {
      {"receiving modem", 2, false, 1, 0},
      {"receive mode at start-up", 1, true, 0, 1},
      {"sending only", 0, false, 1, 0},
  };
  for (const Case& c : cases) {
    Modem("Speaker Off", 1);
    Modem("Used For", c.usedFor);
    Modem("Receive Mode at Startup", c.receiveAtStartup ? 1 : 0);
    // The scripted modem keeps the commands of earlier cases, so only those after this point are
    // counted.
    const size_t before = modem_.Commands().size();
    int receiveModes = 0;
    auto m = NewModule();
    m->EnterReceiveMode = [&] { ++receiveModes; };
    // The condition is never true, so this pumps for the full 300 ms. That also gives an unwanted
    // ATM0 time to appear in the case that expects none.
    Pump([] { return false; }, 300);  // the start-up message, and any command it sends
    if (c.atm0 > 0) {
      EXPECT_TRUE(modem_.WaitForCommand("ATM0", 3000ms)) << c.name;
    }
    const auto commands = modem_.Commands();
    EXPECT_EQ(static_cast<size_t>(std::count(commands.begin() + static_cast<long>(before), commands.end(), "ATM0")),
              c.atm0)
        << c.name;
    EXPECT_EQ(receiveModes, c.receiveModes) << c.name;
    if (c.usedFor == 0) {
      EXPECT_EQ(m->ModuleState(), msIdle) << c.name;
    }
  }
}

TEST_F(FaxerModuleTest, SessionLogHasItsHeaderAndPausesWhileWaitingForCalls) {
  Modem("Keep Logs", 1);
  auto m = NewModule();
  std::vector<platform::WPARAM> logStates;
  m->ProgressInWindow = platform::CreateMessageWindow(
      [&](platform::HWND, UINT msg, platform::WPARAM wp, platform::LPARAM) -> platform::LRESULT {
        if (msg == WM_PROGRESS_PORT_LOG_STATE) logStates.push_back(wp);
        return 0;
      });
  ASSERT_TRUE(m->BeginReceiveSession());
  EXPECT_EQ(m->ComPort1().LogSize(), 16000000u);
  // The pause comes only once the session waits for calls, so the ring must not be sent before it;
  // otherwise there would be no pause to resume from.
  ASSERT_TRUE(Pump([&] { return m->LogPaused(); })) << "waiting for calls";
  modem_.Ring({});
  ASSERT_TRUE(Pump([&] { return !m->LogPaused(); })) << "the ring resumes it";
  platform::PostMessage(m->ModuleWindow(), WM_CANCEL_RECEIVE, 0, 0);
  ASSERT_TRUE(Finished(1));
  EXPECT_EQ(finishes_[0], faxengine::ecCancelRequested);
  m->SetComPortOpen(false);
  platform::DestroyMessageWindow(m->ProgressInWindow);

  const std::string file = m->SessionLogFile();
  EXPECT_EQ(std::filesystem::path(file).parent_path(), std::filesystem::path(m->WorkFolder()));
  EXPECT_EQ(std::filesystem::path(file).filename().string().rfind("ILOG_", 0), 0u) << file;
  const std::string log = LogTexts(test::ReadFile(file));
  for (const char* line : {"[Start Receive Mode] Orvane Fax Server Fax Module 1  3.0.0.0",
                           "Using Modem Test Modem on Com: 7", "Logging Paused", "Logging Resumed"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_LT(log.find("Logging Paused"), log.find("Logging Resumed"));
  // The comparison is exact: start, pause and resume give two states in this order, and the pause
  // adds no third.
  EXPECT_EQ(logStates, (std::vector<platform::WPARAM>{faxengine::tlOn, faxengine::tlAppend}));
}

TEST_F(FaxerModuleTest, AHungAbortCancelsTheReceiveSessionWhichReportsItAsHung) {
  auto m = NewModule();
  ASSERT_TRUE(m->BeginReceiveSession());
  // The abort is posted only when the session is waiting, so that it meets a running session and
  // not one still setting up.
  ASSERT_TRUE(Pump([&] { return m->LastReceiveProgress() == faxengine::fpWaiting; }))
      << ::testing::PrintToString(modem_.Commands());
  platform::PostMessage(m->ModuleWindow(), WM_ABORT_HUNG_SESSION, 0, 0);
  ASSERT_TRUE(Finished(1));
  // A plain cancel ends with ecCancelRequested; the hung abort goes the same way but must replace
  // that result with its own.
  EXPECT_EQ(finishes_[0], kHungSessionResult);
  EXPECT_FALSE(m->HungAbort) << "the next session reports its own result";
  const auto lights = Posts(WM_MODEM_LIGHT);
  ASSERT_FALSE(lights.empty());
  EXPECT_EQ(lights.back().lp, kLightWhite);
  m->SetComPortOpen(false);
}

// Progress reports are fed in by hand while the dialled call stays unanswered, so only the manual
// clock decides when the two minutes are over.
TEST_F(FaxerModuleTest, TheCFRTimerCancelsASessionKeptWaitingTwoMinutes) {
  auto m = NewModule();
  const std::string file = OvxFile();
  ASSERT_TRUE(m->BeginSendSession("5551234", file));
  ASSERT_TRUE(modem_.WaitForCommand("ATD*5551234", 10000ms)) << ::testing::PrintToString(modem_.Commands())
    << ::testing::PrintToString(Texts(foundation::WM_ERROR_LOG));

  // Another status in between stops the timer.
  m->SendProgress(faxengine::fpWaitCFR);
  clock_.Advance(60000);
  m->SendProgress(faxengine::fpDialing);
  // By now 180 s have passed since the first wait report, so a timer left running would have fired
  // at 120 s and cancelled the session.
  clock_.Advance(120000);
  EXPECT_TRUE(m->SendFax1().InProgress());
  EXPECT_TRUE(finishes_.empty());

  m->SendProgress(faxengine::fpWaitCFR);
  m->SendProgress(faxengine::fpWaitCFR);  // a repeated report keeps the start
  // One second short of the limit. The next 1000 ms reach exactly 120000, and the clock fires a
  // timer whose due time equals the new time.
  clock_.Advance(119000);
  EXPECT_TRUE(m->CFRTimer().Enabled());
  clock_.Advance(1000);
  // The manual clock rearms a timer when it fires, so it is off here only because the module's
  // handler switched it off.
  EXPECT_FALSE(m->CFRTimer().Enabled());
  ASSERT_TRUE(Finished(1));
  EXPECT_EQ(finishes_[0], faxengine::ecCancelRequested);
  EXPECT_EQ(Posts(WM_MODEM_LIGHT).back().lp, kLightWhite);
  m->SetComPortOpen(false);
}

// Calls the finish handler directly, without a session or an open port. A reset needs both the
// initialisation error and a modem type other than 0.
TEST_F(FaxerModuleTest, AnInitialisationErrorResetsTheModemType) {
  struct Case {
    const char* name;
    int32_t modemType;
    int32_t result;
    bool reset;
  } cases[] = {
      {"-8063 with a modem type", 3, kModemInitErrorResult, true},
      {"-8063 without one", 0, kModemInitErrorResult, false},
      {"another result", 3, faxengine::ecCancelRequested, false},
  };
  for (const Case& c : cases) {
    // Written again for each case, as a reset in the case before has cleared all three values.
    Modem("Modem Type", c.modemType);
    Modem("Receive Init", "ATX3");
    Modem("Send Init", "ATX4");
    auto m = NewModule();
    m->ReceiveFax1FaxFinish(c.result);
    platform::Registry reg;
    ASSERT_TRUE(reg.OpenKey(foundation::SettingsKey("Modems\\Modem 1"), false));
    // Read back from the registry, so the reset must have been stored. With type 0 this value is 0
    // either way, and only the two init strings show that no reset took place.
    EXPECT_EQ(reg.ReadInteger("Modem Type"), c.reset ? 0 : c.modemType) << c.name;
    EXPECT_EQ(ModemText("Receive Init"), c.reset ? "" : "ATX3") << c.name;
    EXPECT_EQ(ModemText("Send Init"), c.reset ? "" : "ATX4") << c.name;
  }
}

}  // namespace
}  // namespace ov::jobs
