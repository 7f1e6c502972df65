// The TAPI line device on a platform without telephony: no lines, the
// owner's port, status window and log linked and followed, opening a line
// failing with the loader's code at once, and the notification message's
// events.
#include "faxengine/components/tapi_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "faxengine/base/fx_errors.h"
#include "platform/messages.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

// The smallest concrete call-progress window: no form, the reports kept.
class ReportStatus : public TFxAbstractTapiStatus {
 public:
  using TFxAbstractTapiStatus::TFxAbstractTapiStatus;
  // Only the fourth argument, `message`, is kept, so an empty `messages` later proves that the
  // device never called the window at all.
  void ShowStatus(bool, bool, uint32_t, uint32_t message, uint32_t, uint32_t, uint32_t) override {
    messages.push_back(message);
  }
  std::vector<uint32_t> messages;

 protected:
  void MakeStatusForm() override {}
  void FreeStatusForm() override {}
};

// Runs `f` and gives the engine code of what it raised (0 when nothing),
// checking that it is the loader's exception class.
template <class F>
int32_t LoadFailureOf(F f) {
  // Handlers are tried in order, so the loader's class has to stand before std::exception to be
  // told apart. Another exception is reported as a failure yet still gives a code, so the caller's
  // comparison runs as well.
  try {
    f();
  } catch (const ETapiLoadFail& e) {
    return e.ErrorCode();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "another exception: " << e.what();
    return ErrorCodeFromException(e);
  }
  return 0;
}

TEST(TapiDevice, WithoutAnOwnerItHasItsDefaultsAndNoLines) {
  TFxTapiDevice d(nullptr);
  EXPECT_TRUE(d.LineNames().empty());
  EXPECT_EQ(d.LineNameCount(), 0);
  EXPECT_EQ(d.ComPort(), nullptr);
  EXPECT_EQ(d.StatusDisplay(), nullptr);
  EXPECT_EQ(d.TapiLog(), nullptr);
  EXPECT_EQ(d.SelectedDevice(), "");
  EXPECT_EQ(d.AnswerOnRing(), 2);
  EXPECT_EQ(d.RetryWait(), 60);
  EXPECT_EQ(d.MaxAttempts(), 3);
  EXPECT_TRUE(d.ShowTapiDevices());
  EXPECT_TRUE(d.ShowPorts());
  EXPECT_FALSE(d.EnableVoice());
  EXPECT_TRUE(d.FilterUnsupportedDevices());
  EXPECT_EQ(d.DeviceId(), -1);
  EXPECT_FALSE(d.InitTapi()) << "never raises, answers False";
  EXPECT_TRUE(d.ShutdownTapi()) << "no application held";
  d.SetFilterUnsupportedDevices(false);  // relists: still nothing
  d.ListDevices();
  EXPECT_TRUE(d.LineNames().empty());
  EXPECT_EQ(d.LineNameCount(), 0);
}

TEST(TapiDevice, InAnOwnerItLinksThePortTheStatusWindowAndTheLogAndTakesThePort) {
  TFxComponentOwner owner;
  // This window joins the owner first but is then linked to `first`. A device that simply took the
  // owner's first status window would pick it, so the test can tell that linked windows are passed
  // over in favour of `status`.
  ReportStatus linkedElsewhere(&owner);
  TFxTapiDevice first(nullptr);
  first.SetStatusDisplay(&linkedElsewhere);
  TFxComPort port(&owner);
  ReportStatus status(&owner);
  TFxTapiLog log(&owner);
  // These two starting values are checked first so that tmOn and a false AutoOpen further down can
  // only be the work of the device's creation.
  ASSERT_EQ(port.TapiMode(), tmAuto);
  ASSERT_TRUE(port.AutoOpen());

  TFxTapiDevice d(&owner);
  EXPECT_EQ(d.ComPort(), &port);
  EXPECT_EQ(d.StatusDisplay(), &status) << "the first status window without a device";
  EXPECT_EQ(d.TapiLog(), &log);
  EXPECT_EQ(status.TapiDevice(), &d);
  EXPECT_EQ(log.TapiDevice(), &d);
  EXPECT_EQ(linkedElsewhere.TapiDevice(), &first);
  EXPECT_EQ(port.TapiMode(), tmOn);
  EXPECT_FALSE(port.AutoOpen());
  EXPECT_FALSE(port.Open());
  EXPECT_TRUE(d.LineNames().empty());
  EXPECT_EQ(d.LineNameCount(), 0);
}

