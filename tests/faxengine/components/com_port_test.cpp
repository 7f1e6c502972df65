// The serial port component: its property defaults and rules, opening and
// closing (also from inside its own event), and its events over the
// scripted AT modem on a pseudo-terminal mapped as a COM port.
#include "faxengine/components/com_port.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <vector>

#include "faxengine/base/fx_application.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/serial/port_availability.h"
#include "platform/com_ports.h"
#include "platform/messages.h"
#include "platform/serial.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

using test::Millis;

// The port's events arrive as window messages on this thread, so waiting has to pump them; a plain
// sleep would deliver none. The predicate may run many times. A false result means the time ran
// out, which some tests use to show that nothing more comes.
bool WaitFor(const std::function<bool()>& pred, uint32_t ms = 5000) { return platform::PumpMessagesUntil(pred, ms); }

// The code of the engine exception `f` raises, 0 when it raises none.
int32_t CodeOf(const std::function<void()>& f) {
  // Exceptions that are not EFxException pass through and fail the test.
  try {
    f();
  } catch (const EFxException& e) {
    return e.ErrorCode();
  }
  return 0;
}

TEST(ComPortProperties, Defaults) {
  TFxComPort p;
  EXPECT_FALSE(p.ResetModem());
  EXPECT_EQ(p.ResetCmd(), "");
  EXPECT_EQ(p.DeviceLayer(), dlWin32);
  EXPECT_EQ(p.ComNumber(), 0);
  EXPECT_EQ(p.Baud(), 19200);
  EXPECT_TRUE(p.PromptForPort());
  EXPECT_EQ(p.Parity(), pNone);
  EXPECT_EQ(p.DataBits(), 8);
  EXPECT_EQ(p.StopBits(), 1);
  // The flow control marks tested below are worked out from this default of 4096.
  EXPECT_EQ(p.InSize(), 4096);
  EXPECT_EQ(p.OutSize(), 4096);
  EXPECT_TRUE(p.AutoOpen());
  EXPECT_FALSE(p.Open());
  EXPECT_TRUE(p.DTR());
  EXPECT_TRUE(p.RTS());
  EXPECT_TRUE(p.HWFlowOptions().Empty());
  EXPECT_EQ(p.SWFlowOptions(), swfNone);
  // 17 and 19 are the ASCII control characters DC1 and DC3, the usual XON and XOFF.
  EXPECT_EQ(p.XOnChar(), 17);
  EXPECT_EQ(p.XOffChar(), 19);
  EXPECT_EQ(p.BufferFull(), 0);
  EXPECT_EQ(p.BufferResume(), 0);
  EXPECT_EQ(p.Tracing(), tlOff);
  EXPECT_EQ(p.TraceSize(), 10000u);
  EXPECT_EQ(p.TraceName(), "FXENG.TRC");
  EXPECT_TRUE(p.TraceHex());
  EXPECT_FALSE(p.TraceAllHex());
  EXPECT_EQ(p.Logging(), tlOff);
  EXPECT_EQ(p.LogSize(), 10000u);
  EXPECT_EQ(p.LogName(), "FXENG.LOG");
  EXPECT_TRUE(p.LogHex());
  EXPECT_FALSE(p.LogAllHex());
  EXPECT_TRUE(p.UseMSRShadow());
  EXPECT_TRUE(p.UseEventWord());
  EXPECT_EQ(p.CommNotificationLevel(), 10);
  EXPECT_EQ(p.TapiMode(), tmAuto);
  EXPECT_FALSE(p.RS485Mode());
  EXPECT_EQ(p.Tag(), 0);
  EXPECT_EQ(p.OpenState(), osClosed);
  EXPECT_EQ(p.TriggerLength(), 1);
  EXPECT_EQ(p.ThreadPriorityBoost(), 0);
  EXPECT_EQ(p.TapiCommHandle(), 0);
  EXPECT_EQ(p.Version(), "v3.06");
}

