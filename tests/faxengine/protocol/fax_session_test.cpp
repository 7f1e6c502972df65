// The fax session core: session data, default names, the header line, the
// FXW_* messages, and a session's start and stop on a real dispatcher over
// a scripted modem.
#include "faxengine/protocol/fax_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "faxengine/serial/dispatcher.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/protocol/modem_commands.h"
#include "platform/thread.h"
#include "tests/faxengine/fax_session_harness.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_thread.h"

namespace ov::faxengine {
namespace {

using test::SessionPort;
using test::TestFaxWindow;
using test::TestSession;

// Works on a bare record with no port behind it, for the functions that need nothing but session
// data and, in some tests, a window.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    afInitSessionData(fp, "+49 30 7654321 EXTRA CHARS", nullptr, 0);
    InitClassData(fp);
  }
  TFaxSessionData& d() { return *fp.aPData; }
  TFaxRecord fp;
};

TEST_F(RecordTest, SessionDataStartsWithItsDefaults) {
  EXPECT_EQ(d().aStationID, "+49 30 7654321 EXTRA") << "cut at 20";
  EXPECT_EQ(d().aDialAttempts, 1);
  EXPECT_EQ(d().aFlags, 0u);
  EXPECT_EQ(d().aStatusSecs, 1);
  EXPECT_EQ(d().aFaxFileExt, "OVX");
  EXPECT_EQ(d().aFaxProgress, 0);
  EXPECT_FALSE(d().aInProgress);
  afSetNextFax(fp, std::string(50, '1'), "/var/spool/fax/job1.ovx", "/var/spool/fax/cover.ovx");
  // The phone number is cut at 40 characters, the station ID at 20.
  EXPECT_EQ(d().aPhoneNum, std::string(40, '1'));
  EXPECT_EQ(d().aFaxFileName, "/var/spool/fax/job1.ovx") << "Linux file names keep their case";
  EXPECT_EQ(d().aCoverFile, "/var/spool/fax/cover.ovx");
  afFreeSessionData(fp);
  // The pointer is reset as well, so d() must not be called after this.
  EXPECT_EQ(fp.aPData, nullptr);
}

TEST_F(RecordTest, NamesIncomingFilesByCountAndByDate) {
  ov::test::TempDir dir;
  EXPECT_EQ(afNameByCount(fp), "FAX0001.OVX") << "no folder: the bare name";
  d().aDestDir = dir.path();
  for (int i = 1; i <= 3; ++i) ov::test::WriteFile(dir / ("FAX000" + std::to_string(i) + ".OVX"), "x");
  EXPECT_EQ(afNameByCount(fp), dir / "FAX0004.OVX");
  const platform::TDateTime march15 = platform::EncodeDate(2024, 3, 15);
  // By date the name is month and day, 0315, followed by a four-digit count; six files exist, so
  // the seventh name is free. The FAX files already in the folder do not affect this count.
  for (int i = 1; i <= 6; ++i) ov::test::WriteFile(dir / ("0315000" + std::to_string(i) + ".OVX"), "x");
  EXPECT_EQ(afNameByMonthDay(fp, march15), dir / "03150007.OVX");
  // The extension is part of the name looked up, and case counts: no "FAX0001.ovx" exists although
  // "FAX0001.OVX" does, so counting starts again at 1.
  d().aFaxFileExt = "ovx";
  EXPECT_EQ(afNameByCount(fp), dir / "FAX0001.ovx");
  EXPECT_EQ(afAddBackslash(""), "");
  // An empty path and one that ends in a colon or slash are returned unchanged; the separator
  // added to others is "/".
  EXPECT_EQ(afAddBackslash("C:"), "C:");
  EXPECT_EQ(afAddBackslash("/in/"), "/in/");
  EXPECT_EQ(afAddBackslash("/in"), "/in/");
}