TEST(TapiDevice, ComponentsThatJoinOrLeaveTheOwnerAreLinkedOrDropped) {
  TFxComponentOwner owner;
  // The device comes before the other components here, so its links cannot come from looking
  // through the owner at creation; they have to be made as each component joins.
  auto d = std::make_unique<TFxTapiDevice>(&owner);
  auto port = std::make_unique<TFxComPort>(&owner);
  auto log = std::make_unique<TFxTapiLog>(&owner);
  auto status = std::make_unique<ReportStatus>(&owner);
  // Joins while the device already holds `log`, so it stays unlinked. It is kept for the links
  // made by hand further down.
  TFxTapiLog second(&owner);
  EXPECT_EQ(d->ComPort(), port.get());
  EXPECT_EQ(port->TapiMode(), tmOn) << "a joining tmAuto port is taken as in creation";
  EXPECT_EQ(d->TapiLog(), log.get());
  EXPECT_EQ(second.TapiDevice(), nullptr) << "the device keeps its first log";
  EXPECT_EQ(d->StatusDisplay(), status.get());

  // Linking `fixed` replaces `port` while `port` still exists, so the end of `port` must leave the
  // new link alone. Its tmOff also has to survive: the device turns a tmAuto port to tmOn but does
  // not override this mode.
  TFxComPort fixed(nullptr);
  fixed.SetTapiMode(tmOff);
  d->SetComPort(&fixed);
  port.reset();
  EXPECT_EQ(d->ComPort(), &fixed) << "only the linked port is dropped";
  EXPECT_EQ(fixed.TapiMode(), tmOff);
  // Unlike `port`, these two are still the linked ones when they end, so the device must clear its
  // pointers to them.
  log.reset();
  status.reset();
  EXPECT_EQ(d->TapiLog(), nullptr);
  EXPECT_EQ(d->StatusDisplay(), nullptr);
  d->SetComPort(nullptr);

  // Turned down on joining, this log can still be linked by hand now that the first one is gone.
  d->SetTapiLog(&second);
  EXPECT_EQ(second.TapiDevice(), d.get());
  d.reset();
  EXPECT_EQ(second.TapiDevice(), nullptr) << "a device that leaves is dropped";

  // Linked by hand across owners: each side's end undoes the link.
  TFxComponentOwner other;
  TFxTapiDevice far(&other);
  {
    // `near` has no owner that could announce its end, and `far` outlives it, so the log itself
    // must undo the link or `far` would keep a dangling pointer.
    TFxTapiLog near(nullptr);
    far.SetTapiLog(&near);
  }
  EXPECT_EQ(far.TapiLog(), nullptr);
  auto farDevice = std::make_unique<TFxTapiDevice>(nullptr);
  farDevice->SetTapiLog(&second);
  farDevice.reset();
  EXPECT_EQ(second.TapiDevice(), nullptr);
}

class TapiDeviceLine : public test::TempEnvTest {};

TEST_F(TapiDeviceLine, OpeningALineOrAskingItsPortFailsWithTheLoadersCodeAndLogsNothing) {
  TFxComponentOwner owner;
  TFxTapiLog log(&owner);
  ReportStatus status(&owner);
  // An absolute path in the temporary directory, so that a history written by mistake would be
  // found by the access check at the end.
  const std::string history = tmp_ / "FXENGTAPI.HIS";
  log.SetTapiHistoryName(history);
  TFxTapiDevice d(&owner);
  ASSERT_EQ(d.TapiLog(), &log);
  int logged = 0, failed = 0;
  d.SetOnTapiLog([&](TFxCustomTapiDevice*, TTapiLogCode) { ++logged; });
  d.SetOnTapiFail([&](TFxCustomTapiDevice*) { ++failed; });
  d.SetSelectedDevice("Some Modem");

  EXPECT_EQ(LoadFailureOf([&] { d.SetLineOpen(true); }), ecTapiLoadFail);
  EXPECT_FALSE(d.LineOpen());
  EXPECT_EQ(LoadFailureOf([&] { d.GetComNumber(); }), ecTapiLoadFail);
  // With no line selected and both lists hidden, opening could also fail for want of a selection.
  // The same loader code is expected, which shows that loading is tried before the selection is
  // looked at.
  d.SetSelectedDevice("");
  d.SetShowTapiDevices(false);
  d.SetShowPorts(false);
  EXPECT_EQ(LoadFailureOf([&] { d.SetLineOpen(true); }), ecTapiLoadFail) << "not a selection failure";
  d.SetLineOpen(false);
  // Notifications travel as posted messages, so the queue is emptied before the counters are
  // compared; a failure event still waiting would otherwise go unnoticed.
  platform::ProcessPendingMessages();

  EXPECT_FALSE(d.LineOpen());
  EXPECT_EQ(logged, 0) << "no call started";
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(status.messages.empty());
  EXPECT_NE(access(history.c_str(), F_OK), 0) << "no history written";
}