// With an input size of 4096, hardware flow sets the marks at 90 and 10 percent, 3686 and 409,
// with fractions dropped. Software flow sets them at 75 and 25 percent, 3072 and 1024.
TEST(ComPortProperties, FlowControlMarks) {
  struct Case {
    const char* name;
    std::function<void(TFxComPort&)> act;
    uint16_t full, resume;
  } cases[] = {
      {"hardware flow", [](TFxComPort& p) { p.SetHWFlowOptions({hwfUseRTS}); }, 3686, 409},
      {"hardware, then software flow",
       [](TFxComPort& p) {
         // Hardware flow has filled in the marks by the time software flow is chosen, and marks
         // that are already set are kept. The order of the two calls therefore decides the result.
         p.SetHWFlowOptions({hwfUseRTS});
         p.SetSWFlowOptions(swfBoth);
       },
       3686, 409},
      {"software flow first", [](TFxComPort& p) { p.SetSWFlowOptions(swfBoth); }, 3072, 1024},
      {"a full mark above the input size", [](TFxComPort& p) { p.SetBufferFull(5000); }, 3686, 0},
      {"a resume mark above the full mark",
       [](TFxComPort& p) {
         // A resume mark has to lie below the full mark. 4000 does not, so it is replaced by a
         // tenth of the full mark: 3686 / 10 gives 368.
         p.SetBufferFull(3686);
         p.SetBufferResume(4000);
       },
       3686, 368},
      {"the input size alone",
       [](TFxComPort& p) {
         p.SetHWFlowOptions({hwfUseRTS});
         // A new input size does not work the marks out again; they keep the values derived from
         // 4096.
         p.SetInSize(1000);
       },
       3686, 409},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh port, since marks left by one case would change the outcome of the
    // next.
    TFxComPort p;
    c.act(p);
    EXPECT_EQ(p.BufferFull(), c.full) << c.name;
    EXPECT_EQ(p.BufferResume(), c.resume) << c.name;
  }
}

TEST(ComPortProperties, ValuesThatAreAdjustedOrKept) {
  TFxComPort p;
  p.SetTraceSize(5000000);
  EXPECT_EQ(p.TraceSize(), 4000000u);
  p.SetLogSize(20000000);
  EXPECT_EQ(p.LogSize(), 16000000u);
  // Two settings that cannot be changed this way: the shadow stays on and the device layer stays
  // dlWin32, with no error raised.
  p.SetUseMSRShadow(false);
  EXPECT_TRUE(p.UseMSRShadow());
  p.SetDeviceLayer(dlWinsock);
  EXPECT_EQ(p.DeviceLayer(), dlWin32);
  // While closed only "on" and "off" are kept.
  using Kept = std::pair<TTraceLogState, TTraceLogState>;
  // tlOn stands just before tlPause, so the tlOff expected for tlPause shows that an unsupported
  // state switches tracing off and does not merely leave the old value.
  for (auto [written, kept] : {Kept{tlDump, tlOff}, Kept{tlOn, tlOn}, Kept{tlPause, tlOff}, Kept{tlAppend, tlOff}}) {
    p.SetTracing(written);
    EXPECT_EQ(p.Tracing(), kept) << written;
    p.SetLogging(written);
    EXPECT_EQ(p.Logging(), kept) << written;
  }
  p.SetHWFlowOptions({hwfUseRTS, hwfRequireCTS});
  // RS485 mode and hardware flow control exclude each other, and the later call wins. Switching
  // the mode on empties the flow options and drops RTS; setting a flow option, even one that only
  // concerns CTS, switches the mode off again.
  p.SetRS485Mode(true);
  EXPECT_TRUE(p.HWFlowOptions().Empty());
  EXPECT_FALSE(p.RTS());
  EXPECT_TRUE(p.RS485Mode());
  p.SetHWFlowOptions({hwfRequireCTS});
  EXPECT_FALSE(p.RS485Mode());
}

