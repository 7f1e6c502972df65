// A class 1 send whose line drops while the page goes out: the modem says
// "NO CARRIER" in the middle of the page data, or in place of the OK after
// it. The send fails at once instead of pushing the rest of the page and
// waiting out its timers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "faxengine/base/fx_errors.h"
#include "faxengine/protocol/modem_commands.h"
#include "faxengine/protocol/send_fax.h"
#include "tests/faxengine/protocol/send_session.h"
#include "tests/support/scripted_modem.h"
#include "tests/support/temp_dir.h"

namespace ov::test {
namespace {

using namespace faxengine;
using std::chrono::milliseconds;

std::string Frame(std::initializer_list<uint8_t> octets) {
  std::string f;
  for (uint8_t o : octets) {
    if (o == DLE) f += static_cast<char>(DLE);
    f += static_cast<char>(o);
  }
  return f + "\x10\x03";
}

// A fine page of noise, far longer than what goes out before the drop.
FaxPage NoisePage(int rows) {
  FaxPage p;
  p.width = 1728;
  p.fine = true;
  uint32_t x = 12345;
  for (int r = 0; r < rows; ++r) {
    std::string row(216, '\0');
    for (char& c : row) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    p.rows.push_back(row);
  }
  return p;
}

struct DropCase {
  const char* name;
  bool midPage;  // the carrier drops while page data goes out; else instead of the OK after it
};
void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class SendCarrierLoss : public ::testing::TestWithParam<DropCase> {};

TEST_P(SendCarrierLoss, EndsThePageAtOnce) {
  const DropCase& c = GetParam();
  TempDir tmp;
  WriteOvxPages(tmp / "fax.ovx", {NoisePage(c.midPage ? 3000 : 20)});
  const auto pageBytes = std::filesystem::file_size(tmp / "fax.ovx");
  ScriptedModem modem;
  const std::string dis = Frame({0xFF, 0x13, 0x80, 0x00, 0x46, 0xF8, 0x00});  // V.29, fine, 0 ms
  modem.On("ATD*", ModemReply().Line("CONNECT").Raw(dis).Line("OK"));
  modem.Expect("AT+FTH=3", ModemReply().Line("CONNECT").ReceiveData().Line("CONNECT").ReceiveData().Line("OK"));
  modem.Expect("AT+FTM=96", ModemReply().Line("CONNECT").ReceiveData().Line("OK"));
  modem.Expect("AT+FRH=3", ModemReply().Line("CONNECT").Raw(Frame({0xFF, 0x13, 0x84})).Line("OK"));
  modem.Expect("AT+FTM=96", c.midPage ? ModemReply().Line("CONNECT").ReceiveData()
                                      : ModemReply().Line("CONNECT").ReceiveData().Line("NO CARRIER"));
  modem.On("AT*", {"OK"});
  // What the rest of the page looks like to a modem back in command mode.
  modem.SetUnmatchedReply(ModemReply());
  modem.Start();
  SendSession session(modem.SlavePath(), fcClass1);
  ASSERT_TRUE(session.ok());
  session.SetFax("5551234", tmp / "fax.ovx");
  session.Start();
  if (c.midPage) {
    ASSERT_TRUE(session.WaitForProgress(fpSendPage, milliseconds(30000)));
    modem.DropCarrier();
  }
  ASSERT_TRUE(session.Wait(milliseconds(30000)));
  EXPECT_EQ(*session.window.finishCode, ecFaxSessionError);
  EXPECT_EQ(session.window.errors, std::vector<int32_t>{ecFaxSessionError});
  EXPECT_EQ(session.window.logs.back(), lfaxTransmitFail);
  const std::string sent = modem.Received();
  // The hang-up followed, and no more of the page than was under way.
  EXPECT_NE(sent.find("ATH0\r"), std::string::npos) << sent.size() << " " << sent.substr(sent.size() - 100);
  if (c.midPage) {
    EXPECT_LT(sent.size(), pageBytes / 2);
  }
}

INSTANTIATE_TEST_SUITE_P(Drops, SendCarrierLoss,
                         ::testing::Values(DropCase{"DuringThePageData", true},
                                           DropCase{"InsteadOfTheOkAfterThePage", false}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace ov::test
