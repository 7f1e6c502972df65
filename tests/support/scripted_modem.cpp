// Scripted AT-command modem: one background thread polls the pty master,
// splits the DTE's bytes into command lines (or page data while a
// ReceiveData action runs) and plays two action queues, the replies and the
// unsolicited output. Replies are played one command at a time, in order.
#include "tests/support/scripted_modem.h"

#include <fnmatch.h>
#include <poll.h>

#include <sstream>
#include <stdexcept>

namespace ov::test {
namespace {

// In page data DLE is the escape byte: DLE DLE stands for one data byte 0x10, and DLE ETX ends the
// data.
constexpr char kDle = 0x10;
constexpr char kEtx = 0x03;
using Clock = std::chrono::steady_clock;

// Strips control characters as well as spaces. The unsigned cast keeps bytes from 0x80 up, which
// would be negative as signed chars.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

}  // namespace

ModemReply::ModemReply(std::initializer_list<std::string> lines) {
  for (const auto& l : lines) Line(l);
}
ModemReply& ModemReply::Line(const std::string& text) {
  actions_.push_back({ModemAction::Kind::kLine, text, 0});
  return *this;
}
ModemReply& ModemReply::Raw(const std::string& bytes) {
  actions_.push_back({ModemAction::Kind::kRaw, bytes, 0});
  return *this;
}
ModemReply& ModemReply::Pause(Millis ms) {
  actions_.push_back({ModemAction::Kind::kPause, {}, static_cast<int>(ms.count())});
  return *this;
}
ModemReply& ModemReply::SendData(const std::string& blobName) {
  actions_.push_back({ModemAction::Kind::kSendData, blobName, 0});
  return *this;
}
ModemReply& ModemReply::ReceiveData() {
  actions_.push_back({ModemAction::Kind::kReceiveData, {}, 0});
  return *this;
}
ModemReply& ModemReply::WaitBytes(const std::string& bytes) {
  actions_.push_back({ModemAction::Kind::kWaitBytes, bytes, 0});
  return *this;
}
ModemReply& ModemReply::DropCarrier() {
  actions_.push_back({ModemAction::Kind::kDropCarrier, {}, 0});
  return *this;
}

// Patterns are shell globs matched against the whole command, ignoring case. A `?` stands for one
// arbitrary character, so "AT+FCLASS=?" also matches "AT+FCLASS=1"; write `\?` for a literal
// question mark.
bool CommandMatches(const std::string& pattern, const std::string& command) {
  return ::fnmatch(pattern.c_str(), command.c_str(), FNM_CASEFOLD) == 0;
}

// Doubles each DLE and appends DLE ETX: the bytes 41 10 42 become 41 10 10 42 10 03.
std::string DleStuff(const std::string& data) {
  std::string out;
  out.reserve(data.size() + data.size() / 64 + 2);
  for (char c : data) {
    out += c;
    if (c == kDle) out += kDle;
  }
  out += kDle;
  out += kEtx;
  return out;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash at the very end is kept as it is; other unknown escapes throw.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    switch (c) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x':
        // `i` stands on the x and two more characters must follow. In `\x41` i is 1 and the size
        // is 4, so 1 + 2 fits and the result is the letter A.
        if (i + 2 < text.size()) {
          out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
          i += 2;
          break;
        }
        throw std::invalid_argument("bad \\x escape in: " + text);
      default: throw std::invalid_argument("bad escape in: " + text);
    }
  }
  return out;
}

ScriptedModem::ScriptedModem() = default;

ScriptedModem::~ScriptedModem() { Stop(); }

void ScriptedModem::Start() {
  std::lock_guard lk(mu_);
  // A second Start does nothing while the thread exists; after Stop the modem can be started
  // again.
  if (thread_.joinable()) return;
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void ScriptedModem::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined outside the lock, because Run needs the mutex to finish its pass and see `stop_`.
  if (thread_.joinable()) thread_.join();
}

// Rules stay in force for repeated use and are tried in the order added, so a specific pattern
// must come before a general one that also matches.
void ScriptedModem::On(const std::string& pattern, const ModemReply& reply) {
  std::lock_guard lk(mu_);
  rules_.push_back({pattern, reply});
}