TEST(ComPortProperties, FindComPortLooksIntoOwnedComponents) {
  TFxComponentOwner form;
  TFxComponentOwner holder;     // a plain component that owns a port
  TFxComponentOwner plain;
  form.InsertComponent(&holder);
  form.InsertComponent(&plain);
  // Declared after their owners, the ports are destroyed before them.
  TFxComPort inner(&holder);
  TFxComPort later(&form);
  // The search goes through the components in the order they were inserted and down into what they
  // own. The holder went in first, so its port is found before the one the form owns directly;
  // with the holder removed, the form's own port is the answer.
  EXPECT_EQ(TFxCustomComPort::FindComPort(&form), &inner);
  EXPECT_EQ(TFxCustomComPort::FindComPort(&plain), nullptr);
  EXPECT_EQ(TFxCustomComPort::FindComPort(nullptr), nullptr);
  form.RemoveComponent(&holder);
  EXPECT_EQ(TFxCustomComPort::FindComPort(&form), &later);
}

TEST(ComPortProperties, AssignCopiesTheSettingsButNotEverything) {
  TFxComPort source, copy;
  source.SetComNumber(4);
  source.SetBaud(57600);
  source.SetHWFlowOptions({hwfUseRTS});
  source.SetLogName("x.log");
  source.SetResetModem(true);
  source.SetCommNotificationLevel(3);
  source.SetTapiMode(tmOff);
  copy.Assign(&source);
  EXPECT_EQ(copy.ComNumber(), 4);
  EXPECT_EQ(copy.Baud(), 57600);
  EXPECT_EQ(copy.HWFlowOptions(), THWFlowOptionSet({hwfUseRTS}));
  EXPECT_EQ(copy.BufferFull(), 3686);
  EXPECT_EQ(copy.LogName(), "x.log");
  EXPECT_EQ(copy.TapiMode(), tmOff);
  // These two are not copied. The source has true and 3, while the copy keeps its own defaults,
  // false and 10.
  EXPECT_FALSE(copy.ResetModem());
  EXPECT_EQ(copy.CommNotificationLevel(), 10);
  EXPECT_FALSE(copy.Open());
}

// ---------------------------------------------------------------------------
// Over a COM map of pseudo-terminals

class ComPortLine : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    // COM5 leads to the scripted modem's end of the pseudo-terminal. COM9 is mapped to a path
    // without a device, for the tests of a failing open.
    platform::MapComPort(5, modem.SlavePath());
    platform::MapComPort(9, tmp_ / "no-such-device");
    modem.On("AT", {"OK"});
    modem.Start();
    port.SetComNumber(5);
    // With automatic opening and prompting off, a port operation never opens the port by itself
    // and a missing number is an error at once. Tests that need either behaviour switch it on or
    // use a port of their own.
    port.SetAutoOpen(false);
    port.SetPromptForPort(false);
  }
  void TearDown() override {
    // The port is closed first because a close can write its trace and log into the temporary
    // directory. The selector and the exception handler are not part of the port and would stay in
    // force for the next test, although handlers set by the tests refer to their local variables.
    port.SetOpen(false);
    SetPortSelector({});
    SetApplicationExceptionHandler({});
    TempEnvTest::TearDown();
  }
  // Everything readable, through the component.
  std::string ReadAll() {
    // Takes only what has arrived so far. A reply can come in pieces, so a caller that wants all
    // of it appends the results of several calls.
    std::string s;
    while (port.CharAvailable()) s.push_back(port.ReadChar());
    return s;
  }

  // Declared before the port, so the modem is still there when the port is destroyed.
  test::ScriptedModem modem;
  TFxComPort port;
};

