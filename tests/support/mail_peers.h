// Local mail servers for the mailer tests, each started on a free port of
// 127.0.0.1 and ended with the fixture: aiosmtpd for SMTP (plain, STARTTLS,
// implicit TLS, with or without a log-in) and dovecot for POP3.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/loopback_port.h"

namespace ov::test {

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl
// req in `dir`: dir/cert.pem (also the test CA) and dir/key.pem. False when
// openssl failed.
bool MakeTestCertificate(const std::string& dir);

struct ReceivedMail {
  std::string raw;                          // the message as received
  std::string envelopeFrom;
  std::vector<std::string> envelopeRcpt;
  std::map<std::string, std::string> sum;   // Python's reading: key -> JSON value
  std::vector<std::string> parts;           // decoded leaf parts in order
};

class SmtpPeer {
 public:
  // mode: "plain", "starttls" or "implicit"; an empty user asks no log-in.
  // `dir` holds the certificate (MakeTestCertificate) and gets the mails.
  SmtpPeer(const std::string& dir, const std::string& mode, const std::string& user = {},
           const std::string& password = {});
  int Port() const { return port_; }
  bool Ready() const { return ready_; }
  int EhloCount() const;
  std::vector<ReceivedMail> Mails() const;
  std::string Log() const { return child_->Log(); }

 private:
  std::string out_;
  int port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> child_;
};

// dovecot from a private configuration in `dir` (which holds the test
// certificate), with the one mailbox user "fax" and its password, on a free
// port (POP3 with STLS, or POP3S with `implicit`). Needs root for its
// uid switch; Why() says why it could not start.
class PopPeer {
 public:
  PopPeer(const std::string& dir, const std::string& password, bool implicit = false);
  ~PopPeer();
  PopPeer(const PopPeer&) = delete;
  PopPeer& operator=(const PopPeer&) = delete;
  int Port() const { return port_; }
  bool Ready() const { return why_.empty(); }
  const std::string& Why() const { return why_; }
  // dovecot's log: "Login: user=<fax>" and "Disconnected: Logged out".
  std::string Log() const;

 private:
  std::string dir_;
  int port_ = 0;
  std::string why_;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace ov::test
