/*
 * Runs real mail servers as child processes and reads back what they received or logged.
 * MakeTestCertificate must have filled the folder first, because both peers take cert.pem and
 * key.pem from it. Each peer's constructor makes a subfolder of its own, picks a loopback port,
 * starts the server and blocks until it is up, has exited or 15 seconds have passed. Results come
 * back through files: the SMTP script leaves numbered files for each mail, and the logs are
 * searched as text.
 */
#include "tests/support/mail_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ov::test {

namespace {

// A file that is missing or cannot be opened reads as an empty string, so callers cannot tell it
// from an empty one.
std::string Slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The strings of a flat JSON list such as ["a@b", "c@d"] (no escapes inside).
std::vector<std::string> JsonStrings(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while ((at = text.find('"', at)) != std::string::npos) {
    const size_t end = text.find('"', at + 1);
    // A string without its closing quote is dropped and ends the scan.
    if (end == std::string::npos) break;
    out.push_back(text.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return out;
}

}  // namespace

// `-nodes` leaves the key unencrypted, so the servers can load it without a passphrase. Running
// longer than 30 seconds counts as failure.
bool MakeTestCertificate(const std::string& dir) {
  ChildProcess openssl({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout",
                        dir + "/key.pem", "-out", dir + "/cert.pem"},
                       dir + "/openssl.log");
  openssl.Start();
  return openssl.Wait(std::chrono::seconds(30)) && openssl.ExitCode() == 0;
}

SmtpPeer::SmtpPeer(const std::string& dir, const std::string& mode, const std::string& user,
                   const std::string& password) {
  // Counts across all instances, so peers sharing one `dir` get smtp1, smtp2 and so on and do not
  // mix their mails.
  static int serial = 0;
  out_ = dir + "/smtp" + std::to_string(++serial);
  std::filesystem::create_directories(out_);
  port_ = FreeLoopbackPort();  // aiosmtpd cannot take port 0 and tell it back
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", OV_SMTP_PEER_SCRIPT, std::to_string(port_), mode, out_,
                               dir + "/cert.pem", dir + "/key.pem", user, password},
      out_ + ".log");
  child_->Start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // Stops early when the script exits; `ready_` then stays false and the log holds the reason, if
  // it gave one.
  while (std::chrono::steady_clock::now() < until && child_->Running()) {
    if (child_->Log().find("ready\n") != std::string::npos) {
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int SmtpPeer::EhloCount() const {
  const std::string log = child_->Log();
  int n = 0;
  for (size_t at = 0; (at = log.find("EHLO ", at)) != std::string::npos; ++at) ++n;
  return n;
}

std::vector<ReceivedMail> SmtpPeer::Mails() const {
  std::vector<ReceivedMail> mails;
  // Mails are numbered from 1 and the first missing .sum file ends the list, so a mail without one
  // is not reported yet.
  for (int n = 1; std::filesystem::exists(out_ + "/" + std::to_string(n) + ".sum"); ++n) {
    const std::string base = out_ + "/" + std::to_string(n);
    ReceivedMail m;
    m.raw = Slurp(base + ".eml");
    const std::string env = Slurp(base + ".env");
    const size_t rcpt = env.find("\"rcpt\"");
    // Splits the envelope at its "rcpt" key. For {"from": "a@b", "rcpt": ["c@d"]} the first half
    // yields the strings from and a@b, so the sender is element 1; the second half, taken after
    // the 6 characters of the quoted key, yields c@d.
    const std::vector<std::string> from = JsonStrings(env.substr(0, rcpt));
    if (from.size() >= 2) m.envelopeFrom = from[1];
    if (rcpt != std::string::npos) m.envelopeRcpt = JsonStrings(env.substr(rcpt + 6));
    std::istringstream sum(Slurp(base + ".sum"));
    std::string line;
    while (std::getline(sum, line)) {
      // Only the first tab separates key and value, so a value may contain tabs; lines without one
      // are skipped.
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) m.sum[line.substr(0, tab)] = line.substr(tab + 1);
    }
    for (int k = 1; std::filesystem::exists(base + ".part" + std::to_string(k)); ++k)
      m.parts.push_back(Slurp(base + ".part" + std::to_string(k)));
    mails.push_back(std::move(m));
  }
  return mails;
}

PopPeer::PopPeer(const std::string& dir, const std::string& password, bool implicit) {
  static int serial = 0;
  dir_ = dir + "/pop" + std::to_string(++serial);
  // Each check that fails leaves its reason in `why_`, and Ready() is simply `why_` being empty.
  // These returns happen before a child exists.
  if (geteuid() != 0) {
    why_ = "dovecot needs root for its uid switch";
    return;
  }
  if (!std::filesystem::exists("/usr/sbin/dovecot")) {
    why_ = "dovecot-pop3d is not installed";
    return;
  }
  const passwd* mail = getpwnam("mail");
  if (!mail) {
    why_ = "there is no user mail";
    return;
  }
  namespace fs = std::filesystem;
  // The mailbox is handed to user mail because the userdb below makes dovecot open it under that
  // uid.
  fs::create_directories(dir_ + "/run");
  fs::create_directories(dir_ + "/state");
  fs::create_directories(dir_ + "/home/fax/Maildir");
  for (const char* p : {"/home", "/home/fax", "/home/fax/Maildir"})
    if (chown((dir_ + p).c_str(), mail->pw_uid, mail->pw_gid) != 0) why_ = "cannot chown the mailbox";
  // The unprivileged processes read the users file and walk to it.
  for (std::string d = dir_; d.size() > 1 && d != "/tmp"; d = fs::path(d).parent_path().string())
    fs::permissions(d, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  fs::copy_file(dir + "/cert.pem", dir_ + "/cert.pem");
  fs::copy_file(dir + "/key.pem", dir_ + "/key.pem");
  {
    // The inner block closes the stream, so the password line is on disk before dovecot starts.
    std::ofstream users(dir_ + "/users");
    users << "fax:{PLAIN}" << password << "\n";
  }
  fs::permissions(dir_ + "/users", fs::perms::others_read, fs::perm_options::add);
  port_ = FreeLoopbackPort();
  std::ofstream conf(dir_ + "/dovecot.conf");
  // Port 0 switches a dovecot listener off, so just one of pop3 and pop3s listens on `port_`,
  // depending on `implicit`. `%u` becomes the user name, which leads to home/fax.
  // `first_valid_uid` is set to mail's own uid because dovecot refuses mail users below that
  // limit, and its default lies above the usual system uids.
  conf << "base_dir = " << dir_ << "/run\n"
       << "state_dir = " << dir_ << "/state\n"
       << "log_path = " << dir_ << "/dovecot.log\n"
       << "protocols = pop3\nlisten = 127.0.0.1\nssl = yes\n"
       << "ssl_cert = <" << dir_ << "/cert.pem\nssl_key = <" << dir_ << "/key.pem\n"
       << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << dir_ << "/users\n}\n"
       << "userdb {\n  driver = static\n  args = uid=mail gid=mail home=" << dir_ << "/home/%u\n}\n"
       << "first_valid_uid = " << mail->pw_uid << "\nmail_location = maildir:~/Maildir\n"
       << "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    port = " << (implicit ? 0 : port_)
       << "\n  }\n  inet_listener pop3s {\n    port = " << (implicit ? port_ : 0) << "\n    ssl = yes\n  }\n}\n"
       << "service anvil {\n  chroot =\n}\n";
  // Flushes the configuration before the child reads it.
  conf.close();
  // A chown failure above only recorded its reason; it takes effect here, before dovecot is
  // started.
  if (!why_.empty()) return;
  child_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/dovecot", "-F", "-c", dir_ + "/dovecot.conf"}, dir_ + "/master.log");
  child_->Start();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until && child_->Running()) {
    // Readiness is probed by connecting: the first accepted connection means the listener is up,
    // and returning then leaves `why_` empty.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (up) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  why_ = "dovecot did not start: " + child_->Log() + Log();
}

PopPeer::~PopPeer() = default;

std::string PopPeer::Log() const { return Slurp(dir_ + "/dovecot.log"); }

}  // namespace ov::test