TEST_F(ComPortLine, OpenErrorsRaiseTheirCodesAndLeaveThePortClosed) {
  TFxComPort p;
  p.SetAutoOpen(false);
  p.SetPromptForPort(false);
  // A new port has number 0, which means none is chosen. Without prompting the open fails at once;
  // with prompting the selector is asked, and its 0 leads to the same code.
  EXPECT_EQ(CodeOf([&] { p.SetOpen(true); }), ecNoPortSelected);
  p.SetPromptForPort(true);
  SetPortSelector([] { return 0; });  // the operator cancels
  EXPECT_EQ(CodeOf([&] { p.SetOpen(true); }), ecNoPortSelected);
  EXPECT_EQ(p.ComNumber(), 0);

  p.SetComNumber(9);
  EXPECT_EQ(CodeOf([&] { p.SetOpen(true); }), ecBadId);
  // A failed open has to leave nothing behind: the state is back to closed and no dispatcher
  // remains.
  EXPECT_EQ(p.OpenState(), osClosed);
  EXPECT_FALSE(p.Open());
  EXPECT_EQ(p.GetDispatcher(), nullptr);

  platform::SerialDevice otherProgram;
  platform::SerialError err;
  // Another opener now holds the device, so the same path that works in the other tests is
  // reported as in use.
  ASSERT_TRUE(otherProgram.Open(modem.SlavePath(), &err));
  p.SetComNumber(5);
  EXPECT_EQ(CodeOf([&] { p.SetOpen(true); }), ecAlreadyOpen);
  EXPECT_NE(p.LastOpenError().find("in use"), std::string::npos) << p.LastOpenError();
  EXPECT_EQ(p.OpenState(), osClosed);
  EXPECT_EQ(p.ComWindow(), 0u);

  EXPECT_EQ(CodeOf([&] { p.ReadChar(); }), ecCommNotOpen) << "closed, and AutoOpen is off";
  EXPECT_EQ(CodeOf([&] { p.WriteString("AT\r"); }), ecCommNotOpen);
}

TEST_F(ComPortLine, TheOperatorsChoiceIsOpened) {
  TFxComPort p;
  p.SetAutoOpen(false);
  SetPortSelector([] { return 5; });
  // The number is still 0 and prompting is on by default, so this call asks the selector and
  // stores its answer as the port's number.
  p.SetOpen(true);
  EXPECT_EQ(p.ComNumber(), 5);
  EXPECT_EQ(p.OpenState(), osOpen);
  p.SetOpen(false);
}

TEST_F(ComPortLine, AutoOpenOpensOnFirstUseAndAnExchangeWorks) {
  port.SetAutoOpen(true);
  int opened = 0, closed = 0;
  port.SetOnPortOpened([&](TFxCustomComPort*) { ++opened; });
  port.SetOnPortClosed([&](TFxCustomComPort*) { ++closed; });
  port.FlushOutBuffer();  // opens the port
  EXPECT_TRUE(port.Open());
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(port.GetDispatcher()->DeviceName(), "COM5");
  port.WriteString("AT\r");
  std::string reply;
  EXPECT_TRUE(WaitFor([&] {
    // Appends on each pass, because the six bytes of the reply need not be there all at once.
    reply += ReadAll();
    return reply == "\r\nOK\r\n";
  })) << reply;
  EXPECT_EQ(modem.Commands(), std::vector<std::string>{"AT"});
  port.SetOpen(false);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(port.OpenState(), osClosed);
  port.SetOpen(false);  // closed already: nothing
  EXPECT_EQ(closed, 1);
}

