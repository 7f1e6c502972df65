/*
 * Checks the modem setup strings as plain text edits. The builders are called while a single table
 * is filled, and a loop then compares the stored results with the strings wanted beside them. The
 * SpeakerOff, SetS7 and SetS11 rows pin the single edits, and the SendInitString and
 * ReceiveInitString rows pin the complete strings.
 */
#include "jobs/modem/modem_init.h"

#include <gtest/gtest.h>

namespace ov::jobs {
namespace {

TEST(ModemInit, InitStrings) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"speaker: empty", TModemInit::SpeakerOff(""), "M0"},
      {"speaker: M1 becomes M0", TModemInit::SpeakerOff("ATM1L2"), "ATM0L2"},
      {"speaker: M0 in front", TModemInit::SpeakerOff("X4"), "M0X4"},
      {"speaker: after a leading AT", TModemInit::SpeakerOff("ATX4"), "ATM0X4"},
      {"speaker: M0 stays", TModemInit::SpeakerOff("ATM0M2"), "ATM0M2"},
      {"speaker: M2 before M3", TModemInit::SpeakerOff("ATM3M2"), "ATM3M0"},
      {"speaker: M3", TModemInit::SpeakerOff("AT&FM3"), "AT&FM0"},
      {"S7: empty", TModemInit::SetS7("", 60), "S7=60"},
      {"S7: appended", TModemInit::SetS7("ATM0", 45), "ATM0S7=45"},
      {"S7 then S11 replaced", TModemInit::SetS11(TModemInit::SetS7("S7=30S11=95", 60), 120), "S7=60S11=120"},
      {"S11: the digits only", TModemInit::SetS11("S11=95X3", 70), "S11=70X3"},
      {"send: the example", SendInitString(true, 60, true, 120), "ATM0S7=60S11=120"},
      {"send: no S11 without Adjust Dialing Speed", SendInitString(true, 45, false, 95), "ATM0S7=45"},
      {"send: speaker on", SendInitString(false, 30, true, 80), "ATS7=30S11=80"},
      {"receive: empty stays empty", ReceiveInitString("", false), ""},
      {"receive: AT in front", ReceiveInitString("X3", false), "ATX3"},
      {"receive: kept", ReceiveInitString("AT&FX3", false), "AT&FX3"},
      {"receive: speaker off", ReceiveInitString("ATM1", true), "ATM0"},
      {"receive: speaker off of nothing", ReceiveInitString("", true), "ATM0"},
  };
  // A failing row reports its name and the loop goes on. The row ATM3M2 fixes a search order: the
  // M2 becomes M0 although the M3 stands earlier in the string, and that M3 is left in place.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace ov::jobs
