// The settings steps of the version-2 import: the registry they leave,
// dumped in the registry's text form and compared with a dump written by
// hand; the passwords; the modem numbers with a gap; the unsafe names.
#include "datastore/maintenance/prior_settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/settings/global_state.h"
#include "foundation/settings/options.h"
#include "foundation/settings/pass_man.h"
#include "platform/format.h"
#include "platform/registry.h"
#include "tests/datastore/datastore_support.h"

namespace ov::datastore {
namespace {

namespace fs = std::filesystem;

// The five texts differ, so a password stored under the wrong entry fails its comparison. This one
// goes into the ini text unencoded, the other four through Encoded.
constexpr const char* kPlainSmtp = "plain-smtp-secret";
constexpr const char* kPopSecret = "pop-secret";
constexpr const char* kRaPop = "ra-pop-secret";
constexpr const char* kRaSmtp = "ra-smtp-secret";
constexpr const char* kFtp = "ftp-secret";

// Supplies the version-2 tables, an ini text and a global options object, then lets tests run
// either all settings steps or a single one. Results are read from three places: the status row,
// the log lines and the registry, the last either value by value or as a normalised dump.
class PriorSettingsTest : public test::DataStoreTest {
 protected:
  void SetUp() override {
    DataStoreTest::SetUp();
    options_ = std::make_unique<foundation::TOptions>();
    // The global is a plain pointer; options_ keeps ownership, so TearDown has to clear it.
    foundation::GlobalOptions = options_.get();
    prior_ = tmp_ / "v2data";
    fs::copy(OV_PRIOR_TABLES, prior_);
    // This modem type and the client key below exist before the steps run, so the import meets a
    // registry that already has settings in it.
    test::Put("Modem Types\\5", "Description", "Class 1 Generic");
    test::MakeKey(test::Key("Network Clients\\PC-ANN\\Modem 1"));
  }
  // Undoes SetUp in reverse: the global pointer is cleared before its object is destroyed, so it
  // does not dangle, and the base class comes last.
  void TearDown() override {
    foundation::GlobalOptions = nullptr;
    options_.reset();
    DataStoreTest::TearDown();
  }

  // Encodes with the version-2 cipher key in a separate manager, leaving the one in options_
  // untouched. The import therefore has to read values made with the older key.
  static std::string Encoded(const char* plain) {
    foundation::TPassMan v2;
    v2.SetCipherKey(foundation::PriorVersionCipherKey());
    return v2.EncryptPassword(plain);
  }