TEST_F(ComPortLine, AReplyThatArrivesInTwoPartsIsAnnouncedOnceWhole) {
  // Two bytes arrive, then two more after 150 ms. With a trigger length of 4 the first pair is not
  // enough, so the event comes once and reports 4.
  modem.On("ATI", test::ModemReply().Raw("OK").Pause(Millis(150)).Raw("\r\n"));
  std::vector<uint16_t> avail;
  std::vector<uint16_t> messages;
  port.SetOnTrigger([&](TFxCustomComPort*, uint16_t msg, uint16_t, uint16_t) { messages.push_back(msg); });
  port.SetOnTriggerAvail([&](TFxCustomComPort* cp, uint16_t count) {
    avail.push_back(count);
    for (uint16_t i = 0; i < count; ++i) cp->ReadChar();
  });
  port.SetTriggerLength(4);
  port.SetOpen(true);
  port.WriteString("ATI\r");
  ASSERT_TRUE(WaitFor([&] { return !avail.empty(); }));
  // Here the timeout is the wanted outcome: 200 ms pass without a second event.
  EXPECT_FALSE(WaitFor([&] { return avail.size() > 1; }, 200));
  EXPECT_EQ(avail, std::vector<uint16_t>{4});
  EXPECT_EQ(messages, std::vector<uint16_t>{kMsgTriggerAvail});
  EXPECT_FALSE(port.CharAvailable()) << "the handler took the bytes";
}

TEST_F(ComPortLine, TimerAndStatusTriggersBecomeEvents) {
  std::vector<uint16_t> timers, statuses;
  int outSent = 0, free = 0;
  port.SetOnTriggerTimer([&](TFxCustomComPort*, uint16_t h) { timers.push_back(h); });
  port.SetOnTriggerStatus([&](TFxCustomComPort*, uint16_t h) { statuses.push_back(h); });
  port.SetOnTriggerOutSent([&](TFxCustomComPort*) { ++outSent; });
  port.SetOnTriggerOutbuffFree([&](TFxCustomComPort*) { ++free; });
  port.SetOpen(true);
  TFxBaseDispatcher* d = port.GetDispatcher();
  // Triggers are added to the dispatcher, which exists only while the port is open, and do nothing
  // until they are armed. Adding returns the handle that the events later report.
  int32_t timer = d->AddTimerTrigger();
  int32_t sent = d->AddStatusTrigger(stOutSent);
  int32_t room = d->AddStatusTrigger(stOutBuffFree);
  ASSERT_EQ(d->SetTimerTrigger(timer, 1, true), 0);
  ASSERT_TRUE(WaitFor([&] { return !timers.empty(); }));
  EXPECT_EQ(timers[0], timer);
  // Armed before the write, so that the sending of these bytes is what sets it off.
  ASSERT_EQ(d->SetStatusTrigger(sent, 0, true), 0);
  port.WriteString("AT\r");
  ASSERT_TRUE(WaitFor([&] { return outSent == 1; }));
  // 4096 is the whole default output size, so this trigger asks for an output buffer that is
  // entirely free.
  ASSERT_EQ(d->SetStatusTrigger(room, 4096, true), 0);
  ASSERT_TRUE(WaitFor([&] { return free == 1; }));
  EXPECT_EQ(statuses, (std::vector<uint16_t>{static_cast<uint16_t>(sent), static_cast<uint16_t>(room)}));

  // A status message of another kind runs only the two general events.
  int general = 0;
  port.SetOnTrigger([&](TFxCustomComPort*, uint16_t msg, uint16_t h, uint16_t) {
    if (msg == kMsgTriggerStatus && h == 16) ++general;
  });
  // wParam carries the trigger handle and the upper half of lParam the dispatcher's handle. Handle
  // 16 is none of those added above, so neither of the two special events runs. The message is
  // sent, not posted, so the handlers have finished when the call returns.
  platform::SendMessage(port.ComWindow(), kMsgTriggerStatus, 16, static_cast<platform::LPARAM>(d->Handle()) << 16);
  EXPECT_EQ(general, 1);
  EXPECT_EQ(statuses.back(), 16);
  EXPECT_EQ(outSent, 1);
  EXPECT_EQ(free, 1);
}

