/*
 * Runs the SMTP mailer against real sessions with peers on the loopback address and checks what
 * arrives there. A test starts a peer, writes its port and the account into the settings store
 * with Configure, and only then builds a mailer, because the mailer reads its settings when it is
 * constructed. SendMail reports through Sent and ErrorText, while the peer's list of mails and its
 * EHLO count show what really reached the server and how early a refusal came. The address checks
 * at the top need no peer.
 */
#include "jobs/mail/smtp_mailer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/settings/pass_man.h"
#include "platform/registry.h"
#include "tests/foundation/settings_store.h"
#include "tests/support/mail_peers.h"
#include "tests/support/temp_dir.h"

namespace ov::jobs {
namespace {

namespace fs = std::filesystem;

// One certificate for the whole suite: openssl's key making is the slow part.
const std::string& CertDir() {
  // The lambda runs on the first call only, and later calls return the same string. The process id
  // in the name keeps test programs running side by side out of each other's folder.
  static const std::string dir = [] {
    std::string d = (fs::temp_directory_path() / ("ov-mail-cert-" + std::to_string(getpid()))).string();
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The certificate is made once for the suite and copied into each test's own folder, where the
// peers and the CA setting use it. Configure must come before the mailer it is meant for.
class MailTest : public test::TempEnvTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::MakeTestCertificate(CertDir())); }
  static void TearDownTestSuite() {
    // Passing an error code makes remove_all report a failure there instead of throwing, so
    // leftovers cannot upset the end of the suite.
    std::error_code ec;
    fs::remove_all(CertDir(), ec);
  }

  void SetUp() override {
    TempEnvTest::SetUp();
    fs::copy_file(CertDir() + "/cert.pem", tmp_ / "cert.pem");
    fs::copy_file(CertDir() + "/key.pem", tmp_ / "key.pem");
  }

  // Without a user the peer is started with an empty login. A peer that is not ready fails the
  // test but is still returned, so callers can use the pointer without a null check.
  std::unique_ptr<test::SmtpPeer> StartPeer(const std::string& mode, const std::string& user = {},
                                            const std::string& password = {}) {
    auto peer = std::make_unique<test::SmtpPeer>(tmp_.path(), mode, user, password);
    EXPECT_TRUE(peer->Ready()) << peer->Log();
    return peer;
  }

  // The defaults describe a plain session without login. Tests change only what they are about,
  // and must set the port, since the peer picks its own.
  struct Account {
    int port = 25;
    bool useSsl = false;
    bool implicit = false;
    // 0 sends without a login, 1 logs in to the SMTP server, 2 logs in to the POP server first.
    int method = 0;
    std::string password = "secret";
    bool allowPlain = false;
    // Names the peer's own certificate as the CA file. When false, a TLS session is expected to
    // fail on the certificate.
    bool trustCa = true;
  };

  void Configure(const Account& a) {
    const foundation::TPassMan pm;
    test::Put("Email", "Smtp Server", "127.0.0.1");
    test::PutInt("Email", "Smtp Port", a.port);
    test::Put("Email", "From Email", "fax@server.test");
    test::PutInt("Email", "Smtp Authentication Method", a.method);
    test::Put("Email", "Smtp User", "fax");
    // The store holds the password encrypted, and the mailer decrypts it on reading. A plain value
    // here would not come back as the password.
    test::Put("Email", "Smtp Password", pm.EncryptPassword(a.password));
    // Far below the default of 60 seconds, so that a peer that does not answer cannot hold up the
    // test for long.
    test::PutInt("Email", "TimeOut", 5);
    test::PutInt("Email", "Use SSL", a.useSsl ? 1 : 0);
    test::PutInt("Email", "Implicit", a.implicit ? 1 : 0);
    test::PutInt("Email", "Allow Plain Text Login", a.allowPlain ? 1 : 0);
    platform::Registry reg;
    reg.SetRootKey(platform::HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(foundation::InstallationKey, true));
    // Written in both cases, because tests that call Configure repeatedly share one store and
    // would otherwise keep the path of the row before.
    reg.WriteString(kTlsCaFileValue, a.trustCa ? tmp_ / "cert.pem" : "");
  }

