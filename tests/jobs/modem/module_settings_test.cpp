/*
 * Checks how stored modem settings become the values of a send or receive session and then the
 * properties of the port and fax components. Two tables start from a default TModuleSettings,
 * change a few fields and compare the derived values. The last test goes through a temporary
 * registry, so it covers reading, the defaults and the dial and init strings together.
 */
#include "jobs/modem/module_settings.h"

#include <gtest/gtest.h>

#include "foundation/settings/settings_reader.h"
#include "platform/registry.h"
#include "tests/support/temp_dir.h"

namespace ov::jobs {
namespace {

using namespace faxengine;

TEST(ModuleSettings, SettingsToComponentValues) {
  struct Case {
    int32_t faxClass;
    int32_t baudIndex;
    TFaxClass engineClass;
    uint16_t bps;
    bool ecmWhenAsked;  // with "Use ECM" on
  } cases[] = {
      {0, 0, fcDetect, 33600, false},    {0, 10, fcDetect, 9600, false},
      {1, 0, fcClass1, 14400, false},    {1, 10, fcClass1, 9600, false},
      {2, 0, fcDetect, 14400, true},     {2, 10, fcDetect, 9600, true},
      {3, 0, fcClass2, 14400, true},     {3, 10, fcClass2, 9600, true},
      {4, 0, fcClass2_0, 14400, true},   {4, 10, fcClass2_0, 9600, true},
      {5, 0, fcClass2_1, 33600, true},   {5, 10, fcClass2_1, 9600, false},
      {6, 0, fcDetect, 33600, false},    {6, 10, fcDetect, 9600, false},
  };
  // Both ECM settings are run for each row. Class 1 at index 0 expects no ECM even when it is
  // asked for, class 2 at index 0 follows the setting, and class 5 at index 0 expects it even when
  // not asked.
  for (const Case& c : cases) {
    for (bool useEcm : {false, true}) {
      TModuleSettings s;
      s.FaxClass = c.faxClass;
      s.BaudRateOut = c.baudIndex;
      s.BaudRateIn = c.baudIndex;
      s.UseECM = useEcm;
      const std::string name = "class " + std::to_string(c.faxClass) + " index " + std::to_string(c.baudIndex) +
                               (useEcm ? " ECM asked" : "");
      // In and out speeds got the same index above, so the two directions must agree and one
      // expectation serves both.
      for (const TSessionValues& v : {SendValuesOf(s), ReceiveValuesOf(s)}) {
        EXPECT_EQ(v.FaxClass, c.engineClass) << name;
        EXPECT_EQ(v.DesiredBPS, c.bps) << name;
        // Class 5 follows the speed alone; the others the setting where allowed.
        const bool ecm = c.faxClass == 5 ? c.ecmWhenAsked : (c.ecmWhenAsked && useEcm);
        EXPECT_EQ(v.DesiredECM, ecm) << name;
      }
    }
  }
}

TEST(ModuleSettings, FlowControlLogsAndYield) {
  struct Case {
    const char* name;
    int32_t flowControl;
    bool keepLogs;
    bool yieldCpu;
    TSWFlowOptions flow;
    // The thresholds are shares of the 24576 byte buffer. Without software flow they are 90% and
    // 10%, 22118.4 and 2457.6 rounded to 22118 and 2458; with it they are 75% and 25%, 18432 and
    // 6144.
    uint16_t full, resume;
    uint32_t logSize;
    bool safeMode;
  } cases[] = {
      {"hardware flow", 0, false, false, swfNone, 22118, 2458, 8192, true},
      {"software flow", 1, false, false, swfBoth, 18432, 6144, 8192, true},
      {"Keep Logs", 0, true, false, swfNone, 22118, 2458, 16000000, true},
      {"Yield CPU", 0, false, true, swfNone, 22118, 2458, 8192, false},
      {"another flow value", 2, false, false, swfNone, 22118, 2458, 8192, true},
  };
  for (const Case& c : cases) {
    TModuleSettings s;
    s.FlowControl = c.flowControl;
    s.KeepLogs = c.keepLogs;
    s.YieldCPU = c.yieldCpu;
    const TSessionValues v = SendValuesOf(s);
    EXPECT_EQ(v.SWFlow, c.flow) << c.name;
    // Flow value 2 is neither of the two named cases and must act like 0: no software flow, and
    // the 22118 and 2458 thresholds.
    EXPECT_EQ(v.SoftwareFlow, c.flowControl == 1) << c.name;
    EXPECT_EQ(v.BufferSize, 24576) << c.name;
    EXPECT_EQ(v.BufferFull, c.full) << c.name;
    EXPECT_EQ(v.BufferResume, c.resume) << c.name;
    EXPECT_EQ(v.LogSize, c.logSize) << c.name;
    EXPECT_EQ(v.SafeMode, c.safeMode) << c.name;

    // The same values land in the components.
    TFxComPort port;
    TFxSendFax fax;
    ApplyPortValues(port, s, v);
    ApplySendValues(fax, s, v);
    // The single BufferSize feeds both directions of the port.
    EXPECT_EQ(port.InSize(), 24576) << c.name;
    EXPECT_EQ(port.OutSize(), 24576) << c.name;
    EXPECT_EQ(port.BufferFull(), c.full) << c.name;
    EXPECT_EQ(port.BufferResume(), c.resume) << c.name;
    EXPECT_EQ(port.SWFlowOptions(), c.flow) << c.name;
    EXPECT_EQ(port.LogSize(), c.logSize) << c.name;
    EXPECT_FALSE(port.AutoOpen()) << c.name;
    EXPECT_FALSE(port.PromptForPort()) << c.name;
    EXPECT_EQ(fax.SafeMode(), c.safeMode) << c.name;
    EXPECT_EQ(fax.SoftwareFlow(), c.flowControl == 1) << c.name;
  }
}

class ModuleSettingsRead : public test::TempEnvTest {};

TEST_F(ModuleSettingsRead, ReadsTheModemKeyWithoutWritingDefaults) {
  const std::string key = foundation::SettingsKey("Modems\\Modem 2");
  {
    platform::Registry reg;
    // The key is created here, and the block closes the writing registry object before the
    // settings are read. S11 Register is left out on purpose, since its absence is checked below.
    ASSERT_TRUE(reg.OpenKey(key, true));
    reg.WriteInteger("Com Port", 5);
    reg.WriteBool("Speaker Off", true);
    reg.WriteInteger("Wait to connect", 45);
    reg.WriteBool("Adjust Dialing Speed", false);
    reg.WriteString("Dial Prefix", "9,");
  }
  const TModuleSettings s = ReadModuleSettings(2);
  EXPECT_EQ(s.ComPort, 5);
  EXPECT_TRUE(s.SpeakerOff);
  EXPECT_EQ(s.WaitToConnect, 45);
  EXPECT_FALSE(s.AdjustDialingSpeed);
  EXPECT_EQ(s.S11Register, 120) << "the default";
  EXPECT_EQ(s.UsedFor, 2);
  EXPECT_EQ(s.ResetCommand, "ATZ");
  EXPECT_EQ(DialNumberOf(s, "5551234"), "9,5551234");
  // Speaker Off gives M0 and the 45 gives S7=45. S11Register holds 120, but Adjust Dialing Speed
  // is off, so no S11 part is added.
  EXPECT_EQ(SendValuesOf(s).ModemInit, "ATM0S7=45");
  platform::Registry reg(platform::KEY_READ);
  ASSERT_TRUE(reg.OpenKeyReadOnly(key));
  EXPECT_FALSE(reg.ValueExists("S11 Register")) << "read-only: no default written back";
  // Modem 9 has no key, so this read also shows that a missing key is not an error.
  EXPECT_EQ(ReadModuleSettings(9).FaxClass, 2) << "a missing modem reads the defaults";
}

}  // namespace
}  // namespace ov::jobs
