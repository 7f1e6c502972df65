// Fax peers: an emulated fax modem on a pseudo-terminal with a real fax
// machine behind it.
//
//   FaxPeer       what every such peer offers, so that one test can run
//                 over several (T31Peer here, Class2Modem in class2_modem.h).
//   T31Peer       the DTE under test opens SlavePath() as its modem; the
//                 telephone line leads to spandsp's T.30 terminal, which
//                 answers the DTE's ATD or rings the DTE (Call()), sends or
//                 receives a TIFF and reports result, pages, ident and rate.
//   BackToBackT31 two T.31 modems on one line: pty A for the DTE under
//                 test, pty B for a second DTE (efax, efax_peer.h).
//
// Usage:
//   T31PeerOptions o;  o.receiveFile = tmp / "in.tif";
//   T31Peer peer(o);   peer.Start();
//   ... the DTE dials ATD on peer.SlavePath() and sends two pages ...
//   ASSERT_TRUE(peer.WaitForResult(Millis(30000)));
//   EXPECT_EQ(peer.Result().pagesRx, 2);
// Nothing runs until Start(); Stop() (or the destructor) ends the thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fax_line.h"

namespace ov::test {

// How the terminal meets a DTE's dial.
enum class DialOutcome {
  kAnswer,     // answers after `answerDelay`
  kBusy,       // "BUSY"
  kNoAnswer,   // "NO ANSWER"
};

// A command line the DTE sent, with the line time (samples, 8000 a second)
// of the tick in which the modem read it.
struct TimedCommand {
  int64_t sample = 0;
  std::string text;
};
// A T.30 frame the far terminal sent or received, at the line time the
// terminal handed it on or got it.
struct TimedFrame {
  int64_t sample = 0;
  bool sent = false;
  uint8_t fcf = 0;  // the control field, its X bit cleared (0x82 is DCS)
};
// The far terminal began an image-modem carrier (a training check or a
// page) at `sample`, `silence` samples after the last sound it had sent.
struct CarrierStart {
  int64_t sample = 0;
  int64_t silence = 0;
};

// Modulations a far terminal can offer (spandsp's T30_SUPPORT_* bits).
inline constexpr int kOfferV27ter = 0x01;
inline constexpr int kOfferV29 = 0x02;
inline constexpr int kOfferV17 = 0x04;

struct T31PeerOptions {
  double speed = DefaultFaxSpeed();
  Millis lineDelay{60};               // one-way
  // The fax terminal.
  std::string ident = "+49 30 1234567";
  std::string sendFile;               // TIFF it sends; empty: it receives
  std::string receiveFile;            // TIFF it writes
  bool ecm = false;
  bool v17 = true;                    // offer V.17 (14400) besides V.29/V.27 ter
  int modems = 0;                     // kOffer* bits the terminal offers; 0: by v17
  Millis answerDelay{0};              // line time before it answers
  DialOutcome dialOutcome = DialOutcome::kAnswer;
  // The modem's report of an incoming call (Call()).
  std::string callerNumber, callerName, callerDate, callerTime;
  std::string dron;                   // a "DRON=<value>" line before each RING
  Millis ringInterval{5000};          // line time
  int maxRings = 10;
  // A sender whose program died after the first page while its modem goes
  // on: in place of page 2 the carrier carries zero bits without end.
  bool fillAfterFirstPage = false;
  // A line that goes dead for a while: once the DTE has written these bytes
  // (e.g. a frame), the modem's sound does not reach the line for `muteFor`
  // of line time. Once a call.
  std::string muteAfterDte;
  Millis muteFor{0};
};

// A modem on a pseudo-terminal and the far fax machine behind it. The DTE
// under test opens SlavePath() as its modem; Call() makes the far machine
// call the DTE, and Result() is the far machine's view of the call.
class FaxPeer {
 public:
  virtual ~FaxPeer() = default;
  virtual const std::string& SlavePath() const = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Call() = 0;
  virtual bool WaitForResult(Millis bound) const = 0;
  virtual FaxResult Result() const = 0;
};

class T31Peer final : public FaxPeer {
 public:
  explicit T31Peer(T31PeerOptions options);
  ~T31Peer() override;
  const std::string& SlavePath() const override;
  void Start() override;
  void Stop() override;
  // The terminal calls the DTE: the modem rings (with caller ID after
  // AT+VCID=1) until the DTE answers or maxRings ran out.
  void Call() override;
  bool WaitForResult(Millis bound) const override;
  FaxResult Result() const override;
  std::string DteSent() const;      // bytes the DTE wrote
  std::string ModemSent() const;    // bytes the modem answered
  int SlaveBaud() const;
  // When things happened on the line, in line time: the DTE's commands as
  // the modem read them, the terminal's frames, and the image-modem
  // carriers it started (each reaches the modem lineDelay later).
  std::vector<TimedCommand> DteCommands() const;
  std::vector<TimedFrame> TerminalFrames() const;
  std::vector<CarrierStart> TerminalCarrierStarts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct BackToBackOptions {
  double speed = DefaultFaxSpeed();
  Millis lineDelay{100};  // one-way; below 60 ms class 1 DTEs miss frames
  // What modem B reports when A calls.
  std::string callerNumber, callerName;
  Millis ringInterval{5000};
  int maxRings = 10;
};

class BackToBackT31 {
 public:
  explicit BackToBackT31(BackToBackOptions options);
  ~BackToBackT31();
  const std::string& SlavePathA() const;
  const std::string& SlavePathB() const;
  void Start();
  void Stop();
  std::string DteSentA() const;
  std::string DteSentB() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Waits until `done` holds or the bound ran out, polling every few ms.
bool WaitUntil(const std::function<bool()>& done, Millis bound);

}  // namespace ov::test
