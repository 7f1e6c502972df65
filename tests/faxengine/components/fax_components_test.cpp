// The fax components without a whole session: property defaults and rules,
// the port link, the port checks, the session messages as the window turns
// them into events (on the component's thread), the join of fax files, the
// supported classes, and components destroyed in the middle of a session.
#include "faxengine/components/fax_components.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "faxengine/components/fax_history_log.h"
#include "faxengine/base/fx_application.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/image/ovx_file.h"
#include "platform/com_ports.h"
#include "platform/messages.h"
#include "platform/thread.h"
#include "tests/faxengine/fax_test_util.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

using platform::SendMessage;
using test::Millis;

// The code of the engine exception `f` raises, 0 when it raises none.
int32_t CodeOf(const std::function<void()>& f) {
  // Only engine exceptions are turned into a code. Any other type passes through and fails the
  // test that called this.
  try {
    f();
  } catch (const EFxException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// For a bool argument this plain overload is preferred to the template below, so the tables read
// "true" and "false" and not 1 and 0.
std::string Str(bool b) { return b ? "true" : "false"; }
// An enumeration is not an integral type and does not meet this constraint, which is why the fax
// classes are cast to int64_t before they are passed.
template <class T>
  requires std::is_integral_v<T>
std::string Str(T n) {
  return std::to_string(n);
}
// The quotes make an empty text visible in the tables and in a failure message, as two quote
// characters.
std::string Str(const std::string& s) { return '"' + s + '"'; }

// One row of a table of defaults. The value is a function, so it is read when the table is checked
// and not when it is built.
struct Default {
  const char* property;
  std::function<std::string()> actual;
  std::string expected;
};

// EXPECT_EQ does not stop at a mismatch, so one run reports every wrong default with its property
// name.
void ExpectDefaults(const std::vector<Default>& table) {
  for (const Default& d : table) EXPECT_EQ(d.actual(), d.expected) << d.property;
}

// The defaults that sending and receiving share. The functions refer to the component passed in
// and read it later, so it has to outlive the returned table; both callers use the table at once.
std::vector<Default> CommonDefaults(const TFxCustomAbstractFax& f) {
  return {
      {"InitBaud", [&] { return Str(f.InitBaud()); }, "0"},
      {"NormalBaud", [&] { return Str(f.NormalBaud()); }, "0"},
      {"ResetModem", [&] { return Str(f.ResetModem()); }, "false"},
      {"ResetCmd", [&] { return Str(f.ResetCmd()); }, "\"\""},
      {"ModemInit", [&] { return Str(f.ModemInit()); }, "\"\""},
      {"StationID", [&] { return Str(f.StationID()); }, "\"\""},
      {"ComPort", [&] { return Str(f.ComPort() != nullptr); }, "false"},
      {"StatusDisplay", [&] { return Str(f.StatusDisplay() != nullptr); }, "false"},
      {"FaxLog", [&] { return Str(f.FaxLog() != nullptr); }, "false"},
      {"FaxFile", [&] { return Str(f.FaxFile()); }, "\"\""},
      {"AbortNoConnect", [&] { return Str(f.AbortNoConnect()); }, "false"},
      {"ExitOnError", [&] { return Str(f.ExitOnError()); }, "false"},
      {"SoftwareFlow", [&] { return Str(f.SoftwareFlow()); }, "false"},
      {"StatusInterval", [&] { return Str(f.StatusInterval()); }, "1"},
      {"DesiredBPS", [&] { return Str(f.DesiredBPS()); }, "9600"},
      {"DesiredECM", [&] { return Str(f.DesiredECM()); }, "false"},
      {"FaxFileExt", [&] { return Str(f.FaxFileExt()); }, "\"OVX\""},
      {"FaxProgress", [&] { return Str(f.FaxProgress()); }, "0"},
      {"FaxError", [&] { return Str(f.FaxError()); }, "0"},
      {"InProgress", [&] { return Str(f.InProgress()); }, "false"},
      {"TotalPages", [&] { return Str(f.TotalPages()); }, "0"},
      {"RemoteID", [&] { return Str(f.RemoteID()); }, "\"\""},
  };
}

// The component has no owner, so nothing can be linked and the rows for the port and the log
// expect none.
TEST(FaxComponentDefaults, Send) {
  TFxSendFax s;
  ExpectDefaults(CommonDefaults(s));
  ExpectDefaults({
      {"EnhTextEnabled", [&] { return Str(s.EnhTextEnabled()); }, "false"},
      {"FaxFileList", [&] { return Str(static_cast<int64_t>(s.FaxFileList().size())); }, "0"},
      {"BlindDial", [&] { return Str(s.BlindDial()); }, "false"},
      {"DetectBusy", [&] { return Str(s.DetectBusy()); }, "true"},
      {"ToneDial", [&] { return Str(s.ToneDial()); }, "true"},
      {"DialPrefix", [&] { return Str(s.DialPrefix()); }, "\"\""},
      {"DialWait", [&] { return Str(s.DialWait()); }, "60"},
      {"DialAttempts", [&] { return Str(s.DialAttempts()); }, "3"},
      {"DialRetryWait", [&] { return Str(s.DialRetryWait()); }, "60"},
      {"MaxSendCount", [&] { return Str(s.MaxSendCount()); }, "50"},
      {"BufferMinimum", [&] { return Str(s.BufferMinimum()); }, "1000"},
      {"HeaderLine", [&] { return Str(s.HeaderLine()); }, "\"\""},
      {"CoverFile", [&] { return Str(s.CoverFile()); }, "\"\""},
      {"PhoneNumber", [&] { return Str(s.PhoneNumber()); }, "\"\""},
      {"SafeMode", [&] { return Str(s.SafeMode()); }, "true"},
      {"DialAttempt", [&] { return Str(s.DialAttempt()); }, "1"},
      {"HeaderSender", [&] { return Str(s.HeaderSender()); }, "\"\""},
      {"HeaderRecipient", [&] { return Str(s.HeaderRecipient()); }, "\"\""},
      {"HeaderTitle", [&] { return Str(s.HeaderTitle()); }, "\"\""},
      {"SendMPS", [&] { return Str(s.SendMPS()); }, "true"},
  });
}

TEST(FaxComponentDefaults, Receive) {
  TFxReceiveFax r;
  ExpectDefaults(CommonDefaults(r));
  // The class is compared through the same cast on both sides, so the table does not depend on the
  // number behind fcDetect.
  ExpectDefaults({
      {"FaxClass", [&] { return Str(static_cast<int64_t>(r.FaxClass())); }, Str(static_cast<int64_t>(fcDetect))},
      {"AnswerOnRing", [&] { return Str(r.AnswerOnRing()); }, "1"},
      {"FaxAndData", [&] { return Str(r.FaxAndData()); }, "false"},
      {"OneFax", [&] { return Str(r.OneFax()); }, "false"},
      {"ConstantStatus", [&] { return Str(r.ConstantStatus()); }, "false"},
      {"DestinationDir", [&] { return Str(r.DestinationDir()); }, "\"\""},
      {"FaxNameMode", [&] { return Str(r.FaxNameMode()); }, "1"},
      {"BytesTransferred", [&] { return Str(r.BytesTransferred()); }, "0"},
  });
}

TEST(FaxComponentProperties, SettersKeepTheirRules) {
  TFxReceiveFax r;
  // The folder is stored with one slash at its end: it is added when missing and not doubled when
  // present. An empty folder stays empty and does not turn into the root.
  r.SetDestinationDir("/data/in");
  EXPECT_EQ(r.DestinationDir(), "/data/in/");
  r.SetDestinationDir("/data/in/");
  EXPECT_EQ(r.DestinationDir(), "/data/in/");
  r.SetDestinationDir("");
  EXPECT_EQ(r.DestinationDir(), "");
  // An init text without AT gets it in front and is put into upper case, so "e0v1" becomes
  // "ATE0V1". One that already begins with AT is not prefixed again.
  r.SetModemInit("e0v1");
  EXPECT_EQ(r.ModemInit(), "ATE0V1");
  r.SetModemInit("ATZ");
  EXPECT_EQ(r.ModemInit(), "ATZ");
  // The ID is cut to 20 characters: "+49 30 1234567" has 14, and " and m" fills the other 6.
  r.SetStationID("+49 30 1234567 and more text");
  EXPECT_EQ(r.StationID(), "+49 30 1234567 and m");
  r.SetDesiredECM(true);
  EXPECT_TRUE(r.DesiredECM());
  // Clearing one switch must leave its neighbours alone: SoftwareFlow, set in between, stays on,
  // and AbortNoConnect, never touched, stays off.
  r.SetExitOnError(true);
  r.SetSoftwareFlow(true);
  r.SetExitOnError(false);
  EXPECT_FALSE(r.ExitOnError());
  EXPECT_TRUE(r.SoftwareFlow());
  EXPECT_FALSE(r.AbortNoConnect());
  r.SetFaxAndData(true);
  EXPECT_TRUE(r.FaxAndData());

  TFxSendFax s;
  // Setting the list also sets the single file name to the first entry, and an empty list clears
  // that name again.
  s.SetFaxFileList({"B.OVX", "C.OVX"});
  EXPECT_EQ(s.FaxFile(), "B.OVX") << "the first of the list";
  s.SetFaxFileList({});
  EXPECT_EQ(s.FaxFile(), "");
  s.SetFaxFileList({"B.OVX", "C.OVX"});
  s.SetOnFaxNext({});
  s.SetDialWait(90);
  EXPECT_EQ(s.DialWait(), 90);
  s.SetDialRetryWait(30);
  EXPECT_EQ(s.DialRetryWait(), 30);
  s.SetDialPrefix("9,");
  EXPECT_EQ(s.DialPrefix(), "9,");
  // The whole prefix is dropped, not just the part from the line end on, and the earlier "9," does
  // not come back.
  s.SetDialPrefix("9\rATH");
  EXPECT_EQ(s.DialPrefix(), "") << "a prefix with a line end would start a modem command";
  s.SetToneDial(false);
  EXPECT_FALSE(s.ToneDial());
}

TEST(FaxComponentProperties, AStoredFormWithoutTheMarkerGetsStatusIntervalOne) {
  TFxReceiveFax old;
  // Loaded() without the marker read before it resets the interval, so the 5 set here is lost.
  old.SetStatusInterval(5);
  old.Loaded();
  EXPECT_EQ(old.StatusInterval(), 1);

  TFxReceiveFax current;
  // The marker has to be read before Loaded() runs, because that call decides by it whether the
  // stored interval is kept.
  current.ReadFakeProperty(TFxCustomAbstractFax::kFakeProperty);
  current.SetStatusInterval(5);
  current.Loaded();
  EXPECT_EQ(current.StatusInterval(), 5);
}

// ---------------------------------------------------------------------------
// The port link

void ExpectFaxLineSettings(const TFxCustomComPort& p) {
  // What linking to a fax component makes of a port. The buffer sizes tell a linked port from an
  // untouched one, which keeps 4096.
  EXPECT_EQ(p.DataBits(), 8);
  EXPECT_EQ(p.StopBits(), 1);
  EXPECT_EQ(p.Parity(), pNone);
  EXPECT_EQ(p.Baud(), 19200);
  EXPECT_EQ(p.InSize(), 8192);
  EXPECT_EQ(p.OutSize(), 8192);
  EXPECT_EQ(p.HWFlowOptions(), (THWFlowOptionSet{hwfUseRTS, hwfRequireCTS}));
}

// The group enters the owner before the outer port does, so a depth-first search meets the group's
// inner port first. The constructor of the send component makes the choice, and an explicit
// assignment later moves the link to the outer port.
TEST(FaxComponentPort, TheOwnersFirstPortIsLinkedAndSetUpForFax) {
  TFxComponentOwner owner;
  TFxComponentOwner group;  // a component holding a port of its own
  owner.InsertComponent(&group);
  TFxComPort inner(&group);
  TFxComPort outer(&owner);
  // A speed other than 19200, so that the check below proves that linking changed it.
  inner.SetBaud(2400);
  TFxSendFax s(&owner);
  EXPECT_EQ(s.ComPort(), &inner) << "depth first";
  ExpectFaxLineSettings(inner);
  EXPECT_EQ(outer.InSize(), 4096) << "only the linked port is changed";

  s.SetComPort(&outer);
  ExpectFaxLineSettings(outer);

  TFxComPort loading;
  // While the loading state is on, assigning a port stores the link but leaves the port's own
  // settings as they are.
  s.SetLoading(true);
  s.SetComPort(&loading);
  EXPECT_EQ(loading.InSize(), 4096) << "not while the component is loaded";
  // Takes back the insertion made by hand above while both components still exist.
  owner.RemoveComponent(&group);
}

// Each refusal must come as an exception with its own code before a session begins. The send
// component has a file name, so the absent port is the only reason left for its refusal.
TEST(FaxComponentPort, ChecksBeforeAStart) {
  TFxReceiveFax r;
  EXPECT_EQ(CodeOf([&] { r.StartReceive(); }), ecPortNotAssigned);
  TFxSendFax s;
  s.SetFaxFile("X.OVX");
  EXPECT_EQ(CodeOf([&] { s.StartTransmit(); }), ecPortNotAssigned);
  EXPECT_EQ(CodeOf([&] { s.SupportedFaxClasses(); }), ecPortNotAssigned);

  TFxComPort closed;
  // Without automatic opening, the start cannot open the port by itself, and the linked but closed
  // port is refused with a different code than a missing one.
  closed.SetAutoOpen(false);
  r.SetComPort(&closed);
  EXPECT_EQ(CodeOf([&] { r.StartReceive(); }), ecCommNotOpen) << "a port that stays closed has no dispatcher";
  EXPECT_FALSE(r.InProgress());
}

// A scripted modem that answers OK to AT commands, behind COM number 7. Several tests map the same
// number to a modem of their own before the port is opened.
class FaxComponentOnModem : public test::TempEnvTest {
 protected:
  // The port is only configured here and stays closed; a test or a starting component opens it.
  // That is why a test can still change the buffer size or the mapping first.
  void SetUp() override {
    TempEnvTest::SetUp();
    platform::MapComPort(7, modem.SlavePath());
    modem.On("AT*", {"OK"});
    modem.Start();
    port.SetComNumber(7);
    port.SetPromptForPort(false);
  }
  void TearDown() override {
    // Closes the line while the modem is still there, and clears the exception handler so that
    // none set during a test is called after it.
    port.SetOpen(false);
    SetApplicationExceptionHandler({});
    TempEnvTest::TearDown();
  }
  // Declared before the port, so the port is destroyed first and never outlives the modem it talks
  // to.
  test::ScriptedModem modem;
  TFxComPort port;
};

TEST_F(FaxComponentOnModem, AnOutputBufferBelow8192BytesIsRefused) {
  TFxSendFax s;
  s.SetComPort(&port);
  // Has to follow SetComPort, since linking raises the buffer to 8192 and would overwrite the
  // small size.
  port.SetOutSize(4096);
  s.SetFaxFile(tmp_ / "X.OVX");
  EXPECT_EQ(CodeOf([&] { s.StartTransmit(); }), ecOutputBufferTooSmall);
  EXPECT_TRUE(port.Open()) << "the check opened the port for its dispatcher";
  EXPECT_FALSE(s.InProgress());
}

TEST_F(FaxComponentOnModem, OnlySeveralFilesWithoutANextFaxHandlerAreJoined) {
  // A modem that refuses everything: each session ends in its preparation.
  test::ScriptedModem refusing;
  refusing.Start();
  // Number 7 now leads to the refusing modem. This works because the port has not been opened yet.
  platform::MapComPort(7, refusing.SlavePath());
  test::PageRows page;
  page.rows = test::BlankPage(1728, 4);
  test::WriteRowFile(tmp_ / "A.OVX", {page});
  test::WriteRowFile(tmp_ / "B.OVX", {page});

  TFxSendFax s;
  s.SetComPort(&port);
  s.SetFaxClass(fcClass1);
  s.SetPhoneNumber("5551234");
  // Counts the finishes of all sessions in this test, so that run() can wait for the next one
  // without resetting anything.
  int finishes = 0;
  int32_t code = 0;
  s.SetOnFaxFinish([&](TFxCustomAbstractFax*, int32_t c) {
    ++finishes;
    code = c;
  });
  // Runs one session to its finish and returns the name of its join, empty when there was none.
  // The name is read between the start and the pumping, because the finish clears it.
  const auto run = [&] {
    const int before = finishes;
    s.StartTransmit();
    const std::string joined = s.JoinedFile();
    EXPECT_TRUE(platform::PumpMessagesUntil([&] { return finishes > before; }, 20000));
    return joined;
  };

  s.SetFaxFile(tmp_ / "A.OVX");
  EXPECT_EQ(run(), "") << "one file is sent as it is";
  // Errors are negative codes, so this confirms that the session failed as intended while the
  // finish event still came.
  EXPECT_LT(code, 0);

  s.SetFaxFileList({tmp_ / "A.OVX", tmp_ / "B.OVX"});
  const std::string joined = run();
  ASSERT_NE(joined, "");
  EXPECT_NE(access(joined.c_str(), F_OK), 0) << "the join is deleted at the finish, also of a failed session";
  EXPECT_EQ(s.JoinedFile(), "");

  // The handler leaves all three texts empty; its mere presence is what rules out the join. The
  // two-file list of the run before is still set, so nothing else differs.
  s.SetOnFaxNext([](TFxCustomAbstractFax*, std::string&, std::string&, std::string&) {});
  EXPECT_EQ(run(), "") << "a next-fax handler gives the faxes one by one";
  EXPECT_EQ(finishes, 3);
}

TEST_F(FaxComponentOnModem, InitBaudSwitchesAnOpenLineAtOnce) {
  TFxReceiveFax closedPort;
  closedPort.SetComPort(&port);
  // With the port closed the value is only stored. NormalBaud stays 0, because it is taken from an
  // open line.
  closedPort.SetInitBaud(38400);
  EXPECT_EQ(closedPort.InitBaud(), 38400);
  EXPECT_EQ(closedPort.NormalBaud(), 0) << "no line to take the speed from";

  port.SetOpen(true);
  TFxReceiveFax r;
  r.SetComPort(&port);
  // Setting the value on an open port does two things: the current speed, 19200, is kept as
  // NormalBaud, and the line goes to 38400 without a session being started.
  r.SetInitBaud(38400);
  EXPECT_EQ(r.NormalBaud(), 19200) << "the port's speed";
  // Checks the speed from the modem's end of the line, so the change must have reached the device
  // and not just a property.
  EXPECT_TRUE(modem.WaitForBaud(38400, Millis(3000))) << modem.SlaveBaud();
}

TEST_F(FaxComponentOnModem, SupportedClassesComeFromTheModem) {
  // One answer to the class query and the classes expected from it.
  struct Case {
    const char* answer;
    TFaxClassSet classes;
  };
  // The items are matched as whole texts: "2.0" is a class apart from "2", while "0" and "1.0" add
  // none. In "(0,1,2)" only the 1 stands clear of the brackets, so class 1 is the only one found.
  const Case cases[] = {
      {"0,1,2,2.0", {fcClass1, fcClass2, fcClass2_0}},
      {"0,1,1.0,2.1", {fcClass1, fcClass2_1}},
      {"(0,1,2)", {fcClass1}},
      {"0,1.0", {fcClass1}},
  };
  TFxReceiveFax r;
  r.SetComPort(&port);
  for (const Case& c : cases) {
    test::ScriptedModem m;
    m.On("AT+FCLASS=?", {c.answer, "OK"});
    m.Start();
    // The port must be closed before the number is mapped anew, so that the next query opens the
    // new device. It is closed again below, before this round's modem goes out of scope.
    port.SetOpen(false);
    platform::MapComPort(7, m.SlavePath());
    EXPECT_EQ(r.SupportedFaxClasses(), c.classes) << c.answer;
    port.SetOpen(false);
  }
}

// A port that goes before the fax component using it: the session on it
// ends while its dispatcher exists, the component drops the port (nothing
// dangles for its destructor or its next start), and the owner's next port
// is linked and works.
TEST_F(FaxComponentOnModem, APortDestroyedFirstLeavesNothingDanglingAndTheOwnersNextPortWorks) {
  // The port is registered with the owner but held by a unique_ptr, so the test decides when it is
  // destroyed.
  const auto ownedPort = [](TFxComponentOwner& owner) {
    auto p = std::make_unique<TFxComPort>(&owner);
    p->SetComNumber(7);
    p->SetPromptForPort(false);
    return p;
  };
  TFxComponentOwner owner;
  auto first = ownedPort(owner);
  TFxReceiveFax r(&owner);
  r.SetFaxClass(fcClass1);
  std::vector<int32_t> finishes;
  r.SetOnFaxFinish([&](TFxCustomAbstractFax*, int32_t code) { finishes.push_back(code); });
  // The progress as the last status report gave it.
  uint16_t progress = 0;
  // The progress is copied by the handler, so it changes only when a report is served during
  // pumping.
  r.SetOnFaxStatus([&](TFxCustomAbstractFax*, bool, bool) { progress = r.FaxProgress(); });
  const auto waiting = [&] {
    return platform::PumpMessagesUntil([&] { return progress == fpWaiting; }, 15000);
  };
  ASSERT_EQ(r.ComPort(), first.get());
  r.StartReceive();
  ASSERT_TRUE(waiting()) << progress;

  // The finish is posted to the component's window: it arrives with the
  // next messages, which the port's close may or may not have pumped.
  const auto finished = [&](size_t n) {
    // Waits for a total of n finishes since the beginning, not for n new ones.
    return platform::PumpMessagesUntil([&] { return finishes.size() >= n; }, 5000);
  };
  // Destroying the port must end the session within this call: the link is gone and InProgress()
  // is false before any message is pumped. Only the finish event may come later.
  first.reset();
  EXPECT_EQ(r.ComPort(), nullptr);
  EXPECT_FALSE(r.InProgress());
  // The result is not used, because a missing finish shows up in the comparison that follows,
  // together with the codes that did arrive.
  finished(1);
  EXPECT_EQ(finishes, std::vector<int32_t>{ecCancelRequested}) << "the session was cancelled, and said so";
  EXPECT_EQ(CodeOf([&] { r.StartReceive(); }), ecPortNotAssigned);
  // Cancelling with neither port nor session must do nothing. The total of two finishes at the end
  // confirms that no extra event came from here.
  r.CancelFax();

  // No SetComPort call follows: creating a port under the same owner is enough for the waiting
  // component to be linked to it and to set it up.
  auto second = ownedPort(owner);
  EXPECT_EQ(r.ComPort(), second.get());
  ExpectFaxLineSettings(*second);
  const size_t sent = modem.Commands().size();
  // The old value is still fpWaiting from the first session and would let the next wait succeed at
  // once.
  progress = 0;
  r.StartReceive();
  EXPECT_TRUE(waiting()) << progress;
  EXPECT_GT(modem.Commands().size(), sent) << "the modem is set up again, through the new port";
  // The second port goes first as well, this time with the component's
  // destructor still to run.
  second.reset();
  EXPECT_FALSE(r.InProgress());
  finished(2);
  EXPECT_EQ(finishes.size(), 2u);
}

// A component destroyed in the middle of its session, while its port stays
// open: the session leaves the port, and nothing the dispatch thread still
// does reaches the freed records (the sanitizer builds see any access).
// "held" keeps the machine lock on another thread first, so that the
// dispatch thread waits for it when the destructor runs.
template <class Fax>
struct Exposed : Fax {
  using Fax::Fax;
  using TFxCustomAbstractFax::Record;
};

// One way to interrupt a session: what the component is doing, and whether another thread holds
// the machine lock meanwhile.
struct MidSessionCase {
  const char* name;
  bool send;  // during page data; else a receive answering a ring
  bool held;
};

class FaxComponentDestroyed : public FaxComponentOnModem, public ::testing::WithParamInterface<MidSessionCase> {};

// Starts a session, waits until it has reached the chosen state, destroys the component there and
// then looks at the port. The port belongs to the fixture, so its dispatcher goes on running after
// the component is gone.
TEST_P(FaxComponentDestroyed, MidSessionFreesNothingTheDispatchThreadStillUses) {
  const MidSessionCase& c = GetParam();
  test::ScriptedModem m;
  // The first rule accepts the call, so the session gets as far as sending a page; the general
  // rule comes last.
  m.On("ATD*", {"+FCON", "+FDIS:1,3,0,2,0,0,0,0", "OK"});
  // After CONNECT the modem sends the byte 0x11, the XON character, then takes in the page data
  // and confirms it with OK.
  m.On("AT+FDT", test::ModemReply().Line("CONNECT").Raw("\x11").ReceiveData().Line("OK"));
  m.On("AT*", {"OK"});
  m.Start();
  platform::MapComPort(7, m.SlavePath());

  // A page of many short runs: its data takes a while to go out.
  test::PageRows page;
  page.rows = test::BlankPage(1728, 1500);
  // Each row gets a run of 4 black dots every 8 dots: 1728 / 8 = 216 runs, and 324000 over the
  // 1500 rows.
  for (auto& row : page.rows)
    for (int x = 0; x < 1728; x += 8) test::SetBlack(row, x, 4);
  test::WriteRowFile(tmp_ / "P.OVX", {page});

  std::unique_ptr<TFxCustomAbstractFax> fax;
  // Points into the component and is valid only as long as that lives. The holder thread uses it
  // for the lock.
  TFaxRecord* record;
  if (c.send) {
    auto s = std::make_unique<Exposed<TFxSendFax>>();
    s->SetFaxClass(fcClass2);
    s->SetPhoneNumber("5551234");
    s->SetFaxFile(tmp_ / "P.OVX");
    // Taken before the pointer is moved into the base type. The move hands over the same object,
    // so the address stays right.
    record = &s->Record();
    fax = std::move(s);
  } else {
    auto r = std::make_unique<Exposed<TFxReceiveFax>>();
    r->SetFaxClass(fcClass2);
    record = &r->Record();
    fax = std::move(r);
  }
  fax->SetComPort(&port);
  const int32_t awaited = c.send ? fpSendPage : fpWaiting;
  bool reached = false;
  // Once set, the flag stays set, so a state that passes quickly between two looks at the
  // condition is not missed.
  fax->SetOnFaxStatus([&](TFxCustomAbstractFax* f, bool, bool) { reached = reached || f->FaxProgress() == awaited; });
  if (c.send)
    static_cast<TFxSendFax&>(*fax).StartTransmit();
  else
    static_cast<TFxReceiveFax&>(*fax).StartReceive();
  ASSERT_TRUE(platform::PumpMessagesUntil([&] { return reached; }, 20000)) << "the session never got there";

  std::atomic<bool> holding{false};
  std::unique_ptr<std::thread> holder;
  if (c.held) {
    // Keeps the machine lock for 300 ms, while the destructor is called about 100 ms in. Releasing
    // the lock touches the record again, so the record must still exist at that time.
    holder = std::make_unique<std::thread>([&] {
      std::lock_guard<std::recursive_mutex> machine(record->MachineLock);
      // Set only with the lock in hand. The main thread yields until then, so nothing below runs
      // before the machine is blocked.
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    while (!holding) std::this_thread::yield();
    // A waiting receive session has no traffic of its own, so the ring gives the dispatch thread
    // something that needs the lock. In the send case the page data does that.
    if (!c.send) m.SendLine("RING");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the dispatch thread now waits for the machine
  }
  fax.reset();
  if (holder) holder->join();

  ASSERT_TRUE(port.Open()) << "the port outlives the component";
  // Begins as a non-null pointer, so that a null afterwards proves the call wrote the slot and
  // found it empty.
  void* slot = this;
  EXPECT_EQ(port.GetDispatcher()->GetUserData(slot, kFaxUserDataSlot), 0);
  EXPECT_EQ(slot, nullptr) << "the session left the port";
  // Pumps for the whole 300 ms, giving the port time to touch freed memory if anything in it still
  // referred to the session.
  platform::PumpMessagesUntil([] { return false; }, 300);  // whatever the port still does, with the records gone
  EXPECT_TRUE(port.Open());
}

// The last argument turns the case name into the test name, so these names may hold only letters,
// digits and underscores and must differ from each other.
INSTANTIATE_TEST_SUITE_P(Cases, FaxComponentDestroyed,
                         ::testing::Values(MidSessionCase{"SendDuringPageData", true, false},
                                           MidSessionCase{"SendWhileTheDispatchThreadWaits", true, true},
                                           MidSessionCase{"ReceiveWhileTheDispatchThreadWaits", false, true}),
                         [](const ::testing::TestParamInfo<MidSessionCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Session messages

class FaxMessages : public ::testing::Test {
 protected:
  // The event handler has run and its answer is in the result when this returns, so the tests
  // check at once and pump nothing.
  platform::LRESULT Send(TFxCustomAbstractFax& f, platform::UINT msg, platform::WPARAM w) {
    return SendMessage(f.FaxWindow(), msg, w, 0);
  }
  // Packs a code into 16 bits the way it travels in a message: -8069 becomes 65536 - 8069 = 57467.
  static platform::WPARAM CodeParam(int32_t code) { return static_cast<uint16_t>(code); }
};

TEST_F(FaxMessages, StatusReportsCarryFirstAndLast) {
  TFxReceiveFax r;
  std::vector<std::pair<bool, bool>> got;
  r.SetOnFaxStatus([&](TFxCustomAbstractFax* cp, bool first, bool last) {
    EXPECT_EQ(cp, &r);
    got.push_back({first, last});
  });
  // Bit 0 means first and bit 1 means last. The value 3 sets both and is delivered like 0.
  for (platform::WPARAM w : {0, 1, 2, 3}) EXPECT_EQ(Send(r, FXW_FAXSTATUS, w), 0);
  EXPECT_EQ(got, (std::vector<std::pair<bool, bool>>{{false, false}, {true, false}, {false, true}, {false, false}}))
      << "both bits set reach the handler as neither";
}

TEST_F(FaxMessages, ErrorAndFinishCodesAreSigned16BitValues) {
  TFxReceiveFax r;
  std::vector<int32_t> errors, finishes;
  r.SetOnFaxError([&](TFxCustomAbstractFax*, int32_t code) { errors.push_back(code); });
  r.SetOnFaxFinish([&](TFxCustomAbstractFax*, int32_t code) { finishes.push_back(code); });
  // The parameter is 57467 here, and the window has to read it as a signed 16-bit number to hand
  // -8069 to the handlers.
  Send(r, FXW_FAXERROR, CodeParam(ecFaxSessionError));
  Send(r, FXW_FAXFINISH, CodeParam(ecFaxSessionError));
  Send(r, FXW_FAXFINISH, 0);
  EXPECT_EQ(errors, std::vector<int32_t>{-8069});
  EXPECT_EQ(finishes, (std::vector<int32_t>{-8069, 0}));
  // The fax window also gets this system question and must agree to it.
  EXPECT_EQ(Send(r, platform::WM_QUERYENDSESSION, 0), 1);
}

TEST_F(FaxMessages, TheAcceptQuestion) {
  TFxReceiveFax r;
  EXPECT_EQ(Send(r, FXW_FAXACCEPT, 0), 1) << "accepted without a handler";
  bool seenDefault = false;
  // Stores the value it is given before changing it, since a handler that does nothing must mean
  // yes.
  r.SetOnFaxAccept([&](TFxCustomAbstractFax*, bool& accept) {
    seenDefault = accept;
    accept = false;
  });
  EXPECT_EQ(Send(r, FXW_FAXACCEPT, 0), 0);
  EXPECT_TRUE(seenDefault) << "the handler is asked with Accept already true";
}

TEST_F(FaxMessages, TheNameQuestion) {
  test::TempDir dir;
  TFxReceiveFax r;
  r.SetDestinationDir(dir.path());
  Send(r, FXW_FAXNAME, 0);
  EXPECT_EQ(r.FaxFile(), dir / "FAX0001.OVX") << "mode 1 counts";

  r.SetFaxNameMode(3);
  Send(r, FXW_FAXNAME, 0);
  EXPECT_EQ(r.FaxFile(), dir / "noname.ovx") << "any other mode: the fixed name, in the folder";
  // Creates the file under the current name. The same question now finds that name taken and adds
  // a number before the extension.
  test::WriteFile(r.FaxFile(), "first fax");
  Send(r, FXW_FAXNAME, 0);
  EXPECT_EQ(r.FaxFile(), dir / "noname0001.ovx") << "the fax before is not overwritten";

  std::string asked;
  // An assigned handler has the last word: it gets the name set so far and whatever it writes
  // becomes the fax file.
  r.SetOnFaxName([&](TFxCustomAbstractFax*, std::string& name) {
    asked = name;
    name = "/data/in/custom.ovx";
  });
  Send(r, FXW_FAXNAME, 0);
  EXPECT_EQ(asked, dir / "noname0001.ovx") << "the handler sees the current name";
  EXPECT_EQ(r.FaxFile(), "/data/in/custom.ovx");

  // The log message is the one that clears the name, so the next document starts without the name
  // of this one.
  Send(r, FXW_FAXLOG, lfaxReceiveOk);
  EXPECT_EQ(r.FaxFile(), "") << "a finished document clears the name";
}

TEST_F(FaxMessages, TheNextFaxQuestionWithoutAHandlerGivesOneFax) {
  TFxSendFax s;
  s.SetFaxFile("A.OVX");
  s.SetPhoneNumber("5551234");
  // The component's own file and number count as a single fax: the first question hands it out,
  // and the second finds nothing left.
  EXPECT_EQ(Send(s, FXW_FAXNEXTFILE, 0), 1);
  EXPECT_EQ(Send(s, FXW_FAXNEXTFILE, 0), 0) << "then no more";

  TFxSendFax noNumber;
  noNumber.SetFaxFile("A.OVX");
  EXPECT_EQ(Send(noNumber, FXW_FAXNEXTFILE, 0), 0) << "an empty number is no fax";
}

TEST_F(FaxMessages, TheNextFaxQuestionWithAHandler) {
  TFxSendFax s;
  // These old values must not reach the handler, or a handler that writes nothing would send the
  // same fax again.
  s.SetPhoneNumber("old");
  s.SetFaxFile("OLD.OVX");
  int calls = 0;
  s.SetOnFaxNext([&](TFxCustomAbstractFax*, std::string& number, std::string& file, std::string& cover) {
    EXPECT_EQ(number + file + cover, "") << "the handler starts from empty texts";
    // From the third call on the texts stay empty. That gives the answer 0, and the empty number
    // replaces the one of the second fax.
    if (++calls > 2) return;
    number = "555000" + std::to_string(calls);
    file = "F" + std::to_string(calls) + ".OVX";
    cover = "C.OVX";
  });
  EXPECT_EQ(Send(s, FXW_FAXNEXTFILE, 0), 1);
  EXPECT_EQ(Send(s, FXW_FAXNEXTFILE, 0), 1);
  EXPECT_EQ(s.PhoneNumber(), "5550002");
  EXPECT_EQ(s.FaxFile(), "F2.OVX");
  EXPECT_EQ(s.CoverFile(), "C.OVX");
  EXPECT_EQ(Send(s, FXW_FAXNEXTFILE, 0), 0) << "an empty number ends the sending";
  EXPECT_EQ(s.PhoneNumber(), "");
}

// A second thread plays the machine and sends a report and a question while the test thread pumps.
// The handlers run on the test thread, so the vector needs no lock.
TEST_F(FaxMessages, EventsRunOnTheComponentsThreadWhateverThreadSends) {
  TFxReceiveFax r;
  const platform::ThreadId owner = platform::CurrentThreadId();
  std::vector<platform::ThreadId> seen;
  r.SetOnFaxStatus([&](TFxCustomAbstractFax*, bool, bool) { seen.push_back(platform::CurrentThreadId()); });
  r.SetOnFaxAccept([&](TFxCustomAbstractFax*, bool& accept) {
    seen.push_back(platform::CurrentThreadId());
    accept = false;
  });
  std::atomic<bool> done{false};
  // Starts at -1, so that a 0 can only be the handler's refusal. It is read after the join, when
  // the other thread can no longer write it.
  platform::LRESULT accepted = -1;
  std::thread machine([&] {
    platform::LRESULT ignored = 0;
    platform::SendMessageTimeout(r.FaxWindow(), FXW_FAXSTATUS, 1, 0, platform::SMTO_BLOCK, 5000, &ignored);
    platform::SendMessageTimeout(r.FaxWindow(), FXW_FAXACCEPT, 0, 0, platform::SMTO_BLOCK, 5000, &accepted);
    done = true;
  });
  // This pumping is what lets the two sends complete, as the window is served by this thread. Each
  // send gives up after 5000 ms on its own.
  EXPECT_TRUE(platform::PumpMessagesUntil([&] { return done.load(); }, 10000));
  machine.join();
  EXPECT_EQ(seen, (std::vector<platform::ThreadId>{owner, owner}));
  EXPECT_EQ(accepted, 0);
}

TEST_F(FaxMessages, AnUnwritableHistoryFileRaisesInTheLogHandling) {
  test::TempDir dir;
  TFxReceiveFax r;
  TFxFaxLog log;
  r.SetFaxLog(&log);
  // Opening a folder for writing fails with EISDIR, which makes the history log raise its I/O
  // exception in the middle of the log message.
  log.SetFaxHistoryName(dir.path());  // a folder
  int logEvents = 0;
  r.SetOnFaxLog([&](TFxCustomAbstractFax*, TFaxLogCode) { ++logEvents; });
  int32_t raised = 0;
  // The exception does not reach the sender of the message but this handler. Its type can be told
  // only by throwing it again.
  SetApplicationExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const EInOutError& io) {
      raised = io.ErrorCode();
    } catch (...) {
      // Any other exception leaves `raised` at 0, which the check below reports.
    }
  });
  EXPECT_EQ(Send(r, FXW_FAXLOG, lfaxReceiveStart), 0);
  // Removed at once, because the handler refers to a local variable of this test.
  SetApplicationExceptionHandler({});
  EXPECT_EQ(raised, EISDIR);
  EXPECT_EQ(logEvents, 0) << "the exception ends the log handling";
}

TEST(FaxComponentCancel, AnIdleComponentHasNothingToCancel) {
  TFxSendFax s;
  s.CancelFax();
  EXPECT_FALSE(s.InProgress());
  TFxReceiveFax r;
  r.CancelFax();
  EXPECT_FALSE(r.InProgress());
}

// ---------------------------------------------------------------------------
// Joining fax files

class FaxFileJoin : public ::testing::Test {
 protected:
  // Makes the pages of a file differ: page p has 10 + p rows and a black run of 50 dots at 100 *
  // (p + 1), so the first starts at 100 and the second at 200.
  std::string File(const std::string& name, int pages, const std::string& station) {
    std::vector<test::PageRows> pageRowsList;
    for (int p = 0; p < pages; ++p) {
      test::PageRows s;
      s.rows = test::BlankPage(1728, 10 + p);
      test::SetBlack(s.rows[0], 100 * (p + 1), 50);
      pageRowsList.push_back(std::move(s));
    }
    const std::string path = dir_ / name;
    test::WriteRowFile(path, pageRowsList, station);
    return path;
  }
  test::TempDir dir_;
  TFxSendFax send_;
};

TEST_F(FaxFileJoin, ThreeFilesGiveTheSummedPagesUnderTheFirstFilesHeader) {
  const std::string a = File("A.OVX", 2, "FIRST"), b = File("B.OVX", 1, "SECOND"), c = File("C.OVX", 3, "THIRD");
  send_.SetFaxFileList({a, b, c});
  const std::string target = dir_ / "J.OVX";
  // The join is called directly and needs neither a port nor a session, just the file list.
  send_.JoinFaxFiles(target);

  const std::string joined = test::ReadFile(target), fa = test::ReadFile(a), fb = test::ReadFile(b),
                    fc = test::ReadFile(c);
  TOvxFileHeader header{}, first{};
  ASSERT_EQ(ReadOvxFileHeader(target, header), 0);
  ASSERT_EQ(ReadOvxFileHeader(a, first), 0);
  const uint16_t pages = header.PageCount;
  const uint32_t date = header.FileDate, firstDate = first.FileDate;
  EXPECT_EQ(pages, 6);
  EXPECT_EQ(OvxSenderId(header), OvxSenderId(first));
  EXPECT_EQ(date, firstDate);
  // The header takes the first 64 bytes. Everything behind it must be the page data of the three
  // files, unchanged and in list order; the page count is 2 + 1 + 3 = 6.
  EXPECT_EQ(joined.substr(64), fa.substr(64) + fb.substr(64) + fc.substr(64));
  // Pages are numbered from 1. Unpacking each one shows that all of them can still be reached
  // behind the seams between the files.
  for (int page = 1; page <= 6; ++page) {
    test::Unpacked u = test::UnpackRows(target, page);
    EXPECT_EQ(u.rc, 0) << "page " << page;
  }
}

TEST_F(FaxFileJoin, AFileThatIsNoOvxFileStopsTheJoinAndLeavesNoTarget) {
  const std::string a = File("A.OVX", 1, "FIRST");
  const std::string bad = dir_ / "BAD.OVX";
  // The 64 filler bytes are as long as a real header, so the file is refused for its content and
  // not for being too short.
  test::WriteFile(bad, std::string(64, 'x') + "page data");
  const std::string target = dir_ / "J.OVX";
  // The good file comes first, so the target has already been begun when the bad one stops the
  // join.
  send_.SetFaxFileList({a, bad});
  try {
    send_.JoinFaxFiles(target);
    ADD_FAILURE() << "no exception";
  } catch (const EFaxBadFormat& e) {
    EXPECT_EQ(e.ErrorCode(), ecFaxBadFormat);
    EXPECT_STREQ(e.what(), "File is not an OVX file");
  }
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "the partly written target is removed";

  // A file that cannot be opened raises another exception type, with the system's error number as
  // its code, but must leave as little behind.
  send_.SetFaxFileList({a, dir_ / "MISSING.OVX"});
  try {
    send_.JoinFaxFiles(target);
    ADD_FAILURE() << "no exception";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode(), ENOENT);
  }
  EXPECT_NE(access(target.c_str(), F_OK), 0);
}

TEST_F(FaxFileJoin, APageCountBeyond16BitsIsRefused) {
  const std::string a = File("A.OVX", 1, "A");
  // A header that claims 65535 pages: the sum with one more page overflows.
  std::string big = test::ReadFile(a);
  // Bytes 32 and 33 of the header hold the page count. Both are 0xFF, so their order does not
  // matter.
  big[32] = '\xFF';
  big[33] = '\xFF';
  test::WriteFile(dir_ / "BIG.OVX", big);
  send_.SetFaxFileList({dir_ / "BIG.OVX", a});
  // 65535 + 1 = 65536 would wrap to 0 in the 16-bit count. The join has to raise an error instead
  // and leave no target file.
  EXPECT_EQ(CodeOf([&] { send_.JoinFaxFiles(dir_ / "J.OVX"); }), ecBadArgument);
  EXPECT_NE(access((dir_ / "J.OVX").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace ov::faxengine
