// The spandsp ends of the simulated line: the T.31 class 1 modem served on a
// pseudo-terminal, and the T.30 fax terminal. Internal to the peers; tests
// use fax_peers.h.
#pragma once

#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fax_line.h"
#include "tests/support/fax_peers.h"
#include "tests/support/pty_pair.h"

namespace ov::test {

// spandsp's T.31 modem with its AT interpreter on the master side of a pty.
class T31End : public LineEnd {
 public:
  struct Options {
    std::string callerNumber, callerName, callerDate, callerTime;  // caller-ID lines
    std::string dron;           // distinctive ring: a "DRON=<value>" line
    Millis ringInterval{5000};  // line time between rings
    int maxRings = 10;          // then the caller hears no answer
    std::string muteAfterDte;   // once the DTE wrote these bytes, the modem
    Millis muteFor{0};          // is silent on the line this long
  };
  explicit T31End(Options options);
  ~T31End() override;
  const std::string& SlavePath() const { return pty_.SlavePath(); }
  PtyPair& pty() { return pty_; }

  void Transmit(int16_t* amp, int n) override;
  void Receive(const int16_t* amp, int n) override;
  void Service() override;
  void IncomingCall() override;
  void Answered() override;
  void Connected() override;
  void FarHangup() override;
  void DialRefused(int callEvent) override;

  // Everything the DTE wrote and everything the modem answered.
  std::string Received() const;
  std::string Sent() const;
  // The DTE's command lines, each with the line time the modem read it.
  std::vector<TimedCommand> Commands() const;

 private:
  static int AtTx(at_state_t* s, void* user, const uint8_t* buf, size_t len);
  void NoteCommands(const std::string& in);
  static int Control(t31_state_t* s, void* user, int op, const char* num);
  void Ring();

  Options options_;
  PtyPair pty_;
  t31_state_t* t31_ = nullptr;
  bool cts_ = true;
  bool ringing_ = false;
  int rings_ = 0;
  mutable std::mutex logMu_;
  std::string received_, sent_;
  std::string commandLine_;
  std::vector<TimedCommand> commands_;
  std::size_t muteSearchedTo_ = 0;  // received_ looked through for muteAfterDte
  bool muted_ = false;              // the mute has begun (once a call)
  int64_t muteUntil_ = 0;           // line time
};

// spandsp's T.30 fax terminal with its own modems: sends or receives a TIFF.
class TerminalEnd : public LineEnd {
 public:
  struct Options {
    std::string ident = "+49 30 1234567";
    std::string sendFile;     // TIFF to send; empty: receive
    std::string receiveFile;  // where received pages go
    bool ecm = false;
    int supportedModems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;
    Millis answerDelay{0};    // line time before it answers a call
    int refuseWith = 0;       // AT_CALL_EVENT_BUSY / _NO_ANSWER instead of answering
    bool fillAfterFirstPage = false;  // sending: zero bits for ever in place of page 2
  };
  explicit TerminalEnd(Options options);
  ~TerminalEnd() override;

  void Transmit(int16_t* amp, int n) override;
  void Receive(const int16_t* amp, int n) override;
  void IncomingCall() override;
  void Answered() override;
  void Connected() override;
  void FarHangup() override;
  // Rings the far end (an incoming call for it).
  void Call();

  FaxResult Result() const;
  bool Finished() const;
  std::vector<TimedFrame> Frames() const;
  std::vector<CarrierStart> CarrierStarts() const;

 private:
  void Begin(bool callingParty);
  static void PhaseE(t30_state_t* s, void* user, int code);
  static void Frame(t30_state_t* s, void* user, int incoming, const uint8_t* msg, int len);
  static void SetTxType(void* user, int type, int bitRate, int shortTrain, int useHdlc);
  bool ImageModemOn() const;
  Options options_;
  fax_state_t* fax_ = nullptr;
  bool active_ = false;
  t30_set_handler_t* t30SetTxType_ = nullptr;  // the fax front end's own
  void* t30SetTxTypeUser_ = nullptr;
  int64_t lastSound_ = 0;      // line time of the last non-silent sample sent
  bool imageCarrier_ = false;  // the current image carrier's start is noted
  mutable std::mutex mu_;
  FaxResult result_;
  std::vector<TimedFrame> frames_;
  std::vector<CarrierStart> carrierStarts_;
};

// The far terminal's options as the peers' options give them.
TerminalEnd::Options FarTerminalOptions(const std::string& ident, const std::string& sendFile,
                                        const std::string& receiveFile, bool v17, Millis answerDelay,
                                        DialOutcome outcome, bool ecm = false);

}  // namespace ov::test