TEST_F(ComPortLine, APortStoredAsOpenOpensWhenLoadingEnds) {
  std::vector<std::string> caught;
  SetApplicationExceptionHandler([&](std::exception_ptr) { caught.push_back("open failed"); });
  TFxComPort stored, broken;
  for (TFxComPort* p : {&stored, &broken}) {
    p->SetLoading(true);
    p->SetAutoOpen(false);
    p->SetPromptForPort(false);
    p->SetOpen(true);  // read from the form: only stored
    EXPECT_EQ(p->OpenState(), osClosed);
  }
  // The numbers are set after SetOpen, as can happen when properties are read one by one. That
  // works because opening waits for Loaded, when all settings are in place.
  stored.SetComNumber(5);
  broken.SetComNumber(9);
  stored.Loaded();
  EXPECT_EQ(stored.OpenState(), osOpen);
  EXPECT_EQ(stored.GetDispatcher()->OptionWord() & 4, 4u) << "the event-word option";
  // Changing the setting on an open port reaches its dispatcher at once, without closing; the
  // thread boost below does the same.
  stored.SetUseEventWord(false);
  EXPECT_EQ(stored.GetDispatcher()->OptionWord() & 4, 0u);
  stored.SetThreadPriorityBoost(2);
  EXPECT_EQ(stored.GetDispatcher()->ThreadBoost(), 2);
  broken.Loaded();  // the failure goes to the application, not to the caller
  EXPECT_EQ(caught, std::vector<std::string>{"open failed"});
  EXPECT_FALSE(broken.Open());
  EXPECT_EQ(broken.OpenState(), osClosed);
  stored.SetOpen(false);
}

TEST_F(ComPortLine, ASpeedChangeReachesTheFarEnd) {
  port.SetOpen(true);
  // The opening itself sets the default speed. The far end is polled with a time limit, as it
  // notices a change only after a moment.
  EXPECT_TRUE(modem.WaitForBaud(19200, Millis(2000)));
  port.SetBaud(57600);
  EXPECT_TRUE(modem.WaitForBaud(57600, Millis(2000)));
  uint32_t baud;
  uint16_t parity;
  uint8_t stop, data;
  port.GetDispatcher()->GetLineParams(baud, parity, stop, data);
  EXPECT_EQ(baud, 57600u);
}

TEST_F(ComPortLine, APseudoTerminalHasNoModemLinesAndNothingFails) {
  port.SetOpen(true);
  TFxBaseDispatcher* d = port.GetDispatcher();
  EXPECT_FALSE(d->ModemLinesKnown());
  EXPECT_FALSE(d->CarrierDetect());
  // The mask keeps the upper four bits, the present state of the lines; the lower four only tell
  // which lines have changed.
  EXPECT_EQ(d->ReadModemStatus(255) & 0xF0, MS_CTS_ON) << "clear to send, no carrier";
  port.SetDTR(false);
  EXPECT_FALSE(port.DTR());
  port.SetRTS(false);
  EXPECT_EQ(port.GetLineError(), 0);
  EXPECT_FALSE(port.GetLineBreak());
}

TEST_F(ComPortLine, ClosingFromInsideItsOwnEventFinishesLater) {
  int avail = 0;
  port.SetOnTriggerAvail([&](TFxCustomComPort* cp, uint16_t) {
    // The port cannot finish closing while its own handler is running, so it stays in osClosing
    // and ignores reads and writes. The request to open again is remembered and carried out after
    // the close. Only the first event does this; later ones just count, or the port would close
    // again each time.
    if (++avail == 1) {
      cp->SetOpen(false);
      EXPECT_EQ(cp->OpenState(), osClosing);
      EXPECT_EQ(cp->ReadChar(), 0) << "nothing is read while closing";
      EXPECT_FALSE(cp->CharAvailable());
      cp->WriteString("ignored");
      cp->SetOpen(true);  // opens again once the close is done
    }
  });
  port.SetOpen(true);
  port.WriteString("AT\r");
  // Pumping is needed here: both the delayed close and the opening after it take place once the
  // handler has returned.
  ASSERT_TRUE(WaitFor([&] { return avail >= 1 && port.OpenState() == osOpen; }));
  EXPECT_TRUE(port.Open());
  EXPECT_NE(port.ComWindow(), 0u);
  port.WriteString("AT\r");
  EXPECT_TRUE(WaitFor([&] { return avail >= 2; })) << "the reopened port works";
  // Two commands, one from before the close and one from after it: the text written while closing
  // never reached the modem.
  EXPECT_EQ(modem.Commands().size(), 2u);
}