// Transcript steps are used once each, strictly in order, and are tried before the rules.
void ScriptedModem::Expect(const std::string& pattern, const ModemReply& reply) {
  std::lock_guard lk(mu_);
  transcript_.push_back({pattern, reply});
}

// Parses the whole text into local steps before taking the lock, so a line that throws leaves the
// modem's state unchanged. Actions that come before the first command line belong to no reply;
// they are played as unsolicited output.
void ScriptedModem::LoadTranscript(const std::string& text) {
  std::istringstream in(text);
  std::string raw;
  ModemReply opening;
  bool haveStep = false;
  std::string pattern;
  ModemReply reply;
  std::vector<Rule> steps;
  // Stores the step collected so far. It runs when the next command line begins and once more
  // after the loop, without which the last step would be lost.
  auto flush = [&] {
    if (haveStep) steps.push_back({pattern, reply});
    reply = ModemReply();
  };
  while (std::getline(in, raw)) {
    std::string l = Trim(raw);
    if (l.empty() || l[0] == '#') continue;
    ModemReply& target = haveStep ? reply : opening;
    auto rest = [&](std::size_t n) { return Trim(l.substr(n)); };
    // The longer prefixes must be tested before the bare `>` and `<`, or ">data" would be read as
    // a command named data.
    if (l.rfind(">data", 0) == 0) {
      target.ReceiveData();
    } else if (l.rfind(">raw", 0) == 0) {
      target.WaitBytes(Unescape(rest(4)));
    } else if (l[0] == '>') {
      flush();
      haveStep = true;
      pattern = rest(1);
    } else if (l.rfind("<data", 0) == 0) {
      target.SendData(rest(5));
    } else if (l.rfind("<raw", 0) == 0) {
      target.Raw(Unescape(rest(4)));
    } else if (l[0] == '<') {
      target.Line(rest(1));
    } else if (l[0] == '~') {
      target.Pause(Millis(std::stoi(rest(1))));
    } else if (l == "!nocarrier") {
      target.DropCarrier();
    } else {
      throw std::invalid_argument("transcript line not understood: " + l);
    }
  }
  flush();
  std::lock_guard lk(mu_);
  for (auto& s : steps) transcript_.push_back(std::move(s));
  for (const auto& a : opening.actions()) unsolicited_.push_back(a);
  cv_.notify_all();
}

// The blob is looked up when the action is played, so it may be set after the transcript that
// names it was loaded.
void ScriptedModem::SetData(const std::string& name, const std::string& bytes) {
  std::lock_guard lk(mu_);
  data_[name] = bytes;
}

void ScriptedModem::SetUnmatchedReply(const ModemReply& reply) {
  std::lock_guard lk(mu_);
  unmatched_ = reply;
}

void ScriptedModem::SetEcho(bool on) {
  std::lock_guard lk(mu_);
  echo_ = on;
}

void ScriptedModem::Ring(const RingSpec& ring) {
  std::lock_guard lk(mu_);
  for (int i = 0; i < ring.count; ++i) {
    for (const auto& l : ring.linesBeforeRing) unsolicited_.push_back({ModemAction::Kind::kLine, l, 0});
    unsolicited_.push_back({ModemAction::Kind::kLine, ring.ringText, 0});
    // Pauses go only between rings: a count of 3 queues three rings and two pauses.
    if (i + 1 < ring.count)
      unsolicited_.push_back({ModemAction::Kind::kPause, {}, static_cast<int>(ring.interval.count())});
  }
}

void ScriptedModem::SendLine(const std::string& text) {
  std::lock_guard lk(mu_);
  unsolicited_.push_back({ModemAction::Kind::kLine, text, 0});
}

void ScriptedModem::DropCarrier() {
  std::lock_guard lk(mu_);
  // Only raises a flag; the modem thread acts on it in its next pass.
  dropNow_ = true;
}

std::vector<std::string> ScriptedModem::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}
std::string ScriptedModem::Received() const {
  std::lock_guard lk(mu_);
  return received_;
}
std::vector<std::string> ScriptedModem::ReceivedData() const {
  std::lock_guard lk(mu_);
  return pages_;
}
std::vector<std::string> ScriptedModem::Mismatches() const {
  std::lock_guard lk(mu_);
  return mismatches_;
}
bool ScriptedModem::TranscriptDone() const {
  std::lock_guard lk(mu_);
  return transcript_.empty() && replies_.empty() && !replyBusy_;
}

