// The fax history log: the golden entries of one sent and one received fax,
// and how the log treats its file (appended, made when missing, nothing
// without a name, errors raised as I/O exceptions).
#include "faxengine/components/fax_history_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "faxengine/components/fax_components.h"
#include "faxengine/base/fx_errors.h"
#include "platform/format.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

// Tests the history log at two levels: FaxHistoryText, which turns facts, a code and a ready time
// text into an entry, and TFxFaxLog, which takes the facts from its linked fax component and
// appends the entry to a file. The golden texts use kWhen as it stands, so no clock or locale
// setting can change them. The file tests either fix the log's clock or compare only the start of
// the entry. The last test destroys first the component, then the log, under one owner to check
// that neither side keeps a pointer to the other.
const std::string kWhen = "12/24/2026 5:30:00 PM";

TFaxHistoryFacts SentFax() {
  TFaxHistoryFacts f;
  f.sending = true;
  // A send's start entry has one line per name in this list, while a receive is named by the
  // single faxFile.
  f.faxFiles = {"/data/out/JOB1.OVX", "/data/out/JOB2.OVX"};
  // The number and the remote ID differ on purpose: the start entry must name the number, the OK
  // entry the ID.
  f.phoneNumber = "5551234";
  f.remoteID = "+49 30 1234567";
  // A code other than 0 shows up as " 50" at the end of both closing send entries, but not in the
  // start entry.
  f.hangupCode = 50;
  f.faxError = ecFaxBusy;
  return f;
}

TFaxHistoryFacts ReceivedFax() {
  TFaxHistoryFacts f;
  f.faxFile = "/data/in/FAX0001.OVX";
  f.remoteID = "+1 555 0100";
  f.hangupCode = 0;
  // Only the fail entry quotes this error. The OK and skip entries built from the same facts must
  // leave it out.
  f.faxError = ecCancelRequested;
  return f;
}

