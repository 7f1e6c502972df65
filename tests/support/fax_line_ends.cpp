// spandsp ends of the simulated line. The T.31 end reads the DTE only while
// the modem holds CTS on (not reading blocks the DTE's writes, which is flow
// control enough) and queues its answers on the pty.
#include "tests/support/fax_line_ends.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace ov::test {
namespace {

bool TraceOn() {
  const char* t = std::getenv("OV_FAX_TRACE");
  return t && *t && *t != '0';
}

void EnableTrace(logging_state_t* log, const char* tag) {
  if (!TraceOn() || !log) return;
  span_log_set_level(log, SPAN_LOG_SHOW_TAG | SPAN_LOG_SHOW_SAMPLE_TIME | SPAN_LOG_FLOW);
  span_log_set_tag(log, tag);
}

// at_reset_call_info of spandsp 0.0.6 leaks the texts; this frees all.
void ClearCallInfo(at_state_t* at) {
  for (at_call_id_t* c = at->call_id; c;) {
    at_call_id_t* next = c->next;
    std::free(c->id);
    std::free(c->value);
    std::free(c);
    c = next;
  }
  at->call_id = nullptr;
  at->call_info_displayed = 0;
}

}  // namespace

// --- T31End -------------------------------------------------------------

T31End::T31End(Options options) : options_(std::move(options)) {
  t31_ = t31_init(nullptr, &T31End::AtTx, this, &T31End::Control, this, nullptr, nullptr);
  if (!t31_) throw std::runtime_error("t31_init failed");
  t31_set_transmit_on_idle(t31_, 1);
  EnableTrace(t31_get_logging_state(t31_), "T31");
}

T31End::~T31End() {
  if (!t31_) return;
  // spandsp 0.0.6 frees neither the caller-ID texts nor the receive queue.
  ClearCallInfo(&t31_->at_state);
  queue_free(t31_->rx_queue);
  t31_free(t31_);
}

int T31End::AtTx(at_state_t*, void* user, const uint8_t* buf, size_t len) {
  auto* self = static_cast<T31End*>(user);
  {
    std::lock_guard lk(self->logMu_);
    self->sent_.append(reinterpret_cast<const char*>(buf), len);
  }
  self->pty_.Write(buf, len);
  return static_cast<int>(len);
}

int T31End::Control(t31_state_t*, void* user, int op, const char* num) {
  auto* self = static_cast<T31End*>(user);
  switch (op) {
    case AT_MODEM_CONTROL_CALL:
      self->ringing_ = false;
      self->line->Dial(*self);
      break;
    case AT_MODEM_CONTROL_ANSWER:
      self->ringing_ = false;
      self->line->Answer(*self);
      break;
    case AT_MODEM_CONTROL_HANGUP:
    case AT_MODEM_CONTROL_ONHOOK:
      self->line->Hangup(*self);
      break;
    case AT_MODEM_CONTROL_CTS:
      self->cts_ = num != nullptr;
      break;
    default:
      break;
  }
  return 0;
}

void T31End::Transmit(int16_t* amp, int n) {
  int got = t31_tx(t31_, amp, n);
  if (muted_ && line->Now() < muteUntil_) got = 0;
  std::fill(amp + std::max(got, 0), amp + n, 0);
}

void T31End::Receive(const int16_t* amp, int n) {
  int16_t buf[160 * 4];
  std::copy(amp, amp + n, buf);
  t31_rx(t31_, buf, n);
}

void T31End::Service() {
  // A few KiB a tick at most: far more than any line rate, so the DTE is
  // never slowed down except by the modem's own flow control.
  for (int round = 0; round < 16 && cts_; ++round) {
    std::string in = pty_.Read(256);
    if (in.empty()) break;
    {
      std::lock_guard lk(logMu_);
      received_ += in;
      NoteCommands(in);
      const std::string& mark = options_.muteAfterDte;
      if (!mark.empty() && !muted_) {
        const std::size_t from = muteSearchedTo_ >= mark.size() ? muteSearchedTo_ - mark.size() + 1 : 0;
        if (received_.find(mark, from) != std::string::npos) {
          muted_ = true;
          muteUntil_ = line->Now() + options_.muteFor.count() * 8;  // 8 samples a millisecond
        }
        muteSearchedTo_ = received_.size();
      }
    }
    t31_at_rx(t31_, in.data(), static_cast<int>(in.size()));
  }
  pty_.Flush();
}