TEST_F(ComPortLine, AnExceptionInAnEventGoesToTheApplicationAndThePortGoesOn) {
  std::vector<std::string> caught;
  SetApplicationExceptionHandler([&](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      caught.push_back(ex.what());
    }
  });
  port.SetOnTriggerAvail([&](TFxCustomComPort* cp, uint16_t) {
    while (cp->CharAvailable()) cp->ReadChar();
    // Thrown after the bytes are taken, so none are left over to raise the event again.
    throw std::runtime_error("event failed");
  });
  port.SetOpen(true);
  port.WriteString("AT\r");
  ASSERT_TRUE(WaitFor([&] { return caught.size() == 1; }));
  EXPECT_EQ(caught[0], "event failed");
  port.WriteString("AT\r");
  // A second failure reaching the handler shows that events still run after the first one.
  EXPECT_TRUE(WaitFor([&] { return caught.size() == 2; }));
  EXPECT_EQ(port.OpenState(), osOpen);
}

// Lines of a dispatch log body whose time column (and the data of entries
// naming a window, whose handle varies) are masked.
std::vector<std::string> LogBody(const std::string& text) {
  std::vector<std::string> lines;
  // The entries begin after the dashed line of the heading; without one the result is empty.
  size_t at = text.find("---------\r\n");
  if (at == std::string::npos) return lines;
  // Nine dashes and CR LF make 11 characters.
  at += 11;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end - at);
    // An entry has at least 44 characters: time 8 and a gap of 2, kind 10, subkind 14, data 8 and
    // a gap of 2. The data therefore start at 34, where the window handle is masked.
    if (line.size() >= 44) line.replace(0, 8, "TTTT.TTT");
    if (line.find("Window") != std::string::npos) line.replace(34, 8, "HHHHHHHH");
    lines.push_back(line);
    at = end + 2;
  }
  return lines;
}

TEST_F(ComPortLine, CloseWritesTheTraceAndTheDispatchLog) {
  port.SetTraceName(tmp_ / "FXENG.TRC");
  port.SetLogName(tmp_ / "FXENG.LOG");
  // While the port is closed this only stores the wish; recording starts with the opening. The
  // close writes both files and sets both states back to tlOff, so a later session has to ask
  // again.
  port.SetTracing(tlOn);
  port.SetLogging(tlOn);
  // The reply is read where the trigger serves it: read beside the
  // dispatcher, it could be gone before the trigger looks, and then no
  // trigger is logged.
  std::string reply;
  port.SetOnTriggerAvail([&](TFxCustomComPort* cp, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) reply.push_back(cp->ReadChar());
  });
  port.SetOpen(true);
  port.AddLogText("Probe");
  port.WriteString("AT\r");
  ASSERT_TRUE(WaitFor([&] { return reply == "\r\nOK\r\n"; }));
  port.SetOpen(false);
  EXPECT_EQ(port.Tracing(), tlOff);
  EXPECT_EQ(port.Logging(), tlOff);
  EXPECT_EQ(test::ReadFile(tmp_ / "FXENG.TRC"), "Transmit: \r\nAT[0D]\r\n\r\nReceive: \r\n[0D][0A]OK[0D][0A]");
  std::string log = test::ReadFile(tmp_ / "FXENG.LOG");
  // Only the heading up to this point is compared, since the text after it depends on the machine.
  EXPECT_EQ(log.substr(0, log.find("Operating System")), "FXENG v3.06\r\nCompiler : Unknown\r\n");
  EXPECT_NE(log.find("\r\nDevice: COM5\r\n"), std::string::npos);
  // The data column is a hexadecimal length for the entries that carry bytes: 3 for "AT" and its
  // CR, 6 for the reply. Unprintable bytes appear as their hex code in brackets.
  EXPECT_EQ(LogBody(log), (std::vector<std::string>{
                              "TTTT.TTT  TrDatChg  Avail         00000001  ",
                              "TTTT.TTT  TrgHdAlc  Window        HHHHHHHH  ",
                              "TTTT.TTT  User                    00000000  Probe",
                              "TTTT.TTT  Dispatch  WriteCom      00000003  AT[0D]",
                              "TTTT.TTT  Dispatch  ReadCom       00000006  [0D][0A]OK[0D][0A]",
                              "TTTT.TTT  Trigger   Avail         00000006  ",
                          }));
}