  // A mailer to the usual three recipients.
  static void Fill(TSmtpMailer& m) {
    // The order matters: the first recipient goes into To and the others into Cc. The empty name
    // is there to be replaced by "Name unknown".
    m.AddRecipient("Ann One", "ann@one.test");
    m.AddRecipient("", "bob@two.test");
    m.AddRecipient("Cy Three", "cy@three.test");
    m.SetSubject("Fax Received");
    // A line with a single dot ends the message in SMTP, so this body arrives whole only if the
    // mailer doubles that dot.
    m.Body = "Your fax.\r\n.\r\nSecond line.";
  }

  static std::string J(const std::string& text) { return "\"" + text + "\""; }
};

TEST(MailAddressTest, OnlyPlainAddressesPass) {
  // "@example.test" adds 13 characters, so 241 + 13 = 254 is the longest address that passes, and
  // one more letter is refused.
  const std::string longLocal(241, 'a');
  // The row with a NUL inside gives its length of 14, since a plain literal would end at the NUL
  // and test only "ann".
  const struct {
    std::string address;
    bool valid;
  } cases[] = {
      {"ann@one.test", true},
      {"first.last+fax@sub.example.test", true},
      {longLocal + "@example.test", true},  // 254
      {longLocal + "a@example.test", false},
      {"", false},
      {"no-at.test", false},
      {"a@b@c.test", false},
      {"@one.test", false},
      {"ann@", false},
      {"ann@one.test\r\nRCPT TO:<x@evil.test>", false},
      {"ann@one.test\n", false},
      {"ann\t@one.test", false},
      {"ann one@one.test", false},
      {"<ann@one.test>", false},
      {"ann@one.test>", false},
      {"ann@one.test,bob@two.test", false},
      {"\"ann\"@one.test", false},
      {"ann'@one.test", false},
      {std::string("ann\0x@one.test", 14), false},
      {"ann\x7f@one.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidMailAddress(c.address), c.valid) << c.address;
}

TEST(MailAddressTest, ControlCharactersAreStripped) {
  // Line breaks are removed, not replaced by a blank, so the two parts join directly.
  EXPECT_EQ(StripControlChars("Fax\r\nBcc: x@evil.test"), "FaxBcc: x@evil.test");
  // The literal is split because a hex escape takes every hex digit that follows: \x1f and d
  // together would be read as one number. Of the 11 characters, NUL, tab, 0x1f, 0x7f and 0x81 go.
  // 0x80 stays, as it is the euro sign in Windows-1252.
  EXPECT_EQ(StripControlChars(std::string("a\0b\tc\x1f" "d\x7f" "e\x81\x80", 11)), "abcde\x80");
}

TEST_F(MailTest, SettingsAreReadWithTheirDefaults) {
  {
    TSmtpMailer m;  // no Email key: nothing read, the time-out stays 60 s
    EXPECT_EQ(m.Settings.Timeout, 60);
    EXPECT_EQ(m.Settings.SmtpPort, 25);
  }
  test::Put("Email", "Smtp Server", "mail.test");
  test::Put("Email", "Smtp Password", foundation::TPassMan().EncryptPassword("pw1"));
  test::PutInt("Email", "TimeOut", 7);
  TSmtpMailer m;
  EXPECT_EQ(m.Settings.SmtpServer, "mail.test");
  EXPECT_EQ(m.Settings.SmtpPassword, "pw1");
  EXPECT_EQ(m.Settings.Timeout, 7);
  // The key exists now but has no such value, so the default applies value by value and not just
  // when the whole key is absent.
  EXPECT_EQ(m.Settings.PopPort, 110);
  EXPECT_FALSE(m.Settings.AllowPlainTextLogin);
  m.AddRecipient("", "a@b.test");
  EXPECT_EQ(m.Recipients.at(0).Name, "Name unknown");
  m.ClearRecipients();
  EXPECT_TRUE(m.Recipients.empty());
  // "Smtp Port" was never stored, so finding it here would mean that the mailer had written its
  // defaults back.
  EXPECT_EQ(test::Stored(test::Key("Email"), "Smtp Port"), "<none>");  // read-only
}

TEST_F(MailTest, ModesOfTheSession) {
  enum Expect { kSent, kRefused, kNoPlain, kBadCert };
  // Each row pairs an account with a kind of peer. useSsl decides whether TLS is used at all, and
  // implicit only chooses between TLS from the first byte and STARTTLS, which is why implicit
  // alone must behave as plain.
  const struct {
    const char* name;
    bool useSsl, implicit;
    int method;
    const char* peerMode;
    bool peerAuth;
    const char* password;
    bool allowPlain, trustCa;
    Expect expect;
  } rows[] = {
      {"plain", false, false, 0, "plain", false, "secret", false, true, kSent},
      {"implicit alone is plain", false, true, 0, "plain", false, "secret", false, true, kSent},
      {"starttls", true, false, 0, "starttls", false, "secret", false, true, kSent},
      {"starttls login", true, false, 1, "starttls", true, "secret", false, true, kSent},
      {"starttls bad password", true, false, 1, "starttls", true, "wrong", false, true, kRefused},
      {"implicit tls login", true, true, 1, "implicit", true, "secret", false, true, kSent},
      {"implicit tls bad password", true, true, 1, "implicit", true, "wrong", false, true, kRefused},
      {"plain login refused", false, false, 1, "plain", true, "secret", false, true, kNoPlain},
      {"plain pop refused", false, false, 2, "plain", false, "secret", false, true, kNoPlain},
      {"plain login allowed", false, false, 1, "plain", true, "secret", true, true, kSent},
      {"unknown certificate", true, false, 0, "starttls", false, "secret", false, false, kBadCert},
      {"unknown certificate implicit", true, true, 0, "implicit", false, "secret", false, false, kBadCert},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The peer expects "secret" in every row, so a row tests a bad login by changing the account's
    // password, not the peer's.
    auto peer = StartPeer(r.peerMode, r.peerAuth ? "fax" : "", "secret");
    Account a;
    a.port = peer->Port();
    a.useSsl = r.useSsl;
    a.implicit = r.implicit;
    a.method = r.method;
    a.password = r.password;
    a.allowPlain = r.allowPlain;
    a.trustCa = r.trustCa;
    Configure(a);
    TSmtpMailer m;
    Fill(m);
    m.SendMail();
    const size_t mails = peer->Mails().size();
    switch (r.expect) {
      case kSent:
        EXPECT_TRUE(m.Sent) << m.ErrorText;
        EXPECT_EQ(m.ErrorText, "");
        EXPECT_EQ(mails, 1u);
        break;
      case kRefused:
        EXPECT_FALSE(m.Sent);
        // 535 is the SMTP reply for failed authentication. The text must begin with the server's
        // own code.
        EXPECT_EQ(m.ErrorText.substr(0, 4), "535 ") << m.ErrorText;
        EXPECT_EQ(mails, 0u);
        break;
      case kNoPlain:
        EXPECT_FALSE(m.Sent);
        EXPECT_EQ(m.ErrorText, kPlainPasswordText);
        // No EHLO means that the mailer refused on its own, before the password or even a greeting
        // could travel unencrypted.
        EXPECT_EQ(peer->EhloCount(), 0);
        break;
      case kBadCert:
        EXPECT_FALSE(m.Sent);
        // Only one word is looked for, since the full wording comes from the TLS library and may
        // vary.
        EXPECT_NE(m.ErrorText.find("certificate"), std::string::npos) << m.ErrorText;
        EXPECT_EQ(mails, 0u);
        break;
    }
    if (r.expect == kSent && r.useSsl && !r.implicit) {
      // STARTTLS: the greeting is sent again over TLS.
      EXPECT_EQ(peer->EhloCount(), 2);
    }
  }
}

TEST_F(MailTest, TheMessageAsAReaderSeesIt) {
  auto peer = StartPeer("plain");
  Account a;
  a.port = peer->Port();
  Configure(a);
  const std::string one = tmp_ / "fax 1.tif";
  const std::string two = tmp_ / "report.pdf";
  std::string bytesOne(70000, '\0');
  // The pattern takes every byte value, so NUL, CR and LF all occur. The i / 251 term shifts it:
  // byte 0 is 0 but byte 256 is 1, so a chunk that is lost or repeated does not go unnoticed.
  for (size_t i = 0; i < bytesOne.size(); ++i) bytesOne[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  // Holds lines of one and two dots, an empty line and no final line break, all of which would
  // change if the file were sent as plain text.
  const std::string bytesTwo = "%PDF-1.4\r\n.\r\n..\n\r\nend";
  test::WriteFile(one, bytesOne);
  test::WriteFile(two, bytesTwo);
  const std::time_t before = std::time(nullptr);
  {
    TSmtpMailer m;
    Fill(m);
    m.SendMail();
    ASSERT_TRUE(m.Sent) << m.ErrorText;
  }
  {
    TSmtpMailer m;
    Fill(m);
    m.Body = "Caf\xE9 \x80 5";  // Windows-1252
    m.AddAttachment(one);
    m.AddAttachment(two);
    m.SendMail();
    ASSERT_TRUE(m.Sent) << m.ErrorText;
  }
  {
    TSmtpMailer m;
    // A line break in a name or subject could start a header of its own. The checks on mails[2]
    // prove that none appears.
    m.AddRecipient("Eve\r\nBcc: hidden@evil.test", "eve@one.test");
    m.SetSubject("Fax\r\nBcc: x@evil.test");
    m.SendMail();
    ASSERT_TRUE(m.Sent) << m.ErrorText;
  }
  const auto mails = peer->Mails();
  ASSERT_EQ(mails.size(), 3u);

  const auto& plain = mails[0];
  EXPECT_EQ(plain.sum.at("To"), J("Ann One <ann@one.test>"));
  EXPECT_EQ(plain.sum.at("Cc"), J("Name unknown <bob@two.test>, Cy Three <cy@three.test>"));
  // The envelope lists all recipients, Cc included, since the server delivers by the envelope and
  // not by the headers.
  EXPECT_EQ(plain.envelopeRcpt, (std::vector<std::string>{"ann@one.test", "bob@two.test", "cy@three.test"}));
  EXPECT_EQ(plain.envelopeFrom, "fax@server.test");
  EXPECT_EQ(plain.sum.at("From"), J("fax@server.test"));
  EXPECT_EQ(plain.sum.at("Reply-To"), plain.sum.at("From"));
  EXPECT_EQ(plain.sum.at("Subject"), J("Fax Received"));
  EXPECT_EQ(plain.sum.at("Content-Type"), J("text/plain"));
  EXPECT_EQ(plain.sum.at("parts"), "1");
  EXPECT_EQ(plain.sum.at("bare LF"), "false");
  EXPECT_EQ(plain.sum.at("Date zone"), "true");
  const long date = std::stol(plain.sum.at("Date epoch"));
  // The sent date is compared with the clock read before the first mail, with a minute of
  // tolerance for slow runs.
  EXPECT_LE(std::labs(date - static_cast<long>(before)), 60);
  EXPECT_EQ(plain.parts.at(0), "Your fax.\r\n.\r\nSecond line.\r\n");  // the part ends its last line

  const auto& mixed = mails[1];
  EXPECT_EQ(mixed.sum.at("Content-Type"), J("multipart/mixed"));
  EXPECT_EQ(mixed.sum.at("bare LF"), "false");
  ASSERT_EQ(mixed.parts.size(), 3u);
  EXPECT_EQ(mixed.sum.at("part1 type"), J("text/plain"));
  // The body is Windows-1252: 0xE9 becomes U+00E9 and 0x80 becomes U+20AC, the euro sign.
  EXPECT_EQ(mixed.sum.at("part1 text"), J("Caf\\u00e9 \\u20ac 5"));
  EXPECT_EQ(mixed.sum.at("part2 filename"), J("fax 1.tif"));
  EXPECT_EQ(mixed.sum.at("part2 encoding"), J("base64"));
  EXPECT_EQ(mixed.sum.at("part3 filename"), J("report.pdf"));
  // The summary counts parts from 1 and the vector from 0, so parts[1] is the part2 named above.
  EXPECT_EQ(mixed.parts[1], bytesOne);
  EXPECT_EQ(mixed.parts[2], bytesTwo);
  // SendMail only reads the files.
  EXPECT_EQ(test::ReadFile(one), bytesOne);
  EXPECT_EQ(test::ReadFile(two), bytesTwo);

  const auto& evil = mails[2];
  EXPECT_EQ(evil.sum.at("Subject count"), "1");
  // The rest of the text survives, but as part of the subject line. What matters is that the Bcc
  // count below is 0.
  EXPECT_EQ(evil.sum.at("Subject"), J("FaxBcc: x@evil.test"));
  EXPECT_EQ(evil.sum.at("Bcc count"), "0");
  EXPECT_EQ(evil.sum.at("To count"), "1");
  EXPECT_EQ(evil.envelopeRcpt, std::vector<std::string>{"eve@one.test"});
}

TEST_F(MailTest, NonAsciiSubjectIsEncodedWord) {
  auto peer = StartPeer("plain");
  Account a;
  a.port = peer->Port();
  Configure(a);
  TSmtpMailer m;
  m.AddRecipient("Ren\xE9", "rene@one.test");
  m.SetSubject("Fax from Andr\xE9");
  m.SendMail();
  ASSERT_TRUE(m.Sent) << m.ErrorText;
  const auto mails = peer->Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].sum.at("Subject"), J("Fax from Andr\\u00e9"));
  EXPECT_EQ(mails[0].sum.at("To"), J("Ren\\u00e9 <rene@one.test>"));
  // "=?" opens an encoded word, the form in which mail headers carry other characters as ASCII.
  EXPECT_NE(mails[0].raw.find("=?"), std::string::npos);  // nothing but ASCII in the headers
}

TEST_F(MailTest, FailuresAreClearAndLoseNothing) {
  const std::string fax = tmp_ / "fax.tif";
  const std::string faxBytes = "II*\0 the fax";
  test::WriteFile(fax, faxBytes);
  auto peer = StartPeer("plain");
  Account a;
  a.port = peer->Port();
  Configure(a);

  {  // a bounced recipient beside a good one: nobody gets the mail
    TSmtpMailer m;
    m.AddRecipient("Good", "good@one.test");
    m.AddRecipient("Gone", "bounce@one.test");
    m.AddAttachment(fax);
    m.SendMail();
    EXPECT_FALSE(m.Sent);
    // The server's refusal is passed on word for word, code included.
    EXPECT_EQ(m.ErrorText, "550 5.1.1 <bounce@one.test>: Recipient address rejected: User unknown");
  }
  EXPECT_EQ(peer->Mails().size(), 0u);
  // The baseline for the next blocks: a count that stays the same proves that the mailer refused
  // without greeting the server.
  const int ehlos = peer->EhloCount();
  EXPECT_EQ(ehlos, 1);

  {  // an address with CR LF: refused before any connection
    TSmtpMailer m;
    m.AddRecipient("Good", "good@one.test");
    m.AddRecipient("Evil", "x@one.test>\r\nRCPT TO:<y@evil.test");
    m.AddAttachment(fax);
    m.SendMail();
    EXPECT_FALSE(m.Sent);
    // The message shows the address without its CR LF, so the error text stays on one line.
    EXPECT_EQ(m.ErrorText, "Invalid e-mail address: x@one.test>RCPT TO:<y@evil.test");
    EXPECT_EQ(peer->EhloCount(), ehlos);
  }
  {  // a bad sender address likewise
    // Must be stored before the mailer is built, and is put back at the end of the block so that
    // later blocks fail for their own reason.
    test::Put("Email", "From Email", "fax server@x.test");
    TSmtpMailer m;
    m.AddRecipient("Good", "good@one.test");
    m.SendMail();
    EXPECT_FALSE(m.Sent);
    EXPECT_EQ(m.ErrorText, "Invalid e-mail address: fax server@x.test");
    EXPECT_EQ(peer->EhloCount(), ehlos);
    test::Put("Email", "From Email", "fax@server.test");
  }
  {  // a missing attachment is named
    TSmtpMailer m;
    m.AddRecipient("Good", "good@one.test");
    m.AddAttachment(fax);
    m.AddAttachment(tmp_ / "gone.tif");
    m.SendMail();
    EXPECT_FALSE(m.Sent);
    EXPECT_NE(m.ErrorText.find(tmp_ / "gone.tif"), std::string::npos) << m.ErrorText;
  }
  {  // a port nobody listens on
    // From here on the account points at the unused port, so the blocks that follow no longer
    // reach the peer.
    a.port = test::FreeLoopbackPort();
    Configure(a);
    TSmtpMailer m;
    m.AddRecipient("Good", "good@one.test");
    m.AddAttachment(fax);
    m.SendMail();
    EXPECT_FALSE(m.Sent);
    // Leaves out the first letter to match both "Connect" and "connect".
    EXPECT_NE(m.ErrorText.find("onnect"), std::string::npos) << m.ErrorText;
  }
  {  // a name that does not resolve
    // The .invalid domain is reserved and never resolves, so this does not depend on the network.
    test::Put("Email", "Smtp Server", "no-such-host.invalid");
    TSmtpMailer m;
    m.AddRecipient("Good", "good@one.test");
    m.SendMail();
    EXPECT_FALSE(m.Sent);
    EXPECT_NE(m.ErrorText.find("no-such-host.invalid"), std::string::npos) << m.ErrorText;
  }
  EXPECT_EQ(peer->Mails().size(), 0u);
  EXPECT_EQ(test::ReadFile(fax), faxBytes);
}

TEST_F(MailTest, ProgressRisesToTheMessageSize) {
  auto peer = StartPeer("plain");
  Account a;
  a.port = peer->Port();
  Configure(a);
  const std::string file = tmp_ / "big.bin";
  // Base64 turns 300000 bytes into 400000 characters, enough to expect more than one progress
  // report.
  test::WriteFile(file, std::string(300000, 'x'));
  TSmtpMailer m;
  Fill(m);  // its body has a line "." that goes out as ".."
  m.AddAttachment(file);
  std::vector<std::pair<int, int64_t>> seen;
  m.OnProgress = [&](int percent, int64_t bytes) { seen.emplace_back(percent, bytes); };
  m.SendMail();
  ASSERT_TRUE(m.Sent) << m.ErrorText;
  ASSERT_GE(seen.size(), 2u);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].second, seen[i - 1].second);
  EXPECT_EQ(seen.back().first, 100);
  const auto mails = peer->Mails();
  ASSERT_EQ(mails.size(), 1u);
  // The last byte count must equal the whole message as the peer kept it, headers and encoded
  // attachment included, not just the size of the file.
  EXPECT_EQ(seen.back().second, static_cast<int64_t>(mails[0].raw.size()));
  // A single report at the end would satisfy the other checks; this one demands progress on the
  // way.
  EXPECT_LT(seen.front().first, 100);
}

