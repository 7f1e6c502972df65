// The class 2 front: an AT interpreter for the T.32 command set (one
// command per line, as fax DTEs send them) over a spandsp T.30 terminal of
// its own. Report names come from one table per class. The line's thread
// runs everything; while the DTE delivers the pages of a send, the front
// serves the pty from inside the T.30 phase B callback, so no line time
// passes until the pages are there.
#include "tests/support/class2_modem.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "tests/support/fax_line_ends.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/t4_codec.h"

namespace ov::test {
namespace {

// DLE escapes control pairs inside page data, XON tells a class 2 sender to begin, and DC2 is the
// DTE's request for a received page.
constexpr char kDle = 0x10, kEtx = 0x03, kXon = 0x11, kDc2 = 0x12;
constexpr double kBuffer = 1024;  // bytes of page data the modem takes ahead of the line

// Class 2.1 differs from 2.0 in name alone here: both use the second word table and the same reply
// forms.
enum class Cls { k2, k20, k21 };

// The class's report words (T.32 for 2.0 and 2.1, the class 2 draft's).
struct Words {
  const char* connect;
  const char* csi;
  const char* dis;
  const char* dcs;
  const char* tsi;
  const char* pageStatus;
  const char* hangup;
};
const Words kWords2{"+FCON", "+FCSI", "+FDIS", "+FDCS", "+FTSI", "+FPTS", "+FHNG"};
const Words kWords20{"+FCO", "+FCI", "+FIS", "+FCS", "+FTI", "+FPS", "+FHS"};

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The two ends are treated separately, so a text with one quote loses just that one.
std::string Unquote(std::string s) {
  if (!s.empty() && s.front() == '"') s.erase(0, 1);
  if (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// Speed digit of a bit rate (T.32 br).
int BrOfRate(int bps) {
  // A rate outside the table counts as 9600, digit 3.
  switch (bps) {
    case 2400: return 0;
    case 4800: return 1;
    case 7200: return 2;
    case 9600: return 3;
    case 12000: return 4;
    case 14400: return 5;
    default: return 3;
  }
}
// The inverse of BrOfRate: the index is the speed digit, so kRates[5] is 14400.
const int kRates[] = {2400, 4800, 7200, 9600, 12000, 14400};  // by T.32 br

// Highest rate a DIS offers (octet 2 of its information field, bits 11-14).
int DisRate(uint8_t o2) {
  // The four bits name the modulations that the far end can receive. For example, octet 0x2C
  // shifted right by two gives 0xB, so 14400 is the highest rate.
  switch ((o2 >> 2) & 0x0F) {
    case 0x0: return 2400;
    case 0x2: return 4800;
    case 0x1:
    case 0x3: return 9600;
    case 0xB: return 14400;  // V.27 ter, V.29 and V.17
    default: return 9600;
  }
}

// The rate a DCS selects (octet 2, bits 11-14, T.30 table 2).
int DcsRate(uint8_t o2) {
  // The same bits mean something else in a DCS: one chosen rate instead of an offer. 0xB is 7200
  // here but 14400 in DisRate, so the two tables cannot be merged.
  switch ((o2 >> 2) & 0x0F) {
    case 0x0: return 2400;   // V.27 ter
    case 0x2: return 4800;   // V.27 ter
    case 0x1: return 9600;   // V.29
    case 0x3: return 7200;   // V.29
    case 0x8: return 14400;  // V.17
    case 0xA: return 12000;  // V.17
    case 0x9: return 9600;   // V.17
    case 0xB: return 7200;   // V.17
    default: return 9600;
  }
}

// The parameter list of the session reports. Resolution and speed digit vary, the rest is fixed:
// fine at 14400 gives "1,5,0,2,0,0,0,0".
std::string Params(int vr, int br) {
  return std::to_string(vr) + "," + std::to_string(br) + ",0,2,0,0,0,0";
}

}  // namespace

// The modem's end of the line: DTE bytes come in through Service, audio through Transmit and
// Receive, and the T.30 handlers tie the two together. A send takes its pages in phase B and
// answers the last page command in phase E. A reception writes a TIFF during the call and hands
// its pages over afterwards.
class Class2End : public LineEnd {
 public:
  Class2End(const Class2ModemOptions& o, std::string workDir) : o_(o), dir_(std::move(workDir)) {}
  ~Class2End() override { FreeFax(); }
  const std::string& SlavePath() const { return pty_.SlavePath(); }
  void Abort() { abort_ = true; }

  void Transmit(int16_t* amp, int n) override {
    // The engine may deliver fewer samples than asked for, and none without an active session. The
    // rest is filled with silence, so the line always gets n samples.
    int got = active_ ? fax_tx(fax_, amp, n) : 0;
    std::fill(amp + std::max(got, 0), amp + n, 0);
  }
  void Receive(const int16_t* amp, int n) override {
    if (!active_) return;
    // fax_rx takes a pointer to changeable samples, so it gets a copy. A block must not exceed 640
    // samples.
    int16_t buf[640];
    std::copy(amp, amp + n, buf);
    fax_rx(fax_, buf, n);
  }
  void Service() override {
    ServeDte();
    // AT+FDR may arrive while the call is still running. It leaves the mode waiting, and the page
    // goes out on the first service after phase E.
    if (mode_ == Mode::kWaitPage && callEnded_) DeliverPage();
  }
  void IncomingCall() override {
    ringing_ = true;
    rings_ = 0;
    Ring();
  }
  void Answered() override {
    // The session is set up on the answering side before the DTE hears of the connection.
    Begin(false);
    Line(W().connect);
  }
  void Connected() override { Begin(true); }
  void FarHangup() override {
    offHook = false;
    if (active_ && fax_) t30_terminate(fax_get_t30_state(fax_));
    active_ = false;
  }
  // Ends a pending dial command, which has had no reply so far: a busy event gives BUSY and any
  // other gives NO ANSWER.
  void DialRefused(int ev) override {
    offHook = false;
    Line(ev == AT_CALL_EVENT_BUSY ? "BUSY" : "NO ANSWER");
  }

  std::vector<std::string> Commands() const {
    // Tests may read these lists from their own thread while the line's thread appends to them,
    // hence the lock and the returned copy.
    std::lock_guard lk(mu_);
    return commands_;
  }
  std::vector<std::string> Pages() const {
    std::lock_guard lk(mu_);
    return dtePages_;
  }
  std::string Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  // What the next DTE byte means: part of a command line, page data, ignored, or ignored unless it
  // is DC2. In kWaitPage, bytes still go through the command path.
  enum class Mode { kCommand, kSendData, kWaitPage, kWaitDc2 };

  const Words& W() const { return cls_ == Cls::k2 ? kWords2 : kWords20; }

  void Write(const std::string& bytes) {
    {
      // The lock covers the record and not the write to the pty, so a reader is not held up by
      // terminal output.
      std::lock_guard lk(mu_);
      sent_ += bytes;
    }
    pty_.Write(bytes);
  }
  void Line(const std::string& text) { Write("\r\n" + text + "\r\n"); }

  // --- DTE side ---------------------------------------------------------

  // Page data is taken no faster than the line would carry it (the modem's
  // buffer drains at the session rate), so the DTE sees real flow control
  // while the line stands still.
  void ServeDte() {
    const auto now = std::chrono::steady_clock::now();
    if (mode_ == Mode::kSendData) {
      // Bytes per second at the slower of the DTE's and the far end's rate, times the line's speed
      // factor. At 9600 bit/s and speed 1 that is 1200, so 10 ms earn 12 bytes. The cap keeps a
      // long pause from earning more than one buffer.
      const double rate = std::min(kRates[std::clamp(dteBr_, 0, 5)], farRate_) / 8.0 * line->speed();
      credit_ = std::min(credit_ + rate * std::chrono::duration<double>(now - lastServe_).count(), kBuffer);
    }
    // Updated in all modes, so time spent on commands is not credited to the next page.
    lastServe_ = now;
    // At most 16 reads of 512 bytes are handled in one go, so a DTE that keeps writing cannot hold
    // the line's thread here.
    for (int round = 0; round < 16; ++round) {
      std::size_t max = 512;
      if (mode_ == Mode::kSendData) {
        // Less than one whole byte of credit: the data stays in the pty, which is what the DTE
        // feels as flow control.
        if (credit_ < 1) break;
        max = std::min<std::size_t>(max, static_cast<std::size_t>(credit_));
      }
      std::string in = pty_.Read(max);
      // Charged before the bytes are handled, since one of them may end the page and change the
      // mode.
      if (mode_ == Mode::kSendData) credit_ -= static_cast<double>(in.size());
      if (in.empty()) break;
      for (char c : in) Byte(c);
    }
    pty_.Flush();
  }

  void Byte(char c) {
    switch (mode_) {
      case Mode::kSendData: return DataByte(c);
      case Mode::kWaitDc2:
        if (c == kDc2) SendPageData();
        return;
      default: break;
    }
    // A carriage return ends a command and line feeds are dropped. Blanks and control characters
    // at both ends are trimmed, and a line with nothing left gets no reply.
    if (c == '\r') {
      std::string l = line_;
      line_.clear();
      while (!l.empty() && static_cast<unsigned char>(l.front()) <= ' ') l.erase(0, 1);
      while (!l.empty() && static_cast<unsigned char>(l.back()) <= ' ') l.pop_back();
      if (!l.empty()) Command(l);
    } else if (c != '\n') {
      line_ += c;
    }
  }

  // The command is recorded before it is examined, so lines that are rejected or not understood
  // appear in Commands() too.
  void Command(const std::string& command) {
    {
      std::lock_guard lk(mu_);
      commands_.push_back(command);
    }
    if (echo_) Write(command + "\r");
    std::string u = Upper(command);
    if (u.rfind("AT", 0) != 0) return;
    std::string b = u.substr(2);
    if (b.empty() || b[0] != '+') return Basic(b);
    // Matching is done on the upper-case copy, but values are cut from the original to keep their
    // letter case. The 2 stands for "AT": for AT+FLI= the call is value(5), which skips seven
    // characters.
    auto value = [&](std::size_t n) { return command.substr(2 + n); };
    if (b == "+FCLASS=?") return Reply({o_.classes});
    if (b == "+FCLASS?") return Reply({fclass_});
    if (b.rfind("+FCLASS=", 0) == 0) {
      std::string c = b.substr(8);
      bool offered = false;
      std::size_t start = 0;
      // Compares whole entries of the comma-separated list, so "2" does not match inside "2.0".
      // The loop runs while start equals the length too, and ends once start has passed the end of
      // the last entry.
      while (start <= o_.classes.size()) {
        std::size_t end = o_.classes.find(',', start);
        if (end == std::string::npos) end = o_.classes.size();
        if (o_.classes.substr(start, end - start) == c) offered = true;
        start = end + 1;
      }
      if (!offered) return Reply({}, "ERROR");
      fclass_ = c;
      cls_ = c == "2" ? Cls::k2 : c == "2.1" ? Cls::k21 : Cls::k20;
      return Reply({});
    }
    if (b == "+FMI?" || b == "+FMFR?") return Reply({"EMULATED"});
    if (b == "+FMM?" || b == "+FMDL?") return Reply({"CLASS 2 FRONT"});
    if (b == "+FMR?" || b == "+FREV?") return Reply({"1.0"});
    if (b.rfind("+FLID=", 0) == 0) {
      localId_ = Unquote(value(6));
      return Reply({});
    }
    if (b.rfind("+FLI=", 0) == 0) {
      localId_ = Unquote(value(5));
      return Reply({});
    }
    // A query such as +FIS=? is left to the general OK below. Fields that are absent keep their
    // defaults: "+FIS=1" gives resolution 1 and speed digit 3.
    for (const char* cap : {"+FDCC=", "+FDIS=", "+FCC=", "+FIS="}) {
      std::string p(cap);
      if (b.rfind(p, 0) == 0 && b.size() > p.size() && b[p.size()] != '?') {
        int vr = 0, br = 3;
        std::sscanf(b.c_str() + p.size(), "%d,%d", &vr, &br);
        dteVr_ = vr;
        dteBr_ = br;
        return Reply({});
      }
    }
    if (b == "+FDT") return Fdt();
    if (b == "+FDR") return Fdr();
    if (b.rfind("+FET=", 0) == 0) return Fet(std::atoi(b.c_str() + 5));
    if (b == "+FPS?" || b == "+FPTS?") return Reply({std::string(W().pageStatus) + ":" + std::to_string(lastStatus_)});
    // The call is dropped first, then the DTE gets the hang-up report and OK. The code has one
    // digit in class 2 and two in the others.
    if (b == "+FKS" || b == "+FK") {
      HangUp();
      return Reply({std::string(W().hangup) + (cls_ == Cls::k2 ? ":0" : ":00")});
    }
    return Reply({});  // +FLO, +FNR, +FCR, +FAA, +FBOR, +VCID ...: accepted
  }

  // Walks through basic commands written together, so "E0V1" switches the echo off, passes over V1
  // and ends in one OK. D and A leave at once without OK, because their result comes later from
  // the line.
  void Basic(const std::string& b) {
    for (std::size_t i = 0; i < b.size(); ++i) {
      char c = b[i];
      // Leaves `i` on the last digit taken, so the loop's own step moves to the next command. No
      // digit counts as 0, which makes ATE the same as ATE0.
      auto digit = [&] {
        int v = 0;
        while (i + 1 < b.size() && std::isdigit(static_cast<unsigned char>(b[i + 1]))) v = v * 10 + (b[++i] - '0');
        return v;
      };
      switch (c) {
        case 'D': return Dial();
        case 'A':
          if (!ringing_) return Reply({}, "NO CARRIER");
          ringing_ = false;
          line->Answer(*this);
          return;
        case 'H': digit(); HangUp(); break;
        case 'E': echo_ = digit() != 0; break;
        case 'S':
          // Register settings are read past and have no effect: for S0=1 this takes the 0, the
          // lines below the equals sign and the 1.
          digit();
          if (i + 1 < b.size() && (b[i + 1] == '=' || b[i + 1] == '?')) {
            ++i;
            digit();
          }
          break;
        case '&': ++i; digit(); break;
        default: digit(); break;  // Q, V, X, Z, L, M, I ...
      }
    }
    Reply({});
  }

  void Reply(std::initializer_list<std::string> lines, const std::string& result = "OK") {
    for (const auto& l : lines) Line(l);
    Line(result);
  }

  void Dial() {
    if (offHook) return Reply({}, "ERROR");
    sending_ = true;
    // The pages of an earlier send must go, or they would be put in front of the new ones. The
    // dialled number itself is not used.
    pages_.clear();
    line->Dial(*this);
  }

  void HangUp() {
    ringing_ = false;
    // Never from inside the T.30 callback that serves the pages.
    if (active_ && fax_ && !callEnded_ && !frozen_) t30_terminate(fax_get_t30_state(fax_));
    active_ = false;
    mode_ = Mode::kCommand;
    line->Hangup(*this);
  }

  void Ring() {
    if (!ringing_ || offHook) return;
    // With maxRings at 3 the caller hears three rings, and the fourth turn refuses the call. An
    // answer or a hang-up clears `ringing_`, and the turn already scheduled then does nothing.
    if (rings_++ >= o_.maxRings) {
      ringing_ = false;
      line->Refuse(*this, AT_CALL_EVENT_NO_ANSWER);
      return;
    }
    line->After(o_.ringInterval, [this] { Ring(); });
    for (const auto& l : o_.linesBeforeRing) Line(l);
    Line("RING");
  }

  // Sending: AT+FDT opens a page; the data ends with DLE ETX (class 2) or
  // DLE ',' / DLE '.' (2.0, 2.1).
  void Fdt() {
    // A page is accepted while ServePagesFrozen is waiting and at no other time.
    if (!frozen_) return Reply({}, "ERROR");
    // The slower side decides: digit 5 from the DTE against a far end at 9600 gives 3. Fine
    // resolution likewise needs both sides.
    const int br = std::min(dteBr_, BrOfRate(farRate_));
    Line(std::string(W().dcs) + ":" + Params(dteVr_ && farFine_ ? 1 : 0, br));
    Line("CONNECT");
    if (cls_ == Cls::k2) Write(std::string(1, kXon));
    mode_ = Mode::kSendData;
    // The full buffer is granted at the start, so the first 1024 bytes are taken at once and the
    // line's rate applies after that.
    credit_ = kBuffer;
    page_.clear();
    dle_ = false;
  }

  // The flag `dle_` lives across calls because an escape pair may be split between two reads. DLE
  // DLE puts one DLE into the page, and DLE with ETX, comma or full stop ends it.
  void DataByte(char c) {
    if (!dle_) {
      if (c == kDle) dle_ = true;
      else page_ += c;
      return;
    }
    dle_ = false;
    if (c == kDle) {
      page_ += kDle;
      return;
    }
    if (c != kEtx && c != ',' && c != '.') return;  // other DLE pairs carry no data
    {
      std::lock_guard lk(mu_);
      // The page is kept twice: this list is shared with the tests under the lock, while `pages_`
      // belongs to the line's thread and feeds the transmitter.
      dtePages_.push_back(page_);
    }
    pages_.push_back(page_);
    mode_ = Mode::kCommand;
    if (c == kEtx) return Reply({});   // class 2: AT+FET follows
    if (c == ',') return Reply({});    // 2.0: page good, more follow
    lastPageSent_ = true;              // 2.0: the last page; answered after the call
  }

  // Values 0 and 1 mean that another page follows, so the page is confirmed at once. Another value
  // ends the send: the flag releases the loop in ServePagesFrozen, and phase E gives the reply.
  void Fet(int ppm) {
    if (!frozen_) return Reply({}, "ERROR");
    if (ppm == 0 || ppm == 1) return Reply({std::string(W().pageStatus) + ":1"});
    lastPageSent_ = true;  // answered after the call
  }

  // Receiving: AT+FDR gives the next page once the call is over.
  void Fdr() {
    // Refused for a sender or without an answered call. Otherwise there is no reply yet; it comes
    // from DeliverPage.
    if (sending_ || !answeredCall_) return Reply({}, "ERROR");
    mode_ = Mode::kWaitPage;
  }

  void DeliverPage() {
    mode_ = Mode::kCommand;
    // All pages have been handed over, or none came in: the DTE gets the hang-up report instead of
    // a page, 0 or 00 for a good call and 70 for a failed one.
    if (delivered_ >= rxResult_.pagesRx) {
      const bool ok = rxResult_.completionCode == 0;
      std::string code = cls_ == Cls::k2 ? (ok ? "0" : "70") : (ok ? "00" : "70");
      Line(std::string(W().hangup) + ":" + code);
      Line("OK");
      HangUp();
      return;
    }
    Line("CONNECT");
    // The page data is held back until the DTE sends DC2.
    mode_ = Mode::kWaitDc2;
  }

  void SendPageData() {
    mode_ = Mode::kCommand;
    // `n` is the page's index from 0, and the counter already includes it. With two pages the
    // first has n = 0 and a count of 1, so it is not the last.
    const int n = delivered_++;
    std::string data = TiffPageToT4(dir_ + "/rx.tif", n);
    // Class 2 expects the bits of each byte in the opposite order. This has to happen before the
    // stuffing, which looks for the DLE value in the bytes as they are sent.
    if (cls_ == Cls::k2) data = ReverseBits(std::move(data));
    Write(DleStuff(data));
    const bool last = delivered_ >= rxResult_.pagesRx;
    int fet = 2;
    // 2 marks the last page, 1 a page after which the far end sent EOM, and 0 one followed by
    // another page of the same document. A page without a recorded message counts as 0.
    if (!last) fet = static_cast<std::size_t>(n) < postPage_.size() && postPage_[n] == T30_EOM ? 1 : 0;
    if (cls_ == Cls::k2)
      Line(std::string(W().pageStatus) + ":1");
    else
      Line(std::string(W().pageStatus) + ":1,0,0,0,0");
    Line("+FET:" + std::to_string(fet));
    Line("OK");
  }

  // --- T.30 side --------------------------------------------------------

  void FreeFax() {
    if (fax_) fax_free(fax_);
    fax_ = nullptr;
  }

  void Begin(bool calling) {
    // Frees the session of an earlier call on the same modem before a new one is made.
    FreeFax();
    fax_ = fax_init(nullptr, calling);
    // Keeps silence flowing while the engine has nothing to say, instead of short blocks.
    fax_set_transmit_on_idle(fax_, 1);
    t30_state_t* t30 = fax_get_t30_state(fax_);
    t30_set_tx_ident(t30, localId_.c_str());
    t30_set_ecm_capability(t30, 0);
    // The DTE's speed digit limits the modulations on offer: 0 and 1 leave V.27 ter, 2 and 3 add
    // V.29, and from 4 on V.17 is added.
    int modems = T30_SUPPORT_V27TER;
    if (dteBr_ >= 2) modems |= T30_SUPPORT_V29;
    if (dteBr_ >= 4) modems |= T30_SUPPORT_V17;
    t30_set_supported_modems(t30, modems);
    t30_set_phase_b_handler(t30, &Class2End::PhaseB, this);
    t30_set_phase_d_handler(t30, &Class2End::PhaseD, this);
    t30_set_phase_e_handler(t30, &Class2End::PhaseE, this);
    t30_set_real_time_frame_handler(t30, &Class2End::Frame, this);
    if (!calling) {
      answeredCall_ = true;
      t30_set_rx_file(t30, (dir_ + "/rx.tif").c_str(), -1);
    }
    // Set last, so no audio reaches the engine before its handlers and receive file are in place.
    active_ = true;
  }

  static void Frame(t30_state_t*, void* user, int incoming, const uint8_t* msg, int len) {
    auto* self = static_cast<Class2End*>(user);
    // Bytes 0 to 2 are address, control and frame type, so octet 2 of the information field is
    // byte 4, and a shorter frame has none. The mask drops the lowest bit of the type, which tells
    // which station sent it.
    if (!incoming || len < 5) return;
    if ((msg[2] & 0xFE) == T30_DIS) {
      self->farRate_ = DisRate(msg[4]);
      // Bit 15 of the DIS offers fine resolution.
      self->farFine_ = (msg[4] & 0x40) != 0;
    } else if ((msg[2] & 0xFE) == T30_DCS) {
      self->dcs2_ = msg[4];
    }
  }

  static int PhaseB(t30_state_t* s, void* user, int fcf) {
    auto* self = static_cast<Class2End*>(user);
    // The far end may repeat its DIS, and the flag keeps the pages from being asked for twice.
    if (self->sending_ && (fcf & 0xFE) == T30_DIS && !self->dteServed_) return self->ServePagesFrozen(s);
    if (!self->sending_ && (fcf & 0xFE) == T30_DCS && !self->reportedDcs_) {
      // A DCS can come again after failed training; the DTE is told of the first one only. The
      // closing OK completes the answer command.
      self->reportedDcs_ = true;
      const char* id = t30_get_rx_ident(s);
      self->Line(std::string(self->W().tsi) + ":\"" + (id ? id : "") + "\"");
      const int rate = DcsRate(self->dcs2_);
      self->Line(std::string(self->W().dcs) + ":" + Params((self->dcs2_ & 0x40) ? 1 : 0, BrOfRate(rate)));
      self->Line("OK");
    }
    return T30_ERR_OK;
  }

  // The far DIS is in: report it, then take the DTE's pages while the line
  // stands still, and hand them to the T.30 transmitter as a TIFF.
  int ServePagesFrozen(t30_state_t* s) {
    dteServed_ = true;
    const char* id = t30_get_rx_ident(s);
    Line(W().connect);
    Line(std::string(W().csi) + ":\"" + (id ? id : "") + "\"");
    Line(std::string(W().dis) + ":" + Params(farFine_ ? 1 : 0, BrOfRate(farRate_)));
    // Completes the dial command, after which the DTE may send AT+FDT.
    Line("OK");
    // Opens the window in which AT+FDT and AT+FET are valid, and keeps HangUp from ending the T.30
    // session inside its own callback. Both flags must be set before the first ServeDte below.
    frozen_ = true;
    lastPageSent_ = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Ends with the last page, on Abort, when the modem goes on hook or after 120 seconds. The
    // short poll below waits for DTE data without spinning and lets credit build up.
    while (!lastPageSent_ && !abort_ && offHook && std::chrono::steady_clock::now() < end) {
      pollfd p{pty_.MasterFd(), POLLIN, 0};
      ::poll(&p, 1, 2);
      ServeDte();
    }
    frozen_ = false;
    if (!lastPageSent_ || pages_.empty()) return T30_ERR_OK;  // nothing to send: the T.30 side ends the call
    const std::string tif = dir_ + "/tx.tif";
    if (!T4ToTiff(pages_, dteVr_ != 0, tif)) return T30_ERR_OK;
    t30_set_tx_file(s, tif.c_str(), -1, -1);
    return T30_ERR_OK;
  }

  static int PhaseD(t30_state_t*, void* user, int fcf) {
    auto* self = static_cast<Class2End*>(user);
    // One entry for each phase D event, in page order; SendPageData looks up the message after
    // page n at index n.
    self->postPage_.push_back(fcf & 0xFE);
    return T30_ERR_OK;
  }

  static void PhaseE(t30_state_t* s, void* user, int code) {
    auto* self = static_cast<Class2End*>(user);
    t30_stats_t st{};
    t30_get_transfer_statistics(s, &st);
    self->rxResult_.completionCode = code;
    self->rxResult_.pagesRx = st.pages_rx;
    self->callEnded_ = true;
    self->active_ = false;
    // The DTE is owed a reply if it has delivered its last page, since that command was left
    // unanswered until now.
    if (self->sending_ && self->lastPageSent_) {
      // A clean completion code is not enough: the number of pages sent must also equal the number
      // the DTE delivered.
      const bool ok = code == 0 && st.pages_tx == static_cast<int>(self->pages_.size());
      if (self->cls_ == Cls::k2) {
        self->Line(std::string(self->W().pageStatus) + (ok ? ":1" : ":2"));
        self->Line(std::string(self->W().hangup) + (ok ? ":0" : ":50"));
        self->Line("OK");
      } else {
        self->Line(std::string(self->W().hangup) + (ok ? ":00" : ":50"));
        self->Line(ok ? "OK" : "ERROR");
      }
      self->lastStatus_ = ok ? 1 : 2;
    }
    // Done last, so the DTE has its result before the line goes down.
    self->line->Hangup(*self);
  }

  Class2ModemOptions o_;
  std::string dir_;
  PtyPair pty_;
  fax_state_t* fax_ = nullptr;
  std::atomic<bool> abort_{false};
  // Guards the command list, the page list and the sent text, which tests read. The other session
  // fields have no lock and belong to the line's thread.
  mutable std::mutex mu_;
  std::vector<std::string> commands_, dtePages_;
  std::string sent_;

  Mode mode_ = Mode::kCommand;
  Cls cls_ = Cls::k20;
  std::string fclass_ = "0";
  std::string line_;
  bool echo_ = true;
  std::string localId_;
  // Until the DTE sets its own values: normal resolution and speed digit 5, which is 14400.
  int dteVr_ = 0, dteBr_ = 5;
  bool ringing_ = false;
  int rings_ = 0;
  bool active_ = false, callEnded_ = false, sending_ = false, answeredCall_ = false;
  // Sending.
  bool frozen_ = false, dteServed_ = false, lastPageSent_ = false, dle_ = false;
  int farRate_ = 9600;
  bool farFine_ = false;
  std::string page_;
  std::vector<std::string> pages_;
  double credit_ = 0;
  std::chrono::steady_clock::time_point lastServe_ = std::chrono::steady_clock::now();
  int lastStatus_ = 1;
  // Receiving.
  bool reportedDcs_ = false;
  uint8_t dcs2_ = 0;
  std::vector<int> postPage_;
  int delivered_ = 0;
  FaxResult rxResult_;
};

// The member order matters: the folder must exist before the front stores its path, and the line
// refers to both ends, so it is built last and destroyed first.
struct Class2Modem::Impl {
  explicit Impl(const Class2ModemOptions& o)
      : dir(MakeDir()),
        front(o, dir),
        terminal(FarTerminalOptions(o.farIdent, o.sendFile, o.receiveFile, o.v17, o.answerDelay, o.dialOutcome)),
        line(front, terminal, {o.speed, o.lineDelay}) {}
  ~Impl() {
    // Abort comes first because the line's thread may be waiting for pages in phase B, for up to
    // 120 seconds. The folder is removed after the line has stopped, as the session's TIFF files
    // are in it.
    front.Abort();
    line.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  static std::string MakeDir() {
    std::string t = (std::filesystem::temp_directory_path() / "ovclass2-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer.
    if (!::mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
    return t;
  }
  std::string dir;
  Class2End front;
  TerminalEnd terminal;
  FaxLine line;
};

Class2Modem::Class2Modem(Class2ModemOptions options) : impl_(std::make_unique<Impl>(options)) {}
Class2Modem::~Class2Modem() = default;
const std::string& Class2Modem::SlavePath() const { return impl_->front.SlavePath(); }
void Class2Modem::Start() { impl_->line.Start(); }
void Class2Modem::Stop() {
  impl_->front.Abort();
  impl_->line.Stop();
}
void Class2Modem::Call() {
  // Posted to the line instead of run here, so the terminal is used from the thread that runs the
  // call.
  impl_->line.Post([this] { impl_->terminal.Call(); });
}
bool Class2Modem::WaitForResult(Millis bound) const {
  return WaitUntil([this] { return impl_->terminal.Finished(); }, bound);
}
FaxResult Class2Modem::Result() const { return impl_->terminal.Result(); }
std::vector<std::string> Class2Modem::Commands() const { return impl_->front.Commands(); }
std::vector<std::string> Class2Modem::PagesFromDte() const { return impl_->front.Pages(); }
std::string Class2Modem::ModemSent() const { return impl_->front.Sent(); }

}  // namespace ov::test