void T31End::IncomingCall() {
  at_state_t* at = &t31_->at_state;
  ClearCallInfo(at);
  if (!options_.callerDate.empty()) at_set_call_info(at, "DATE", options_.callerDate.c_str());
  if (!options_.callerTime.empty()) at_set_call_info(at, "TIME", options_.callerTime.c_str());
  if (!options_.callerNumber.empty()) at_set_call_info(at, "NMBR", options_.callerNumber.c_str());
  if (!options_.callerName.empty()) at_set_call_info(at, "NAME", options_.callerName.c_str());
  ringing_ = true;
  rings_ = 0;
  Ring();
}

void T31End::Ring() {
  if (!ringing_ || offHook) return;
  if (rings_ >= options_.maxRings) {
    ringing_ = false;
    line->Refuse(*this, AT_CALL_EVENT_NO_ANSWER);
    return;
  }
  ++rings_;
  // The next ring is set before the event: with S0=1 the modem answers
  // inside t31_call_event.
  line->After(options_.ringInterval, [this] { Ring(); });
  if (!options_.dron.empty()) {
    // spandsp has no distinctive-ring report; the modem's own line goes
    // out just before the RING it belongs to.
    std::string l = "\r\nDRON=" + options_.dron + "\r\n";
    AtTx(nullptr, this, reinterpret_cast<const uint8_t*>(l.data()), l.size());
  }
  t31_call_event(t31_, AT_CALL_EVENT_ALERTING);
}

void T31End::Answered() { t31_call_event(t31_, AT_CALL_EVENT_ANSWERED); }

void T31End::Connected() { t31_call_event(t31_, AT_CALL_EVENT_CONNECTED); }

void T31End::FarHangup() {
  ringing_ = false;
  offHook = false;
  t31_call_event(t31_, AT_CALL_EVENT_HANGUP);
}

void T31End::DialRefused(int callEvent) {
  offHook = false;
  t31_call_event(t31_, callEvent);
}

std::string T31End::Received() const {
  std::lock_guard lk(logMu_);
  return received_;
}

std::string T31End::Sent() const {
  std::lock_guard lk(logMu_);
  return sent_;
}

// A command is what follows the last "AT" before a CR; frame and page data
// hardly ever hold one, and a line keeps at most its last 256 characters.
void T31End::NoteCommands(const std::string& in) {
  for (char c : in) {
    if (c != '\r') {
      commandLine_ += c;
      if (commandLine_.size() > 256) commandLine_.erase(0, commandLine_.size() - 256);
      continue;
    }
    const std::size_t at = commandLine_.rfind("AT");
    if (at != std::string::npos) commands_.push_back({line->Now(), commandLine_.substr(at)});
    commandLine_.clear();
  }
}

std::vector<TimedCommand> T31End::Commands() const {
  std::lock_guard lk(logMu_);
  return commands_;
}

// --- TerminalEnd --------------------------------------------------------

TerminalEnd::TerminalEnd(Options options) : options_(std::move(options)) {}

TerminalEnd::~TerminalEnd() {
  if (fax_) fax_free(fax_);
}

void TerminalEnd::Begin(bool callingParty) {
  if (fax_) fax_free(fax_);
  fax_ = fax_init(nullptr, callingParty);
  if (!fax_) throw std::runtime_error("fax_init failed");
  fax_set_transmit_on_idle(fax_, 1);
  t30_state_t* t30 = fax_get_t30_state(fax_);
  t30_set_tx_ident(t30, options_.ident.c_str());
  if (!options_.sendFile.empty()) t30_set_tx_file(t30, options_.sendFile.c_str(), -1, -1);
  if (!options_.receiveFile.empty()) t30_set_rx_file(t30, options_.receiveFile.c_str(), -1);
  t30_set_ecm_capability(t30, options_.ecm);
  t30_set_supported_modems(t30, options_.supportedModems);
  t30_set_phase_e_handler(t30, &TerminalEnd::PhaseE, this);
  t30_set_real_time_frame_handler(t30, &TerminalEnd::Frame, this);
  // Between T.30 and its modems, to see and change what the modems send.
  t30SetTxType_ = t30->set_tx_type_handler;
  t30SetTxTypeUser_ = t30->set_tx_type_user_data;
  t30->set_tx_type_handler = &TerminalEnd::SetTxType;
  t30->set_tx_type_user_data = this;
  EnableTrace(t30_get_logging_state(t30), "T30");
  EnableTrace(fax_get_logging_state(fax_), "FAX");
}

void TerminalEnd::IncomingCall() {
  if (options_.refuseWith) {
    line->After(options_.answerDelay, [this] { line->Refuse(*this, options_.refuseWith); });
    return;
  }
  line->After(options_.answerDelay, [this] {
    Begin(false);
    line->Answer(*this);
  });
}