  // Mixes ordinary values with awkward ones: a purge age of "abc", a contact containing a
  // backslash, an empty second address although Count is 2, and modem sections 1 and 4 with
  // nothing between. The mail section holds a plain SmtpPass next to a PopPass marked by
  // PopPassEncoded=1.
  std::string Ini() const {
    // Assembled on demand because prior_ has no value until SetUp has run.
    return "[settings]\r\nDataPath=" + prior_ +
           "\r\nRejectOnNoCSID=1\r\nPurgeOutgoingDays=45\r\nPurgeIncomingDays=abc\r\nInUseSerial=1\r\nInSerial=120\r\n"
           "OutUseSerial=0\r\nOutSerial=7\r\nPrintStatusOnImage=1\r\nNoSetPermissions=1\r\n"
           "[Remote Assistant]\r\nUseRA=1\r\nPopHost=pop.example.com\r\nPopPort=110\r\nPopUser=ra\r\nPopPass=" +
           Encoded(kRaPop) + "\r\nSmtpHost=smtp.example.com\r\nSmtpPort=25\r\nSmtpUser=ra\r\nSmtpPass=" + Encoded(kRaSmtp) +
           "\r\nSmtpFromMail=ra@example.com\r\nUseSSL=0\r\nSmtpAuth=1\r\nAutomateHTML=1\r\nUseHTML=1\r\n"
           "HTMLColor=#FF0000\r\nHTMLFont=Arial\r\nHTMLCompany=Acme\r\nHTMLFTPAddress=ftp.example.com\r\nHTMLFTPUser=web\r\n"
           "HTMLFTPPass=" + Encoded(kFtp) + "\r\nHTMLFTPPath=/pub\r\nHTMLFTPPort=21\r\nHTMLWEBOnNetwork=0\r\n"
           "HTMLFile=faxes.html\r\nHTMLWebURL=http://example.com/faxes.html\r\nHTMLNotify=1\r\n"
           "[Remote Assistant Contacts]\r\nboss@example.com=1\r\nbad\\contact=1\r\n"
           "[Archive Manager]\r\nEnableAutoArchive=1\r\nAutoArchiveSent=1\r\nAutoArchiveRecv=0\r\nAutoArchiveSentDays=60\r\n"
           "AutoArchiveName=Default ARCHIVE\r\n"
           "[F2Email]\r\nEnabled=1\r\nSelectiveEnabled=1\r\nsmtpServer=mail.example.com\r\nSmtpPort=587\r\nSmtpUseSSL=1\r\n"
           "FromAddress=fax@example.com\r\nSmtpAuth=2\r\nSmtpUser=fax\r\nSmtpPass=" + std::string(kPlainSmtp) +
           "\r\nPopServer=pop.example.com\r\nPopUser=fax\r\nPopPass=" + Encoded(kPopSecret) + "\r\nPopPassEncoded=1\r\n"
           "[F2EmailModem1]\r\nCount=2\r\n1=desk@example.com\r\n2=\r\n"
           "[F2EmailModem4]\r\nCount=1\r\n1=night@example.com\r\n"
           "[AutoPurge]\r\nDoIncoming=1\r\nDoOutgoing=0\r\nIncomingFaxAgeInDays=14\r\n";
  }