// Searches all commands since the modem was made, so one that came before this call satisfies it
// at once.
bool ScriptedModem::WaitForCommand(const std::string& pattern, Millis bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] {
    for (const auto& c : commands_)
      if (CommandMatches(pattern, c)) return true;
    return false;
  });
}

// Also requires that no received command is still waiting to be handled, since its reply would not
// be queued yet.
bool ScriptedModem::WaitForTranscript(Millis bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] {
    return transcript_.empty() && replies_.empty() && !replyBusy_ && pendingCommands_.empty();
  });
}

bool ScriptedModem::WaitForIdle(Millis bound) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, bound, [&] {
    return replies_.empty() && unsolicited_.empty() && !replyBusy_ && !unsolicitedBusy_ &&
           pendingCommands_.empty();
  });
}

// Polls every 5 ms, because a speed change on the terminal does not signal the condition variable.
// The last check covers a change during the final sleep.
bool ScriptedModem::WaitForBaud(int baud, Millis bound) const {
  auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    if (SlaveBaud() == baud) return true;
    std::this_thread::sleep_for(Millis(5));
  }
  return SlaveBaud() == baud;
}

// Each pass polls and reads the pty without the lock, so that tests can call in, and does the rest
// under it: take input, start a command, play both queues, flush. The 2 ms poll timeout keeps
// pauses and queued output moving when the DTE is silent.
void ScriptedModem::Run() {
  std::unique_lock lk(mu_);
  while (!stop_) {
    lk.unlock();
    pollfd p{pty_.MasterFd(), POLLIN, 0};
    ::poll(&p, 1, 2);
    std::string in = (p.revents & POLLIN) ? pty_.Read() : std::string();
    lk.lock();
    if (!in.empty()) HandleInput(in);
    // One command at a time: the next one starts when the last reply ended.
    while (replies_.empty() && !replyBusy_ && !pendingCommands_.empty()) {
      std::string cmd = pendingCommands_.front();
      pendingCommands_.pop_front();
      HandleCommand(cmd);
    }
    // Throws away the rest of the current reply and whatever it was waiting for. Clearing
    // `replyBusy_` lets the Step below play the drop in this same pass instead of holding it
    // behind a pause.
    if (dropNow_) {
      dropNow_ = false;
      replies_.clear();
      replyBusy_ = false;
      waitBytes_.clear();
      replies_.push_back({ModemAction::Kind::kDropCarrier, {}, 0});
    }
    Step(replies_, replyResume_, replyBusy_);
    // Unsolicited output is held back while the DTE sends page data.
    if (!inData_) Step(unsolicited_, unsolicitedResume_, unsolicitedBusy_);
    // Retries bytes that the pty could not take earlier.
    pty_.Flush();
    // Wakes the waiters after each pass, whether or not something changed; their predicates
    // decide.
    cv_.notify_all();
  }
}

// Each byte goes to the first consumer that applies: an awaited byte sequence, then page data,
// then the command line. `received_` records all of them first.
void ScriptedModem::HandleInput(const std::string& bytes) {
  received_ += bytes;
  for (char c : bytes) {
    if (!waitBytes_.empty()) {
      // Bytes that do not fit are discarded without starting over, so a wait for AB is also
      // satisfied by AxB.
      if (c == waitBytes_.front()) waitBytes_.erase(0, 1);
      continue;
    }
    if (inData_) {
      // The flag lives in the object, so a DLE pair split over two reads is still recognised.
      if (dataDle_) {
        dataDle_ = false;
        if (c == kDle) {
          currentData_ += kDle;
        } else if (c == kEtx || c == ',' || c == '.') {
          // The terminator is kept at the end of the page as DLE + char so a
          // test can tell class 2 (ETX) from 2.0 ("," or ".").
          currentData_ += kDle;
          currentData_ += c;
          pages_.push_back(std::move(currentData_));
          currentData_.clear();
          inData_ = false;
        }  // other DLE pairs (DLE SUB, ...) are dropped
      } else if (c == kDle) {
        dataDle_ = true;
      } else {
        currentData_ += c;
      }
      continue;
    }
    // CR ends a command; LF is ignored, so CR LF line ends work too. Blank lines are not recorded.
    if (c == '\r') {
      std::string cmd = Trim(line_);
      line_.clear();
      if (!cmd.empty()) {
        commands_.push_back(cmd);
        // Answering stops the ringing.
        if (CommandMatches("ATA*", cmd)) unsolicited_.clear();
        // Only queued here: Run takes it up once the previous reply has been played to its end.
        pendingCommands_.push_back(cmd);
      }
    } else if (c != '\n') {
      line_ += c;
    }
  }
}