void TerminalEnd::Call() {
  Begin(true);
  line->Dial(*this);
}

void TerminalEnd::Answered() { active_ = true; }
void TerminalEnd::Connected() { active_ = true; }

void TerminalEnd::FarHangup() {
  offHook = false;
  if (active_ && fax_ && !Finished()) t30_terminate(fax_get_t30_state(fax_));
  active_ = false;
}

bool TerminalEnd::ImageModemOn() const {
  const fax_modems_state_t& m = fax_->modems;
  const void* u = m.tx_user_data;
  return u == &m.fast_modems.v17_tx || u == &m.fast_modems.v29_tx || u == &m.fast_modems.v27ter_tx;
}

void TerminalEnd::Transmit(int16_t* amp, int n) {
  int got = active_ ? fax_tx(fax_, amp, n) : 0;
  std::fill(amp + std::max(got, 0), amp + n, 0);
  if (!active_) return;
  // An image carrier starts with its first sound (V.29 training opens with
  // a silent segment of its own).
  const bool on = ImageModemOn();
  if (!on) imageCarrier_ = false;
  for (int i = 0; i < n && on && !imageCarrier_; ++i) {
    if (amp[i] == 0) continue;
    imageCarrier_ = true;
    std::lock_guard lk(mu_);
    carrierStarts_.push_back({line->Now() + i, line->Now() + i - lastSound_});
  }
  for (int i = n - 1; i >= 0; --i) {
    if (amp[i] == 0) continue;
    lastSound_ = line->Now() + i;
    break;
  }
}

void TerminalEnd::Frame(t30_state_t*, void* user, int incoming, const uint8_t* msg, int len) {
  auto* self = static_cast<TerminalEnd*>(user);
  if (len < 3) return;
  std::lock_guard lk(self->mu_);
  self->frames_.push_back({self->line->Now(), incoming == 0, static_cast<uint8_t>(msg[2] & 0xFE)});
}

namespace {
int ZeroBit(void*) { return 0; }
}  // namespace

void TerminalEnd::SetTxType(void* user, int type, int bitRate, int shortTrain, int useHdlc) {
  auto* self = static_cast<TerminalEnd*>(user);
  self->t30SetTxType_(self->t30SetTxTypeUser_, type, bitRate, shortTrain, useHdlc);
  // Page data (not HDLC) after the first page: the modem goes on sending
  // zero bits, which never end a row, as when its program died.
  const t30_state_t* t30 = fax_get_t30_state(self->fax_);
  if (!self->options_.fillAfterFirstPage || useHdlc || t30->tx_page_number < 1) return;
  auto& m = self->fax_->modems.fast_modems;
  switch (type) {
    case T30_MODEM_V17: v17_tx_set_get_bit(&m.v17_tx, &ZeroBit, nullptr); break;
    case T30_MODEM_V29: v29_tx_set_get_bit(&m.v29_tx, &ZeroBit, nullptr); break;
    case T30_MODEM_V27TER: v27ter_tx_set_get_bit(&m.v27ter_tx, &ZeroBit, nullptr); break;
    default: break;
  }
}

std::vector<TimedFrame> TerminalEnd::Frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

std::vector<CarrierStart> TerminalEnd::CarrierStarts() const {
  std::lock_guard lk(mu_);
  return carrierStarts_;
}

void TerminalEnd::Receive(const int16_t* amp, int n) {
  if (!active_) return;
  int16_t buf[160 * 4];
  std::copy(amp, amp + n, buf);
  fax_rx(fax_, buf, n);
}

void TerminalEnd::PhaseE(t30_state_t* s, void* user, int code) {
  auto* self = static_cast<TerminalEnd*>(user);
  t30_stats_t st{};
  t30_get_transfer_statistics(s, &st);
  {
    std::lock_guard lk(self->mu_);
    FaxResult& r = self->result_;
    r.finished = true;
    r.completionCode = code;
    r.completionText = t30_completion_code_to_str(code);
    r.pagesTx = st.pages_tx;
    r.pagesRx = st.pages_rx;
    const char* id = t30_get_rx_ident(s);
    r.remoteIdent = id ? id : "";
    r.bitRate = st.bit_rate;
    r.ecm = st.error_correcting_mode != 0;
    r.xResolution = st.x_resolution;
    r.yResolution = st.y_resolution;
    r.width = st.width;
  }
  self->active_ = false;
  self->line->Hangup(*self);
}

FaxResult TerminalEnd::Result() const {
  std::lock_guard lk(mu_);
  return result_;
}

bool TerminalEnd::Finished() const {
  std::lock_guard lk(mu_);
  return result_.finished;
}

}  // namespace ov::test