TEST_F(MailTest, EmergencyMails) {
  auto peer = StartPeer("plain");
  Account a;
  a.port = peer->Port();
  Configure(a);
  {
    TCrashMailer c;  // no "Emergency Email": the attempt fails quietly
    EXPECT_EQ(c.AdminAddress, "");
    c.Body = "x";
    c.SendTerminatedMail();
  }
  // Without an administrator address the mailer must give up before it contacts the server.
  EXPECT_EQ(peer->EhloCount(), 0);
  test::Put("General", "Emergency Email", "admin@site.test");
  TCrashMailer c;
  EXPECT_EQ(c.AdminAddress, "admin@site.test");
  c.Body = "Modem Number 2 failed to initialize after 5 attempts";
  c.SendModemFailedMail();
  const auto mails = peer->Mails();
  ASSERT_EQ(mails.size(), 1u);
  // The subject and the recipient's name come from the mailer; the caller sets only the body.
  EXPECT_EQ(mails[0].sum.at("Subject"), J("Modem Failed to Initialize"));
  EXPECT_EQ(mails[0].sum.at("To"), J("Administrator <admin@site.test>"));
  EXPECT_EQ(mails[0].parts.at(0), c.Body + "\r\n");
}

TEST_F(MailTest, PopBeforeSmtp) {
  struct Row {
    const char* name;
    bool useSsl, implicit;
    const char* password;
    bool sent;
  };
  for (const Row& r : {Row{"stls", true, false, "popsecret", true}, Row{"pop3s", true, true, "popsecret", true},
                       Row{"wrong pop password", true, false, "wrong", false}}) {
    SCOPED_TRACE(r.name);
    test::PopPeer pop(tmp_.path(), "popsecret", r.implicit);
    // GTEST_SKIP leaves the whole test, not just this round, so the remaining rows are not run
    // either.
    if (!pop.Ready()) GTEST_SKIP() << pop.Why();
    auto peer = StartPeer(r.implicit ? "implicit" : "starttls");
    Account a;
    a.port = peer->Port();
    a.useSsl = r.useSsl;
    a.implicit = r.implicit;
    a.method = 2;
    // The TLS choice counts for both servers, so the POP peer and the SMTP peer of a row are
    // started in matching modes.
    Configure(a);
    test::Put("Email", "Pop Server", "127.0.0.1");
    test::PutInt("Email", "Pop Port", pop.Port());
    test::Put("Email", "Pop User", "fax");
    test::Put("Email", "Pop Password", foundation::TPassMan().EncryptPassword(r.password));
    TSmtpMailer m;
    Fill(m);
    std::string popLogWhileSending;
    m.OnProgress = [&](int, int64_t) {
      // Keeps the first log that is not empty. It is taken while the message is going out, which
      // is what lets the checks below prove the order of login, sending and logout.
      if (popLogWhileSending.empty()) popLogWhileSending = pop.Log();
    };
    m.SendMail();
    if (r.sent) {
      ASSERT_TRUE(m.Sent) << m.ErrorText;
      EXPECT_EQ(peer->Mails().size(), 1u);
      // Logged in before the message went, logged out after it.
      EXPECT_NE(popLogWhileSending.find("Login: user=<fax>"), std::string::npos) << popLogWhileSending;
      EXPECT_EQ(popLogWhileSending.find("Logged out"), std::string::npos) << popLogWhileSending;
      std::string log;
      // The logout line may reach the log a little after SendMail returns, so this polls for up to
      // 100 * 20 ms = 2 seconds.
      for (int i = 0; i < 100 && log.find("Logged out") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        log = pop.Log();
      }
      EXPECT_NE(log.find("Disconnected: Logged out"), std::string::npos) << log;
    } else {
      EXPECT_FALSE(m.Sent);
      // "-ERR" is how a POP3 server refuses. The EHLO count of 0 then shows that a failed POP
      // login ends the attempt before SMTP starts.
      EXPECT_EQ(m.ErrorText.substr(0, 4), "-ERR") << m.ErrorText;
      EXPECT_EQ(peer->EhloCount(), 0);
      EXPECT_TRUE(peer->Mails().empty());
    }
  }
}

}  // namespace
}  // namespace ov::jobs
