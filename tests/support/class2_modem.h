// An emulated class 2 / 2.0 / 2.1 fax modem on a pseudo-terminal, with a
// real T.30 session behind it.
//
// spandsp has no class 2, so this front speaks the T.32 command set to the
// DTE and maps it onto a spandsp T.30 terminal of its own, which talks over
// the simulated line to a second spandsp terminal that sends or receives a
// TIFF (the far fax machine, whose result the test checks):
//   - receiving (the far machine calls: Call()): "RING" lines (caller ID
//     lines before them), ATA, +FCON/+FCO, +FTSI/+FTI and +FDCS/+FCS from
//     the real phase B, OK; each AT+FDR: CONNECT, DC2 from the DTE, the
//     page's T.4 data DLE-doubled and ended by DLE ETX, +FPTS/+FPS, +FET
//     from the real post-page message, OK; after the last page +FHNG/+FHS.
//     Page data goes out once the call has ended (the received pages are
//     read back from the session's TIFF); class 2 data goes out in reversed
//     bit order, as class 2 modems deliver it, 2.0 and 2.1 in line order.
//   - sending (the DTE dials): +FCON, +FCSI and +FDIS from the far DIS, OK;
//     AT+FDT: +FDCS, CONNECT, XON (class 2); page data up to DLE ETX
//     (class 2, then OK and AT+FET) or DLE ',' / DLE '.' (2.0, 2.1). The
//     line stands still (no audio time passes) while the DTE delivers its
//     pages; then the pages go out in the real T.30 session and the last
//     page's status and the hang-up report follow from its result. Pages
//     before the last are reported good at once.
// Other commands (init strings, +FLO, +FNR, +FCR, +FAA, ...) answer OK.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/fax_line.h"
#include "tests/support/fax_peers.h"

namespace ov::test {

struct Class2ModemOptions {
  double speed = DefaultFaxSpeed();
  Millis lineDelay{60};
  std::string classes = "0,2,2.0,2.1";  // the AT+FCLASS=? answer
  // The far fax machine.
  std::string farIdent = "+49 30 1234567";
  std::string sendFile;     // it sends this TIFF when it calls
  std::string receiveFile;  // it writes here when the DTE sends
  bool v17 = true;
  DialOutcome dialOutcome = DialOutcome::kAnswer;
  Millis answerDelay{0};
  // The modem's report of an incoming call.
  std::vector<std::string> linesBeforeRing;  // e.g. "NMBR = 0301234567"
  Millis ringInterval{3000};                 // line time
  int maxRings = 10;
};

class Class2Modem final : public FaxPeer {
 public:
  explicit Class2Modem(Class2ModemOptions options);
  ~Class2Modem() override;
  const std::string& SlavePath() const override;
  void Start() override;
  void Stop() override;
  // The far machine calls the DTE.
  void Call() override;
  // The far machine's view of the call.
  bool WaitForResult(Millis bound) const override;
  FaxResult Result() const override;
  // Command lines the DTE sent, and the page data it delivered (DLE-undoubled,
  // without the terminator), in order.
  std::vector<std::string> Commands() const;
  std::vector<std::string> PagesFromDte() const;
  std::string ModemSent() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ov::test