TEST(FaxHistoryText, GoldenEntriesOfASentAndAReceivedFax) {
  struct Case {
    const char* what;
    TFaxHistoryFacts facts;
    TFaxLogCode code;
    std::string text;
  };
  // Entries that close a call end in an empty line, which separates calls in the file; start
  // entries end in a single line break. A code that doesn't fit the direction in the facts gives
  // an empty text.
  const Case cases[] = {
      {"a send of two files starts: one line per file", SentFax(), lfaxTransmitStart,
       "Transmit /data/out/JOB1.OVX to 5551234 started at " + kWhen + "\r\n" +
           "Transmit /data/out/JOB2.OVX to 5551234 started at " + kWhen + "\r\n"},
      {"the send ends well", SentFax(), lfaxTransmitOk,
       "Transmit to +49 30 1234567 finished OK at " + kWhen + " 50\r\n\r\n"},
      {"the send fails", SentFax(), lfaxTransmitFail,
       "Transmit failed at " + kWhen + "\r\n  (Called fax number was busy) 50\r\n\r\n"},
      {"a receive opens its file", ReceivedFax(), lfaxReceiveStart,
       "Receive /data/in/FAX0001.OVX from +1 555 0100 started at " + kWhen + "\r\n"},
      {"the receive ends well", ReceivedFax(), lfaxReceiveOk, "Receive finished OK at " + kWhen + "\r\n\r\n"},
      {"the call is refused", ReceivedFax(), lfaxReceiveSkip, "Receive skipped at " + kWhen + "\r\n\r\n"},
      {"the receive fails", ReceivedFax(), lfaxReceiveFail,
       "Receive failed at " + kWhen + "\r\n  (Cancel requested)\r\n\r\n"},
      {"no code", SentFax(), lfaxNone, ""},
      {"a user cancel", ReceivedFax(), lfaxUserCancel, ""},
      {"a receive code for a send", SentFax(), lfaxReceiveOk, ""},
      {"a send code for a receive", ReceivedFax(), lfaxTransmitStart, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FaxHistoryText(c.facts, c.code, kWhen), c.text) << c.what;
}

class FaxHistoryFile : public test::TempEnvTest {
 protected:
  // The entry time and its text as the log writes it.
  const platform::TDateTime when_ = platform::EncodeDateTime({2026, 3, 15, 9, 5, 7, 0});
  // Built from when_, which must therefore stay declared before it, since members are initialised
  // in the order of their declaration.
  const std::string whenText_ = platform::FormatDateTime("c", when_, platform::GlobalFormatSettings());
};

TEST_F(FaxHistoryFile, EntriesOfTheLinkedComponentsAreAppendedToTheFile) {
  test::TempDir dir;
  const std::string name = dir / "FXENGFAX.HIS";
  // Declared first so that it is destroyed last, after the log and the component that joined it.
  TFxComponentOwner owner;
  TFxFaxLog sendLog(&owner);
  TFxSendFax send(&owner);
  ASSERT_EQ(send.FaxLog(), &sendLog) << "the send component links the owner's log";
  sendLog.SetFaxHistoryName(name);
  sendLog.SetClock([this] { return when_; });
  send.SetFaxFileList({"A.OVX", "B.OVX"});
  send.SetPhoneNumber("0301234");

  // Without an owner there is nothing to pair these two, so the link is made by hand with
  // SetFaxLog.
  TFxReceiveFax receive(nullptr);
  TFxFaxLog receiveLog(nullptr);
  receive.SetFaxLog(&receiveLog);
  receiveLog.SetFaxHistoryName(name);
  receiveLog.SetClock([this] { return when_; });

  sendLog.UpdateLog(lfaxTransmitStart);
  // Both logs name the same file. The send lines must still be there afterwards, which shows that
  // the second log appends and doesn't start the file anew.
  receiveLog.UpdateLog(lfaxReceiveSkip);
  receiveLog.UpdateLog(lfaxTransmitOk);  // not a receive code: nothing
  EXPECT_EQ(test::ReadFile(name), "Transmit A.OVX to 0301234 started at " + whenText_ + "\r\n" +
                                      "Transmit B.OVX to 0301234 started at " + whenText_ + "\r\n" +
                                      "Receive skipped at " + whenText_ + "\r\n\r\n");
}

TEST_F(FaxHistoryFile, TheDefaultNameIsUsedAndAnEmptyNameWritesNothing) {
  TFxSendFax send(nullptr);
  TFxFaxLog log(nullptr);
  EXPECT_EQ(log.FaxHistoryName(), "FXENGFAX.HIS");
  send.SetFaxLog(&log);
  EXPECT_EQ(log.Fax(), &send);

  // The default name is relative, so the test moves into the temporary folder and keeps the old
  // folder to return to.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  log.SetFaxHistoryName("");
  log.UpdateLog(lfaxTransmitFail);
  // The results are only stored here and checked after the return to the old folder, so no failed
  // check can leave later tests in the temporary one.
  const bool madeWithoutName = access("FXENGFAX.HIS", F_OK) == 0;
  log.SetFaxHistoryName(kDefaultFaxHistoryName);
  log.UpdateLog(lfaxTransmitFail);
  const std::string written = test::ReadFile(tmp_ / "FXENGFAX.HIS");
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_FALSE(madeWithoutName);
  // No clock was set on this log, so the time is unknown and only the start of the entry is
  // compared: rfind from position 0 matches nowhere else.
  EXPECT_EQ(written.rfind("Transmit failed at ", 0), 0u) << written;
}

TEST_F(FaxHistoryFile, AFileThatCannotBeWrittenRaisesAnInputOutputError) {
  TFxReceiveFax receive(nullptr);
  TFxFaxLog log(nullptr);
  receive.SetFaxLog(&log);
  struct Case {
    std::string name;
    int32_t error;
  };
  // A folder opened for writing gives EISDIR, and a file below a folder that doesn't exist gives
  // ENOENT, so the log makes a missing file but not a missing folder.
  const Case cases[] = {{tmp_.path(), EISDIR}, {tmp_ / "missing/FXENGFAX.HIS", ENOENT}};
  for (const Case& c : cases) {
    log.SetFaxHistoryName(c.name);
    try {
      log.UpdateLog(lfaxReceiveOk);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.ErrorCode(), c.error) << c.name;
    }
  }
}

TEST(FaxHistoryLink, TheLinkGoesWithEitherSide) {
  TFxComponentOwner owner;
  // Held by pointer so that the log can be destroyed while the component and the owner live on.
  auto log = std::make_unique<TFxFaxLog>(&owner);
  {
    TFxReceiveFax receive(&owner);
    EXPECT_EQ(receive.FaxLog(), log.get());
    EXPECT_EQ(log->Fax(), &receive);
  }
  EXPECT_EQ(log->Fax(), nullptr) << "the component went";

  TFxReceiveFax receive(&owner);
  ASSERT_EQ(receive.FaxLog(), log.get());
  log.reset();
  EXPECT_EQ(receive.FaxLog(), nullptr) << "the log went";
  // The component lost its log above and is free again, so it takes the next log that joins its
  // owner without a call to SetFaxLog.
  TFxFaxLog later(&owner);
  EXPECT_EQ(receive.FaxLog(), &later) << "a log that joins the owner is linked";
  EXPECT_EQ(later.Fax(), &receive);
}

}  // namespace
}  // namespace ov::faxengine
