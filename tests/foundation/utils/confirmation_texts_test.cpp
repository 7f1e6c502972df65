/*
 * Checks the text reports appended for sent and received faxes, line by line. An update record
 * goes in, and the builder adds two blank lines, a version line, a title that depends on the
 * result, a rule and the labelled fields. Dates and times follow the global format settings, so
 * the fixture fixes an English locale first.
 */
#include "foundation/utils/confirmation_texts.h"

#include <gtest/gtest.h>

#include "foundation/texts/result_texts.h"
#include "foundation/utils/device_facts.h"
#include "platform/format.h"
#include "platform/paths.h"
#include "tests/support/locales.h"

namespace ov::foundation {
namespace {

using platform::EncodeDate;
using platform::EncodeTime;

class ConfirmationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    locale_ = std::make_unique<test::ScopedLocale>(test::kEnglishLocale);
    ASSERT_TRUE(locale_->ok());
    // The settings are loaded from the current locale, so this has to follow the switch.
    platform::LoadGlobalFormatSettings();
  }
  void TearDown() override {
    // The old locale comes back before the settings are loaded again; in the other order the
    // English formats would leak into later tests.
    locale_.reset();
    platform::LoadGlobalFormatSettings();
  }
  std::unique_ptr<test::ScopedLocale> locale_;
};

TEST_F(ConfirmationTest, SentFaxErrorReport) {
  TSFaxUpdateRecord fax;
  fax.Result = -6057;
  fax.Date = EncodeDate(2024, 3, 7);
  fax.Time = EncodeTime(14, 5, 9, 0);
  fax.Pages = 3;
  // A duration is held as a time of day: 1 minute 35 seconds prints as 00:01:35.
  fax.Duration = EncodeTime(0, 1, 35, 0);
  fax.SentTo = "Jane Doe";
  fax.FaxNumber = "555 0100";
  StringList lines = {"kept"};
  BuildSentConfirmation(lines, fax);
  // One line from the caller, two blanks, the version line and nine report lines.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "kept");  // appended, the caller's lines stay
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "");
  const std::string version = GetFileVersionText(platform::ExecutablePath());
  // Makes sure a real version was found, or the next check could pass on the failure text.
  EXPECT_NE(version, "Value Not Available");
  EXPECT_EQ(lines[3], "Orvane Fax Server Version " + version);
  const StringList rest(lines.begin() + 4, lines.end());
  EXPECT_EQ(rest, (StringList{
                      "SENT FAX ERROR REPORT",
                      "-------------------------------------------",
                      "Status      : " + FaxResultText(-6057, false),
                      "Date        : Thursday, March 7, 2024",
                      "Time        : 02:05:09 PM",
                      "Pages       : 3",
                      "Duration    : 00:01:35",
                      "Sent To     : Jane Doe",
                      "Fax Number  : 555 0100",
                  }));
  EXPECT_EQ(rest[1].size(), 43u);
}

TEST_F(ConfirmationTest, ReceivedFaxConfirmation) {
  TRFaxUpdateRecord fax;
  fax.Result = 0;
  fax.Date = EncodeDate(2024, 12, 31);
  fax.Time = EncodeTime(9, 0, 0, 0);
  fax.Pages = 1;
  fax.Duration = EncodeTime(1, 2, 3, 0);
  StringList lines;
  BuildReceivedConfirmation(lines, fax);
  // Two fewer than above: there is no caller's line and no "Sent To" field.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0] + lines[1], "");
  EXPECT_EQ(lines[3], "RECEIVED FAX CONFIRMATION");
  EXPECT_EQ(lines[5], "Status      : OK");
  EXPECT_EQ(lines[6], "Date        : Tuesday, December 31, 2024");
  EXPECT_EQ(lines[9], "Duration    : 01:02:03");
  EXPECT_EQ(lines[10], "Fax Number  : ");  // a sender without station ID

  // The received wording of this code is expected, so the builder must ask for the text as a
  // received fax.
  fax.Result = -8068;
  // The builder appends, so without this the old report would still fill the indexes checked
  // below.
  lines.clear();
  BuildReceivedConfirmation(lines, fax);
  EXPECT_EQ(lines[3], "RECEIVED FAX ERROR REPORT");
  EXPECT_EQ(lines[5], "Status      : No fax frames detected (possibly a voice call ?)");
}

}  // namespace
}  // namespace ov::foundation