TEST_F(RecordTest, NamesStayNewAndInTheFolderPastTheFourDigitRange) {
  ov::test::TempDir dir;
  d().aDestDir = dir.path();
  // Takes every name with four digits. The next name must then grow to five digits, because
  // starting over at 0001 would overwrite a fax already received.
  for (int i = 1; i <= 9999; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "FAX%04d.OVX", i);
    std::FILE* f = std::fopen((dir / name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_EQ(afNameByCount(fp), dir / "FAX10000.OVX");
}

TEST_F(RecordTest, ExpandsTheHeaderLineInOnePass) {
  d().aStationID = "+49 30 7654321";
  d().aHeaderTitle = "ACME";
  // The values themselves contain tokens and a bare "$", to show that inserted text is not scanned
  // again.
  d().aHeaderRecipient = "Mr $R $P";
  d().aHeaderSender = "Sales$";
  d().aPageCount = 3;
  d().aCoverCount = 1;
  d().aCurrPage = 2;
  const platform::TDateTime now = platform::EncodeDateTime({2024, 3, 15, 14, 5, 9, 0});
  // The expected date and time come from the same formatter with the same fixed moment, so the
  // test does not depend on the locale or the clock.
  const std::string date = platform::FormatDateTime("ddddd", now);
  const std::string time = platform::FormatDateTime("tt", now);
  struct Case {
    const char* text;
    std::string expanded;
  } cases[] = {
      {"Page $P of $N from $I", "Page 3 of 4 from +49 30 7654321"},
      {"To: $R From: $F", "To: Mr $R $P From: Sales$"},  // replacements are not expanded again
      {"$s $d $t", "ACME " + date + " " + time},
      {"a $x b $", "a  b "},
      {"$Pages", "3"},
      {"no tokens", "no tokens"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(afExpandHeader(fp, c.text, now), c.expanded) << c.text;

  d().aSendingCover = true;
  EXPECT_EQ(afExpandHeader(fp, "$P", now), "1") << "while the cover page goes out";
  // Without a cover the sending flag no longer matters: it is still true here, but the page is 2,
  // not 1.
  d().aCoverCount = 0;
  EXPECT_EQ(afExpandHeader(fp, "$P of $N", now), "2 of 3");
  EXPECT_EQ(afExpandHeader(fp, "$P/$N", now), "2") << "a token runs to the next blank";
  // The expanded line is cut at 255 characters.
  d().aHeaderTitle = std::string(300, 'T');
  EXPECT_EQ(afExpandHeader(fp, "$S", now).size(), 255u);
}

// ---------------------------------------------------------------------------
// Messages to the component's window

TEST_F(RecordTest, SendsTheSessionMessagesToTheWindow) {
  TestFaxWindow window;
  d().aFaxWindow = window.hwnd();
  window.accept = false;
  // The window fills in the next fax itself, in this thread, while the worker waits inside
  // afAskNextFax for the answer.
  window.onNextFax = [](TFaxRecord& r) {
    afSetNextFax(r, "5551234", "/tmp/a.ovx", "");
    return true;
  };
  // From another thread, while this one pumps.
  std::atomic<bool> done{false};
  // Both start as the opposite of the expected answer, so a question that was never answered would
  // show.
  bool accepted = true, next = false;
  ov::test::TestThread worker([&] {
    afPostStatus(fp, true, false);
    afPostLog(fp, lfaxReceiveStart);
    // Stores the code in aFaxError as well as telling the window. afSignalFinish hands over that
    // stored code later, so the error has to be reported before the finish.
    afReportError(fp, ecFaxSessionError);
    accepted = afAskAccept(fp);
    next = afAskNextFax(fp);
    afSignalFinish(fp);
    done = true;
  });
  ASSERT_TRUE(platform::PumpMessagesUntil([&] { return done.load() && window.finishCode; }, 10000));
  worker.WaitFor();
  ASSERT_EQ(window.statuses.size(), 1u);
  EXPECT_TRUE(window.statuses[0].first);
  EXPECT_FALSE(window.statuses[0].last);
  EXPECT_EQ(window.logs, (std::vector<int32_t>{lfaxReceiveStart}));
  EXPECT_EQ(window.errors, (std::vector<int32_t>{-8069}));
  EXPECT_FALSE(accepted);
  EXPECT_TRUE(next);
  EXPECT_EQ(d().aPhoneNum, "5551234");
  EXPECT_EQ(d().aFaxError, -8069);
  // The code is negative, so its sign has to survive the way through 16 bits.
  EXPECT_EQ(window.finishCode, -8069) << "16 bits carry the code back";
}

TEST_F(RecordTest, AQuestionTheWindowDoesNotAnswerInTimeIsANo) {
  TestFaxWindow window;  // this thread does not pump while the worker asks
  d().aFaxWindow = window.hwnd();
  bool accepted = true;
  ov::test::TestThread worker([&] { accepted = afAskAccept(fp); });
  // Waits without pumping messages, which keeps the window from answering; the worker has to give
  // up by itself. A question still queued after that would reach the window later, when nobody
  // waits for the answer.
  worker.WaitFor();
  EXPECT_FALSE(accepted);
  EXPECT_EQ(window.acceptQuestions, 0) << "a timed-out question is withdrawn";
  bool next = true;
  ov::test::TestThread asker([&] { next = afAskNextFax(fp); });
  asker.WaitFor();
  EXPECT_FALSE(next);
  EXPECT_EQ(d().aSendErrorCode, ETIMEDOUT);
}

TEST_F(RecordTest, PacesStatusReportsByTheStatusTriggerAndTheForceFlag) {
  TestFaxWindow window;
  d().aFaxWindow = window.hwnd();
  // An arbitrary handle; no real trigger is needed, as afPaceStatus just compares numbers.
  d().aStatusTrigger = 16;
  // The 16 is a byte count in this message, not a trigger handle. Taking it for the status trigger
  // would swallow the call that brings the data.
  EXPECT_FALSE(afPaceStatus(fp, kMsgTriggerAvail, 16)) << "16 bytes arrived";
  EXPECT_TRUE(window.statuses.empty());
  fp.ClassData->cForceStatus = true;
  EXPECT_FALSE(afPaceStatus(fp, 0, 0)) << "a forced report lets the call go on";
  EXPECT_FALSE(fp.ClassData->cForceStatus);
  EXPECT_TRUE(afPaceStatus(fp, kMsgTriggerTimer, 16)) << "the status trigger's call ends there";
  // One report from the force flag and one from the timer; the call for arrived data added none.
  ASSERT_EQ(window.statuses.size(), 2u);
  EXPECT_FALSE(window.statuses[1].first || window.statuses[1].last);
}

// ---------------------------------------------------------------------------
// A session on a port

// A small state machine: asks "ATI" on its first call and finishes on the
// reply, or on a cancel.
struct ProbeRecord : TestSession {
  using TestSession::TestSession;
  // Atomic because the machine runs in the starting thread for its first call and in the dispatch
  // thread for the replies.
  std::atomic<int> firstCalls{0}, calls{0};
  std::atomic<bool> ranOnOtherThread{false};
  // Taken when the record is constructed, so the record has to be created in the thread that
  // starts the session.
  platform::ThreadId starter = platform::CurrentThreadId();
  platform::LPARAM firstData = 0;
  std::string reply;
};

void ProbeMachine(TFaxRecord& base, uint32_t msg, platform::WPARAM trigger, platform::LPARAM data) {
  auto& fp = static_cast<ProbeRecord&>(base);
  ++fp.calls;
  if (platform::CurrentThreadId() != fp.starter) fp.ranOnOtherThread = true;
  // Checked before anything else, so that a cancel ends the session in whatever state it is.
  if (msg == FXW_FAXCANCEL) {
    fp.aPData->aFaxProgress = fpCancel;
    afReportError(fp, ecCancelRequested);
    afSignalFinish(fp);
    return;
  }
  // firstCalls is counted up only if message and trigger are both 0, so calls with data or timers
  // leave it alone. The test reads it to see that the machine was started once.
  if (msg == 0 && trigger == 0 && fp.firstCalls++ == 0) {
    fp.firstData = data;
    fp.aPData->aFaxProgress = fpInitModem;
    PutModemCommand(fp, "ATI");
    return;
  }
  // True means that the call came from the status trigger and is used up. A forced report returns
  // false, and the replies are still read below.
  if (afPaceStatus(fp, msg, trigger)) return;
  // Loops because one call may find several lines waiting, such as "TEST MODEM" and "OK" together.
  // Lines before the OK are kept in reply, the last one winning.
  while (caCollectReply(fp) == TReplyKind::kLine) {
    if (IsOKResponse(fp.cd())) {
      fp.aPData->aFaxProgress = fpFinished;
      afPostStatus(fp, false, true);
      afSignalFinish(fp);
      return;
    }
    fp.reply = fp.cd().cResponse;
  }
}

// Returns 0 although it fails: the session learns of the failure from the reported error, not from
// the return value.
int32_t FailingPreparation(TFaxRecord& fp) {
  afReportError(fp, ecFaxInitError);
  return 0;
}

// Shared by all tests in the process, so a test that checks the count sets it to 0 first.
std::atomic<int> preparations{0};
int32_t CountingPreparation(TFaxRecord&) {
  ++preparations;
  return 0;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    modem.Start();
    ASSERT_TRUE(port.ok()) << port.openResult();
  }
  ov::test::ScriptedModem modem;
  // Must stay declared after modem: members are built in order, and the port is opened on the
  // modem's path while the fixture is constructed, before SetUp runs. Destruction goes the other
  // way, so the port is gone before its modem.
  SessionPort port{modem.SlavePath()};
  TestFaxWindow window;
};

TEST_F(SessionTest, RunsTheMachineOnTheDispatchThreadAndStopsCleanly) {
  modem.On("ATI", {"TEST MODEM", "OK"});
  ProbeRecord fp(port, window);
  ASSERT_TRUE(test::RunSession(fp, &CountingPreparation, &ProbeMachine, window, 10000));
  EXPECT_EQ(window.finishCode, 0);
  EXPECT_EQ(fp.firstCalls, 1);
  EXPECT_EQ(fp.firstData >> 16, port.port().Handle()) << "the dispatcher's handle in the high 16 bits";
  EXPECT_TRUE(fp.ranOnOtherThread) << "the reply was handled in the dispatch thread";
  EXPECT_EQ(fp.reply, "TEST MODEM");
  EXPECT_EQ(modem.Commands(), (std::vector<std::string>{"ATI"}));
  ASSERT_FALSE(window.statuses.empty());
  EXPECT_TRUE(window.statuses.back().last);
  EXPECT_EQ(window.statuses.back().progress, fpFinished);
  EXPECT_FALSE(fp.data().aInProgress);
  EXPECT_FALSE(fp.data().aHandlerInstalled);
  // Starts as a pointer that is not null, so the null afterwards is known to come from
  // GetUserData.
  void* slot = &fp;
  port.port().GetUserData(slot, kFaxUserDataSlot);
  EXPECT_EQ(slot, nullptr) << "the fax slot is given up";
  // Its triggers are gone and its handler is not called again.
  EXPECT_EQ(fp.data().aTimeoutTrigger, 0);
  EXPECT_EQ(port.port().RemoveTrigger(16), ecBadTriggerHandle);
  const int calls = fp.calls;
  modem.SendLine("OK");
  // The condition is never true, so this pumps for the full 300 ms and gives a stray call time to
  // arrive.
  platform::PumpMessagesUntil([] { return false; }, 300);
  EXPECT_EQ(fp.calls, calls);
}

TEST_F(SessionTest, ASecondStartWhileInProgressChangesNothingAndCancelEndsIt) {
  modem.SetUnmatchedReply(ov::test::ModemReply());  // the modem never answers ATI
  ProbeRecord fp(port, window);
  preparations = 0;
  afStartFax(fp, &CountingPreparation, &ProbeMachine);
  ASSERT_TRUE(fp.data().aInProgress);
  const int32_t timeout = fp.data().aTimeoutTrigger;
  // Must return without touching the running session: no second preparation, no new first call and
  // no new triggers that would replace the handles of the old ones.
  afStartFax(fp, &CountingPreparation, &ProbeMachine);
  EXPECT_EQ(preparations, 1);
  EXPECT_EQ(fp.firstCalls, 1);
  EXPECT_EQ(fp.data().aTimeoutTrigger, timeout);
  // The component cancels by calling the machine directly.
  afCallStateMachine(fp, FXW_FAXCANCEL, 0, afCallData(fp));
  ASSERT_TRUE(window.WaitFinished(5000));
  EXPECT_EQ(window.finishCode, ecCancelRequested);
  EXPECT_EQ(window.errors, (std::vector<int32_t>{ecCancelRequested}));
  EXPECT_FALSE(fp.data().aInProgress);
}

TEST_F(SessionTest, AFailedPreparationEndsTheSessionBeforeTheMachineRuns) {
  ProbeRecord fp(port, window);
  ASSERT_TRUE(test::RunSession(fp, &FailingPreparation, &ProbeMachine, window, 5000));
  EXPECT_EQ(window.finishCode, ecFaxInitError);
  EXPECT_EQ(fp.calls, 0);
  ASSERT_EQ(window.statuses.size(), 1u);
  // The machine never ran, yet the window gets a single closing report, with last set and first
  // not set.
  EXPECT_FALSE(window.statuses[0].first);
  EXPECT_TRUE(window.statuses[0].last);
  EXPECT_FALSE(fp.data().aInProgress);
  EXPECT_EQ(fp.data().aStatusTrigger, 0) << "its triggers were removed";
}

TEST_F(SessionTest, WithoutFreeTriggersTheSessionEndsWith5001) {
  // Uses up every trigger handle the port can give, so that the session's own requests fail.
  for (int i = 0; i < 4095; ++i) ASSERT_GT(port.port().AddTimerTrigger(), 0);
  ASSERT_EQ(port.port().AddTimerTrigger(), ecNoMoreTriggers);
  ProbeRecord fp(port, window);
  preparations = 0;
  ASSERT_TRUE(test::RunSession(fp, &CountingPreparation, &ProbeMachine, window, 5000));
  EXPECT_EQ(window.finishCode, ecNoMoreTriggers);
  EXPECT_EQ(window.errors, (std::vector<int32_t>{ecNoMoreTriggers}));
  // The triggers are requested before the preparation runs, so neither it nor the machine is
  // called.
  EXPECT_EQ(preparations, 0);
  EXPECT_EQ(fp.calls, 0);
}

TEST_F(SessionTest, TheStatusTimerReportsWhileTheMachineWaits) {
  ProbeRecord fp(port, window);  // no reply: only the status trigger calls
  afStartFax(fp, nullptr, &ProbeMachine);
  // The interval is the default aStatusSecs of 1 second, so two reports fit well within the 10
  // seconds. The progress stays at fpInitModem because nothing answers the ATI.
  ASSERT_TRUE(platform::PumpMessagesUntil([&] { return window.statuses.size() >= 2; }, 10000));
  for (const auto& s : window.statuses) EXPECT_EQ(s.progress, fpInitModem);
  afCallStateMachine(fp, FXW_FAXCANCEL, 0, afCallData(fp));
  EXPECT_TRUE(window.WaitFinished(5000));
}

// A machine that notes whether two threads were ever inside it at once.
struct OverlapRecord : TestSession {
  using TestSession::TestSession;
  std::atomic<int> inside{0}, mainCalls{0}, otherCalls{0};
  std::atomic<bool> overlapped{false};
  platform::ThreadId main = platform::CurrentThreadId();
};

void OverlapMachine(TFaxRecord& base, uint32_t msg, platform::WPARAM, platform::LPARAM) {
  auto& fp = static_cast<OverlapRecord&>(base);
  // fetch_add returns the count before the addition; anything but 0 means that another thread is
  // still inside.
  if (fp.inside.fetch_add(1) != 0) fp.overlapped = true;
  ++(platform::CurrentThreadId() == fp.main ? fp.mainCalls : fp.otherCalls);
  DiscardInput(fp);
  // Keeps the machine occupied for a moment, so that calls from the two threads would really
  // collide if nothing held them apart.
  DelayMs(2);
  --fp.inside;
  // Comes last, after the counter is down again, because the owner may free the record once the
  // finish is signalled.
  if (msg == FXW_FAXCANCEL) afSignalFinish(fp);
}

TEST_F(SessionTest, TheMachineNeverRunsInTwoThreadsAtOnce) {
  OverlapRecord fp(port, window);
  afStartFax(fp, nullptr, &OverlapMachine);
  std::atomic<bool> stop{false};
  ov::test::TestThread feeder([&] {
    while (!stop) {
      modem.SendLine("RING");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The component's direct calls meet the dispatch thread's calls.
  for (int i = 0; i < 100; ++i) afCallStateMachine(fp, 0, 0, afCallData(fp));
  // Makes sure that the dispatch thread did take part; without its calls the overlap check would
  // prove nothing.
  ASSERT_TRUE(platform::PumpMessagesUntil([&] { return fp.otherCalls > 20; }, 10000));
  // The feeder is stopped before the cancel, so no new lines are sent while the session ends.
  stop = true;
  feeder.WaitFor();
  afCallStateMachine(fp, FXW_FAXCANCEL, 0, afCallData(fp));
  ASSERT_TRUE(window.WaitFinished(5000));
  EXPECT_FALSE(fp.overlapped);
  EXPECT_EQ(fp.mainCalls, 102) << "the first call, 100 direct calls and the cancel";
}

// A machine whose cancel, on the main thread, holds the machine while the
// modem's line makes the dispatch thread wait for it, and then ends the
// session. Any call after the end counts as late.
struct HoldRecord : TestSession {
  using TestSession::TestSession;
  ov::test::ScriptedModem* modem = nullptr;
};
// Kept outside the record because the test frees the record: a late call must be able to find the
// flag and count itself without reading freed memory.
std::atomic<bool> holdEnded{false};
std::atomic<int> lateCalls{0};

void HoldMachine(TFaxRecord& base, uint32_t msg, platform::WPARAM, platform::LPARAM) {
  auto& fp = static_cast<HoldRecord&>(base);
  // Stands before any use of fp, which may no longer exist when a late call gets here.
  if (holdEnded) {
    ++lateCalls;
    return;
  }
  DiscardInput(fp);
  if (msg != FXW_FAXCANCEL) return;
  // Makes the dispatch thread call the machine while this call still holds it. That call is the
  // one that must be dropped.
  fp.modem->SendLine("RING");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the dispatch thread now waits for the machine
  // Set before the finish is signalled, so that any call getting in afterwards counts as late.
  holdEnded = true;
  afSignalFinish(fp);
}

TEST_F(SessionTest, ACallThatWaitedForTheMachineNeverReachesTheEndedSession) {
  // Held by a pointer so that the test can free the record while the port and its dispatcher go on
  // running.
  auto fp = std::make_unique<HoldRecord>(port, window);
  fp->modem = &modem;
  holdEnded = false;
  lateCalls = 0;
  afStartFax(*fp, nullptr, &HoldMachine);
  afCallStateMachine(*fp, FXW_FAXCANCEL, 0, afCallData(*fp));
  ASSERT_TRUE(window.WaitFinished(5000));
  fp.reset();  // the owner frees the record of an ended session
  // Gives the waiting call half a second to show up after the record is gone.
  platform::PumpMessagesUntil([] { return false; }, 500);
  EXPECT_EQ(lateCalls, 0) << "the waiting call was dropped, not run on the ended session";
}

}  // namespace
}  // namespace ov::faxengine
