// A scripted AT-command modem on a pseudo-terminal.
//
// The code under test opens SlavePath() as its serial port; this modem reads
// the command lines it writes and answers from a script:
//   - standing rules (`On`): a command pattern and the reply, matched at any
//     time;
//   - a transcript (`Expect`, or `LoadTranscript` from text): the commands
//     a session must send, in order, each with its reply. A command that
//     fits neither the next transcript step nor a rule is recorded as a
//     mismatch and answered "ERROR".
// Replies are actions: reply lines, raw bytes, pauses, page data sent to the
// DTE (DLE-doubled, ended by DLE ETX) and page data taken from the DTE up to
// its DLE terminator. Unsolicited output (rings with caller ID and
// distinctive ring, "NO CARRIER") runs beside the replies. Everything the
// DTE wrote is recorded. All of it runs in a background thread started by
// Start() and stopped by Stop() or the destructor; every public call is
// thread-safe and every wait takes a bound.
//
// Transcript text, one item a line ('#' starts a comment):
//   > PATTERN     the next command (glob: '*' and '?', case-insensitive)
//   < TEXT        a reply line, sent as CR LF TEXT CR LF
//   <raw TEXT     raw bytes; C escapes \r \n \t \\ \xHH
//   ~ MS          a pause of MS milliseconds
//   <data NAME    the data blob NAME (SetData), DLE-doubled, then DLE ETX
//   >data         page data from the DTE up to DLE ETX, DLE ',' or DLE '.'
//   >raw TEXT     wait until the DTE sent exactly these bytes (e.g. \x12)
//   !nocarrier    drop carrier: "NO CARRIER"
// Items before the first '>' are played at once when the script is loaded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/pty_pair.h"

namespace ov::test {

using Millis = std::chrono::milliseconds;

// One thing the modem does in answer.
struct ModemAction {
  enum class Kind {
    kLine,         // CR LF text CR LF
    kRaw,          // text as it is
    kPause,        // wait `ms`
    kSendData,     // the data blob `text` names, DLE-doubled, then DLE ETX
    kReceiveData,  // take page data from the DTE up to its DLE terminator
    kWaitBytes,    // wait until the DTE sent exactly `text`
    kDropCarrier,  // "NO CARRIER" and out of data mode
  };
  Kind kind = Kind::kLine;
  std::string text;
  int ms = 0;
};

class ModemReply {
 public:
  ModemReply() = default;
  // Reply lines, e.g. {"0,1,1.0", "OK"}.
  ModemReply(std::initializer_list<std::string> lines);
  ModemReply& Line(const std::string& text);
  ModemReply& Raw(const std::string& bytes);
  ModemReply& Pause(Millis ms);
  ModemReply& SendData(const std::string& blobName);
  ModemReply& ReceiveData();
  ModemReply& WaitBytes(const std::string& bytes);
  ModemReply& DropCarrier();
  const std::vector<ModemAction>& actions() const { return actions_; }

 private:
  std::vector<ModemAction> actions_;
};

// A ring as the modem reports it: optional caller-ID / DRON lines before
// each "RING".
struct RingSpec {
  int count = 1;
  Millis interval{1000};
  std::vector<std::string> linesBeforeRing;  // e.g. "NMBR = 0301234567", "DRON=9"
  std::string ringText = "RING";             // e.g. "RING CID: 0301234567"
};

class ScriptedModem {
 public:
  ScriptedModem();
  ~ScriptedModem();
  ScriptedModem(const ScriptedModem&) = delete;
  ScriptedModem& operator=(const ScriptedModem&) = delete;

  const std::string& SlavePath() const { return pty_.SlavePath(); }

  void Start();
  void Stop();

  // Script. May be called before or after Start().
  void On(const std::string& pattern, const ModemReply& reply);
  void Expect(const std::string& pattern, const ModemReply& reply);
  // Parses transcript text (header comment); throws std::invalid_argument on
  // a line it cannot read.
  void LoadTranscript(const std::string& text);
  void SetData(const std::string& name, const std::string& bytes);
  // The reply to a command that matches nothing (default {"ERROR"}).
  void SetUnmatchedReply(const ModemReply& reply);
  // Echo every command line back before its reply (ATE1 behaviour).
  void SetEcho(bool on);

  // Unsolicited output.
  void Ring(const RingSpec& ring);
  void SendLine(const std::string& text);
  // Drops carrier now, also in the middle of page data: "NO CARRIER".
  void DropCarrier();

  // What the DTE sent.
  std::vector<std::string> Commands() const;
  std::string Received() const;
  std::vector<std::string> ReceivedData() const;  // pages, DLE-undoubled
  std::vector<std::string> Mismatches() const;
  bool TranscriptDone() const;
  // Waits until a command matching the pattern arrived (counting from the
  // start), or the bound ran out.
  bool WaitForCommand(const std::string& pattern, Millis bound) const;
  bool WaitForTranscript(Millis bound) const;
  bool WaitForIdle(Millis bound) const;  // no action queued or running
  int SlaveBaud() const { return pty_.SlaveBaud(); }
  std::optional<termios> SlaveTermios() const { return pty_.SlaveTermios(); }
  bool WaitForBaud(int baud, Millis bound) const;

 private:
  struct Rule {
    std::string pattern;
    ModemReply reply;
  };
  void Run();
  void HandleInput(const std::string& bytes);
  void HandleCommand(const std::string& line);
  void Step(std::deque<ModemAction>& q, std::chrono::steady_clock::time_point& resume, bool& busy);
  void SendDataBlob(const std::string& name);

  PtyPair pty_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::thread thread_;
  bool stop_ = false;
  bool echo_ = false;
  bool dropNow_ = false;

  std::vector<Rule> rules_;
  std::deque<Rule> transcript_;
  ModemReply unmatched_{"ERROR"};
  std::map<std::string, std::string> data_;

  std::deque<ModemAction> replies_;
  std::deque<ModemAction> unsolicited_;
  std::chrono::steady_clock::time_point replyResume_{}, unsolicitedResume_{};
  bool replyBusy_ = false, unsolicitedBusy_ = false;
  std::deque<std::string> pendingCommands_;

  std::string line_;
  bool inData_ = false;
  bool dataDle_ = false;
  std::string waitBytes_;
  std::string received_;
  std::string currentData_;
  std::vector<std::string> pages_;
  std::vector<std::string> commands_;
  std::vector<std::string> mismatches_;
};

// Glob match of an AT command ('*', '?'; case-insensitive).
bool CommandMatches(const std::string& pattern, const std::string& command);
// Doubles every DLE and appends DLE ETX.
std::string DleStuff(const std::string& data);
// Reads C escapes (\r \n \t \\ \xHH).
std::string Unescape(const std::string& text);

}  // namespace ov::test
