// T31Peer and BackToBackT31: ends and line wired together; the ends are
// declared before the line so the line's thread stops first.
#include "tests/support/fax_peers.h"

#include "tests/support/fax_line_ends.h"

namespace ov::test {
namespace {

// Takes over just the caller report, the ringing and the mute; the fields about the far terminal
// go through PeerTerminalOptions() instead, so a new option has to be added to the one that uses
// it.
T31End::Options ModemOptions(const T31PeerOptions& o) {
  T31End::Options m;
  m.callerNumber = o.callerNumber;
  m.callerName = o.callerName;
  m.callerDate = o.callerDate;
  m.callerTime = o.callerTime;
  m.dron = o.dron;
  m.ringInterval = o.ringInterval;
  m.maxRings = o.maxRings;
  m.muteAfterDte = o.muteAfterDte;
  m.muteFor = o.muteFor;
  return m;
}

}  // namespace

TerminalEnd::Options FarTerminalOptions(const std::string& ident, const std::string& sendFile,
                                        const std::string& receiveFile, bool v17, Millis answerDelay,
                                        DialOutcome outcome, bool ecm) {
  TerminalEnd::Options t;
  t.ident = ident;
  t.sendFile = sendFile;
  t.receiveFile = receiveFile;
  // V.27 ter and V.29 are offered in either case and v17 adds one more bit: without it the mask is
  // 0x01 | 0x02 = 3, with it 7.
  t.supportedModems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | (v17 ? T30_SUPPORT_V17 : 0);
  t.answerDelay = answerDelay;
  t.ecm = ecm;
  switch (outcome) {
    case DialOutcome::kAnswer: t.refuseWith = 0; break;
    case DialOutcome::kBusy: t.refuseWith = AT_CALL_EVENT_BUSY; break;
    case DialOutcome::kNoAnswer: t.refuseWith = AT_CALL_EVENT_NO_ANSWER; break;
  }
  return t;
}

// The condition is tested before the clock, so one that already holds gives true even with a bound
// of zero. The bound is real time and can be overrun by one sleep: 12 ms polls at about 0, 5, 10
// and 15 ms, then gives up.
bool WaitUntil(const std::function<bool()>& done, Millis bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(Millis(5));
  }
  return true;
}

namespace {

TerminalEnd::Options PeerTerminalOptions(const T31PeerOptions& o) {
  TerminalEnd::Options t =
      FarTerminalOptions(o.ident, o.sendFile, o.receiveFile, o.v17, o.answerDelay, o.dialOutcome, o.ecm);
  // An explicit mask replaces the one made from v17 and is not merged with it: modems = kOfferV29
  // offers V.29 alone although v17 defaults to true.
  if (o.modems != 0) t.supportedModems = o.modems;
  t.fillAfterFirstPage = o.fillAfterFirstPage;
  return t;
}

}  // namespace

// The line is built from references to both ends, so they must exist first. Members are
// initialised in the order of their declaration, whatever order the initialiser list has.
struct T31Peer::Impl {
  explicit Impl(const T31PeerOptions& o)
      : modem(ModemOptions(o)), terminal(PeerTerminalOptions(o)), line(modem, terminal, {o.speed, o.lineDelay}) {}
  T31End modem;
  TerminalEnd terminal;
  FaxLine line;
};

T31Peer::T31Peer(T31PeerOptions options) : impl_(std::make_unique<Impl>(options)) {}
// Also runs after a test's own Stop() or without any Start(), so FaxLine::Stop() has to bear both.
T31Peer::~T31Peer() { Stop(); }
const std::string& T31Peer::SlavePath() const { return impl_->modem.SlavePath(); }
void T31Peer::Start() { impl_->line.Start(); }
void T31Peer::Stop() { impl_->line.Stop(); }
// The call is handed to the line instead of being made on the test's thread. The lambda keeps
// `this`, so the peer must outlive it.
void T31Peer::Call() {
  impl_->line.Post([this] { impl_->terminal.Call(); });
}
// The bound counts real time, unlike the delays in the options, which are line time. After false
// the call is unfinished and Result() is not final.
bool T31Peer::WaitForResult(Millis bound) const {
  return WaitUntil([this] { return impl_->terminal.Finished(); }, bound);
}
FaxResult T31Peer::Result() const { return impl_->terminal.Result(); }
// The names change sides here: what the DTE sent is what the modem received.
std::string T31Peer::DteSent() const { return impl_->modem.Received(); }
std::string T31Peer::ModemSent() const { return impl_->modem.Sent(); }
int T31Peer::SlaveBaud() const { return impl_->modem.pty().SlaveBaud(); }
std::vector<TimedCommand> T31Peer::DteCommands() const { return impl_->modem.Commands(); }
std::vector<TimedFrame> T31Peer::TerminalFrames() const { return impl_->terminal.Frames(); }
std::vector<CarrierStart> T31Peer::TerminalCarrierStarts() const { return impl_->terminal.CarrierStarts(); }

struct BackToBackT31::Impl {
  explicit Impl(const BackToBackOptions& o)
      : a(T31End::Options{}), b(ModemB(o)), line(a, b, {o.speed, o.lineDelay}) {}
  // Only B takes options, because A places the call and B is the one that rings; A runs on the
  // defaults.
  static T31End::Options ModemB(const BackToBackOptions& o) {
    T31End::Options m;
    m.callerNumber = o.callerNumber;
    m.callerName = o.callerName;
    m.ringInterval = o.ringInterval;
    m.maxRings = o.maxRings;
    return m;
  }
  T31End a;
  T31End b;
  FaxLine line;
};

BackToBackT31::BackToBackT31(BackToBackOptions options) : impl_(std::make_unique<Impl>(options)) {}
BackToBackT31::~BackToBackT31() { Stop(); }
const std::string& BackToBackT31::SlavePathA() const { return impl_->a.SlavePath(); }
const std::string& BackToBackT31::SlavePathB() const { return impl_->b.SlavePath(); }
void BackToBackT31::Start() { impl_->line.Start(); }
void BackToBackT31::Stop() { impl_->line.Stop(); }
std::string BackToBackT31::DteSentA() const { return impl_->a.Received(); }
std::string BackToBackT31::DteSentB() const { return impl_->b.Received(); }

}  // namespace ov::test