TEST_F(ComPortLine, AChangedComNumberReopensWithTheSameTriggersAndANewTrace) {
  test::ScriptedModem second;
  second.On("AT", {"OK"});
  second.Start();
  platform::MapComPort(6, second.SlavePath());
  port.SetTraceName(tmp_ / "first.trc");
  port.SetTracing(tlOn);
  port.SetOpen(true);
  int32_t timer = port.GetDispatcher()->AddTimerTrigger();
  port.WriteString("AT\r");
  // The command must have reached the first modem before the number changes, because that change
  // closes the connection.
  ASSERT_TRUE(modem.WaitForCommand("AT", Millis(2000)));
  // On an open port a new number means a close and a new open within this call. The close writes
  // the first trace; tracing then goes on for the new connection, unlike after a plain close.
  port.SetComNumber(6);
  EXPECT_EQ(test::ReadFile(tmp_ / "first.trc"), "Transmit: \r\nAT[0D]") << "written at the close";
  ASSERT_EQ(port.OpenState(), osOpen);
  EXPECT_EQ(port.GetDispatcher()->DeviceName(), "COM6");
  EXPECT_EQ(port.GetDispatcher()->SetTimerTrigger(timer, 1, false), 0) << "the trigger came along";
  EXPECT_EQ(port.Tracing(), tlOn);
  port.WriteString("AT\r");
  EXPECT_TRUE(second.WaitForCommand("AT", Millis(2000)));
  // The name is looked at when the trace is written, so changing it now sends the second trace to
  // its own file and leaves the first one alone.
  port.SetTraceName(tmp_ / "second.trc");
  // Closed here and not left to TearDown, since the second modem is local to this test and is gone
  // by then.
  port.SetOpen(false);
  EXPECT_EQ(test::ReadFile(tmp_ / "second.trc"), "Transmit: \r\nAT[0D]");
}

TEST_F(ComPortLine, PortUsersAreToldLastFirst) {
  std::vector<std::string> told;
  port.RegisterUserCallback([&](TFxCustomComPort*, bool opened) { told.push_back(opened ? "a+" : "a-"); });
  platform::HWND w = platform::CreateMessageWindow(
      [&](platform::HWND, platform::UINT msg, platform::WPARAM, platform::LPARAM) -> platform::LRESULT {
        if (msg == kMsgPortOpened) told.push_back("w+");
        if (msg == kMsgPortClosing) told.push_back("w-");
        return 0;
      });
  // Registered after the callback and therefore told before it, at the opening and at the closing
  // alike. The port's own event comes after all users. No messages are pumped in this test, so the
  // window is told directly and not through the queue.
  port.RegisterUser(w);
  port.SetOnPortOpened([&](TFxCustomComPort*) { told.push_back("event+"); });
  port.SetOnPortClosed([&](TFxCustomComPort*) { told.push_back("event-"); });
  port.SetOpen(true);
  port.SetOpen(false);
  EXPECT_EQ(told, (std::vector<std::string>{"w+", "a+", "event+", "w-", "a-", "event-"}));
  // The window has to exist until the port is closed, because the close still sends it
  // kMsgPortClosing.
  platform::DestroyMessageWindow(w);
}

}  // namespace
}  // namespace ov::faxengine
