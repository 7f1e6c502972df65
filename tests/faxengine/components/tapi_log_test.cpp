// The TAPI history log: the golden line of every log code, and how the log
// treats its file (appended, made when missing, nothing without a name,
// errors raised as I/O exceptions), and its link with a device.
#include "faxengine/components/tapi_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "faxengine/base/fx_errors.h"
#include "faxengine/components/tapi_device.h"
#include "platform/format.h"
#include "tests/support/locales.h"
#include "tests/support/temp_dir.h"

namespace ov::faxengine {
namespace {

TEST(TapiHistoryText, GoldenLineOfEveryCode) {
  // The time is passed in as finished text, so the expected lines depend neither on the clock nor
  // on the locale.
  const std::string when = "3/15/2026 9:05:07 AM";
  // The finish line ends with an extra empty line, which separates one call from the next in the
  // file; ltapiNone gives no text at all.
  const struct {
    TTapiLogCode code;
    std::string line;
  } cases[] = {
      {ltapiNone, ""},
      {ltapiCallStart, when + " : call started\r\n"},
      {ltapiCallFinish, when + " : call finished\r\n\r\n"},
      {ltapiDial, when + " : " + "  dialing 5551234\r\n"},
      {ltapiAccept, when + " :   accepting\r\n"},
      {ltapiAnswer, when + " :   answering\r\n"},
      {ltapiConnect, when + " :   connected\r\n"},
      {ltapiCancel, when + " :   cancelled\r\n"},
      {ltapiDrop, when + " :   dropped\r\n"},
      {ltapiBusy, when + " :   busy\r\n"},
      {ltapiDialFail, when + " :   dial failed\r\n"},
      {ltapiReceivedDigit, when + " :   received digit\r\n"},
  };
  // The number is passed with every code, but only the ltapiDial line may show it.
  for (const auto& c : cases) EXPECT_EQ(TapiHistoryText(c.code, when, "5551234"), c.line) << c.code;
}

class TapiHistoryFile : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    log_.SetClock([this] { return when_; });
  }
  // Declared before `log_`, so it is initialised earlier and destroyed later than the log whose
  // clock reads it.
  const platform::TDateTime when_ = platform::EncodeDateTime({2026, 3, 15, 9, 5, 7, 0});
  TFxTapiLog log_{nullptr};
};

TEST_F(TapiHistoryFile, LinesInTheShortDateAndLongTimeFormatAreAppendedToANewFile) {
  {
    test::ScopedLocale german(test::kGermanLocale);  // day first with dots, 24-hour time
    ASSERT_TRUE(german.ok());
    platform::LoadGlobalFormatSettings();
    const std::string name = tmp_ / "FXENGTAPI.HIS";
    log_.SetTapiHistoryName(name);
    // Four codes give three lines, since ltapiNone adds nothing. The first call makes the file and
    // the later ones append to it.
    for (TTapiLogCode code : {ltapiCallStart, ltapiNone, ltapiDrop, ltapiCallFinish}) log_.AddHistoryEntry(code);
    EXPECT_EQ(test::ReadFile(name),
              "15.03.2026 09:05:07 : call started\r\n"
              "15.03.2026 09:05:07 :   dropped\r\n"
              "15.03.2026 09:05:07 : call finished\r\n\r\n");
  }
  // The format settings are global and were loaded under the German locale, so they are loaded
  // again after the block; later tests would otherwise get German dates.
  platform::LoadGlobalFormatSettings();
}

TEST_F(TapiHistoryFile, TheDefaultNameIsUsedAsGivenAndAnEmptyNameWritesNothing) {
  EXPECT_EQ(log_.TapiHistoryName(), "FXENGTAPI.HIS");
  // The default name is relative, so the test moves into the temporary directory. Nothing between
  // the two changes of directory may return early, which is why results are stored there and
  // checked only after the way back.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(tmp_.path().c_str()), 0);
  log_.SetTapiHistoryName("");
  log_.AddHistoryEntry(ltapiCallStart);
  const bool madeWithoutName = access("FXENGTAPI.HIS", F_OK) == 0;
  log_.SetTapiHistoryName(kDefaultTapiHistoryName);
  log_.AddHistoryEntry(ltapiBusy);
  const std::string written = test::ReadFile(tmp_ / "FXENGTAPI.HIS");
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_FALSE(madeWithoutName);
  // Only the tail of the line is compared, because the date in front of it follows the current
  // format settings.
  EXPECT_NE(written.find(" :   busy\r\n"), std::string::npos) << written;
}

TEST_F(TapiHistoryFile, AFileThatCannotBeWrittenRaisesAnInputOutputError) {
  // The first name is an existing directory, the second lies in a directory that does not exist: a
  // missing file is made, a missing directory is not.
  const struct {
    std::string name;
    int32_t error;
  } cases[] = {{tmp_.path(), EISDIR}, {tmp_ / "missing/FXENGTAPI.HIS", ENOENT}};
  for (const auto& c : cases) {
    log_.SetTapiHistoryName(c.name);
    try {
      log_.AddHistoryEntry(ltapiCallStart);
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const EInOutError& e) {
      EXPECT_EQ(e.ErrorCode(), c.error) << c.name;
    }
  }
}

TEST(TapiLogLink, TheLinkGoesWithEitherSide) {
  TFxComponentOwner owner;
  auto log = std::make_unique<TFxTapiLog>(&owner);
  {
    TFxTapiDevice device(&owner);
    EXPECT_EQ(device.TapiLog(), log.get());
  }
  EXPECT_EQ(log->TapiDevice(), nullptr) << "the device went";
  // A second device can take the same log, which shows that the first one left it free to be
  // linked again.
  TFxTapiDevice device(&owner);
  ASSERT_EQ(device.TapiLog(), log.get());
  log.reset();
  EXPECT_EQ(device.TapiLog(), nullptr) << "the log went";
}

}  // namespace
}  // namespace ov::faxengine