TEST_F(TapiDeviceLine, AskingForVoiceOnALineFindsNone) {
  TFxTapiDevice d(nullptr);
  d.SetEnableVoice(true);
  EXPECT_TRUE(d.EnableVoice()) << "no line to check yet";
  // With voice already on, choosing a line triggers the check. The exception leaves a mixed state:
  // voice is switched off, but the new name stays selected.
  EXPECT_THROW(d.SetSelectedDevice("Voice Modem"), ETapiVoiceNotSupported);
  EXPECT_FALSE(d.EnableVoice());
  EXPECT_EQ(d.SelectedDevice(), "Voice Modem");
  // Now that a line is selected, the setter makes the check itself, where the same call succeeded
  // before with no line.
  EXPECT_THROW(d.SetEnableVoice(true), ETapiVoiceNotSupported);
  EXPECT_FALSE(d.EnableVoice());
}

TEST(TapiDevice, TheNotificationMessageRaisesEachEventAndAFailureOnlyOnce) {
  TFxTapiDevice d(nullptr);
  std::vector<std::string> events;
  // The sender is compared as well: a wrong one would record "?" and break the comparison of the
  // whole list.
  d.SetOnTapiConnect([&](TFxCustomTapiDevice* s) { events.push_back(s == &d ? "connect" : "?"); });
  d.SetOnTapiPortOpen([&](TFxCustomTapiDevice*) { events.push_back("port open"); });
  d.SetOnTapiPortClose([&](TFxCustomTapiDevice*) { events.push_back("port close"); });
  d.SetOnTapiFail([&](TFxCustomTapiDevice*) { events.push_back("fail"); });
  const platform::HWND w = d.TapiWindow();
  ASSERT_NE(w, 0u);
  // Six posts give four events: the second failure is swallowed because one was already reported,
  // and 9 matches no event.
  for (platform::WPARAM p : {kTapiNotifyConnect, kTapiNotifyPortOpen, kTapiNotifyPortClose, kTapiNotifyFail,
                             kTapiNotifyFail, platform::WPARAM{9}})
    ASSERT_TRUE(platform::PostMessage(w, kMsgTapiNotify, p, 0));
  EXPECT_TRUE(events.empty()) << "posted, not yet handled";
  platform::ProcessPendingMessages();
  EXPECT_EQ(events, (std::vector<std::string>{"connect", "port open", "port close", "fail"}));

  events.clear();
  d.SetLineOpen(false);  // closed already: no new call, the failure stays reported
  // The failure posted first gives nothing and the connect behind it still arrives, so a failure
  // already reported silences only further failures.
  ASSERT_TRUE(platform::PostMessage(w, kMsgTapiNotify, kTapiNotifyFail, 0));
  ASSERT_TRUE(platform::PostMessage(w, kMsgTapiNotify, kTapiNotifyConnect, 0));
  platform::ProcessPendingMessages();
  EXPECT_EQ(events, std::vector<std::string>{"connect"});
  // SendMessage calls the window's handler directly, without the queue. A nonzero answer to this
  // message agrees to the end of the session.
  EXPECT_EQ(platform::SendMessage(w, platform::WM_QUERYENDSESSION, 0, 0), 1);
}

TEST(TapiDevice, AssignCopiesTheSettingsAndLinks) {
  TFxComponentOwner owner;
  TFxComPort port(&owner);
  TFxTapiLog log(&owner);
  TFxTapiDevice source(&owner);
  source.SetSelectedDevice("Line 1");
  source.SetAnswerOnRing(4);
  source.SetRetryWait(30);
  source.SetMaxAttempts(7);
  source.SetShowTapiDevices(false);
  source.SetShowPorts(false);
  // Made without an owner, so its port and log can only come from Assign.
  TFxTapiDevice copy(nullptr);
  copy.Assign(&source);
  EXPECT_EQ(copy.SelectedDevice(), "Line 1");
  EXPECT_EQ(copy.AnswerOnRing(), 4);
  EXPECT_EQ(copy.RetryWait(), 30);
  EXPECT_EQ(copy.MaxAttempts(), 7);
  EXPECT_FALSE(copy.ShowTapiDevices());
  EXPECT_TRUE(copy.ShowPorts()) << "not among what is copied";
  EXPECT_EQ(copy.ComPort(), &port);
  EXPECT_EQ(copy.TapiLog(), &log);
  // A log points back to one device, so assigning moves that pointer from `source` to `copy`.
  EXPECT_EQ(log.TapiDevice(), &copy);
  EXPECT_EQ(copy.LineNameCount(), 0);
}

}  // namespace
}  // namespace ov::faxengine
