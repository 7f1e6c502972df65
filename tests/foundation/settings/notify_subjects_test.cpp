/*
 * Checks how the subject lines of fax notifications are built from a template and an update
 * record. The fixture fills one sent and one received record and fixes the locale, so dates and
 * times have known text. Each test then decides what the notification section of the registry
 * holds: nothing, a foreign value or custom templates. A successful result uses the stored or
 * default template, a failed one a fixed text.
 */
#include "foundation/settings/notify_subjects.h"

#include <gtest/gtest.h>

#include "foundation/utils/device_facts.h"
#include "platform/format.h"
#include "platform/registry.h"
#include "tests/support/locales.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

using platform::EncodeDate;
using platform::EncodeTime;

const std::string kSection = std::string(RegistryRoot) + "\\Network Client Notifications";

class NotifySubjectsTest : public test::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    locale_ = std::make_unique<test::ScopedLocale>(test::kGermanLocale);
    ASSERT_TRUE(locale_->ok());
    // The format settings are read after the locale switch, so 7 March 2024 comes out as
    // 07.03.2024. Loaded earlier, they would keep the formats of the previous locale.
    platform::LoadGlobalFormatSettings();
    sent_.Result = 0;
    sent_.Date = EncodeDate(2024, 3, 7);
    sent_.Time = EncodeTime(14, 5, 9, 0);
    sent_.SubmitterComputer = "PC7";
    sent_.SentTo = "Jane";
    sent_.FaxNumber = "555 0100";
    sent_.Modem = 2;
    received_.Date = sent_.Date;
    received_.Time = sent_.Time;
    received_.From = "+1 555 0199";
    received_.Modem = 2;
    // Both records carry modem 2, and this value is what $Y and the failed incoming subject show
    // for it.
    SetValue(std::string(RegistryRoot) + "\\Modems\\Modem 2", "Station ID", "OFFICE FAX");
  }
  void TearDown() override {
    // The locale goes back first and the settings are loaded again after it; otherwise German
    // formats would leak into later tests of the same process.
    locale_.reset();
    platform::LoadGlobalFormatSettings();
    TempEnvTest::TearDown();
  }
  static void SetValue(const std::string& key, const char* name, const char* value) {
    platform::Registry reg;
    // A failed ASSERT leaves only this helper, not the calling test, which would then run on
    // without the value.
    ASSERT_TRUE(reg.OpenKey(key, true));
    reg.WriteString(name, value);
    reg.CloseKey();
  }
  static std::string Stored(const char* name) {
    platform::Registry reg;
    if (!reg.OpenKeyReadOnly(kSection) || !reg.ValueExists(name)) return "<missing>";
    return reg.ReadString(name);
  }

  std::unique_ptr<test::ScopedLocale> locale_;
  TSFaxUpdateRecord sent_;
  TRFaxUpdateRecord received_;
};

TEST_F(NotifySubjectsTest, DefaultsWithoutTheSectionWriteNothing) {
  EXPECT_EQ(SentNotifySubject(sent_), "Sent Fax Notification Fax Sent to: Jane at 555 0100");
  EXPECT_EQ(ReceivedNotifySubject(received_), "Received Fax Notification Fax Received From: +1 555 0199");
  platform::Registry reg;
  // Reading the defaults must not create the section, since its presence alone decides whether
  // templates are written back.
  EXPECT_FALSE(reg.KeyExists(kSection));
}

TEST_F(NotifySubjectsTest, MissingTemplatesAreWrittenBackWhenTheSectionExists) {
  // An unrelated value is enough to make the section exist. Both missing templates are then stored
  // with their placeholders unfilled.
  SetValue(kSection, "Other", "x");
  EXPECT_EQ(ReadSentNotifySubject(), "Sent Fax Notification Fax Sent to: $R at $F");
  EXPECT_EQ(ReadReceivedNotifySubject(), "Received Fax Notification Fax Received From: $F");
  EXPECT_EQ(Stored("Notify Subject"), "Sent Fax Notification Fax Sent to: $R at $F");
  EXPECT_EQ(Stored("Notify Subject (Incoming)"), "Received Fax Notification Fax Received From: $F");
}

TEST_F(NotifySubjectsTest, PlaceholdersAreFilledWithoutRegardToCase) {
  // Letters mean different things per direction: $F is the dialed number in a sent subject and the
  // caller in a received one. $R is filled only for sent faxes, and $E for neither, so those stay
  // as typed.
  SetValue(kSection, "Notify Subject", "$D/$d $T $C $R $F $Y $E");
  SetValue(kSection, "Notify Subject (Incoming)", "$d $T $c $R $f $y");
  EXPECT_EQ(SentNotifySubject(sent_), "07.03.2024/07.03.2024 14:05:09 PC7 Jane 555 0100 OFFICE FAX $E");
  EXPECT_EQ(ReceivedNotifySubject(received_),
            "07.03.2024 14:05:09 " + GetWorkstationName() + " $R +1 555 0199 OFFICE FAX");
}

TEST_F(NotifySubjectsTest, FailedFaxesUseTheFixedTemplates) {
  SetValue(kSection, "Notify Subject", "custom $F");
  sent_.Result = -6057;
  received_.Result = -8068;
  // The custom template stored above must not show up here: a nonzero result bypasses it.
  EXPECT_EQ(SentNotifySubject(sent_), "Failed Outgoing Fax Notification to: Jane at 555 0100");
  EXPECT_EQ(ReceivedNotifySubject(received_), "Failed Incoming Fax Notification to: OFFICE FAX from +1 555 0199");
}

TEST_F(NotifySubjectsTest, ValuesCannotBreakTheSubjectLine) {
  // A line break inside a value would end the subject and begin a new mail header. Both characters
  // are dropped without a space, hence "JaneBcc:".
  sent_.SentTo = "Jane\r\nBcc: victim@example.org";
  sent_.FaxNumber = "$Y";  // inserted text is not filled again
  EXPECT_EQ(SentNotifySubject(sent_), "Sent Fax Notification Fax Sent to: JaneBcc: victim@example.org at $Y");
}

}  // namespace
}  // namespace ov::foundation
