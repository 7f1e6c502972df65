/*
 * Pins the lookups that tie one stored fax class setting, a small integer, to its display names,
 * the engine's TFaxClass, a modem's class reply and the registry. A second index, into a table of
 * 14 baud rates, gets the same treatment, and the class also decides how a hangup code turns into
 * a fax result. The lookups are checked as tables of input and expected output, with inputs
 * outside each table included, because the fallbacks differ from one function to the next. The
 * last test writes settings for three modems and reads them back from the registry.
 */
#include "foundation/texts/fax_class_codes.h"

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace ov::foundation {
namespace {

TEST(FaxClassCodes, SettingsTextsAndEngineClasses) {
  struct Case {
    int setting;
    const char* name;          // FaxClassName
    // The two texts part ways outside 0 to 5: for 7 and -1 FaxClassName is empty while this one
    // falls back to "Class 1", and setting 6 reads "Detect" in one and "Class 1" in the other.
    const char* reportText;    // FaxClassSettingText
    // Setting 2 is named "Class 1" but maps to fcDetect, so the engine class can't be worked out
    // from the name.
    TFaxClass engine;          // FxFaxClassOf
  } cases[] = {
      {0, "Detect", "Detect", fcDetect},       {1, "Class 1", "Class 1", fcClass1},
      {2, "Class 1", "Class 1", fcDetect},     {3, "Class 2", "Class 2", fcClass2},
      {4, "Class 2.0", "Class 2.0", fcClass2_0}, {5, "Class 2.1", "Class 2.1", fcClass2_1},
      {6, "Detect", "Class 1", fcDetect},      {7, "", "Class 1", fcDetect},
      {-1, "", "Class 1", fcDetect},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FaxClassName(c.setting), c.name) << c.setting;
    EXPECT_EQ(FaxClassSettingText(c.setting), c.reportText) << c.setting;
    EXPECT_EQ(FxFaxClassOf(c.setting), c.engine) << c.setting;
  }

  // Names match whatever their letter case ("class 2" gives setting 3), and a text that matches
  // nothing, such as "anything", becomes Class 1 rather than Detect.
  struct NameCase {
    const char* text;
    TFaxClass engine;
    int setting;
  } names[] = {
      {"Detect", fcDetect, 0},     {"UNKNOWN", fcDetect, 0},   {"class 2", fcClass2, 3},
      {"Class 2.0", fcClass2_0, 4}, {"Class 2.1", fcClass2_1, 5}, {"Class 1", fcClass1, 1},
      {"Class 1.0", fcClass1, 1},   {"anything", fcClass1, 1},
  };
  for (const auto& c : names) {
    EXPECT_EQ(FxFaxClassOfName(c.text), c.engine) << c.text;
    EXPECT_EQ(FaxClassSettingOfName(c.text), c.setting) << c.text;
  }
}

TEST(FaxClassCodes, BaudTable) {
  // Rates fall by 2400 a step, so index i stands for 33600 - 2400 * i: index 8 is 14400 and index
  // 13 is 2400.
  const int rates[] = {33600, 31200, 28800, 26400, 24000, 21600, 19200, 16800, 14400, 12000, 9600, 7200, 4800, 2400};
  for (int i = 0; i < 14; ++i) {
    EXPECT_EQ(BaudRateOfIndex(i), rates[i]);
    EXPECT_EQ(BaudRateText(i), std::to_string(rates[i]));
    EXPECT_EQ(BaudIndexOfText(std::to_string(rates[i])), i);
  }
  // An index outside 0 to 13 reads as 14400, the rate of index 8.
  EXPECT_EQ(BaudRateOfIndex(14), 14400);
  EXPECT_EQ(BaudRateOfIndex(-1), 14400);
  EXPECT_EQ(BaudRateText(99), "14400");
  EXPECT_EQ(BaudIndexOfText("14400"), 8);
  // The text lookup has another default: unknown or empty text gives index 10, which is 9600.
  EXPECT_EQ(BaudIndexOfText("57600"), 10);
  EXPECT_EQ(BaudIndexOfText(""), 10);
  // Looking up by number is coarser than by text: 33600 and 7200 both give index 8 here, while
  // their texts give 0 and 11.
  struct RateCase {
    int rate, index;
  } byRate[] = {{2400, 13}, {4800, 12}, {9600, 10}, {14400, 8}, {33600, 8}, {7200, 8}};
  for (const auto& c : byRate) EXPECT_EQ(BaudIndexOfRate(c.rate), c.index) << c.rate;
}

TEST(FaxClassCodes, ClassReplies) {
  struct Case {
    const char* reply;
    int setting;
  } cases[] = {
      {"0,1,1.0,2,2.0", 4}, {"0,1", 1},      {"1.0OK", 0},   {"2.1", 5},
      {"0,1,2,2.0,2.1", 5}, {"0,2", 3},      {"", 0},        {"OK", 0},
      {"0,1,1.0", 1},       {"ERROR", 0},
  };
  // The highest class in the reply wins, so "0,1,2,2.0,2.1" gives 5. A "1.0" does not count as
  // class 1 by itself: "1.0OK" gives 0, but "0,1,1.0" gives 1.
  for (const auto& c : cases) EXPECT_EQ(ParseFaxClassReply(c.reply), c.setting) << c.reply;
}

TEST(FaxClassCodes, ClassFlagsAndSmallNames) {
  EXPECT_EQ(FaxClassFlagsText(0), "");
  // Each flag is the bit at the enum's value. The fcDetect bit adds no text, which is why the
  // seven bits of 0x7F below yield six names.
  EXPECT_EQ(FaxClassFlagsText(1 << fcDetect), "");
  EXPECT_EQ(FaxClassFlagsText((1 << fcClass1) | (1 << fcClass2_0) | (1 << fcDetect)), "Class 1,Class 2.0");
  EXPECT_EQ(FaxClassFlagsText(0x7F), "Unknown,Class 1,Class 1.0,Class 2,Class 2.0,Class 2.1");
  EXPECT_EQ(AppendCommaText("", "a"), "a");
  EXPECT_EQ(AppendCommaText("a", "b"), "a,b");
  EXPECT_EQ(ModemUsageName(0), "muSending");
  EXPECT_EQ(ModemUsageName(1), "muReceiving");
  EXPECT_EQ(ModemUsageName(2), "muBoth");
  EXPECT_EQ(ModemUsageName(3), "");
  EXPECT_EQ(IFaxServiceName(dtFaxAge), "FaxAge");
  EXPECT_EQ(IFaxServiceName(dtSRFax), "SRFax");
  EXPECT_EQ(IFaxServiceName(dtNone), "");
}

TEST(FaxClassCodes, HangupCodesOfTheClass2Family) {
  struct Case {
    int code, result;
  } cases[] = {
      {20, -6058},  {70, -6058},  {22, -6062},  {72, -6062},  {164, -6062}, {177, -6062}, {183, -6062},
      {23, -6063},  {25, -6031},  {26, -6032},  {27, -8062},  {28, -6033},  {29, -6064},  {40, -6059},
      {90, -6059},  {43, -6065},  {48, -6066},  {50, -6067},  {51, -6068},  {52, -6034},  {53, -6035},
      {54, -6036},  {55, -6037},  {56, -6038},  {57, -6039},  {73, -6040},  {74, -6041},  {91, -6060},
      {92, -6042},  {94, -6042},  {93, -6061},  {165, -6006}, {167, -6069}, {176, -6057}, {184, -6057},
      {1, -6057},   {999, -6057},
  };
  // The three Class 2 variants share one table, and codes without an entry, such as 1 and 999, end
  // as -6057.
  for (TFaxClass cls : {fcClass2, fcClass2_0, fcClass2_1})
    for (const auto& c : cases) EXPECT_EQ(HangupCodeToResult(1, cls, c.code, 0), c.result) << c.code;

  // Code 11 is the one whose result is shown to depend on the first argument: 0, 1 and 2 each give
  // a different error.
  EXPECT_EQ(HangupCodeToResult(0, fcClass2, 11, 0), -8068);
  EXPECT_EQ(HangupCodeToResult(1, fcClass2, 11, 0), -8074);
  EXPECT_EQ(HangupCodeToResult(2, fcClass2, 11, 0), -8069);
  EXPECT_EQ(HangupCodeToResult(0, fcClass2_0, 0, 0), 0);
  EXPECT_EQ(HangupCodeToResult(0, fcClass2_0, 0, -6057), -6057);  // a mapped 0 keeps the current result
  // A mapped error replaces the current result, so -6005 gives way to -6058.
  EXPECT_EQ(HangupCodeToResult(0, fcClass2_0, 20, -6005), -6058);
  // For the other classes the code is not looked at; even 0, a success above, gives -8069.
  for (TFaxClass cls : {fcClass1, fcClass1_0, fcUnknown, fcDetect})
    for (int code : {0, 11, 20, 165}) EXPECT_EQ(HangupCodeToResult(0, cls, code, 0), -8069) << int(cls);
}

class SaveModemClassAndBaudTest : public test::TempEnvTest {};

TEST_F(SaveModemClassAndBaudTest, WritesTheThreeValuesAndEcmForFastClass21) {
  // The arguments are modem number, class setting, inbound baud index and outbound baud index.
  // Modems 5 and 6 differ only in the inbound index, 0 (33600) against 8 (14400), so that alone
  // explains why just modem 5 gets "Use ECM".
  SaveModemClassAndBaud(3, 4, 8, 10);
  SaveModemClassAndBaud(5, 5, 0, 8);
  SaveModemClassAndBaud(6, 5, 8, 8);
  platform::Registry reg;
  const std::string modems = std::string(RegistryRoot) + "\\Modems\\Modem ";
  ASSERT_TRUE(reg.OpenKeyReadOnly(modems + "3"));
  EXPECT_EQ(reg.ReadInteger("Fax Class"), 4);
  EXPECT_EQ(reg.ReadInteger("Baud Rate In"), 8);
  EXPECT_EQ(reg.ReadInteger("Baud Rate Out"), 10);
  // Checks for absence, since a stored false would be a different outcome from a value that was
  // not written.
  EXPECT_FALSE(reg.ValueExists("Use ECM"));
  ASSERT_TRUE(reg.OpenKeyReadOnly(modems + "5"));
  EXPECT_TRUE(reg.ReadBool("Use ECM"));
  ASSERT_TRUE(reg.OpenKeyReadOnly(modems + "6"));
  EXPECT_FALSE(reg.ValueExists("Use ECM"));
}

}  // namespace
}  // namespace ov::foundation