// Tries the head of the transcript, then the rules, then the fallback reply. Only the fallback
// case is recorded as a mismatch, and a command that does not match the head leaves the transcript
// where it is.
void ScriptedModem::HandleCommand(const std::string& cmd) {
  if (echo_) pty_.Write(cmd + "\r");
  const ModemReply* reply = nullptr;
  ModemReply step;
  if (!transcript_.empty() && CommandMatches(transcript_.front().pattern, cmd)) {
    // Copied before the pop, which destroys the element; `reply` points to this local copy until
    // its actions are queued.
    step = transcript_.front().reply;
    transcript_.pop_front();
    reply = &step;
  } else {
    for (const auto& r : rules_)
      if (CommandMatches(r.pattern, cmd)) {
        reply = &r.reply;
        break;
      }
  }
  if (!reply) {
    mismatches_.push_back("unexpected \"" + cmd + "\"" +
                          (transcript_.empty() ? std::string()
                                               : ", expected \"" + transcript_.front().pattern + "\""));
    reply = &unmatched_;
  }
  for (const auto& a : reply->actions()) replies_.push_back(a);
}

// Plays actions of one queue until it must wait.
void ScriptedModem::Step(std::deque<ModemAction>& q, Clock::time_point& resume, bool& busy) {
  while (true) {
    if (busy) {
      // A busy queue goes on only when its pause is over, no page is being received and no bytes
      // are awaited. The last two conditions are shared, so a wait begun by one queue also holds
      // the other if that one is busy.
      if (Clock::now() < resume || inData_ || !waitBytes_.empty()) return;
      busy = false;
    }
    if (q.empty()) return;
    // Copied because the pop destroys the element.
    ModemAction a = q.front();
    q.pop_front();
    switch (a.kind) {
      case ModemAction::Kind::kLine: pty_.Write("\r\n" + a.text + "\r\n"); break;
      case ModemAction::Kind::kRaw: pty_.Write(a.text); break;
      case ModemAction::Kind::kPause:
        resume = Clock::now() + Millis(a.ms);
        busy = true;
        break;
      case ModemAction::Kind::kSendData: SendDataBlob(a.text); break;
      case ModemAction::Kind::kReceiveData:
        inData_ = true;
        dataDle_ = false;
        currentData_.clear();
        // No delay of its own: the queue stays busy through `inData_` until the page's terminator
        // arrives.
        resume = Clock::now();
        busy = true;
        break;
      case ModemAction::Kind::kWaitBytes:
        waitBytes_ = a.text;
        resume = Clock::now();
        // An empty sequence has nothing to wait for and must not block the queue.
        busy = !waitBytes_.empty();
        break;
      case ModemAction::Kind::kDropCarrier:
        // Keeps the page cut off by the drop. It lacks the closing DLE pair, which sets it apart
        // from a complete one.
        if (inData_) {
          pages_.push_back(std::move(currentData_));
          currentData_.clear();
          inData_ = false;
        }
        pty_.Write("\r\nNO CARRIER\r\n");
        break;
    }
  }
}

void ScriptedModem::SendDataBlob(const std::string& name) {
  auto it = data_.find(name);
  if (it == data_.end()) {
    // A missing blob shows up in Mismatches(); nothing is sent and the reply goes on with its next
    // action.
    mismatches_.push_back("no data blob named \"" + name + "\"");
    return;
  }
  pty_.Write(DleStuff(it->second));
}

}  // namespace ov::test
