// The fax components in whole sessions, the way the fax job processing uses
// them: a module owning a port, the components and a history log; one fax
// received from spandsp's T.30 terminal behind its emulated class 1 modem,
// and one fax of three joined files sent to it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "faxengine/components/fax_components.h"
#include "faxengine/components/fax_history_log.h"
#include "faxengine/base/fx_errors.h"
#include "faxengine/base/fx_utils.h"
#include "faxengine/protocol/modem_commands.h"
#include "faxengine/image/ovx_file.h"
#include "faxengine/protocol/send_page_data.h"
#include "platform/com_ports.h"
#include "platform/messages.h"
#include "tests/faxengine/fax_test_util.h"
#include "tests/support/fax_peers.h"
#include "tests/support/fax_tiff.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

using test::FaxPage;
using test::Millis;

// Passed as the time limit to both waits for a whole call. Read as milliseconds, 100000 is 100 s;
// the pump returns as soon as its condition holds.
constexpr uint32_t kCallBoundMs = 100000;
constexpr const char* kFarIdent = "+49 30 1234567";
constexpr const char* kOurIdent = "+49 40 5550000";
constexpr int kComNumber = 8;

// rfind with start position 0 can match at the very beginning only, so the rest of a long history
// text is not searched.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The search goes on one character behind each hit, so overlapping hits count too: "aa" is found
// twice in "aaa". No hit gives 0.
int Count(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One page in a converter-form file.
std::string WritePageFile(const std::string& path, const FaxPage& page) {
  // Carries the page over into the form the row writer takes: a width of exactly 2048 sets the
  // wide flag, any other width leaves it off, and each row string is copied byte by byte.
  test::PageRows pageRows;
  pageRows.fine = page.fine;
  pageRows.wide = page.width == 2048;
  for (const std::string& row : page.rows) pageRows.rows.emplace_back(row.begin(), row.end());
  test::WriteRowFile(path, {pageRows}, kOurIdent);
  return path;
}

// Both tests with the spandsp peer and the one with the scripted modem share this setup. A fax
// component created with &module_ finds port_ and log_ through that owner, so no test assigns
// either of them.
class FaxComponentSession : public test::TempEnvTest {
 protected:
  // The base class goes first, because inbox() is a path below tmp_, which comes from there.
  void SetUp() override {
    TempEnvTest::SetUp();
    std::filesystem::create_directories(inbox());
  }
  // The module's port on the peer's modem, as the fax module sets it up.
  void UsePort(const std::string& device) {
    // Ties COM number 8 to the device path of the peer, so that the port component needs nothing
    // but the number.
    platform::MapComPort(kComNumber, device);
    port_.SetComNumber(kComNumber);
    port_.SetPromptForPort(false);
  }
  std::string inbox() const { return tmp_ / "in"; }
  std::string history() const { return tmp_ / "FXENGFAX.HIS"; }

  // The owner is declared before the port and the log, so it is destroyed after them. Fax
  // components are locals of the test bodies and are gone before all three.
  TFxComponentOwner module_;
  TFxComPort port_{&module_};
  TFxFaxLog log_{&module_};
};

// What the receive component's events said, in order. Plain status reports
// are kept apart: they come at every progress change and every interval.
struct ReceiveTrail {
  // Holds the first and last status reports, the questions, and the log, error and finish events
  // as short texts, with the code appended where there is one, such as "Log4" or "Finish0".
  std::vector<std::string> events;
  std::vector<uint16_t> progress;  // of the plain status reports
  uint16_t lastProgress = 0;       // of the last report of any kind
  bool finished = false;
  // Starts at 1, so the later comparison with 0 holds only if a finish event really wrote its code
  // here.
  int32_t finishCode = 1;
};

// Drives one incoming call from start to finish: start receiving, wait until the component waits
// for a call, let the peer call, then pump until the finish and both last reports are in. Only
// then are events, pages and history compared.
TEST_F(FaxComponentSession, OneReceivedFaxRaisesTheEventsInOrderWithTheirValues) {
  const std::vector<FaxPage> pages{test::PatternPage(1), test::PatternPage(2, 160)};
  test::WriteFaxTiff(tmp_ / "tx.tif", pages);
  test::T31PeerOptions o;
  o.sendFile = tmp_ / "tx.tif";
  o.ident = kFarIdent;
  o.ringInterval = Millis(1000);
  o.speed = 1;  // class 1 answering keeps the caller's timing only in real time
  test::T31Peer peer(o);
  peer.Start();
  UsePort(peer.SlavePath());

  TFxReceiveFax rx(&module_);
  // Nothing has assigned a port or a log at this point: the constructor linked both through the
  // owner.
  ASSERT_EQ(rx.ComPort(), &port_);
  ASSERT_EQ(rx.FaxLog(), &log_);
  log_.SetFaxHistoryName(history());
  rx.SetStationID(kOurIdent);
  rx.SetFaxClass(fcClass1);
  rx.SetDesiredBPS(14400);
  rx.SetDestinationDir(inbox());
  rx.SetAbortNoConnect(true);
  rx.SetOneFax(true);
  rx.SetExitOnError(true);

  ReceiveTrail t;
  // The "?" texts differ from the empty strings expected later. A handler that never ran would
  // leave "?" behind and fail the check.
  std::string nameAsked = "?", fileAtStart, remoteAtAccept, remoteAtStart, fileAfterOk = "?";
  // A report marked first or last goes into the event list, any other only into the progress list.
  // The progress is stored for both kinds, as the wait for fpWaiting below depends on it.
  rx.SetOnFaxStatus([&](TFxCustomAbstractFax* cp, bool first, bool last) {
    EXPECT_EQ(cp, &rx);
    t.lastProgress = rx.FaxProgress();
    if (first || last)
      t.events.push_back(first ? "First" : "Last");
    else
      t.progress.push_back(rx.FaxProgress());
  });
  rx.SetOnFaxAccept([&](TFxCustomAbstractFax*, bool& accept) {
    t.events.push_back("Accept");
    remoteAtAccept = rx.RemoteID();
    EXPECT_TRUE(accept);
  });
  // Keeps the name the component proposed, then replaces it with a full path in the inbox. The
  // start log event and the history entry must both show the replacement.
  rx.SetOnFaxName([&](TFxCustomAbstractFax*, std::string& name) {
    t.events.push_back("Name");
    nameAsked = name;
    name = inbox() + "/CALL1.OVX";
  });
  // The file and the remote ID are read while the start event runs, because the name is cleared
  // again once the document is finished.
  rx.SetOnFaxLog([&](TFxCustomAbstractFax*, TFaxLogCode code) {
    t.events.push_back("Log" + std::to_string(code));
    if (code == lfaxReceiveStart) {
      fileAtStart = rx.FaxFile();
      remoteAtStart = rx.RemoteID();
    }
  });
  rx.SetOnFaxError([&](TFxCustomAbstractFax*, int32_t code) { t.events.push_back("Error" + std::to_string(code)); });
  rx.SetOnFaxFinish([&](TFxCustomAbstractFax*, int32_t code) {
    t.events.push_back("Finish" + std::to_string(code));
    t.finished = true;
    t.finishCode = code;
    fileAfterOk = rx.FaxFile();
  });

  // Counts the class queries in what the modem has been sent so far, which shows whether an answer
  // came from the modem or from memory.
  const auto classQueries = [&] { return Count(peer.DteSent(), "AT+FCLASS=?"); };
  EXPECT_EQ(rx.SupportedFaxClasses(), TFaxClassSet{fcClass1}) << "the modem offers 0,1,1.0";
  rx.StartReceive();
  ASSERT_TRUE(rx.InProgress());
  // The peer may call only after the component has reported that it waits, so this wait has to
  // come before peer.Call().
  ASSERT_TRUE(platform::PumpMessagesUntil([&] { return t.lastProgress == fpWaiting; }, 15000))
      << "receive mode never waited for a call: " << t.lastProgress;
  // Taken after the session is up, so the query made before the start is already included and only
  // a new one would raise the count.
  const int queries = classQueries();
  EXPECT_EQ(rx.SupportedFaxClasses(), TFaxClassSet{fcClass1});
  EXPECT_EQ(classQueries(), queries) << "a running session answers from the cache";
  peer.Call();
  const auto lasts = [&] { return std::count(t.events.begin(), t.events.end(), "Last"); };
  // Waiting for the finish alone could stop too early, since the last two reports may be served
  // after it. The test therefore needs all three before it compares the lists.
  ASSERT_TRUE(platform::PumpMessagesUntil([&] { return t.finished && lasts() == 2; }, kCallBoundMs))
      << ::testing::PrintToString(t.events);
  ASSERT_TRUE(peer.WaitForResult(Millis(20000)));

  // The machine posts the finish and then sends its two last reports (the
  // window serves whichever it meets first), so the finish is compared apart.
  std::vector<std::string> beforeEnd = t.events;
  // Removes only a finish with code 0. One with another code stays in the list and makes the
  // comparison fail.
  beforeEnd.erase(std::remove(beforeEnd.begin(), beforeEnd.end(), "Finish0"), beforeEnd.end());
  EXPECT_EQ(beforeEnd, (std::vector<std::string>{"First", "Accept", "Name", "Log4", "Log5", "Last", "Last"}));
  EXPECT_GT(std::find(t.events.begin(), t.events.end(), "Finish0"),
            std::find(t.events.begin(), t.events.end(), "Log5"));
  EXPECT_TRUE(std::find(t.progress.begin(), t.progress.end(), fpGetPage) != t.progress.end())
      << "page reports between the start and the end";
  EXPECT_EQ(t.finishCode, 0);
  EXPECT_EQ(rx.FaxError(), 0);
  EXPECT_FALSE(rx.InProgress());
  // The class 1 ID as the far end sent it: 20 characters, right-aligned.
  EXPECT_EQ(TrimText(remoteAtAccept), kFarIdent) << "class 1 asks after the training, with the remote ID known";
  EXPECT_LE(remoteAtAccept.size(), 20u);
  EXPECT_EQ(nameAsked, "") << "no file was named before";
  EXPECT_EQ(fileAtStart, inbox() + "/CALL1.OVX");
  EXPECT_EQ(remoteAtStart, remoteAtAccept);
  EXPECT_EQ(fileAfterOk, "") << "the finished document cleared the name";
  EXPECT_EQ(rx.SessionBPS(), 14400);
  EXPECT_TRUE(peer.Result().ok()) << peer.Result().completionText;
  // Both helpers return a text describing the difference, so an empty text means that the pages
  // match and the file is well formed.
  EXPECT_EQ(test::ComparePages(pages, test::ReadOvxPages(inbox() + "/CALL1.OVX")), "");
  EXPECT_EQ(test::CheckReceivedPages(inbox() + "/CALL1.OVX"), "");

  const std::string his = test::ReadFile(history());
  // Built with the remote ID exactly as the start event saw it, padding included, and not with the
  // trimmed constant.
  const std::string start = "Receive " + inbox() + "/CALL1.OVX from " + remoteAtStart + " started at ";
  EXPECT_TRUE(StartsWith(his, start)) << his;
  const size_t ok = his.find("\r\nReceive finished OK at ");
  ASSERT_NE(ok, std::string::npos) << his;
  // Taking the last four characters needs a text at least that long. The assertion above ensures
  // it, because the finish line has been found.
  EXPECT_EQ(his.substr(his.size() - 4), "\r\n\r\n") << "the entry ends with an empty line";
}

// Sends three one-page files in a single call. The join is inspected right after the start, while
// it exists; the pages, the history and the removal of the join are checked after the finish.
TEST_F(FaxComponentSession, ThreeFilesGoOutAsOneJoinedFaxToTheSpandspReceiver) {
  const std::vector<FaxPage> pages{test::PatternPage(1, 100, true), test::PatternPage(2, 120, true),
                                   test::PatternPage(3, 90, true)};
  const std::vector<std::string> files{WritePageFile(tmp_ / "A.OVX", pages[0]),
                                       WritePageFile(tmp_ / "B.OVX", pages[1]),
                                       WritePageFile(tmp_ / "C.OVX", pages[2])};
  test::T31PeerOptions o;
  o.receiveFile = tmp_ / "rx.tif";
  o.ident = kFarIdent;
  // Caps the simulation speed: a default of 5 would become 2, a default of 1 stays 1.
  o.speed = std::min(test::DefaultFaxSpeed(), 2.0);  // the sender's pauses are wall time
  test::T31Peer peer(o);
  peer.Start();
  UsePort(peer.SlavePath());

  TFxSendFax tx(&module_);
  ASSERT_EQ(tx.ComPort(), &port_);
  log_.SetFaxHistoryName(history());
  tx.SetStationID(kOurIdent);
  tx.SetFaxClass(fcClass1);
  tx.SetDesiredBPS(14400);
  tx.SetFaxFileList(files);
  tx.SetPhoneNumber("5551234");

  bool finished = false;
  int32_t finishCode = 1, totalPages = 0, lastPage = 0;
  std::vector<int32_t> logs;
  // Keeps the highest values seen over all reports, so a counter that is reset towards the end
  // cannot hide that page 3 of 3 was reached.
  tx.SetOnFaxStatus([&](TFxCustomAbstractFax*, bool, bool) {
    totalPages = std::max(totalPages, tx.TotalPages());
    lastPage = std::max(lastPage, tx.CurrentPage());
  });
  tx.SetOnFaxLog([&](TFxCustomAbstractFax*, TFaxLogCode code) { logs.push_back(code); });
  tx.SetOnFaxFinish([&](TFxCustomAbstractFax*, int32_t code) {
    finished = true;
    finishCode = code;
  });

  tx.StartTransmit();
  // Read before any message is pumped, so StartTransmit itself must have made the join. The copy
  // is needed later, when the component has already cleared its own name.
  const std::string joined = tx.JoinedFile();
  ASSERT_FALSE(joined.empty());
  TOvxFileHeader header{};
  ASSERT_EQ(ReadOvxFileHeader(joined, header), 0);
  const uint16_t joinedPages = header.PageCount;
  EXPECT_EQ(joinedPages, 3);
  struct stat st {};
  ASSERT_EQ(::stat(PathOfName(joined).c_str(), &st), 0);
  // Masking with 0777 drops the file type bits. What remains must be 0700: full access for the
  // owner and none for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the join lives in a private folder";
  tx.StartTransmit();  // busy: nothing happens
  EXPECT_EQ(tx.JoinedFile(), joined);

  ASSERT_TRUE(platform::PumpMessagesUntil([&] { return finished; }, kCallBoundMs));
  ASSERT_TRUE(peer.WaitForResult(Millis(20000)));
  EXPECT_EQ(finishCode, 0);
  EXPECT_TRUE(peer.Result().ok()) << peer.Result().completionText;
  EXPECT_EQ(peer.Result().pagesRx, 3);
  EXPECT_EQ(TrimText(peer.Result().remoteIdent), kOurIdent);
  EXPECT_EQ(totalPages, 3);
  EXPECT_EQ(lastPage, 3);
  EXPECT_EQ(logs, (std::vector<int32_t>{lfaxTransmitStart, lfaxTransmitOk}));

  std::vector<FaxPage> expected = pages;  // below the rows of the empty header line
  // Every sent page gets kHeaderBlankRows rows of zero bytes on top. A row of 216 bytes holds 216
  // * 8 = 1728 dots, the width of these pages.
  for (FaxPage& p : expected) p.rows.insert(p.rows.begin(), kHeaderBlankRows, std::string(216, '\0'));
  EXPECT_EQ(test::ComparePages(expected, test::ReadFaxTiff(tmp_ / "rx.tif")), "");

  EXPECT_TRUE(tx.JoinedFile().empty());
  EXPECT_NE(access(joined.c_str(), F_OK), 0) << "the joined file is deleted at the finish";
  EXPECT_NE(access(PathOfName(joined).c_str(), F_OK), 0);

  const std::string his = test::ReadFile(history());
  EXPECT_TRUE(StartsWith(his, "Transmit " + files[0] + " to 5551234 started at ")) << his;
  // The entry of the first file has to open the history. That of the third is searched with a line
  // end in front, so it must start a line of its own.
  EXPECT_NE(his.find("\r\nTransmit " + files[2] + " to 5551234 started at "), std::string::npos) << his;
  EXPECT_NE(his.find("\r\nTransmit to " + tx.RemoteID() + " finished OK at "), std::string::npos) << his;
  EXPECT_EQ(TrimText(tx.RemoteID()), kFarIdent);
}

// A fax that fails, with ExitOnError off as the send component starts: the
// machine asks for a next fax, finds none and ends. The failed fax is one
// failure event, one error, one history entry and one hang-up.
TEST_F(FaxComponentSession, AFailedSendIsOneFailureEventAndOneHistoryEntry) {
  test::ScriptedModem modem;
  // The dial pattern is registered before the general one, whose text would cover dial commands as
  // well.
  modem.On("ATD*", {"NO DIALTONE"});
  modem.On("AT*", {"OK"});
  modem.Start();
  UsePort(modem.SlavePath());

  TFxSendFax tx(&module_);
  log_.SetFaxHistoryName(history());
  tx.SetStationID(kOurIdent);
  tx.SetFaxClass(fcClass1);
  tx.SetFaxFileList({WritePageFile(tmp_ / "A.OVX", test::PatternPage(1, 20, true))});
  tx.SetPhoneNumber("5551234");
  // The scenario depends on this default. With ExitOnError on, the machine would not go on to ask
  // for a next fax, and a repeated failure report could not show up.
  ASSERT_FALSE(tx.ExitOnError());
  std::vector<int32_t> logs, errors;
  bool finished = false;
  int32_t finishCode = 1;
  tx.SetOnFaxLog([&](TFxCustomAbstractFax*, TFaxLogCode code) { logs.push_back(code); });
  tx.SetOnFaxError([&](TFxCustomAbstractFax*, int32_t code) { errors.push_back(code); });
  tx.SetOnFaxFinish([&](TFxCustomAbstractFax*, int32_t code) {
    finished = true;
    finishCode = code;
  });
  tx.StartTransmit();
  ASSERT_TRUE(platform::PumpMessagesUntil([&] { return finished; }, 30000));
  // The condition is never true, so this pumps for the full 500 ms. A second log or error event
  // arriving late would land in the vectors before they are compared.
  platform::PumpMessagesUntil([] { return false; }, 500);  // anything posted after the finish
  EXPECT_EQ(finishCode, ecFaxNoDialTone);
  EXPECT_EQ(logs, (std::vector<int32_t>{lfaxTransmitStart, lfaxTransmitFail}));
  EXPECT_EQ(errors, std::vector<int32_t>{ecFaxNoDialTone});
  const std::string his = test::ReadFile(history());
  EXPECT_EQ(Count(his, "Transmit failed at "), 1) << his;
  const auto commands = modem.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "ATH0"), 1);
}

}  // namespace
}  // namespace ov::faxengine