  // The settings below RegistryRoot in the store's text form, the root cut
  // from the key names, the temporary folder as <tmp> and each password
  // value as <password>.
  std::string Dump() const {
    // Reads the store's file from disk, in binary mode so that line ends are not translated. A
    // file that cannot be opened gives an empty dump.
    std::ifstream in(platform::RegistryConfigDir() + "/HKEY_CURRENT_USER.reg", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string root = std::string("[HKEY_CURRENT_USER") + foundation::RegistryRoot;
    std::istringstream lines(text.str());
    std::string line, out;
    // Carries the decision made at a key line over to the value lines that follow it.
    bool below = false;
    while (std::getline(lines, line)) {
      if (line.rfind('[', 0) == 0) {
        // The added backslash rules out the root key itself and any neighbour whose name merely
        // starts with the same text.
        below = line.rfind(root + "\\", 0) == 0;
        // Cuts the root and its backslash, so the key for Email becomes "[Email]".
        if (below) line = "[" + line.substr(root.size() + 1);
      }
      if (!below) continue;
      // Repeats until no occurrence is left in the line, as the folder differs from run to run.
      for (size_t at; (at = line.find(tmp_.path())) != std::string::npos;) line.replace(at, tmp_.path().size(), "<tmp>");
      // These texts depend on the short date format in force, so a fixed dump cannot hold them;
      // the first test checks two of them separately.
      for (const char* name : {"\"Beg Date (Alpha)\"=", "\"End Date (Alpha)\"="})
        if (line.rfind(name, 0) == 0) line = std::string(name) + "<short date>";
      // Replaces the whole value, so the dump shows that a password is stored but not its
      // enciphered text. PasswordsDecipherToTheOriginals covers the content.
      for (const char* name : {"\"Pop Password\"=", "\"Smtp Password\"=", "\"Pop Mail Password\"=", "\"FTP Password\"="})
        if (line.rfind(name, 0) == 0) line = std::string(name) + "<password>";
      // Puts back the line feed that getline removed.
      out += line + "\n";
    }
    return out;
  }

  std::string Stored(const std::string& key, const std::string& value) { return test::Stored(test::Key(key), value); }

  std::unique_ptr<foundation::TOptions> options_;
  std::string prior_;
};

// Runs all the steps once and compares both the reported texts and the resulting registry in full,
// so a setting written in addition fails as surely as one left out.
TEST_F(PriorSettingsTest, RegistryAfterTheStepsMatchesTheDumpByHand) {
  TImportPlanRow settings;
  settings.Item = "Settings";
  {
    TPriorVersionImport import(tmp_ / "import");
    import.PriorDataFolder = prior_;
    import.PriorVersionFound = true;
    TPriorSettingsImport(import, settings, Ini()).Run();
    // The highest modem number is reported, not the number of modem rows, which is 3.
    EXPECT_EQ(import.PriorModemCount, 4);
  }
  // StatusHistory records the start of the steps, while Children below collects their outcomes.
  // Both are compared in order, so moving a step changes the expected lists.
  EXPECT_EQ(settings.StatusHistory,
            (std::vector<std::string>{"Importing Modem Definitions...", "Importing Options...", "Importing Mail Forwarding...",
                                      "Importing Print Options...", "Importing...", "Importing Ini file settings...",
                                      "Importing Forwarding Settings...", "Importing Junk Fax Filters..."}));
  // An unusable name costs one entry: the skip is reported and the step still ends with "Import
  // Complete".
  EXPECT_EQ(settings.Children,
            (std::vector<std::string>{
                "Modem Table Copied", "Modem Table Upgraded", "Import Complete",     // modems
                "Import Complete",                                                   // options
                "PEmail Table Copied", "PEmail Upgraded",                            // mail forwarding
                "Skipped the pattern \"bad\\name\": not usable as a settings key name", "Import Complete",
                "Client Table Copied", "Client Table Upgraded",                      // clients
                "Skipped the client \"PC?BAD\": not usable as a settings key name", "Import Complete",
                "Skipped the contact \"bad\\contact\": not usable as a settings key name", "Import Complete",
                "Forwarding Table Copied", "Forwarding Table Upgraded",              // fax forwarding
                "Pattern Table Copied", "Pattern Table Upgraded", "Import Complete",
                "Reject Table Copied", "Reject Table Upgraded", "Import Complete"}));  // junk fax filters
  // Opened in binary like the store's file, so that both sides keep their line ends.
  std::ifstream expected(OV_PRIOR_SETTINGS_DUMP, std::ios::binary);
  std::ostringstream text;
  text << expected.rdbuf();
  EXPECT_EQ(Dump(), text.str());
  // The dates of a dated rule also as texts in the short date format.
  const platform::TFormatSettings& f = platform::GlobalFormatSettings();
  // The key path itself carries the rule: its kind, the pattern 800*, the number and the modem.
  const std::string rule = "Forwarding\\Selective\\ToFax\\800*\\5557001\\Modem 2";
  // The expected text is formatted at run time with the current settings, so the check holds under
  // whichever short date format is active.
  EXPECT_EQ(Stored(rule, "Beg Date (Alpha)"), platform::FormatDateTime(f.ShortDateFormat, platform::EncodeDate(2024, 1, 1), f));
  EXPECT_EQ(Stored(rule, "End Date (Alpha)"), platform::FormatDateTime(f.ShortDateFormat, platform::EncodeDate(2024, 12, 31), f));
}

// Encoded and plain version-2 passwords decipher to their texts through
// the password manager; none shows in a status row or a log line.
TEST_F(PriorSettingsTest, PasswordsDecipherToTheOriginals) {
  TImportPlanRow settings;
  {
    TPriorVersionImport import(tmp_ / "import");
    import.PriorDataFolder = prior_;
    // Collects the lines reported while the import runs, in addition to those kept in the status
    // row.
    std::vector<std::string> lines;
    import.OnStatusLine = [&](const std::string& line) { lines.push_back(line); };
    // The ini step can run by itself, without the modem and table steps before it.
    TPriorSettingsImport(import, settings, Ini()).ImportIniSettings();
    // Looks for each plain text in the status lines, the child rows, the log and the dump. As Dump
    // masks the password values, its part of the check covers the other settings.
    for (const char* secret : {kPlainSmtp, kPopSecret, kRaPop, kRaSmtp, kFtp}) {
      for (const std::string& l : lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
      for (const std::string& l : settings.Children) EXPECT_EQ(l.find(secret), std::string::npos) << l;
      for (const std::string& l : hub_.Lines()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
      EXPECT_EQ(Dump().find(secret), std::string::npos) << secret;
    }
  }
  // The current manager and not the one from Encoded: the stored values must be readable with the
  // key the program uses now.
  const foundation::TPassMan& pm = options_->PassMan;
  // This password came in plain, yet it is read back through the manager in the same way as the
  // encoded ones.
  EXPECT_EQ(pm.DecryptPassword(Stored("Email", "Smtp Password")), kPlainSmtp);
  EXPECT_EQ(pm.DecryptPassword(Stored("Email", "Pop Password")), kPopSecret);
  EXPECT_EQ(pm.DecryptPassword(Stored("Remote Assistant", "Pop Mail Password")), kRaPop);
  EXPECT_EQ(pm.DecryptPassword(Stored("Remote Assistant", "Smtp Password")), kRaSmtp);
  EXPECT_EQ(pm.DecryptPassword(Stored("Publish", "FTP Password")), kFtp);
}

// Modem rows 1, 2 and 4: the count covers modem 4 and the log names modem 3.
TEST_F(PriorSettingsTest, ModemNumberGapCountsTheHighestAndLogsTheMissing) {
  TImportPlanRow settings;
  TPriorVersionImport import(tmp_ / "import");
  import.PriorDataFolder = prior_;
  TPriorSettingsImport(import, settings, Ini()).ImportModemDefinitions();
  // Three rows exist, but a count of 3 would leave modem 4 outside the range.
  EXPECT_EQ(Stored("Modems", "Modems Configured"), "4");
  // The gap stays a gap: no empty key is made for modem 3.
  EXPECT_EQ(test::SubKeys(test::Key("Modems")), (foundation::StringList{"Modem 1", "Modem 2", "Modem 4"}));
  // Comparing the whole log also shows that the step writes nothing else.
  EXPECT_EQ(hub_.Lines(), (std::vector<std::string>{
                              "Import Prior Version: Version 2 modem numbers 3 are not defined; Modems Configured is set to 4"}));
}

// A modem table that cannot be copied or upgraded ends its step with its
// text; the steps after it still run.
TEST_F(PriorSettingsTest, CopyAndUpgradeFailuresEndOnlyTheirStep) {
  struct Case {
    const char* name;
    const char* removed;  // file taken away, or cut to 50 bytes when ending in ".dat!"
    std::vector<std::string> modemRows;
  };
  // The two cases stop at different points. A missing table already fails the copy, while a
  // shortened one is copied and then fails the upgrade, so its first row still reports success.
  const std::vector<Case> cases = {
      {"no modem table", "ovmodems.dat", {"Table Copy Failed"}},
      {"modem table cut short", "ovmodems.dat!", {"Modem Table Copied", "Upgrade Table Failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name keeps the folders apart, since the tables are copied once per case.
    const std::string folder = tmp_ / (std::string("v2-") + c.name);
    fs::copy(OV_PRIOR_TABLES, folder);
    std::string file = c.removed;
    // The mark is removed before the name is used: "ovmodems.dat!" becomes ovmodems.dat, cut to 50
    // bytes.
    if (file.back() == '!') {
      file.pop_back();
      fs::resize_file(fs::path(folder) / file, 50);
    } else {
      fs::remove(fs::path(folder) / file);
    }
    TImportPlanRow settings;
    TPriorVersionImport import(tmp_ / (std::string("import-") + c.name));
    import.PriorDataFolder = folder;
    // The ini text holds just the one setting that the later step needs.
    TPriorSettingsImport steps(import, settings, "[settings]\r\nNoSetPermissions=1\r\n");
    steps.ImportModemDefinitions();
    EXPECT_EQ(settings.Children, c.modemRows);
    // Called on the same object, which shows that the failed modem step leaves it usable.
    steps.ImportPermissions();
    EXPECT_EQ(Stored("Permissions", "No Set Permissions"), "1");
  }
}

// Pins the byte positions of a 52-byte record, in which a shifted field would still compile but be
// read wrongly.
TEST(PriorSettingsParts, PrivilegeRecordLayout) {
  const auto r = PrivilegeRecord("PC-ANN", 0x01020304, kPrivAdministrator | kPrivCanAutoImport);
  // Starting from zeros also requires the unused bytes to be zero, here those after the name and
  // the last three.
  std::vector<uint8_t> expected(52, 0);
  // The name is stored with its length in front, so its text begins at byte 1.
  expected[0] = 6;
  for (int i = 0; i < 6; ++i) expected[static_cast<size_t>(1 + i)] = static_cast<uint8_t>("PC-ANN"[i]);
  // The number sits at bytes 44 to 47 with the lowest byte first, so 0x01020304 becomes 4, 3, 2,
  // 1. The two privileges combine to 17 in byte 48.
  expected[44] = 4, expected[45] = 3, expected[46] = 2, expected[47] = 1, expected[48] = 17;
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.end()), expected);
  // A name of 50 characters is cut to 40: the length byte says 40, the last character is at byte
  // 40 and byte 41 stays zero.
  const auto longName = PrivilegeRecord(std::string(50, 'X'), 1, 0);
  EXPECT_EQ(longName[0], 40);
  EXPECT_EQ(longName[40], 'X');
  EXPECT_EQ(longName[41], 0);
}

TEST(PriorSettingsParts, IniValuesThatAreNoNumbersReadAsTheDefault) {
  const std::string ini = "[AutoPurge]\r\nIncomingFaxAgeInDays=two weeks\r\nDoIncoming=yes\r\nDoOutgoing=2\r\n";
  // "two weeks" is present but no number and "Missing" is absent; both give the default of 30.
  EXPECT_EQ(PriorIniInteger(ini, "autopurge", "IncomingFaxAgeInDays", 30), 30);
  EXPECT_EQ(PriorIniInteger(ini, "AutoPurge", "Missing", 30), 30);
  // A word such as "yes" counts as false, whereas a number other than 1, here 2, counts as true.
  EXPECT_FALSE(PriorIniBool(ini, "AutoPurge", "DoIncoming"));
  EXPECT_TRUE(PriorIniBool(ini, "AutoPurge", "DoOutgoing"));
  // The names come back in the order of the text, whatever their values are.
  EXPECT_EQ(PriorIniKeyNames(ini, "AutoPurge"),
            (std::vector<std::string>{"IncomingFaxAgeInDays", "DoIncoming", "DoOutgoing"}));
}

TEST(PriorSettingsParts, KeyNamesAndColours) {
  // Mail addresses and patterns with an asterisk must pass, because they serve as key names.
  EXPECT_TRUE(IsSafeKeyName("sales@example.com"));
  EXPECT_TRUE(IsSafeKeyName("555*"));
  // A backslash separates key levels, so this name would create a key b below a.
  EXPECT_FALSE(IsSafeKeyName("a\\b"));
  EXPECT_FALSE(IsSafeKeyName(std::string("a\nb")));
  EXPECT_FALSE(IsSafeKeyName(""));
  // The low byte is the red part, so 0x0000FF is red and not blue. A colour without a name is
  // written as "$" and eight hexadecimal digits.
  EXPECT_EQ(ColorToString(0x0000FF), "clRed");
  EXPECT_EQ(ColorToString(0x123456), "$00123456");
}

}  // namespace
}  // namespace ov::datastore
