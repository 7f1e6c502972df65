/*
 * Runs the printer functions against one CUPS test server that the whole suite shares. SetUp skips
 * a test if the server is not installed, and fails it if the server or its two printers did not
 * come up. Because the server outlives each test, so does the default printer: the test that
 * expects none at its start needs that no earlier test has set one.
 */
#include "platform/printing.h"

#include <gtest/gtest.h>

#include <cups/cups.h>
#include <memory>

#include "tests/support/cups_server.h"

namespace ov::platform {
namespace {

class PrintingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A null server_ is what tells SetUp to skip.
    if (!test::CupsServer::Installed()) return;
    server_ = new test::CupsServer;
    // The && chain adds printers only to a server that is available, and stops at the first
    // failure.
    printersAdded_ = server_->available() && server_->AddPrinter("Fax_Printer", "Front desk") && server_->AddPrinter("Second");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "cupsd is not installed";
    ASSERT_TRUE(server_->available()) << server_->error();
    ASSERT_TRUE(printersAdded_);
  }
  static test::CupsServer* server_;
  static bool printersAdded_;
};
test::CupsServer* PrintingTest::server_ = nullptr;
bool PrintingTest::printersAdded_ = false;

TEST_F(PrintingTest, InstalledPrintersAreListedWithTheirFacts) {
  auto printers = ListPrinters();
  ASSERT_EQ(printers.size(), 2u);
  EXPECT_EQ(printers[0].name, "Fax_Printer");
  EXPECT_EQ(printers[0].description, "Front desk");
  EXPECT_NE(printers[0].deviceUri.find("/dev/null"), std::string::npos) << printers[0].deviceUri;
  EXPECT_EQ(printers[1].name, "Second");

  EXPECT_TRUE(PrinterExists("Fax_Printer"));
  EXPECT_FALSE(PrinterExists("fax_printer"));  // exactly that name
  EXPECT_FALSE(PrinterExists("Missing"));
  EXPECT_FALSE(PrinterExists(""));
}

TEST_F(PrintingTest, DefaultPrinterIsSetOnlyToAnInstalledPrinter) {
  EXPECT_EQ(DefaultPrinterName(), "");
  EXPECT_TRUE(SetDefaultPrinter("Second"));
  EXPECT_EQ(DefaultPrinterName(), "Second");
  EXPECT_FALSE(SetDefaultPrinter("Not Installed"));
  EXPECT_EQ(DefaultPrinterName(), "Second");
  EXPECT_TRUE(SetDefaultPrinter("Fax_Printer"));
  EXPECT_EQ(DefaultPrinterName(), "Fax_Printer");
}

TEST_F(PrintingTest, AnUnreachableServerMeansNoPrinters) {
  // This changes the CUPS client's default server, not just one call's.
  cupsSetServer("127.0.0.1:1");
  EXPECT_TRUE(ListPrinters().empty());
  EXPECT_FALSE(PrinterExists("Second"));
  EXPECT_FALSE(SetDefaultPrinter("Second"));
  // Without switching back, later tests would still ask the unreachable address; the last check
  // shows that printers are found again.
  cupsSetServer(server_->address().c_str());
  EXPECT_FALSE(ListPrinters().empty());
}

}  // namespace
}  // namespace ov::platform
